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

#include "platform/test_pause.h"

namespace bidclean::sys {

unique_fd &unique_fd::operator=(unique_fd &&o) noexcept {
  // Without this test, assigning an object to itself would close the descriptor and lose its
  // number.
  if (this != &o) {
    if (fd >= 0)
      ::close(fd);
    fd = o.fd;
    // Emptied so that one object alone closes the descriptor; closing it twice could hit a file
    // opened since under the same number.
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
  // Drops the file type bits, which regular and symlink already tell: 0100644 becomes 0644. The
  // set-id and sticky bits stay.
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.uid = static_cast<std::uint32_t>(st.st_uid);
  info.gid = static_cast<std::uint32_t>(st.st_gid);
}

// The attribute in which Linux presents a file's POSIX access ACL, in binary form.
constexpr const char *acl_attr = "system.posix_acl_access";

} // namespace

// An inode number is unique only within one file system, so the device has to match too. It can be
// used again once a file is gone, so a match means most while the file is held open.
bool same_file(const file_info &a, const file_info &b) { return a.dev == b.dev && a.ino == b.ino; }

// The change time also moves when mode, owner or link count change, and programs cannot set it as
// they can the modification time. A file rewritten and given its old modification time back
// therefore still differs.
bool same_file_state(const file_info &a, const file_info &b) {
  return same_file(a, b) && a.size == b.size && a.mtime_sec == b.mtime_sec &&
         a.mtime_nsec == b.mtime_nsec && a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec;
}

namespace {

// openat, tried again when a signal cut it short.
unique_fd open_at(int dir, const char *name, int flags, std::uint32_t mode = 0) {
  int fd;
  do
    fd = ::openat(dir, name, flags, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  return unique_fd(fd);
}

// Opens a directory; a symbolic link of that name is not followed (ELOOP).
unique_fd open_dir_at(int dir, const char *name) {
  return open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

constexpr int most_links = 40;

struct resolver {
  const link_judge &may_follow;
  link_seen &refused;
  int links = 0;
  // The links whose texts are being walked, the innermost last.
  std::vector<file_info> through;
};

// Whether every link being walked may lead into the directory `target`,
// whose ACL is `acl`.
resolve_status judge_entry(resolver &r, const file_info &target, std::string &&acl) {
  link_seen asked;
  asked.entering = true;
  asked.target_exists = true;
  asked.target = target;
  asked.target_dir_acl = std::move(acl);
  for (const file_info &link : r.through) {
    asked.link = link;
    if (!r.may_follow(asked)) {
      r.refused = asked;
      return resolve_status::refused;
    }
  }
  return resolve_status::ok;
}

// Whether every link being walked may lead into the directory `name` of
// `dir`: asked before it is opened, so that a link leads the walk into no
// directory its owner could not enter.
resolve_status may_enter(resolver &r, int dir, const std::string &name) {
  if (r.through.empty())
    return resolve_status::ok;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? resolve_status::ok // nothing there: opening it will say so
                           : resolve_status::failed;
  file_info target;
  fill(st, target);
  std::string acl;
  if (!get_acl_at(dir, name, acl))
    return resolve_status::failed;
  return judge_entry(r, target, std::move(acl));
}

// The same of the directory as opened. Whoever may write the directory that
// holds it may have put another in its place since it was judged by its
// name, and where the ACL cannot be read by name (no /proc) only the opened
// directory tells it: what the walk goes on from is judged too.
resolve_status entered(resolver &r, int fd) {
  if (r.through.empty())
    return resolve_status::ok;
  file_info target;
  std::string acl;
  if (!stat_fd(fd, target) || !get_acl(fd, acl))
    return resolve_status::failed;
  return judge_entry(r, target, std::move(acl));
}

resolve_status follow(resolver &r, place &at);

// Takes `path` from `start` to the directory of its last component, held
// open, and that component's name, which is not followed. A path ending in a
// slash or in ".." names the directory itself, as ".".
resolve_status walk(resolver &r, int start, const std::string &path, place &out) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at)
      parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.empty() || path.back() == '/' || parts.back() == "..")
    parts.emplace_back(".");
  unique_fd dir = open_dir_at(start, path.front() == '/' ? "/" : ".");
  if (!dir.valid())
    return resolve_status::failed;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    place step{std::move(dir), parts[i]};
    if (resolve_status s = follow(r, step); s != resolve_status::ok)
      return s;
    if (resolve_status s = may_enter(r, step.dir.fd, step.name); s != resolve_status::ok)
      return s;
    // A directory judged no link may be swapped for one before it is opened.
    test_pause("dir-judged");
    dir = open_dir_at(step.dir.fd, step.name.c_str());
    if (!dir.valid())
      return resolve_status::failed;
    if (resolve_status s = entered(r, dir.fd); s != resolve_status::ok)
      return s;
  }
  out.dir = std::move(dir);
  out.name = parts.back();
  return resolve_status::ok;
}

