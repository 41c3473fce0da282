// Shift, round, selection by mask and directional fill. Each visits the
// column once and runs typed row loops (grouping is in count.cpp).

#include "core/column/transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/column/ops.h"
#include "core/numeric.h"

namespace pelmo::core {

namespace {


template <class T>
constexpr bool has_validity_v = std::is_same_v<T, BoolCol> || std::is_same_v<T, I64Col> ||
                                std::is_same_v<T, I32Col> || std::is_same_v<T, StrCol>;

// The missing marker stored for a vacated or unfilled row of a value column.
template <class T, class E>
constexpr E marker_of() {
  if constexpr (std::is_same_v<T, F64Col>)
    return kNaN64;
  else if constexpr (std::is_same_v<T, F32Col>)
    return kNaN32;
  else if constexpr (std::is_same_v<T, DatetimeCol>)
    return NaT;
  else
    return E{};
}

// Presence of every row as a bitmap, whatever the dtype marks missing with.
Bitmap presence_bits(const Column& column) {
  return column.visit([](const auto& c) -> Bitmap {
    using T = std::decay_t<decltype(c)>;
    const std::size_t n = c.values.size();
    if constexpr (has_validity_v<T>) {
      if (auto b = c.validity.to_bitmap()) return std::move(*b);
      return Bitmap::all_set(n);
    } else if constexpr (std::is_same_v<T, DatetimeCol>) {
      return Bitmap::from_fn(n, [&](std::size_t i) { return c.values[i] != NaT; });
    } else {
      return Bitmap::from_fn(n, [&](std::size_t i) { return !std::isnan(c.values[i]); });
    }
  });
}

}  // namespace

// ---------------------------------------------------------------- shift

Column shift(const Column& column, std::int64_t n) {
  const std::size_t len = column.len();
  // |n| in unsigned arithmetic, so the most negative count is safe.
  const std::uint64_t mag = n >= 0 ? static_cast<std::uint64_t>(n) : std::uint64_t{0} - static_cast<std::uint64_t>(n);
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(mag, len));
  const std::size_t keep = len - m;
  const std::size_t src0 = n >= 0 ? 0 : m;  // first source row that survives
  const std::size_t dst0 = n >= 0 ? m : 0;  // where it lands
  auto src_valid_bits = [&](const Validity& v) {
    return Validity::from_fn(len, [&](std::size_t r) { return r >= dst0 && r < dst0 + keep && v.is_valid(r - dst0 + src0); });
  };
  return column.visit([&](const auto& c) -> Column {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>) {
      StrBuilder b(len);
      for (std::size_t r = 0; r < len; ++r)
        b.push(r >= dst0 && r < dst0 + keep ? c.values.get(r - dst0 + src0) : std::string_view());
      return Column(StrCol{src_valid_bits(c.validity), std::move(b).finish()});
    } else {
      using E = std::decay_t<decltype(c.values[0])>;
      // Each row written once: the vacated rows, then the kept ones.
      RowVec<E> out(len);
      std::fill_n(out.data() + (n >= 0 ? 0 : keep), m, marker_of<T, E>());
      std::copy_n(c.values.data() + src0, keep, out.data() + dst0);
      T r;
      r.values = Buffer<E>(std::move(out));
      if constexpr (has_validity_v<T>) r.validity = src_valid_bits(c.validity);
      return Column(std::move(r));
    }
  });
}

// ---------------------------------------------------------------- round

