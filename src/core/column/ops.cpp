// Element-wise arithmetic and comparison, extremes and running operations.
// The dtype pair and the operation are resolved once per call; the row loops
// run over contiguous slices.

#include "core/column/ops.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/column/order.h"
#include "core/numeric.h"

namespace pelmo::core {

namespace {


bool is_float(DType d) { return d == DType::F64 || d == DType::F32; }

// The arithmetic functions run this on both sides before they compare lengths, so a str or
// datetime operand is reported as a type error first. After it only bool, integer and float
// columns remain, which the dtype choices below rely on.
void check_arith_operand(const Column& c) {
  const DType d = c.dtype();
  if (d == DType::Str || d == DType::Datetime)
    throw PelmoError::type("a numeric operation is not supported on a " + dtype_str(d) + " column");
}

// Callers pass equal lengths; a mismatch must still never read out of bounds.
void check_same_len(const Column& l, const Column& r) {
  if (l.len() != r.len())
    throw PelmoError::shape("operands have different lengths (" + std::to_string(l.len()) + " and " +
                            std::to_string(r.len()) + ")");
}

// A read-only slice of converted values: the column's own buffer when it
// already has the element type, else an owned conversion.
template <class E>
class Values {
 public:
  // Borrows the slice without copying it, so the column behind it must outlive this object.
  explicit Values(std::span<const E> v) : view_(v) {}
  explicit Values(RowVec<E> own) : own_(std::move(own)), view_(own_) {}
  // A copied view would still point into the source object's vector. Declaring this also removes
  // the implicit move; the helpers below can still return a Values because they build it directly
  // in the caller's variable.
  Values(const Values&) = delete;
  std::span<const E> get() const noexcept { return view_; }

