// Element-wise transforms. Each visits the column once and runs a typed row
// loop; results are allocated once and written once.

#include "core/column/elementwise.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "core/column/ops.h"
#include "core/error.h"
#include "core/numeric.h"
#include "core/stats.h"
#include "core/text.h"

namespace pelmo::core {

namespace {

// Float columns mark a missing row with NaN inside the values, while integer and bool columns use
// a validity bitmap. The kernels below branch on these two traits to choose between the schemes.
template <class T>
constexpr bool is_float_col_v = std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>;
template <class T>
constexpr bool is_int_col_v = std::is_same_v<T, I64Col> || std::is_same_v<T, I32Col>;

// Being noreturn, it lets the dtype guards stand as plain statements before a visit. Code after a
// guard may rely on the refused dtypes being gone.
[[noreturn]] void refuse(const char* before, DType d, const char* after) {
  throw PelmoError::type(before + dtype_str(d) + after);
}

bool is_text_or_time(DType d) noexcept { return d == DType::Str || d == DType::Datetime; }

// Wraps finished values in the column type T. The given validity is attached only for types that
// need one: float and datetime columns carry their missing rows as NaN or NaT in the values, so
// whatever is passed for them is ignored and callers hand over an empty Validity.
template <class T, class E>
Column make_like(RowVec<E> out, const Validity& validity) {
  T r;
  r.values = Buffer<E>(std::move(out));
  if constexpr (!is_float_col_v<T> && !std::is_same_v<T, DatetimeCol>) r.validity = validity;
  return Column(std::move(r));
}

// |n| in unsigned arithmetic, so the most negative count is safe.
std::uint64_t magnitude(std::int64_t n) noexcept {
  // Negating the most negative int64 as a signed value would overflow. Subtracting its unsigned
  // image from zero wraps to 2^63, the right magnitude.
  return n >= 0 ? static_cast<std::uint64_t>(n) : std::uint64_t{0} - static_cast<std::uint64_t>(n);
}

}  // namespace

// ---------------------------------------------------------------- abs

namespace {

// Two float64 lanes at a time (GCC's vector extension, one SSE2 register):
// the loops below are plain data-parallel work that -O2 leaves scalar.
using F64x2 = double __attribute__((vector_size(16)));
using U64x2 = std::uint64_t __attribute__((vector_size(16)));
using I64x2 = long long __attribute__((vector_size(16)));

// |x| with the sign bit cleared, except NaN, which keeps its bits.
void abs_f64(const double* v, double* out, std::size_t n) noexcept {
  // Every bit except the sign bit of a float64, so masking with it gives the absolute value
  // without a branch.
  constexpr std::uint64_t kMag = 0x7fffffffffffffffULL;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    F64x2 a;
    // memcpy is used for the load and the store because the row pointers need not be aligned to 16
    // bytes, and it keeps the type punning well defined.
    std::memcpy(&a, v + i, sizeof a);
    U64x2 u;
    std::memcpy(&u, &a, sizeof u);
    // A lane comparison gives all ones where true and all zeros where false. NaN is the one value
    // unequal to itself, so this mask selects the lanes whose bits, sign included, must pass
    // through untouched.
    const U64x2 nan = reinterpret_cast<U64x2>(a != a);
    const U64x2 r = (u & nan) | (u & kMag & ~nan);
    std::memcpy(out + i, &r, sizeof r);
  }
  // Takes the last row when n is odd, with the same NaN rule as the vector loop. For n = 5 the
  // pairs cover rows 0 to 3 and this handles row 4.
  for (; i < n; ++i) out[i] = v[i] != v[i] ? v[i] : std::fabs(v[i]);
}

}  // namespace

Column abs(const Column& column) {
  const DType d = column.dtype();
  if (is_text_or_time(d)) refuse("expected a numeric column, got ", d, "");
  return column.visit([&](const auto& c) -> Column {
    using T = std::decay_t<decltype(c)>;
    if constexpr (is_float_col_v<T>) {
      using E = std::decay_t<decltype(c.values[0])>;
      const E* v = c.values.data();
      const std::size_t n = c.values.size();
      RowVec<E> out(n);
      if constexpr (std::is_same_v<E, double>) {
        abs_f64(v, out.data(), n);
      } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = v[i] != v[i] ? v[i] : std::fabs(v[i]);
      }
      return make_like<T>(std::move(out), Validity());
    } else if constexpr (is_int_col_v<T>) {
      using E = std::decay_t<decltype(c.values[0])>;
      const E* v = c.values.data();
      const std::size_t n = c.values.size();
      RowVec<E> out(n);
      // The wrapping subtraction avoids signed overflow: in an int32 column -7 becomes 7, while
      // -2147483648 wraps back to itself. Values under missing rows are transformed too, which
      // does no harm because the validity still hides them.
      for (std::size_t i = 0; i < n; ++i) out[i] = v[i] < 0 ? column::wrapping_sub(E{0}, v[i]) : v[i];
      return make_like<T>(std::move(out), c.validity);
    } else {
      return column;  // bool unchanged
    }
  });
}