// What the entry `at` is, and the directory that holds it: for "." the
// directory's own parent.
bool describe(const place &at, link_seen &seen) {
  struct stat st {};
  seen.target_exists = ::fstatat(at.dir.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // A missing target is a valid answer, left for the judge to weigh. Other errors mean that
  // nothing reliable can be said about it.
  if (!seen.target_exists && errno != ENOENT)
    return false;
  if (seen.target_exists)
    fill(st, seen.target);
  int holder = at.dir.fd;
  unique_fd parent;
  // An entry named "." lies in the directory it names, yet who could replace that directory is
  // decided by its parent. The parent of "/" is "/" itself.
  if (at.name == ".") {
    parent = open_dir_at(at.dir.fd, "..");
    if (!parent.valid())
      return false;
    holder = parent.fd;
  }
  return stat_fd(holder, seen.target_dir) && get_acl(holder, seen.target_dir_acl);
}

// While `at` names a symbolic link, judges it and moves `at` to what it
// names.
resolve_status follow(resolver &r, place &at) {
  for (;;) {
    struct stat st {};
    if (::fstatat(at.dir.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? resolve_status::ok // nothing there: opening it will say so
                             : resolve_status::failed;
    if (!S_ISLNK(st.st_mode))
      return resolve_status::ok;
    if (++r.links > most_links) {
      errno = ELOOP;
      return resolve_status::failed;
    }
    std::string text(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(at.dir.fd, at.name.c_str(), text.data(), text.size());
    if (n < 0)
      return resolve_status::failed;
    if (n == 0) {
      errno = ENOENT;
      return resolve_status::failed;
    }
    text.resize(static_cast<std::size_t>(n));
    link_seen seen;
    fill(st, seen.link);
    place next;
    r.through.push_back(seen.link);
    resolve_status walked = walk(r, at.dir.fd, text, next);
    r.through.pop_back();
    if (walked != resolve_status::ok)
      return walked;
    if (!describe(next, seen))
      return resolve_status::failed;
    if (!r.may_follow(seen)) {
      r.refused = seen;
      return resolve_status::refused;
    }
    at = std::move(next);
  }
}

} // namespace

resolve_status resolve_place(const std::string &path, place &out, const link_judge &may_follow,
                             link_seen &refused) {
  resolver r{may_follow, refused, 0, {}};
  if (path.empty()) {
    errno = ENOENT;
    return resolve_status::failed;
  }
  resolve_status s = walk(r, AT_FDCWD, path, out);
  return s == resolve_status::ok ? follow(r, out) : s;
}

unique_fd open_read(const std::string &path) { return open_read_at(AT_FDCWD, path); }

unique_fd open_read_at(int dir, const std::string &name) {
  // Without O_NONBLOCK a FIFO in place of a file would block the open until
  // something writes to it; the caller then sees it is no ordinary file.
  return open_at(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// O_NONBLOCK is needed here for the same reason as in open_read_at.
unique_fd open_entry_read_at(int dir, const std::string &name) {
  return open_at(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// Asks about the open file itself, so renaming or replacing its name meanwhile does not change the
// answer.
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

bool stat_at(int dir, const std::string &name, file_info &info) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, 0) != 0)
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

// pread leaves the descriptor's own position alone. With 60 bytes left and n = 100, the first
// round reads 60 and the next gets 0, which gives ended_early with those 60 bytes in buf. For n =
// 0 the answer is whole without any read.
exact_read read_exact_at(int fd, char *buf, std::size_t n, std::int64_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return exact_read::failed;
    if (got == 0)
      return exact_read::ended_early;
    buf += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return exact_read::whole;
}

// The process's umask takes bits away from mode; exact bits need set_mode afterwards.
unique_fd create_new_at(int dir, const std::string &name, std::uint32_t mode) {
  // O_EXCL also refuses a symbolic link of that name, dangling or not. Appends
  // only: what else writes to the file once it is the list cannot be
  // overwritten by our own late writes.
  return open_at(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, mode);
}

unique_fd create_unnamed_at(int dir, std::uint32_t mode) {
  return open_at(dir, ".", O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, mode);
}

name_status give_name_at(int fd, int dir, const std::string &name) {
  // Through the process's own view of its descriptors, which needs no
  // privilege; without /proc, by the descriptor itself, which needs one.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int r = ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
  if (r != 0 && errno == ENOENT && !entry_exists("/proc/self/fd"))
    r = ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH);
  if (r == 0)
    return name_status::named;
  return errno == EEXIST ? name_status::exists : name_status::failed;
}

unique_fd open_for_writing_at(int dir, const std::string &name, std::uint32_t mode) {
  return open_at(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
}

unique_fd open_append_at(int dir, const std::string &name) {
  return open_at(dir, name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// A size beyond the present end lengthens the file with zero bytes.
bool truncate_fd(int fd, std::int64_t size) {
  int r;
  do
    r = ::ftruncate(fd, static_cast<off_t>(size));
  while (r != 0 && errno == EINTR);
  return r == 0;
}

bool change_dir(const std::string &path) { return ::chdir(path.c_str()) == 0; }

bool current_dir(std::string &path) {
  // Doubled until the path fits, up to what the system tells at all.
  for (std::size_t size = 256; size <= (std::size_t{1} << 20); size *= 2) {
    path.resize(size);
    if (::getcwd(path.data(), size) != nullptr) {
      // getcwd ends the path with a zero; the rest of the buffer is cut off here.
      path.resize(std::strlen(path.c_str()));
      return true;
    }
    // ERANGE alone means the buffer was too small; a larger one would not help with other errors.
    if (errno != ERANGE)
      return false;
  }
  errno = ENAMETOOLONG;
  return false;
}

// A write may take only part of the data, so the loop goes on from where it stopped. On failure,
// part of the data may already be in the file.
bool write_all(int fd, const char *data, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR)
      continue;
    if (put < 0)
      return false;
    // A write of nothing would repeat forever and sets no errno, so one is supplied for the caller
    // to report.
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

// Changing the owner can clear the set-user-ID and set-group-ID bits, so a mode that has them must
// be set after this.
bool set_owner(int fd, std::uint32_t uid, std::uint32_t gid) {
  return ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0;
}

namespace {

// An ACL read by `get` (an fgetxattr or lgetxattr of acl_attr into a buffer
// of a size, null for asking the size); none where there is none, or none
// possible here, or (`missing_is_none`) where the entry cannot be reached.
template <typename Get> bool read_acl(std::string &acl, bool missing_is_none, Get get) {
  acl.clear();
  for (;;) {
    ssize_t n = get(nullptr, 0);
    if (n < 0)
      return errno == ENODATA || errno == ENOTSUP || (missing_is_none && errno == ENOENT);
    acl.resize(static_cast<std::size_t>(n));
    n = get(acl.data(), acl.size());
    if (n >= 0) {
      acl.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) // ERANGE: it grew between the two calls
      return false;
  }
}

} // namespace

bool get_acl_at(int dir, const std::string &name, std::string &acl) {
  // The entry through the directory's descriptor, by the process's own view
  // of it; no open of the entry. Without /proc there is no such view.
  const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  return read_acl(acl, true, [&](char *buf, std::size_t size) {
    return ::lgetxattr(path.c_str(), acl_attr, buf, size);
  });
}

bool get_acl(int fd, std::string &acl) {
  return read_acl(acl, false, [fd](char *buf, std::size_t size) {
    return ::fgetxattr(fd, acl_attr, buf, size);
  });
}

// The ACL and the permission bits overlap: storing an ACL also updates the mode, and set_mode on a
// file with an ACL changes the ACL's mask. The order of the two calls therefore matters.
bool set_acl(int fd, const std::string &acl) {
  return ::fsetxattr(fd, acl_attr, acl.data(), acl.size(), 0) == 0;
}

// Meant for short values: one longer than 256 bytes does not fit and comes back as failed, with
// ERANGE. The value is empty unless found.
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

attr_set_status set_attr(int fd, const char *name, const std::string &value) {
  if (::fsetxattr(fd, name, value.data(), value.size(), 0) == 0)
    return attr_set_status::set;
  return errno == ENOTSUP ? attr_set_status::unsupported : attr_set_status::failed;
}

void remove_attr(int fd, const char *name) { (void)::fremovexattr(fd, name); }

// Covers the file, not its name: for a new or renamed entry to last through a crash, the directory
// has to be synced as well.
bool sync_fd(int fd) { return ::fsync(fd) == 0; }

// Concerns data pages only, not the file's size or other metadata, so it never replaces sync_fd.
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

// The descriptor is taken out of f first, so its destructor cannot close it again. An f that is
// already empty gives false.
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
  // No call was made to set errno, so it is set here to match the result.
  errno = ENOSYS;
  return exchange_status::unsupported;
#endif
}

// With flags of 0 a directory is not removed, and of a symbolic link the link itself goes.
bool remove_at(int dir, const std::string &name) { return ::unlinkat(dir, name.c_str(), 0) == 0; }

// AT_EACCESS makes the check use the effective ids instead of the real ones. The answer holds for
// this moment only; a later open can still fail.
bool may_write_entry(int dir, const std::string &name) {
  return ::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0;
}

// A flock lock belongs to the open file, not to the process: opening the same file a second time
// and locking that gives busy even within one process.
lock_attempt lock_exclusive(int fd) {
  int rc;
  do
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0)
    return lock_attempt::locked;
  if (errno == EWOULDBLOCK)
    return lock_attempt::busy;
  // Some network file systems lock only files open for writing, or not at all.
  if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EBADF || errno == EINVAL)
    return lock_attempt::unsupported;
  return lock_attempt::failed;
}

std::int64_t lock_holder(const file_info &locked) {
  // Lines such as "1: FLOCK  ADVISORY  WRITE 1234 fd:00:5678 0 EOF"; waiters
  // are marked "->" and skipped.
  std::ifstream in("/proc/locks");
  // Enough for two 8-digit hex numbers, two colons and a 20-digit inode number, 38 characters and
  // the final zero. Major 253, minor 0 and inode 5678 give "fd:00:5678".
  char want[64];
  (void)std::snprintf(want, sizeof want, "%02x:%02x:%llu",
                      static_cast<unsigned>(major(static_cast<dev_t>(locked.dev))),
                      static_cast<unsigned>(minor(static_cast<dev_t>(locked.dev))),
                      static_cast<unsigned long long>(locked.ino));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string n, kind, how, mode, pid, id;
    // A waiter's line has "->" where the kind would stand, which moves its later fields along by
    // one. If the list cannot be opened, no line is read and the answer is 0.
    if (fields >> n >> kind >> how >> mode >> pid >> id && kind != "->" && id == want)
      return std::strtoll(pid.c_str(), nullptr, 10);
  }
  return 0;
}

// read_fd must be open for reading only, since the system grants a read lease on no other kind of
// descriptor.
writers writers_elsewhere(int read_fd) {
  if (::fcntl(read_fd, F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(read_fd, F_SETLEASE, F_UNLCK);
    return writers::none;
  }
  return errno == EAGAIN ? writers::some : writers::unknown;
}

lease_answer lease_for_writing(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0)
    return lease_answer::held;
  return errno == EAGAIN ? lease_answer::busy : lease_answer::refused;
}

void let_lease_go(int fd) { (void)::fcntl(fd, F_SETLEASE, F_UNLCK); }

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
    sigaddset(&set, s);
  return set;
}

// Changes the mask of the calling thread only. Calls do not nest: a single release lets the
// signals through, however often they were held.
void hold_stop_signals(bool hold) {
  sigset_t set = stop_signals();
  (void)::pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

namespace {

// Reads the names of an open directory, then closes it.
bool read_names(DIR *d, std::vector<std::string> &names) {
  // readdir returns null both at the end and on an error; errno alone tells the two apart.
  errno = 0;
  while (const dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..")
      names.push_back(std::move(name));
  }
  // Taken before closedir, which may change errno.
  bool ok = errno == 0;
  ::closedir(d);
  return ok;
}

} // namespace

// Names are added to what the vector already holds, and after a failure some may have been added.
bool list_dir(const std::string &dir, std::vector<std::string> &names) {
  DIR *d = ::opendir(dir.c_str());
  return d != nullptr && read_names(d, names);
}

bool list_dir_at(int dir, std::vector<std::string> &names) {
  // Opened afresh, not duplicated: a duplicate would share its reading position with dir, so a
  // second listing could start at the end. The caller's dir also stays open.
  unique_fd fd = open_at(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd.valid())
    return false;
  DIR *d = ::fdopendir(fd.fd);
  if (d == nullptr)
    return false;
  fd.fd = -1; // the stream owns it now, and closes it
  return read_names(d, names);
}

bool running_as_root() { return ::geteuid() == 0; }

std::uint32_t running_user() { return static_cast<std::uint32_t>(::geteuid()); }

bool user_in_group(std::uint32_t uid, std::uint32_t gid) {
  passwd pw{};
  passwd *found = nullptr;
  // The strings pw points to, pw_name among them, live in this buffer, so it must last until the
  // group lookup is over.
  std::vector<char> buf(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr)
    return false;
  if (pw.pw_gid == static_cast<gid_t>(gid))
    return true;
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  // When the array is too small, n comes back as the number needed. For a user in 100 groups, 64
  // places fail, n becomes 100, the array grows to 164 and the next call fits. The spare 64 allow
  // for groups added in between.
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

// Copied into a string at once, as a later strerror call may overwrite the text.
std::string error_text(int err) { return std::strerror(err); }

} // namespace bidclean::sys