 private:
  // own_ must stay declared before view_. Members are initialised in declaration order, and the
  // owning constructor makes view_ from the finished own_.
  RowVec<E> own_;
  std::span<const E> view_;
};

Values<double> f64_values(const Column& c) {
  if (const auto* f = c.get_if<F64Col>()) return Values<double>(f->values.view());
  return Values<double>(c.to_f64_vec());
}

Values<float> f32_values(const Column& c) {
  if (const auto* f = c.get_if<F32Col>()) return Values<float>(f->values.view());
  return Values<float>(c.to_f32_vec());
}

// The integers of a bool, int64 or int32 column as int64, missing rows as the
// stored-value conversions give them (an int64 column's own fillers, else 0).
Values<std::int64_t> i64_values(const Column& c) {
  // The stored integers are borrowed as they are, so a missing row may hold any filler. Callers
  // must consult the validity before they use such a value where it matters, above all as a
  // divisor.
  if (const auto* f = c.get_if<I64Col>()) return Values<std::int64_t>(f->values.view());
  RowVec<std::int64_t> out(c.len());
  c.visit([&](const auto& col) {
    using T = std::decay_t<decltype(col)>;
    if constexpr (std::is_same_v<T, I32Col> || std::is_same_v<T, BoolCol>) {
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = col.validity.is_valid(i) ? static_cast<std::int64_t>(col.values[i]) : 0;
    }
  });
  return Values<std::int64_t>(std::move(out));
}

// int32 and bool columns as int32, stored values as they are.
Values<std::int32_t> i32_values(const Column& c) {
  if (const auto* f = c.get_if<I32Col>()) return Values<std::int32_t>(f->values.view());
  return Values<std::int32_t>(c.as_i32_vec());
}

// Two float64 lanes: the build's vectoriser leaves float loops scalar, and
// division and comparison gain most from doing two rows an instruction.
using F64x2 = double __attribute__((vector_size(16)));

// Applies f row by row, with the left value first. The result has the length of the shorter input,
// so neither slice is read past its end.
template <class T, class F>
RowVec<T> zip_map(std::span<const T> a, std::span<const T> b, F f) {
  const std::size_t n = std::min(a.size(), b.size());
  RowVec<T> out(n);
  const T* pa = a.data();
  const T* pb = b.data();
  T* po = out.data();
  for (std::size_t i = 0; i < n; ++i) po[i] = f(pa[i], pb[i]);
  return out;
}

}  // namespace

namespace column {

// Integer operations go through the wrapping helpers because signed overflow is undefined in C++.
// An int32 sum of 2147483647 and 1 therefore gives -2147483648. The float branch uses the plain
// operators, where overflow gives an infinity.
template <class T>
RowVec<T> binary_kernel(std::span<const T> a, std::span<const T> b, ArithOp op) {
  if constexpr (std::is_floating_point_v<T>) {
    switch (op) {
      case ArithOp::Add:
        return zip_map(a, b, [](T x, T y) { return x + y; });
      case ArithOp::Sub:
        return zip_map(a, b, [](T x, T y) { return x - y; });
      case ArithOp::Mul:
        return zip_map(a, b, [](T x, T y) { return x * y; });
    }
  } else {
    switch (op) {
      case ArithOp::Add:
        return zip_map(a, b, [](T x, T y) { return wrapping_add(x, y); });
      case ArithOp::Sub:
        return zip_map(a, b, [](T x, T y) { return wrapping_sub(x, y); });
      case ArithOp::Mul:
        return zip_map(a, b, [](T x, T y) { return wrapping_mul(x, y); });
    }
  }
  return {};
}

// The template body lives in this source file, so other files can link only to the element types
// instantiated here. A new element type needs its own line.
template RowVec<double> binary_kernel<double>(std::span<const double>, std::span<const double>, ArithOp);
template RowVec<float> binary_kernel<float>(std::span<const float>, std::span<const float>, ArithOp);
template RowVec<std::int64_t> binary_kernel<std::int64_t>(std::span<const std::int64_t>,
                                                               std::span<const std::int64_t>, ArithOp);
template RowVec<std::int32_t> binary_kernel<std::int32_t>(std::span<const std::int32_t>,
                                                               std::span<const std::int32_t>, ArithOp);

}  // namespace column

// A null pointer stands for a side without a validity and is replaced by a default one. The two
// dtype arguments do not affect the result.
Validity combined_nulls(DType, const Validity* left, DType, const Validity* right) {
  static const Validity kAll;
  return Validity::and_(left ? *left : kAll, right ? *right : kAll);
}

namespace {

Validity combined_nulls_of(const Column& l, const Column& r) {
  return combined_nulls(l.dtype(), l.validity(), r.dtype(), r.validity());
}

}  // namespace

// The result dtype is settled by the order of the tests: two bools, two float32, any other float,
// any int64, then int32. So int32 with bool gives int32, while float32 with int32 gives float64.
// Moving a test changes the dtype that callers get.
Column binary(const Column& left, const Column& right, ArithOp op) {
  check_arith_operand(left);
  check_arith_operand(right);
  check_same_len(left, right);
  const DType ld = left.dtype(), rd = right.dtype();
  if (ld == DType::Bool && rd == DType::Bool) {
    if (op == ArithOp::Sub) throw PelmoError::type("the `-` operator is not supported for bool columns (use `^`)");
    const auto a = left.get_if<BoolCol>()->values.view();
    const auto b = right.get_if<BoolCol>()->values.view();
    // For bools, addition is a logical or and multiplication a logical and, so true + true is true
    // and not 2. Testing against 0 first keeps the result at 0 or 1 even if a stored byte is some
    // other nonzero value.
    RowVec<std::uint8_t> out =
        op == ArithOp::Add
            ? zip_map(a, b, [](std::uint8_t x, std::uint8_t y) -> std::uint8_t { return (x != 0) | (y != 0); })
            : zip_map(a, b, [](std::uint8_t x, std::uint8_t y) -> std::uint8_t { return (x != 0) & (y != 0); });
    return Column::bool_with(std::move(out), combined_nulls_of(left, right));
  }
  if (ld == DType::F32 && rd == DType::F32) {
    const auto a = f32_values(left), b = f32_values(right);
    // No validity is passed on: a missing float32 is a NaN among the values, and the arithmetic
    // carries it into the result.
    return Column::f32(column::binary_kernel(a.get(), b.get(), op));
  }
  if (is_float(ld) || is_float(rd)) {
    const auto a = f64_values(left), b = f64_values(right);
    return Column::f64(column::binary_kernel(a.get(), b.get(), op));
  }
  if (ld == DType::I64 || rd == DType::I64) {
    const auto a = i64_values(left), b = i64_values(right);
    // Rows missing on either side are computed too, from their fillers. That does no harm, since
    // the wrapping operations are defined for all integers and the combined validity marks those
    // rows missing.
    return Column::i64_with(column::binary_kernel(a.get(), b.get(), op), combined_nulls_of(left, right));
  }
  const auto a = i32_values(left), b = i32_values(right);
  return Column::i32_with(column::binary_kernel(a.get(), b.get(), op), combined_nulls_of(left, right));
}

namespace {

// Floor of a / b for b != 0; the smallest int64 over -1 wraps to itself.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  // The smallest int64 divided by -1 does not fit in int64, and x86 processors trap on that
  // division. Negating with wrapping subtraction gives the same answer for all other values of a.
  if (b == -1) return column::wrapping_sub<std::int64_t>(0, a);
  std::int64_t q = a / b;
  const std::int64_t r = a % b;
  // C++ division rounds toward zero, so the quotient is lowered by one when there is a remainder
  // whose sign differs from the divisor's. For -7 and 2, q is -3 and r is -1, which gives -4; for
  // -7 and -2, q stays 3.
  if (r != 0 && ((r < 0) != (b < 0))) --q;
  return q;
}

// True when some valid row of a bool or integer column holds 0.
bool has_valid_zero(const Column& c) {
  return c.visit([](const auto& col) -> bool {
    using T = std::decay_t<decltype(col)>;
    // A zero stored under a missing row does not count, so fillers cannot push floordiv onto its
    // float path. Float columns answer false here; floordiv sends them to that path by dtype.
    if constexpr (std::is_same_v<T, I64Col> || std::is_same_v<T, I32Col> || std::is_same_v<T, BoolCol>) {
      for (std::size_t i = 0; i < col.values.size(); ++i)
        if (col.values[i] == 0 && col.validity.is_valid(i)) return true;
    }
    return false;
  });
}

}  // namespace