// ---------------------------------------------------------------- clip

void check_clip_bounds(std::optional<double> lower, std::optional<double> upper) {
  // Equal bounds pass and pin values to that one number. A comparison with NaN is false, so a NaN
  // bound is accepted here and later limits nothing.
  if (lower && upper && *lower > *upper)
    throw PelmoError::value("clip lower (" + format_f64(*lower) + ") must be <= upper (" + format_f64(*upper) + ")");
}

namespace {

// A NaN value or bound compares false, so it changes nothing.
template <class E>
RowVec<E> clip_values(std::span<const E> v, std::optional<E> lo, std::optional<E> hi) {
  const std::size_t n = v.size();
  RowVec<E> out(n);
  // The choice of bounds is made once, outside the loops, so each loop body stays a simple select
  // per row.
  if (lo && hi) {
    const E a = *lo, b = *hi;
    for (std::size_t i = 0; i < n; ++i) {
      E x = v[i];
      // The order matters only if the bounds are crossed: the upper bound is applied last and
      // would win. Written this way round, a NaN x fails both tests and is kept.
      x = x < a ? a : x;
      out[i] = x > b ? b : x;
    }
  } else if (lo) {
    const E a = *lo;
    for (std::size_t i = 0; i < n; ++i) out[i] = v[i] < a ? a : v[i];
  } else if (hi) {
    const E b = *hi;
    for (std::size_t i = 0; i < n; ++i) out[i] = v[i] > b ? b : v[i];
  } else {
    std::copy(v.begin(), v.end(), out.begin());
  }
  return out;
}

template <class E>
bool fits_int(double b) noexcept {
  if (!std::isfinite(b) || b != std::trunc(b)) return false;
  // The int64 test is half open because 2^63 is itself a float64 but one more than the largest
  // int64. Both int32 limits are exact in float64, so that range can be closed at both ends.
  if constexpr (std::is_same_v<E, std::int64_t>)
    return b >= -kTwo63 && b < kTwo63;
  else
    return b >= -2147483648.0 && b <= 2147483647.0;
}

// Casts a given bound to the column's element type and passes an absent one through. For integer E
// the bound must have passed fits_int first, since casting an out-of-range or NaN double to an
// integer is undefined.
template <class E>
std::optional<E> narrow_bound(std::optional<double> b) {
  if (!b) return std::nullopt;
  return static_cast<E>(*b);
}

}  // namespace

Column clip(const Column& column, std::optional<double> lower, std::optional<double> upper) {
  const DType d = column.dtype();
  if (is_text_or_time(d)) refuse("cannot clip a ", d, " column");
  return column.visit([&](const auto& c) -> Column {
    using T = std::decay_t<decltype(c)>;
    if constexpr (is_float_col_v<T>) {
      using E = std::decay_t<decltype(c.values[0])>;
      return make_like<T>(clip_values<E>(c.values.view(), narrow_bound<E>(lower), narrow_bound<E>(upper)),
                          Validity());
    } else if constexpr (is_int_col_v<T>) {
      using E = std::decay_t<decltype(c.values[0])>;
      // An absent bound does not force a change of dtype; one given bound that does not fit is
      // enough to leave the integer path.
      const bool stays = (!lower || fits_int<E>(*lower)) && (!upper || fits_int<E>(*upper));
      if (!stays) {
        // The result is then a float64 column whose missing rows are NaN, so no validity is passed
        // on. Clipping the integers [1, 5] with lower 2.5 gives [2.5, 5.0].
        const RowVec<double> view = column.to_f64_vec();
        return Column::f64(clip_values<double>(view, lower, upper));
      }
      return make_like<T>(clip_values<E>(c.values.view(), narrow_bound<E>(lower), narrow_bound<E>(upper)),
                          c.validity);
    } else if constexpr (std::is_same_v<T, BoolCol>) {
      // The values compare as 0 and 1 and the clipped value reads back as a
      // truth value (non-zero is true), so [true, false].clip(-10, 10) stays
      // as it is and clip(lower=0.5) makes every value true. A NaN bound
      // changes nothing, as for every other dtype.
      const auto clipped = [&](double x) -> std::uint8_t {
        x = lower && x < *lower ? *lower : x;
        x = upper && x > *upper ? *upper : x;
        return x != 0.0 ? 1 : 0;
      };
      // A bool column has just two possible inputs, so clipping 0 and 1 once decides every row.
      // With upper = 0 both become false; with upper = 0.5 true becomes 0.5, which still reads as
      // true, and the column is returned as it is.
      const std::uint8_t of_false = clipped(0.0), of_true = clipped(1.0);
      if (of_false == 0 && of_true == 1) return column;
      // Otherwise both values land on one (clipping is monotonic).
      return Column::bool_with(RowVec<std::uint8_t>(c.values.size(), of_true), c.validity);
    } else {
      return column;  // unreachable: refused above
    }
  });
}

