// Row masks and compaction. The vector copies store whole registers, so they
// run while a whole register still fits in the output; the rest of the rows
// take the portable copy.

#include "core/rowmask.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/bits.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define PELMO_X86_SIMD 1
#endif

namespace pelmo::core {

namespace {

// Eight flag bytes (nonzero keeps) as eight bits, byte j to bit j.
std::uint64_t pack8(const std::uint8_t* p) noexcept {
  std::uint64_t w;
  // The copy into a word allows any alignment of p. Putting byte j at bits 8j to 8j + 7 relies on
  // a little-endian machine.
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL, kHigh = 0x8080808080808080ULL;
  // Adding 0x7f to the low seven bits carries into bit 7 when any of them is set, and the OR with
  // w catches a byte whose only set bit is bit 7: 0x01 gives 0x80, 0x80 gives 0xff, 0x00 gives
  // 0x7f. A byte's sum is at most 0xfe, so nothing spills into the next byte.
  const std::uint64_t nonzero = (((w & kLow7) + kLow7) | w) & kHigh;  // high bit of each nonzero byte
  // After the shift, flag j stands at bit 8j. The multiplier has bits at 7, 14, .. 56, so its bit
  // 56 - 7j moves flag j to bit 56 + j. No two partial products share a bit, so no carry disturbs
  // the top byte.
  return ((nonzero >> 7) * 0x0102040810204080ULL) >> 56;
}

#if defined(__GNUC__) && defined(__x86_64__)
// Two versions of the function are built and the one the processor supports is picked at load
// time, so std::popcount can be a single instruction without requiring it of the whole build.
#define PELMO_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define PELMO_POPCNT_CLONES
#endif

// starts[w] = kept rows in words[0..w); returns the kept rows of all n words.
PELMO_POPCNT_CLONES std::size_t kept_before(const std::uint64_t* words, std::size_t n, std::size_t* starts) noexcept {
  std::size_t k = 0;
  for (std::size_t w = 0; w < n; ++w) {
    // Stored before the word's own count is added: words keeping 3, 0 and 5 rows give starts 0, 3,
    // 3 and a return value of 8.
    starts[w] = k;
    k += static_cast<std::size_t>(std::popcount(words[w]));
  }
  return k;
}

// Per group of bits of a word, the kept rows of the groups before it in the
// word: byte j of bytes_before(bits) counts the set bits of bytes 0 .. j - 1,
// and nibble j of nibble_counts(bits) the set bits of nibble j.
constexpr std::uint64_t nibble_counts(std::uint64_t bits) noexcept {
  // Each pair of bits becomes its own count (11 becomes 3 - 1 = 2), then neighbouring pairs are
  // added. A nibble's count is at most 4, so it fits its four bits.
  const std::uint64_t x = bits - ((bits >> 1) & 0x5555555555555555ULL);
  return (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
}
constexpr std::uint64_t bytes_before(std::uint64_t bits) noexcept {
  const std::uint64_t n = nibble_counts(bits);
  const std::uint64_t per_byte = (n + (n >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  // The product's byte j is the sum of counts 0 to j, and the shift moves it up to byte j + 1,
  // dropping the total of the whole word. For bits 0x0103 the byte counts are 2 and 1, so the
  // result reads 0, 2, 3, 3, .. from the lowest byte.
  return (per_byte * 0x0101010101010101ULL) << 8;  // each prefix at most 56: no carry between bytes
}

// The leading words whose copies may store whole registers of `lanes`
// elements: those after which the kept rows plus lanes - 1 more still fit.
std::size_t whole_store_words(const RowMask& mask, std::size_t lanes) noexcept {
  // Too few kept rows leave no room for even one whole register, and the unsigned mask.count -
  // lanes below would wrap around.
  if (mask.count < lanes) return 0;
  // The kept rows through word w are those before word w + 1: rising with w.
  const std::size_t* first = mask.starts.data() + std::min<std::size_t>(1, mask.words.size());
  const std::size_t* end = mask.starts.data() + mask.words.size();
  // With lanes 8, count 20 and starts 0, 5, 12, 15 the limit is 12, so two words qualify: a store
  // for word 1 begins at 12 at the latest and ends by 20. The last word never qualifies, since no
  // entry of starts follows it; the callers' portable copy always finishes the job.
  return static_cast<std::size_t>(std::upper_bound(first, end, mask.count - lanes) - first);
}

void pack_portable(const std::uint8_t* flags, std::size_t n, std::uint64_t* words) {
  for (std::size_t w = 0; w * 64 < n; ++w) {
    const std::size_t base = w * 64, m = std::min<std::size_t>(64, n - base);
    std::uint64_t bits = 0;
    std::size_t j = 0;
    // Whole groups of eight flags go through pack8, which reads eight bytes, so the rest are taken
    // singly. Bits past the last row stay 0.
    for (; j + 8 <= m; j += 8) bits |= pack8(flags + base + j) << j;
    for (; j < m; ++j) bits |= static_cast<std::uint64_t>(flags[base + j] != 0) << j;
    words[w] = bits;
  }
}

// Portable compaction: the kept rows of each word one by one, whole words
// at once.
template <class T>
std::size_t compress_portable(const T* src, const RowMask& mask, std::size_t from_word, std::size_t k, T* out) {
  // k has to equal the kept rows before from_word, which is mask.starts[from_word]. Only kept rows
  // are written, so this copy may run right up to the end of the output.
  for (std::size_t w = from_word; w < mask.words.size(); ++w) {
    std::uint64_t bits = mask.words[w];
    const std::size_t base = w * 64;
    if (bits == ~std::uint64_t{0}) {
      std::memcpy(out + k, src + base, 64 * sizeof(T));
      k += 64;
      continue;
    }
    // bits &= bits - 1 clears the lowest set bit, so the loop runs once per kept row, in row
    // order.
    for (; bits != 0; bits &= bits - 1) out[k++] = src[base + static_cast<std::size_t>(std::countr_zero(bits))];
  }
  return k;
}

#ifdef PELMO_X86_SIMD

__attribute__((target("avx2"))) void pack_avx2(const std::uint8_t* flags, std::size_t n, std::uint64_t* words) {
  const std::size_t whole = n / 64;
  const __m256i zero = _mm256_setzero_si256();
  for (std::size_t w = 0; w < whole; ++w) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags + w * 64));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags + w * 64 + 32));
    // The comparison marks zero bytes, hence the complement. The cast to 32 unsigned bits matters
    // for lo: a negative int widened to 64 bits would set all the upper bits, which belong to hi.
    const auto lo = static_cast<std::uint32_t>(~_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero)));
    const auto hi = static_cast<std::uint32_t>(~_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, zero)));
    words[w] = (static_cast<std::uint64_t>(hi) << 32) | lo;
  }
  // The last partial word goes to the portable loop, since a 32-byte load could read past the end
  // of the flags.
  if (n % 64 != 0) pack_portable(flags + whole * 64, n % 64, words + whole);
}

