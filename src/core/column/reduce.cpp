// Whole-column reductions. The dtype is dispatched once per call; the loops
// read the column's own buffer. A skipped row adds -0.0 (multiplies by 1.0),
// which leaves every running value unchanged to the bit, so the loops need no
// branch and still equal a loop over the present values alone.

#include "core/column/reduce.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/bits.h"
#include "core/column/selection.h"
#include "core/dtype.h"
#include "core/error.h"
#include "core/fxhash.h"
#include "core/numeric.h"
#include "core/pairwise.h"
#include "core/rescale.h"
#include "core/rowmask.h"
#include "core/stats.h"

namespace pelmo::core::reduce {

namespace {

// Whole-buffer integer kernels: order-free (wrapping sums, extremes), so the
// compiler may run them several lanes wide; on x86-64 an AVX2 copy is chosen
// at load time where the processor has it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PELMO_VECTOR_CLONES __attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
#define PELMO_VECTOR_CLONES
#endif

// The wrapping sum of n values and the OR of their magnitudes (x ^ (x >> 63):
// |x| or |x| - 1).
PELMO_VECTOR_CLONES void sum_mag_i64(const std::int64_t* v, std::size_t n, std::uint64_t& sum, std::uint64_t& mag) {
  std::uint64_t s = 0, m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s += static_cast<std::uint64_t>(v[i]);
    m |= static_cast<std::uint64_t>(v[i] < 0 ? ~v[i] : v[i]);
  }
  sum = s;
  mag = m;
}
PELMO_VECTOR_CLONES void sum_mag_i32(const std::int32_t* v, std::size_t n, std::uint64_t& sum, std::uint64_t& mag) {
  std::uint64_t s = 0, m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<std::int64_t>(v[i]);
    s += static_cast<std::uint64_t>(x);
    m |= static_cast<std::uint64_t>(x < 0 ? ~x : x);
  }
  sum = s;
  mag = m;
}
// The largest (Max) or smallest of n >= 1 values. Eight lanes: two vector
// registers' worth of independent chains. Inlined into each clone below so
// that every copy is vectorised for its own target.
template <class T, bool Max>
[[gnu::always_inline]] inline T extreme_in_lanes(const T* v, std::size_t n) {
  const auto better = [](T x, T y) { return Max ? x > y : x < y; };
  T lane[8];
  for (auto& l : lane) l = v[0];
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t l = 0; l < 8; ++l) lane[l] = better(v[i + l], lane[l]) ? v[i + l] : lane[l];
  for (; i < n; ++i) lane[0] = better(v[i], lane[0]) ? v[i] : lane[0];
  T b = lane[0];
  for (std::size_t l = 1; l < 8; ++l) b = better(lane[l], b) ? lane[l] : b;
  return b;
}
PELMO_VECTOR_CLONES std::int64_t max_i64(const std::int64_t* v, std::size_t n) {
  return extreme_in_lanes<std::int64_t, true>(v, n);
}
PELMO_VECTOR_CLONES std::int64_t min_i64(const std::int64_t* v, std::size_t n) {
  return extreme_in_lanes<std::int64_t, false>(v, n);
}
PELMO_VECTOR_CLONES std::int32_t max_i32(const std::int32_t* v, std::size_t n) {
  return extreme_in_lanes<std::int32_t, true>(v, n);
}
PELMO_VECTOR_CLONES std::int32_t min_i32(const std::int32_t* v, std::size_t n) {
  return extreme_in_lanes<std::int32_t, false>(v, n);
}
// The first position of the largest (Max) or smallest value from `first` on
// (a present value; a float NaN is never better and never equal), in one
// pass: each block's extreme in vector lanes that start from the best so
// far, the first block that holds a strictly better value, then its first
// row holding that value (the earliest of tied rows, -0.0 tying 0.0).
template <bool Max, class E>
[[gnu::always_inline]] inline std::size_t arg_best_in_blocks(const E* v, std::size_t n, std::size_t first) {
  // Thirty-two lanes: several vectors whose chains run side by side. A
  // block's lanes are folded into one value only when one of them beats the
  // best so far, which after the first blocks of most columns is rare.
  constexpr std::size_t kBlock = 2048, kLanes = 32;
  const auto better = [](E x, E y) { return Max ? x > y : x < y; };
  E best = v[first];
  std::size_t block = first;
  for (std::size_t s = first; s < n; s += kBlock) {
    const std::size_t m = std::min(kBlock, n - s);
    E lane[kLanes];
    for (auto& l : lane) l = best;
    std::size_t i = 0;
    for (; i + kLanes <= m; i += kLanes)
      for (std::size_t l = 0; l < kLanes; ++l) lane[l] = better(v[s + i + l], lane[l]) ? v[s + i + l] : lane[l];
    for (; i < m; ++i) lane[0] = better(v[s + i], lane[0]) ? v[s + i] : lane[0];
    int beats = 0;  // a count vectorises where a bool does not
    for (std::size_t l = 0; l < kLanes; ++l) beats += better(lane[l], best) ? 1 : 0;
    if (beats == 0) continue;
    E b = lane[0];
    for (std::size_t l = 1; l < kLanes; ++l) b = better(lane[l], b) ? lane[l] : b;
    best = b, block = s;
  }
  std::size_t i = block;
  while (!(v[i] == best)) ++i;
  return i;
}
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PELMO_WIDE_VECTOR_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"), optimize("O3")))
#else
#define PELMO_WIDE_VECTOR_CLONES
#endif
template <bool Max>
PELMO_WIDE_VECTOR_CLONES std::size_t arg_best_i64(const std::int64_t* v, std::size_t n) {
  return arg_best_in_blocks<Max>(v, n, 0);
}
template <bool Max>
PELMO_WIDE_VECTOR_CLONES std::size_t arg_best_f64(const double* v, std::size_t n, std::size_t first) {
  return arg_best_in_blocks<Max>(v, n, first);
}
template <bool Max>
PELMO_WIDE_VECTOR_CLONES std::size_t arg_best_f32(const float* v, std::size_t n, std::size_t first) {
  return arg_best_in_blocks<Max>(v, n, first);
}

// Whether some of n values equals x.
PELMO_VECTOR_CLONES bool any_eq_i32(const std::int32_t* v, std::size_t n, std::int32_t x) {
  std::int32_t hits = 0;  // a count of the lane width vectorises where a bool does not
  for (std::size_t i = 0; i < n; ++i) hits += v[i] == x ? 1 : 0;
  return hits != 0;
}

// The first position holding x (n when none), a block at a time.
std::size_t first_eq(const std::int32_t* v, std::size_t n, std::int32_t x) {
  constexpr std::size_t kStep = 1024;
  for (std::size_t start = 0; start < n; start += kStep) {
    const std::size_t m = std::min(kStep, n - start);
    if (any_eq_i32(v + start, m, x))
      for (std::size_t i = start; i < start + m; ++i)
        if (v[i] == x) return i;
  }
  return n;
}

