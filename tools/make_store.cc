// Writes a message store "nebrika.dms" of N records and a BID list
// "ZELKO.BID" of M BIDs into a directory, as a station would have them: most
// stored messages are listed, the rest of the list is BIDs of messages that
// have left the store. Same seed, same files.
//
//   make_store DIR N M [SEED]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "bidlist/list_writer.h"
#include "msgstore/msgrecord.h"
#include "msgstore/search_key.h"

namespace {

using bidclean::msgrecord;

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

} // namespace

int main(int argc, char **argv) {
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: make_store DIR N M [SEED]\n";
    return 2;
  }
  std::string dir = argv[1];
  std::uint64_t n = std::strtoull(argv[2], nullptr, 10);
  std::uint64_t m = std::strtoull(argv[3], nullptr, 10);
  std::mt19937_64 rng(argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 1);

  std::ofstream store(dir + "/nebrika.dms", std::ios::binary | std::ios::trunc);
  bidclean::list_writer list;
  std::uint64_t listed = 0;
  std::uint64_t serial = rng() % 100000;
  const double gone_per_record = n == 0 || m * 10 <= n * 9 ? 0.0 : (m - 0.9 * n) / n;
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
    store.write(bytes.data(), bytes.size());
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
  std::ofstream bids(dir + "/ZELKO.BID", std::ios::binary | std::ios::trunc);
  bids << list.bytes;
  if (!store.flush() || !bids.flush()) {
    std::cerr << "make_store: cannot write into " << dir << "\n";
    return 1;
  }
  return 0;
}
