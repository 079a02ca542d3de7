// The benchmark: bidclean on generated stores, beside the time to just read
// both files and beside the per-record rescan, and how its time grows.
//
//   bench BIN_DIR WORK_DIR
//
// BIN_DIR holds bidclean, make_store and rescan_bidclean; WORK_DIR gets the
// generated stores (about 300 MB). Every figure is the median of several
// runs; bidclean's runs include writing and syncing the new list.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct run_figures {
  double seconds = 0;
  long peak_kb = 0;
};

// Runs argv in dir with its output thrown away; wall time and peak memory.
run_figures run(const fs::path &dir, const std::vector<std::string> &argv) {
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

run_figures median(std::vector<run_figures> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const run_figures &a, const run_figures &b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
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
    fs::create_directories(s.dir);
    run(s.dir, {(bin / "make_store").string(), ".", std::to_string(n), std::to_string(m), "1"});
    fs::copy_file(s.dir / "ZELKO.BID", s.list_copy, fs::copy_options::overwrite_existing);
  }
  return s;
}

std::string read_all(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

run_figures clean(const fs::path &program, const store &s, int times) {
  std::vector<run_figures> runs;
  runs.reserve(static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) {
    fs::copy_file(s.list_copy, s.dir / "ZELKO.BID", fs::copy_options::overwrite_existing);
    runs.push_back(run(s.dir, {program.string()}));
  }
  return median(runs);
}

run_figures read_both(const store &s, int times) {
  fs::copy_file(s.list_copy, s.dir / "ZELKO.BID", fs::copy_options::overwrite_existing);
  std::vector<run_figures> runs;
  runs.reserve(static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i)
    runs.push_back(run(s.dir, {"/bin/sh", "-c", "cat nebrika.dms ZELKO.BID | wc -c"}));
  return median(runs);
}

int bench(int argc, char **argv) {
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: bench BIN_DIR WORK_DIR\n");
    return 2;
  }
  fs::path bin = fs::absolute(argv[1]), work = fs::absolute(argv[2]);
  fs::path bidclean = bin / "bidclean", rescan = bin / "rescan_bidclean";
  std::printf("bidclean benchmark: %u cores, medians of 5 runs (the rescan: 1 run)\n\n",
              std::thread::hardware_concurrency());

  store big = make(bin, work, 1000000, 2000000);
  run_figures b = clean(bidclean, big, 5);
  run_figures r = read_both(big, 5);
  std::printf("1,000,000 records / 2,000,000 BIDs (store %.0f MB, list %.0f MB)\n",
              fs::file_size(big.dir / "nebrika.dms") / 1e6, fs::file_size(big.list_copy) / 1e6);
  std::printf("  bidclean                      %8.3f s   peak %6.1f MB\n", b.seconds,
              b.peak_kb / 1024.0);
  // The report on the same store, where it is built; its status is 1 when it
  // warns, which is no failure here.
  if (fs::path report = bin / "bidclean-report"; fs::exists(report)) {
    fs::copy_file(big.list_copy, big.dir / "ZELKO.BID", fs::copy_options::overwrite_existing);
    std::vector<run_figures> reports;
    reports.reserve(5);
    for (int i = 0; i < 5; ++i)
      reports.push_back(run(big.dir, {"/bin/sh", "-c", "\"$0\"; [ $? -le 1 ]", report.string()}));
    run_figures p = median(reports);
    std::printf("  bidclean-report               %8.3f s   peak %6.1f MB   x%.2f bidclean\n",
                p.seconds, p.peak_kb / 1024.0, p.seconds / b.seconds);
  }
  std::printf("  cat nebrika.dms ZELKO.BID|wc  %8.3f s\n", r.seconds);
  std::printf("  ratio                         %8.2f x\n\n", b.seconds / r.seconds);

  store small = make(bin, work, 20000, 40000);
  run_figures fast = clean(bidclean, small, 5);
  std::string ours = read_all(small.dir / "ZELKO.BID");
  run_figures slow = clean(rescan, small, 1);
  std::string theirs = read_all(small.dir / "ZELKO.BID");
  std::printf("20,000 records / 40,000 BIDs\n");
  std::printf("  bidclean                      %8.4f s\n", fast.seconds);
  std::printf("  per-record rescan             %8.3f s\n", slow.seconds);
  std::printf("  ratio                         %8.0f x   (same new list: %s)\n\n",
              slow.seconds / fast.seconds, ours == theirs ? "yes" : "NO");

  std::printf("scaling: records / BIDs doubled twice\n");
  double last = 0;
  for (long n : {250000L, 500000L, 1000000L}) {
    store s = make(bin, work, n, 2 * n);
    run_figures f = clean(bidclean, s, 5);
    std::printf("  %9ld / %9ld           %8.3f s", n, 2 * n, f.seconds);
    if (last > 0)
      std::printf("   x%.2f", f.seconds / last);
    std::printf("\n");
    last = f.seconds;
  }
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