Column floordiv(const Column& left, const Column& right) {
  check_arith_operand(left);
  check_arith_operand(right);
  check_same_len(left, right);
  const DType ld = left.dtype(), rd = right.dtype();
  if (ld == DType::Bool && rd == DType::Bool)
    throw PelmoError::type("floor division is not supported between two bool columns");
  // One present zero in the divisor sends the whole call to the float path, so the result dtype
  // depends on the data as well as on the dtypes. There 7 over 0 gives infinity and 0 over 0 gives
  // NaN, where an integer division would be undefined.
  if (!is_float(ld) && !is_float(rd) && !has_valid_zero(right)) {
    const auto av = i64_values(left), bv = i64_values(right);
    const auto a = av.get(), b = bv.get();
    Validity val = combined_nulls_of(left, right);
    const std::size_t n = a.size();
    RowVec<std::int64_t> q(n, 0);
    if (const Bitmap* bm = val.bitmap()) {
      // Missing rows must be skipped here, not just marked afterwards: their divisor may be a
      // filler 0, and integer division by zero is undefined. They keep the 0 that q was filled
      // with.
      for (std::size_t i = 0; i < n; ++i)
        if (bm->get(i)) q[i] = floor_div(a[i], b[i]);
    } else {
      // Without a bitmap all rows are present on both sides, and has_valid_zero has already ruled
      // out a zero divisor, so no test is needed per row.
      for (std::size_t i = 0; i < n; ++i) q[i] = floor_div(a[i], b[i]);
    }
    if (ld == DType::I64 || rd == DType::I64) return Column::i64_with(std::move(q), std::move(val));
    RowVec<std::int32_t> q32(n);
    // The quotients were computed as int64, so the smallest int32 over -1 gives 2147483648 here.
    // Going through uint32 keeps the low 32 bits and wraps it back to -2147483648.
    for (std::size_t i = 0; i < n; ++i) q32[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(q[i]));
    return Column::i32_with(std::move(q32), std::move(val));
  }
  const auto a = f64_values(left), b = f64_values(right);
  // The quotient is rounded to a double before floor sees it, so 1.0 over 0.1 gives 10.
  return Column::f64(zip_map(a.get(), b.get(), [](double x, double y) { return std::floor(x / y); }));
}