// ---------------------------------------------------------------- diff

namespace {

// out[k] = sub(a[k], b[k]) for k < count. When b trails a (diff by n > 0)
// the rows are walked from the end: walking forward, each load of b would
// follow the store to the row of out with the same address bits below 4 KiB
// (out and the values start on the same page offset), a false dependency
// that makes the loop several times slower.
template <class E, class Sub>
void sub_rows(E* out, const E* a, const E* b, std::size_t count, Sub sub) {
  // Both pointers lead into the same value array, which makes the comparison meaningful. The
  // direction affects speed alone: out is a separate buffer, so either order gives the same rows.
  if (b < a) {
    for (std::size_t k = count; k-- > 0;) out[k] = sub(a[k], b[k]);
  } else {
    for (std::size_t k = 0; k < count; ++k) out[k] = sub(a[k], b[k]);
  }
}

}  // namespace

Column diff(const Column& column, std::int64_t n) {
  const DType d = column.dtype();
  if (d == DType::Bool) throw PelmoError::type("the `-` operator is not supported for bool columns (use `^`)");
  if (is_text_or_time(d)) refuse("a numeric operation is not supported on a ", d, " column");
  const std::size_t len = column.len();
  // Capping the shift at the length keeps the row arithmetic in range. A shift of len or more
  // leaves count = 0, and the whole result is missing.
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(magnitude(n), len));
  // Rows [first, first + count) have a partner: row src0 + (i - first).
  const std::size_t count = len - m;
  // With len = 5 and n = 2, first is 2 and src0 is 0, so rows 2 to 4 subtract rows 0 to 2. With n
  // = -2, first is 0 and src0 is 2, so rows 0 to 2 subtract rows 2 to 4 and rows 3 and 4 are
  // missing.
  const std::size_t first = n >= 0 ? m : 0;
  const std::size_t src0 = n >= 0 ? 0 : m;
  return column.visit([&](const auto& c) -> Column {
    using T = std::decay_t<decltype(c)>;
    if constexpr (is_float_col_v<T> || is_int_col_v<T>) {
      using E = std::decay_t<decltype(c.values[0])>;
      const E* v = c.values.data();
      RowVec<E> out(len);
      if constexpr (is_float_col_v<T>) {
        const E nan = std::is_same_v<E, double> ? static_cast<E>(kNaN64) : static_cast<E>(kNaN32);
        // One of the two fills is empty for any n, since the rows without a partner lie at the
        // start for n > 0 and at the end for n < 0.
        std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first), nan);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(first + count), out.end(), nan);
        sub_rows(out.data() + first, v + first, v + src0, count, [](E a, E b) { return a - b; });
        return make_like<T>(std::move(out), Validity());
      } else {
        // These rows are marked missing by the validity built below; the zero just gives the
        // hidden slots a defined value.
        std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first), E{0});
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(first + count), out.end(), E{0});
        sub_rows(out.data() + first, v + first, v + src0, count, [](E a, E b) { return column::wrapping_sub(a, b); });
        const Validity& val = c.validity;
        // A difference is present when the row has a partner and both operands are present. The
        // range test comes first because i - first + src0 is a usable row index only inside that
        // range.
        Validity res = Validity::from_fn(len, [&](std::size_t i) {
          return i >= first && i < first + count && val.is_valid(i) && val.is_valid(i - first + src0);
        });
        return make_like<T>(std::move(out), res);
      }
    } else {
      return column;  // unreachable: refused above
    }
  });
}

