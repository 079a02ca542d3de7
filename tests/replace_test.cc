// The replacement carries over what a station appended to the list after it
// was read, and refuses a list that changed in any other way.
#include "station/replace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "station/trusted_names.h"
#include "support/test_support.h"

namespace bidclean {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::temp_dir;
using testing::write_file;

// Finds the list at `path` as a run does.
find_status find_as_a_run(const fs::path &path, bid_list &snap, int &err) {
  sys::link_seen refused;
  return find_bid_file(path.string(), snap, err, trusted_links(), refused);
}

// Finds, opens and reads the list at `path` as a run does.
void read_as_a_run(const fs::path &path, bid_list &snap) {
  int err = 0;
  ASSERT_EQ(find_as_a_run(path, snap, err), find_status::found);
  ASSERT_EQ(open_bid_file(snap, err), bid_open_status::ok);
  ASSERT_TRUE(read_bid_file(snap, err));
}

// Sets the modification time to the one the list had when it was read, plus
// `shift` seconds; the file's other times are left as they are.
void set_mtime(const fs::path &p, const sys::file_info &was, std::int64_t shift) {
  timespec times[2] = {{0, UTIME_OMIT},
                       {static_cast<time_t>(was.mtime_sec + shift), was.mtime_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Moves the modification time by `shift` nanoseconds within its second.
void set_mtime_ns(const fs::path &p, const sys::file_info &was, std::int64_t shift) {
  timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(was.mtime_sec), static_cast<long>(was.mtime_nsec + shift)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

void append(const fs::path &p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

struct change_case {
  const char *name;
  // What happens to the list between the read and the replacement.
  std::function<void(const fs::path &list, const sys::file_info &was)> change;
  replace_status want;
  std::string list_after; // the list's bytes afterwards
};

TEST(Replace, AppendsAreCarriedOverAndAnyOtherChangeLeavesTheList) {
  const std::string old = "A1 B2 C3 ";
  const std::string fresh = "B2 ";
  const change_case cases[] = {
      {"nothing changed", [](const fs::path &, const sys::file_info &) {}, replace_status::replaced,
       fresh},
      {"a station appended", [](const fs::path &p, const sys::file_info &) { append(p, "D4 "); },
       replace_status::replaced, fresh + "D4 "},
      {"appended twice, time set back",
       [](const fs::path &p, const sys::file_info &was) {
         append(p, "D4 ");
         append(p, "\nE5 ");
         set_mtime(p, was, 0);
       },
       replace_status::replaced, fresh + "D4 \nE5 "},
      {"rewritten longer (its first bytes differ)",
       [](const fs::path &p, const sys::file_info &) { write_file(p, "X1 B2 C3 D4 "); },
       replace_status::changed, "X1 B2 C3 D4 "},
      {"shortened", [](const fs::path &p, const sys::file_info &) { write_file(p, "A1 "); },
       replace_status::changed, "A1 "},
      {"rewritten in place at the same size (time alone differs)",
       [](const fs::path &p, const sys::file_info &was) {
         write_file(p, "X1 Y2 Z3 ");
         set_mtime(p, was, 1);
       },
       replace_status::changed, "X1 Y2 Z3 "},
      {"rewritten at the same size within the same second (nanoseconds alone differ)",
       [](const fs::path &p, const sys::file_info &was) {
         write_file(p, "X1 Y2 Z3 ");
         set_mtime_ns(p, was, was.mtime_nsec == 999999999 ? -1 : 1);
       },
       replace_status::changed, "X1 Y2 Z3 "},
      {"rewritten at the same size, mtime put back (the change time alone differs)",
       [](const fs::path &p, const sys::file_info &was) {
         write_file(p, "X1 Y2 Z3 ");
         set_mtime(p, was, 0);
       },
       replace_status::changed, "X1 Y2 Z3 "},
      {"replaced by another file of the same size and time (identity alone differs)",
       [](const fs::path &p, const sys::file_info &was) {
         fs::path other = p.parent_path() / "other";
         write_file(other, "X1 Y2 Z3 ");
         set_mtime(other, was, 0);
         fs::rename(other, p);
       },
       replace_status::changed, "X1 Y2 Z3 "},
  };
  for (const change_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    const fs::path list = d / "ZELKO.BID";
    write_file(list, old);
    bid_list snap;
    ASSERT_NO_FATAL_FAILURE(read_as_a_run(list, snap));
    ASSERT_EQ(snap.view(), old);
    c.change(list, snap.info);
    replace_result r = replace_bid_file(snap, sys::file_info{}, true, fresh);
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(read_file(list), c.list_after);
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
  }
}

TEST(Replace, RemovedListIsNotPutBack) {
  temp_dir d;
  const fs::path list = d / "ZELKO.BID";
  write_file(list, "A1 ");
  bid_list snap;
  ASSERT_NO_FATAL_FAILURE(read_as_a_run(list, snap));
  fs::remove(list);
  replace_result r = replace_bid_file(snap, sys::file_info{}, true, "A1 ");
  EXPECT_EQ(r.status, replace_status::changed);
  EXPECT_EQ(r.cause, replace_cause::list_removed);
  EXPECT_FALSE(fs::exists(list));
  EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
}

// The new list made while it is written: written in parcels it comes out
// whole; one that runs out of memory half way leaves no half list behind
// and the old list as it was, the failure reaching the caller.
TEST(Replace, NewListWrittenAsItIsMade) {
  for (bool runs_out : {false, true}) {
    SCOPED_TRACE(runs_out);
    temp_dir d;
    const fs::path list = d / "ZELKO.BID";
    write_file(list, "A1 B2 ");
    bid_list snap;
    ASSERT_NO_FATAL_FAILURE(read_as_a_run(list, snap));
    new_list_source source{6, [runs_out](int fd) {
                             if (!write_list_parcel(fd, "A1 ", 0))
                               return false;
                             if (runs_out)
                               throw std::bad_alloc();
                             return write_list_parcel(fd, "C3 ", 3);
                           }};
    if (runs_out) {
      EXPECT_THROW(replace_bid_file(snap, sys::file_info{}, true, source), std::bad_alloc);
      EXPECT_EQ(read_file(list), "A1 B2 ");
    } else {
      EXPECT_EQ(replace_bid_file(snap, sys::file_info{}, true, source).status,
                replace_status::replaced);
      EXPECT_EQ(read_file(list), "A1 C3 ");
    }
    EXPECT_FALSE(fs::exists(d / "ZKBID$$$"));
  }
}

// A list of some megabytes is read by threads, a slice each; one that became
// shorter after its size was taken is read to its end as it is now.
TEST(Replace, LongListReadWholeAndAShortenedOneAsItIsNow) {
  std::string text;
  for (std::size_t i = 0; text.size() < (std::size_t{5} << 20) + 77; ++i)
    text += std::to_string(i * 2654435761U % 1000003) + (i % 17 == 0 ? "\n" : " ");
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
    SCOPED_TRACE(cut);
    temp_dir d;
    const fs::path list = d / "ZELKO.BID";
    write_file(list, text);
    bid_list snap;
    int err = 0;
    ASSERT_EQ(find_as_a_run(list, snap, err), find_status::found);
    ASSERT_EQ(open_bid_file(snap, err), bid_open_status::ok);
    if (cut > 0)
      fs::resize_file(list, text.size() - cut);
    ASSERT_TRUE(read_bid_file(snap, err));
    EXPECT_TRUE(snap.view() == std::string_view(text).substr(0, text.size() - cut));
  }
}

} // namespace
} // namespace bidclean
