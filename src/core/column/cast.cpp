// Dtype casts. Pairs that never convert are refused from the dtypes alone,
// before any row is read; value-dependent refusals report the first
// offending row in row order, and nothing of a partial result escapes.

#include "core/column/cast.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/column/to_datetime.h"
#include "core/datetime.h"
#include "core/numeric.h"
#include "core/text.h"
#include "core/tz.h"

namespace pelmo::core {

namespace {


// cast and cast_int_bool both ask this test, and their calls to each other end because they agree
// on it: cast hands over exactly the pairs that cast_int_bool keeps.
bool is_int_bool(DType d) { return d == DType::Bool || d == DType::I64 || d == DType::I32; }

// ---------------------------------------------------------------- parsing

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// An optional sign and one or more ASCII digits, within the int64 range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  // The sign is taken off first because it decides the magnitude limit below; a second sign then
  // fails the digit test.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The negative side reaches one further: 2^63 is allowed after a minus sign, 2^63 - 1 otherwise.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so v * 10 + d cannot pass the limit. With v =
    // 922337203685477580, the digit 8 is refused for a positive number, where (limit - 8) / 10
    // ends in 579, and accepted after a minus sign, where it ends in 580.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negating in unsigned arithmetic keeps the magnitude 2^63 defined; it becomes the smallest
  // int64.
  return neg ? static_cast<std::int64_t>(std::uint64_t{0} - v) : static_cast<std::int64_t>(v);
}

// An optional sign, then a decimal number (digits with at most one point and
// at least one digit, optionally an exponent) or inf / infinity / nan in any
// case. Out-of-range magnitudes become infinities or zeros.
std::optional<double> parse_f64(std::string_view s) {
  // The sign is stripped by hand because std::from_chars does not accept a leading plus; it is put
  // back on each numeric result.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity")) return neg ? -kInf : kInf;
  // A sign before nan is accepted and dropped.
  if (ascii_iequals(s, "nan")) return kNaN64;
  // This scan checks the whole grammar before std::from_chars runs, and keeps the digit ranges
  // that the out-of-range branch needs later.
  std::size_t i = 0;
  const std::size_t int_begin = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::size_t int_end = i;
  std::size_t frac_begin = i, frac_end = i;
  if (i < s.size() && s[i] == '.') {
    frac_begin = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_end = i;
  }
  // Refuses a lone point or an empty text, while "5." and ".5" pass with digits on one side.
  if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
  std::int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    const std::size_t eb = i;
    while (i < s.size() && is_digit(s[i])) {
      // Digits past the cap are still consumed, so a very long exponent remains valid text and exp
      // cannot overflow.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');  // saturates far past any double
      ++i;
    }
    // An exponent mark needs at least one digit, so "1e" and "1e+" are refused.
    if (i == eb) return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc() && ptr == s.data() + s.size()) return neg ? -v : v;
  // After an out-of-range result v holds no usable number, so the answer has to come from the
  // scanned digits instead.
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: the decimal exponent of the leading significant digit
  // tells overflow from underflow.
  std::int64_t lead = 0;
  bool found = false;
  for (std::size_t k = int_begin; k < int_end && !found; ++k)
    if (s[k] != '0') {
      // Counts the integer digits after the leading one: "123e400" gives lead 2, and 2 + 400 >= 0
      // means infinity.
      lead = static_cast<std::int64_t>(int_end - k) - 1;
      found = true;
    }
  for (std::size_t k = frac_begin; k < frac_end && !found; ++k)
    if (s[k] != '0') {
      // The first place after the point is -1: "0.05e-330" gives lead -2, and -2 - 330 < 0 means
      // zero.
      lead = -static_cast<std::int64_t>(k - frac_begin) - 1;
      found = true;
    }
  const double mag = (found && lead + exp >= 0) ? kInf : 0.0;
  return neg ? -mag : mag;
}

