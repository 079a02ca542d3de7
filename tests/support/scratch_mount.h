// A file system mounted for one test, unmounted when the test ends however
// it ends.
#pragma once

#include <filesystem>

#include <sys/mount.h>

namespace bidclean::testing {

struct scratch_mount {
  std::filesystem::path at;
  bool mounted = false;
  scratch_mount() = default;
  scratch_mount(const scratch_mount &) = delete;
  scratch_mount &operator=(const scratch_mount &) = delete;
  ~scratch_mount() {
    if (mounted && ::umount2(at.c_str(), 0) != 0)
      ::umount2(at.c_str(), MNT_DETACH);
  }
};

} // namespace bidclean::testing