// Calls f(x) for every row of the float view, in row order, a missing row as
// NaN; a str column has no numbers and calls nothing.
template <class F>
void each_view(const Column& column, F&& f) {
  column.visit([&](const auto& c) {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>) {
      return;
    } else if constexpr (std::is_same_v<T, F64Col>) {
      for (const double x : c.values.view()) f(x);
    } else if constexpr (std::is_same_v<T, F32Col>) {
      for (const float x : c.values.view()) f(static_cast<double>(x));
    } else if constexpr (std::is_same_v<T, DatetimeCol>) {
      for (const std::int64_t x : c.values.view()) f(x == NaT ? kNaN64 : static_cast<double>(x));
    } else {
      const auto v = c.values.view();
      if (c.validity.is_absent()) {
        for (const auto x : v) f(static_cast<double>(x));
      } else {
        const Bitmap& bm = *c.validity.bitmap();
        for (std::size_t i = 0; i < v.size(); ++i) f(bm.get(i) ? static_cast<double>(v[i]) : kNaN64);
      }
    }
  });
}

// Integers and float32 widened to float64, several lanes at a time where the
// processor has the instructions (int64 needs AVX-512DQ).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PELMO_WIDEN_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"), optimize("O3")))
#else
#define PELMO_WIDEN_CLONES
#endif
template <class E>
[[gnu::always_inline]] inline void widen_in_lanes(const E* v, std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(v[i]);
}
PELMO_WIDEN_CLONES void widen(const std::int64_t* v, std::size_t n, double* out) { widen_in_lanes(v, n, out); }
PELMO_WIDEN_CLONES void widen(const std::int32_t* v, std::size_t n, double* out) { widen_in_lanes(v, n, out); }
PELMO_WIDEN_CLONES void widen(const float* v, std::size_t n, double* out) { widen_in_lanes(v, n, out); }

// Calls f(x, m) for consecutive blocks x[0..m) of the float view, in row
// order (a missing row as NaN): a float64 column's own values, any other
// column widened a block at a time.
template <class F>
void each_view_block(const Column& column, F&& f) {
  constexpr std::size_t kBlockRows = 2048;  // a multiple of 64: whole validity words
  column.visit([&](const auto& c) {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, F64Col>) {
      const auto v = c.values.view();
      for (std::size_t s = 0; s < v.size(); s += kBlockRows) f(v.data() + s, std::min(kBlockRows, v.size() - s));
    } else if constexpr (!std::is_same_v<T, StrCol>) {
      const auto v = c.values.view();
      double block[kBlockRows];
      for (std::size_t s = 0; s < v.size(); s += kBlockRows) {
        const std::size_t m = std::min(kBlockRows, v.size() - s);
        if constexpr (std::is_same_v<T, DatetimeCol>) {
          for (std::size_t i = 0; i < m; ++i) block[i] = v[s + i] == NaT ? kNaN64 : static_cast<double>(v[s + i]);
        } else if constexpr (std::is_same_v<T, BoolCol>) {
          for (std::size_t i = 0; i < m; ++i) block[i] = static_cast<double>(v[s + i]);
        } else {
          widen(v.data() + s, m, block);
        }
        if constexpr (!std::is_same_v<T, F32Col> && !std::is_same_v<T, DatetimeCol>) {
          if (const Bitmap* bm = c.validity.bitmap()) {
            // The missing rows: the clear bits of the block's words.
            for (std::size_t w = 0; w * 64 < m; ++w) {
              std::uint64_t missing = ~bm->words[s / 64 + w];
              if (m - w * 64 < 64) missing &= Bitmap::low_mask(m - w * 64);
              for (; missing != 0; missing &= missing - 1)
                block[w * 64 + static_cast<std::size_t>(std::countr_zero(missing))] = kNaN64;
            }
          }
        }
        f(static_cast<const double*>(block), m);
      }
    }
  });
}

// Calls f(x) for every present value of the float view, in row order.
template <class F>
void each_present(const Column& column, F&& f) {
  each_view(column, [&](double x) {
    if (!std::isnan(x)) f(x);
  });
}

[[noreturn]] void refuse_non_numeric(DType d) {
  throw PelmoError::type("a numeric operation is not supported on a " + dtype_str(d) + " column");
}

// Integer columns (bool, int32, int64) as wrapping int64 over present rows.
template <bool Product, class Step>
std::int64_t int_fold(const Column& column, std::int64_t start, Step&& step) {
  return column.visit([&](const auto& c) -> std::int64_t {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, BoolCol> || std::is_same_v<T, I64Col> || std::is_same_v<T, I32Col>) {
      std::int64_t acc = start;
      const auto v = c.values.view();
      if (c.validity.is_absent()) {
        // Wrapping addition and multiplication are associative: four lanes.
        std::int64_t lane[4] = {start, Product ? 1 : 0, Product ? 1 : 0, Product ? 1 : 0};
        std::size_t i = 0;
        for (; i + 4 <= v.size(); i += 4)
          for (std::size_t l = 0; l < 4; ++l) lane[l] = step(lane[l], static_cast<std::int64_t>(v[i + l]));
        for (; i < v.size(); ++i) lane[0] = step(lane[0], static_cast<std::int64_t>(v[i]));
        return step(step(lane[0], lane[1]), step(lane[2], lane[3]));
      }
      for (std::size_t i = 0; i < v.size(); ++i)
        if (c.validity.is_valid(i)) acc = step(acc, static_cast<std::int64_t>(v[i]));
      return acc;
    } else {
      return start;
    }
  });
}

// Bit r set where x[r] is NaN, for r below n (n <= 64).
inline std::uint64_t nan_bits(const double* x, std::size_t n) noexcept {
  std::uint64_t b = 0;
  std::size_t r = 0;
#if defined(__SSE2__)
  for (; r + 2 <= n; r += 2) {
    const __m128d v = _mm_loadu_pd(x + r);
    b |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmpunord_pd(v, v))) << r;
  }
#endif
  for (; r < n; ++r) b |= static_cast<std::uint64_t>(std::isnan(x[r])) << r;
  return b;
}

// The sum of the present values of v[0..n) from `start`, in row order: a
// word of 64 rows without a NaN adds them all without a test, a word with
// gaps visits its present rows alone, so randomly placed gaps cost no
// mispredicted branch per row.
double f64_present_sum(const double* v, std::size_t n, double start) {
  double acc = start;
  std::size_t w = 0;
  for (; w + 64 <= n; w += 64) {
    const double* x = v + w;
    std::uint64_t missing = nan_bits(x, 64);
    if (missing == 0) {
      for (std::size_t j = 0; j < 64; ++j) acc += x[j];
      continue;
    }
    for (std::uint64_t present = ~missing; present != 0; present &= present - 1)
      acc += x[std::countr_zero(present)];
  }
  for (; w < n; ++w) acc += std::isnan(v[w]) ? -0.0 : v[w];
  return acc;
}

