// Row choices of the missing-value methods; each reads a column once, in
// place, through a typed loop.

#include "core/column/missing.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "core/error.h"
#include "core/numeric.h"
#include "core/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelmo::core {

namespace {

// Calls f(i, present) for every row of the column, in row order.
template <class F>
void for_each_presence(const Column& column, F&& f) {
  column.visit([&](const auto& c) {
    using T = std::decay_t<decltype(c)>;
    const std::size_t n = c.values.size();
    if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>) {
      const auto* v = c.values.data();
      // Only NaN differs from itself, so this test finds a NaN of any bit pattern without a
      // library call.
      for (std::size_t i = 0; i < n; ++i) f(i, v[i] == v[i]);
    } else if constexpr (std::is_same_v<T, DatetimeCol>) {
      const auto* v = c.values.data();
      for (std::size_t i = 0; i < n; ++i) f(i, v[i] != NaT);
    } else {
      const Validity& val = c.validity;
      if (val.is_absent()) {
        for (std::size_t i = 0; i < n; ++i) f(i, true);
      } else {
        const Bitmap& bm = *val.bitmap();
        for (std::size_t i = 0; i < n; ++i) f(i, bm.get(i));
      }
    }
  });
}

// Flags of float64 rows from a test of two values at a time, returning all
// lanes set where it holds: 16 rows per step, their 64-bit lane masks packed
// down to one byte each (0 or 1; 1 - that when `invert`). Returns the number
// of rows written (a multiple of 16); the caller does the rest one by one.
// Without SSE2 it writes nothing.
template <class Test>
std::size_t pair_flags(const double* v, std::uint8_t* out, std::size_t n, bool invert, Test test) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Takes four rows to four 32-bit masks in row order. Shuffle 0x08 moves the 32-bit lanes 0 and 2
  // into the low half, one from each 64-bit mask, and the unpack joins the two halves.
  auto four = [&](const double* p) {
    const __m128i a = _mm_castpd_si128(test(_mm_loadu_pd(p)));
    const __m128i b = _mm_castpd_si128(test(_mm_loadu_pd(p + 2)));
    // The low 32 bits of each 64-bit mask, four of them side by side.
    return _mm_unpacklo_epi64(_mm_shuffle_epi32(a, 0x08), _mm_shuffle_epi32(b, 0x08));
  };
  const __m128i one = _mm_set1_epi8(1);
  for (; i + 16 <= n; i += 16) {
    // These packs saturate as signed numbers, so a mask of -1 stays -1 and 0 stays 0 at each
    // narrower width. Sixteen rows end as bytes of 0xFF or 0x00, still in row order.
    const __m128i lo = _mm_packs_epi32(four(v + i), four(v + i + 4));
    const __m128i hi = _mm_packs_epi32(four(v + i + 8), four(v + i + 12));
    const __m128i bytes = _mm_packs_epi16(lo, hi);
    // andnot complements its first operand, so with `invert` a mask byte 0xFF becomes 0 and 0x00
    // becomes 1.
    const __m128i flags = invert ? _mm_andnot_si128(bytes, one) : _mm_and_si128(bytes, one);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), flags);
  }
#else
  (void)v, (void)out, (void)n, (void)invert, (void)test;
#endif
  // With n = 35 the loop writes 32 flags and returns 32, leaving three rows to the caller. Below
  // 16 rows it writes nothing.
  return i;
}

enum class Ends : std::uint8_t { Both, Left, Right, Neither };

Ends parse_inclusive(std::string_view text) {
  if (text == "both") return Ends::Both;
  if (text == "left") return Ends::Left;
  if (text == "right") return Ends::Right;
  if (text == "neither") return Ends::Neither;
  throw PelmoError::value("between: inclusive must be 'both', 'left', 'right' or 'neither', got " +
                          debug_quote(text));
}

// Whether each bound is included is fixed at compile time, so the row loops carry no such choice.
// A NaN value or bound makes its comparison false, and lo > hi lets no row through.
template <bool LeftIn, bool RightIn>
bool inside(double x, double lo, double hi) noexcept {
  const bool a = LeftIn ? lo <= x : lo < x;
  const bool b = RightIn ? x <= hi : x < hi;
  return a && b;
}