// ---------------------------------------------------------------- cumsum, cumprod

namespace {

// Shared body of cumsum and cumprod. Floats are accumulated here, while integers and widened bools
// go to column::cum with two forms of the same operation: a kernel over a whole span and a
// wrapping step that combines the total with one value.
template <bool Product>
Column cum_arith(const Column& column) {
  const DType d = column.dtype();
  if (is_text_or_time(d)) refuse("expected a numeric column, got ", d, "");
  auto kernel = [](auto values) {
    using E = typename decltype(values)::value_type;
    if constexpr (Product)
      return stats::cumprod<std::remove_const_t<E>>(values);
    else
      return stats::cumsum<std::remove_const_t<E>>(values);
  };
  auto step = [](auto acc, auto x) {
    if constexpr (Product)
      return column::wrapping_mul(acc, x);
    else
      return column::wrapping_add(acc, x);
  };
  return column.visit([&](const auto& c) -> Column {
    using T = std::decay_t<decltype(c)>;
    if constexpr (is_float_col_v<T>) {
      using E = std::decay_t<decltype(c.values[0])>;
      const E* v = c.values.data();
      const std::size_t n = c.values.size();
      RowVec<E> out(n);
      // The accumulator starts at the identity of the operation and has the column's own width, so
      // a float32 total is rounded to float32 at each step.
      E acc = Product ? E{1} : E{0};
      for (std::size_t i = 0; i < n; ++i) {
        const E x = v[i];
        // False for NaN alone. Such a row is copied out and leaves the total untouched, so the
        // running sum of [1, NaN, 2] is [1, NaN, 3].
        if (x == x) {
          if constexpr (Product)
            acc *= x;
          else
            acc += x;
          out[i] = acc;
        } else {
          out[i] = x;
        }
      }
      return make_like<T>(std::move(out), Validity());
    } else if constexpr (is_int_col_v<T>) {
      using E = std::decay_t<decltype(c.values[0])>;
      return column::cum<E>(c.values.view(), c.validity, kernel, step);
    } else if constexpr (std::is_same_v<T, BoolCol>) {
      const std::size_t n = c.values.size();
      // Bools are widened to int64 before summing so that the total can count past 1. The validity
      // is unchanged because rows keep their positions.
      RowVec<std::int64_t> wide(n);
      for (std::size_t i = 0; i < n; ++i) wide[i] = c.values[i] != 0 ? 1 : 0;
      return column::cum<std::int64_t>(std::span<const std::int64_t>(wide), c.validity, kernel, step);
    } else {
      return column;  // unreachable: refused above
    }
  });
}

// Shared body of cummax and cummin. Texts are handed to cum_extreme; other dtypes keep a running
// best and differ in how a missing row is recognised, by NaN or NaT in the values or by a validity
// bit.
template <bool Maximum>
Column cum_ext(const Column& column) {
  return column.visit([&](const auto& c) -> Column {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>) {
      return cum_extreme(column, Maximum);
    } else {
      using E = std::decay_t<decltype(c.values[0])>;
      const E* v = c.values.data();
      const std::size_t n = c.values.size();
      RowVec<E> out(n);
      // The comparison is strict, so on a tie the earlier value stays. This shows for floats:
      // after 0.0, a -0.0 does not replace it.
      auto better = [](E x, E best) {
        if constexpr (std::is_same_v<T, BoolCol>)
          return Maximum ? (x != 0 && best == 0) : (x == 0 && best != 0);
        else
          return Maximum ? x > best : x < best;
      };
      // The zero in best is no real value until a present row has been seen. Without this flag the
      // running maximum of [-3, -1] would come out as [0, 0] instead of [-3, -1].
      bool seen = false;
      E best{};
      if constexpr (is_float_col_v<T> || std::is_same_v<T, DatetimeCol>) {
        for (std::size_t i = 0; i < n; ++i) {
          const E x = v[i];
          bool present;
          if constexpr (std::is_same_v<T, DatetimeCol>)
            present = x != NaT;
          else
            present = x == x;
          if (!present) {
            // Copying x keeps the NaN or NaT marker, which is the sole record of the missing row
            // in these dtypes.
            out[i] = x;
            continue;
          }
          if (!seen || better(x, best)) best = x;
          seen = true;
          out[i] = best;
        }
        return make_like<T>(std::move(out), Validity());
      } else {
        const Validity& val = c.validity;
        for (std::size_t i = 0; i < n; ++i) {
          if (!val.is_valid(i)) {
            out[i] = E{};
            continue;
          }
          const E x = v[i];
          if (!seen || better(x, best)) best = x;
          seen = true;
          out[i] = best;
        }
        // Rows are missing exactly where the input's are, so the input's validity serves the
        // result unchanged.
        return make_like<T>(std::move(out), val);
      }
    }
  });
}

}  // namespace

