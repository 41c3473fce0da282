// Bit counts against a bit-by-bit count, over lengths and byte offsets that
// cover whole words, partial words and odd tails.
#include "core/bits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace pelmo::core;

namespace {

// Bit i sits in byte i / 8 at position i % 8, lowest bit first: bit 10 is read from byte 1 after a
// shift by 2.
std::size_t naive(const std::uint8_t* bytes, std::size_t nbits) {
  std::size_t c = 0;
  for (std::size_t i = 0; i < nbits; ++i) c += (bytes[i / 8] >> (i % 8)) & 1u;
  return c;
}

}  // namespace

TEST(Bits, CountsEqualABitByBitCount) {
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> a(40), b(40);
  for (auto& w : a) w = rng();
  for (auto& w : b) w = rng() & rng();  // sparser
  // An all-clear and an all-set word put both extremes, 0 and 64 bits, into the longer runs.
  a[3] = 0;
  a[4] = ~std::uint64_t{0};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(a.data());
  for (std::size_t words : {0u, 1u, 3u, 7u, 40u})
    EXPECT_EQ(popcount_words(a.data(), words), naive(bytes, words * 64)) << words;
  // Odd offsets start the count off a word boundary; the furthest read ends at byte 205 of 320.
  for (std::size_t offset : {0u, 1u, 5u})
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 200u})
      EXPECT_EQ(popcount_bytes(bytes + offset, n), naive(bytes + offset, n * 8)) << offset << " " << n;
  for (std::size_t nbits : {0u, 1u, 63u, 64u, 65u, 1000u, 2560u}) {
    // 320 bytes hold the 2560 bits of the longest case. A bit is set here exactly where both
    // inputs have it clear.
    std::vector<std::uint8_t> neither(320);
    const auto* ba = reinterpret_cast<const std::uint8_t*>(a.data());
    const auto* bb = reinterpret_cast<const std::uint8_t*>(b.data());
    for (std::size_t i = 0; i < neither.size(); ++i) neither[i] = static_cast<std::uint8_t>(~(ba[i] | bb[i]));
    EXPECT_EQ(count_clear_in_both(a.data(), b.data(), nbits), naive(neither.data(), nbits)) << nbits;
  }
}
