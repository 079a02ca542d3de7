#include "platform/posix_fs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace bidclean::sys {

unique_fd &unique_fd::operator=(unique_fd &&o) noexcept {
  if (this != &o) {
    if (fd >= 0)
      ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

unique_fd::~unique_fd() {
  if (fd >= 0)
    ::close(fd);
}

namespace {

void fill(const struct stat &st, file_info &info) {
  info.regular = S_ISREG(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.dev = static_cast<std::uint64_t>(st.st_dev);
  info.ino = static_cast<std::uint64_t>(st.st_ino);
  info.nlink = static_cast<std::uint64_t>(st.st_nlink);
  info.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  info.ctime_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  info.ctime_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.uid = static_cast<std::uint32_t>(st.st_uid);
  info.gid = static_cast<std::uint32_t>(st.st_gid);
}

constexpr const char *acl_attr = "system.posix_acl_access";

} // namespace

bool same_file(const file_info &a, const file_info &b) { return a.dev == b.dev && a.ino == b.ino; }

bool same_file_state(const file_info &a, const file_info &b) {
  return same_file(a, b) && a.size == b.size && a.mtime_sec == b.mtime_sec &&
         a.mtime_nsec == b.mtime_nsec && a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec;
}

bool resolve_place(const std::string &path, place &out) {
  int fd;
  do
    fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  out.dir = unique_fd(fd);
  if (!out.dir.valid())
    return false;
  out.name = path;
  for (int links = 0;; ++links) {
    std::size_t slash = out.name.rfind('/');
    if (slash != std::string::npos) {
      std::string dir = slash == 0 ? "/" : out.name.substr(0, slash);
      do
        fd = ::openat(out.dir.fd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      while (fd < 0 && errno == EINTR);
      if (fd < 0)
        return false;
      out.dir = unique_fd(fd);
      out.name.erase(0, slash + 1);
      if (out.name.empty())
        out.name.push_back('.'); // the link led to a directory, which is no list
    }
    struct stat st {};
    if (::fstatat(out.dir.fd, out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT; // nothing there: opening it will say so
    if (!S_ISLNK(st.st_mode))
      return true;
    if (links == 40) {
      errno = ELOOP;
      return false;
    }
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(out.dir.fd, out.name.c_str(), target.data(), target.size());
    if (n < 0)
      return false;
    if (n == 0) {
      errno = ENOENT;
      return false;
    }
    target.resize(static_cast<std::size_t>(n));
    out.name = target;
  }
}

unique_fd open_read(const std::string &path) { return open_read_at(AT_FDCWD, path); }

unique_fd open_read_at(int dir, const std::string &name) {
  int fd;
  // Without O_NONBLOCK a FIFO in place of a file would block the open until
  // something writes to it; the caller then sees it is no ordinary file.
  do
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return unique_fd(fd);
}

bool stat_fd(int fd, file_info &info) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return false;
  fill(st, info);
  return true;
}

bool stat_path(const std::string &path, file_info &info) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return false;
  fill(st, info);
  return true;
}

bool stat_entry(int dir, const std::string &name, file_info &info) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  fill(st, info);
  return true;
}

bool entry_exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::int64_t read_some(int fd, char *buf, std::size_t n) {
  ssize_t got;
  do
    got = ::read(fd, buf, n);
  while (got < 0 && errno == EINTR);
  return static_cast<std::int64_t>(got);
}

bool read_exact_at(int fd, char *buf, std::size_t n, std::int64_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0) {
      errno = ENODATA;
      return false;
    }
    buf += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

unique_fd create_new_at(int dir, const std::string &name, std::uint32_t mode) {
  int fd;
  // O_EXCL also refuses a symbolic link of that name, dangling or not. Appends
  // only: what else writes to the file once it is the list cannot be
  // overwritten by our own late writes.
  do
    fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  return unique_fd(fd);
}

unique_fd open_for_writing_at(int dir, const std::string &name, std::uint32_t mode) {
  int fd;
  do
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  return unique_fd(fd);
}

unique_fd open_append_at(int dir, const std::string &name) {
  int fd;
  do
    fd = ::openat(dir, name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return unique_fd(fd);
}

bool truncate_fd(int fd, std::int64_t size) {
  int r;
  do
    r = ::ftruncate(fd, static_cast<off_t>(size));
  while (r != 0 && errno == EINTR);
  return r == 0;
}

bool change_dir(const std::string &path) { return ::chdir(path.c_str()) == 0; }

bool write_all(int fd, const char *data, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR)
      continue;
    if (put < 0)
      return false;
    if (put == 0) {
      errno = EIO;
      return false;
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool set_mode(int fd, std::uint32_t mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0; }

bool set_owner(int fd, std::uint32_t uid, std::uint32_t gid) {
  return ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0;
}

bool get_acl(int fd, std::string &acl) {
  acl.clear();
  for (;;) {
    ssize_t n = ::fgetxattr(fd, acl_attr, nullptr, 0);
    if (n < 0)
      return errno == ENODATA || errno == ENOTSUP; // none, or none possible here
    acl.resize(static_cast<std::size_t>(n));
    n = ::fgetxattr(fd, acl_attr, acl.data(), acl.size());
    if (n >= 0) {
      acl.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) // ERANGE: it grew between the two calls
      return false;
  }
}

bool set_acl(int fd, const std::string &acl) {
  return ::fsetxattr(fd, acl_attr, acl.data(), acl.size(), 0) == 0;
}

attr_status get_attr(int fd, const char *name, std::string &value) {
  value.assign(256, '\0');
  ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
  if (n >= 0) {
    value.resize(static_cast<std::size_t>(n));
    return attr_status::found;
  }
  value.clear();
  if (errno == ENODATA)
    return attr_status::absent;
  return errno == ENOTSUP ? attr_status::unsupported : attr_status::failed;
}

bool set_attr(int fd, const char *name, const std::string &value) {
  return ::fsetxattr(fd, name, value.data(), value.size(), 0) == 0;
}

void remove_attr(int fd, const char *name) { (void)::fremovexattr(fd, name); }

bool sync_fd(int fd) { return ::fsync(fd) == 0; }

void start_writeback(int fd, std::int64_t offset, std::int64_t bytes) {
#ifdef SYNC_FILE_RANGE_WRITE
  // A failure only means the final sync does all the waiting.
  (void)::sync_file_range(fd, offset, bytes, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)bytes;
#endif
}

bool close_fd(unique_fd &f) {
  int fd = f.fd;
  f.fd = -1;
  // A close interrupted by a signal has still released the descriptor on
  // Linux; retrying could close someone else's.
  return fd >= 0 && (::close(fd) == 0 || errno == EINTR);
}

bool rename_over_at(int dir, const std::string &from, const std::string &to) {
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

exchange_status exchange_at(int dir, const std::string &a, const std::string &b) {
#if defined(SYS_renameat2) && defined(RENAME_EXCHANGE)
  // Called directly: older C libraries have no wrapper.
  if (::syscall(SYS_renameat2, dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE) == 0)
    return exchange_status::done;
  return errno == EINVAL || errno == ENOSYS ? exchange_status::unsupported
                                            : exchange_status::failed;
#else
  (void)dir;
  (void)a;
  (void)b;
  errno = ENOSYS;
  return exchange_status::unsupported;
#endif
}

bool remove_at(int dir, const std::string &name) { return ::unlinkat(dir, name.c_str(), 0) == 0; }

bool may_write_entry(int dir, const std::string &name) {
  return ::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0;
}

lock_status lock_exclusive(int fd) {
  int rc;
  do
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0)
    return lock_status::locked;
  if (errno == EWOULDBLOCK)
    return lock_status::busy;
  // Some network file systems lock only files open for writing, or not at all.
  if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EBADF || errno == EINVAL)
    return lock_status::unsupported;
  return lock_status::failed;
}

std::int64_t lock_holder(const file_info &locked) {
  // Lines such as "1: FLOCK  ADVISORY  WRITE 1234 fd:00:5678 0 EOF"; waiters
  // are marked "->" and skipped.
  std::ifstream in("/proc/locks");
  char want[64];
  (void)std::snprintf(want, sizeof want, "%02x:%02x:%llu",
                      static_cast<unsigned>(major(static_cast<dev_t>(locked.dev))),
                      static_cast<unsigned>(minor(static_cast<dev_t>(locked.dev))),
                      static_cast<unsigned long long>(locked.ino));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string n, kind, how, mode, pid, id;
    if (fields >> n >> kind >> how >> mode >> pid >> id && kind != "->" && id == want)
      return std::strtoll(pid.c_str(), nullptr, 10);
  }
  return 0;
}

writers writers_elsewhere(int read_fd) {
  if (::fcntl(read_fd, F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(read_fd, F_SETLEASE, F_UNLCK);
    return writers::none;
  }
  return errno == EAGAIN ? writers::some : writers::unknown;
}

bool lease_for_writing(int fd) { return ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0; }

void let_lease_go(int fd) { (void)::fcntl(fd, F_SETLEASE, F_UNLCK); }

void hold_stop_signals(bool hold) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
    sigaddset(&set, s);
  (void)::pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

bool list_dir(const std::string &dir, std::vector<std::string> &names) {
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr)
    return false;
  errno = 0;
  while (const dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..")
      names.push_back(std::move(name));
  }
  bool ok = errno == 0;
  ::closedir(d);
  return ok;
}

bool running_as_root() { return ::geteuid() == 0; }

bool user_in_group(std::uint32_t uid, std::uint32_t gid) {
  passwd pw{};
  passwd *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr)
    return false;
  if (pw.pw_gid == static_cast<gid_t>(gid))
    return true;
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n) + 64);
    n = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(n));
  return std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end();
}

void ignore_write_signals() {
  (void)::signal(SIGPIPE, SIG_IGN);
  (void)::signal(SIGXFSZ, SIG_IGN);
  // Sent when someone opens a file for writing while we hold a read lease on
  // it for an instant (writers_elsewhere); by default it would end the run.
  (void)::signal(SIGIO, SIG_IGN);
}

std::string error_text(int err) { return std::strerror(err); }

} // namespace bidclean::sys
