// rescan_bidclean: the straightforward per-record rescan of bidclean, kept as
// the reference that the differential test compares bidclean against, and as
// the "per-record rescan" baseline of the benchmark.
//
// It is written from bidclean's documented behaviour alone and shares no code
// with bidclean; the key rule and the banner are the tests' own copies
// (support/defined_key.h, support/defined_banner.h). It does the obvious thing: for every
// record of the store it opens the BID file again, reads it from disk line by
// line and searches each line for the record's key. That rescan is slow on
// purpose; everything else is kept as plain as possible so that it is
// obviously right.
//
// Standard library and POSIX only.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/defined_banner.h"
#include "support/defined_key.h"

namespace {

// Console texts, byte for byte.
constexpr std::string_view store_not_found_text = "\nFile NEBRIKA.DMS not found!\n";
constexpr std::string_view store_not_read_text = "\nFile NEBRIKA.DMS could not be read!\n";
constexpr std::string_view list_not_found_text =
    "\nFile ZELKO.BID not found!\n\n"; // printed as a line
constexpr std::string_view list_not_read_text = "\nFile ZELKO.BID could not be read!\n";
constexpr std::string_view temp_not_opened_text = "\nE1\n\n"; // printed as a line
constexpr std::string_view temp_not_written_text = "\nFile ZKBID$$$ could not be written!\n";
constexpr std::string_view leftover_not_added_text =
    "\nZKBID$$$ could not be added to ZELKO.BID, both kept!\n";
constexpr std::string_view list_changed_text =
    "\nZELKO.BID changed during the run, left unchanged!\n";
constexpr std::string_view list_not_replaced_text =
    "\nZELKO.BID could not be replaced, the new list stays in ZKBID$$$!\n";

constexpr const char *store_name = "nebrika.dms";
constexpr const char *list_name = "ZELKO.BID";
constexpr const char *temp_name = "ZKBID$$$";

constexpr std::size_t record_size = 128;
constexpr int break_threshold = 215;

void say(std::string_view s) { (void)std::fwrite(s.data(), 1, s.size(), stdout); }

// Every way out of the program: flush what was printed and exit with the
// status: 0 replaced, 1 a failure, 3 replaced but worth a look.
[[noreturn]] void finish(int status) {
  (void)std::fflush(stdout);
  std::exit(status);
}

// Every failure also names a cause on standard error; the tests compare only
// whether there is one.
[[noreturn]] void stop(std::string_view text) {
  say(text);
  (void)std::fputs("bidclean: the run failed\n", stderr);
  finish(1);
}

// An option asks and opens nothing; anything else given is refused.
[[noreturn]] void answer(int argc, char **argv) {
  const std::string_view a = argv[1];
  if (argc == 2 && (a == "-h" || a == "--help")) {
    say("usage: bidclean [-C DIR] [-h | --help | -V | --version]\n"
        "Cleans ZELKO.BID in the working directory or in DIR against nebrika.dms; see man "
        "bidclean.\n");
    finish(0);
  }
  if (argc == 2 && (a == "-V" || a == "--version")) {
    say("bidclean " BIDCLEAN_VERSION "\n");
    finish(0);
  }
  (void)std::fputs("bidclean: an argument refused\n", stderr);
  finish(2);
}

void say_summary(long long start, long long end) {
  std::printf("\nZELKO.BID: starting byte %lld, ending %lld\n", start, end);
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i]))
      return false;
  return true;
}