// The vector copies place each word's kept rows at the word's start and each
// group's at the start plus the kept rows of the groups before it in the
// word: no count runs from one word to the next, so the words are copied
// independently of each other.

__attribute__((target("avx512f"))) void compress8_avx512(const std::uint64_t* src, const RowMask& mask,
                                                         std::uint64_t* out) {
  const std::size_t whole = whole_store_words(mask, 8);
  for (std::size_t w = 0; w < whole; ++w) {
    const std::uint64_t bits = mask.words[w];
    if (bits == 0) continue;
    const std::uint64_t* s = src + w * 64;
    std::uint64_t* o = out + mask.starts[w];
    const std::uint64_t before = bytes_before(bits);
    // Each store writes eight elements, the kept rows followed by zeros, and the next store begins
    // right after the kept rows and overwrites those zeros. Groups and words must therefore go in
    // rising order: mask 00000101 writes two rows and six zeros, and the next group starts two
    // elements on.
    for (unsigned g = 0; g < 8; ++g) {
      const auto m = static_cast<__mmask8>(bits >> (g * 8));
      _mm512_storeu_si512(o + ((before >> (g * 8)) & 0xff),
                          _mm512_maskz_compress_epi64(m, _mm512_loadu_si512(s + g * 8)));
    }
  }
  // The portable copy resumes at the first kept row of word `whole`, also replacing zeros left by
  // the last vector store. The test keeps starts from being read when the mask has no words.
  if (whole < mask.words.size()) compress_portable(src, mask, whole, mask.starts[whole], out);
}

