// The one place that talks to the operating system's file interface. Every
// call reports failure to its caller; nothing here prints or decides.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What the program needs to know about a file: whether it is an ordinary
// file, how long it is, and enough to tell whether it changed since.
struct file_info {
  bool regular = false;
  std::int64_t size = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint32_t mode = 0; // permission bits only
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

bool same_file_state(const file_info &a, const file_info &b);

// Opens for reading; follows symbolic links. Returns an invalid fd on failure.
unique_fd open_read(const std::string &path);
bool stat_fd(int fd, file_info &info);
// Follows symbolic links. False when the path names nothing (or a dangling link).
bool stat_path(const std::string &path, file_info &info);
// True when the directory entry itself exists, even as a dangling link.
bool entry_exists(const std::string &path);

// Reads up to n bytes, retrying on EINTR. Returns the count, 0 at end of file,
// or -1 on an error.
std::int64_t read_some(int fd, char *buf, std::size_t n);
// Reads from the current position to end of file, appending to out; sized
// for `expected` bytes, and grows only if the file holds more.
bool read_to_end(int fd, std::string &out, std::size_t expected);

// Creates the file or empties it; refuses to follow a symbolic link, or to
// empty anything but an ordinary file with no other name, so that the file
// renamed into place is always the one written here and nothing else is lost.
unique_fd create_truncate(const std::string &path, std::uint32_t mode);
bool write_all(int fd, const char *data, std::size_t n);
bool set_mode(int fd, std::uint32_t mode);
bool set_owner(int fd, std::uint32_t uid, std::uint32_t gid);
bool sync_fd(int fd);
// Closes and reports the result; the fd is invalid afterwards either way.
bool close_fd(unique_fd &f);

// Replaces `to` by `from` in one step.
bool rename_over(const std::string &from, const std::string &to);
bool remove_file(const std::string &path);
bool sync_dir(const std::string &dir);

// Names in a directory, without "." and "..". False if it cannot be read.
bool list_dir(const std::string &dir, std::vector<std::string> &names);
// The path with every symbolic link resolved; empty on failure.
std::string resolve_path(const std::string &path);
bool running_as_root();

} // namespace bidclean::sys
