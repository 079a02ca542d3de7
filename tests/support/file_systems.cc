/*
 * Mounts a small scratch file system for a test, and finds out by trial what the one under a
 * directory supports. A mount is marked as made only once it has succeeded; a failure leaves a
 * reason in words instead. Each probe tries the real operation and reduces the outcome to yes or
 * no, so a refusal for lack of rights counts the same as a missing feature.
 */
#include "support/file_systems.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support/test_support.h"

namespace bidclean::testing {

namespace fs = std::filesystem;

const char *name_of(fs_kind k) {
  switch (k) {
  case fs_kind::ramfs:
    return "ramfs";
  case fs_kind::tmpfs:
    return "tmpfs";
  case fs_kind::ext4:
    return "ext4";
  }
  return "?";
}

bool mount_scratch(scratch_mount &m, fs_kind k, const fs::path &image_dir, std::string &why,
                   const char *options) {
  if (::geteuid() != 0) {
    why = "mounting a file system needs root";
    return false;
  }
  if (k == fs_kind::ext4) {
    const fs::path image = image_dir / "ext4.img";
    write_file(image, "");
    // Grows the empty image to 8 MiB (8 << 20 = 8388608 bytes); mkfs takes the size of the file
    // system from it.
    fs::resize_file(image, std::uintmax_t{8} << 20);
    const std::string mkfs = "mkfs.ext4 -q -F '" + image.string() + "' >/dev/null 2>&1";
    const std::string mount =
        "mount -o loop '" + image.string() + "' '" + m.at.string() + "' 2>/dev/null";
    if (std::system(mkfs.c_str()) != 0) {
      why = "mkfs.ext4 failed";
      return false;
    }
    if (std::system(mount.c_str()) != 0) {
      why = "no loop device could be mounted";
      return false;
    }
  } else if (::mount(name_of(k), m.at.c_str(), name_of(k), 0, options) != 0) {
    why = std::string("cannot mount a ") + name_of(k) + ": " + std::strerror(errno);
    return false;
  }
  m.mounted = true;
  return true;
}

namespace {

bool leases_on(const fs::path &p) {
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return false;
  // The kernel refuses a write lease while the file is open elsewhere, so nothing else may hold
  // the probe file open here.
  bool ok = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  if (ok)
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  return ok;
}

bool user_xattrs_on(const fs::path &p) {
  return ::setxattr(p.c_str(), "user.probe", "1", 1, 0) == 0;
}

// A file system that keeps ACLs answers a file without one with "no such
// attribute"; one that cannot keep them says so.
bool acls_on(const fs::path &p) {
  char none[64];
  // errno is read only after the call has failed, so an older value cannot count.
  return ::getxattr(p.c_str(), "system.posix_acl_access", none, sizeof none) >= 0 ||
         errno == ENODATA;
}

bool exchange_on(const fs::path &a, const fs::path &b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool tmpfile_on(const fs::path &dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

// A time set to a fraction of a second comes back as the whole second.
bool whole_seconds_on(const fs::path &p) {
  // The fraction must not be zero: 123456789 ns comes back as 0 only where fractions are dropped,
  // while a 100 ns clock gives 123456700.
  const struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  struct stat st {};
  return ::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0 && ::stat(p.c_str(), &st) == 0 &&
         st.st_mtim.tv_nsec == 0;
}

} // namespace

fs_grants probe_grants(const fs::path &dir) {
  const fs::path a = dir / ".probe-a";
  const fs::path b = dir / ".probe-b";
  write_file(a, "a");
  write_file(b, "b");
  fs_grants g;
  g.leases = leases_on(a);
  g.user_xattrs = user_xattrs_on(a);
  g.acls = acls_on(a);
  // A successful swap leaves both names in place, so the later probe and the removals still find
  // them.
  g.exchange = exchange_on(a, b);
  g.tmpfile = tmpfile_on(dir);
  g.whole_seconds = whole_seconds_on(a);
  fs::remove(a);
  fs::remove(b);
  return g;
}

} // namespace bidclean::testing
