#include "msgstore/record_walk.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <span>
#include <thread>
#include <vector>

#include "keys/fresh_vector.h"
#include "keys/key_hash.h"
#include "platform/prefetch.h"
#include "platform/share_out.h"
#include "platform/share_rounds.h"
#include "platform/thread_policy.h"

#include "msgstore/search_key.h"

namespace bidclean {

namespace {
// 2048 records: large enough that reads cost little, small enough to stay in
// cache and to be kept by the heap when freed (sys::kept_allocation_limit).
constexpr std::size_t buffer_size = 2048 * record_size;
static_assert(buffer_size < sys::kept_allocation_limit);

// Below this many records a store is walked by one thread: starting threads
// would cost more than they save.
constexpr std::size_t records_per_thread = 32768;

// The threaded walk takes the store in chunks of chunk_records records. While
// the threads read and derive a chunk, slice by slice, they file the keys of
// the chunk before it, a few parts of the table at a time; so the derived
// keys of two chunks are held at a time.
constexpr std::size_t slice_records = 8192;
constexpr std::size_t parts_per_filing_piece = 2;

struct derived_chunk {
  fresh_vector<char> text;          // max_key_size bytes per record
  fresh_vector<std::uint8_t> sizes; // of each record's key
  // hash_key of each record's key, in the places of `by_filing_piece`, so
  // that a filing piece reads its records' hashes in turn.
  fresh_vector<std::uint64_t> hashes;
  // Each slice's records (their places in the chunk) sorted by the filing
  // piece their part falls in, so that a filing piece reads its own records
  // only. Slice s has filing_pieces + 1 entries of filing_piece_at, from
  // s * (filing_pieces + 1) on: the records of filing piece g in the slice
  // are by_filing_piece[at[g]] to by_filing_piece[at[g + 1] - 1].
  fresh_vector<std::uint32_t> by_filing_piece;
  std::vector<std::uint32_t> filing_piece_at;
  // What the filing made of each record, in the places of `by_filing_piece`:
  // written by each filing piece into its own stretch, so that the threads do
  // not share cache lines of the order, and moved into the order a slice at a
  // time.
  fresh_vector<std::uint32_t> filed;
  std::size_t filing_pieces = 0;
  std::string_view key(std::size_t k) const { return {text.data() + k * max_key_size, sizes[k]}; }
};

// Which records a chunk holds.
struct chunk_place {
  std::size_t first = 0;
  std::size_t count = 0;
};

std::size_t slices_in(std::size_t count) { return (count + slice_records - 1) / slice_records; }

// Sorts slice s of a chunk of `count` records, once derived, by filing
// piece; `hashes` are those of the slice's keys, in the slice's order.
void sort_by_filing_piece(derived_chunk &chunk, std::size_t count, std::size_t s,
                          unsigned part_bits, std::span<const std::uint64_t> hashes) {
  std::size_t from = s * slice_records;
  std::size_t to = std::min(count, from + slice_records);
  auto filing_piece_of = [&](std::size_t k) {
    return part_of(hashes[k - from], part_bits) / parts_per_filing_piece;
  };
  std::uint32_t *at = &chunk.filing_piece_at[s * (chunk.filing_pieces + 1)];
  std::fill(at, at + chunk.filing_pieces + 1, 0);
  for (std::size_t k = from; k < to; ++k)
    ++at[filing_piece_of(k) + 1];
  at[0] = static_cast<std::uint32_t>(from);
  for (std::size_t g = 0; g < chunk.filing_pieces; ++g)
    at[g + 1] += at[g];
  // Filled back to front, so that each filing piece's places end ascending.
  std::vector<std::uint32_t> end(at + 1, at + chunk.filing_pieces + 1);
  for (std::size_t k = to; k-- > from;) {
    std::uint32_t place = --end[filing_piece_of(k)];
    chunk.by_filing_piece[place] = static_cast<std::uint32_t>(k);
    chunk.hashes[place] = hashes[k - from];
  }
}

// Where a thread's read went wrong; the earliest in the file is reported.
struct read_failure {
  std::int64_t offset = -1; // -1: none
  walk_status status = walk_status::ok;
  int err = 0;
};

// What a read that was not whole means for the walk: a store that ended
// early shrank; any other failure keeps its cause.
read_failure failure_of(sys::exact_read end, std::int64_t offset, int e) {
  if (end == sys::exact_read::ended_early)
    return {offset, walk_status::shrank, 0};
  return {offset, walk_status::read_failed, e};
}

// Keeps the failure at the lowest offset.
void note_failure(read_failure &f, const read_failure &seen) {
  if (f.offset >= 0 && f.offset <= seen.offset)
    return;
  f = seen;
}

// Reads and derives records [from, to) of the store into the chunk, their
// keys' hashes into `hashes`, adding to `unproto_total` how many of them have
// unproto keys; false when a read failed (noted in `failed`).
bool derive_slice(const message_file &mf, const hash_seed &seed, derived_chunk &chunk,
                  std::size_t first, std::size_t from, std::size_t to, std::vector<char> &buf,
                  std::span<std::uint64_t> hashes, std::int64_t &unproto_total,
                  read_failure &failed) {
  // Counted here and handed back once: the threads' totals share a cache
  // line, and a write to it for every record would make the threads take
  // turns at it.
  std::int64_t unproto = 0;
  std::size_t per_read = buf.size() / record_size;
  for (std::size_t at = from; at < to; at += per_read) {
    std::size_t n = std::min(per_read, to - at);
    auto offset = static_cast<std::int64_t>(at * record_size);
    if (sys::exact_read end = sys::read_exact_at(mf.fd.fd, buf.data(), n * record_size, offset);
        end != sys::exact_read::whole) {
      note_failure(failed, failure_of(end, offset, errno));
      return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
      std::span<const char, record_size> rec(buf.data() + k * record_size, record_size);
      std::size_t slot = at + k - first;
      search_key key = derive_key(rec);
      std::copy_n(key.text.begin(), max_key_size,
                  chunk.text.begin() + static_cast<std::ptrdiff_t>(slot * max_key_size));
      chunk.sizes[slot] = static_cast<std::uint8_t>(key.size);
      hashes[at + k - from] = hash_key(seed, key.view());
      unproto += key.unproto ? 1 : 0;
    }
  }
  unproto_total += unproto;
  return true;
}

// Moves the filing of slice s of the chunk into the order.
void order_slice(const derived_chunk &chunk, chunk_place place, std::size_t s,
                 fresh_vector<std::uint32_t> &order) {
  std::size_t from = s * slice_records;
  std::size_t to = std::min(place.count, from + slice_records);
  for (std::size_t k = from; k < to; ++k)
    order[place.first + chunk.by_filing_piece[k]] = chunk.filed[k];
}

// Files the keys of filing piece g of a chunk of `count` records, in store
// order, noting each record's part and index within it in `filed`. False,
// the filing piece left part way, when a part would hold more than `most`
// keys.
bool file_chunk(derived_chunk &chunk, std::size_t count, std::vector<key_table> &parts,
                unsigned part_bits, std::size_t most, std::size_t g) {
  // The filing piece's parts are held here while it fills them: side by side
  // in `parts`, the tables of different filing pieces would share cache
  // lines, which every key filed writes to.
  std::array<key_table, parts_per_filing_piece> mine;
  struct give_back {
    std::array<key_table, parts_per_filing_piece> &mine;
    key_table *to;
    ~give_back() {
      for (key_table &t : mine)
        *to++ = std::move(t);
    }
  };
  for (std::size_t j = 0; j < parts_per_filing_piece; ++j)
    mine[j] = std::move(parts[g * parts_per_filing_piece + j]);
  give_back on_return{mine, &parts[g * parts_per_filing_piece]};
  auto part_table = [&](std::uint64_t h) -> key_table & {
    return mine[part_of(h, part_bits) - g * parts_per_filing_piece];
  };
  // Ask for a batch's slots before filing any of it.
  constexpr std::size_t batch = 64;
  std::array<std::uint32_t, batch> which{}; // places in by_filing_piece
  std::size_t slices = slices_in(count);
  std::size_t stride = chunk.filing_pieces + 1;
  std::size_t s = 0;
  std::size_t next = slices > 0 ? chunk.filing_piece_at[g] : 0; // in by_filing_piece
  for (;;) {
    std::size_t n = 0;
    while (s < slices && n < batch) {
      std::size_t end = chunk.filing_piece_at[s * stride + g + 1];
      for (; next < end && n < batch; ++next) {
        std::uint32_t r = chunk.by_filing_piece[next];
        std::uint64_t h = chunk.hashes[next];
        which[n++] = static_cast<std::uint32_t>(next);
        sys::prefetch(first_slot_in_part(part_table(h), h));
        // The filing piece's records lie scattered over the chunk, which other
        // threads derived: their keys' bytes are asked for too.
        sys::prefetch(chunk.text.data() + r * max_key_size);
      }
      if (next < end)
        break; // the batch is full: go on in this slice
      if (++s < slices)
        next = chunk.filing_piece_at[s * stride + g];
    }
    if (n == 0)
      return true;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t r = chunk.by_filing_piece[which[k]];
      std::uint64_t h = chunk.hashes[which[k]];
      key_table &t = part_table(h);
      std::uint32_t i = file_in_part(t, chunk.key(r), h);
      if (distinct_count(t) > most)
        return false;
      chunk.filed[which[k]] = part_code(i, part_of(h, part_bits), part_bits);
    }
  }
}

// The walk by parts. `uneven` when a part would have held more keys than any
// store gives a part by a seed unknown to its senders; nothing is then filed
// in `keys`.
walk_result walk_threaded(message_file &mf, key_table &keys, std::size_t threads,
                          sys::crew *helpers, bool &uneven) {
  walk_result result;
  uneven = false;
  auto records = static_cast<std::size_t>(mf.length / static_cast<std::int64_t>(record_size));
  result.ignored_tail = mf.length - static_cast<std::int64_t>(records * record_size);

  // Four parts per thread keep the threads' shares even, and no part expects
  // more than 2^22 keys, well within what a set holds. Each part is sized
  // for its expected keys and four standard deviations more, so that it
  // grows only past that. The parts' sets are cut from one table, large
  // enough for huge pages, and each is cleared by the thread that fills it.
  auto part_bits = static_cast<unsigned>(
      std::max(std::bit_width(4 * threads - 1), std::bit_width(records >> 22)));
  std::size_t part_count = std::size_t{1} << part_bits;
  double mean = static_cast<double>(records) / static_cast<double>(part_count);
  auto room = static_cast<std::size_t>(mean + 4 * std::sqrt(mean) + 64);
  // The most keys a part may hold: twice its room, which no store reaches by
  // chance (its room is already four standard deviations above the mean),
  // and within what a part can hold; keys past it were steered into the
  // part by someone who knew the seed. Stores of billions of records, whose
  // keys no table can hold, meet the second bound.
  std::size_t most_in_part = std::min(2 * room, part_capacity(part_bits) - 1);
  std::vector<key_table> parts(part_count);
  // Every entry is set by the filing.
  fresh_vector<std::uint32_t> order = fresh_table<std::uint32_t>(records);
  std::size_t set_slots = slots_for(room);
  fresh_vector<std::uint32_t> slots = fresh_table<std::uint32_t>(part_count * set_slots);
  sys::share_out(helpers, threads, part_count, [&](std::size_t /*worker*/, std::size_t p) {
    std::span<std::uint32_t> own(slots.data() + p * set_slots, set_slots);
    std::fill(own.begin(), own.end(), 0);
    make_part(parts[p], keys.seed, own);
    reserve_distinct(parts[p], room, room * max_key_size);
  });

  std::size_t filing_pieces = part_count / parts_per_filing_piece;
  std::array<derived_chunk, 2> chunks;
  for (derived_chunk &c : chunks) {
    std::size_t n = std::min(records, chunk_records);
    c.text = fresh_table<char>(n * max_key_size);
    c.sizes = fresh_table<std::uint8_t>(n);
    c.hashes = fresh_table<std::uint64_t>(n);
    c.by_filing_piece = fresh_table<std::uint32_t>(n);
    c.filed = fresh_table<std::uint32_t>(n);
    c.filing_pieces = filing_pieces;
    c.filing_piece_at.resize((n + slice_records - 1) / slice_records * (filing_pieces + 1));
  }
  std::vector<std::vector<char>> buffers(threads);
  std::vector<std::vector<std::uint64_t>> slice_hashes(threads);
  std::vector<read_failure> failures(threads);
  std::atomic<bool> part_full{false};
  std::vector<std::int64_t> unproto(threads, 0);
  std::size_t chunk_count = (records + chunk_records - 1) / chunk_records;
  auto place_of = [&](std::size_t c) {
    std::size_t first = std::min(records, c * chunk_records);
    return chunk_place{first, std::min(chunk_records, records - first)};
  };
  // Round c derives chunk c and files chunk c - 1; each slice of chunk c
  // first moves what was filed of the same slice of chunk c - 2, whose
  // place it takes, into the order. So a round starts once the one before
  // it is done. The filing pieces, the larger, are taken first, and the
  // slices fill in around them.
  struct round {
    std::size_t filings = 0;
    std::size_t slices = 0;
    std::size_t filed_slices = 0;
  };
  std::vector<round> rounds;
  std::vector<std::size_t> pieces;
  for (std::size_t c = 0; c <= chunk_count + 1; ++c) {
    round r{c > 0 && c <= chunk_count ? filing_pieces : 0, slices_in(place_of(c).count),
            c >= 2 ? slices_in(place_of(c - 2).count) : 0};
    rounds.push_back(r);
    pieces.push_back(r.filings + std::max(r.slices, r.filed_slices));
  }
  sys::share_rounds(
      threads, pieces,
      [&](std::size_t w, std::size_t c, std::size_t k) {
        const round &r = rounds[c];
        if (k < r.filings) {
          if (file_chunk(chunks[(c + 1) % 2], place_of(c - 1).count, parts, part_bits, most_in_part,
                         k))
            return true;
          part_full.store(true, std::memory_order_relaxed);
          return false;
        }
        std::size_t s = k - r.filings;
        derived_chunk &fill = chunks[c % 2];
        if (s < r.filed_slices)
          order_slice(fill, place_of(c - 2), s, order);
        if (s >= r.slices)
          return true;
        chunk_place place = place_of(c);
        std::size_t from = place.first + s * slice_records;
        std::vector<char> &buf = buffers[w];
        buf.resize(buffer_size);
        std::vector<std::uint64_t> &hashes = slice_hashes[w];
        hashes.resize(slice_records);
        if (!derive_slice(mf, keys.seed, fill, place.first, from,
                          std::min(from + slice_records, place.first + place.count), buf, hashes,
                          unproto[w], failures[w]))
          return false;
        sort_by_filing_piece(fill, place.count, s, part_bits, hashes);
        return true;
      },
      helpers);
  if (part_full.load(std::memory_order_relaxed)) {
    uneven = true;
    return result;
  }
  for (const read_failure &f : failures)
    if (f.offset >= 0)
      note_failure(failures[0], f);
  if (failures[0].offset >= 0) {
    result.status = failures[0].status;
    result.err = failures[0].err;
    return result;
  }
  chunks = {}; // freed before the joined table is made
  buffers = {};
  slice_hashes = {};
  // The tail is read too, so that a shrunken file shows.
  if (result.ignored_tail > 0) {
    std::array<char, record_size> tail{};
    auto offset = static_cast<std::int64_t>(records * record_size);
    if (sys::exact_read end = sys::read_exact_at(
            mf.fd.fd, tail.data(), static_cast<std::size_t>(result.ignored_tail), offset);
        end != sys::exact_read::whole) {
      read_failure f = failure_of(end, offset, errno);
      result.status = f.status;
      result.err = f.err;
      return result;
    }
  }
  join_parts(keys, parts, part_bits, std::move(order), std::move(slots), threads, helpers);
  for (std::int64_t n : unproto)
    result.unproto += n;
  return result;
}

std::size_t walk_threads(const message_file &mf) {
  auto records = static_cast<std::size_t>(mf.length / static_cast<std::int64_t>(record_size));
  return sys::threads_for(records, records_per_thread);
}

} // namespace

