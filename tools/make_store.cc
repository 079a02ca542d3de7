// Writes a message store "nebrika.dms" of N records and a BID list
// "ZELKO.BID" of M BIDs into a directory, as a station would have them: most
// stored messages are listed, the rest of the list is BIDs of messages that
// have left the store. Same seed, same files. A directory that already holds
// a station's files is refused unless --force is given, since a slip of the
// directory would otherwise destroy a station's data.
//
//   make_store [--force] DIR N M [SEED]
#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bidlist/list_writer.h"
#include "msgstore/msgrecord.h"
#include "msgstore/search_key.h"
#include "platform/posix_fs.h"
#include "station/file_names.h"
#include "station/station_files.h"

namespace {

using bidclean::msgrecord;
namespace sys = bidclean::sys;

constexpr int status_written = 0;
constexpr int status_failed = 1; // refused, or the files could not be written
constexpr int status_usage = 2;

constexpr std::string_view usage = "usage: make_store [--force] DIR N M [SEED]\n";
constexpr std::string_view help =
    "\n"
    "Writes a made-up station into the directory DIR, which must exist: a message\n"
    "store nebrika.dms of N records and a BID list ZELKO.BID of M BIDs, for trying\n"
    "bidclean and bidclean-report and for the benchmark. About nine in ten stored\n"
    "messages are listed, up to M; when M is larger, the rest of the list is BIDs\n"
    "of messages that have left the store. About one in twenty messages is an\n"
    "unproto message. SEED (1 when not given) drives the random choices: the same\n"
    "N, M and SEED give the same files.\n"
    "\n"
    "N, M and SEED are whole decimal numbers; N is at most 72057594037927935.\n"
    "\n"
    "A directory that already holds nebrika.dms or ZELKO.BID, in any case of the\n"
    "letters, is refused: never point make_store at a station's data.\n"
    "\n"
    "  --force     replace nebrika.dms and ZELKO.BID where DIR holds them: the\n"
    "              entries themselves (a symbolic link is replaced, not followed);\n"
    "              names in other letters, such as NEBRIKA.DMS, stay\n"
    "  -h, --help  this text\n"
    "\n"
    "Exit status: 0 written, 1 refused or not written, 2 a usage error.\n";

// The largest store whose size in bytes a file offset can hold.
constexpr std::uint64_t max_records =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / bidclean::record_size;

struct arguments {
  bool force = false;
  std::string dir;
  std::uint64_t records = 0;
  std::uint64_t bids = 0;
  std::uint64_t seed = 1;
};

// A whole decimal number from 0 to `max` and nothing else: no sign, no
// spaces, nothing after it.
std::optional<std::uint64_t> parse_number(std::string_view s, std::uint64_t max) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max)
    return std::nullopt;
  return v;
}

// The arguments, or the status to end with after saying what is wrong.
std::optional<int> parse_arguments(int argc, char **argv, arguments &a) {
  std::vector<std::string_view> positional;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A negative number is a number given wrongly, not an option.
    bool number_like = arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-" || number_like) {
      positional.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--force") {
      a.force = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << usage << help;
      return status_written;
    } else {
      std::cerr << "make_store: unknown option " << arg << '\n' << usage;
      return status_usage;
    }
  }
  if (positional.size() < 3 || positional.size() > 4) {
    std::cerr << usage << "make_store --help tells more\n";
    return status_usage;
  }
  a.dir = positional[0];
  const struct {
    const char *name;
    std::uint64_t max;
    std::uint64_t &value;
  } numbers[] = {{"N", max_records, a.records},
                 {"M", std::numeric_limits<std::uint64_t>::max(), a.bids},
                 {"SEED", std::numeric_limits<std::uint64_t>::max(), a.seed}};
  for (std::size_t i = 1; i < positional.size(); ++i) {
    const auto &n = numbers[i - 1];
    std::optional<std::uint64_t> v = parse_number(positional[i], n.max);
    if (!v) {
      std::cerr << "make_store: " << n.name << " must be a whole number from 0 to " << n.max
                << ", not '" << positional[i] << "'\n"
                << usage;
      return status_usage;
    }
    n.value = *v;
  }
  return std::nullopt;
}