// The name under which the fixed name `wanted` is found in the working
// directory: the exact name if such an entry exists, else the first entry in
// byte order that matches with ASCII case ignored. Empty when there is none,
// or when the entry chosen is not a regular file (a directory, a dangling
// link).
std::string find_entry(const char *wanted) {
  std::string chosen;
  struct stat st;
  if (::lstat(wanted, &st) == 0) {
    chosen = wanted;
  } else {
    DIR *d = ::opendir(".");
    if (d == nullptr)
      return {};
    while (dirent *e = ::readdir(d)) {
      std::string name = e->d_name;
      // std::string compares bytes as unsigned char: byte order.
      if (same_ignoring_case(name, wanted) && (chosen.empty() || name < chosen))
        chosen = name;
    }
    ::closedir(d);
  }
  if (chosen.empty())
    return {};
  if (::stat(chosen.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return {};
  return chosen;
}

enum class lookup_result { found, not_found, read_error };

// Reads the BID file from disk, line by line, and tells whether `key` occurs
// in one of its lines, within its first `upto` bytes (the whole BIDs). A line
// ends after its line feed or at the end of those bytes; only the part before
// its first NUL is searched. An empty key is found when those bytes are not
// none.
lookup_result look_up(const std::string &path, const std::string &key, long long upto) {
  std::FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr)
    return lookup_result::read_error;
  bool found = false;
  bool any_byte = false;
  char *line = nullptr;
  std::size_t cap = 0;
  ssize_t got;
  long long read = 0;
  while (read < upto && (got = ::getline(&line, &cap, fp)) > 0) {
    any_byte = true;
    std::size_t len = static_cast<std::size_t>(std::min<long long>(got, upto - read));
    read += got;
    const void *nul = std::memchr(line, '\0', len);
    if (nul != nullptr)
      len = static_cast<std::size_t>(static_cast<const char *>(nul) - line);
    if (std::string_view(line, len).find(key) != std::string_view::npos)
      found = true;
  }
  bool failed = std::ferror(fp) != 0;
  std::free(line);
  (void)std::fclose(fp); // read only: nothing to lose
  if (failed)
    return lookup_result::read_error;
  if (key.empty())
    return any_byte ? lookup_result::found : lookup_result::not_found;
  return found ? lookup_result::found : lookup_result::not_found;
}

// The new list from the found keys, by the line-break rule.
std::string new_list(const std::vector<std::string> &keys) {
  std::string out;
  int x = 0;
  for (const std::string &k : keys) {
    x += static_cast<int>(k.size());
    if (x >= break_threshold) {
      out += '\n';
      x = 0;
    }
    out += k;
    out += ' ';
  }
  return out;
}

bool read_all(const std::string &path, std::string &out) {
  std::FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr)
    return false;
  out.clear();
  for (int ch; (ch = std::fgetc(fp)) != EOF;)
    out.push_back(static_cast<char>(ch));
  const bool ok = std::ferror(fp) == 0;
  (void)std::fclose(fp);
  return ok;
}