open_status open_message_file(const std::string &path, message_file &mf, int &err) {
  err = 0;
  mf.fd = sys::open_read(path);
  if (!mf.fd.valid() || !sys::stat_fd(mf.fd.fd, mf.info)) {
    err = errno;
    return open_status::not_found;
  }
  return mf.info.regular ? open_status::ok : open_status::not_found;
}

open_status open_message_file_at(const sys::place &at, message_file &mf, int &err) {
  err = 0;
  mf.fd = sys::open_entry_read_at(at.dir.fd, at.name);
  if (!mf.fd.valid() || !sys::stat_fd(mf.fd.fd, mf.info)) {
    err = errno;
    return open_status::not_found;
  }
  return mf.info.regular ? open_status::ok : open_status::not_found;
}

bool measure_message_file(message_file &mf, int &err) {
  if (!sys::stat_fd(mf.fd.fd, mf.info)) {
    err = errno;
    return false;
  }
  mf.length = mf.info.size;
  return true;
}

store_change check_message_file(const std::string &path, const message_file &mf, int &err) {
  err = 0;
  sys::file_info by_name;
  sys::file_info now;
  if (!sys::stat_path(path, by_name) || !sys::stat_fd(mf.fd.fd, now)) {
    err = errno;
    return store_change::unreadable;
  }
  if (!sys::same_file(by_name, mf.info))
    return store_change::replaced;
  // A write sets the file's times before its length: an append caught in
  // between is given a moment to show as one (looks after 1, 2, 4, ...
  // milliseconds, about a quarter of a second in all).
  for (int look = 0;; ++look) {
    if (now.size < mf.length)
      return store_change::shrank;
    bool moved = now.mtime_sec != mf.info.mtime_sec || now.mtime_nsec != mf.info.mtime_nsec ||
                 now.ctime_sec != mf.info.ctime_sec || now.ctime_nsec != mf.info.ctime_nsec;
    if (now.size > mf.length || !moved)
      return store_change::none;
    if (look == 8)
      return store_change::rewritten;
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << look));
    if (!sys::stat_fd(mf.fd.fd, now)) {
      err = errno;
      return store_change::unreadable;
    }
  }
}