__attribute__((target("avx512f"))) void compress4_avx512(const std::uint32_t* src, const RowMask& mask,
                                                         std::uint32_t* out) {
  const std::size_t whole = whole_store_words(mask, 16);
  for (std::size_t w = 0; w < whole; ++w) {
    const std::uint64_t bits = mask.words[w];
    if (bits == 0) continue;
    const std::uint32_t* s = src + w * 64;
    std::uint32_t* o = out + mask.starts[w];
    const std::uint64_t before = bytes_before(bits);
    // A group of 16 rows spans two bytes of the mask, so the shift by g * 16 reads every second
    // prefix in `before`.
    for (unsigned g = 0; g < 4; ++g) {
      const auto m = static_cast<__mmask16>(bits >> (g * 16));
      _mm512_storeu_si512(o + ((before >> (g * 16)) & 0xff),
                          _mm512_maskz_compress_epi32(m, _mm512_loadu_si512(s + g * 16)));
    }
  }
  if (whole < mask.words.size()) compress_portable(src, mask, whole, mask.starts[whole], out);
}

__attribute__((target("avx2"))) void compress8_avx2(const std::uint64_t* src, const RowMask& mask,
                                                    std::uint64_t* out) {
  const std::size_t whole = whole_store_words(mask, 4);
  for (std::size_t w = 0; w < whole; ++w) {
    const std::uint64_t bits = mask.words[w];
    if (bits == 0) continue;
    const std::uint64_t* s = src + w * 64;
    std::uint64_t* o = out + mask.starts[w];
    // The prefixes go by byte but the groups by nibble, so both counts are needed. Group 3, for
    // instance, starts at the prefix of byte 1 plus the count of nibble 2.
    const std::uint64_t before = bytes_before(bits), nibbles = nibble_counts(bits);
    for (unsigned g = 0; g < 16; ++g) {
      const auto m = static_cast<unsigned>(bits >> (g * 4)) & 15u;
      // A byte's high nibble follows its low nibble's kept rows.
      const std::size_t at = ((before >> (g / 2 * 8)) & 0xff) + (g % 2 == 1 ? (nibbles >> ((g - 1) * 4)) & 15u : 0);
      // The permutation moves 32-bit lanes, so an entry holds eight indices, two for each 8-byte
      // row. Lanes past the kept rows are overwritten by later stores, as in compress8_avx512.
      const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPackLanes[m].data()));
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + g * 4));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + at), _mm256_permutevar8x32_epi32(v, lanes));
    }
  }
  if (whole < mask.words.size()) compress_portable(src, mask, whole, mask.starts[whole], out);
}

__attribute__((target("avx512f"))) void positions_avx512(const RowMask& mask, std::int64_t base, std::int64_t* out) {
  const std::size_t whole = whole_store_words(mask, 8);
  // The arguments run from the highest lane down, so lane j holds j, and adding the group's first
  // row number gives the row number of every lane.
  const __m512i lane = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  for (std::size_t w = 0; w < whole; ++w) {
    const std::uint64_t bits = mask.words[w];
    if (bits == 0) continue;
    std::int64_t* o = out + mask.starts[w];
    const std::uint64_t before = bytes_before(bits);
    for (unsigned g = 0; g < 8; ++g) {
      const auto m = static_cast<__mmask8>(bits >> (g * 8));
      const __m512i at = _mm512_add_epi64(_mm512_set1_epi64(base + static_cast<std::int64_t>(w * 64 + g * 8)), lane);
      _mm512_storeu_si512(o + ((before >> (g * 8)) & 0xff), _mm512_maskz_compress_epi64(m, at));
    }
  }
  std::size_t k = whole < mask.words.size() ? mask.starts[whole] : 0;
  for (std::size_t w = whole; w < mask.words.size(); ++w)
    for (std::uint64_t bits = mask.words[w]; bits != 0; bits &= bits - 1)
      out[k++] = base + static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
}