namespace {

// 10^e by repeated squaring; exact up to 10^22, and at most 64 steps.
double pow10_squaring(std::uint64_t e) {
  double base = 10.0, r = 1.0;
  while (true) {
    if (e & 1) r *= base;
    e >>= 1;
    if (e == 0) break;
    base *= base;
  }
  return r;
}

// p rounded to an integer, halves to even, as nearbyint rounds in the
// default mode, without a library call: below 2^52 in magnitude, adding and
// removing 2^52 leaves the nearest integer (the addition rounds to even, and
// 2^52 is even); larger values are integers already. The sign of p is kept,
// so -0.4 gives -0.0.
inline double round_even(double p) noexcept {
  constexpr double kTwo52 = 4503599627370496.0;
  const double a = std::fabs(p);
  if (!(a < kTwo52)) return p;
  return std::copysign((a + kTwo52) - kTwo52, p);
}

// roundeven(v * f) / f, with the cases where that formula breaks down kept
// sound: a finite value whose scaled product overflows (or a factor that
// is itself infinite) has no digits left to drop and is returned as it is,
// and a factor that underflowed to 0 rounds every finite value to zero.
inline double round_scaled(double v, double f) noexcept {
  if (!std::isfinite(v)) return v;
  if (f == 0.0) return std::copysign(0.0, v);
  const double p = v * f;
  if (!std::isfinite(p)) return v;
  return round_even(p) / f;
}

// round_scaled for a finite, non-zero factor, two values at a time (GCC's
// vector extension, one SSE2 register) with the same results bit for bit:
// the branches become lane masks. Returns the number of values written (all
// but an odd last one).
std::size_t round_scaled_pairs(const double* v, double* out, std::size_t n, double f) noexcept {
  using F64x2 = double __attribute__((vector_size(16)));
  using U64x2 = std::uint64_t __attribute__((vector_size(16)));
  constexpr std::uint64_t kSign = 0x8000000000000000ULL;
  const F64x2 fs = {f, f};
  const F64x2 two52 = {4503599627370496.0, 4503599627370496.0};
  const F64x2 huge = {1.7976931348623157e308, 1.7976931348623157e308};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    F64x2 x;
    std::memcpy(&x, v + i, sizeof x);
    const F64x2 p = x * fs;
    U64x2 pb;
    std::memcpy(&pb, &p, sizeof pb);
    const U64x2 ab = pb & ~kSign;
    F64x2 a;
    std::memcpy(&a, &ab, sizeof a);
    const U64x2 small = reinterpret_cast<U64x2>(a < two52);
    const U64x2 finite = reinterpret_cast<U64x2>(a <= huge);  // false for NaN and infinities
    const F64x2 r = (a + two52) - two52;
    U64x2 rb;
    std::memcpy(&rb, &r, sizeof rb);
    rb |= pb & kSign;
    const U64x2 rounded = (rb & small) | (pb & ~small);
    F64x2 rd;
    std::memcpy(&rd, &rounded, sizeof rd);
    const F64x2 q = rd / fs;
    U64x2 qb, xb;
    std::memcpy(&qb, &q, sizeof qb);
    std::memcpy(&xb, &x, sizeof xb);
    const U64x2 res = (qb & finite) | (xb & ~finite);
    std::memcpy(out + i, &res, sizeof res);
  }
  return i;
}

template <class E>
RowVec<E> round_ints(std::span<const E> v, std::int32_t decimals) {
  const std::int64_t k = -static_cast<std::int64_t>(decimals);
  if (k >= 19) return RowVec<E>(v.size(), 0);  // 10^k does not fit: every value becomes 0
  RowVec<E> out(v.size());
  std::int64_t t = 1;
  for (std::int64_t i = 0; i < k; ++i) t *= 10;
  const std::int64_t half = t / 2;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::int64_t x = v[i];
    std::int64_t q = x / t;
    if (x % t != 0 && x < 0) --q;  // floor
    // x - q*t in wrapping arithmetic: q*t may fall below the int64 range
    // while the remainder itself is small.
    const std::int64_t r = column::wrapping_sub(x, column::wrapping_mul(q, t));
    if (r > half || (r == half && (q & 1) != 0)) ++q;
    const std::int64_t res = column::wrapping_mul(q, t);
    if constexpr (std::is_same_v<E, std::int64_t>)
      out[i] = res;
    else
      out[i] = static_cast<E>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(res)));
  }
  return out;
}

}  // namespace