bool write_all(int fd, const std::string &s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string directory_of(const std::string &path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1)
    answer(argc, argv);
  // A write past a size limit or to a closed pipe fails and is reported.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  (void)std::signal(SIGPIPE, SIG_IGN);
  say(bidclean::testing::banner);

  // The message store: found by name, opened once, its length taken from
  // the open file.
  std::string store = find_entry(store_name);
  if (store.empty())
    stop(store_not_found_text);
  std::FILE *in = std::fopen(store.c_str(), "rb");
  if (in == nullptr)
    stop(store_not_found_text);
  struct stat store_st;
  if (::fstat(::fileno(in), &store_st) != 0)
    stop(store_not_read_text);
  const long long b = static_cast<long long>(store_st.st_size);
  const long long records = b / static_cast<long long>(record_size);
  const long long trailing = b % static_cast<long long>(record_size);

  // The BID file: found by name, read in full once to check it.
  std::string list = find_entry(list_name);
  if (list.empty())
    stop(list_not_found_text);
  struct stat list_st;
  if (::stat(list.c_str(), &list_st) != 0)
    stop(list_not_found_text);
  if (look_up(list, std::string(), LLONG_MAX) == lookup_result::read_error)
    stop(list_not_read_text);

  // The new list goes to a fresh ZKBID$$$ beside the file that the BID file
  // name leads to, and is then renamed over it.
  std::string target = list;
  char resolved[PATH_MAX];
  if (::realpath(list.c_str(), resolved) != nullptr)
    target = resolved;
  std::string dir = directory_of(target);
  std::string temp =
      target.find('/') == std::string::npos ? std::string(temp_name) : dir + "/" + temp_name;

  // A ZKBID$$$ a run stopped and left, of the list's owner or ours and one
  // we may write, is taken in first: its whole BIDs go to the list's end,
  // behind a line feed unless the list ends between BIDs, and it goes.
  struct stat left_st;
  bool took_in = false;
  if (::lstat(temp.c_str(), &left_st) == 0 && S_ISREG(left_st.st_mode) && left_st.st_nlink == 1 &&
      left_st.st_ino != list_st.st_ino && left_st.st_ino != store_st.st_ino &&
      (left_st.st_uid == list_st.st_uid || left_st.st_uid == ::geteuid()) &&
      ::access(temp.c_str(), W_OK) == 0) {
    std::string left;
    std::string now;
    if (!read_all(temp, left) || !read_all(list, now))
      stop(list_not_read_text);
    std::size_t last = left.find_last_of(" \n");
    std::string bids = last == std::string::npos ? "" : left.substr(0, last + 1);
    if (!bids.empty() && !now.empty() && now.back() != ' ' && now.back() != '\n')
      bids.insert(bids.begin(), '\n');
    int fd = ::open(list.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
      stop(list_not_read_text);
    // All or nothing: a failed append is cut off again.
    if (!write_all(fd, bids) || ::fsync(fd) != 0) {
      (void)::ftruncate(fd, static_cast<off_t>(now.size()));
      stop(leftover_not_added_text);
    }
    if (::close(fd) != 0 || ::unlink(temp.c_str()) != 0)
      stop(list_not_read_text);
    (void)std::fputs("bidclean: ZKBID$$$ was left by a run that stopped; taken in\n", stderr);
    took_in = true;
    if (::stat(list.c_str(), &list_st) != 0)
      stop(list_not_found_text);
  }
  const long long c = static_cast<long long>(list_st.st_size);
  // Only whole BIDs are looked up: those before the last space or line feed.
  // What follows goes to the new list as it is.
  std::string tail;
  long long upto = 0;
  {
    std::FILE *fp = std::fopen(list.c_str(), "rb");
    if (fp == nullptr)
      stop(list_not_read_text);
    std::string all;
    for (int ch; (ch = std::fgetc(fp)) != EOF;)
      all.push_back(static_cast<char>(ch));
    (void)std::fclose(fp);
    std::size_t last = all.find_last_of(" \n");
    upto = last == std::string::npos ? 0 : static_cast<long long>(last) + 1;
    tail = all.substr(static_cast<std::size_t>(upto));
    // No station writes a NUL inside a BID: of a tail that holds one, only
    // what follows the last can be a BID being written.
    if (std::size_t nul = tail.find_last_of('\0'); nul != std::string::npos)
      tail.erase(0, nul + 1);
  }

  // The walk: every whole record, each key looked up by a fresh rescan of
  // the BID file. A trailing piece shorter than a record is left out, and
  // said so once the walk begins (not when the run stopped before it).
  if (trailing != 0)
    (void)std::fprintf(
        stderr, "bidclean: %s ends in a piece of %lld bytes, shorter than a record; ignored\n",
        store.c_str(), trailing);
  std::vector<std::string> kept;
  unsigned char rec[record_size];
  for (long long i = 0; i < records; ++i) {
    if (std::fread(rec, 1, record_size, in) != record_size)
      stop(store_not_read_text);
    std::string key = bidclean::testing::defined_key(
        std::string_view(reinterpret_cast<const char *>(rec), record_size));
    lookup_result r = look_up(list, key, upto);
    if (r == lookup_result::read_error)
      stop(list_not_read_text);
    if (r == lookup_result::found)
      kept.push_back(key);
  }
  (void)std::fclose(in); // read only: nothing to lose

  const std::string text = new_list(kept) + tail;
  // Anything still under that name stays, and the run stops.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0)
    stop(temp_not_opened_text);
  bool ok = ::fchmod(fd, list_st.st_mode & 07777) == 0;
  if (ok && ::geteuid() == 0)
    ok = ::fchown(fd, list_st.st_uid, list_st.st_gid) == 0;
  ok = ok && write_all(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    stop(temp_not_written_text);
  }

  // The concurrent-writer guard: the BID file must still be what was read.
  struct stat now_st;
  if (::stat(list.c_str(), &now_st) != 0 || now_st.st_dev != list_st.st_dev ||
      now_st.st_ino != list_st.st_ino || now_st.st_size != list_st.st_size ||
      now_st.st_mtim.tv_sec != list_st.st_mtim.tv_sec ||
      now_st.st_mtim.tv_nsec != list_st.st_mtim.tv_nsec) {
    ::unlink(temp.c_str());
    stop(list_changed_text);
  }

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    say(list_not_replaced_text);
    (void)std::fputs("bidclean: the rename failed\n", stderr);
    say_summary(c, c);
    finish(1);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  say_summary(c, static_cast<long long>(text.size()));
  finish(took_in ? 3 : 0);
}