namespace {

// Always throws; the Column return type is never used for a value. Callers pass the untrimmed
// text, so the message shows the cell as stored.
Column cast_error_value(std::string_view text, std::string_view dtype) {
  throw PelmoError::value("cannot convert string " + debug_quote(text) + " to " + std::string(dtype) + " (astype)");
}

// ---------------------------------------------------------------- to str

template <class F>
Column build_str(std::size_t n, Validity validity, F&& write_row) {
  // write_row runs for missing rows too, so text i stays with row i and the validity alone marks
  // the row as missing. It must append to the buffer, which is cleared before each row and reused.
  StrBuilder b(n, n * 8);
  std::string buf;
  for (std::size_t i = 0; i < n; ++i) {
    buf.clear();
    write_row(buf, i);
    b.push(buf);
  }
  return Column(StrCol{std::move(validity), std::move(b).finish()});
}

// The longest int64 text has 20 characters, so 24 bytes hold any int64 or int32 and the result's
// error code needs no check.
template <class I>
void append_int(std::string& out, I v) {
  char tmp[24];
  const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, r.ptr);
}

// Declared early because to_str and datetime_cast call it ahead of its definition near the end.
Column datetime_to_str(const Column& column);

// Picks the text form from the storage type. Integer and bool columns pass their validity on,
// while float columns derive a new one from NaN.
Column to_str(const Column& column) {
  const std::size_t n = column.len();
  return column.visit([&](const auto& c) -> Column {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, F64Col>) {
      const auto v = c.values.view();
      return build_str(n, Validity::from_fn(n, [&](std::size_t i) { return !std::isnan(v[i]); }),
                       [&](std::string& out, std::size_t i) { append_f64(out, v[i]); });
    } else if constexpr (std::is_same_v<T, F32Col>) {
      const auto v = c.values.view();
      return build_str(n, Validity::from_fn(n, [&](std::size_t i) { return !std::isnan(v[i]); }),
                       [&](std::string& out, std::size_t i) { append_f32(out, v[i]); });
    } else if constexpr (std::is_same_v<T, BoolCol>) {
      const auto v = c.values.view();
      return build_str(n, c.validity,
                       [&](std::string& out, std::size_t i) { out += v[i] != 0 ? "True" : "False"; });
    } else if constexpr (std::is_same_v<T, I64Col> || std::is_same_v<T, I32Col>) {
      const auto v = c.values.view();
      return build_str(n, c.validity, [&](std::string& out, std::size_t i) { append_int(out, v[i]); });
    } else if constexpr (std::is_same_v<T, DatetimeCol>) {
      return datetime_to_str(column);
    } else {
      // Only a str column gets here, and it is already the result.
      return column;
    }
  });
}

// ---------------------------------------------------------------- floats

template <class E>
Column float_to_bool(std::span<const E> v) {
  RowVec<std::uint8_t> out(v.size());
  // Both zeros give false and any other number true, so 0.5 becomes true.
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] != E(0);  // NaN stores true
  return Column::bool_with(std::move(out), Validity::from_fn(v.size(), [&](std::size_t i) { return !std::isnan(v[i]); }));
}

template <class E>
Column float_to_i64(std::span<const E> v) {
  // A separate pass refuses NaN and infinities before the output is allocated, so the conversion
  // loop below has no failure path.
  for (E x : v) {
    if (!std::isfinite(x)) {
      std::string t;
      if constexpr (std::is_same_v<E, float>)
        t = format_f32(x);
      else
        t = format_f64(x);
      throw PelmoError::value("cannot convert non-finite value (" + t +
                              ") to int64 (NaN / inf); fill or drop it first");
    }
  }
  RowVec<std::int64_t> out(v.size());
  // Finite values are not range-checked or tested for a fraction here, unlike in float_to_i32;
  // saturating_f64_to_i64 decides what they become.
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = saturating_f64_to_i64(static_cast<double>(v[i]));
  return Column::i64(std::move(out));
}

// Stricter than the int64 kernel: a value must be finite, whole and in range, so NaN, 2.5 and
// 2147483648 all throw at their row.
template <class E>
Column float_to_i32(std::span<const E> v) {
  RowVec<std::int32_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Widening first makes the bound exact. As a float, 2147483647 would round up to 2147483648
    // and let an overflowing value through to the cast.
    const double x = static_cast<double>(v[i]);
    if (!(std::isfinite(x) && std::trunc(x) == x && x >= -2147483648.0 && x <= 2147483647.0))
      throw PelmoError::value("cannot convert " + format_f64(x) +
                              " to int32 (non-finite / non-integral / out of range)");
    out[i] = static_cast<std::int32_t>(x);
  }
  return Column::i32(std::move(out));
}