template <bool Product>
ScalarValue typed_fold(const Column& column) {
  const DType d = column.dtype();
  if (d == DType::Str || d == DType::Datetime) refuse_non_numeric(d);
  if (const auto* c = column.get_if<F64Col>()) {
    if constexpr (!Product) return f64_present_sum(c->values.data(), c->values.size(), 0.0);
    double acc = Product ? 1.0 : 0.0;
    for (const double x : c->values.view()) {
      if constexpr (Product)
        acc *= std::isnan(x) ? 1.0 : x;
      else
        acc += std::isnan(x) ? -0.0 : x;
    }
    return acc;
  }
  if (const auto* c = column.get_if<F32Col>()) {
    float acc = Product ? 1.0f : 0.0f;
    for (const float x : c->values.view()) {
      if constexpr (Product)
        acc *= std::isnan(x) ? 1.0f : x;
      else
        acc += std::isnan(x) ? -0.0f : x;
    }
    return acc;
  }
  if constexpr (Product)
    return int_fold<true>(column, 1, [](std::int64_t a, std::int64_t b) { return column::wrapping_mul(a, b); });
  else
    return int_fold<false>(column, 0, [](std::int64_t a, std::int64_t b) { return column::wrapping_add(a, b); });
}

}  // namespace

ScalarValue typed_sum(const Column& column) { return typed_fold<false>(column); }
ScalarValue typed_prod(const Column& column) { return typed_fold<true>(column); }

namespace {

// The float-view sum of an integer column when every partial sum is an
// integer below 2^53 in magnitude: each float step is then exact, so the
// sum in row order is the exact integer sum, which may be added in any
// order. None when the bound may fail (the caller then adds float by float)
// or the column is not an integer one.
struct ExactSum {
  double sum;
  std::size_t n;
};
std::optional<ExactSum> exact_int_sum(const Column& column, double start) {
  return column.visit([&](const auto& c) -> std::optional<ExactSum> {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, I64Col> || std::is_same_v<T, I32Col>) {
      const auto v = c.values.view();
      // Every |x| is below 2^w, w the bit width of the OR of the magnitudes
      // (x ^ (x >> 63) is |x| or |x| - 1), so every partial sum is below
      // n * 2^w: exact in a double when that is at most 2^53.
      std::uint64_t s[4] = {0, 0, 0, 0}, mag[4] = {0, 0, 0, 0};
      std::size_t n = 0;
      auto add = [&](std::size_t lane, std::int64_t x) {
        s[lane] += static_cast<std::uint64_t>(x);
        mag[lane] |= static_cast<std::uint64_t>(x ^ (x >> 63));
      };
      if (c.validity.is_absent()) {
        if constexpr (std::is_same_v<T, I64Col>)
          sum_mag_i64(v.data(), v.size(), s[0], mag[0]);
        else
          sum_mag_i32(v.data(), v.size(), s[0], mag[0]);
        n = v.size();
      } else {
        for (std::size_t i = 0; i < v.size(); ++i)
          if (c.validity.is_valid(i)) {
            add(i & 3, static_cast<std::int64_t>(v[i]));
            ++n;
          }
      }
      const std::uint64_t m = mag[0] | mag[1] | mag[2] | mag[3];
      const int w = 64 - std::countl_zero(m) + 1;  // |x| <= m + 1 < 2^w
      const int nbits = 64 - std::countl_zero(static_cast<std::uint64_t>(n));  // n < 2^nbits
      if (w + nbits > 53) return std::nullopt;
      if (n == 0) return ExactSum{start, 0};
      const auto total = static_cast<std::int64_t>(s[0] + s[1] + s[2] + s[3]);
      return ExactSum{static_cast<double>(total), n};
    } else {
      return std::nullopt;
    }
  });
}

// Sum of the present values of v[0..n) from `start` in row order, and their
// count. The present rows come from a vectorised NaN test, so the running sum
// is the only chain: a whole word of present rows is added without a test
// per row, and a word with gaps visits its present rows alone.
ExactSum f64_sum_count(const double* v, std::size_t n, double start) {
  const RowMask present = RowMask::not_nan(v, n);
  double acc = start;
  for (std::size_t w = 0; w < present.words.size(); ++w) {
    const double* x = v + w * 64;
    std::uint64_t bits = present.words[w];
    if (bits == ~std::uint64_t{0}) {
      for (std::size_t j = 0; j < 64; ++j) acc += x[j];
      continue;
    }
    for (; bits != 0; bits &= bits - 1) acc += x[std::countr_zero(bits)];
  }
  return {acc, present.count};
}

// Sum of the present values of the float view from `start`, and their count.
ExactSum view_sum_count(const Column& column, double start) {
  if (auto e = exact_int_sum(column, start)) return *e;
  if (const auto* c = column.get_if<F64Col>()) return f64_sum_count(c->values.data(), c->values.size(), start);
  double acc = start;
  std::size_t n = 0;
  each_view(column, [&](double x) {
    const bool skip = std::isnan(x);
    acc += skip ? -0.0 : x;
    n += skip ? 0 : 1;
  });
  return {acc, n};
}

}  // namespace

double view_sum(const Column& column) { return view_sum_count(column, -0.0).sum; }

namespace {

// Pass one of the moments: the number of present values and their mean. An
// integer column whose sum is exact in any order (exact_int_sum) takes that
// sum; every other column a pairwise sum over its float view. `spread` is
// whether the present values may differ (false for a flat column, whose
// deviations from its mean are exact zeros), with the extremes it was told
// by where known.
struct Centre {
  std::size_t n = 0;
  double mean = kNaN64;
  bool spread = true;
  double lo = kNaN64, hi = kNaN64;
};
Centre centre_of(const pairwise::First& f) {
  if (f.n == 0) return {};
  return {f.n, f.mean(), !f.flat(), f.lo, f.hi};
}
Centre centre(const Column& column) {
  if (const auto e = exact_int_sum(column, -0.0))
    // The largest integer deviation from an exact mean is 0 or at least 1/2:
    // its square never leaves the doubles, so no extremes are needed.
    return {e->n, e->n == 0 ? kNaN64 : e->sum / static_cast<double>(e->n), true, kNaN64, kNaN64};
  pairwise::First f;
  each_view_block(column, [&](const double* x, std::size_t m) { f.block(x, m); });
  return centre_of(f);
}

// The first present zero of the float view (0.0 or -0.0), for the sign of a
// zero extreme.
double first_zero(const Column& column) {
  double z = kNaN64;
  each_present(column, [&](double x) { z = x == 0.0 && z != z ? x : z; });
  return z;
}

}  // namespace