Column cumsum(const Column& column) { return cum_arith<false>(column); }
Column cumprod(const Column& column) { return cum_arith<true>(column); }
Column cummax(const Column& column) { return cum_ext<true>(column); }
Column cummin(const Column& column) { return cum_ext<false>(column); }

// ---------------------------------------------------------------- interpolate

Column interpolate(const Column& column) {
  const DType d = column.dtype();
  if (is_text_or_time(d)) refuse("a numeric operation is not supported on a ", d, " column");
  const std::size_t n = column.len();
  RowVec<double> v = column.to_f64_vec();  // missing rows are NaN here
  // Marks that no present row has been met yet. It keeps leading missing rows out of the filling,
  // as they have no left neighbour to start from.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t last = kNone;
  for (std::size_t j = 0; j < n; ++j) {
    if (std::isnan(v[j])) continue;
    // The test against kNone must come first, because last + 1 would wrap to 0 for it. The second
    // test skips neighbouring present rows, which have no gap between them.
    if (last != kNone && j > last + 1) {
      const double base = v[last];
      // Slope per row between the two present ends. For [1, NaN, NaN, 4], last = 0 and j = 3 give
      // s = 1, and the gap becomes 2 and 3. Writing in place is fine because the filled rows lie
      // behind j and are not read again.
      const double s = (v[j] - base) / static_cast<double>(j - last);
      for (std::size_t k = last + 1; k < j; ++k) v[k] = base + s * static_cast<double>(k - last);
    }
    last = j;
  }
  return Column::f64(std::move(v));
}

// ---------------------------------------------------------------- rank

NaOption parse_na_option(std::string_view text) {
  // The match is exact and case sensitive; any other text, the empty one included, ends in the
  // Value error.
  if (text == "keep") return NaOption::Keep;
  if (text == "top") return NaOption::Top;
  if (text == "bottom") return NaOption::Bottom;
  throw PelmoError::value("rank: na_option must be 'keep', 'top' or 'bottom', got " + debug_quote(text));
}

RankMethod parse_rank_method(std::string_view text) {
  if (text == "average") return RankMethod::Average;
  if (text == "min") return RankMethod::Min;
  if (text == "max") return RankMethod::Max;
  if (text == "first") return RankMethod::First;
  if (text == "dense") return RankMethod::Dense;
  throw PelmoError::value("rank: unknown method '" + std::string(text) + "'");
}

// Ranks the column first, then places the missing rows in a second pass over the result when the
// options ask for it.
Column rank_rows(const Column& column, RankMethod method, bool ascending, bool pct, NaOption na_option) {
  RowVec<double> r = rank(column, method, ascending, pct);
  if (pct || na_option == NaOption::Keep) return Column::f64(std::move(r));
  const std::size_t n = r.size();
  const std::size_t missing = column.null_count();
  if (missing == 0) return Column::f64(std::move(r));
  const double present = static_cast<double>(n - missing);
  // The number the first missing row receives; later ones count up from it in row order. Top
  // starts at 1 and lifts the present ranks by the number of missing rows, while Bottom starts
  // after the count of present rows. For [5, missing, 3] ascending, Top gives [3, 1, 2] and Bottom
  // gives [2, 3, 1].
  double next = na_option == NaOption::Top ? 1.0 : present + 1.0;
  const double lift = na_option == NaOption::Top ? static_cast<double>(missing) : 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (column.is_valid(i))
      r[i] += lift;
    else
      r[i] = next++;
  }
  return Column::f64(std::move(r));
}

// ---------------------------------------------------------------- cell equality

