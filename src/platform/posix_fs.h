// The one place that talks to the operating system's file interface. Every
// call reports failure to its caller, with errno left as the call set it;
// nothing here prints or decides.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bidclean::sys {

// An open file descriptor that is closed when it goes out of scope. Code that
// must know whether the close succeeded calls close_fd() itself.
struct unique_fd {
  int fd = -1;
  unique_fd() = default;
  explicit unique_fd(int f) : fd(f) {}
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  unique_fd(unique_fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
  unique_fd &operator=(unique_fd &&o) noexcept;
  ~unique_fd();
  bool valid() const { return fd >= 0; }
};

// What the program needs to know about a file: what kind it is, how long, and
// enough to tell whether it changed since.
struct file_info {
  bool regular = false;
  bool symlink = false; // only from stat_entry, which does not follow links
  std::int64_t size = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::uint32_t mode = 0; // permission bits only
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

bool same_file(const file_info &a, const file_info &b);
// The same file, of the same size, modified and changed at the same times.
bool same_file_state(const file_info &a, const file_info &b);

// The directory a name lives in, held open, and the name within it; work
// relative to it stays right however deep the directory is.
struct place {
  unique_fd dir;
  std::string name;
};

// A symbolic link met on the way to a name, and what it leads to: enough to
// judge whether its owner could have written there.
//
// The walk of a link's text asks too, before it enters each directory on
// the way, whether the link may lead through it: then `entering` is set,
// `target` is that directory and `target_dir_acl` its own ACL.
struct link_seen {
  file_info link; // the link itself
  bool target_exists = false;
  file_info target;           // the entry its text names, not itself followed
  file_info target_dir;       // the directory that holds that entry
  std::string target_dir_acl; // that directory's access ACL, empty for none
  bool entering = false;
};

// Whether a link may be followed; a link it refuses ends the resolution.
using link_judge = std::function<bool(const link_seen &)>;

enum class resolve_status { ok, refused, failed };

// Follows `path` through symbolic links to the entry it finally names, which
// need not exist. Every directory on the way is opened without letting the
// system follow a link, so each link, on the way or at the end, is seen here
// and handed to `may_follow` first. Refused: `refused` is the link. Failed
// when a link cannot be read or a directory on the way cannot be opened
// (errno says why; ELOOP after 40 links).
resolve_status resolve_place(const std::string &path, place &out, const link_judge &may_follow,
                             link_seen &refused);

// Opens for reading; follows symbolic links. Returns an invalid fd on failure.
unique_fd open_read(const std::string &path);
unique_fd open_read_at(int dir, const std::string &name);
// The same, but a symbolic link of that name is not followed (ELOOP).
unique_fd open_entry_read_at(int dir, const std::string &name);
bool stat_fd(int fd, file_info &info);
// Follows symbolic links. False when the path names nothing (or a dangling link).
bool stat_path(const std::string &path, file_info &info);
// The entry itself, a symbolic link not followed.
bool stat_entry(int dir, const std::string &name, file_info &info);
// The file the entry leads to, symbolic links followed.
bool stat_at(int dir, const std::string &name, file_info &info);
// True when the directory entry itself exists, even as a dangling link.
bool entry_exists(const std::string &path);

// Reads up to n bytes, retrying on EINTR. Returns the count, 0 at end of file,
// or -1 on an error.
std::int64_t read_some(int fd, char *buf, std::size_t n);
// How a read of exactly n bytes ended: all of them read, the file ending
// before the last of them, or an error, its cause left in errno.
enum class exact_read { whole, ended_early, failed };
// Reads exactly n bytes at offset, retrying on EINTR.
exact_read read_exact_at(int fd, char *buf, std::size_t n, std::int64_t offset);

// Creates a new file for appending (and reading back), failing if the name
// exists in any form (EEXIST), so the file this returns is always one this
// process made.
unique_fd create_new_at(int dir, const std::string &name, std::uint32_t mode);
// The same file made without a name in `dir` (O_TMPFILE), so that no other
// process can open it until give_name_at names it; invalid where the file
// system cannot make one.
unique_fd create_unnamed_at(int dir, std::uint32_t mode);
enum class name_status { named, exists, failed };
// Gives a file made by create_unnamed_at the name `name` in `dir`, never
// over another (exists); failed with errno set, where it cannot be named.
name_status give_name_at(int fd, int dir, const std::string &name);
// Opens for writing, created when missing, its bytes left as they are; a
// symbolic link in the last component is refused (ELOOP).
unique_fd open_for_writing_at(int dir, const std::string &name, std::uint32_t mode);
// Opens an existing file for appending (and reading); a symbolic link in the last
// component is refused (ELOOP).
unique_fd open_append_at(int dir, const std::string &name);
bool truncate_fd(int fd, std::int64_t size);
bool write_all(int fd, const char *data, std::size_t n);
bool set_mode(int fd, std::uint32_t mode);
// Either id may be -1 (as uint32) to leave it as it is.
bool set_owner(int fd, std::uint32_t uid, std::uint32_t gid);
// The file's access ACL in its stored form; empty when it has none.
bool get_acl(int fd, std::string &acl);
// The same for the entry `name` of the directory `dir`, without opening it;
// empty too where the system gives no way to read it unopened.
bool get_acl_at(int dir, const std::string &name, std::string &acl);
bool set_acl(int fd, const std::string &acl);
// A named attribute of the open file ("user." names), read, set or removed.
enum class attr_status { found, absent, unsupported, failed };
attr_status get_attr(int fd, const char *name, std::string &value);
enum class attr_set_status { set, unsupported, failed };
// Unsupported where the file system keeps no such attributes; failed with
// errno set otherwise (no room for them, say).
attr_set_status set_attr(int fd, const char *name, const std::string &value);
void remove_attr(int fd, const char *name);
bool sync_fd(int fd);
// Asks the system to start writing [offset, offset + bytes) of the file out,
// without waiting: a later sync_fd then has less left to wait for. Only a
// hint; where the system has no such call, nothing happens.
void start_writeback(int fd, std::int64_t offset, std::int64_t bytes);
// Closes and reports the result; the fd is invalid afterwards either way.
bool close_fd(unique_fd &f);

// Replaces `to` by `from` in one step, both in `dir`.
bool rename_over_at(int dir, const std::string &from, const std::string &to);
enum class exchange_status { done, unsupported, failed };
// Swaps the two names in `dir` in one step, each then naming the other's
// file. Unsupported where the system or the file system cannot swap names
// (EINVAL, ENOSYS); errno is left as the call set it.
exchange_status exchange_at(int dir, const std::string &a, const std::string &b);
bool remove_at(int dir, const std::string &name);
// Whether this process may write the file, by its effective ids.
bool may_write_entry(int dir, const std::string &name);

enum class lock_attempt { locked, busy, unsupported, failed };
// An exclusive lock on the open file (a directory, say) without waiting; it
// ends when the process does, however it ends.
lock_attempt lock_exclusive(int fd);
// The process that holds a lock on this file, or 0 when that is not known.
std::int64_t lock_holder(const file_info &locked);

enum class writers { none, some, unknown };
// Whether any process holds the file open for writing, told by whether a
// read lease can be had on it (and let go at once). Unknown where leases
// cannot be had: another owner's file without the right to lease it, a
// network file system.
writers writers_elsewhere(int read_fd);

// A write lease on the open file: while it is held, any other open of the
// file waits (up to the system's lease break time, 45 seconds by default)
// until let_lease_go. Busy where another process has the file open at that
// moment; refused on a file system without leases, or another owner's file
// without the right to lease it.
enum class lease_answer { held, busy, refused };
lease_answer lease_for_writing(int fd);
void let_lease_go(int fd);

// A write lease on `fd` for a scope: taken when made, where it can be had
// (`held` says whether it was, `answer` why not), and let go by let_go or at
// the scope's end.
struct write_lease {
  int fd = -1;
  lease_answer answer = lease_answer::refused;
  bool held = false;
  explicit write_lease(int lease_fd)
      : fd(lease_fd), answer(lease_for_writing(lease_fd)), held(answer == lease_answer::held) {}
  write_lease(const write_lease &) = delete;
  write_lease &operator=(const write_lease &) = delete;
  ~write_lease() { let_go(); }
  void let_go() {
    if (held)
      let_lease_go(fd);
    held = false;
  }
};

// The signals that stop a run: SIGTERM, SIGINT, SIGHUP and SIGQUIT. Helper
// threads block them all, so that they reach the run's own thread.
sigset_t stop_signals();

// Holds the stop signals back while `hold` is true; one that came meanwhile
// takes effect when they are let through again.
void hold_stop_signals(bool hold);

// The stop signals held back for a scope.
struct stop_signals_held {
  stop_signals_held() { hold_stop_signals(true); }
  stop_signals_held(const stop_signals_held &) = delete;
  stop_signals_held &operator=(const stop_signals_held &) = delete;
  ~stop_signals_held() { hold_stop_signals(false); }
};

// Makes `path` the working directory.
bool change_dir(const std::string &path);
// The working directory's absolute path, through no symbolic link; false
// with errno set when it cannot be told (a path too long for the system).
bool current_dir(std::string &path);

// Names in a directory, without "." and "..". False if it cannot be read.
bool list_dir(const std::string &dir, std::vector<std::string> &names);
bool list_dir_at(int dir, std::vector<std::string> &names);
bool running_as_root();
// The effective user id, by which the system judges what the process may do.
std::uint32_t running_user();
// Whether the user belongs to the group, as primary or further group.
bool user_in_group(std::uint32_t uid, std::uint32_t gid);

// Writes to a closed pipe, or past a file-size limit, then fail with an error
// the program reports, instead of killing it.
void ignore_write_signals();

// The text for an errno value.
std::string error_text(int err);

} // namespace bidclean::sys
