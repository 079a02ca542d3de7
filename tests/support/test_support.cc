#include "support/test_support.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "msgstore/msgrecord.h"

#ifndef BIDCLEAN_BINARY
#error "BIDCLEAN_BINARY must name the built program"
#endif

namespace bidclean::testing {

temp_dir::temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "bidclean-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path = templ;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path &p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush())
    throw std::runtime_error("cannot write " + p.string());
}

std::string make_record(const record_fields &f) {
  msgrecord r;
  r.type = 'B';
  r.status = 'N';
  r.number = 4711;
  r.da_year = 2026;
  r.da_day = 20;
  r.da_mon = 12;
  r.ti_hour = static_cast<std::uint8_t>(f.hour);
  r.ti_min = static_cast<std::uint8_t>(f.minute);
  r.ti_sec = static_cast<std::uint8_t>(f.second);
  r.ti_hund = static_cast<std::uint8_t>(f.hund);
  std::copy_n("ALL", 3, r.to.begin());
  std::copy_n(f.from.begin(), std::min<std::size_t>(f.from.size(), r.from.size()), r.from.begin());
  std::copy_n("A title", 7, r.title.begin());
  std::copy_n(f.bid.begin(), std::min<std::size_t>(f.bid.size(), r.bid.size()), r.bid.begin());
  std::array<char, record_size> bytes = encode_record(r);
  return {bytes.begin(), bytes.end()};
}

std::string make_store(const std::vector<record_fields> &records) {
  std::string s;
  for (const record_fields &f : records)
    s += make_record(f);
  return s;
}

std::string summary(std::int64_t start, std::int64_t end) {
  return "\nZELKO.BID: starting byte " + std::to_string(start) + ", ending " + std::to_string(end) +
         "\n";
}

namespace {

void drain(int out_fd, int err_fd, run_result &r) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string *, 2> sinks{&r.out, &r.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error("poll failed");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

} // namespace

run_result run_bidclean(const std::filesystem::path &dir, const run_options &opt) {
  return run_program(BIDCLEAN_BINARY, dir, opt);
}

run_result run_program(const std::filesystem::path &binary, const std::filesystem::path &dir,
                       const run_options &opt) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> args{binary.string()};
  args.insert(args.end(), opt.args.begin(), opt.args.end());
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (opt.file_size_limit) {
      // Writes past the limit then fail with EFBIG instead of killing the process.
      (void)::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{*opt.file_size_limit, *opt.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (::chdir(dir.c_str()) != 0)
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  run_result r;
  drain(out[0], err[0], r);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

} // namespace bidclean::testing