__attribute__((target("avx2"))) void not_nan_avx2(const double* v, std::size_t n, std::uint64_t* words) {
  // Only whole words are filled; RowMask::not_nan does the remaining n % 64 rows with fill_words.
  for (std::size_t w = 0; w < n / 64; ++w) {
    std::uint64_t bits = 0;
    for (unsigned g = 0; g < 16; ++g) {
      const __m256d x = _mm256_loadu_pd(v + w * 64 + g * 4);
      // An ordered comparison of a value with itself is false only for NaN, so each of the four
      // mask bits says whether its row is present.
      bits |= static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(x, x, _CMP_ORD_Q))) << (g * 4);
    }
    words[w] = bits;
  }
}

__attribute__((target("avx512f"))) void not_nan_avx512(const double* v, std::size_t n, std::uint64_t* words) {
  for (std::size_t w = 0; w < n / 64; ++w) {
    std::uint64_t bits = 0;
    for (unsigned g = 0; g < 8; ++g) {
      const __m512d x = _mm512_loadu_pd(v + w * 64 + g * 8);
      bits |= static_cast<std::uint64_t>(_mm512_cmp_pd_mask(x, x, _CMP_ORD_Q)) << (g * 8);
    }
    words[w] = bits;
  }
}

#endif  // PELMO_X86_SIMD

// Words of n rows, bit j of word w set where keep(w * 64 + j), from word `from` on.
template <class Keep>
void fill_words(std::size_t n, std::size_t from, std::uint64_t* words, Keep keep) {
  for (std::size_t w = from; w * 64 < n; ++w) {
    const std::size_t base = w * 64, m = std::min<std::size_t>(64, n - base);
    std::uint64_t bits = 0;
    for (std::size_t j = 0; j < m; ++j) bits |= static_cast<std::uint64_t>(keep(base + j)) << j;
    words[w] = bits;
  }
}

}  // namespace

RowMask RowMask::from_flags(std::span<const std::uint8_t> flags, Isa isa) {
  const std::size_t n = flags.size();
  RowVec<std::uint64_t> words((n + 63) / 64);
#ifdef PELMO_X86_SIMD
  // Flags have a single vector form, which serves every level from Avx2 up. The processor is not
  // checked here: isa has to be a level it supports.
  if (isa >= Isa::Avx2) {
    pack_avx2(flags.data(), n, words.data());
    return from_words(std::move(words), n);
  }
#endif
  pack_portable(flags.data(), n, words.data());
  return from_words(std::move(words), n);
}

RowMask RowMask::from_words(RowVec<std::uint64_t> words, std::size_t len) {
  RowMask m;
  m.words = std::move(words);
  m.words.resize((len + 63) / 64);
  // Bits past the last row are cleared, since they would be counted as kept and make the copies
  // read beyond the source. With len 70 the second word keeps its low 6 bits. A nonzero remainder
  // also means there is at least one word, so back() is valid.
  if (len % 64 != 0) m.words.back() &= (std::uint64_t{1} << (len % 64)) - 1;
  m.len = len;
  m.starts.resize(m.words.size());
  m.count = kept_before(m.words.data(), m.words.size(), m.starts.data());
  return m;
}

RowMask RowMask::all(std::size_t n) {
  // The all-ones last word is trimmed to n rows by from_words.
  return from_words(RowVec<std::uint64_t>((n + 63) / 64, ~std::uint64_t{0}), n);
}