double mean(const Column& column) { return centre(column).mean; }

double view_prod(const Column& column) {
  double acc = 1.0;
  each_view(column, [&](double x) { acc *= std::isnan(x) ? 1.0 : x; });
  return acc;
}

double view_extreme(const Column& column, bool maximum) {
  // NaN until the first present value; after it, a NaN compares false.
  double best = kNaN64;
  if (maximum)
    each_view(column, [&](double x) { best = (x > best || std::isnan(best)) ? x : best; });
  else
    each_view(column, [&](double x) { best = (x < best || std::isnan(best)) ? x : best; });
  return best;
}

namespace {

// The first position of the largest (Max) or smallest present value, in two
// passes: the extreme value over four lanes, then its first row. `present`
// tells missing integer rows apart; a NaN compares false and drops out.
template <bool Max, bool AllPresent, class E, class Present>
std::optional<std::size_t> first_extreme(const E* v, std::size_t n, Present&& present) {
  auto ok = [&](std::size_t i) {
    if constexpr (std::is_floating_point_v<E>)
      return !std::isnan(v[i]);
    else
      return present(i);
  };
  std::size_t f = 0;
  while (f < n && !ok(f)) ++f;
  if (f == n) return std::nullopt;
  auto better = [](E x, E best) { return Max ? x > best : x < best; };
  if constexpr (std::is_same_v<E, double>) {
    return arg_best_f64<Max>(v, n, f);
  } else if constexpr (std::is_same_v<E, float>) {
    return arg_best_f32<Max>(v, n, f);
  } else if constexpr (AllPresent && std::is_same_v<E, std::int64_t>) {
    return arg_best_i64<Max>(v, n);
  } else if constexpr (AllPresent && std::is_same_v<E, std::int32_t>) {
    return first_eq(v, n, Max ? max_i32(v, n) : min_i32(v, n));
  }
  E lane[4] = {v[f], v[f], v[f], v[f]};
  std::size_t i = f + 1;
  for (; i + 4 <= n; i += 4)
    for (std::size_t l = 0; l < 4; ++l) {
      const E x = present(i + l) ? v[i + l] : v[f];
      lane[l] = better(x, lane[l]) ? x : lane[l];
    }
  for (; i < n; ++i) {
    const E x = present(i) ? v[i] : v[f];
    lane[0] = better(x, lane[0]) ? x : lane[0];
  }
  E best = lane[0];
  for (std::size_t l = 1; l < 4; ++l) best = better(lane[l], best) ? lane[l] : best;
  // The first present row equal to it: the earliest of tied rows (-0.0 and
  // 0.0 tie), as a scan replacing only on strictly better gives.
  for (std::size_t j = f; j < n; ++j)
    if (ok(j) && v[j] == best) return j;
  return f;
}

template <class F>
auto with_first_extreme(const Column& column, bool maximum, F&& f) {
  return column.visit([&](const auto& c) {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol> || std::is_same_v<T, BoolCol>) {
      return f(static_cast<const double*>(nullptr), std::optional<std::size_t>());
    } else {
    using E = std::decay_t<decltype(c.values[0])>;
    const E* v = c.values.data();
    const std::size_t n = c.values.size();
    auto run = [&](auto all, auto present) {
      constexpr bool All = decltype(all)::value;
      return maximum ? first_extreme<true, All>(v, n, present) : first_extreme<false, All>(v, n, present);
    };
    std::optional<std::size_t> pos;
    if constexpr (std::is_same_v<T, I64Col> || std::is_same_v<T, I32Col>) {
      if (c.validity.is_absent())
        pos = run(std::true_type{}, [](std::size_t) { return true; });
      else
        pos = run(std::false_type{}, [&](std::size_t i) { return c.validity.is_valid(i); });
    } else if constexpr (std::is_same_v<T, DatetimeCol>) {
      pos = run(std::false_type{}, [v](std::size_t i) { return v[i] != NaT; });
    } else {
      pos = run(std::false_type{}, [](std::size_t) { return true; });
    }
    return f(v, pos);
    }
  });
}

}  // namespace

ScalarValue extreme(const Column& column, bool maximum) {
  const DType d = column.dtype();
  if (d != DType::F64 && d != DType::F32 && d != DType::I64 && d != DType::I32) return core::extreme(column, maximum);
  return column.visit([&](const auto& c) -> ScalarValue {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, I64Col> || std::is_same_v<T, I32Col>) {
      // Every row present: the value alone, without its position.
      const auto v = c.values.view();
      if (c.validity.is_absent() && !v.empty()) {
        if constexpr (std::is_same_v<T, I64Col>)
          return maximum ? max_i64(v.data(), v.size()) : min_i64(v.data(), v.size());
        else
          return maximum ? max_i32(v.data(), v.size()) : min_i32(v.data(), v.size());
      }
    }
    if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col> || std::is_same_v<T, I64Col> ||
                  std::is_same_v<T, I32Col>) {
      return with_first_extreme(column, maximum, [](const auto* v, std::optional<std::size_t> pos) -> ScalarValue {
        if (!pos) return kNaN64;
        return ScalarValue(v[*pos]);
      });
    } else {
      return kNaN64;
    }
  });
}

std::optional<std::size_t> arg_extreme(const Column& column, bool maximum) {
  const DType d = column.dtype();
  if (d == DType::Bool || d == DType::Str) return core::arg_extreme(column, maximum);
  return column.visit([&](const auto& c) -> std::optional<std::size_t> {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, BoolCol> || std::is_same_v<T, StrCol>) {
      return std::nullopt;
    } else {
      return with_first_extreme(column, maximum, [](const auto*, std::optional<std::size_t> pos) { return pos; });
    }
  });
}

namespace {

// The moments from pass one and the sums of pass two: M2 the corrected
// central sum; where its squares left the normal doubles (or fell below them
// though the values differ), pass two again over the deviations scaled by
// 2^-e, e the exponent of the largest, so that the variance and the
// deviation read a normal number wherever theirs is one. A flat column's M2
// is an exact 0 and takes no further pass.
Moments finish(const Column& column, const Centre& c, const pairwise::Second& second) {
  Moments m{c.n, c.mean, kNaN64, 0};
  if (c.n == 0) return m;
  m.m2 = second.m2(c.n);
  if (c.n < 2 || rescale::sum_held(m.m2) || !c.spread || std::isnan(c.lo)) return m;
  const auto e = rescale::exponent_of(std::max(c.hi - c.mean, c.mean - c.lo));
  if (!e) return m;
  pairwise::Second scaled;
  double d[2048];
  each_view_block(column, [&](const double* x, std::size_t k) {
    pairwise::scaled_deviations(x, k, c.mean, *e, d);
    pairwise::add_leaves(scaled.d, d, k);
    pairwise::add_dot_leaves(scaled.dd, d, d, k);
  });
  m.m2 = scaled.m2(c.n);
  m.e = 2 * *e;
  return m;
}

}  // namespace

