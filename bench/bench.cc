// The benchmark: bidclean on generated stores, beside the time to just read
// both files once (the floor no run can go below), beside the per-record
// rescan, and how its time grows; on 2 CPUs; on stores whose keys were
// chosen to flood its table; and on crowded stations, whose BIDs of four
// letters and every length crowd the lookup's filters, and on held-back
// ones, crowded stations whose sender also keeps keys of every long length
// out of the list, beside ordinary ones of the same size, on one CPU and on
// all.
//
//   bench BIN_DIR WORK_DIR
//   bench --read FILE...   (the floor: read() of each file into 1 MiB)
//
// BIN_DIR holds bidclean, make_store, crafted_store and rescan_bidclean;
// WORK_DIR gets the generated stores, made once and kept (about 3.9 GB).
// bidclean and the floor are timed in interleaved rounds, so that a busy
// spell of the machine hits both alike; every figure is a median, with the
// fastest and slowest round beside it. bidclean's runs include writing and syncing the new list.
// A run on fewer CPUs is held to the first of the bench's own (its affinity),
// which bidclean takes as the CPUs it may use.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/share_out.h"

namespace fs = std::filesystem;

namespace {

constexpr int rounds = 7;

struct run_figures {
  double seconds = 0;
  long peak_kb = 0;
};

// Runs argv in dir with its output thrown away, on the first `cpus` CPUs of
// the bench's own when not 0; wall time and peak memory.
run_figures run(const fs::path &dir, const std::vector<std::string> &argv, std::size_t cpus = 0) {
  std::vector<std::string> copy = argv;
  std::vector<char *> args;
  args.reserve(copy.size() + 1);
  for (std::string &a : copy)
    args.push_back(a.data());
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (cpus > 0) {
      cpu_set_t mine;
      cpu_set_t held;
      CPU_ZERO(&held);
      if (::sched_getaffinity(0, sizeof mine, &mine) != 0)
        ::_exit(126);
      for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < static_cast<int>(cpus); ++c)
        if (CPU_ISSET(c, &mine)) {
          CPU_SET(c, &held);
          ++taken;
        }
      if (::sched_setaffinity(0, sizeof held, &held) != 0)
        ::_exit(126);
    }
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    if (::chdir(dir.c_str()) != 0)
      ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage use{};
  if (::wait4(pid, &status, 0, &use) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed");
  run_figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peak_kb = use.ru_maxrss;
  return f;
}

struct summary {
  double median = 0, low = 0, high = 0;
  long peak_kb = 0; // the largest of the rounds
};

summary summarise(std::vector<run_figures> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const run_figures &a, const run_figures &b) { return a.seconds < b.seconds; });
  summary s{runs[runs.size() / 2].seconds, runs.front().seconds, runs.back().seconds, 0};
  for (const run_figures &r : runs)
    s.peak_kb = std::max(s.peak_kb, r.peak_kb);
  return s;
}

struct store {
  fs::path dir;
  fs::path list_copy; // the list as generated; every run starts from it
};

store make(const fs::path &bin, const fs::path &work, long n, long m) {
  std::string name = "n";
  name += std::to_string(n);
  name += "-m";
  name += std::to_string(m);
  store s{work / name, {}};
  s.list_copy = s.dir / "ZELKO.BID.orig";
  if (!fs::exists(s.list_copy)) {
    std::printf("(generating %ld records / %ld BIDs in %s)\n", n, m, s.dir.c_str());
    (void)std::fflush(stdout);
    fs::create_directories(s.dir);
    // Forced: a generation cut short may have left files there but no copy of the list.
    run(s.dir,
        {(bin / "make_store").string(), "--force", ".", std::to_string(n), std::to_string(m), "1"});
    fs::copy_file(s.dir / "ZELKO.BID", s.list_copy, fs::copy_options::overwrite_existing);
  }
  return s;
}

// A store of tools/crafted_store, made once and kept like the others.
store make_crafted(const fs::path &bin, const fs::path &work, const std::string &name,
                   const std::vector<std::string> &how) {
  store s{work / name, {}};
  s.list_copy = s.dir / "ZELKO.BID.orig";
  if (!fs::exists(s.list_copy)) {
    std::printf("(crafting %s in %s)\n", name.c_str(), s.dir.c_str());
    (void)std::fflush(stdout);
    fs::create_directories(s.dir);
    std::vector<std::string> argv{(bin / "crafted_store").string(), "."};
    argv.insert(argv.end(), how.begin(), how.end());
    run(s.dir, argv);
    fs::copy_file(s.dir / "ZELKO.BID", s.list_copy, fs::copy_options::overwrite_existing);
  }
  return s;
}

