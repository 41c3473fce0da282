#pragma once
// Element-wise arithmetic and comparison of two columns, extremes and their
// positions, running extremes and integer running sums and products, and the
// gather by optional positions.
//
// Integer arithmetic wraps (two's complement); missing rows stay missing
// through arithmetic, while comparisons never yield a missing row.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/column.h"
#include "core/dtype.h"
#include "core/validity.h"

namespace pelmo::core {

enum class ArithOp : std::uint8_t { Add = 0, Sub = 1, Mul = 2 };

enum class CompareOp : std::uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };

// The value of a reduction; the alternatives are in tag order
// F64, F32, I64, I32, Bool.
using ScalarValue = std::variant<double, float, std::int64_t, std::int32_t, bool>;

// left op right for numeric and bool columns of equal length.
Column binary(const Column& left, const Column& right, ArithOp op);
// Floor division; integer pairs fall back to float64 when a valid divisor is 0.
Column floordiv(const Column& left, const Column& right);
// IEEE true division over float64 values, whatever the numeric dtypes.
Column true_div(const Column& left, const Column& right);
// The validity of an integer result: rows present on both sides (a float side
// counts as all present).
Validity combined_nulls(DType left_dtype, const Validity* left, DType right_dtype, const Validity* right);

// A bool column without validity; a missing or NaN operand compares false,
// except under Ne.
Column compare(const Column& left, const Column& right, CompareOp op);

// The smallest or largest valid value (first of equals); F64 NaN (F32 NaN for
// a float32 column) when there is none.
ScalarValue extreme(const Column& column, bool maximum);
// The first position of the smallest or largest valid row, if any.
std::optional<std::size_t> arg_extreme(const Column& column, bool maximum);
// Running minimum or maximum; missing rows stay missing, the dtype is kept.
Column cum_extreme(const Column& column, bool maximum);

// One row per entry: row p's value and missingness, or a missing row.
Column take_optional(const Column& column, std::span<const std::optional<std::size_t>> positions);

namespace column {

namespace detail {
template <class T>
struct Unsigned;
template <>
struct Unsigned<std::int64_t> {
  using type = std::uint64_t;
};
template <>
struct Unsigned<std::int32_t> {
  using type = std::uint32_t;
};
}  // namespace detail

// Two's-complement wrapping steps, computed in unsigned arithmetic.
template <class T>
constexpr T wrapping_add(T a, T b) noexcept {
  using U = typename detail::Unsigned<T>::type;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}
template <class T>
constexpr T wrapping_sub(T a, T b) noexcept {
  using U = typename detail::Unsigned<T>::type;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}
template <class T>
constexpr T wrapping_mul(T a, T b) noexcept {
  using U = typename detail::Unsigned<T>::type;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) * static_cast<U>(b)));
}

// a op b row by row over the shorter length; integers wrap. Instances for
// float, int64_t and int32_t.
template <class T>
RowVec<T> binary_kernel(std::span<const T> a, std::span<const T> b, ArithOp op);

// Float64 rows compared by IEEE rules into 0/1 bytes (NaN compares false,
// and true under Ne): against another slice over the shorter length, or
// against one value.
RowVec<std::uint8_t> compare_f64(std::span<const double> a, std::span<const double> b, CompareOp op);
RowVec<std::uint8_t> compare_f64_value(std::span<const double> a, double value, CompareOp op);

// Accumulates an integer column: with no validity the whole-slice kernel runs
// alone; with one, missing rows store 0 and are skipped, the first valid row
// starts the accumulator and later valid rows store step(acc, value). The
// result shares the input's validity.
template <class T, class Kernel, class Step>
Column cum(std::span<const T> values, const Validity& validity, Kernel&& kernel, Step&& step) {
  RowVec<T> out;
  if (validity.is_absent()) {
    out = kernel(values);
  } else {
    out.assign(values.size(), T{0});
    const Bitmap& bm = *validity.bitmap();
    bool seen = false;
    T acc{0};
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!bm.get(i)) continue;
      acc = seen ? step(acc, values[i]) : values[i];
      seen = true;
      out[i] = acc;
    }
  }
  if constexpr (std::is_same_v<T, std::int64_t>)
    return Column::i64_with(std::move(out), validity);
  else
    return Column::i32_with(std::move(out), validity);
}

}  // namespace column

}  // namespace pelmo::core