Moments moments(const Column& column) {
  const Centre c = centre(column);
  pairwise::Second second;
  if (c.n >= 2) each_view_block(column, [&](const double* x, std::size_t m) { second.block(x, m, c.mean); });
  return finish(column, c, second);
}

double var(const Moments& m) {
  return m.n < 2 ? kNaN64 : rescale::scaled_back(m.m2 / (static_cast<double>(m.n) - 1.0), m.e);
}
double std_dev(const Moments& m) {
  return m.n < 2 ? kNaN64 : rescale::scaled_back(std::sqrt(m.m2 / (static_cast<double>(m.n) - 1.0)), m.e / 2);
}
double sem(const Moments& m) {
  return m.n < 2 ? kNaN64
                 : rescale::scaled_back(
                       std::sqrt(m.m2 / (static_cast<double>(m.n) - 1.0) / static_cast<double>(m.n)), m.e / 2);
}

namespace {

// Mean, second and a higher central moment (third or fourth) in the order
// and form stats::skew and stats::kurt use.
struct Higher {
  std::size_t n = 0;
  double mean = 0.0;
  double m2 = -0.0, mk = -0.0;
};

// The statistic again from scaled deviations where the sums left the normal
// doubles (stats::higher_moments_trusted).
template <int K, class Of>
double rescaled(const Column& column, const Higher& h, double r, Of&& of) {
  const double n = static_cast<double>(h.n);
  if (stats::higher_moments_trusted(K, r, h.m2, n)) return r;
  RowVec<double> present;
  present.reserve(h.n);
  each_present(column, [&](double x) { present.push_back(x); });
  const auto sums = stats::scaled_central_sums(present, h.mean, K);
  // No spread at all: 0.
  return sums ? of(n, sums->first, sums->second) : h.m2 == 0.0 ? 0.0 : r;
}

template <int K>
Higher higher(const Column& column, std::size_t min_n) {
  Higher h;
  double sum = -0.0;
  each_present(column, [&](double x) {
    sum += x;
    ++h.n;
  });
  if (h.n < min_n) return h;
  const double mean = sum / static_cast<double>(h.n);
  h.mean = mean;
  each_present(column, [&](double x) {
    const double d = x - mean;
    if constexpr (K == 3) {
      h.m2 += d * d;
      h.mk += d * (d * d);
    } else {
      const double d2 = d * d;
      h.m2 += d2;
      h.mk += d2 * d2;
    }
  });
  return h;
}

}  // namespace

double skew(const Column& column) {
  const Higher h = higher<3>(column, 3);
  if (h.n < 3) return kNaN64;
  const double n = static_cast<double>(h.n);
  // Squares that underflow leave m2 at 0 though the values differ.
  const double r = h.m2 == 0.0 ? kNaN64 : stats::skew_of_sums(n, h.m2, h.mk);
  return rescaled<3>(column, h, r, stats::skew_of_sums);
}

double kurt(const Column& column) {
  const Higher h = higher<4>(column, 4);
  if (h.n < 4) return kNaN64;
  const double n = static_cast<double>(h.n);
  // Squares that underflow leave m2 at 0 though the values differ.
  const double r = h.m2 == 0.0 ? kNaN64 : stats::kurt_of_sums(n, h.m2, h.mk);
  return rescaled<4>(column, h, r, stats::kurt_of_sums);
}

bool truth(const Column& column, bool all) {
  return column.visit([&](const auto& c) -> bool {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>) {
      return all ? true : c.validity.null_count() < c.values.size();
    } else if constexpr (std::is_same_v<T, BoolCol>) {
      const auto v = c.values.view();
      for (std::size_t i = 0; i < v.size(); ++i)
        if (c.validity.is_valid(i) && (v[i] != 0) != all) return !all;
      return all;
    } else {
      // Numbers and instants: true unless 0; missing rows skipped.
      bool found = false;
      each_view(column, [&](double x) {
        if (all)
          found |= x == 0.0;
        else
          found |= x != 0.0 && !std::isnan(x);
      });
      return all ? !found : found;
    }
  });
}

// ---------------------------------------------------------------------------
// Order statistics by sampled brackets (core/column/selection.h).
//
// One pass over the column's float view counts its present values and, for
// each bracket of a wanted fraction, those below the bracket, and keeps those
// within it; the ranks are then selected among the kept values. A rank that
// falls outside its bracket (a sample unlike the column) takes a second pass
// keeping every value. Short columns keep every value at once.

namespace {

constexpr std::size_t kSampleChunks = 256;  // of selection::kChunkRows rows each
constexpr std::size_t kBracketAll = 8192;    // up to this many rows, every value is kept
constexpr std::size_t kSmallRows = 64;       // up to this many rows, no bracket at all
constexpr double kInf64 = std::numeric_limits<double>::infinity();

// The present values within [lo, hi] and the number below lo.
struct Bracket {
  double lo = -kInf64, hi = kInf64;
  std::size_t below = 0;
  std::size_t size = 0;
  RowVec<double> values;

  explicit Bracket(std::size_t expected = 0) : values(expected + 16) {}
  // One pass over a block.
  selection::PassCounts add(const double* x, std::size_t m) {
    if (values.size() < size + m + 8) values.resize(std::max(values.size() * 2, size + m + 8));
    const selection::PassCounts c = selection::bracket_pass(x, m, lo, hi, values.data() + size);
    size += c.kept;
    below += c.below;
    return c;
  }
  // Whether the value at rank r of the present values is among those kept.
  bool holds(std::size_t r) const noexcept { return r >= below && r - below < size; }
};

// Calls f(x) for every sampled row of the float view (a missing row as NaN).
template <class F>
void each_sampled(const Column& column, F&& f) {
  column.visit([&](const auto& c) {
    using T = std::decay_t<decltype(c)>;
    if constexpr (!std::is_same_v<T, StrCol>) {
      const auto v = c.values.view();
      const std::size_t stride = v.size() / kSampleChunks;
      for (std::size_t k = 0; k < kSampleChunks; ++k)
        for (std::size_t i = k * stride; i < k * stride + selection::kChunkRows && i < v.size(); ++i) {
          if constexpr (std::is_same_v<T, DatetimeCol>)
            f(v[i] == NaT ? kNaN64 : static_cast<double>(v[i]));
          else if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>)
            f(static_cast<double>(v[i]));
          else
            f(c.validity.is_valid(i) ? static_cast<double>(v[i]) : kNaN64);
        }
    }
  });
}

