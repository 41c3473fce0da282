/*
 * Counts bits with a 64-bit popcount over whole words and treats the leftover bytes or bits apart,
 * so no read goes past the data that holds counted bits.
 */
#include "core/bits.h"

#include <bit>
#include <cstring>

namespace pelmo::core {

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PELMO_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define PELMO_POPCNT_CLONES
#endif

PELMO_POPCNT_CLONES std::size_t popcount_words(const std::uint64_t* words, std::size_t n) noexcept {
  std::size_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c += static_cast<std::size_t>(std::popcount(words[i]));
  return c;
}

PELMO_POPCNT_CLONES std::size_t popcount_bytes(const std::uint8_t* bytes, std::size_t n) noexcept {
  std::size_t c = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // memcpy allows any alignment, and byte order is irrelevant because only the number of set
    // bits is kept.
    std::memcpy(&w, bytes + i, 8);
    c += static_cast<std::size_t>(std::popcount(w));
  }
  for (; i < n; ++i) c += static_cast<std::size_t>(std::popcount(bytes[i]));
  return c;
}

PELMO_POPCNT_CLONES std::size_t count_clear_in_both(const std::uint64_t* a, const std::uint64_t* b,
                                                    std::size_t bits) noexcept {
  std::size_t c = 0;
  const std::size_t full = bits / 64;
  for (std::size_t w = 0; w < full; ++w) c += static_cast<std::size_t>(std::popcount(~(a[w] | b[w])));
  // The partial word is read only when it holds counted bits. For bits = 70, full is 1 and the
  // mask is 63, keeping the low 6 bits; without it the complement would count the unused high
  // bits.
  if (bits % 64 != 0) {
    const std::uint64_t mask = (std::uint64_t{1} << (bits % 64)) - 1;
    c += static_cast<std::size_t>(std::popcount(~(a[full] | b[full]) & mask));
  }
  return c;
}

}  // namespace pelmo::core
