// The model on a trace written by hand as strace prints it: a replacement
// by RENAME_EXCHANGE with the list's mark set, synced and removed, leases
// taken and let go, a write finished by another thread's line, a short
// write, and a call outside the scratch tree.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "crash_states/fs_model.h"
#include "support/test_support.h"

namespace bidclean::crash {
namespace {

namespace fs = std::filesystem;

const std::string mark_name = "user.bidclean.displaced";
const std::string mark_call = "100 fsetxattr(6</r/st/ZKBID$$$>, \"user.bidclean.displaced\", "
                              "\"\\x31\\x3a\\x32\\x3a\\x35\", 5, 0) = 0\n";
const std::string mark_sync = "100 fsync(6</r/st/ZKBID$$$>) = 0\n";

std::string exchange_trace(bool mark_synced) {
  return std::string(
             "100 openat(AT_FDCWD</r/st>, \".\", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 4</r/st>\n"
             "100 openat(4</r/st>, \"\\x5a\\x4b\\x42\\x49\\x44\\x24\\x24\\x24\", "
             "O_WRONLY|O_CREAT|O_EXCL|O_APPEND|O_CLOEXEC, 0600) = 6</r/st/ZKBID$$$>\n"
             "100 fchmod(6</r/st/ZKBID$$$>, 0640) = 0\n"
             "101 write(6</r/st/ZKBID$$$>, \"NEW1 XX\", 7 <unfinished ...>\n"
             "100 openat(AT_FDCWD</r/st>, \"/etc/hosts\", O_RDONLY|O_CLOEXEC) = 7</etc/hosts>\n"
             "101 <... write resumed>) = 5\n"
             "100 fsync(6</r/st/ZKBID$$$>) = 0\n") +
         mark_call + (mark_synced ? mark_sync : "") +
         "100 fcntl(6</r/st/ZKBID$$$>, F_SETLEASE, F_WRLCK) = 0\n"
         "100 renameat2(4</r/st>, \"ZKBID$$$\", 4</r/st>, \"ZELKO.BID\", RENAME_EXCHANGE) = 0\n"
         "100 fsync(4</r/st>) = 0\n"
         "100 unlinkat(4</r/st>, \"ZKBID$$$\", 0) = 0\n"
         "100 fsync(4</r/st>) = 0\n"
         "100 fcntl(6</r/st/ZELKO.BID>, F_SETLEASE, F_UNLCK) = 0\n"
         "100 fremovexattr(6</r/st/ZELKO.BID>, \"user.bidclean.displaced\") = 0\n"
         "100 writev(1<pipe:[9]>, [{iov_base=\"done\\n\", iov_len=5}], 1) = 5\n"
         "100 +++ exited with 0 +++\n";
}

image station() {
  image im;
  im.dirs = {"/r", "/r/st"};
  node old;
  old.data = std::make_shared<const std::string>("OLD1 OLD2 ");
  old.mode = 0640;
  im.nodes[1] = old;
  im.names["/r/st/ZELKO.BID"] = 1;
  return im;
}

std::string content(const image &im, const std::string &path) {
  auto it = im.names.find(path);
  return it == im.names.end() ? "(none)" : *im.nodes.at(it->second).data;
}

std::string mark_on(const image &im, const std::string &path) {
  auto it = im.names.find(path);
  if (it == im.names.end())
    return "(none)";
  const auto &x = im.nodes.at(it->second).xattrs;
  auto m = x.find(mark_name);
  return m == x.end() ? "" : m->second;
}

// (list, its mark, ZKBID$$$) of every state `m` allows after the first `k`
// ops.
using seen = std::set<std::tuple<std::string, std::string, std::string>>;
seen states(const trace &t, std::size_t k, model m) {
  seen s;
  crash_states(t, k, m, [&](const std::vector<std::size_t> &kept) {
    image im = build(t, kept);
    s.emplace(content(im, "/r/st/ZELKO.BID"), mark_on(im, "/r/st/ZELKO.BID"),
              content(im, "/r/st/ZKBID$$$"));
  });
  return s;
}

trace read(bool mark_synced) {
  return read_trace(exchange_trace(mark_synced), "/r", station(),
                    [](const image &) { return std::vector<op>{}; });
}

TEST(CrashModel, ExchangeLeavesTheMarkedOldListUnderTheTemporaryNameUntilItIsRemoved) {
  const trace t = read(true);
  EXPECT_TRUE(t.exchanges);
  EXPECT_TRUE(t.unmodelled.empty());
  std::vector<op_kind> kinds;
  for (const op &o : t.ops)
    kinds.push_back(o.kind);
  EXPECT_EQ(kinds, (std::vector<op_kind>{op_kind::create, op_kind::set_mode, op_kind::write,
                                         op_kind::sync_file, op_kind::set_xattr, op_kind::sync_file,
                                         op_kind::lease, op_kind::exchange, op_kind::sync_dir,
                                         op_kind::unlink, op_kind::sync_dir, op_kind::lease,
                                         op_kind::remove_xattr, op_kind::output}));
  const image end = replay(t, t.ops.size());
  EXPECT_EQ(content(end, "/r/st/ZELKO.BID"), "NEW1 "); // only what the write returned
  EXPECT_EQ(mark_on(end, "/r/st/ZELKO.BID"), "");
  EXPECT_EQ(content(end, "/r/st/ZKBID$$$"), "(none)");
  EXPECT_EQ(mark_on(replay(t, 5), "/r/st/ZKBID$$$"), "1:2:5");

  const std::string old = "OLD1 OLD2 ";
  for (model m : all_models) {
    SCOPED_TRACE(model_name(m));
    // After the exchange, before the directory's fsync: either side, and
    // in the unordered model the temporary file's name may be lost too.
    seen either{{old, "", "NEW1 "}, {"NEW1 ", "1:2:5", old}};
    if (m == model::unordered)
      either.emplace(old, "", "(none)");
    EXPECT_EQ(states(t, 8, m), either);
    // After it, the exchange holds, and the new list names the old one.
    EXPECT_EQ(states(t, 9, m), (seen{{"NEW1 ", "1:2:5", old}}));
    // The removal of the old list may be lost, and then that of the mark.
    EXPECT_EQ(states(t, 10, m), (seen{{"NEW1 ", "1:2:5", old}, {"NEW1 ", "1:2:5", "(none)"}}));
    EXPECT_EQ(states(t, 11, m), (seen{{"NEW1 ", "1:2:5", "(none)"}}));
    EXPECT_EQ(states(t, 14, m), (seen{{"NEW1 ", "1:2:5", "(none)"}, {"NEW1 ", "", "(none)"}}));
  }
  // Before the fsync of the new list its write may be lost, in the unordered
  // model even when its creation persisted.
  EXPECT_EQ(states(t, 3, model::unordered),
            (seen{{old, "", "(none)"}, {old, "", ""}, {old, "", "NEW1 "}}));
}

// A mark set after the new list's last fsync: in the unordered model the
// swap may persist without it, which leaves the old list unnamed; in the
// ordered ones the journal keeps it before the swap.
TEST(CrashModel, MarkNotSyncedBeforeTheExchangeMayBeLostInTheUnorderedModelOnly) {
  const trace t = read(false);
  const std::string old = "OLD1 OLD2 ";
  EXPECT_EQ(states(t, 8, model::unordered), (seen{{"NEW1 ", "1:2:5", old}, {"NEW1 ", "", old}}));
  EXPECT_EQ(states(t, 8, model::ordered), (seen{{"NEW1 ", "1:2:5", old}}));
  EXPECT_EQ(states(t, 8, model::ordered_no_heuristic), (seen{{"NEW1 ", "1:2:5", old}}));
}

// A state written out: the mark names the copy of the file it named, by
// the copy's own device and inode; one naming a file the state lacks names
// none.
TEST(CrashModel, MaterialisedMarkNamesTheCopyOfItsFile) {
  image im = station();
  im.nodes[1].dev = 7;
  im.nodes[1].disk_ino = 8;
  node gone;
  gone.dev = 7;
  gone.disk_ino = 9;
  im.nodes[3] = gone;
  node marked;
  marked.data = std::make_shared<const std::string>("NEW1 ");
  marked.mode = 0640;
  marked.xattrs = {{mark_name, "7:8:5:10"}, {"user.other", "7:9"}, {"user.plain", "7:8x"}};
  im.nodes[2] = marked;
  im.names["/r/st/ZKBID$$$"] = 1;
  im.names["/r/st/ZELKO.BID"] = 2;
  testing::temp_dir d;
  testing::write_file(d / "probe", "");
  if (::lsetxattr((d / "probe").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "the scratch file system keeps no user xattrs: " << std::strerror(errno);
  fs::create_directory(d / "copy");
  materialise(im, "/r", (d / "copy").string());
  const std::string list = (d / "copy" / "st" / "ZELKO.BID").string();
  auto xattr = [&](const std::string &name) {
    char buf[64];
    ssize_t n = ::lgetxattr(list.c_str(), name.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("(none)") : std::string(buf, static_cast<std::size_t>(n));
  };
  struct stat old {};
  ASSERT_EQ(::stat((d / "copy" / "st" / "ZKBID$$$").c_str(), &old), 0);
  const std::string copy = std::to_string(old.st_dev) + ":" + std::to_string(old.st_ino);
  EXPECT_EQ(xattr(mark_name), copy + ":5:10");
  EXPECT_EQ(xattr("user.other"), "0:0");
  EXPECT_EQ(xattr("user.plain"), "7:8x");
}

} // namespace
} // namespace bidclean::crash