RowMask RowMask::not_nan(const double* v, std::size_t n, Isa isa) {
  RowVec<std::uint64_t> words((n + 63) / 64);
  std::size_t from = 0;
#ifdef PELMO_X86_SIMD
  if (isa >= Isa::Avx2) {
    (isa == Isa::Avx512 ? not_nan_avx512 : not_nan_avx2)(v, n, words.data());
    from = n / 64;
  }
#endif
  // Starts at the first word the vector code did not fill, which is none when n is a multiple of
  // 64. The self-comparison needs IEEE NaN rules, so a build with -ffast-math would break it.
  fill_words(n, from, words.data(), [v](std::size_t i) { return v[i] == v[i]; });
  return from_words(std::move(words), n);
}

RowMask RowMask::not_nan(const float* v, std::size_t n) {
  RowVec<std::uint64_t> words((n + 63) / 64);
  fill_words(n, 0, words.data(), [v](std::size_t i) { return v[i] == v[i]; });
  return from_words(std::move(words), n);
}

RowMask RowMask::not_equal(const std::int64_t* v, std::size_t n, std::int64_t missing) {
  RowVec<std::uint64_t> words((n + 63) / 64);
  fill_words(n, 0, words.data(), [v, missing](std::size_t i) { return v[i] != missing; });
  return from_words(std::move(words), n);
}

RowVec<std::size_t> RowMask::positions(std::size_t offset) const {
  RowVec<std::size_t> out(count);
  std::size_t k = 0;
  for (std::size_t w = 0; w < words.size(); ++w)
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
      out[k++] = offset + w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
  return out;
}

void compress(const void* src, std::size_t width, const RowMask& mask, void* out, Isa isa) {
  if (mask.count == 0) return;
  // Elements are moved as unsigned integers of their width, so doubles, NaN payloads included,
  // keep their exact bits.
  if (width == 8) {
    const auto* s = static_cast<const std::uint64_t*>(src);
    auto* o = static_cast<std::uint64_t*>(out);
#ifdef PELMO_X86_SIMD
    if (isa == Isa::Avx512) return static_cast<void>(compress8_avx512(s, mask, o));
    if (isa == Isa::Avx2) return static_cast<void>(compress8_avx2(s, mask, o));
#endif
    compress_portable(s, mask, 0, 0, o);
  } else if (width == 4) {
    const auto* s = static_cast<const std::uint32_t*>(src);
    auto* o = static_cast<std::uint32_t*>(out);
#ifdef PELMO_X86_SIMD
    // Four-byte elements have a vector copy for Avx512 alone; Avx2 takes the portable one.
    if (isa == Isa::Avx512) return static_cast<void>(compress4_avx512(s, mask, o));
#endif
    compress_portable(s, mask, 0, 0, o);
  } else {
    // Every width other than 8 and 4 is copied as one byte a row.
    compress_portable(static_cast<const std::uint8_t*>(src), mask, 0, 0, static_cast<std::uint8_t*>(out));
  }
}

void kept_positions(const RowMask& mask, std::int64_t base, std::int64_t* out, Isa isa) {
#ifdef PELMO_X86_SIMD
  if (isa == Isa::Avx512) return positions_avx512(mask, base, out);
#endif
  std::size_t k = 0;
  for (std::size_t w = 0; w < mask.words.size(); ++w) {
    const auto at = base + static_cast<std::int64_t>(w * 64);
    for (std::uint64_t bits = mask.words[w]; bits != 0; bits &= bits - 1)
      out[k++] = at + std::countr_zero(bits);
  }
}

RowVec<std::uint64_t> compress_bits(const std::uint64_t* src, const RowMask& mask) {
  // The words must start at zero because the loop only ORs bits in. Kept row k lands in bit k % 64
  // of word k / 64, so the 65th goes to bit 0 of word 1.
  RowVec<std::uint64_t> out((mask.count + 63) / 64, 0);
  std::size_t k = 0;
  for (std::size_t w = 0; w < mask.words.size(); ++w) {
    const std::uint64_t s = src[w];
    for (std::uint64_t bits = mask.words[w]; bits != 0; bits &= bits - 1, ++k)
      out[k / 64] |= ((s >> std::countr_zero(bits)) & 1u) << (k % 64);
  }
  return out;
}

}  // namespace pelmo::core