Column true_div(const Column& left, const Column& right) {
  check_arith_operand(left);
  check_arith_operand(right);
  check_same_len(left, right);
  // Each remaining pair is read as float64, two float32 columns included, so the result is float64
  // whatever the inputs were. Division by zero follows IEEE rules and gives an infinity or NaN,
  // not an error.
  if (left.dtype() == DType::Bool && right.dtype() == DType::Bool)
    throw PelmoError::type("division is not supported between two bool columns");
  const auto av = f64_values(left), bv = f64_values(right);
  const double* a = av.get().data();
  const double* b = bv.get().data();
  const std::size_t n = std::min(av.get().size(), bv.get().size());
  RowVec<double> out(n);
  double* w = out.data();
  std::size_t i = 0;
  // The rows are moved with memcpy because the vector type expects 16-byte alignment, which an
  // address in a slice of doubles need not have.
  for (; i + 2 <= n; i += 2) {
    F64x2 x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    const F64x2 q = x / y;
    std::memcpy(w + i, &q, sizeof q);
  }
  for (; i < n; ++i) w[i] = a[i] / b[i];
  return Column::f64(std::move(out));
}

namespace {

// Num and Bool can be compared with each other; Str and Dt only with their own kind.
enum class CmpKind { Num, Bool, Str, Dt };

CmpKind cmp_kind(DType d) {
  switch (d) {
    case DType::Bool:
      return CmpKind::Bool;
    case DType::Str:
      return CmpKind::Str;
    case DType::Datetime:
      return CmpKind::Dt;
    default:
      return CmpKind::Num;
  }
}

// Runs f with the comparison of `op` as a function object, so the row loop
// holds no switch.
template <class F>
decltype(auto) with_cmp(CompareOp op, F&& f) {
  // Each case passes a lambda of its own type, so f is compiled once per comparison and must
  // return the same type every time. The lambdas are generic, so one object serves single values,
  // strings and two-lane vectors.
  switch (op) {
    case CompareOp::Eq:
      return f([](const auto& a, const auto& b) { return a == b; });
    case CompareOp::Ne:
      return f([](const auto& a, const auto& b) { return a != b; });
    case CompareOp::Lt:
      return f([](const auto& a, const auto& b) { return a < b; });
    case CompareOp::Le:
      return f([](const auto& a, const auto& b) { return a <= b; });
    case CompareOp::Gt:
      return f([](const auto& a, const auto& b) { return a > b; });
    case CompareOp::Ge:
    default:
      return f([](const auto& a, const auto& b) { return a >= b; });
  }
}

// Compares of float64 rows into 0/1 bytes, eight rows a step: four two-lane
// compares give one bit a row and a table spreads the bits into bytes. The
// build's vectoriser leaves a plain compare-to-bytes loop scalar.
constexpr auto kSpreadBits = [] {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  // Byte j of entry m is bit j of m, lowest bit first. Entry 5 is therefore 1, 0, 1, 0, 0, 0, 0,
  // 0.
  for (std::size_t m = 0; m < 256; ++m)
    for (std::size_t j = 0; j < 8; ++j) t[m][j] = static_cast<std::uint8_t>((m >> j) & 1);
  return t;
}();

// The right side: another slice, or one value for every row.
struct RowsOperand {
  const double* p;
  // Reads rows i and i + 1, so the caller must make sure that both exist.
  F64x2 pair(std::size_t i) const noexcept {
    F64x2 v;
    std::memcpy(&v, p + i, sizeof v);
    return v;
  }
  double at(std::size_t i) const noexcept { return p[i]; }
};
// Has the same two functions as RowsOperand but ignores the row number, so compare_f64_rows serves
// a slice and a single value with one loop.
struct ValueOperand {
  double c;
  F64x2 pair(std::size_t) const noexcept { return F64x2{c, c}; }
  double at(std::size_t) const noexcept { return c; }
};

template <class Operand, class Cmp>
void compare_f64_rows(const double* a, const Operand& b, std::uint8_t* w, std::size_t n, Cmp cmp) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    F64x2 x0, x1, x2, x3;
    std::memcpy(&x0, a + i, sizeof x0);
    std::memcpy(&x1, a + i + 2, sizeof x1);
    std::memcpy(&x2, a + i + 4, sizeof x2);
    std::memcpy(&x3, a + i + 6, sizeof x3);
    // Each lane is all ones where the comparison holds; lane k of pair p
    // keeps bit 2p + k.
    const auto s = (cmp(x0, b.pair(i)) & decltype(cmp(x0, x0)){1, 2}) |
                   (cmp(x1, b.pair(i + 2)) & decltype(cmp(x0, x0)){4, 8}) |
                   (cmp(x2, b.pair(i + 4)) & decltype(cmp(x0, x0)){16, 32}) |
                   (cmp(x3, b.pair(i + 6)) & decltype(cmp(x0, x0)){64, 128});
    // Lane 0 has collected the even rows and lane 1 the odd ones, so their union is an index from
    // 0 to 255. If rows 0, 3 and 6 hold, the lanes are 65 and 8, and entry 73 writes 1, 0, 0, 1,
    // 0, 0, 1, 0.
    std::memcpy(w + i, kSpreadBits[static_cast<std::size_t>(s[0] | s[1])].data(), 8);
  }
  // The last rows, seven at most, use the same comparison on single values, so their flags follow
  // the same NaN rules as the vector part.
  for (; i < n; ++i) w[i] = cmp(a[i], b.at(i)) ? 1 : 0;
}

}  // namespace