Column round(const Column& column, std::int32_t decimals) {
  const DType d = column.dtype();
  if (d == DType::Str || d == DType::Datetime) throw PelmoError::type("cannot round a " + dtype_str(d) + " column");
  return column.visit([&](const auto& c) -> Column {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, BoolCol>) {
      return column;
    } else if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>) {
      using E = std::decay_t<decltype(c.values[0])>;
      const std::uint64_t mag = decimals >= 0 ? static_cast<std::uint64_t>(decimals)
                                              : static_cast<std::uint64_t>(-static_cast<std::int64_t>(decimals));
      const double p = pow10_squaring(mag);
      const double f = decimals >= 0 ? p : 1.0 / p;
      const auto v = c.values.view();
      RowVec<E> out(v.size());
      std::size_t done = 0;
      if constexpr (std::is_same_v<E, double>) {
        if (std::isfinite(f) && f != 0.0) done = round_scaled_pairs(v.data(), out.data(), v.size(), f);
      }
      for (std::size_t i = done; i < v.size(); ++i) out[i] = static_cast<E>(round_scaled(static_cast<double>(v[i]), f));
      T r;
      r.values = Buffer<E>(std::move(out));
      return Column(std::move(r));
    } else if constexpr (std::is_same_v<T, I64Col> || std::is_same_v<T, I32Col>) {
      using E = std::decay_t<decltype(c.values[0])>;
      RowVec<E> out =
          decimals >= 0 ? copy_rows(c.values.begin(), c.values.end()) : round_ints<E>(c.values.view(), decimals);
      T r;
      r.validity = c.validity;
      r.values = Buffer<E>(std::move(out));
      return Column(std::move(r));
    } else {
      return column;  // unreachable: refused above
    }
  });
}

// ---------------------------------------------------------------- select

Validity select_nulls(const Column& column, std::span<const std::uint8_t> mask, const Column& other) {
  const Bitmap a = presence_bits(column);
  const Bitmap b = presence_bits(other);
  const std::size_t n = mask.size();
  return Validity::from_fn(n, [&](std::size_t i) { return mask[i] ? a.get(i) : b.get(i); });
}

namespace {

template <class E>
RowVec<E> pick(std::span<const std::uint8_t> mask, const RowVec<E>& a, const RowVec<E>& b) {
  RowVec<E> out(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i) out[i] = mask[i] ? a[i] : b[i];
  return out;
}

// A float64 column read in place; any other side converted into `scratch`.
std::span<const double> f64_side(const Column& c, RowVec<double>& scratch) {
  if (const auto* f = c.get_if<F64Col>()) return f->values.view();
  scratch = c.to_f64_vec();
  return scratch;
}

}  // namespace

Column select(const Column& column, std::span<const std::uint8_t> mask, const Column& other, DType dtype) {
  // Callers check the lengths; a mismatch must still never read out of bounds.
  if (column.len() != mask.size() || other.len() != mask.size())
    throw PelmoError::shape("select: the column (" + std::to_string(column.len()) + " rows), the mask (" +
                            std::to_string(mask.size()) + ") and the other column (" + std::to_string(other.len()) +
                            " rows) differ in length");
  switch (dtype) {
    case DType::F64: {
      RowVec<double> scratch_a, scratch_b;
      const auto a = f64_side(column, scratch_a);
      const auto b = f64_side(other, scratch_b);
      RowVec<double> out(mask.size());
      for (std::size_t i = 0; i < mask.size(); ++i) out[i] = mask[i] ? a[i] : b[i];
      return Column::f64(std::move(out));
    }
    case DType::F32: {
      auto a = column.to_f32_vec();
      auto b = other.to_f32_vec();
      return Column::f32(pick(mask, a, b));
    }
    case DType::Bool: {
      auto a = column.as_bool_vec();
      auto b = other.as_bool_vec();
      return Column::bool_with(pick(mask, a, b), select_nulls(column, mask, other));
    }
    case DType::I64: {
      auto a = column.as_i64_vec();
      auto b = other.as_i64_vec();
      return Column::i64_with(pick(mask, a, b), select_nulls(column, mask, other));
    }
    case DType::I32: {
      auto a = column.as_i32_vec();
      auto b = other.as_i32_vec();
      return Column::i32_with(pick(mask, a, b), select_nulls(column, mask, other));
    }
    case DType::Datetime: {
      auto a = column.as_datetime_vec();
      auto b = other.as_datetime_vec();
      return Column::datetime(pick(mask, a, b));
    }
    case DType::Str:
      break;
  }
  const auto* a = column.get_if<StrCol>();
  if (a == nullptr) throw PelmoError::type("cannot select a " + dtype_str(column.dtype()) + " column as str");
  const auto* b = other.get_if<StrCol>();
  if (b == nullptr) throw PelmoError::type("cannot select a " + dtype_str(other.dtype()) + " column as str");
  StrBuilder sb(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i) sb.push(mask[i] ? a->values.get(i) : b->values.get(i));
  return Column(StrCol{select_nulls(column, mask, other), std::move(sb).finish()});
}