std::string read_all(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct pair_figures {
  summary job, floor;
};

// bidclean and the read() floor, one after the other in every round, on
// `cpus` CPUs (0: all).
pair_figures clean_and_floor(const fs::path &self, const fs::path &program, const store &s,
                             int times, std::size_t cpus = 0) {
  std::vector<run_figures> job, floor;
  for (int i = 0; i < times; ++i) {
    fs::copy_file(s.list_copy, s.dir / "ZELKO.BID", fs::copy_options::overwrite_existing);
    floor.push_back(run(s.dir, {self.string(), "--read", "nebrika.dms", "ZELKO.BID"}, cpus));
    job.push_back(run(s.dir, {program.string()}, cpus));
  }
  return {summarise(job), summarise(floor)};
}

// bidclean on several stores, one after the other in every round, on `cpus`
// CPUs (0: all).
template <std::size_t N>
std::array<summary, N> clean_each(const fs::path &program, const std::array<store, N> &stores,
                                  int times, std::size_t cpus) {
  std::array<std::vector<run_figures>, N> runs;
  for (int i = 0; i < times; ++i)
    for (std::size_t k = 0; k < N; ++k) {
      const store &s = stores[k];
      fs::copy_file(s.list_copy, s.dir / "ZELKO.BID", fs::copy_options::overwrite_existing);
      runs[k].push_back(run(s.dir, {program.string()}, cpus));
    }
  std::array<summary, N> out;
  for (std::size_t k = 0; k < N; ++k)
    out[k] = summarise(runs[k]);
  return out;
}

summary clean(const fs::path &program, const store &s, int times) {
  std::vector<run_figures> runs;
  for (int i = 0; i < times; ++i) {
    fs::copy_file(s.list_copy, s.dir / "ZELKO.BID", fs::copy_options::overwrite_existing);
    runs.push_back(run(s.dir, {program.string()}));
  }
  return summarise(runs);
}

// Reads each file once, front to back, as the floor of any run's cost.
int read_files(int argc, char **argv) {
  std::vector<char> buf(std::size_t{1} << 20);
  long long total = 0;
  for (int i = 2; i < argc; ++i) {
    int fd = ::open(argv[i], O_RDONLY);
    if (fd < 0)
      return 1;
    for (ssize_t got = 0; (got = ::read(fd, buf.data(), buf.size())) > 0;)
      total += got;
    ::close(fd);
  }
  std::printf("%lld\n", total);
  return 0;
}

void print_row(const char *what, const summary &s) {
  std::printf("  %-28s %8.4f s  (%.4f .. %.4f)", what, s.median, s.low, s.high);
}

double ns_per_record(const summary &s, long n) { return s.median * 1e9 / static_cast<double>(n); }

int bench(int argc, char **argv) {
  if (argc >= 2 && std::string(argv[1]) == "--read")
    return read_files(argc, argv);
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: bench BIN_DIR WORK_DIR\n");
    return 2;
  }
  fs::path self = fs::absolute(argv[0]);
  fs::path bin = fs::absolute(argv[1]), work = fs::absolute(argv[2]);
  fs::path bidclean = bin / "bidclean", rescan = bin / "rescan_bidclean";
  std::printf("bidclean benchmark: %zu CPUs usable (affinity), medians of %d interleaved "
              "rounds (fastest .. slowest)\n",
              bidclean::sys::usable_cpus(), rounds);
  std::printf("data in %s\n\n", work.c_str());

  double first_ns = 0;
  double last_time = 0;
  long last_n = 0;
  for (long n : {1000000L, 4000000L, 10000000L}) {
    store s = make(bin, work, n, 2 * n);
    pair_figures f = clean_and_floor(self, bidclean, s, rounds);
    std::printf("%ld records / %ld BIDs (store %.0f MB, list %.0f MB)\n", n, 2 * n,
                static_cast<double>(fs::file_size(s.dir / "nebrika.dms")) / 1e6,
                static_cast<double>(fs::file_size(s.list_copy)) / 1e6);
    print_row("bidclean", f.job);
    std::printf("  peak %6.1f MiB\n", static_cast<double>(f.job.peak_kb) / 1024.0);
    print_row("read() floor, both files", f.floor);
    std::printf("\n  ratio %.2f x   %.0f ns per record", f.job.median / f.floor.median,
                ns_per_record(f.job, n));
    if (first_ns > 0)
      std::printf("   (x%.2f the time for x%.1f the records; x%.2f the 1M ns per record)",
                  f.job.median / last_time, static_cast<double>(n) / static_cast<double>(last_n),
                  ns_per_record(f.job, n) / first_ns);
    else
      first_ns = ns_per_record(f.job, n);
    // The report on the same store, where it is built; its status is 1 when
    // it warns, which is no failure here.
    if (fs::path report = bin / "bidclean-report"; n == 1000000 && fs::exists(report)) {
      std::vector<run_figures> runs;
      for (int i = 0; i < rounds; ++i) {
        fs::copy_file(s.list_copy, s.dir / "ZELKO.BID", fs::copy_options::overwrite_existing);
        runs.push_back(run(s.dir, {"/bin/sh", "-c", "\"$0\"; [ $? -le 1 ]", report.string()}));
      }
      summary r = summarise(runs);
      std::printf("\n");
      print_row("bidclean-report", r);
      std::printf("  peak %6.1f MiB  x%.2f bidclean", static_cast<double>(r.peak_kb) / 1024.0,
                  r.median / f.job.median);
    }
    std::printf("\n\n");
    last_time = f.job.median;
    last_n = n;
    (void)std::fflush(stdout);
  }

  // The 1M store on 2 CPUs, where the threads are fewest and the floor
  // shares them least.
  {
    constexpr std::size_t two = 2;
    store s = make(bin, work, 1000000, 2000000);
    pair_figures f = clean_and_floor(self, bidclean, s, rounds, two);
    std::printf("1000000 records / 2000000 BIDs on %zu CPUs\n", two);
    print_row("bidclean", f.job);
    std::printf("  peak %6.1f MiB\n", static_cast<double>(f.job.peak_kb) / 1024.0);
    print_row("read() floor, both files", f.floor);
    std::printf("\n  ratio %.2f x\n\n", f.job.median / f.floor.median);
    (void)std::fflush(stdout);
  }

  // BIDs of four letters, of every length from 1 to 13, in the store and in
  // the list: every place of the list starts short keys of every length and
  // long keys' words. Held back besides: about a fifth of the records have keys of
  // 8 to 13 bytes that the list never holds, so that no length of a long key
  // is ever all found. Beside an ordinary station of as many records and
  // BIDs, run for run.
  std::printf("crowded and held-back stations (crafted_store crowded, held-back) beside "
              "ordinary ones\n");
  for (long n : {1000000L, 4000000L}) {
    std::string size = "-n" + std::to_string(n) + "-m" + std::to_string(2 * n);
    std::array<store, 3> stations{
        make(bin, work, n, 2 * n),
        make_crafted(bin, work, "crowded" + size,
                     {"crowded", std::to_string(n), std::to_string(2 * n)}),
        make_crafted(bin, work, "held-back" + size,
                     {"held-back", std::to_string(n), std::to_string(2 * n),
                      std::to_string(n / 5 + n / 100)})};
    std::printf("%ld records / %ld BIDs (lists %.0f, %.0f and %.0f MB)\n", n, 2 * n,
                static_cast<double>(fs::file_size(stations[0].list_copy)) / 1e6,
                static_cast<double>(fs::file_size(stations[1].list_copy)) / 1e6,
                static_cast<double>(fs::file_size(stations[2].list_copy)) / 1e6);
    for (std::size_t cpus : {std::size_t{0}, std::size_t{1}}) {
      std::array<summary, 3> each = clean_each(bidclean, stations, rounds, cpus);
      std::string on = cpus == 0 ? ", all CPUs" : ", 1 CPU";
      print_row(("ordinary" + on).c_str(), each[0]);
      std::printf("  peak %6.1f MiB\n", static_cast<double>(each[0].peak_kb) / 1024.0);
      for (std::size_t k : {1, 2}) {
        print_row(((k == 1 ? "crowded" : "held back") + on).c_str(), each[k]);
        std::printf("  peak %6.1f MiB  ratio %.2f x the ordinary\n",
                    static_cast<double>(each[k].peak_kb) / 1024.0, each[k].median / each[0].median);
      }
      (void)std::fflush(stdout);
    }
    std::printf("\n");
  }

  store small = make(bin, work, 20000, 40000);
  summary fast = clean(bidclean, small, rounds);
  std::string ours = read_all(small.dir / "ZELKO.BID");
  summary slow = clean(rescan, small, 3);
  std::string theirs = read_all(small.dir / "ZELKO.BID");
  std::printf("20000 records / 40000 BIDs\n");
  print_row("bidclean", fast);
  std::printf("\n");
  print_row("per-record rescan (3 runs)", slow);
  std::printf("\n  ratio %.0f x   (same new list: %s)\n", slow.median / fast.median,
              ours == theirs ? "yes" : "NO");

  // Keys a sender chose to flood the key table, beside an ordinary store of
  // their size: the run's own seed makes them keys like any.
  std::printf("\nchosen keys, 16 bytes each, beside ordinary ones\n");
  store ordinary = make(bin, work, 36006, 18003);
  store unseeded = make_crafted(bin, work, "crafted-old", {"old"});
  store seeded = make_crafted(bin, work, "crafted-seeded-1", {"seeded", "1"});
  print_row("36006 ordinary records", clean(bidclean, ordinary, rounds));
  std::printf("\n");
  print_row("34734 sharing the 1.1.5 hash", clean(bidclean, unseeded, rounds));
  std::printf("\n");
  print_row("36006 sharing part and slot", clean(bidclean, seeded, rounds));
  std::printf("   (under fixed_seed(1); the run draws its own)\n");
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  try {
    return bench(argc, argv);
  } catch (const std::exception &e) {
    (void)std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}