namespace {

// Cells can be equal only within one family. Keys are bare 64-bit patterns, so without this split
// the integer 1 and the bool true would share a key.
enum Family : int { kFloat = 0, kBool = 1, kInt = 2, kText = 3, kTime = 4 };

// Both float widths share a family, as do both integer widths, which lets a float32 column be
// matched against float64 values. A dtype added without a case here would fall through to kFloat.
int family_of(DType d) noexcept {
  switch (d) {
    case DType::F64:
    case DType::F32:
      return kFloat;
    case DType::Bool:
      return kBool;
    case DType::I64:
    case DType::I32:
      return kInt;
    case DType::Str:
      return kText;
    case DType::Datetime:
      return kTime;
  }
  return kFloat;
}

// Calls f(present, key) for every row of a non-text column, in row order;
// the key is meaningful only for present rows.
template <class F>
void for_each_key(const Column& column, F&& f) {
  // The callback receives the row index as its first argument, before present and key. For a text
  // column it is not called at all, so callers must handle texts beforehand.
  column.visit([&](const auto& c) {
    using T = std::decay_t<decltype(c)>;
    if constexpr (!std::is_same_v<T, StrCol>) {
      const auto* v = c.values.data();
      const std::size_t n = c.values.size();
      if constexpr (is_float_col_v<T>) {
        for (std::size_t i = 0; i < n; ++i) {
          // Widening float32 to float64 is exact, so both widths give the same bits for the same
          // number. A float32 0.5 matches a float64 0.5, but float32 0.1 widens to a slightly
          // different number and does not match 0.1.
          const double x = static_cast<double>(v[i]);
          f(i, x == x, std::bit_cast<std::uint64_t>(x));
        }
      } else if constexpr (std::is_same_v<T, DatetimeCol>) {
        for (std::size_t i = 0; i < n; ++i) f(i, v[i] != NaT, static_cast<std::uint64_t>(v[i]));
      } else {
        const Validity& val = c.validity;
        // Going through int64 extends the sign, so an int32 -1 and an int64 -1 produce the same
        // key.
        for (std::size_t i = 0; i < n; ++i)
          f(i, val.is_valid(i), static_cast<std::uint64_t>(static_cast<std::int64_t>(v[i])));
      }
    }
  });
}

// False when no stored value of the column can equal row 0 of `target` (a
// present cell of the same family), by a vectorised scan of the raw values:
// most replacements match nothing, and then that scan is all they cost.
// True is only a maybe (floats compare by value here, not by bits).
bool may_hold(const Column& column, const Column& target) {
  // Only a float64 pair or an int64 pair is scanned. Mixed widths and the other dtypes answer true
  // and leave the decision to the keyed pass.
  const auto* f = column.get_if<F64Col>();
  if (f != nullptr && target.dtype() == DType::F64) {
    // Row 0 is read without a check, so the target must have at least one row; equal_rows has
    // tested that before calling.
    const double want = target.get_if<F64Col>()->values[0];
    const double* v = f->values.data();
    const std::size_t n = f->values.size();
    const F64x2 w = {want, want};
    I64x2 hits = {0, 0};
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      F64x2 x;
      std::memcpy(&x, v + i, sizeof x);
      // Matches are gathered with OR and tested after the loop, which keeps the loop free of
      // branches. A -0.0 counts as a hit for 0.0 here and is rejected later, when the bits are
      // compared.
      hits |= (x == w);
    }
    bool any = (hits[0] | hits[1]) != 0;
    for (; i < n; ++i) any = any || v[i] == want;
    return any;
  }
  const auto* g = column.get_if<I64Col>();
  if (g != nullptr && target.dtype() == DType::I64) {
    const std::int64_t want = target.get_if<I64Col>()->values[0];
    // The scan ignores the validity, so a value left under a missing row can also give a maybe.
    // The later pass checks presence.
    return std::find(g->values.begin(), g->values.end(), want) != g->values.end();
  }
  return true;
}

}  // namespace

CellKeySet::CellKeySet(const Column& values)
    : values_(values), family_(family_of(values.dtype())), keys_(values.len()) {
  // The texts are read from the member values_, not from the argument, because texts_ stores views
  // and values_ is what keeps their bytes alive as long as the set.
  if (const auto* s = values_.get_if<StrCol>()) {
    for (std::size_t i = 0; i < s->values.size(); ++i)
      if (s->validity.is_valid(i)) texts_.insert(s->values.get(i));
    return;
  }
  // Missing cells add no key, so a missing value in the list does not make missing rows members.
  for_each_key(values_, [&](std::size_t, bool present, std::uint64_t key) {
    if (present) keys_.insert(key);
  });
}

