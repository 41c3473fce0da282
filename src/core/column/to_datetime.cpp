// Text and epoch-number columns into datetime columns. Each conversion is one
// pass over the rows into a result allocated once; the zone's offset period
// is cached across rows.

#include "core/column/to_datetime.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/numeric.h"
#include "core/text.h"

namespace pelmo::core {

namespace {

// Nanoseconds in one unit, by exact, case-sensitive match. No factor is 0, which lets `Factor` use
// 0 for "not looked up yet".
std::optional<std::int64_t> unit_factor(std::string_view unit) noexcept {
  if (unit == "s") return 1'000'000'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "us") return 1'000;
  if (unit == "ns") return 1;
  return std::nullopt;
}

// Both causes share one message, so a caller cannot tell an unknown unit from a value out of
// range.
[[noreturn]] void refuse_epoch(std::string_view unit) {
  throw PelmoError::value("could not convert epoch with unit " + debug_quote(unit) +
                          ": unknown unit or value out of nanosecond range");
}

// The unit's factor, looked up once on the first value that needs it.
struct Factor {
  // A view, not a copy: the caller's text must outlive this object.
  std::string_view unit;
  std::int64_t value = 0;
  // Because the lookup waits for a value, a column that is empty or wholly missing converts even
  // when the unit is unknown.
  std::int64_t get() {
    if (value == 0) {
      auto f = unit_factor(unit);
      if (!f) refuse_epoch(unit);
      value = *f;
    }
    return value;
  }
};

// Integer arithmetic throughout, so no digit is lost. In "s", 9'223'372'036 still fits int64 after
// scaling, while 9'223'372'037 overflows and is refused.
std::int64_t scale_exact(std::int64_t v, Factor& factor) {
  std::int64_t r;
  if (__builtin_mul_overflow(v, factor.get(), &r)) refuse_epoch(factor.unit);
  return r;
}

// The rule is a template parameter, so it is settled at compile time and not tested on each row.
template <EpochFloatRule Rule>
RowVec<std::int64_t> convert_f64(std::span<const double> values, Factor& factor) {
  RowVec<std::int64_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    // NaN marks a missing row here; it leaves before the factor is asked for, so it never triggers
    // the unit check.
    if (std::isnan(v)) {
      out[i] = NaT;
      continue;
    }
    if constexpr (Rule == EpochFloatRule::Cut) {
      const double t = std::trunc(v);
      // Must come before the cast, which is undefined for a double outside int64. The upper bound
      // is excluded and the lower one allowed, as int64 holds -2^63 but not 2^63.
      if (!std::isfinite(t) || t >= kTwo63 || t < -kTwo63) refuse_epoch(factor.unit);
      out[i] = scale_exact(static_cast<std::int64_t>(t), factor);
    } else {
      // Scaling first keeps the fraction: 1.5 in "s" gives 1'500'000'000, where Cut gives
      // 1'000'000'000. In "ns", 2.5 becomes 3 and -2.5 becomes -3.
      const double r = std::round(v * static_cast<double>(factor.get()));
      if (!std::isfinite(r) || std::fabs(r) > kTwo63) refuse_epoch(factor.unit);
      out[i] = saturating_f64_to_i64(r);
    }
  }
  return out;
}

}  // namespace

Column to_datetime_tz(const Column& column, const Tz& tz) {
  if (column.get_if<DatetimeCol>()) return column.clone();
  const auto* sc = column.get_if<StrCol>();
  if (!sc) throw PelmoError::type("cannot parse a " + std::string(dtype_name(column.dtype())) + " column as datetime");
  const std::size_t n = sc->values.size();
  // Starts as all NaT, so the rows skipped below need no write of their own.
  RowVec<std::int64_t> out(n, NaT);
  TzCache cache(tz);
  for (std::size_t r = 0; r < n; ++r) {
    if (!sc->validity.is_valid(r)) continue;
    const std::string_view text = sc->values.get(r);
    // Trimming only decides whether the row is blank; the parser gets the untrimmed text.
    if (trim_ws(text).empty()) continue;
    auto ns = datetime::parse_ns_in_tz(text, cache);
    if (!ns) throw PelmoError::value("could not parse datetime " + debug_quote(text));
    out[r] = *ns;
  }
  return Column::datetime(std::move(out));
}

Column to_datetime_format(const Column& column, std::string_view format) {
  if (column.get_if<DatetimeCol>()) return column.clone();
  const auto* sc = column.get_if<StrCol>();
  if (!sc) throw PelmoError::type("cannot parse a " + std::string(dtype_name(column.dtype())) + " column as datetime");
  // An invalid format matches no text: the first row to read reports it.
  const auto pattern = datetime::compile_strftime(format);
  const std::size_t n = sc->values.size();
  RowVec<std::int64_t> out(n, NaT);
  for (std::size_t r = 0; r < n; ++r) {
    if (!sc->validity.is_valid(r)) continue;
    const std::string_view text = sc->values.get(r);
    if (trim_ws(text).empty()) continue;
    std::optional<std::int64_t> ns;
    // With an invalid format `ns` stays empty, so the mismatch error below is raised; a column
    // with only missing or blank rows still converts.
    if (pattern) ns = datetime::parse_with_pattern(text, *pattern);
    if (!ns) {
      std::string msg;
      msg.reserve(text.size() + format.size() + 24);
      msg.append("\"").append(text).append("\" does not match format \"").append(format).append("\"");
      throw PelmoError::value(std::move(msg));
    }
    out[r] = *ns;
  }
  return Column::datetime(std::move(out));
}

// `rule` matters for float64 only; int64 values have no fraction and are scaled exactly under
// either rule.
Column epoch_to_datetime_with(const Column& column, std::string_view unit, EpochFloatRule rule) {
  Factor factor{unit};
  if (const auto* ic = column.get_if<I64Col>()) {
    const std::size_t n = ic->values.size();
    RowVec<std::int64_t> out(n, NaT);
    for (std::size_t r = 0; r < n; ++r)
      if (ic->validity.is_valid(r)) out[r] = scale_exact(ic->values[r], factor);
    return Column::datetime(std::move(out));
  }
  if (const auto* fc = column.get_if<F64Col>()) {
    return Column::datetime(rule == EpochFloatRule::Cut ? convert_f64<EpochFloatRule::Cut>(fc->values.view(), factor)
                                                        : convert_f64<EpochFloatRule::Round>(fc->values.view(), factor));
  }
  // Reached before the unit is looked up, so a wrong dtype is reported even if the unit is unknown
  // too.
  throw PelmoError::type("cannot read a " + std::string(dtype_name(column.dtype())) +
                         " column as an epoch timestamp (need int64 / float64)");
}

// 1.9 in "s" becomes 1'000'000'000, and -1.9 becomes -1'000'000'000, since the cut is toward zero.
Column epoch_to_datetime(const Column& column, std::string_view unit) {
  return epoch_to_datetime_with(column, unit, EpochFloatRule::Cut);
}

// 1.9 in "s" becomes 1'900'000'000.
Column epoch_to_datetime_rounded(const Column& column, std::string_view unit) {
  return epoch_to_datetime_with(column, unit, EpochFloatRule::Round);
}

}  // namespace pelmo::core
