// The model on a trace written by hand as strace prints it: a replacement
// by RENAME_EXCHANGE, which the program does not make yet, so that the
// crash-state test is ready for it; a write finished by another thread's
// line, a short write, and a call outside the scratch tree.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "crash_states/fs_model.h"

namespace bidclean::crash {
namespace {

const char *exchange_trace =
    "100 openat(AT_FDCWD</r/st>, \".\", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 4</r/st>\n"
    "100 openat(4</r/st>, \"\\x5a\\x4b\\x42\\x49\\x44\\x24\\x24\\x24\", "
    "O_WRONLY|O_CREAT|O_EXCL|O_APPEND|O_CLOEXEC, 0600) = 6</r/st/ZKBID$$$>\n"
    "100 fchmod(6</r/st/ZKBID$$$>, 0640) = 0\n"
    "101 write(6</r/st/ZKBID$$$>, \"NEW1 XX\", 7 <unfinished ...>\n"
    "100 openat(AT_FDCWD</r/st>, \"/etc/hosts\", O_RDONLY|O_CLOEXEC) = 7</etc/hosts>\n"
    "101 <... write resumed>) = 5\n"
    "100 fsync(6</r/st/ZKBID$$$>) = 0\n"
    "100 renameat2(4</r/st>, \"ZKBID$$$\", 4</r/st>, \"ZELKO.BID\", RENAME_EXCHANGE) = 0\n"
    "100 fsync(4</r/st>) = 0\n"
    "100 writev(1<pipe:[9]>, [{iov_base=\"done\\n\", iov_len=5}], 1) = 5\n"
    "100 unlinkat(4</r/st>, \"ZKBID$$$\", 0) = 0\n"
    "100 +++ exited with 0 +++\n";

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

// (list, ZKBID$$$) of every state `m` allows after the first `k` ops.
std::set<std::pair<std::string, std::string>> states(const trace &t, std::size_t k, model m) {
  std::set<std::pair<std::string, std::string>> s;
  crash_states(t, k, m, [&](const std::vector<std::size_t> &kept) {
    image im = build(t, kept);
    s.emplace(content(im, "/r/st/ZELKO.BID"), content(im, "/r/st/ZKBID$$$"));
  });
  return s;
}

TEST(CrashModel, ExchangeLeavesTheOldListUnderTheTemporaryNameUntilItIsRemoved) {
  const trace t =
      read_trace(exchange_trace, "/r", station(), [](const image &) { return std::vector<op>{}; });
  EXPECT_TRUE(t.exchanges);
  EXPECT_TRUE(t.unmodelled.empty());
  std::vector<op_kind> kinds;
  for (const op &o : t.ops)
    kinds.push_back(o.kind);
  EXPECT_EQ(kinds, (std::vector<op_kind>{op_kind::create, op_kind::set_mode, op_kind::write,
                                         op_kind::sync_file, op_kind::exchange, op_kind::sync_dir,
                                         op_kind::output, op_kind::unlink}));
  const image end = replay(t, t.ops.size());
  EXPECT_EQ(content(end, "/r/st/ZELKO.BID"), "NEW1 "); // only what the write returned
  EXPECT_EQ(content(end, "/r/st/ZKBID$$$"), "(none)");

  const std::string old = "OLD1 OLD2 ";
  for (model m : all_models) {
    SCOPED_TRACE(model_name(m));
    // After the exchange, before the directory's fsync: either side, and
    // in the unordered model the temporary file's name may be lost too.
    std::set<std::pair<std::string, std::string>> either{{old, "NEW1 "}, {"NEW1 ", old}};
    if (m == model::unordered)
      either.emplace(old, "(none)");
    EXPECT_EQ(states(t, 5, m), either);
    // After it, the exchange holds; the removal of the old list may be lost.
    EXPECT_EQ(states(t, 7, m), (std::set<std::pair<std::string, std::string>>{{"NEW1 ", old}}));
    EXPECT_EQ(states(t, 8, m),
              (std::set<std::pair<std::string, std::string>>{{"NEW1 ", old}, {"NEW1 ", "(none)"}}));
  }
  // Before the fsync of the new list its write may be lost, in the unordered
  // model even when its creation persisted.
  EXPECT_EQ(states(t, 3, model::unordered), (std::set<std::pair<std::string, std::string>>{
                                                {old, "(none)"}, {old, ""}, {old, "NEW1 "}}));
}

} // namespace
} // namespace bidclean::crash