std::string callsign(std::mt19937_64 &rng) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string c;
  c += letters[rng() % 26];
  c += letters[rng() % 26];
  c += static_cast<char>('0' + rng() % 10);
  for (std::size_t n = 1 + rng() % 3; n > 0; --n)
    c += letters[rng() % 26];
  return c; // 4 to 6 characters
}

// BIDs as stations make them: a serial number and the origin's call, at most
// 12 characters, sometimes in lower case.
std::string make_bid(std::mt19937_64 &rng, std::uint64_t serial) {
  std::string b = std::to_string(serial % 1000000) + "_" + callsign(rng);
  if (b.size() > 12)
    b.resize(12);
  if (rng() % 10 == 0)
    for (char &ch : b)
      if (ch >= 'A' && ch <= 'Z')
        ch = static_cast<char>(ch - 'A' + 'a');
  return b;
}

template <std::size_t N> void put(std::array<char, N> &field, const std::string &s) {
  for (std::size_t i = 0; i < N && i < s.size(); ++i)
    field[i] = s[i];
}

// The two files, created new in the directory; whatever goes wrong, what this
// run created is removed again, so no half station is left behind.
class station_files {
public:
  station_files(int dir, std::string dir_name) : dir_(dir), dir_name_(std::move(dir_name)) {}
  station_files(const station_files &) = delete;
  station_files &operator=(const station_files &) = delete;
  ~station_files() {
    if (done_)
      return;
    for (const std::string &name : created_)
      sys::remove_at(dir_, name);
  }

  // A new file, or an invalid one after saying why.
  sys::unique_fd create(const std::string &name) {
    sys::unique_fd fd = sys::create_new_at(dir_, name, 0644);
    if (fd.valid())
      created_.push_back(name);
    else
      say_failed(name);
    return fd;
  }
  bool write(const sys::unique_fd &fd, const std::string &name, std::string_view bytes) {
    return sys::write_all(fd.fd, bytes.data(), bytes.size()) || say_failed(name);
  }
  bool close(sys::unique_fd &fd, const std::string &name) {
    return sys::close_fd(fd) || say_failed(name);
  }
  void keep() { done_ = true; }

  bool say_failed(const std::string &name) {
    std::cerr << "make_store: " << dir_name_ << '/' << name << ": " << sys::error_text(errno)
              << '\n';
    return false;
  }

private:
  int dir_;
  std::string dir_name_;
  std::vector<std::string> created_;
  bool done_ = false;
};

// Names in `dir` that bidclean would take for the store or the list.
std::vector<std::string> station_names_in(const std::vector<std::string> &names) {
  std::vector<std::string> found;
  for (const std::string &name : names)
    if (bidclean::same_name_ignoring_case(name, bidclean::store_name) ||
        bidclean::same_name_ignoring_case(name, bidclean::list_name))
      found.push_back(name);
  return found;
}