// Covers the three targets that cast leaves over for a float source; an empty Column comes back
// for any other, so callers must settle those first.
template <class E>
Column from_float(std::span<const E> v, DType target) {
  switch (target) {
    case DType::Bool:
      return float_to_bool(v);
    case DType::I64:
      return float_to_i64(v);
    case DType::I32:
      return float_to_i32(v);
    default:
      return Column();  // other targets are handled by the caller
  }
}

// ---------------------------------------------------------------- datetime

Column datetime_cast(const Column& column, DType target) {
  // The refusals depend on the target alone and throw without touching the values.
  switch (target) {
    case DType::F64:
    case DType::F32:
      throw PelmoError::type(
          "cannot cast a datetime column to float (lossy past 2^53 ns); use astype('int64') for the exact epoch "
          "nanoseconds");
    case DType::I32:
      throw PelmoError::type(
          "cannot cast a datetime column to int32 (epoch nanoseconds do not fit); use astype('int64') for the exact "
          "epoch nanoseconds");
    case DType::Bool:
      throw PelmoError::type("cannot cast a datetime64[ns] column to bool");
    case DType::I64: {
      const auto v = column.get_if<DatetimeCol>()->values.view();
      // The instants are copied unchanged, so a missing row still stores the NaT number beneath
      // its cleared validity bit.
      return Column::i64_with(copy_rows(v.data(), v.data() + v.size()),
                              Validity::from_fn(v.size(), [&](std::size_t i) { return v[i] != NaT; }));
    }
    case DType::Str:
      return datetime_to_str(column);
    case DType::Datetime:
      break;
  }
  return column;
}

// Declared early because cast calls it ahead of its definition.
Column str_to_datetime(const Column& column);

}  // namespace

// ---------------------------------------------------------------- public

Column cast_int_bool(const Column& column, DType target) {
  const DType src = column.dtype();
  // Pairs outside this group go back to cast, which does not return them here.
  if (!is_int_bool(src) || !is_int_bool(target)) return cast(column, target);
  if (src == target) return column;
  return column.visit([&](const auto& c) -> Column {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, BoolCol> || std::is_same_v<T, I64Col> || std::is_same_v<T, I32Col>) {
      const auto v = c.values.view();
      const std::size_t n = v.size();
      if (target == DType::Bool) {
        RowVec<std::uint8_t> out(n);
        // Normalizes to 0 or 1, so -5 is stored as 1.
        for (std::size_t i = 0; i < n; ++i) out[i] = v[i] != 0;
        return Column::bool_with(std::move(out), c.validity);
      }
      if (target == DType::I64) {
        RowVec<std::int64_t> out(v.begin(), v.end());
        return Column::i64_with(std::move(out), c.validity);
      }
      RowVec<std::int32_t> out(n);
      if constexpr (std::is_same_v<T, I64Col>) {
        for (std::size_t i = 0; i < n; ++i) {
          // The number stored under a missing row means nothing, so it must neither trigger the
          // range error nor be narrowed.
          if (!c.validity.is_valid(i)) {
            out[i] = 0;
            continue;
          }
          if (v[i] < std::numeric_limits<std::int32_t>::min() || v[i] > std::numeric_limits<std::int32_t>::max())
            throw PelmoError::value("cannot convert " + std::to_string(v[i]) + " to int32 (out of range)");
          out[i] = static_cast<std::int32_t>(v[i]);
        }
      } else {
        // No range test is needed: with equal dtypes already returned, the source here is bool.
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int32_t>(v[i]);
      }
      return Column::i32_with(std::move(out), c.validity);
    } else {
      return column;  // unreachable: checked above
    }
  });
}