// Brackets for the given fractions of the present values (each in [0, 1]);
// one bracket over every value for a short column.
std::vector<Bracket> sample_brackets(const Column& column, std::span<const double> fractions) {
  const std::size_t len = column.len();
  std::vector<Bracket> out;
  if (len <= kBracketAll) {
    out.emplace_back(len);
    return out;
  }
  std::vector<double> sample;
  sample.reserve(kSampleChunks * selection::kChunkRows);
  each_sampled(column, [&](double x) {
    if (!std::isnan(x)) sample.push_back(x);
  });
  std::sort(sample.begin(), sample.end());
  for (const double f : fractions) {
    const selection::Bounds b = selection::bracket_bounds(sample, f, f);
    // The share of the sample within, and some room.
    const auto inside = static_cast<std::size_t>(std::upper_bound(sample.begin(), sample.end(), b.hi) -
                                                 std::lower_bound(sample.begin(), sample.end(), b.lo));
    out.emplace_back(std::min(len, len / std::max<std::size_t>(sample.size(), 1) * (inside + 16)));
    out.back().lo = b.lo;
    out.back().hi = b.hi;
  }
  return out;
}

// The sign of tied zeros: the place of rank r among the zeros is its order
// in the rows, so the zero at that place gives the sign.
double zero_at_rank(const Column& column, std::size_t rank) {
  std::size_t below = 0;
  each_present(column, [&](double x) { below += x < 0.0 ? 1 : 0; });
  std::size_t seen = 0;
  double found = 0.0;
  bool done = false;
  each_present(column, [&](double x) {
    if (done || x != 0.0) return;
    if (below + seen == rank) {
      found = x;
      done = true;
    }
    ++seen;
  });
  return found;
}

struct NoExtra {
  void operator()(const double*, std::size_t) const noexcept {}
};

// The values at the ranks that ranks_of(n) gives for the n present values,
// bracketed by the fractions at which they are expected, written to out;
// `extra` runs beside the pass with every block of rows of the float view, in
// row order (the blocks of each_view_block). False
// when no value is present.
template <class RanksOf, class Extra>
bool select_present(const Column& column, std::span<const double> fractions, RanksOf&& ranks_of, Extra&& extra,
                    double* out) {
  if (column.len() <= kSmallRows) {
    // A handful of rows: on the stack, without a table or a bracket.
    double v[kSmallRows];
    std::size_t n = 0;
    if constexpr (!std::is_same_v<std::decay_t<Extra>, NoExtra>) each_view_block(column, extra);
    each_view(column, [&](double x) {
      if (x != x) return;
      v[n++] = x;
    });
    if (n == 0) return false;
    const auto ranks = ranks_of(n);
    selection::select_ranks(v, n, ranks, out);
    for (std::size_t i = 0; i < ranks.size(); ++i)
      if (out[i] == 0.0) out[i] = zero_at_rank(column, ranks[i]);
    return true;
  }
  std::vector<Bracket> brackets = sample_brackets(column, fractions);
  std::size_t n = 0;
  each_view_block(column, [&](const double* x, std::size_t m) {
    if constexpr (!std::is_same_v<std::decay_t<Extra>, NoExtra>) extra(x, m);
    n += brackets[0].add(x, m).present;
    for (std::size_t j = 1; j < brackets.size(); ++j) brackets[j].add(x, m);
  });
  if (n == 0) return false;
  const auto ranks = ranks_of(n);
  // Each rank's bracket: the first that holds it, or none.
  std::vector<std::size_t> of(ranks.size());
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    of[i] = 0;
    while (of[i] < brackets.size() && !brackets[of[i]].holds(ranks[i])) ++of[i];
    if (of[i] == brackets.size()) {
      brackets.clear();
      brackets.emplace_back(n);
      each_view_block(column, [&](const double* x, std::size_t m) { brackets[0].add(x, m); });
      std::fill(of.begin(), of.end(), 0);
      break;
    }
  }
  for (std::size_t j = 0; j < brackets.size(); ++j) {
    std::vector<std::size_t> inner, at;
    for (std::size_t i = 0; i < ranks.size(); ++i)
      if (of[i] == j) inner.push_back(ranks[i] - brackets[j].below), at.push_back(i);
    std::vector<double> found(inner.size(), brackets[j].lo);  // a bracket of one value holds only it
    if (brackets[j].lo != brackets[j].hi)
      selection::select_ranks(brackets[j].values.data(), brackets[j].size, inner, found.data());
    for (std::size_t i = 0; i < at.size(); ++i) out[at[i]] = found[i];
  }
  for (std::size_t i = 0; i < ranks.size(); ++i)
    if (out[i] == 0.0) out[i] = zero_at_rank(column, ranks[i]);
  return true;
}

double interpolate(std::size_t n, double q, auto&& at) {
  const double pos = static_cast<double>(n - 1) * q;
  const double lo = std::floor(pos);
  const double hi = std::ceil(pos);
  const auto [a, b] = at(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
  // Equal neighbours (a whole pos among them) are the answer itself:
  // inf - inf would otherwise turn it into NaN.
  if (a == b) return a;
  return core::interpolate(a, b, pos - lo);
}

}  // namespace

std::size_t present_count(const Column& column) { return column.dtype() == DType::Str ? 0 : column.count(); }

RowVec<double> order_stats(const Column& column, std::span<const std::size_t> ranks) {
  if (ranks.empty()) return {};
  const double n = static_cast<double>(present_count(column));
  std::vector<double> fractions;
  for (const std::size_t r : ranks) fractions.push_back(std::min(1.0, static_cast<double>(r) / std::max(n, 1.0)));
  RowVec<double> out(ranks.size());
  if (!select_present(column, fractions, [&](std::size_t) { return ranks; }, NoExtra{}, out.data())) return {};
  return out;
}

double quantile(const Column& column, double q) {
  if (!(q >= 0.0 && q <= 1.0)) throw PelmoError::value("quantile: q must be in [0, 1]");
  std::size_t count = 0;
  double v[2];
  const bool any = select_present(
      column, std::span<const double>(&q, 1),
      [&](std::size_t n) {
        count = n;
        const double pos = static_cast<double>(n - 1) * q;
        return std::array<std::size_t, 2>{static_cast<std::size_t>(std::floor(pos)),
                                          static_cast<std::size_t>(std::ceil(pos))};
      },
      NoExtra{}, v);
  if (!any) return kNaN64;
  return interpolate(count, q, [&](std::size_t, std::size_t) { return std::pair{v[0], v[1]}; });
}

double median(const Column& column) {
  bool odd = false;
  const double half = 0.5;
  double v[2];
  const bool any = select_present(
      column, std::span<const double>(&half, 1),
      [&](std::size_t n) {
        odd = n % 2 == 1;
        return odd ? std::array<std::size_t, 2>{(n - 1) / 2, (n - 1) / 2} : std::array<std::size_t, 2>{n / 2 - 1, n / 2};
      },
      NoExtra{}, v);
  if (!any) return kNaN64;
  return odd ? v[0] : core::midpoint(v[0], v[1]);
}

