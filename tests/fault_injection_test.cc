// Real faults under the built program: a device that fills up while the new
// list is written, and a list that cannot be renamed over. Both need root; a
// test that cannot make its fault skips and says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "support/file_systems.h"
#include "support/scratch_mount.h"
#include "support/test_support.h"

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using testing::banner;
using testing::make_store;
using testing::read_file;
using testing::record_fields;
using testing::run_bidclean;
using testing::summary;
using testing::temp_dir;
using testing::write_file;

using testing::scratch_mount;

bool set_immutable(const fs::path &p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Cleared again at the end of the test, or the scratch directory could not
// be removed.
struct immutable_file {
  fs::path file;
  bool set = false;
  immutable_file() = default;
  immutable_file(const immutable_file &) = delete;
  immutable_file &operator=(const immutable_file &) = delete;
  ~immutable_file() {
    if (set)
      set_immutable(file, false);
  }
};

bool can_set_immutable(const fs::path &dir) {
  fs::path probe = dir / "probe";
  write_file(probe, "");
  bool ok = set_immutable(probe, true);
  if (ok)
    set_immutable(probe, false);
  fs::remove(probe);
  return ok;
}

// Keys of 21 characters, the longest there are, so the new list is as large
// as a store of this size can make it.
std::vector<record_fields> long_key_records(int n) {
  std::vector<record_fields> recs;
  recs.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    recs.push_back({"unproto_msg", std::to_string(1000000 + i), 123, 145, 159, 199});
  return recs;
}

// Hour, minute, second and hundredths, then the sender.
std::string long_key(int i) {
  std::string key = "U_123145159199";
  return key += std::to_string(1000000 + i);
}

// Fills the device under `dir`, then frees one page: the next write that
// needs more than that runs out of room part way.
void fill_device_but_a_page(const fs::path &dir) {
  int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string filler(4096, 'F');
  while (::write(fd, filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(errno, ENOSPC);
  off_t size = ::lseek(fd, 0, SEEK_END);
  ASSERT_GE(size, 4096);
  ASSERT_EQ(::ftruncate(fd, size - 4096), 0);
  ::close(fd);
}

// A full device while a stopped run's leftover is added to the list: the
// list is cut back to what it held, so that it ends between BIDs as before
// and the station's next BID is not glued to half of one; the leftover
// stays, and once there is room the next run takes it in.
TEST(FaultInjection, FullDeviceWhileALeftoverIsAddedLeavesTheListWhole) {
  temp_dir d;
  scratch_mount m;
  m.at = d / "dev";
  fs::create_directory(m.at);
  if (std::string why; !testing::mount_scratch(m, testing::fs_kind::tmpfs, d.path, why, "size=96k"))
    GTEST_SKIP() << why;
  const int n = 320;
  std::string old;
  for (int i = 0; i < n; ++i)
    old += long_key(i) + " ";
  // Three pages' worth of BIDs, the last of them stored, the rest gone.
  std::string left;
  for (int i = n; left.size() < std::size_t{3} * 4096; ++i)
    left += long_key(i) + " ";
  left += long_key(0) + " ";
  write_file(m.at / "nebrika.dms", make_store(long_key_records(n)));
  write_file(m.at / "ZELKO.BID", old);
  write_file(m.at / "ZKBID$$$", left);
  fill_device_but_a_page(m.at);

  testing::run_result r = run_bidclean(m.at);
  EXPECT_EQ(r.out,
            std::string(banner) + "\nZKBID$$$ could not be added to ZELKO.BID, both kept!\n");
  EXPECT_EQ(r.err, "bidclean: ZELKO.BID: No space left on device\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(m.at / "ZELKO.BID"), old);
  EXPECT_EQ(read_file(m.at / "ZKBID$$$"), left);

  fs::remove(m.at / "filler");
  testing::run_result next = run_bidclean(m.at);
  EXPECT_EQ(next.status, 3) << next.err;
  std::string words = read_file(m.at / "ZELKO.BID");
  words.erase(std::remove(words.begin(), words.end(), '\n'), words.end());
  EXPECT_EQ(words, old); // every stored BID, each once, in the store's order
  EXPECT_FALSE(fs::exists(m.at / "ZKBID$$$"));
}

// A full device while the bytes a station appended late to the old list are
// copied into the new one: the copy is cut off the new list again, so that
// it ends between BIDs, the old list stays under ZKBID$$$, and the next run
// takes it in with every late BID.
TEST(FaultInjection, FullDeviceWhileLateBytesAreCopiedLosesNoBid) {
  temp_dir d;
  scratch_mount m;
  m.at = d / "dev";
  fs::create_directory(m.at);
  if (std::string why;
      !testing::mount_scratch(m, testing::fs_kind::tmpfs, d.path, why, "size=160k"))
    GTEST_SKIP() << why;
  const int n = 320;
  const int late = 400; // about two pages of BIDs
  std::string old;
  for (int i = 0; i < n; ++i)
    old += long_key(i) + " ";
  write_file(m.at / "nebrika.dms", make_store(long_key_records(n + late)));
  write_file(m.at / "ZELKO.BID", old);
  int held = ::open((m.at / "ZELKO.BID").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::string late_bids;
  for (int i = n; i < n + late; ++i)
    late_bids += long_key(i) + " ";
  testing::run_result r =
      run_bidclean(m.at, {.pause_at = "renamed", .while_paused = [&](int) {
                            ASSERT_EQ(::write(held, late_bids.data(), late_bids.size()),
                                      static_cast<ssize_t>(late_bids.size()));
                            ::close(held);
                            fill_device_but_a_page(m.at);
                          }});
  ASSERT_TRUE(r.paused);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("bidclean: ZELKO.BID: bytes appended to the old list just after the "
                       "replacement could not be added\n"),
            std::string::npos)
      << r.err;
  const std::string placed = read_file(m.at / "ZELKO.BID");
  ASSERT_FALSE(placed.empty());
  EXPECT_EQ(placed.back(), ' ') << "the new list ends inside a BID";
  EXPECT_EQ(read_file(m.at / "ZKBID$$$"), old + late_bids);

  fs::remove(m.at / "filler");
  testing::run_result next = run_bidclean(m.at);
  EXPECT_EQ(next.status, 3) << next.err;
  std::string words = read_file(m.at / "ZELKO.BID");
  words.erase(std::remove(words.begin(), words.end(), '\n'), words.end());
  EXPECT_EQ(words, old + late_bids);
  EXPECT_FALSE(fs::exists(m.at / "ZKBID$$$"));
}

TEST(FaultInjection, FullDeviceLeavesTheOldListAndNoPartialCopy) {
  temp_dir d;
  scratch_mount m;
  m.at = d / "dev";
  fs::create_directory(m.at);
  if (std::string why; !testing::mount_scratch(m, testing::fs_kind::tmpfs, d.path, why, "size=64k"))
    GTEST_SKIP() << why;

  // 320 records of 128 bytes; the list holds their keys and some that are
  // gone, so the new list (about 7 kB) differs from the old.
  const int n = 320;
  std::string old;
  for (int i = 0; i < n + 40; ++i)
    old += long_key(i) + " ";
  write_file(m.at / "nebrika.dms", make_store(long_key_records(n)));
  write_file(m.at / "ZELKO.BID", old);

  // The new list starts to be written and runs out of room part way.
  fill_device_but_a_page(m.at);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(m.at.c_str(), &vfs), 0);
  const std::uint64_t room = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  ASSERT_GT(room, 0u) << "the new list should start to be written";
  ASSERT_LT(room, static_cast<std::uint64_t>(n) * 22) << "the new list should not fit";

  testing::run_result r = run_bidclean(m.at);
  EXPECT_EQ(r.out, std::string(banner) + "\nFile ZKBID$$$ could not be written!\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(m.at / "ZELKO.BID"), old);
  EXPECT_FALSE(fs::exists(m.at / "ZKBID$$$"));
}

TEST(FaultInjection, ListThatCannotBeReplacedKeepsItsContentAndTheNewListStays) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making a file immutable needs root";
  temp_dir d;
  scratch_mount m;
  fs::path work = d / "work";
  fs::create_directory(work);
  if (!can_set_immutable(work)) {
    // The scratch directory's file system keeps no attributes (tmpfs may
    // not); make one that does.
    m.at = work;
    const fs::path image = d / "ext4.img";
    write_file(image, "");
    fs::resize_file(image, 8 << 20);
    const std::string mkfs = "mkfs.ext4 -q -F '" + image.string() + "' >/dev/null 2>&1";
    const std::string mount =
        "mount -o loop '" + image.string() + "' '" + work.string() + "' 2>/dev/null";
    if (std::system(mkfs.c_str()) != 0)
      GTEST_SKIP() << "the scratch file system keeps no attributes and mkfs.ext4 failed";
    if (std::system(mount.c_str()) != 0)
      GTEST_SKIP()
          << "the scratch file system keeps no attributes and no loop device could be mounted";
    m.mounted = true;
    if (!can_set_immutable(work))
      GTEST_SKIP() << "cannot make a file immutable, not even on a fresh ext4";
  }

  write_file(work / "nebrika.dms", make_store({{"A1"}, {"gone"}, {"B2"}}));
  const std::string old = "A1 B2 C3 ";
  write_file(work / "ZELKO.BID", old);
  immutable_file imm;
  imm.file = work / "ZELKO.BID";
  ASSERT_TRUE(imm.set = set_immutable(imm.file, true));

  testing::run_result r = run_bidclean(work);
  EXPECT_EQ(r.out, std::string(banner) +
                       "\nZELKO.BID could not be replaced, the new list stays in ZKBID$$$!\n" +
                       summary(9, 9));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(work / "ZELKO.BID"), old);
  EXPECT_EQ(read_file(work / "ZKBID$$$"), "A1 B2 ");
}

} // namespace
} // namespace bidclean
