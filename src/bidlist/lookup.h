// The lookup of a run's keys in the BID list text, all keys at once.
//
// A key is found when it occurs as a case-sensitive span of bytes inside one
// line of the text. A line ends after its line feed, which belongs to it, or
// at the end of the text; a NUL byte hides the rest of its line. An empty key
// is found in every non-empty text.
//
// Keys may be of any length: the run's are at most 21 bytes, but this is the
// program's general substring search, and the fuzzer and the reference tests
// draw longer ones.
//
// The words for grains of work and kinds of keys used below (batch, block,
// slice, piece, long key, ...) have one meaning each, given in docs/design.md.
//
// The definition is the naive loop, which tests/support/reference_lookup.h
// keeps and every test and the fuzzer compare with:
//
//   for each key k, for each line of the text, cut at its first NUL:
//     found[k] = found[k] || the line contains k
//
// The fast lookup gives exactly its answers in one pass over the text. A
// key's word is its first min(length, 8) bytes read as one number; keys of 1
// to 7 bytes (short keys) make a class of their own length, and the long
// keys, of 8 bytes or more, one class together, which holds most keys and
// most candidates. At each place of the text, in this order (lookup_scan.cc;
// the tables are built by lookup_filters.cc):
//
//  1. Roles: one byte from a table of 65536, by the two bytes found there,
//     says whether long keys start with them, have them as their bytes 5
//     and 6, or as their bytes 7 and 8, and whether shorter keys start or
//     end with them. The three roles a long key's start needs are asked of
//     64 places at once, as bits; places without them all are turned away,
//     and so are short starts where no short key could end.
//  2. Short keys: each span of a short class that starts and ends with the
//     pairs of one of its keys is looked up whole in the set of short keys,
//     which holds each as one number, its bytes and its length, and the
//     found flag is set there. The set's flags are the keys' own: no later
//     stage and no lookup in the key table. A class whose keys are all
//     found is asked no more, so a list that holds short keys everywhere,
//     as a flood of BIDs of few letters makes it, costs a probe per place
//     and class only until each key has been met.
//  3. Windows: a table of one bit per 5-byte window (bytes 4 to 8 of a long
//     key's word, by its hash; 128 KiB in all) turns away about half of the
//     long keys' starts left on stores of BIDs.
//  4. The filter of long words: 12 bits per long key (1.5 bytes), two bits
//     of one word tested; about one word in forty passes wrongly.
//  5. Lengths: for a long key's word, a table of 2 bytes per long key says at
//     which lengths keys with its word may end; each length is tried only
//     where the two bytes there end some key of that length (a table of 2
//     bytes per pair), and, while no long key holds a separator (a byte up
//     to the space) past its word, only up to the first separator after
//     the word: on a list of BIDs, the end of the BID. A length is tried
//     no more for the words of a group (4096 groups by the word's hash when
//     one thread scans, one group for threads side by side) once the
//     group's long keys of that length are all found: a list
//     that holds keys of some lengths at nearly every place, as a flood of
//     BIDs of few letters does, then costs a span per place only at the
//     lengths that still have keys to find.
//  6. What passes is hashed whole (hash_key, by the key table's seed) and
//     tested in the counters of unfound long keys of its length (two 4-bit
//     counters per key by that hash, 24 bits per long key, a table for
//     each length, so that the few keys of lengths that a list holds
//     nearly everywhere keep their counters in cache), which turn away all but
//     about one in thirteen of the spans that share a word and a length
//     with keys but are none. A key found a second time is counted down,
//     once, so that the spans of keys a list holds again and again are
//     turned away here too, before the key table.
//  7. The rest is looked up in the key table's own index, which compares
//     the bytes, unless the only key tagged there is found and counted
//     already: such a span is that key or none, and tells nothing new.
//
// The windows, the filter of long words and the lengths are chosen by
// multiplying by numbers drawn from the key table's seed, the short set and
// the filter of whole keys by hash_key itself, so that no sender can pick
// keys that share their slots on purpose; the tables by pairs are exact,
// one entry per pair.
//
// Every table and filter may say yes wrongly, never no wrongly, so nothing
// is lost before the last stage, which alone says yes; the short set says
// yes only for a key's own bytes. Candidates are held in batches, and each
// stage asks for its table lines for the whole batch before it reads them,
// so that the cache misses of a batch overlap.
//
// Memory: under 7 bytes per long key (its filter, counters and lengths), 12 to 24
// bytes per short key (the short set, at most two thirds full), and fixed
// tables of about 448 KiB (roles, classes by pair, the two tables of end
// pairs, windows), one census of them per thread while they are built, and
// 264 KiB for the unfound keys of each group and length; the
// index is the one the walk built for the run anyway.
//
// Threads: the text is cut into slices, several per thread. A slice begins
// at a line's start where one is near, or inside a long line, knowing
// whether a NUL earlier in that line hides it. A slice tests the places
// from its start to the next slice's start, and reads on past its end by up
// to the longest key, so every place of the text is tested once, by one
// slice, against every key that may start there: no match is lost at a cut.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "keys/key_table.h"
#include "platform/share_out.h"

namespace bidclean {

// One flag per distinct key of the table, 1 when the key occurs in the text.
// Hits are confirmed through the table's own index, so that the lookup adds
// only small filters to what the walk built. Costs one pass over the text,
// plus one over the keys; long texts are scanned by several threads, the
// helpers taken from `helpers` when it is not null.
std::vector<std::uint8_t> find_keys(std::string_view text, const key_table &keys,
                                    sys::crew *helpers = nullptr);

// The same, with the work shared by this many threads.
std::vector<std::uint8_t> find_keys(std::string_view text, const key_table &keys,
                                    std::size_t threads, sys::crew *helpers = nullptr);

} // namespace bidclean
