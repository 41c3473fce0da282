#pragma once
// RowMask: the rows a selection keeps, one bit per row, and the kernels that
// copy the kept elements of a buffer out in row order (compaction) without a
// branch or a position list per row: vector instructions where the processor
// has them, every copy giving the same result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/isa.h"
#include "core/rowvec.h"

namespace pelmo::core {

// For each 4-bit mask, the 32-bit lanes of a 256-bit permute that move its
// kept 64-bit elements to the front, in order.
inline constexpr std::array<std::array<std::int32_t, 8>, 16> kPackLanes = [] {
  std::array<std::array<std::int32_t, 8>, 16> t{};
  for (int m = 0; m < 16; ++m) {
    int o = 0;
    for (int j = 0; j < 4; ++j)
      if (m & (1 << j)) t[m][o++] = 2 * j, t[m][o++] = 2 * j + 1;
    while (o < 8) t[m][o++] = 0;
  }
  return t;
}();

struct RowMask {
  RowVec<std::uint64_t> words;  // bit r % 64 of word r / 64 keeps row r; bits past len are clear
  // Kept rows before each word: where a word's kept rows begin in the
  // compacted copy. Worked out once with the words, so that the copies of
  // many columns through one mask place every word without counting again.
  RowVec<std::size_t> starts;
  std::size_t len = 0;    // rows
  std::size_t count = 0;  // kept rows

  // A row kept where its flag is nonzero.
  static RowMask from_flags(std::span<const std::uint8_t> flags, Isa isa = best_isa());
  // Bits already made (bits past len cleared here); counts them.
  static RowMask from_words(RowVec<std::uint64_t> words, std::size_t len);
  // Every row of n kept.
  static RowMask all(std::size_t n);
  // The rows of v[0..n) that are not NaN, or not equal to `missing`.
  static RowMask not_nan(const double* v, std::size_t n, Isa isa = best_isa());
  static RowMask not_nan(const float* v, std::size_t n);
  static RowMask not_equal(const std::int64_t* v, std::size_t n, std::int64_t missing);

  bool get(std::size_t r) const noexcept { return (words[r >> 6] >> (r & 63)) & 1u; }
  // The kept rows plus `offset`, ascending.
  RowVec<std::size_t> positions(std::size_t offset = 0) const;
};

// The kept elements of src (mask.len elements of `width` bytes: 1, 4 or 8),
// written in order to out, which has room for mask.count elements.
void compress(const void* src, std::size_t width, const RowMask& mask, void* out, Isa isa = best_isa());

// The kept rows' positions plus `base`, as 64-bit integers, in order.
void kept_positions(const RowMask& mask, std::int64_t base, std::int64_t* out, Isa isa = best_isa());

// The kept bits of src (mask.len bits, as RowMask words), in order, as
// words of mask.count bits.
RowVec<std::uint64_t> compress_bits(const std::uint64_t* src, const RowMask& mask);

}  // namespace pelmo::core
