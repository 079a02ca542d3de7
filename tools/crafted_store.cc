// Writes a store of unproto messages whose keys a sender chose to flood the
// key table, and a list that names every other one, for the benchmark:
//
//   crafted_store DIR old [COUNT]          keys that share one hash under the
//                                          hash of 1.1.5, which had no seed
//   crafted_store DIR seeded SEED [COUNT]  keys that share their part and
//                                          their first slot under
//                                          fixed_seed(SEED)
//   crafted_store DIR crowded N M          N records whose BIDs are of four
//                                          letters and 1 to 13 bytes, and a
//                                          list of M such BIDs
//   crafted_store DIR held-back N M K      the same, but K of the N records
//                                          have BIDs the list never holds
//
// COUNT is, when not given, every such key there is for `old` (34734) and
// 36006 for `seeded`. The files are nebrika.dms and ZELKO.BID in DIR, which
// must exist; both are replaced.
//
// The keys are of 16 bytes: "U_", four numbers of up to three digits, and
// the sender as stored, read as two words w0 and w1. The 1.1.5 hash of such a
// key was mix(rotl((h1 ^ w1) * m, 29)) with h1 = rotl((16 m ^ w0) * m, 29):
// for each w0 = "U_" and six digits, w1 = h1 ^ c gives the same hash for every
// w0, and is a key wherever it begins with digits that end the four numbers
// and goes on with bytes that a sender may hold (no NUL, no line feed).
//
// A crowded station's keys need no hash: of four letters, every short span of
// the list is some key of every short length, and every place of it starts
// words of long keys of every length, which no filter by bytes turns away.
// Nine in ten stored messages are listed, as make_store lists them; the rest
// of the list is BIDs of the same kind, of messages that have left.
//
// A held-back station is a crowded one where a sender also keeps keys back:
// K records, spread evenly among the others, whose BIDs of 8 to 13 bytes, as
// many of each length, are four letters and a final Z, so that no list of
// the flood holds them. Those keys are never found, so that the lookup can
// never be done with any of those lengths, in any group of words.
//
// Today's hash has no such shortcut: for a seed known to the sender, keys are
// drawn until enough share the bits that choose a part and a first slot in
// the run's table of a store of this size (those of up to 16384 slots).
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bidlist/list_writer.h"
#include "keys/key_hash.h"
#include "msgstore/msgrecord.h"
#include "msgstore/search_key.h"

namespace {

using bidclean::msgrecord;

constexpr std::size_t key_size = 16;
constexpr std::size_t default_count = 36006;

struct crafted {
  std::array<unsigned, 4> numbers{}; // hour, minute, second, hundredths
  std::string sender;
  std::string key;
};

// Splits `digits` into four numbers of 0 to 255 written without leading zeros,
// the first split found; false when there is none.
bool split_numbers(std::string_view digits, std::array<unsigned, 4> &out, std::size_t k = 0) {
  if (k == 4)
    return digits.empty();
  for (std::size_t len = 1; len <= 3 && len <= digits.size(); ++len) {
    if (len > 1 && digits[0] == '0')
      break;
    unsigned v = 0;
    std::from_chars(digits.data(), digits.data() + len, v);
    if (v > 255)
      break;
    out[k] = v;
    if (split_numbers(digits.substr(len), out, k + 1))
      return true;
  }
  return false;
}

bool sender_byte(char c) { return c != '\0' && c != '\n'; }

// The key of 16 bytes made of "U_" + `digits` + `sender`, when some split of
// the digits gives it.
bool make_key(std::string_view digits, std::string_view sender, crafted &c) {
  if (sender.size() > 7 || !std::all_of(sender.begin(), sender.end(), sender_byte) ||
      !split_numbers(digits, c.numbers))
    return false;
  c.sender = sender;
  c.key = "U_";
  c.key.append(digits).append(sender);
  return c.key.size() == key_size;
}

std::uint64_t word_of(std::string_view bytes) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i)
    w |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return w;
}

std::string bytes_of(std::uint64_t w) {
  std::string s(8, '\0');
  for (std::size_t i = 0; i < 8; ++i)
    s[i] = static_cast<char>(w >> (8 * i));
  return s;
}

