#include "platform/posix_fs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
  info.size = static_cast<std::int64_t>(st.st_size);
  info.dev = static_cast<std::uint64_t>(st.st_dev);
  info.ino = static_cast<std::uint64_t>(st.st_ino);
  info.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.uid = static_cast<std::uint32_t>(st.st_uid);
  info.gid = static_cast<std::uint32_t>(st.st_gid);
}

} // namespace

bool same_file_state(const file_info &a, const file_info &b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_sec == b.mtime_sec &&
         a.mtime_nsec == b.mtime_nsec;
}

unique_fd open_read(const std::string &path) {
  int fd;
  // Without O_NONBLOCK a FIFO in place of a file would block the open until
  // something writes to it; the caller then sees it is no ordinary file.
  do
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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

bool read_to_end(int fd, std::string &out, std::size_t expected) {
  // One byte more than expected, so that a file of the expected length ends
  // without the buffer having to grow just to see the end.
  std::size_t used = out.size();
  out.resize(used + expected + 1);
  for (;;) {
    if (used == out.size())
      out.resize(used + std::max<std::size_t>(65536, used));
    std::int64_t got = read_some(fd, out.data() + used, out.size() - used);
    if (got < 0) {
      out.resize(used);
      return false;
    }
    if (got == 0)
      break;
    used += static_cast<std::size_t>(got);
  }
  out.resize(used);
  return true;
}

unique_fd create_truncate(const std::string &path, std::uint32_t mode) {
  int fd;
  // O_NONBLOCK: a FIFO there fails at once instead of waiting for a reader.
  do
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  unique_fd f(fd);
  // Emptied only once it is known to be an ordinary file with no other name:
  // emptying a hard link would empty the file it shares, the list included.
  struct stat st {};
  if (f.valid() && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                    ::ftruncate(fd, 0) != 0))
    return unique_fd();
  return f;
}

bool write_all(int fd, const char *data, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool set_mode(int fd, std::uint32_t mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0; }

bool set_owner(int fd, std::uint32_t uid, std::uint32_t gid) {
  return ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0;
}

bool sync_fd(int fd) { return ::fsync(fd) == 0; }

bool close_fd(unique_fd &f) {
  int fd = f.fd;
  f.fd = -1;
  // A close interrupted by a signal has still released the descriptor on
  // Linux; retrying could close someone else's.
  return fd >= 0 && (::close(fd) == 0 || errno == EINTR);
}

bool rename_over(const std::string &from, const std::string &to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool remove_file(const std::string &path) { return ::unlink(path.c_str()) == 0; }

bool sync_dir(const std::string &dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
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

std::string resolve_path(const std::string &path) {
  char *real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr)
    return {};
  std::string out = real;
  std::free(real); // NOLINT(cppcoreguidelines-no-malloc): realpath allocates
  return out;
}

bool running_as_root() { return ::geteuid() == 0; }

} // namespace bidclean::sys
