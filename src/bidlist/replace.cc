#include "bidlist/replace.h"

namespace bidclean {

namespace {

std::string dir_of(const std::string &path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_new_list(sys::unique_fd &fd, const sys::file_info &old, std::string_view list,
                    std::int64_t &size) {
  // Owner first: changing it may clear set-id bits that the mode then restores.
  if (sys::running_as_root() && !sys::set_owner(fd.fd, old.uid, old.gid))
    return false;
  sys::file_info written;
  bool ok = sys::set_mode(fd.fd, old.mode) && sys::write_all(fd.fd, list.data(), list.size()) &&
            sys::sync_fd(fd.fd) && sys::stat_fd(fd.fd, written);
  size = written.size;
  return sys::close_fd(fd) && ok && written.size == static_cast<std::int64_t>(list.size());
}

} // namespace

replace_result replace_bid_file(const bid_snapshot &old_list, std::string_view new_list) {
  replace_result r;
  std::string target = sys::resolve_path(old_list.path);
  if (target.empty()) {
    r.status = replace_status::changed;
    return r;
  }
  std::string dir = dir_of(target);
  r.temp_path = dir + "/" + std::string(temp_name);

  sys::unique_fd fd = sys::create_truncate(r.temp_path, 0600);
  if (!fd.valid()) {
    r.status = replace_status::temp_not_opened;
    return r;
  }
  if (!write_new_list(fd, old_list.info, new_list, r.ending_size)) {
    sys::remove_file(r.temp_path);
    r.status = replace_status::write_failed;
    return r;
  }

  // A station may have appended to the list while we worked; replacing it now
  // would drop those BIDs.
  sys::file_info now;
  if (!sys::stat_path(target, now) || !sys::same_file_state(now, old_list.info)) {
    sys::remove_file(r.temp_path);
    r.status = replace_status::changed;
    return r;
  }
  if (!sys::rename_over(r.temp_path, target)) {
    r.status = replace_status::rename_failed;
    return r;
  }
  r.dir_synced = sys::sync_dir(dir);
  return r;
}

} // namespace bidclean