// The hash of 1.1.5, for a key of 16 bytes.
constexpr std::uint64_t old_mul = 0x9e3779b97f4a7c15ULL;
std::uint64_t old_step(std::uint64_t h, std::uint64_t w) {
  return std::rotl((h ^ w) * old_mul, 29);
}
std::uint64_t old_hash(std::string_view key) {
  std::uint64_t h = old_step(key.size() * old_mul, word_of(key));
  h = old_step(h, word_of(key.substr(8)));
  h ^= h >> 32;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

std::vector<crafted> against_old_hash(std::size_t count) {
  constexpr std::uint64_t c = 0x2d2d2d2d2d2d2d30ULL; // any constant will do
  std::vector<crafted> out;
  for (unsigned six = 0; six < 1000000 && out.size() < count; ++six) {
    std::string first = "U_" + std::string(6, '0');
    for (unsigned v = six, i = 7; i >= 2; --i, v /= 10)
      first[i] = static_cast<char>('0' + v % 10);
    // h1 ^ w1 is then c for every key.
    std::string second = bytes_of(old_step(key_size * old_mul, word_of(first)) ^ c);
    for (std::size_t j = 1; j <= 6 && std::isdigit(static_cast<unsigned char>(second[j - 1])) != 0;
         ++j) {
      crafted k;
      if (make_key(first.substr(2) + second.substr(0, j), second.substr(j), k)) {
        out.push_back(std::move(k));
        break;
      }
    }
  }
  return out;
}

// The bits of a hash that choose a key's part (the top three: four or eight
// parts, as a walk of 36006 records has) and its first slot in a part of up
// to 16384 slots (the top 14 of the low half).
std::uint64_t placing_bits(std::uint64_t h) { return (h >> 61) << 14 | (h & 0xffffffffU) >> 18; }

std::vector<crafted> against_seed(std::uint64_t seed_number, std::size_t count) {
  const bidclean::hash_seed seed = bidclean::fixed_seed(seed_number);
  // "U_", seven digits that always split into four numbers (the first two
  // and the fourth are not 0: 1-9, 1-9 and 0-9 make the first, and so on),
  // and seven sender bytes A-Z, all drawn; a key is kept when it is placed
  // where the first one is.
  auto draw = [](std::uint64_t r, std::uint64_t s, std::string &key) {
    key.assign("U_");
    key += static_cast<char>('1' + r % 9);
    key += static_cast<char>('1' + (r >> 8) % 9);
    key += static_cast<char>('0' + (r >> 16) % 10);
    key += static_cast<char>('1' + (r >> 24) % 9);
    key += static_cast<char>('0' + (r >> 32) % 10);
    key += static_cast<char>('0' + (r >> 40) % 10);
    key += static_cast<char>('0' + (r >> 48) % 10);
    for (std::size_t i = 0; i < 7; ++i)
      key += static_cast<char>('A' + (s >> (8 * i)) % 26);
  };
  std::string first;
  draw(1, 1, first);
  const std::uint64_t target = placing_bits(bidclean::hash_key(seed, first));
  std::vector<crafted> out;
  std::set<std::string> seen;
  std::mutex held;
  std::atomic<bool> done{false};
  auto worker = [&](std::uint64_t stream) {
    std::uint64_t state = stream * 0x632be59bd9b4e019ULL + seed_number;
    auto next = [&state] { return bidclean::spread_bits(state += 0x9e3779b97f4a7c15ULL); };
    std::string key;
    key.reserve(key_size);
    for (std::uint64_t tries = 0; (tries & 0xffff) != 0 || !done.load(); ++tries) {
      std::uint64_t r = next();
      draw(r, next(), key);
      if (placing_bits(bidclean::hash_key(seed, key)) != target)
        continue;
      crafted k;
      std::lock_guard<std::mutex> lock(held);
      if (out.size() < count &&
          make_key(std::string_view(key).substr(2, 7), std::string_view(key).substr(9), k) &&
          seen.insert(k.key).second) {
        out.push_back(std::move(k));
        if (out.size() == count)
          done = true;
      }
    }
  };
  std::vector<std::thread> threads;
  unsigned n = std::max(1U, std::min(8U, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < n; ++i)
    threads.emplace_back(worker, i + 1);
  for (std::thread &t : threads)
    t.join();
  return out;
}

bool number(std::string_view s, std::uint64_t &v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// A BID of the crowded station: one in four of any length from 1 to 13
// bytes, so that every length is flooded; the rest of 12 or 13, so that the
// list is about as long as an ordinary station's of as many BIDs.
std::string crowded_bid(std::mt19937_64 &rng) {
  static constexpr std::string_view letters = "ACGT";
  constexpr std::size_t longest = 13; // the record's bid field
  static_assert(longest == std::tuple_size_v<decltype(msgrecord::bid)>);
  std::size_t size = rng() % 4 == 0 ? 1 + rng() % longest : longest - 1 + rng() % 2;
  std::string b(size, ' ');
  for (char &c : b)
    c = letters[rng() % letters.size()];
  return b;
}

// A BID that the crowded list never holds, of 8 to 13 bytes by `k`.
std::string held_back_bid(std::mt19937_64 &rng, std::uint64_t k) {
  static constexpr std::string_view letters = "ACGT";
  constexpr std::size_t shortest = 8;
  constexpr std::size_t lengths = 6; // 8 to 13
  std::string b(shortest + k % lengths, 'Z');
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    b[i] = letters[rng() % letters.size()];
  return b;
}

int write_crowded(const std::string &dir, std::uint64_t n, std::uint64_t m,
                  std::uint64_t held_back) {
  std::mt19937_64 rng(1);
  std::ofstream store(dir + "/nebrika.dms", std::ios::binary | std::ios::trunc);
  bidclean::list_writer list;
  std::uint64_t listed = 0;
  // The BIDs of gone messages, spread among the stored ones' (none when
  // there are fewer BIDs than nine in ten records).
  const double gone_per_record =
      n == 0 ? 0.0
             : std::max(0.0, (static_cast<double>(m) - 0.9 * static_cast<double>(n)) /
                                 static_cast<double>(n));
  double owed = 0;
  std::uint64_t held = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    msgrecord r;
    r.type = 'B';
    r.status = 'N';
    r.number = static_cast<std::int32_t>(i + 1);
    // The held-back records fall every n / held_back records.
    bool hold = held < held_back && (i + 1) * held_back / n > held;
    std::string bid = hold ? held_back_bid(rng, held++) : crowded_bid(rng);
    std::copy(bid.begin(), bid.end(), r.bid.begin());
    std::array<char, bidclean::record_size> bytes = bidclean::encode_record(r);
    store.write(bytes.data(), bytes.size());
    if (!hold && rng() % 10 != 0 && listed < m) {
      bidclean::write_key(list, bidclean::derive_key(r).view());
      ++listed;
    }
    for (owed += gone_per_record; owed >= 1 && listed < m; owed -= 1, ++listed)
      bidclean::write_key(list, crowded_bid(rng));
  }
  for (; listed < m; ++listed)
    bidclean::write_key(list, crowded_bid(rng));
  store.close();
  std::ofstream bids(dir + "/ZELKO.BID", std::ios::binary | std::ios::trunc);
  bids << list.bytes;
  bids.close();
  if (!store || !bids) {
    std::cerr << "crafted_store: " << dir << ": the files could not be written\n";
    return 1;
  }
  std::cout << n << " records, " << m << " BIDs of four letters, " << held
            << " records held back\n";
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (std::uint64_t n = 0, m = 0;
      args.size() == 4 && args[1] == "crowded" && number(args[2], n) && number(args[3], m))
    return write_crowded(std::string(args[0]), n, m, 0);
  if (std::uint64_t n = 0, m = 0, k = 0; args.size() == 5 && args[1] == "held-back" &&
                                         number(args[2], n) && number(args[3], m) &&
                                         number(args[4], k) && k <= n)
    return write_crowded(std::string(args[0]), n, m, k);
  std::uint64_t seed = 0;
  std::uint64_t count = 0;
  bool old = args.size() >= 2 && args[1] == "old";
  bool seeded = args.size() >= 3 && args[1] == "seeded" && number(args[2], seed);
  std::size_t count_at = old ? 2 : 3;
  if ((!old && !seeded) || args.size() > count_at + 1 ||
      (args.size() == count_at + 1 && !number(args[count_at], count))) {
    std::cerr << "usage: crafted_store DIR old [COUNT]\n"
                 "       crafted_store DIR seeded SEED [COUNT]\n"
                 "       crafted_store DIR crowded N M\n"
                 "       crafted_store DIR held-back N M K   (K <= N)\n";
    return 2;
  }
  if (count == 0)
    count = old ? SIZE_MAX : default_count;
  std::vector<crafted> keys = old ? against_old_hash(count) : against_seed(seed, count);
  if (old && count == SIZE_MAX)
    count = keys.size();
  if (keys.size() < count) {
    std::cerr << "crafted_store: only " << keys.size() << " keys found\n";
    return 1;
  }
  std::string dir(args[0]);
  std::ofstream store(dir + "/nebrika.dms", std::ios::binary | std::ios::trunc);
  std::ofstream list(dir + "/ZELKO.BID", std::ios::binary | std::ios::trunc);
  std::size_t line = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const crafted &k = keys[i];
    // What the station's own derivation makes of the record is the key.
    msgrecord r;
    r.type = 'B';
    r.status = 'N';
    r.ti_hour = static_cast<std::uint8_t>(k.numbers[0]);
    r.ti_min = static_cast<std::uint8_t>(k.numbers[1]);
    r.ti_sec = static_cast<std::uint8_t>(k.numbers[2]);
    r.ti_hund = static_cast<std::uint8_t>(k.numbers[3]);
    std::copy(k.sender.begin(), k.sender.end(), r.from.begin());
    constexpr std::string_view bid = "UNPROTO_MSG";
    std::copy(bid.begin(), bid.end(), r.bid.begin());
    if (bidclean::derive_key(r).view() != k.key) {
      std::cerr << "crafted_store: a record does not give its key\n";
      return 1;
    }
    std::array<char, bidclean::record_size> bytes = bidclean::encode_record(r);
    store.write(bytes.data(), bytes.size());
    if (i % 2 == 0) {
      list << k.key << ' ';
      if (++line % 12 == 0)
        list << '\n';
    }
  }
  store.close();
  list.close();
  if (!store || !list) {
    std::cerr << "crafted_store: " << dir << ": the files could not be written\n";
    return 1;
  }
  std::set<std::uint64_t> hashes;
  for (const crafted &k : keys)
    hashes.insert(old ? old_hash(k.key)
                      : placing_bits(bidclean::hash_key(bidclean::fixed_seed(seed), k.key)));
  std::cout << keys.size() << " keys, " << hashes.size()
            << (old ? " distinct hash(es) under the unseeded hash\n"
                    : " distinct part and first slot(s) under the fixed seed\n");
  return 0;
}