namespace column {

RowVec<std::uint8_t> compare_f64(std::span<const double> a, std::span<const double> b, CompareOp op) {
  const std::size_t n = std::min(a.size(), b.size());
  RowVec<std::uint8_t> out(n);
  with_cmp(op, [&](auto cmp) { compare_f64_rows(a.data(), RowsOperand{b.data()}, out.data(), n, cmp); });
  return out;
}

// If `value` is NaN, the flags are all 1 under != and all 0 under the other comparisons.
RowVec<std::uint8_t> compare_f64_value(std::span<const double> a, double value, CompareOp op) {
  RowVec<std::uint8_t> out(a.size());
  with_cmp(op, [&](auto cmp) { compare_f64_rows(a.data(), ValueOperand{value}, out.data(), a.size(), cmp); });
  return out;
}

}  // namespace column

Column compare(const Column& left, const Column& right, CompareOp op) {
  const DType ld = left.dtype(), rd = right.dtype();
  const CmpKind lk = cmp_kind(ld), rk = cmp_kind(rd);
  const bool numeric_pair = (lk == CmpKind::Num || lk == CmpKind::Bool) && (rk == CmpKind::Num || rk == CmpKind::Bool);
  // Kinds are checked before lengths, so two columns that cannot be compared give a type error
  // even when their lengths differ too.
  if (!numeric_pair && lk != rk)
    throw PelmoError::type("cannot compare a " + dtype_str(ld) + " column with a " + dtype_str(rd) + " column");
  check_same_len(left, right);
  const std::size_t n = left.len();
  if (numeric_pair && (is_float(ld) || is_float(rd))) {
    // A float side: both read as float64. IEEE comparisons already give
    // false for NaN, and true under !=.
    const auto av = f64_values(left), bv = f64_values(right);
    return Column::bool_(column::compare_f64(av.get(), bv.get(), op));
  }
  RowVec<std::uint8_t> out(n);
  // A row missing on either side, or on both, is true under != and false under the other
  // comparisons. This matches what NaN gives on the float path, so the answer does not depend on
  // the dtype.
  const std::uint8_t missing = op == CompareOp::Ne ? 1 : 0;
  if (lk == CmpKind::Bool && rk == CmpKind::Bool) {
    const auto& l = *left.get_if<BoolCol>();
    const auto& r = *right.get_if<BoolCol>();
    with_cmp(op, [&](auto cmp) {
      // Both bytes are reduced to a truth value first, so any two nonzero bytes count as equal,
      // and false orders before true.
      for (std::size_t i = 0; i < n; ++i) out[i] = cmp(l.values[i] != 0, r.values[i] != 0);
    });
    // Runs after the comparison and overwrites the rows where a side is missing, whose stored
    // values mean nothing. Two columns without missing rows skip this pass.
    if (l.validity.is_present() || r.validity.is_present())
      for (std::size_t i = 0; i < n; ++i)
        if (!l.validity.is_valid(i) || !r.validity.is_valid(i)) out[i] = missing;
  } else if (numeric_pair && !is_float(ld) && !is_float(rd)) {
    // Two integer sides compare exactly as 64-bit integers; float64 would
    // merge neighbours beyond 2^53.
    const auto av = i64_values(left), bv = i64_values(right);
    const std::int64_t* a = av.get().data();
    const std::int64_t* b = bv.get().data();
    with_cmp(op, [&](auto cmp) {
      for (std::size_t i = 0; i < n; ++i) out[i] = cmp(a[i], b[i]);
    });
    // Both sides are bool or integer columns in this branch, which is why the validity pointers
    // are used without a null test.
    const Validity* lv = left.validity();
    const Validity* rv = right.validity();
    if (lv->is_present() || rv->is_present())
      for (std::size_t i = 0; i < n; ++i)
        if (!lv->is_valid(i) || !rv->is_valid(i)) out[i] = missing;
  } else if (lk == CmpKind::Str) {
    const auto& l = *left.get_if<StrCol>();
    const auto& r = *right.get_if<StrCol>();
    with_cmp(op, [&](auto cmp) {
      for (std::size_t i = 0; i < n; ++i)
        out[i] = (l.validity.is_valid(i) && r.validity.is_valid(i)) ? cmp(l.values.get(i), r.values.get(i)) : missing;
    });
  } else {
    const std::int64_t* a = left.get_if<DatetimeCol>()->values.data();
    const std::int64_t* b = right.get_if<DatetimeCol>()->values.data();
    with_cmp(op, [&](auto cmp) {
      // NaT is an ordinary int64 value to the processor, so without this test two missing times
      // would compare equal and one would be ordered against real times.
      for (std::size_t i = 0; i < n; ++i) out[i] = (a[i] != NaT && b[i] != NaT) ? cmp(a[i], b[i]) : missing;
    });
  }
  return Column::bool_(std::move(out));
}