// ---------------------------------------------------------------- fill

Column fill_dir(const Column& column, bool forward) {
  if (column.null_count() == 0) return column;
  const std::size_t n = column.len();
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  return column.visit([&](const auto& c) -> Column {
    using T = std::decay_t<decltype(c)>;
    auto valid = [&](std::size_t i) -> bool {
      if constexpr (has_validity_v<T>)
        return c.validity.is_valid(i);
      else if constexpr (std::is_same_v<T, DatetimeCol>)
        return c.values[i] != NaT;
      else
        return !std::isnan(c.values[i]);
    };
    if constexpr (!has_validity_v<T>) {
      // Missing cells are marked in the values: one pass carrying the last
      // present value (the marker before the first).
      using E = std::decay_t<decltype(c.values[0])>;
      const auto values = c.values.view();
      E carry = marker_of<T, E>();
      RowVec<E> out(n);
      auto present = [](E v) {
        if constexpr (std::is_same_v<T, DatetimeCol>)
          return v != NaT;
        else
          return v == v;  // not NaN
      };
      if (forward) {
        for (std::size_t i = 0; i < n; ++i) {
          const E v = values[i];
          carry = present(v) ? v : carry;
          out[i] = carry;
        }
      } else {
        for (std::size_t i = n; i-- > 0;) {
          const E v = values[i];
          carry = present(v) ? v : carry;
          out[i] = carry;
        }
      }
      T r;
      r.values = Buffer<E>(std::move(out));
      return Column(std::move(r));
    }
    // Pass 1: the row each row takes its value from.
    RowVec<std::size_t> src(n, kNone);
    std::size_t last = kNone;
    if (forward) {
      for (std::size_t i = 0; i < n; ++i) src[i] = last = valid(i) ? i : last;
    } else {
      for (std::size_t i = n; i-- > 0;) src[i] = last = valid(i) ? i : last;
    }
    // Pass 2: gather.
    if constexpr (std::is_same_v<T, StrCol>) {
      StrBuilder b(n);
      for (std::size_t i = 0; i < n; ++i) b.push(src[i] == kNone ? std::string_view() : c.values.get(src[i]));
      return Column(StrCol{Validity::from_fn(n, [&](std::size_t i) { return src[i] != kNone; }), std::move(b).finish()});
    } else {
      using E = std::decay_t<decltype(c.values[0])>;
      const E marker = marker_of<T, E>();
      RowVec<E> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = src[i] == kNone ? marker : c.values[src[i]];
      T r;
      r.values = Buffer<E>(std::move(out));
      if constexpr (has_validity_v<T>) r.validity = Validity::from_fn(n, [&](std::size_t i) { return src[i] != kNone; });
      return Column(std::move(r));
    }
  });
}

}  // namespace pelmo::core