Column cast_str_to_numeric(const Column& column, DType target) {
  const auto* sc = column.get_if<StrCol>();
  // Anything this parser does not handle goes to cast. The two do not loop, since cast calls back
  // only for a str source with a float or integer target.
  if (sc == nullptr || target == DType::Bool || target == DType::Str || target == DType::Datetime)
    return cast(column, target);
  const std::size_t n = sc->values.size();
  const Validity& val = sc->validity;
  if (target == DType::F64 || target == DType::F32) {
    // Prefilling with NaN makes each skipped row missing without further work.
    RowVec<double> out(n, kNaN64);
    for (std::size_t i = 0; i < n; ++i) {
      if (!val.is_valid(i)) continue;
      const std::string_view raw = sc->values.get(i);
      const std::string_view t = trim_ws(raw);
      if (t.empty()) continue;
      const auto v = parse_f64(t);
      if (!v) cast_error_value(raw, "float64");
      // The text "nan" parses as well, so its row ends up missing just like a blank one.
      out[i] = *v;
    }
    if (target == DType::F64) return Column::f64(std::move(out));
    RowVec<float> f(n);
    // A float32 result is rounded twice, first to the nearest double and then to float.
    for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<float>(out[i]);
    return Column::f32(std::move(f));
  }
  RowVec<std::int64_t> out(n, 0);
  // Marks the rows that produced a number. It becomes the validity, and it also tells the range
  // pass which rows to test.
  RowVec<std::uint8_t> read(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!val.is_valid(i)) continue;
    const std::string_view raw = sc->values.get(i);
    const std::string_view t = trim_ws(raw);
    if (t.empty()) continue;
    const auto v = parse_i64(t);
    // Both integer targets parse as int64 first, so the message names int64 even when the target
    // is int32.
    if (!v) cast_error_value(raw, "int64");
    out[i] = *v;
    read[i] = 1;
  }
  Validity rv = Validity::from_valid_iter(n, read);
  if (target == DType::I64) return Column::i64_with(std::move(out), std::move(rv));
  // The range pass comes after the parse pass over every row.
  RowVec<std::int32_t> o32(n, 0);
  // As a result, "3000000000" followed by "x" reports "x" for int64, not the first row for int32.
  for (std::size_t i = 0; i < n; ++i) {
    if (!read[i]) continue;
    if (out[i] < std::numeric_limits<std::int32_t>::min() || out[i] > std::numeric_limits<std::int32_t>::max())
      cast_error_value(sc->values.get(i), "int32");
    o32[i] = static_cast<std::int32_t>(out[i]);
  }
  return Column::i32_with(std::move(o32), std::move(rv));
}

// The order of the tests matters: each branch removes a group of sources, and the later ones rely
// on it. By the final lines only float columns with a bool, int64 or int32 target are left.
Column cast(const Column& column, DType target) {
  const DType src = column.dtype();
  if (src == target) return column;
  if (is_int_bool(src) && is_int_bool(target)) return cast_int_bool(column, target);
  if (src == DType::Str) {
    if (target == DType::Bool) throw PelmoError::type("cannot cast a str column to bool");
    if (target == DType::Datetime) return str_to_datetime(column);
    // The str target was returned at the top, so only float and integer targets arrive here.
    return cast_str_to_numeric(column, target);
  }
  if (src == DType::Datetime) return datetime_cast(column, target);
  // float, bool, int64 or int32 sources from here on.
  switch (target) {
    case DType::F64:
      return Column::f64(column.to_f64_vec());
    case DType::F32: {
      // Missing rows (a float64 NaN of any payload) take the float32 marker:
      // to_f32_vec writes it.
      return Column::f32(column.to_f32_vec());
    }
    case DType::Str:
      return to_str(column);
    case DType::Datetime:
      throw PelmoError::type("cannot parse a " + dtype_str(src) + " column as datetime");
    default:
      break;
  }
  // A float source to bool, int64 or int32.
  if (const auto* f = column.get_if<F64Col>()) return from_float(f->values.view(), target);
  // The pointer is not null because float32 is the only source dtype left.
  return from_float(column.get_if<F32Col>()->values.view(), target);
}

namespace {

// Callers must have checked the dtype, as get_if is dereferenced without a test. NaT rows become
// missing.
Column datetime_to_str(const Column& column) {
  const auto v = column.get_if<DatetimeCol>()->values.view();
  const std::size_t n = v.size();
  return build_str(n, Validity::from_fn(n, [&](std::size_t i) { return v[i] != NaT; }),
                   [&](std::string& out, std::size_t i) { datetime::append_ns(out, v[i]); });
}

// Parsing and its refusals are left to to_datetime_tz, with UTC as the zone.
Column str_to_datetime(const Column& column) { return to_datetime_tz(column, Tz::utc()); }

}  // namespace

}  // namespace pelmo::core
