#include "station/trusted_names.h"

#include <cerrno>
#include <vector>

#include "msgstore/record_walk.h"
#include "platform/test_pause.h"
#include "run/console_texts.h"
#include "station/file_names.h"
#include "station/list_access.h"
#include "station/station_files.h"

namespace bidclean {

bool may_follow(const sys::link_seen &link, std::uint32_t running_user) {
  std::uint32_t owner = link.link.uid;
  if (owner == 0 || owner == running_user)
    return true;
  // Its text leads only through directories its owner could pass through.
  if (link.entering)
    return may_search(owner, link.target, link.target_dir_acl);
  // A name not there yet: its owner could have made it.
  if (link.target_exists && link.target.uid != owner)
    return false;
  return may_write(owner, link.target_dir, link.target_dir_acl);
}

sys::link_judge trusted_links() {
  std::uint32_t me = sys::running_user();
  return [me](const sys::link_seen &link) { return may_follow(link, me); };
}

std::string untrusted_link(const sys::link_seen &link) {
  return std::string(text::link_untrusted) + std::to_string(link.link.uid) +
         std::string(text::link_untrusted_end);
}

store_match which_store(const sys::place &at, const sys::file_info &file,
                        const sys::file_info &our_store) {
  if (sys::same_file(file, our_store))
    return store_match::ours;
  if (same_name_ignoring_case(at.name, store_name))
    return store_match::other;
  // The entry itself, or the file it leads to.
  auto is_that_store = [&](const std::string &name) {
    sys::file_info entry;
    sys::file_info through_links;
    return (sys::stat_entry(at.dir.fd, name, entry) && sys::same_file(entry, file)) ||
           (sys::stat_at(at.dir.fd, name, through_links) && sys::same_file(through_links, file));
  };
  // The usual name first: it is seen even in a directory that may be
  // searched but not listed.
  if (is_that_store(store_name))
    return store_match::other;
  std::vector<std::string> names;
  if (!sys::list_dir_at(at.dir.fd, names))
    return store_match::none;
  for (const std::string &n : names)
    if (same_name_ignoring_case(n, store_name) && is_that_store(n))
      return store_match::other;
  return store_match::none;
}

store_open_status open_trusted_store(const std::string &name, message_file &mf, int &err,
                                     sys::link_seen &link) {
  err = 0;
  sys::place at;
  sys::link_seen last;
  const sys::link_judge trusted = trusted_links();
  auto judge = [&](const sys::link_seen &l) {
    last = l;
    return trusted(l);
  };
  switch (sys::resolve_place(name, at, judge, link)) {
  case sys::resolve_status::ok:
    break;
  case sys::resolve_status::refused:
    return store_open_status::link_refused;
  case sys::resolve_status::failed:
    err = errno;
    return store_open_status::not_found;
  }
  sys::test_pause("store-found");
  // Opened where the judged walk led, its last step never followed, so that
  // no link put there since is: and only an ordinary file, so that a run
  // opens no device or FIFO it was pointed at. What is opened must be what
  // was looked at, and the file the last link followed was judged by.
  sys::file_info looked;
  if (!sys::stat_entry(at.dir.fd, at.name, looked)) {
    err = errno;
    return store_open_status::not_found;
  }
  if (looked.symlink)
    return store_open_status::became_link;
  if (!looked.regular)
    return store_open_status::not_found;
  switch (open_message_file_at(at, mf, err)) {
  case open_status::ok:
    break;
  case open_status::not_found:
    return err == ELOOP ? store_open_status::became_link : store_open_status::not_found;
  }
  bool as_judged = !last.target_exists || sys::same_file(last.target, mf.info);
  return sys::same_file(looked, mf.info) && as_judged ? store_open_status::ok
                                                      : store_open_status::replaced;
}

} // namespace bidclean
