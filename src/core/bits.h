#pragma once
// Bit counts of bitmaps (validity words, Arrow null bitmaps). The build
// targets the baseline x86-64, which has no popcount instruction: these
// functions carry a clone for processors that have one, chosen at load time.

#include <cstddef>
#include <cstdint>

namespace pelmo::core {

// Set bits in n 64-bit words.
std::size_t popcount_words(const std::uint64_t* words, std::size_t n) noexcept;

// Set bits in n bytes at any alignment.
std::size_t popcount_bytes(const std::uint8_t* bytes, std::size_t n) noexcept;

// Among the first `bits` bits of a and b, those clear in both.
std::size_t count_clear_in_both(const std::uint64_t* a, const std::uint64_t* b, std::size_t bits) noexcept;

}  // namespace pelmo::core