std::array<double, 8> describe(const Column& column) {
  // Pass one: count, mean and the extremes.
  pairwise::First f;
  each_view_block(column, [&](const double* x, std::size_t m) { f.block(x, m); });
  const std::size_t n = f.n;
  std::array<double, 8> out{static_cast<double>(n), kNaN64, kNaN64, kNaN64, kNaN64, kNaN64, kNaN64, kNaN64};
  if (n == 0) return out;
  // Integer columns whose sum exact_int_sum takes are summed exactly here
  // too (every partial sum is an integer below 2^53), so the mean is mean's.
  const Centre c = centre_of(f);
  // Pass two: the deviations' sums beside the selection's counting pass;
  // the quartiles' neighbouring ranks are selected together.
  const double qs[3] = {0.25, 0.5, 0.75};
  std::vector<std::size_t> ranks;
  for (const double q : qs) {
    const double pos = static_cast<double>(n - 1) * q;
    ranks.push_back(static_cast<std::size_t>(std::floor(pos)));
    ranks.push_back(static_cast<std::size_t>(std::ceil(pos)));
  }
  std::vector<std::size_t> wanted = ranks;
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  pairwise::Second second;
  std::vector<double> v(wanted.size());
  select_present(
      column, qs, [&](std::size_t) { return wanted; },
      [&](const double* x, std::size_t m) { second.block(x, m, c.mean); }, v.data());
  auto at = [&](std::size_t r) {
    return v[static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), r) - wanted.begin())];
  };
  out[1] = c.mean;
  out[2] = std_dev(finish(column, c, second));
  // The extremes of the lanes; of tied zeros, the sign of the first row.
  out[3] = f.lo == 0.0 ? first_zero(column) : f.lo;
  for (int i = 0; i < 3; ++i)
    out[4 + i] = interpolate(n, qs[i], [&](std::size_t lo, std::size_t hi) { return std::pair{at(lo), at(hi)}; });
  out[7] = f.hi == 0.0 ? first_zero(column) : f.hi;
  return out;
}

// ---------------------------------------------------------------------------
// Correlation and covariance matrices.
//
// The pair (x_j, x_i) takes the rows both hold. Columns missing the same rows
// form a group. Every sum a pair needs is a pairwise sum over its rows, a row
// the pair does not take adding a zero at its place (core/pairwise.h): the
// sums of x (pass one) and of the deviations and their products (pass two),
// the same sums stats::cov and stats::corr form for the pair, so each cell is
// theirs to the bit.
//
// Two columns of one group take the rows their group holds: their pass one
// is each column's own, and pass two runs over the group's columns a block of
// rows at a time, the deviations of the block formed once per column and the
// products of every pair of them added into sums that take their leaves in
// step. Two columns of different groups take the rows both groups hold: pass
// one of each column over those rows, then pass two of stats::cov for each
// pair across the two groups. Either way the work is one pass over the rows
// per pair (and per column, per group it is paired with), and the state held
// is a few numbers per pair: the cost is in proportion to pairs times rows.

