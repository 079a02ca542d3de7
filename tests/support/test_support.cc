/*
 * Sets up scratch directories and station files for tests, and runs built programs as child
 * processes whose output, exit status and pauses the tests can examine. Both ways of running go
 * through start_program, which forks the child and hands back its process id and two pipe ends.
 * finish_run then empties those pipes and reaps the child, while run_program can first hold it at
 * a pause and call the test's hooks. Pipes are emptied before the final wait for a child that may
 * still be running. read_watch stands apart: a thread of its own holds reads of a file until a
 * hook has run.
 */
#include "support/test_support.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "msgstore/msgrecord.h"

#if !defined(BIDCLEAN_BINARY) || !defined(BIDCLEAN_PAUSED)
#error "BIDCLEAN_BINARY and BIDCLEAN_PAUSED must name the built programs"
#endif

namespace bidclean::testing {

temp_dir::temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "bidclean-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer. The
  // directory gets mode 0700, which program_copy has to widen.
  if (::mkdtemp(templ.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path = templ;
}

temp_dir::~temp_dir() {
  // The error_code form reports no failure by exception, which would end the program if it left a
  // destructor.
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
  // The flush pushes buffered bytes out so that a failed write shows here. A failed open shows
  // here too, because the stream stays in its failed state.
  if (!out.flush())
    throw std::runtime_error("cannot write " + p.string());
}

void append_to(const std::filesystem::path &p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("cannot open " + p.string());
  // A single write keeps the bytes together as one append, so a short count is a failure and the
  // rest is not sent in a second write.
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!whole)
    throw std::runtime_error("cannot append to " + p.string());
}

void store_message(const std::filesystem::path &dir, const std::string &bid) {
  // The record comes first because a run drops a listed BID that has no record in the store.
  append_to(dir / "nebrika.dms", make_record({bid}));
  append_to(dir / "ZELKO.BID", bid + " ");
}

// The member dir is declared before path, so the directory exists by the time path is built from
// it.
program_copy::program_copy(const std::filesystem::path &binary)
    : path(dir.path / binary.filename()) {
  std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
  std::filesystem::copy_file(binary, path);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

bool read_watch::start(const std::filesystem::path &file, std::function<void(int)> at) {
  at_read = std::move(at);
  // Permission events, which make the reader wait for an answer, need a content class such as this
  // one.
  fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (fan < 0)
    return false;
  if (::fanotify_mark(fan, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0 ||
      ::pipe2(stop, O_CLOEXEC) != 0) {
    // close may change errno, which the caller reads for the cause, and fan goes back to -1 so
    // that end does not close it again.
    int e = errno;
    ::close(fan);
    fan = -1;
    errno = e;
    return false;
  }
  watcher = std::thread([this] {
    std::array<pollfd, 2> fds{{{fan, POLLIN, 0}, {stop[0], POLLIN, 0}}};
    alignas(fanotify_event_metadata) char buf[4096];
    for (;;) {
      // Waits without a time limit on both the watch and the stop pipe; a byte from end on the
      // pipe is what wakes the thread to finish.
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
        return;
      if (fds[1].revents != 0)
        return;
      if (fds[0].revents == 0)
        continue;
      ssize_t got = ::read(fan, buf, sizeof buf);
      if (got <= 0)
        continue;
      const auto *m = reinterpret_cast<const fanotify_event_metadata *>(buf);
      for (; FAN_EVENT_OK(m, got); m = FAN_EVENT_NEXT(m, got)) {
        // An event without a descriptor, such as a queue overflow, holds no reader and needs no
        // answer.
        if (m->fd < 0)
          continue;
        // The hook runs before the answer is written, so the reader is still blocked inside its
        // read. The count is raised first, which makes the first call receive 1.
        at_read(++reads);
        fanotify_response allow{m->fd, FAN_ALLOW};
        (void)::write(fan, &allow, sizeof allow);
        ::close(m->fd);
      }
    }
  });
  return true;
}

// May be called again, as the destructor does: after the first call the thread is no longer
// joinable and the descriptors are -1. The join comes before the closing, so the thread never
// polls a closed descriptor.
void read_watch::end() {
  if (watcher.joinable()) {
    (void)::write(stop[1], "x", 1);
    watcher.join();
  }
  // Closing the watch lets any read still held go on.
  for (int *fd : {&fan, &stop[0], &stop[1]})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

std::string make_record(const record_fields &f) {
  msgrecord r;
  r.type = 'B';
  r.status = 'N';
  r.number = 4711;
  r.da_year = 2026;
  r.da_day = 20;
  r.da_mon = 12;
  // Times are narrowed without a range check, so a test can store an impossible hour: 25 stays 25,
  // while 256 becomes 0.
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

// For the swap tests' list of 42 bytes cleaned to 30 this gives "starting byte 42, ending 30",
// with a line feed on either side.
std::string summary(std::int64_t start, std::int64_t end) {
  return "\nZELKO.BID: starting byte " + std::to_string(start) + ", ending " + std::to_string(end) +
         "\n";
}

namespace {

// Reads both pipes as data comes, since a child blocked on a full error pipe would never close its
// output. Takes over both descriptors and closes each at its end or on a read error.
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
      // A hangup sets revents without POLLIN, so any event leads to a read, which then reports the
      // end.
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

} // namespace

run_result run_bidclean(const std::filesystem::path &dir, const run_options &opt) {
  return run_program(opt.pause_at.empty() ? BIDCLEAN_BINARY : BIDCLEAN_PAUSED, dir, opt);
}

namespace {

// chdir, one component at a time when the whole path is too long for one call.
bool change_dir(const std::string &dir) {
  if (::chdir(dir.c_str()) == 0)
    return true;
  if (errno != ENAMETOOLONG)
    return false;
  // An absolute path must start from the root. For "/a//b" the parts are "", "a", "" and "b", and
  // the empty ones are skipped.
  if (!dir.empty() && dir[0] == '/' && ::chdir("/") != 0)
    return false;
  std::size_t at = 0;
  while (at < dir.size()) {
    std::size_t end = dir.find('/', at);
    if (end == std::string::npos)
      end = dir.size();
    std::string part = dir.substr(at, end - at);
    if (!part.empty() && ::chdir(part.c_str()) != 0)
      return false;
    at = end + 1;
  }
  return true;
}

// Failures in the child before the program starts show as its exit status: 124 for /dev/full, 125
// for the user switch, 126 for the directory, 127 for the start itself. The caller owns the two
// returned pipe ends.
started_run start_program(const std::filesystem::path &binary, const std::filesystem::path &dir,
                          const run_options &opt) {
  // Opened here and started from the descriptor, so that a run as another
  // user needs no search access to the build tree, which may lie in a
  // directory only its owner can enter.
  const int program = ::open(binary.c_str(), O_RDONLY | O_CLOEXEC);
  if (program < 0)
    throw std::runtime_error("cannot open " + binary.string());
  // A script is started by its path: its interpreter opens it by name, and
  // the script finds its programs beside where it lies. Tests install
  // scripts where every user can reach them.
  char magic[2] = {};
  const bool script =
      ::pread(program, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  int out[2], err[2], dead[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(dead) != 0)
    throw std::runtime_error("pipe failed");
  ::close(dead[0]); // nobody will ever read it
  std::vector<std::string> args{binary.string()};
  args.insert(args.end(), opt.args.begin(), opt.args.end());
  // These pointers lead into the strings of args, which must not change or go away before the
  // exec.
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(opt.stdout_reader_gone ? dead[1] : out[1], 1);
    if (opt.stdout_full) {
      int full = ::open("/dev/full", O_WRONLY);
      if (full < 0 || ::dup2(full, 1) < 0)
        ::_exit(124);
      ::close(full);
    }
    ::dup2(err[1], 2);
    // With stdout_reader_gone no writer of out remains after this and the parent's own close, so
    // drain meets its end at once.
    for (int fd : {out[0], err[0], out[1], err[1], dead[1]})
      ::close(fd);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // What a shell or cron hands on: default actions.
    (void)::signal(SIGPIPE, SIG_DFL);
    (void)::signal(SIGXFSZ, SIG_DFL);
    if (opt.file_size_limit) {
      rlimit lim{*opt.file_size_limit, *opt.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (opt.memory_limit) {
      rlimit lim{*opt.memory_limit, *opt.memory_limit};
      ::setrlimit(RLIMIT_AS, &lim);
    }
    if (!opt.pause_at.empty())
      ::setenv("BIDCLEAN_PAUSE_AT", opt.pause_at.c_str(), 1);
    for (const std::string &e : opt.env) {
      // Only the first equals sign splits: "A=b=c" sets A to "b=c", and an entry without one sets
      // an empty value.
      std::size_t eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), eq == std::string::npos ? "" : e.c_str() + eq + 1, 1);
    }
    // Done before the user switch, so the directory need only be reachable for the user running
    // the tests.
    if (!change_dir(dir.string()))
      ::_exit(126);
    if (opt.as_user) {
      std::vector<gid_t> groups(opt.further_groups.begin(), opt.further_groups.end());
      // The user id goes last, because giving up root also gives up the right to set groups.
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(*opt.as_user) != 0 ||
          ::setuid(*opt.as_user) != 0)
        ::_exit(125);
    }
    if (script)
      ::execve(binary.c_str(), argv.data(), environ);
    else
      ::fexecve(program, argv.data(), environ);
    ::_exit(127);
  }
  ::close(program);
  ::close(out[1]);
  ::close(err[1]);
  ::close(dead[1]);
  return {pid, out[0], err[0]};
}

int wait_for(int pid, int options) {
  int ws = 0;
  while (::waitpid(pid, &ws, options) < 0)
    if (errno != EINTR)
      throw std::runtime_error("waitpid failed");
  return ws;
}

} // namespace

started_run start_bidclean(const std::filesystem::path &dir, const run_options &opt) {
  return start_program(opt.pause_at.empty() ? BIDCLEAN_BINARY : BIDCLEAN_PAUSED, dir, opt);
}

run_result finish_run(started_run &s) {
  run_result r;
  // Draining comes first: a child blocked on a full pipe would never exit, and the wait would
  // never return.
  drain(s.out, s.err, r);
  int ws = wait_for(s.pid, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

run_result run_program(const std::filesystem::path &binary, const std::filesystem::path &dir,
                       const run_options &opt) {
  started_run s = start_program(binary, dir, opt);
  bool paused = false;
  if (!opt.pause_at.empty()) {
    // Held at the pause, or ended without reaching it. What it printed so
    // far waits in the pipes, which hold far more than a run prints.
    int ws = wait_for(s.pid, WUNTRACED);
    // Held there again and again where the test asks to be told: a run
    // prints little, so its pipes take what it prints meanwhile.
    for (int times = 1; WIFSTOPPED(ws); ++times) {
      paused = true;
      if (times == 1 && opt.while_paused)
        opt.while_paused(s.pid);
      if (times > 1)
        opt.at_later_pauses(times);
      ::kill(s.pid, SIGCONT);
      // Without a later hook the loop ends with ws still saying stopped, so finish_run below does
      // the final wait.
      if (!opt.at_later_pauses)
        break;
      ws = wait_for(s.pid, WUNTRACED);
    }
    // The child has ended and is already reaped here; finish_run would wait for it a second time
    // and throw.
    if (!WIFSTOPPED(ws)) {
      run_result r;
      drain(s.out, s.err, r);
      r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      r.paused = paused;
      return r;
    }
  }
  run_result r = finish_run(s);
  r.paused = paused;
  return r;
}

std::string station_state(const std::filesystem::path &dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  for (const fs::directory_entry &d : fs::recursive_directory_iterator(dir)) {
    std::string line = fs::relative(d.path(), dir).string();
    // Links are tested first because is_regular_file follows them and would record the target's
    // bytes instead of where the link points.
    if (d.is_symlink()) {
      line += " -> " + fs::read_symlink(d.path()).string();
    } else if (d.is_regular_file()) {
      line += " = " + read_file(d.path());
      char value[256];
      ssize_t n = ::getxattr(d.path().c_str(), "user.bidclean.displaced", value, sizeof value);
      if (n >= 0)
        line += " marked " + std::string(value, static_cast<std::size_t>(n));
    }
    lines.push_back(line);
  }
  // Directory iteration has no fixed order, so two equal trees compare equal only once sorted.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string &l : lines)
    all += l + '\n';
  return all;
}

} // namespace bidclean::testing
