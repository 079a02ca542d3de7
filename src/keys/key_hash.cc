/*
 * Fills each part of a hash seed with random bytes, stopping at the first failed read.
 */
#include "keys/key_hash.h"

#include "platform/random_source.h"

namespace bidclean {

bool draw_seed(hash_seed &seed) {
  hash_seed drawn;
  if (!sys::random_bytes(drawn.per_word.data(), sizeof drawn.per_word) ||
      !sys::random_bytes(drawn.per_length.data(), sizeof drawn.per_length) ||
      !sys::random_bytes(&drawn.beyond, sizeof drawn.beyond))
    return false;
  // Assigned only once whole, so failure leaves the caller's seed untouched.
  seed = drawn;
  return true;
}

} // namespace bidclean