RowVec<std::uint8_t> CellKeySet::probe(const Column& column) const {
  const std::size_t n = column.len();
  // Different families cannot hold equal cells, so the answer is all zeros. The check also
  // guarantees that below a text column meets texts_ and any other column meets keys_.
  if (family_of(column.dtype()) != family_) return RowVec<std::uint8_t>(n, 0);
  RowVec<std::uint8_t> out(n);
  if (const auto* s = column.get_if<StrCol>()) {
    for (std::size_t i = 0; i < n; ++i)
      out[i] = s->validity.is_valid(i) && texts_.contains(s->values.get(i)) ? 1 : 0;
    return out;
  }
  // With no keys, as for an empty or wholly missing list, no row can match and the walk over the
  // column is skipped.
  if (keys_.size() == 0) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return out;
  }
  for_each_key(column, [&](std::size_t i, bool present, std::uint64_t key) {
    out[i] = present && keys_.contains(key) ? 1 : 0;
  });
  return out;
}

// A missing row yields false, not a missing result, since probe sets its flag to 0.
Column isin(const Column& column, const CellKeySet& keys) { return Column::bool_(keys.probe(column)); }

RowVec<std::size_t> equal_rows(const Column& column, const Column& target) {
  RowVec<std::size_t> rows;
  const std::size_t n = column.len();
  if (target.len() == 0) return rows;
  // This comes before the family check, so a missing target finds the missing rows whatever the
  // two dtypes are.
  if (!target.is_valid(0)) {
    rows.reserve(column.null_count());
    for (std::size_t i = 0; i < n; ++i)
      if (!column.is_valid(i)) rows.push_back(i);
    return rows;
  }
  if (family_of(column.dtype()) != family_of(target.dtype())) return rows;
  if (const auto* s = column.get_if<StrCol>()) {
    const std::string_view want = target.get_if<StrCol>()->values.get(0);
    for (std::size_t i = 0; i < n; ++i)
      if (s->validity.is_valid(i) && s->values.get(i) == want) rows.push_back(i);
    return rows;
  }
  // May return early on a scan of the raw values; a true answer still needs the exact comparison
  // that follows.
  if (!may_hold(column, target)) return rows;
  // Builds the target's key by the same conversions as for_each_key. The two must stay in step, or
  // equal cells would stop matching.
  const std::uint64_t want = target.visit([](const auto& c) -> std::uint64_t {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>)
      return 0;  // unreachable: texts are matched above
    else if constexpr (is_float_col_v<T>)
      return std::bit_cast<std::uint64_t>(static_cast<double>(c.values[0]));
    else
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(c.values[0]));
  });
  for_each_key(column, [&](std::size_t i, bool present, std::uint64_t key) {
    if (present && key == want) rows.push_back(i);
  });
  return rows;
}

Column replace(const Column& column, const Column& target, const Column& value) {
  const RowVec<std::size_t> rows = equal_rows(column, target);
  // Returns before the value is looked at, so a value the column could not hold raises no error
  // when nothing matches.
  if (rows.empty()) return column;
  // A present value of the column's own dtype written over present cells:
  // the values are copied once and the validity is kept as it is.
  if (value.dtype() == column.dtype() && value.is_valid(0) && target.is_valid(0) && column.dtype() != DType::Str) {
    // The conditions above keep the validity correct: a present target matches present rows only,
    // and a present value leaves them present. Replacing a missing target or writing a missing
    // value changes which rows are missing, so those cases go to the scatter.
    return column.visit([&](const auto& c) -> Column {
      using T = std::decay_t<decltype(c)>;
      if constexpr (std::is_same_v<T, StrCol>) {
        return column;  // unreachable: texts go through the scatter
      } else {
        using E = std::decay_t<decltype(c.values[0])>;
        const E x = std::get<T>(value.data()).values[0];
        // The copy gives the result its own buffer, so the input column keeps its values.
        RowVec<E> out(c.values.begin(), c.values.end());
        for (std::size_t r : rows) out[r] = x;
        if constexpr (is_float_col_v<T> || std::is_same_v<T, DatetimeCol>)
          return make_like<T>(std::move(out), Validity());
        else
          return make_like<T>(std::move(out), c.validity);
      }
    });
  }
  return column.scatter(rows, value);
}

}  // namespace pelmo::core
