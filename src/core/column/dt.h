#pragma once
// Kernels of the datetime accessor: calendar fields, date predicates, day and
// month names, rounding to a step, strftime and the ISO calendar, each over a
// datetime64[ns] column read on the UTC scale (no zone). A NaT element gives
// a missing result (a cleared validity bit over a zero, false or empty value;
// NaT for datetime results); results without a missing element carry no
// validity. Every kernel refuses a column of another dtype with a Type
// error (callers pass datetime columns only).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/column.h"
#include "core/datetime.h"
#include "core/dtype.h"

namespace pelmo::core::dt {

// The values of a datetime column.
std::span<const std::int64_t> instants(const Column& column);
// Bit i set where element i is not NaT; absent when none is NaT.
Validity nat_validity(std::span<const std::int64_t> values);

// An int64 column of field(reading) for every element, 0 under NaT. `field`
// takes a datetime::UtcReading and is called inline, once per element.
template <class F>
Column map_i64(const Column& column, F&& field) {
  const std::span<const std::int64_t> v = instants(column);
  RowVec<std::int64_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] == NaT ? 0 : field(datetime::read_utc(v[i]));
  return Column::i64_with(std::move(out), nat_validity(v));
}

// The date of a day number, kept for the next call: instants of one day
// usually follow each other, so a series of bars converts each day once.
template <class T, T (*Convert)(std::int64_t)>
class DayMemo {
 public:
  const T& operator()(std::int64_t day) const noexcept {
    if (day != day_) {
      day_ = day;
      value_ = Convert(day);
    }
    return value_;
  }

 private:
  mutable std::int64_t day_ = NaT;  // never a day number
  mutable T value_{};
};
using DateMemo = DayMemo<datetime::YearMonthDay, datetime::civil_from_days>;

// The calendar fields of one reading, as functions for map_i64.
namespace fields {
using datetime::UtcReading;
struct Year {
  DateMemo date;
  std::int64_t operator()(const UtcReading& r) const noexcept { return date(r.day).year; }
};
struct Month {
  DateMemo date;
  std::int64_t operator()(const UtcReading& r) const noexcept { return date(r.day).month; }
};
struct Day {
  DateMemo date;
  std::int64_t operator()(const UtcReading& r) const noexcept { return date(r.day).day; }
};
struct Hour {
  std::int64_t operator()(const UtcReading& r) const noexcept { return r.sod / 3600; }
};
struct Minute {
  std::int64_t operator()(const UtcReading& r) const noexcept { return r.sod / 60 % 60; }
};
struct Second {
  std::int64_t operator()(const UtcReading& r) const noexcept { return r.sod % 60; }
};
struct Microsecond {
  std::int64_t operator()(const UtcReading& r) const noexcept { return r.frac / 1000; }
};
struct Nanosecond {
  std::int64_t operator()(const UtcReading& r) const noexcept { return r.frac % 1000; }
};
// Monday 0 .. Sunday 6.
struct Weekday {
  std::int64_t operator()(const UtcReading& r) const noexcept { return datetime::iso_weekday(r.day) - 1; }
};
struct DayOfYear {
  DateMemo date;
  std::int64_t operator()(const UtcReading& r) const noexcept {
    const auto& d = date(r.day);
    return datetime::day_of_year(d.year, d.month, d.day);
  }
};
struct Quarter {
  DateMemo date;
  std::int64_t operator()(const UtcReading& r) const noexcept { return datetime::quarter(date(r.day).month); }
};
struct DaysInMonth {
  DateMemo date;
  std::int64_t operator()(const UtcReading& r) const noexcept {
    const auto& d = date(r.day);
    return datetime::days_in_month(d.year, d.month);
  }
};
}  // namespace fields

enum class Predicate : std::uint8_t {
  MonthStart,
  MonthEnd,
  QuarterStart,
  QuarterEnd,
  YearStart,
  YearEnd,
  LeapYear,
};
// A bool column: whether each element's UTC date has the property.
Column predicate(const Column& column, Predicate which);

// str columns of the English weekday ("Monday") or month ("January") names.
Column day_names(const Column& column);
Column month_names(const Column& column);

// Each element moved to a multiple of `step` (> 0) ns counted from the epoch,
// as datetime::round_to with no offset; NaT stays NaT. Nothing when any
// element's result (or the multiple below it) leaves the range or is NaT.
std::optional<Column> round(const Column& column, std::int64_t step, datetime::Rounding how);

// Each element formatted by `fmt` with its UTC date and time of day. A format
// the formatter refuses, or one writing a zone name or offset, is a Value
// error "invalid strftime format {fmt quoted}" raised at the first element
// that is not NaT (never for an empty or all-NaT column).
Column strftime(const Column& column, std::string_view fmt);

// ISO 8601 year, week and weekday (Monday 1) as three int64 columns sharing
// one validity.
std::array<Column, 3> isocalendar(const Column& column);

}  // namespace pelmo::core::dt