int write_station(const arguments &a) {
  sys::unique_fd dir(::open(a.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  if (!dir.valid() || !sys::list_dir(a.dir, names)) {
    std::cerr << "make_store: " << a.dir << ": " << sys::error_text(errno) << '\n';
    return status_failed;
  }
  std::vector<std::string> there = station_names_in(names);
  if (!there.empty() && !a.force) {
    std::cerr << "make_store: " << a.dir << " already holds " << there.front()
              << "; it may be a station's data, so nothing was written (--force replaces "
                 "nebrika.dms and ZELKO.BID)\n";
    return status_failed;
  }
  const std::string store_name = bidclean::store_name;
  const std::string list_name = bidclean::list_name;
  station_files files(dir.fd, a.dir);
  if (a.force)
    for (const std::string &name : {store_name, list_name})
      if (!sys::remove_at(dir.fd, name) && errno != ENOENT) {
        files.say_failed(name);
        return status_failed;
      }
  sys::unique_fd store = files.create(store_name);
  if (!store.valid())
    return status_failed;
  sys::unique_fd bids = files.create(list_name);
  if (!bids.valid())
    return status_failed;

  std::mt19937_64 rng(a.seed);
  const std::uint64_t n = a.records;
  const std::uint64_t m = a.bids;
  std::string records;
  constexpr std::size_t records_per_write = 8192;
  records.reserve(records_per_write * bidclean::record_size);
  bidclean::list_writer list;
  std::uint64_t listed = 0;
  std::uint64_t serial = rng() % 100000;
  // More BIDs than nine in ten records: the rest are spread among the records.
  // (n * 9 cannot overflow, n being at most max_records.)
  const bool few_bids = m <= std::numeric_limits<std::uint64_t>::max() / 10 && m * 10 <= n * 9;
  const double gone_per_record =
      n == 0 || few_bids
          ? 0.0
          : (static_cast<double>(m) - 0.9 * static_cast<double>(n)) / static_cast<double>(n);
  double owed = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    msgrecord r;
    r.type = (rng() % 4 == 0) ? 'P' : 'B';
    r.status = 'N';
    r.number = static_cast<std::int32_t>(i + 1);
    r.da_year = static_cast<std::int16_t>(2020 + rng() % 7);
    r.da_day = static_cast<std::int8_t>(1 + rng() % 28);
    r.da_mon = static_cast<std::int8_t>(1 + rng() % 12);
    r.ti_hour = static_cast<std::uint8_t>(rng() % 24);
    r.ti_min = static_cast<std::uint8_t>(rng() % 60);
    r.ti_sec = static_cast<std::uint8_t>(rng() % 60);
    r.ti_hund = static_cast<std::uint8_t>(rng() % 100);
    put(r.to, "ALL");
    put(r.route, "EU");
    put(r.from, callsign(rng));
    put(r.title, "Message number " + std::to_string(i + 1));
    put(r.startbbs, callsign(rng));
    serial += 1 + rng() % 3;
    put(r.bid, rng() % 20 == 0 ? std::string("UNPROTO_MSG") : make_bid(rng, serial));
    put(r.rcvbbs, callsign(rng));
    auto bytes = bidclean::encode_record(r);
    records.append(bytes.data(), bytes.size());
    if (records.size() == records.capacity()) {
      if (!files.write(store, store_name, records))
        return status_failed;
      records.clear();
    }
    // Nine in ten stored messages are listed; the list also holds BIDs of
    // messages that have left the store, spread among them.
    if (rng() % 10 != 0 && listed < m) {
      bidclean::write_key(list, std::string(bidclean::derive_key(r).view()));
      ++listed;
    }
    for (owed += gone_per_record; owed >= 1 && listed < m; owed -= 1) {
      bidclean::write_key(list, make_bid(rng, serial + 5000000));
      ++listed;
    }
  }
  while (listed < m) {
    bidclean::write_key(list, make_bid(rng, ++serial + 5000000));
    ++listed;
  }
  if (!files.write(store, store_name, records) || !files.close(store, store_name) ||
      !files.write(bids, list_name, list.bytes) || !files.close(bids, list_name))
    return status_failed;
  files.keep();
  return status_written;
}

} // namespace

int main(int argc, char **argv) {
  try {
    arguments a;
    if (std::optional<int> status = parse_arguments(argc, argv, a))
      return *status;
    return write_station(a);
  } catch (const std::bad_alloc &) {
    std::cerr << "make_store: out of memory; nothing was written (try a smaller N or M)\n";
  } catch (const std::exception &e) {
    std::cerr << "make_store: " << e.what() << "; nothing was written\n";
  }
  return status_failed;
}
