// How a step of the replacement records that it failed, and why.
#pragma once

#include <cerrno>

#include "station/replace.h"

namespace bidclean {

// Sets the status and cause, and the errno (the one the call left, unless
// `err` gives another); false, for the step to return.
inline bool fail(replace_result &r, replace_status s, replace_cause c = replace_cause::os_error,
                 int err = 0) {
  r.status = s;
  r.cause = c;
  r.err = c == replace_cause::os_error && err == 0 ? errno : err;
  return false;
}

} // namespace bidclean