namespace {

// Position of the first strictly smallest / largest of the rows for which
// valid(i) holds, under less(a, b) on positions.
template <class Valid, class Less>
std::optional<std::size_t> best_position(std::size_t n, bool maximum, Valid valid, Less less) {
  // The order is strict in both directions, so the first of several equal rows wins: the minimum
  // of 3, 1, 1 is at position 1. The result stays empty when no row is valid, including for a
  // column without rows.
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < n; ++i) {
    if (!valid(i)) continue;
    if (!best || (maximum ? less(*best, i) : less(i, *best))) best = i;
  }
  return best;
}

// Visits the column once and hands `f` a validity test and a strict order on
// positions, both typed.
template <class F>
decltype(auto) with_valid_less(const Column& column, F&& f) {
  // The two function objects refer to the column's data, so f must use them during the call and
  // not keep them. `less` is meaningful only for positions that pass the validity test, as it does
  // not look for missing values itself.
  return column.visit([&](const auto& c) -> decltype(auto) {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>) {
      return f([&](std::size_t i) { return c.validity.is_valid(i); },
               [&](std::size_t a, std::size_t b) { return c.values.get(a) < c.values.get(b); });
    } else {
      const auto* v = c.values.data();
      auto less = [v](std::size_t a, std::size_t b) { return v[a] < v[b]; };
      if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>)
        return f([v](std::size_t i) { return !std::isnan(v[i]); }, less);
      else if constexpr (std::is_same_v<T, DatetimeCol>)
        return f([v](std::size_t i) { return v[i] != NaT; }, less);
      else
        return f([&](std::size_t i) { return c.validity.is_valid(i); }, less);
    }
  });
}

}  // namespace