namespace {

using Slices = std::span<const std::span<const double>>;
using Words = RowVec<std::uint64_t>;

// Columns missing the same rows, in column order.
struct Group {
  Words missing;        // bit r set where row r is missing
  std::uint64_t hash = 0;
  std::vector<std::size_t> cols;
};

// The sums of a pair (x, y) over the n rows both hold: of the deviations
// from their means, of their products and squares, and each series' pass
// one over those rows.
struct PairSums {
  std::size_t n = 0;
  const pairwise::First* fx = nullptr;
  const pairwise::First* fy = nullptr;
  double sx = kNaN64, sy = kNaN64, xy = kNaN64, xx = kNaN64, yy = kNaN64;
};

// The statistic of (x, y) from its sums (n >= 2): the finish of stats::cov
// and stats::corr, the pair again by them where the sums left the normal
// doubles (they then form it from scaled deviations).
double finish_pair(PairStat stat, const PairSums& s, std::span<const double> x, std::span<const double> y) {
  const double sxy = pairwise::corrected(s.xy, s.sx, s.sy, s.n);
  const bool flat = s.fx->flat() || s.fy->flat();
  if (stat == PairStat::Cov) {
    if (!flat && !rescale::sum_held(sxy)) return stats::cov(x, y);
    return sxy / (static_cast<double>(s.n) - 1.0);
  }
  if (flat) return kNaN64;
  const double sxx = pairwise::squares(s.xx, s.sx, s.n);
  const double syy = pairwise::squares(s.yy, s.sy, s.n);
  const double r = stats::corr_of_sums(sxy, sxx, syy);
  return stats::corr_trusted(r, sxx, syy) ? rescale::within_unit(r) : stats::corr(x, y);
}

void put(RowVec<double>& out, std::size_t k, std::size_t j, std::size_t i, double s) {
  out[j * k + i] = s;
  out[i * k + j] = s;
}

// Pass one of every column over its present rows (`own`), and the columns
// grouped by their missing rows.
std::vector<Group> group_columns(Slices cols, std::size_t rows, std::vector<pairwise::First>& own) {
  constexpr std::size_t kBlock = 512;  // a multiple of 64 and of pairwise::kLeaf
  const std::size_t words = (rows + 63) / 64;
  std::vector<Group> groups;
  Words bits(words);
  for (std::size_t c = 0; c < cols.size(); ++c) {
    FxHasher h;
    for (std::size_t start = 0; start < rows; start += kBlock) {
      const std::size_t m = std::min(rows, start + kBlock) - start;
      const double* x = cols[c].data() + start;
      own[c].block(x, m);
      for (std::size_t w = 0; w * 64 < m; ++w) {
        bits[start / 64 + w] = nan_bits(x + w * 64, std::min<std::size_t>(64, m - w * 64));
        h.add(bits[start / 64 + w]);
      }
    }
    const std::uint64_t hash = h.finish();
    auto same = [&](const Group& g) {
      return g.hash == hash && std::equal(bits.begin(), bits.end(), g.missing.begin());
    };
    auto g = std::find_if(groups.begin(), groups.end(), same);
    if (g == groups.end()) {
      groups.push_back(Group{bits, hash, {}});
      g = groups.end() - 1;
    }
    g->cols.push_back(c);
  }
  return groups;
}

// Rows of deviations formed at a time: a block of every column of the group
// stays within the core's own cache (about 1 MiB) while its pairs run over
// it.
std::size_t block_rows(std::size_t members) {
  const std::size_t fit = (std::size_t{1} << 20) / (std::max<std::size_t>(members, 1) * sizeof(double));
  return std::clamp<std::size_t>(fit / pairwise::kLeaf * pairwise::kLeaf, pairwise::kLeaf, 4 * pairwise::kLeaf);
}

// The cells of every pair of columns of one group (a column with itself
// included).
void group_cells(const Group& g, Slices cols, const std::vector<pairwise::First>& own, PairStat stat,
                 RowVec<double>& out) {
  const std::size_t k = cols.size(), rows = cols[0].size(), nm = g.cols.size();
  const std::size_t n = count_clear_in_both(g.missing.data(), g.missing.data(), rows);
  if (n < 2) {
    for (std::size_t a = 0; a < nm; ++a)
      for (std::size_t b = a; b < nm; ++b) put(out, k, g.cols[a], g.cols[b], kNaN64);
    return;
  }
  // Row a of the pairs (a, b), b >= a, starts at first[a]; each pair keeps
  // the parts of its sum of products, its leaves counted in `leaves`.
  std::vector<std::size_t> first(nm);
  for (std::size_t a = 0, at = 0; a < nm; at += nm - a, ++a) first[a] = at;
  const auto nparts = static_cast<std::size_t>(std::bit_width((rows + pairwise::kLeaf - 1) / pairwise::kLeaf));
  RowVec<double> parts(nm * (nm + 1) / 2 * nparts);
  std::vector<double> mean(nm);
  std::vector<pairwise::Cascade> dev(nm);
  for (std::size_t a = 0; a < nm; ++a) mean[a] = own[g.cols[a]].mean();
  const std::size_t step = block_rows(nm);
  RowVec<double> d(nm * step);
  std::uint64_t leaves = 0;
  for (std::size_t start = 0; start < rows; start += step) {
    const std::size_t m = std::min(rows, start + step) - start;
    for (std::size_t a = 0; a < nm; ++a) {
      pairwise::deviations(cols[g.cols[a]].data() + start, m, mean[a], d.data() + a * step);
      pairwise::add_leaves(dev[a], d.data() + a * step, m);
    }
    for (std::size_t a = 0; a < nm; ++a)
      pairwise::add_dot_leaves_in_step(d.data() + a * step, d.data() + a * step, nm - a, step, m, leaves,
                                       parts.data() + first[a] * nparts, nparts);
    leaves += (m + pairwise::kLeaf - 1) / pairwise::kLeaf;
  }
  auto dot = [&](std::size_t a, std::size_t b) {
    return pairwise::parts_total(parts.data() + (first[a] + b - a) * nparts, leaves);
  };
  std::vector<double> sum(nm), square(nm);
  for (std::size_t a = 0; a < nm; ++a) sum[a] = dev[a].total(), square[a] = dot(a, a);
  for (std::size_t a = 0; a < nm; ++a)
    for (std::size_t b = a; b < nm; ++b) {
      const std::size_t j = g.cols[a], i = g.cols[b];
      const PairSums s{n, &own[j], &own[i], sum[a], sum[b], dot(a, b), square[a], square[b]};
      put(out, k, j, i, finish_pair(stat, s, cols[j], cols[i]));
    }
}

// The cells of every pair of a column of group ga with one of group gb.
void cross_cells(const Group& ga, const Group& gb, Slices cols, PairStat stat, RowVec<double>& out) {
  const std::size_t k = cols.size(), rows = cols[0].size();
  const std::size_t n = count_clear_in_both(ga.missing.data(), gb.missing.data(), rows);
  if (n < 2) {
    for (const std::size_t c : ga.cols)
      for (const std::size_t e : gb.cols) put(out, k, c, e, kNaN64);
    return;
  }
  // Pass one of each column over the rows both groups hold: the rows it
  // shares with any column of the other group (the first one here).
  std::vector<pairwise::First> fa(ga.cols.size()), fb(gb.cols.size());
  pairwise::pair_first(fa[0], fb[0], cols[ga.cols[0]].data(), cols[gb.cols[0]].data(), rows);
  for (std::size_t q = 1; q < fa.size(); ++q) {
    pairwise::First partner;
    pairwise::pair_first(fa[q], partner, cols[ga.cols[q]].data(), cols[gb.cols[0]].data(), rows);
  }
  for (std::size_t q = 1; q < fb.size(); ++q) {
    pairwise::First partner;
    pairwise::pair_first(fb[q], partner, cols[gb.cols[q]].data(), cols[ga.cols[0]].data(), rows);
  }
  std::vector<double> ma(fa.size()), mb(fb.size());
  for (std::size_t q = 0; q < fa.size(); ++q) ma[q] = fa[q].mean();
  for (std::size_t q = 0; q < fb.size(); ++q) mb[q] = fb[q].mean();
  // Pass two of each pair, the column of the lower place as x.
  for (std::size_t qa = 0; qa < fa.size(); ++qa)
    for (std::size_t qb = 0; qb < fb.size(); ++qb) {
      const bool a_first = ga.cols[qa] < gb.cols[qb];
      const std::size_t j = a_first ? ga.cols[qa] : gb.cols[qb], i = a_first ? gb.cols[qb] : ga.cols[qa];
      const pairwise::First& fj = a_first ? fa[qa] : fb[qb];
      const pairwise::First& fi = a_first ? fb[qb] : fa[qa];
      pairwise::PairSecond p;
      p.block(cols[j].data(), cols[i].data(), rows, a_first ? ma[qa] : mb[qb], a_first ? mb[qb] : ma[qa]);
      const PairSums s{n, &fj, &fi, p.x.total(), p.y.total(), p.xy.total(), p.xx.total(), p.yy.total()};
      put(out, k, j, i, finish_pair(stat, s, cols[j], cols[i]));
    }
}

}  // namespace

RowVec<double> pair_matrix(Slices cols, PairStat stat) {
  const std::size_t k = cols.size();
  RowVec<double> out(k * k);
  if (k == 0) return out;
  const std::size_t rows = cols[0].size();
  bool same_len = true;
  for (const auto& c : cols) same_len &= c.size() == rows;
  if (!same_len) {
    // Unequal lengths pair over the shorter one: pair by pair.
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t i = j; i < k; ++i)
        put(out, k, j, i, stat == PairStat::Corr ? stats::corr(cols[j], cols[i]) : stats::cov(cols[j], cols[i]));
    return out;
  }
  std::vector<pairwise::First> own(k);
  const std::vector<Group> groups = group_columns(cols, rows, own);
  for (std::size_t ga = 0; ga < groups.size(); ++ga) {
    group_cells(groups[ga], cols, own, stat, out);
    for (std::size_t gb = ga + 1; gb < groups.size(); ++gb) cross_cells(groups[ga], groups[gb], cols, stat, out);
  }
  return out;
}

}  // namespace pelmo::core::reduce
