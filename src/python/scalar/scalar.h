#pragma once
// The scalar classes of the module: the missing-value marker NA and the
// datetime scalar Timestamp, with the parsers of their arguments (zones,
// frequencies, offsets).

#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/index.h"
#include "core/tz.h"

namespace pelmo::python {

namespace py = pybind11;

// Native type of "NAType": no fields; its one instance is `NA`.
struct NaType {};

// Native value of "Timestamp": a zone and an instant (UTC epoch nanoseconds,
// never NaT). Immutable.
struct PyTimestamp {
  core::Tz zone;
  std::int64_t instant = 0;

  PyTimestamp() = default;
  PyTimestamp(const core::Tz& zone, std::int64_t instant) : zone(zone), instant(instant) {}

  // The offset in force at the instant, looked up once: the fields of one
  // timestamp are read many times and a named zone's lookup is the costly
  // part of each.
  std::int32_t offset_secs() const;

  // Calendar rules of a civil date, shared with the datetime accessor.
  // Monday 0 .. Sunday 6.
  static int weekday(std::int64_t year, std::int64_t month, std::int64_t day) noexcept;
  // 1 .. 366.
  static int dayofyear(std::int64_t year, std::int64_t month, std::int64_t day) noexcept;
  // 28 .. 31.
  static int days_in_month(std::int64_t year, std::int64_t month) noexcept;

 private:
  mutable std::int32_t offset_ = 0;
  mutable bool offset_known_ = false;
};

namespace scalar {

// The NA singleton (a new reference), created on first use and kept for the
// life of the process.
py::object na();

// A new "Timestamp" of that zone and instant.
py::object make_timestamp(const core::Tz& zone, std::int64_t instant);
// The value of a "Timestamp" object; null for any other object.
const PyTimestamp* as_timestamp(PyObject* obj) noexcept;

// True for a datetime.date or datetime.datetime (or a subclass).
bool is_date_or_datetime(PyObject* obj);

// A zone argument: zone text, an object with a str `key` (zoneinfo.ZoneInfo),
// or a tzinfo read through utcoffset(None).
core::Tz tz_from_py(py::handle obj);

// A key as a label of an index of that kind: a text for a string index;
// for the others an instant (read in the index's zone for a datetime index),
// so an integer stays that integer.
core::Label parse_label(py::handle key, const core::IndexKind& kind);

// A frequency text ("15min", "D", "2h") as a positive step in nanoseconds.
std::int64_t parse_freq_ns(std::string_view text);

// The right operand of Timestamp + and -, as signed nanoseconds.
std::int64_t delta_ns(py::handle obj);

// The error of Timestamp arithmetic beyond the datetime64[ns] range.
py::error_already_set checked_ts_ns();

}  // namespace scalar

}  // namespace pelmo::python
