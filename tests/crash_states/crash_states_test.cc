// Power loss at any instant of a run: the run's file-system calls are
// recorded by strace, replayed on a model of the station's files, and every
// state a persistence model lets a crash leave after each call is checked,
// then written out and cleaned again by a fresh run, which must recover.
//
// The models (fs_model.h):
//  A  unordered: an op not yet made durable by an fsync of its file (data,
//     size, mode, owner, xattrs) or of its directory (create, rename,
//     exchange, unlink) persists or not, each on its own, applied in order;
//  B  ext4 data=ordered: changes of names and attributes persist as a prefix
//     in program order, an fsync commits every one before it; a file's data
//     persists as a prefix of its writes, all those before its last fsync;
//     a rename over an existing file persists only with the data written to
//     the renamed file before it (the rename heuristic);
//  C  as B without the rename heuristic.
//
// Each state must hold a list, old or whole new (with what the run carried
// over), with the old list's mode and owner; a file that was the list, under
// ZKBID$$$ beside it (the old list after the swap), must be named by the
// list's mark; after the summary is printed the old list must not come back.
// A fresh run on the state must succeed, saying at most that it took in
// what a stopped run left under ZKBID$$$ (status 3), whatever that is, leave
// no ZKBID$$$, and give the clean of the state's list; after taking a file
// in, every BID of both whose message is stored, each once, and nothing else.
//
// BIDCLEAN_CRASH_BINARY and BIDCLEAN_CRASH_PAUSED run it on other builds of
// the program (a planted slip, say); BIDCLEAN_CRASH_VERBOSE=1 prints each
// run's ops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crash_states/fs_model.h"
#include "support/file_systems.h"
#include "support/scratch_mount.h"
#include "support/test_support.h"

#if !defined(BIDCLEAN_STRACE) || !defined(BIDCLEAN_REFERENCE)
#error "BIDCLEAN_STRACE and BIDCLEAN_REFERENCE must name the programs"
#endif