// One copy is built for each of the four kinds of interval, chosen once in between(). For str and
// datetime the visitor writes no flags, so between() must refuse those dtypes before it calls
// this.
template <bool LeftIn, bool RightIn>
RowVec<std::uint8_t> between_flags(const Column& column, double lo, double hi) {
  const std::size_t n = column.len();
  RowVec<std::uint8_t> out(n);
  column.visit([&](const auto& c) {
    using T = std::decay_t<decltype(c)>;
    if constexpr (!std::is_same_v<T, StrCol> && !std::is_same_v<T, DatetimeCol>) {
      const auto* v = c.values.data();
      if constexpr (std::is_same_v<T, F64Col>) {
        std::size_t i = 0;
#if defined(__SSE2__)
        const __m128d l = _mm_set1_pd(lo), h = _mm_set1_pd(hi);
        // This must agree with inside(), which finishes the last rows. Both use ordered
        // comparisons, so a NaN row gives 0 whichever loop reaches it.
        i = pair_flags(v, out.data(), n, false, [&](__m128d x) {
          const __m128d a = LeftIn ? _mm_cmple_pd(l, x) : _mm_cmplt_pd(l, x);
          const __m128d b = RightIn ? _mm_cmple_pd(x, h) : _mm_cmplt_pd(x, h);
          return _mm_and_pd(a, b);
        });
#endif
        for (; i < n; ++i) out[i] = inside<LeftIn, RightIn>(v[i], lo, hi);
      } else if constexpr (std::is_same_v<T, F32Col>) {
        // NaN compares false with both bounds.
        for (std::size_t i = 0; i < n; ++i) out[i] = inside<LeftIn, RightIn>(static_cast<double>(v[i]), lo, hi);
      } else {
        const Validity& val = c.validity;
        // A missing row gives 0 whatever value is stored under it. Integers are compared after
        // conversion to double, so an int64 of 2^53 + 1 is tested as 2^53.
        for (std::size_t i = 0; i < n; ++i)
          out[i] = val.is_valid(i) && inside<LeftIn, RightIn>(static_cast<double>(v[i]), lo, hi);
      }
    }
  });
  return out;
}

}  // namespace

RowVec<std::uint8_t> nan_flags(std::span<const double> values, bool missing) {
  const std::size_t n = values.size();
  const double* v = values.data();
  RowVec<std::uint8_t> out(n);
  std::size_t i = 0;
#if defined(__SSE2__)
  // The unordered comparison of x with itself sets a lane exactly where x is NaN. The flags are
  // inverted when the caller asks for the values that are not NaN.
  i = pair_flags(v, out.data(), n, !missing, [](__m128d x) { return _mm_cmpunord_pd(x, x); });
#endif
  // Gives the same result as the vector part: with `missing` clear, a NaN compares true with false
  // and gets 0, and a number gets 1.
  for (; i < n; ++i) out[i] = (v[i] != v[i]) == missing ? 1 : 0;
  return out;
}

RowVec<std::uint8_t> fill_keep_flags(const Column& column, std::optional<std::uint64_t> limit) {
  RowVec<std::uint8_t> keep(column.len());
  // No limit is stored as the largest 64-bit count, which no column has rows enough to use up, so
  // the loop needs no separate case.
  std::uint64_t left = limit.value_or(std::numeric_limits<std::uint64_t>::max());
  for_each_presence(column, [&](std::size_t i, bool present) {
    // Only missing rows use up the limit. With limit 2, the rows missing, present, missing,
    // missing get the flags 0, 1, 0, 1.
    if (present || left == 0) {
      keep[i] = 1;
    } else {
      keep[i] = 0;
      --left;
    }
  });
  return keep;
}