walk_result walk_records(message_file &mf, key_table &keys, sys::crew *helpers) {
  return walk_records(mf, keys, walk_threads(mf), helpers);
}

walk_result walk_records(message_file &mf, key_table &keys, std::size_t threads,
                         sys::crew *helpers) {
  // A large store is walked in parts even by one thread: a set of one part
  // holds no more than most_keys keys.
  auto records = static_cast<std::size_t>(mf.length / static_cast<std::int64_t>(record_size));
  if (threads > 1 || records >= records_per_thread) {
    // A part too full means that the seed is known outside the run, or that
    // the store is beyond what any table holds: the store is walked anew by
    // another seed, a few times at most.
    constexpr int seeds_tried = 4;
    for (int tried = 1;; ++tried) {
      bool uneven = false;
      walk_result r = walk_threaded(mf, keys, std::max<std::size_t>(threads, 1), helpers, uneven);
      if (!uneven)
        return r;
      if (tried == seeds_tried)
        throw past_size_limit{size_limit::too_many_keys};
      keys.seed = next_seed(keys.seed);
    }
  }
  walk_result result;
  std::int64_t whole = mf.length - mf.length % static_cast<std::int64_t>(record_size);
  result.ignored_tail = mf.length - whole;
  reserve_keys(keys, static_cast<std::size_t>(whole / static_cast<std::int64_t>(record_size)));

  std::vector<char> buf(buffer_size);
  std::vector<search_key> derived(buffer_size / record_size);
  std::vector<std::string_view> views(derived.size());
  std::int64_t left = mf.length; // the tail is read too, so that a shrunken file shows
  std::size_t held = 0;          // bytes in buf not yet dealt with
  while (left > 0) {
    std::size_t want = buf.size() - held;
    if (static_cast<std::int64_t>(want) > left)
      want = static_cast<std::size_t>(left);
    std::int64_t got = sys::read_some(mf.fd.fd, buf.data() + held, want);
    if (got <= 0) {
      result.status = got == 0 ? walk_status::shrank : walk_status::read_failed;
      result.err = got == 0 ? 0 : errno;
      return result;
    }
    left -= got;
    held += static_cast<std::size_t>(got);
    std::size_t at = 0;
    std::size_t n = 0;
    for (; held - at >= record_size; at += record_size, ++n) {
      std::span<const char, record_size> rec(buf.data() + at, record_size);
      derived[n] = derive_key(rec);
      views[n] = derived[n].view();
      result.unproto += derived[n].unproto ? 1 : 0;
    }
    add_keys(keys, std::span(views.data(), n));
    // Keep a partial record at the front for the next read.
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(at),
              buf.begin() + static_cast<std::ptrdiff_t>(held), buf.begin());
    held -= at;
  }
  return result;
}

} // namespace bidclean