// The type of the result follows the column, except that a str column gives NaN, a datetime column
// gives a double, and a bool or integer column without a present row gives NaN.
ScalarValue extreme(const Column& column, bool maximum) {
  return column.visit([&](const auto& c) -> ScalarValue {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>) {
      return kNaN64;
    } else if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>) {
      using E = std::decay_t<decltype(c.values[0])>;
      const auto v = c.values.view();
      // Leading NaNs are passed over so that the running value starts as a number. Had it started
      // as NaN, each later comparison would be false and the NaN would stay to the end.
      std::size_t i = 0;
      while (i < v.size() && std::isnan(v[i])) ++i;
      // An empty column ends here too. The NaN keeps the column's element type, so a float32
      // column gives a float32 result.
      if (i == v.size()) return ScalarValue(E(std::is_same_v<E, double> ? kNaN64 : kNaN32));
      E best = v[i];
      // A NaN compares false and leaves the running value alone.
      if (maximum) {
        for (; i < v.size(); ++i) best = v[i] > best ? v[i] : best;
      } else {
        for (; i < v.size(); ++i) best = v[i] < best ? v[i] : best;
      }
      return ScalarValue(best);
    } else if constexpr (std::is_same_v<T, BoolCol>) {
      // The maximum of bools is whether any is true and the minimum whether all are. False,
      // missing, true gives true and false. any_valid is needed because all_true would still be
      // true if no row had been seen.
      bool any_valid = false, any_true = false, all_true = true;
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        if (!c.validity.is_valid(i)) continue;
        any_valid = true;
        const bool b = c.values[i] != 0;
        any_true |= b;
        all_true &= b;
      }
      if (!any_valid) return kNaN64;
      return ScalarValue(maximum ? any_true : all_true);
    } else {
      const auto v = c.values.view();
      std::optional<std::size_t> pos;
      if constexpr (std::is_same_v<T, DatetimeCol>) {
        pos = best_position(v.size(), maximum, [&](std::size_t i) { return v[i] != NaT; },
                            [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
        if (!pos) return kNaN64;
        // The search compares the exact int64 values; only the winner is converted to double.
        return ScalarValue(static_cast<double>(v[*pos]));
      } else {
        // A column without missing rows gets a test that is always true, which spares the loop a
        // bitmap lookup per row.
        if (c.validity.is_absent())
          pos = best_position(v.size(), maximum, [](std::size_t) { return true; },
                              [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
        else
          pos = best_position(v.size(), maximum, [&](std::size_t i) { return c.validity.is_valid(i); },
                              [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
        if (!pos) return kNaN64;
        return ScalarValue(v[*pos]);
      }
    }
  });
}

std::optional<std::size_t> arg_extreme(const Column& column, bool maximum) {
  const std::size_t n = column.len();
  return with_valid_less(column, [&](auto valid, auto less) { return best_position(n, maximum, valid, less); });
}

Column cum_extreme(const Column& column, bool maximum) {
  const std::size_t n = column.len();
  // Collects positions, not values, so one loop serves all dtypes, strings included, and take()
  // builds the result. For a running maximum over 2, missing, 5, 3 the positions are 0, 1, 2, 2,
  // giving 2, missing, 5, 5.
  RowVec<std::size_t> pos(n);
  with_valid_less(column, [&](auto valid, auto less) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
      if (!valid(i)) {
        pos[i] = i;  // taken from itself: stays missing
        continue;
      }
      if (!best || (maximum ? less(*best, i) : less(i, *best))) best = i;
      pos[i] = *best;
    }
    return 0;
  });
  return column.take(pos);
}

// Each result row is the column's row at that position, or a missing row where the position is
// empty. Positions 2, none, 0 over 10, 20, 30 give 30, missing, 10. Positions may repeat, and none
// is checked against the column's length here.
Column take_optional(const Column& column, std::span<const std::optional<std::size_t>> positions) {
  const std::size_t k = positions.size();
  return column.visit([&](const auto& c) -> Column {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>) {
      auto present = [&](std::size_t i) { return positions[i].has_value() && c.validity.is_valid(*positions[i]); };
      StrBuilder b(k);
      // An empty position still pushes an empty string, so that string k stays in step with
      // validity bit k.
      for (const auto& p : positions) b.push(p ? c.values.get(*p) : std::string_view());
      return Column(StrCol{Validity::from_fn(k, present), std::move(b).finish()});
    } else {
      using E = std::decay_t<decltype(c.values[0])>;
      // Float and datetime columns mark a missing row by its value, so the marker is NaN or NaT.
      // For bool and integer columns it is only a zero filler, and the validity set below is what
      // makes the row missing.
      E marker{};
      if constexpr (std::is_same_v<T, F64Col>) marker = kNaN64;
      if constexpr (std::is_same_v<T, F32Col>) marker = kNaN32;
      if constexpr (std::is_same_v<T, DatetimeCol>) marker = NaT;
      RowVec<E> out(k);
      for (std::size_t i = 0; i < k; ++i) out[i] = positions[i] ? c.values[*positions[i]] : marker;
      T r;
      r.values = Buffer<E>(std::move(out));
      if constexpr (std::is_same_v<T, BoolCol> || std::is_same_v<T, I64Col> || std::is_same_v<T, I32Col>)
        r.validity = Validity::from_fn(
            k, [&](std::size_t i) { return positions[i].has_value() && c.validity.is_valid(*positions[i]); });
      return Column(std::move(r));
    }
  });
}

}  // namespace pelmo::core