Column fill_float(const Column& column, double value, std::optional<std::uint64_t> limit) {
  return column.visit([&](const auto& c) -> Column {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>) {
      using E = std::decay_t<decltype(c.values[0])>;
      const E x = static_cast<E>(value);
      const E* v = c.values.data();
      const std::size_t n = c.values.size();
      RowVec<E> out(n);
      if (!limit) {
        for (std::size_t i = 0; i < n; ++i) out[i] = v[i] != v[i] ? x : v[i];
      } else {
        std::uint64_t left = *limit;
        for (std::size_t i = 0; i < n; ++i) {
          // The count falls only on a row that is really filled, and it stops at 0, so the
          // unsigned subtraction cannot wrap. With limit 1, the rows NaN, 2, NaN become x, 2, NaN.
          const bool fill = v[i] != v[i] && left != 0;
          left -= fill ? 1 : 0;
          out[i] = fill ? x : v[i];
        }
      }
      T r;
      r.values = Buffer<E>(std::move(out));
      return Column(std::move(r));
    } else {
      return column;
    }
  });
}

Column between(const Column& column, double left, double right, std::string_view inclusive) {
  const DType d = column.dtype();
  if (d == DType::Str || d == DType::Datetime)
    throw PelmoError::type("a numeric operation is not supported on a " + dtype_str(d) + " column");
  // An unknown text throws inside parse_inclusive, so leaving the switch means that both ends are
  // excluded.
  switch (parse_inclusive(inclusive)) {
    case Ends::Both:
      return Column::bool_(between_flags<true, true>(column, left, right));
    case Ends::Left:
      return Column::bool_(between_flags<true, false>(column, left, right));
    case Ends::Right:
      return Column::bool_(between_flags<false, true>(column, left, right));
    case Ends::Neither:
      break;
  }
  return Column::bool_(between_flags<false, false>(column, left, right));
}

RowMask present_mask(const Column& column) {
  return column.visit([&](const auto& c) -> RowMask {
    using T = std::decay_t<decltype(c)>;
    const std::size_t n = c.values.size();
    if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>) {
      return RowMask::not_nan(c.values.data(), n);
    } else if constexpr (std::is_same_v<T, DatetimeCol>) {
      return RowMask::not_equal(c.values.data(), n, NaT);
    } else {
      const Bitmap* bm = c.validity.bitmap();
      if (bm == nullptr) return RowMask::all(n);
      // The mask gets its own copy of the words, because dropna_mask may change them in place
      // while the column still uses its bitmap.
      return RowMask::from_words(copy_rows(bm->words.data(), bm->words.data() + Bitmap::words_for(n)), n);
    }
  });
}

bool parse_dropna_how(std::string_view how) {
  if (how == "any") return false;
  if (how == "all") return true;
  throw PelmoError::value("dropna: invalid `how` " + debug_quote(how) + " (expected 'any' or 'all')");
}

RowMask dropna_mask(std::span<const Column> columns, std::size_t height, bool all) {
  // A row is kept when present in every column (any) or in some (all); a
  // bool, integer or str column without a validity is present throughout.
  std::optional<RowMask> acc;
  for (const Column& c : columns) {
    // A null pointer does not mean that all rows are present. Such a column goes on to
    // present_mask, which looks for missing values among the values themselves.
    const Validity* v = c.validity();
    if (v != nullptr && v->is_absent()) {
      // With `all`, one complete column is enough to keep every row, so the other columns need not
      // be read. Otherwise a complete column cannot drop a row and is skipped.
      if (all) return RowMask::all(height);
      continue;
    }
    RowMask m = present_mask(c);
    if (!acc) {
      acc = std::move(m);
      continue;
    }
    // Combines the rows a whole word at a time. For the row bits 1010 and 0110, `all` keeps 1110
    // and the other mode keeps 0010.
    for (std::size_t w = 0; w < m.words.size(); ++w) acc->words[w] = all ? acc->words[w] | m.words[w] : acc->words[w] & m.words[w];
  }
  // Reached without a mask when there are no columns, or when each of them is complete and `all`
  // is clear.
  if (!acc) return RowMask::all(height);
  return RowMask::from_words(std::move(acc->words), height);
}

}  // namespace pelmo::core