namespace bidclean::crash {
namespace {

namespace fs = std::filesystem;
using testing::make_record;
using testing::make_store;
using testing::read_file;
using testing::record_fields;
using testing::temp_dir;
using testing::write_file;

std::string program(const char *env, const char *built) {
  const char *p = std::getenv(env);
  return p != nullptr && *p != '\0' ? p : built;
}
std::string plain_binary() { return program("BIDCLEAN_CRASH_BINARY", BIDCLEAN_BINARY); }
std::string paused_binary() { return program("BIDCLEAN_CRASH_PAUSED", BIDCLEAN_PAUSED); }

const std::string summary_text = "\nZELKO.BID: starting byte ";
const std::string not_durable = "a sync failed: the new list may not survive a power loss";
const std::string merged_text =
    "bidclean: ZKBID$$$: left by a run that was stopped; its BIDs were added to the list\n";
const std::string old_kept_text =
    "ZKBID$$$: the old list stays here, and the next run adds its BIDs to the list";
const std::string new_list_kept_text = "the new list stays in ZKBID$$$";
// Set on the new list before the swap, naming the old list by its device
// and inode.
const std::string mark_name = "user.bidclean.displaced";
// Followed by the leftover's size and " bytes".

// What the station does while the run is held: a record to the store, then
// its BID to the list, each by one append, through a fresh descriptor or one
// it held open since before the run; fsynced when `sync`.
struct station_step {
  std::string bid;
  bool held = false;
  bool sync = false;
};

struct run_case {
  std::string name;
  // Fills the station directory `st` under the scratch root.
  std::function<void(const fs::path &root, const fs::path &st)> make;
  std::string pause{};
  std::vector<station_step> station{};
  bool full_disk = false;
  bool reference_is_product = false; // the rescan is too slow for this size
  bool replaces = true;              // the run puts a new list in place
  // The station on a ramfs of its own, which keeps no extended attributes:
  // no mark, and so no sync that comes with setting it.
  bool without_marks = false;
};

std::vector<record_fields> records(const std::string &prefix, int n, int first = 0) {
  std::vector<record_fields> r;
  for (int i = first; i < first + n; ++i)
    r.emplace_back(prefix + std::to_string(i));
  return r;
}

// A store of A0 .. A9, a list of them and two BIDs whose messages are gone.
void small_station(const fs::path &st) {
  write_file(st / "nebrika.dms", make_store(records("A", 10)));
  std::string list = "GONE1 ";
  for (int i = 0; i < 10; ++i)
    list += "A" + std::to_string(i) + " ";
  write_file(st / "ZELKO.BID", list + "GONE2 ");
}

// The list is a station's own file: not root's, not 0600.
void give_list_an_owner(const fs::path &list) {
  if (::geteuid() == 0) {
    EXPECT_EQ(::lchown(list.c_str(), 65534, 65534), 0);
  }
  fs::permissions(list, fs::perms(0664));
}

// A store of n records and a list of their BIDs and as many gone: about
// 11 bytes of new list a record, written a megabyte at a time.
std::function<void(const fs::path &, const fs::path &)> blocks(int n) {
  return [n](const fs::path &, const fs::path &st) {
    write_file(st / "nebrika.dms", make_store(records("BLOCK", n)));
    std::string list;
    for (int i = 0; i < n; ++i)
      list += "BLOCK" + std::to_string(i) + " GONEBLOCK" + std::to_string(i) + " ";
    write_file(st / "ZELKO.BID", list);
    give_list_an_owner(st / "ZELKO.BID");
  };
}

std::vector<run_case> cases() {
  std::vector<run_case> c;
  c.push_back({"plain", [](const fs::path &, const fs::path &st) {
                 small_station(st);
                 give_list_an_owner(st / "ZELKO.BID");
               }});
  c.push_back({"several blocks", blocks(120000), "", {}, false, true});
  // A large run, outside the suite: BIDCLEAN_CRASH_LARGE=<records>.
  if (const char *large = std::getenv("BIDCLEAN_CRASH_LARGE"))
    c.push_back({"large", blocks(std::atoi(large)), "", {}, false, true});
  c.push_back({"empty result", [](const fs::path &, const fs::path &st) {
                 write_file(st / "nebrika.dms", make_store(records("A", 3)));
                 write_file(st / "ZELKO.BID", "GONE1 GONE2 ");
                 give_list_an_owner(st / "ZELKO.BID");
               }});
  c.push_back({"list as a link", [](const fs::path &root, const fs::path &st) {
                 small_station(st);
                 fs::create_directory(root / "lists");
                 fs::rename(st / "ZELKO.BID", root / "lists" / "station.bid");
                 fs::create_symlink("../lists/station.bid", st / "ZELKO.BID");
                 give_list_an_owner(root / "lists" / "station.bid");
               }});
  c.push_back({"leftover ZKBID$$$", [](const fs::path &, const fs::path &st) {
                 small_station(st);
                 give_list_an_owner(st / "ZELKO.BID");
                 write_file(st / "ZKBID$$$", "STALE1 A1 ");
               }});
  c.push_back({"station appends early",
               [](const fs::path &, const fs::path &st) {
                 small_station(st);
                 give_list_an_owner(st / "ZELKO.BID");
               },
               "looked-up",
               {{"NEW1"}}});
  c.push_back({"station appends late, through a descriptor held across the rename",
               [](const fs::path &, const fs::path &st) {
                 small_station(st);
                 give_list_an_owner(st / "ZELKO.BID");
               },
               "renamed",
               {{"LATE1", true}}});
  c.push_back({"full disk",
               [](const fs::path &, const fs::path &st) {
                 // A new list of 5.2 kB, where a page is left free.
                 std::string list;
                 for (int i = 0; i < 400; ++i)
                   list += "FULLBID" + std::to_string(10000 + i) + " GONEBID" +
                           std::to_string(10000 + i) + " ";
                 write_file(st / "nebrika.dms", make_store(records("FULLBID", 400, 10000)));
                 write_file(st / "ZELKO.BID", list);
                 give_list_an_owner(st / "ZELKO.BID");
               },
               "",
               {},
               true,
               false,
               false});
  c.push_back({"no extended attributes",
               [](const fs::path &, const fs::path &st) { small_station(st); },
               "",
               {},
               false,
               false,
               true,
               true});
  return c;
}

// The station appends and fsyncs its BID at the last moment before the
// rename.
run_case fsync_before_rename() {
  return {"station fsyncs a BID just before the rename",
          [](const fs::path &, const fs::path &st) {
            small_station(st);
            give_list_an_owner(st / "ZELKO.BID");
          },
          "before-rename",
          {{"SYNCED1", false, true}}};
}

using testing::scratch_mount;

// Fills the device, leaving a page free: the new list starts to be written
// and runs out of room.
void fill_device(const fs::path &at) {
  int fd = ::open((at / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string filler(4096, 'F');
  while (::write(fd, filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(errno, ENOSPC);
  off_t size = ::lseek(fd, 0, SEEK_END);
  ASSERT_EQ(::ftruncate(fd, size - 4096), 0);
  ::close(fd);
}

struct recorded {
  std::string trace_text;
  std::string out;
  std::string err;
  int status = -1;
  bool paused = false;
  // What the station did while the run was held.
  std::vector<std::pair<station_step, std::string>> done; // with the store record
};

// Those without "?" exist on every architecture; the others only on some.
const char *traced_calls =
    "trace=openat,?open,?creat,write,writev,pwrite64,fsync,fdatasync,sync_file_range,fchown,"
    "fchmod,fsetxattr,fremovexattr,ftruncate,?rename,renameat,renameat2,?unlink,unlinkat,?link,"
    "linkat,?symlink,symlinkat,close,dup,?dup2,dup3,?fcntl,?fcntl64,tgkill,truncate,?chmod,"
    "fchmodat,?chown,fchownat,?lchown,setxattr,lsetxattr,removexattr,lremovexattr,?mkdir,mkdirat,"
    "?rmdir,sync,syncfs";

void read_into(int fd, std::string &to) {
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    to.append(buf, static_cast<std::size_t>(got));
  }
}

// Runs the program under strace in `st`; at the pause, does the station's
// steps, closes the descriptors it held and lets the run go on.
recorded record_run(const run_case &rc, const fs::path &st, const fs::path &trace_file,
                    const std::vector<int> &held) {
  recorded r;
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0)
    throw std::runtime_error("pipe failed");
  const std::string binary = rc.pause.empty() ? plain_binary() : paused_binary();
  std::vector<std::string> args{
      BIDCLEAN_STRACE,     "-f", "-qq", "-xx", "-y", "-s", "16777216", "-e", traced_calls, "-o",
      trace_file.string(), "--", binary};
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]})
      ::close(fd);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    (void)::signal(SIGPIPE, SIG_DFL);
    (void)::signal(SIGXFSZ, SIG_DFL);
    if (!rc.pause.empty())
      ::setenv("BIDCLEAN_PAUSE_AT", rc.pause.c_str(), 1);
    if (::chdir(st.c_str()) != 0)
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (!rc.pause.empty()) {
    // strace writes the stop to its log as it sees it.
    const std::string stopped = " --- stopped by SIGSTOP ---";
    int run_pid = -1;
    for (int look = 0; look < 20000 && run_pid < 0; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      int ws = 0;
      if (::waitpid(pid, &ws, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::string log;
      try {
        log = read_file(trace_file);
      } catch (const std::exception &) {
        continue;
      }
      std::size_t at = log.find(stopped);
      if (at != std::string::npos) {
        std::size_t line = log.rfind('\n', at);
        run_pid = std::atoi(log.c_str() + (line == std::string::npos ? 0 : line + 1));
      }
    }
    if (run_pid > 0) {
      r.paused = true;
      std::size_t next_held = 0;
      for (const station_step &s : rc.station) {
        const std::string rec = make_record({s.bid});
        auto append = [&](const fs::path &p, const std::string &bytes, int fd_held) {
          int fd = fd_held >= 0 ? fd_held : ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
          ASSERT_GE(fd, 0) << p;
          ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
          if (s.sync) {
            ASSERT_EQ(::fsync(fd), 0);
          }
          if (fd_held < 0)
            ::close(fd);
        };
        append(st / "nebrika.dms", rec, -1);
        append(st / "ZELKO.BID", s.bid + " ", s.held ? held.at(next_held++) : -1);
        r.done.emplace_back(s, rec);
      }
      // The station is done with the old file: the run need not wait for it.
      for (int fd : held)
        ::close(fd);
      ::kill(run_pid, SIGCONT);
    } else {
      for (int fd : held)
        ::close(fd);
    }
  }
  // The output of a run is a few lines: the pipes hold it until the end.
  read_into(out[0], r.out);
  read_into(err[0], r.err);
  ::close(out[0]);
  ::close(err[0]);
  if (pid > 0) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  r.trace_text = read_file(trace_file);
  return r;
}

// The ops of the station's steps, as they were done on the files `now` has.
std::vector<op> station_ops(const recorded &r, const image &now, const std::string &st,
                            int old_list) {
  std::vector<op> ops;
  for (const auto &step : r.done) {
    const station_step &s = step.first;
    const std::string &rec = step.second;
    auto add = [&](int ino, const std::string &bytes, const std::string &what) {
      op w;
      w.kind = op_kind::write;
      w.ino = ino;
      w.offset = 0;
      for (const op &o : ops)
        if (o.ino == ino && o.kind == op_kind::write)
          w.offset = o.offset + static_cast<std::int64_t>(o.bytes.size());
      if (w.offset == 0)
        w.offset = static_cast<std::int64_t>(now.nodes.at(ino).data->size());
      w.bytes = bytes;
      w.call = "station: append " + what;
      ops.push_back(w);
      if (s.sync) {
        op f;
        f.kind = op_kind::sync_file;
        f.ino = ino;
        f.call = "station: fsync " + what;
        ops.push_back(f);
      }
    };
    add(resolve(now, st + "/nebrika.dms"), rec, "nebrika.dms");
    add(s.held ? old_list : resolve(now, st + "/ZELKO.BID"), s.bid + " ",
        std::string(s.held ? "the list it held open: " : "ZELKO.BID: ") + s.bid);
  }
  return ops;
}

// The BIDs of a list, as the program parts them: at spaces and line feeds.
std::vector<std::string> words(const std::string &text) {
  std::vector<std::string> w;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find_first_of(" \n", at);
    if (end == std::string::npos)
      end = text.size();
    if (end > at)
      w.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return w;
}

std::set<std::string> tokens(const std::string &text) {
  std::vector<std::string> w = words(text);
  return {w.begin(), w.end()};
}

std::size_t word_count(const std::string &text) { return words(text).size(); }

// What a merge of a leftover adds: its BIDs up to its last space or line
// feed; what follows may be a BID half written.
std::string whole_bids(const std::string &text) {
  std::size_t last = text.find_last_of(" \n");
  return last == std::string::npos ? "" : text.substr(0, last + 1);
}

std::string describe(const trace &t, std::size_t k, const std::vector<std::size_t> &kept) {
  std::ostringstream s;
  s << "crash after op " << k << " of " << t.ops.size() << "; ops (+ persisted, - lost):\n";
  std::size_t j = 0;
  for (std::size_t i = 0; i < k; ++i) {
    bool in = j < kept.size() && kept[j] == i;
    if (in)
      ++j;
    const op &o = t.ops[i];
    s << "  " << (persists(o.kind) ? (in ? "+ " : "- ") : "  ") << i << " " << o.call << "\n";
  }
  return s.str();
}

// What a state was seen as, and what the fresh run on it must show.
struct seen_state {
  image im;
  std::string first; // the first crash that leaves it, described
  // The files that had the list's name in some history that leaves it.
  std::set<int> were_list;
  // The models in which it follows the station's fsync of its BID.
  std::set<model> bid_models;
};

struct analysis {
  std::string header;
  std::size_t points = 0;
  std::map<model, std::size_t> states;
  std::size_t distinct = 0;
  std::vector<std::string> violations; // the first few, in full
  std::size_t violation_count = 0;
  std::map<model, std::size_t> by_model; // of the states' violations
  bool exchanges = false;
  // Per model: the states after the station's fsync of its BID, those of
  // them where the BID is neither in the list nor in ZKBID$$$, and those
  // whose fresh run gives a list without it.
  std::map<model, std::size_t> bid_states;
  std::map<model, std::size_t> bid_lost;
  std::map<model, std::size_t> bid_lost_after_run;
  std::size_t bid_lost_all = 0;
  std::string first_bid_lost;
  // The fresh runs that took in a ZKBID$$$, and those of them that took in
  // one that never was the list (part of a new list).
  std::size_t merges = 0;
  std::size_t never_list = 0;
};

// The files that had the list's name at some instant of a state's own
// history: the ops that persisted, in order.
std::set<int> held_list_name(const trace &t, const std::vector<std::size_t> &kept,
                             const std::string &list_path) {
  image im = t.start;
  std::set<int> held{resolve(im, list_path)};
  for (std::size_t i : kept) {
    const op &o = t.ops[i];
    if (o.kind == op_kind::create || o.kind == op_kind::rename || o.kind == op_kind::exchange ||
        o.kind == op_kind::unlink) {
      apply(im, o);
      held.insert(resolve(im, list_path));
    }
  }
  held.erase(-1);
  return held;
}

// Where the run's temporary file lives: beside the file the list's name
// leads to.
std::string temp_beside(const image &im, const std::string &list_path) {
  return fs::path(resolve_path(im, list_path)).parent_path().string() + "/ZKBID$$$";
}

void violation(analysis &a, const std::string &what) {
  if (a.violations.size() < 3)
    a.violations.push_back(what);
  ++a.violation_count;
}

// The clean of a state's list and store, by the rescan (or the product, for
// lists too large for it), in a scratch directory of their own.
std::string reference_clean(const run_case &rc, const std::string &list, const std::string &store,
                            std::map<std::string, std::string> &cache) {
  const std::string key = std::to_string(list.size()) + ":" + list + store;
  auto it = cache.find(key);
  if (it != cache.end())
    return it->second;
  temp_dir d;
  write_file(d / "nebrika.dms", store);
  write_file(d / "ZELKO.BID", list);
  testing::run_result r =
      testing::run_program(rc.reference_is_product ? plain_binary() : BIDCLEAN_REFERENCE, d.path);
  std::string result = read_file(d / "ZELKO.BID");
  if (r.status != 0 || r.out.find(summary_text) == std::string::npos)
    result = "(the reference run failed: " + r.out + r.err + ")";
  return cache[key] = result;
}

analysis analyse(const run_case &rc) {
  analysis a;
  temp_dir scratch;
  scratch_mount m;
  fs::path root = scratch / "root";
  fs::create_directory(root);
  if (rc.full_disk) {
    m.at = root;
    std::string why;
    if (!testing::mount_scratch(m, testing::fs_kind::tmpfs, scratch.path, why, "size=96k")) {
      a.header = "skip: " + why;
      return a;
    }
  }
  if (rc.without_marks) {
    m.at = root;
    std::string why;
    if (!testing::mount_scratch(m, testing::fs_kind::ramfs, scratch.path, why)) {
      a.header = "skip: " + why;
      return a;
    }
    if (testing::probe_grants(root).user_xattrs) {
      a.header = "skip: this ramfs keeps extended attributes";
      return a;
    }
  }
  const fs::path st = root / "station";
  fs::create_directory(st);
  rc.make(root, st);
  if (rc.full_disk)
    fill_device(root);
  const std::string root_s = root.string();
  const std::string list_path = (st / "ZELKO.BID").string();
  const image start = scan(root_s);
  const int old_list = resolve(start, list_path);
  const node old_node = start.nodes.at(old_list);
  const bool list_is_link = start.nodes.at(start.names.at(list_path)).link;

  std::vector<int> held;
  for (const station_step &s : rc.station)
    if (s.held)
      held.push_back(::open(list_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  recorded rec = record_run(rc, st, scratch / "trace", held);
  if (!rc.pause.empty() && !rec.paused) {
    violation(a, "the run never reached the pause " + rc.pause + ": " + rec.out + rec.err);
    return a;
  }
  trace t = read_trace(rec.trace_text, root_s, start, [&](const image &now) {
    return station_ops(rec, now, st.string(), old_list);
  });
  a.exchanges = t.exchanges;
  for (const std::string &u : t.unmodelled)
    violation(a, "a call the model does not follow: " + u);

  // The replay must end as the directory did.
  const image end = replay(t, t.ops.size());
  const image real = scan(root_s);
  if (state_key(end) != state_key(real)) {
    std::ostringstream s;
    s << "the replay does not end as the directory did:\n";
    auto show = [&](const char *side, const image &im) {
      for (const auto &[name, ino] : im.names) {
        const node &n = im.nodes.at(ino);
        s << "  " << side << " " << name << " " << n.data->size() << " bytes, mode " << std::oct
          << n.mode << std::dec << ", owner " << n.uid << ":" << n.gid;
        for (const auto &[x, value] : n.xattrs)
          s << ", " << x << "=" << value;
        s << "\n";
      }
    };
    show("real", real);
    show("model", end);
    violation(a, s.str());
  }
  // The list's mark names the old list by its device and inode: the nodes
  // still there take theirs from the disk, for the copies of each state.
  learn_disk_ids(t, end, real);
  if (std::getenv("BIDCLEAN_CRASH_VERBOSE") != nullptr)
    std::printf("%s", describe(t, t.ops.size(), {}).c_str());

  // The lists a crash may leave: the old file as it stood at any instant,
  // and the new one as it stood at any instant from when it took the name.
  const int new_list = resolve(end, list_path);
  const bool replaced = new_list != old_list && new_list >= 0;
  std::set<std::string> old_ok;
  std::set<std::string> new_ok;
  std::size_t printed_at = t.ops.size() + 1; // the summary of a replacement
  std::size_t bid_synced_at = t.ops.size() + 1;
  std::string synced_bid;
  {
    image im = t.start;
    std::string out;
    std::string err;
    for (std::size_t k = 0;; ++k) {
      old_ok.insert(*im.nodes.at(old_list).data);
      if (replaced && resolve(im, list_path) == new_list)
        new_ok.insert(*im.nodes.at(new_list).data);
      if (k == t.ops.size())
        break;
      const op &o = t.ops[k];
      if (o.kind == op_kind::output)
        (o.ino == 1 ? out : err) += o.bytes;
      if (replaced && printed_at > t.ops.size() && out.find(summary_text) != std::string::npos &&
          err.find(not_durable) == std::string::npos)
        printed_at = k + 1;
      if (o.station && o.kind == op_kind::sync_file &&
          o.call.find("ZELKO.BID") != std::string::npos)
        bid_synced_at = k + 1;
      apply(im, o);
    }
  }
  for (const auto &[s, r] : rec.done)
    if (s.sync)
      synced_bid = s.bid;
  if (rc.replaces && !replaced)
    violation(a, "the run did not replace the list: " + rec.out + rec.err);
  // The run removes its ZKBID$$$ before it ends, unless it says it stays.
  if (real.names.count(temp_beside(real, list_path)) != 0 &&
      rec.err.find(old_kept_text) == std::string::npos &&
      rec.out.find(new_list_kept_text) == std::string::npos)
    violation(a, "the run left ZKBID$$$ and did not say so: " + rec.out + rec.err);
  // Where the file system keeps the mark, the run sets it.
  const bool marks = std::any_of(t.ops.begin(), t.ops.end(), [](const op &o) {
    return o.kind == op_kind::set_xattr && o.path2 == mark_name;
  });

  // States by the hash of their key: a few megabytes each in full.
  std::map<std::size_t, seen_state> distinct;
  for (model md : all_models) {
    std::set<std::size_t> keys;
    std::set<std::size_t> bid_keys;
    for (std::size_t k = 0; k <= t.ops.size(); ++k) {
      crash_states(t, k, md, [&](const std::vector<std::size_t> &kept) {
        image im = build(t, kept);
        const std::size_t key = std::hash<std::string>{}(state_key(im));
        const bool first_time = keys.insert(key).second;
        const std::set<int> held = held_list_name(t, kept, list_path);
        const bool needs_bid = k >= bid_synced_at;
        const bool bid_check = needs_bid && bid_keys.insert(key).second;
        // A state seen before needs another look only after the summary
        // was printed, or after the station's fsync.
        const bool after_summary = k >= printed_at;
        if (!first_time && !bid_check && !after_summary)
          return;
        auto flag = [&](const std::string &what) {
          violation(a, what);
          ++a.by_model[md];
        };
        auto where = [&] { return std::string(model_name(md)) + ", " + describe(t, k, kept); };
        const int l = resolve(im, list_path);
        if (l < 0) {
          if (first_time || after_summary)
            flag("no list: " + where());
          return;
        }
        const node &n = im.nodes.at(l);
        const bool is_new = new_ok.count(*n.data) != 0;
        if (first_time) {
          if (!is_new && old_ok.count(*n.data) == 0)
            flag("the list is neither the old nor the whole new one (" +
                 std::to_string(n.data->size()) + " bytes): " + where());
          if (n.mode != old_node.mode || n.uid != old_node.uid || n.gid != old_node.gid)
            flag("the list lost its mode or owner: " + where());
        }
        // A file that was the list, under ZKBID$$$ beside it (the old list
        // after the swap): only the list's mark tells the next run to add
        // its BIDs rather than remove it as a dead run's.
        const auto left = im.names.find(temp_beside(im, list_path));
        if (first_time && marks && left != im.names.end() && left->second != l &&
            held.count(left->second) != 0 && im.nodes.at(left->second).disk_ino != 0) {
          const node &x = im.nodes.at(left->second);
          const std::string id = std::to_string(x.dev) + ":" + std::to_string(x.disk_ino);
          auto mark = n.xattrs.find(mark_name);
          if (mark == n.xattrs.end() ||
              (mark->second != id && mark->second.rfind(id + ":", 0) != 0))
            flag("ZKBID$$$ holds a file that was the list, and the list's mark does not name it: " +
                 where());
        }
        // Checked at every instant: an old list back after the summary.
        if (after_summary && !is_new)
          flag("the summary was printed, yet the old list can come back: " + where());
        if (bid_check) {
          ++a.bid_states[md];
          std::string there = *n.data;
          const int left = resolve(im, temp_beside(im, list_path));
          if (left >= 0)
            there += " " + *im.nodes.at(left).data;
          if (tokens(there).count(synced_bid) == 0) {
            ++a.bid_lost[md];
            if (a.bid_lost_all++ == 0)
              a.first_bid_lost = where();
          }
        }
        auto [it, fresh] = distinct.try_emplace(key);
        if (fresh) {
          it->second.im = std::move(im);
          it->second.first = where();
        }
        if (needs_bid)
          it->second.bid_models.insert(md);
        it->second.were_list.insert(held.begin(), held.end());
      });
    }
    a.states[md] = keys.size();
  }
  a.points = t.ops.size() + 1;
  a.distinct = distinct.size();

  // A fresh run on each state recovers.
  std::map<std::string, std::string> cache;
  int n = 0;
  for (const auto &[key, s] : distinct) {
    const fs::path to = scratch / ("state" + std::to_string(n++));
    materialise(s.im, root_s, to.string());
    const fs::path tst = to / "station";
    const int l = resolve(s.im, list_path);
    const std::string list = *s.im.nodes.at(l).data;
    const int store_ino = resolve(s.im, st.string() + "/nebrika.dms");
    const std::string store = store_ino < 0 ? "" : *s.im.nodes.at(store_ino).data;
    const std::string expected = reference_clean(rc, list, store, cache);
    const std::string temp = temp_beside(s.im, list_path);
    auto left = s.im.names.find(temp);
    const bool has_left = left != s.im.names.end();
    const bool left_was_list = has_left && s.were_list.count(left->second) != 0;
    testing::run_result r = testing::run_program(plain_binary(), tst);
    const std::string lpath = (tst / "ZELKO.BID").string();
    const std::string got = fs::exists(lpath) ? read_file(lpath) : "(no list)";
    const std::string why = "\n  the state left by " + s.first;
    // A run that finds a ZKBID$$$ takes it in and says so, and its status
    // asks for a look. Anything else on standard error is a fault of the
    // recovery.
    const bool merged = has_left && r.err == merged_text;
    a.merges += merged ? 1 : 0;
    a.never_list += merged && !left_was_list ? 1 : 0;
    if (!(r.status == 0 && r.err.empty()) && !(r.status == 3 && merged))
      violation(a, "the fresh run did not clean the state: status " + std::to_string(r.status) +
                       ": " + r.out + r.err + why);
    if (has_left && !merged)
      violation(a, "the fresh run did not take in the ZKBID$$$ it found: " + r.err + why);
    if (r.out.find(summary_text) == std::string::npos)
      violation(a, "the fresh run printed no summary: " + r.out + r.err + why);
    if (fs::exists(fs::symlink_status(to.string() + temp.substr(root_s.size()))))
      violation(a, "the fresh run left ZKBID$$$: " + r.out + r.err + why);
    // Every BID whose message is stored, of the list and of what lay under
    // ZKBID$$$, each once; without one, the very clean of the list.
    std::set<std::string> want = tokens(expected);
    if (has_left) {
      const std::set<std::string> old =
          tokens(reference_clean(rc, whole_bids(*s.im.nodes.at(left->second).data), store, cache));
      want.insert(old.begin(), old.end());
    }
    const std::set<std::string> have = tokens(got);
    std::vector<std::string> lost;
    std::vector<std::string> stray;
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(),
                        std::back_inserter(lost));
    std::set_difference(have.begin(), have.end(), want.begin(), want.end(),
                        std::back_inserter(stray));
    if (!lost.empty())
      violation(a, "the fresh run lost " + std::to_string(lost.size()) + " BIDs, first " +
                       lost.front() + ", of the state's list and of the old list under ZKBID$$$" +
                       why);
    if (word_count(got) != have.size())
      violation(a, "the fresh run gave a BID twice" + why);
    if (merged ? !stray.empty() : got != expected)
      violation(a, "the fresh run gave " + std::to_string(got.size()) +
                       " bytes, the clean of the state's list is " +
                       std::to_string(expected.size()) + " bytes" + why);
    if (list_is_link && !fs::is_symlink(tst / "ZELKO.BID"))
      violation(a, "the fresh run made the link a file" + why);
    struct stat now {};
    if (::stat(lpath.c_str(), &now) == 0 &&
        ((now.st_mode & 07777) != old_node.mode || now.st_uid != old_node.uid ||
         now.st_gid != old_node.gid))
      violation(a, "the fresh run changed the list's mode or owner" + why);
    // A BID the station had fsynced, with its record, before the crash.
    if (!s.bid_models.empty() && have.count(synced_bid) == 0) {
      for (model md : s.bid_models)
        ++a.bid_lost_after_run[md];
      if (a.bid_lost_all++ == 0)
        a.first_bid_lost = "after the fresh run: " + s.first;
    }
    fs::remove_all(to);
  }

  std::ostringstream h;
  h << rc.name << ": " << t.ops.size() << " ops, " << a.points << " crash points";
  for (model md : all_models)
    h << "; " << model_name(md) << ": " << a.states[md] << " states";
  h << "; " << a.distinct << " distinct, each cleaned again (" << a.merges
    << " taking in a ZKBID$$$, " << a.never_list << " of them one that never was the list)";
  a.header = h.str();
  return a;
}

bool strace_works(std::string &why) {
  temp_dir d;
  testing::run_result r = testing::run_program(
      BIDCLEAN_STRACE, d.path, {.args = {"-qq", "-o", (d / "t").string(), "--", "/bin/true"}});
  why = r.err;
  return r.status == 0;
}

std::string joined(const analysis &a) {
  std::string s = std::to_string(a.violation_count) + " violations (";
  for (model md : all_models)
    s += std::string(model_name(md)) + ": " +
         std::to_string(a.by_model.count(md) != 0 ? a.by_model.at(md) : 0) + " in states; ";
  s += "the rest in the run or the fresh runs); the first:\n";
  for (const std::string &v : a.violations)
    s += v + "\n";
  return s;
}

class CrashStates : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CrashStates, EveryStateHoldsAListAndAFreshRunRecovers) {
  std::string why;
  if (!strace_works(why))
    GTEST_SKIP() << "strace cannot trace here: " << why;
  const run_case rc = cases().at(GetParam());
  analysis a = analyse(rc);
  if (a.header.rfind("skip:", 0) == 0)
    GTEST_SKIP() << a.header;
  std::printf("%s\n", a.header.c_str());
  EXPECT_EQ(a.violation_count, 0U) << rc.name << ": " << joined(a);
}

std::string case_name(const ::testing::TestParamInfo<std::size_t> &info) {
  std::string n;
  for (char c : cases().at(info.param).name.substr(0, 30))
    n += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Runs, CrashStates, ::testing::Range<std::size_t>(0, cases().size()),
                         case_name);

// A BID the station appends and fsyncs into the list just before the swap.
// Were the new list renamed over the list, the old file that holds the BID
// would be gone once the rename is durable, and until the run's copy of it
// is synced a crash would lose it. With the exchange the old list stays
// under ZKBID$$$, marked by the new list, until then, and the next run adds
// its BIDs: no state loses the BID, nor does the fresh run on any state.
TEST(CrashStatesWindow, BidFsyncedJustBeforeTheRenameSurvivesEveryCrash) {
  std::string why;
  if (!strace_works(why))
    GTEST_SKIP() << "strace cannot trace here: " << why;
  analysis a = analyse(fsync_before_rename());
  std::printf("%s\n", a.header.c_str());
  std::ostringstream lost;
  for (model md : all_models)
    lost << "; " << model_name(md) << ": " << a.bid_lost[md] << " of " << a.bid_states[md]
         << " states lack it, " << a.bid_lost_after_run[md] << " fresh runs";
  const std::string counts = "after the station's fsync of its BID" + lost.str();
  std::printf("%s\n", counts.c_str());
  EXPECT_EQ(a.violation_count, 0U) << joined(a);
  EXPECT_TRUE(a.exchanges) << "the list was not swapped with RENAME_EXCHANGE";
  for (model md : all_models) {
    EXPECT_GT(a.bid_states[md], 0U) << model_name(md);
    EXPECT_EQ(a.bid_lost[md], 0U) << model_name(md) << "; the first: " << a.first_bid_lost;
    EXPECT_EQ(a.bid_lost_after_run[md], 0U)
        << model_name(md) << "; the first: " << a.first_bid_lost;
  }
}

} // namespace
} // namespace bidclean::crash
