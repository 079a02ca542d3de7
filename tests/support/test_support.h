// Fixtures for the tests: scratch directories, files, records, and running the
// built program as a sysop would.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/defined_banner.h"

namespace bidclean::testing {

// A fresh directory, removed with everything in it at the end of the test.
struct temp_dir {
  std::filesystem::path path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  std::filesystem::path operator/(std::string_view name) const { return path / name; }
};

std::string read_file(const std::filesystem::path &p);
void write_file(const std::filesystem::path &p, std::string_view bytes);
// One write to the end of the file, opened afresh, as a station appends.
void append_to(const std::filesystem::path &p, std::string_view bytes);

struct record_fields {
  std::string bid;  // copied into the 13-byte field, NUL-padded, cut at 13
  std::string from; // copied into the 7-byte field, NUL-padded, cut at 7
  unsigned hour = 0, minute = 0, second = 0, hund = 0;
  record_fields(std::string b, std::string f = "", unsigned h = 0, unsigned m = 0, unsigned s = 0,
                unsigned c = 0)
      : bid(std::move(b)), from(std::move(f)), hour(h), minute(m), second(s), hund(c) {}
};

// The 128 stored bytes of a record with these fields and the rest filled in
// as a station would.
std::string make_record(const record_fields &f);
// What a station does with each message it takes: the record goes to the
// store, then its BID to the list, each by one append.
void store_message(const std::filesystem::path &dir, const std::string &bid);
std::string make_store(const std::vector<record_fields> &records);

struct run_options {
  std::vector<std::string> args{};
  // Set in the program's environment, each as NAME=VALUE.
  std::vector<std::string> env{};
  // RLIMIT_FSIZE, with SIGXFSZ at its default action, as a shell hands it on.
  std::optional<std::uint64_t> file_size_limit{};
  std::optional<std::uint64_t> memory_limit{}; // RLIMIT_AS, in bytes
  bool stdout_reader_gone = false;             // standard output a pipe nobody reads
  bool stdout_full = false; // standard output /dev/full, where every write fails (ENOSPC)
  // Run as this user, with its own group as the primary one and these
  // further groups.
  std::optional<std::uint32_t> as_user{};
  std::vector<std::uint32_t> further_groups{};
  // Runs the build with pauses, held still at this point until `while_paused`
  // has run; it is given the process id. Where the run comes to the point
  // again, `at_later_pauses` runs there, given how many times it has come
  // (2 the second time); without it the run just goes on.
  std::string pause_at{};
  std::function<void(int)> while_paused{};
  std::function<void(int)> at_later_pauses{};
};

struct run_result {
  std::string out;
  std::string err;
  int status = -1;     // exit status, or -1 if it did not exit normally
  bool paused = false; // it reached `pause_at`
};

// Runs the built bidclean with `dir` as its working directory (which may be
// deeper than PATH_MAX).
run_result run_bidclean(const std::filesystem::path &dir, const run_options &opt = {});

// A running bidclean, for tests that need several at once.
struct started_run {
  int pid = -1;
  int out = -1;
  int err = -1;
};
started_run start_bidclean(const std::filesystem::path &dir, const run_options &opt = {});
run_result finish_run(started_run &r);

// Runs the program `binary` the same way (another build of the tool, say).
run_result run_program(const std::filesystem::path &binary, const std::filesystem::path &dir,
                       const run_options &opt = {});

// A copy of `binary` in a directory that every user may enter, for a run as
// another user: the build may lie where only its owner can reach.
struct program_copy {
  temp_dir dir;
  std::filesystem::path path;
  explicit program_copy(const std::filesystem::path &binary);
};

// Holds every read of a file still, whoever reads it, until `at_read` has run
// for it: a moment inside a system call, which no pause of the program
// reaches. Given the count of reads so far, 1 for the first. It needs root
// (a permission watch of fanotify); start says false, with errno, when it
// cannot watch here.
struct read_watch {
  std::function<void(int)> at_read;
  int fan = -1;
  int stop[2] = {-1, -1};
  std::atomic<int> reads = 0;
  std::thread watcher;
  bool start(const std::filesystem::path &file, std::function<void(int)> at);
  void end(); // every read held so far is let go; reads are no longer watched
  read_watch() = default;
  read_watch(const read_watch &) = delete;
  read_watch &operator=(const read_watch &) = delete;
  ~read_watch() { end(); }
};

// Whether this build runs under AddressSanitizer, which reserves more address
// space than any limit a memory test sets allows.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif
#else
inline constexpr bool address_sanitizer = false;
#endif

std::string summary(std::int64_t start, std::int64_t end);

// Every entry under `dir`, a line each in name order: each file's bytes and
// its mark (the run's user.bidclean.displaced), each link's target. Equal
// before and after when nothing there changed.
std::string station_state(const std::filesystem::path &dir);

} // namespace bidclean::testing
