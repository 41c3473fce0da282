// The class "Timestamp": a zone and an instant, written against the C API so
// that its value sits inside the object and its slots, fields and methods
// cost one call each.

#include <Python.h>
#include <datetime.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "core/datetime.h"
#include "core/dtype.h"
#include "core/text.h"
#include "python/module/args.h"
#include "python/convert/convert.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/scalar/scalar.h"

namespace pelmo::python {

namespace {

namespace dt = core::datetime;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kDayNs = 86'400'000'000'000;

struct TimestampObject {
  PyObject_HEAD
  PyTimestamp value;
};

PyTypeObject* timestamp_type = nullptr;

const PyTimestamp& ts_of(PyObject* self) { return reinterpret_cast<TimestampObject*>(self)->value; }

// The datetime C API, loaded once.
void ensure_datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
}

[[noreturn]] void raise_text(PyObject* type, const std::string& text) {
  set_error(type, text);
  throw py::error_already_set();
}

// An instant that arithmetic produced: within 64 bits and not NaT.
std::int64_t checked(bool overflowed, std::int64_t v) {
  if (overflowed || v == kMin) throw scalar::checked_ts_ns();
  return v;
}

std::int64_t add_ns(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  const bool overflowed = __builtin_add_overflow(a, b, &r);
  return checked(overflowed, r);
}

std::int64_t sub_ns(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  const bool overflowed = __builtin_sub_overflow(a, b, &r);
  return checked(overflowed, r);
}

std::int64_t mul_ns(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw scalar::checked_ts_ns();
  return r;
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* new_ts(const core::Tz& zone, std::int64_t instant) {
  return scalar::make_timestamp(zone, instant).release().ptr();
}

std::string_view str_param(PyObject* obj, const char* function, const char* parameter) {
  return str_arg(obj, function, parameter);
}

// The wall clock: the instant's whole seconds (floored) plus the offset.
core::CivilParts civil(const PyTimestamp& ts) {
  const std::int64_t local = dt::floor_div(ts.instant, dt::kNsPerSec) + ts.offset_secs();
  const std::int64_t days = dt::floor_div(local, dt::kSecsPerDay);
  const std::int64_t rem = local - days * dt::kSecsPerDay;
  const auto ymd = dt::civil_from_days(days);
  return {ymd.year, ymd.month, ymd.day, rem / 3600, rem % 3600 / 60, rem % 60};
}
std::int64_t sub_second(const PyTimestamp& ts) { return dt::floor_mod(ts.instant, dt::kNsPerSec); }
std::int64_t offset_secs(const PyTimestamp& ts) { return ts.offset_secs(); }

// zoneinfo.ZoneInfo, imported on first use and kept.
py::handle zoneinfo_class() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cell;
  return cell.call_once_and_store_result([] { return py::module_::import("zoneinfo").attr("ZoneInfo"); })
      .get_stored();
}

PyObject* timedelta_secs(std::int64_t secs) {
  ensure_datetime_api();
  return PyDelta_FromDSU(static_cast<int>(dt::floor_div(secs, 86400)), static_cast<int>(dt::floor_mod(secs, 86400)),
                             0);
}

// ---- construction ------------------------------------------------------------

extern "C" PyObject* ts_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"value", "tz", nullptr};
    PyObject* value = nullptr;
    PyObject* tz = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:Timestamp", const_cast<char**>(kwlist), &value, &tz))
      return nullptr;
    if (tz != Py_None) {
      const core::Tz zone = scalar::tz_from_py(tz);
      return new_ts(zone, convert::parse_ts_in_tz(value, zone));
    }
    if (PyUnicode_Check(value)) {
      // One reading gives the instant and, for the offset forms, the zone.
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(value, &size);
      if (data == nullptr) return nullptr;
      const std::string_view text(data, static_cast<std::size_t>(size));
      auto read = dt::parse_ns_offset_in_tz(text, core::Tz::naive());
      if (!read.ns) return new_ts(core::Tz::naive(), convert::parse_ts_in_tz(value, core::Tz::naive()));  // refused there
      core::Tz zone;
      if (read.offset_secs) zone = *read.offset_secs == 0 ? core::Tz::utc() : core::Tz::fixed(*read.offset_secs);
      return new_ts(zone, *read.ns);
    }
    return new_ts(core::Tz::naive(), convert::parse_ts_in_tz(value, core::Tz::naive()));
  });
}

PyObject* clock_now(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name) {
  return guarded([&]() -> PyObject* {
    PyObject* tz = nullptr;
    bind_args(name, {"tz"}, 0, args, nargs, kwnames, &tz);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) raise_text(PyExc_ValueError, "second time provided was later than self");
    const std::int64_t instant = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const core::Tz zone = tz == nullptr || tz == Py_None ? core::Tz::naive() : scalar::tz_from_py(tz);
    return new_ts(zone, instant);
  });
}

extern "C" PyObject* ts_now(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return clock_now(args, nargs, kwnames, "now");
}
extern "C" PyObject* ts_today(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return clock_now(args, nargs, kwnames, "today");
}

// ---- text, comparison, hash, arithmetic --------------------------------------

extern "C" PyObject* ts_str(PyObject* self) {
  return guarded([&] { return new_str(dt::format_ns_tz(ts_of(self).instant, ts_of(self).zone)); });
}

extern "C" PyObject* ts_repr(PyObject* self) {
  return guarded([&] {
    const PyTimestamp& ts = ts_of(self);
    std::string text = "Timestamp('";
    if (ts.zone.is_naive()) {
      dt::append_ns(text, ts.instant);
      text += "')";
    } else {
      text += dt::format_ns_tz(ts.instant, ts.zone);
      text += "', tz='";
      text += ts.zone.name();
      text += "')";
    }
    return new_str(text);
  });
}

extern "C" PyObject* ts_richcompare(PyObject* self, PyObject* other, int op) {
  if (Py_TYPE(self) != timestamp_type) Py_RETURN_NOTIMPLEMENTED;
  return guarded([&]() -> PyObject* {
    const std::int64_t a = ts_of(self).instant;
    const std::int64_t b = convert::parse_ts_in_tz(other, core::Tz::naive());
    Py_RETURN_RICHCOMPARE(a, b, op);
  });
}

extern "C" Py_hash_t ts_hash(PyObject* self) {
  const std::int64_t h = ts_of(self).instant;
  return h == -1 ? -2 : static_cast<Py_hash_t>(h);
}

extern "C" PyObject* ts_add(PyObject* left, PyObject* right) {
  if (Py_TYPE(left) != timestamp_type) Py_RETURN_NOTIMPLEMENTED;
  return guarded([&] {
    const PyTimestamp& ts = ts_of(left);
    return new_ts(ts.zone, add_ns(ts.instant, scalar::delta_ns(right)));
  });
}

extern "C" PyObject* ts_subtract(PyObject* left, PyObject* right) {
  if (Py_TYPE(left) != timestamp_type) Py_RETURN_NOTIMPLEMENTED;
  return guarded([&] {
    const PyTimestamp& ts = ts_of(left);
    if (Py_TYPE(right) == timestamp_type) {
      const std::int64_t d = sub_ns(ts.instant, ts_of(right).instant);
      return convert::numpy_module().attr("timedelta64")(d, "ns").release().ptr();
    }
    return new_ts(ts.zone, sub_ns(ts.instant, scalar::delta_ns(right)));
  });
}

// ---- fields ---------------------------------------------------------------------

using Field = PyObject* (*)(const PyTimestamp&);

extern "C" PyObject* ts_get(PyObject* self, void* closure) {
  return guarded([&] { return reinterpret_cast<Field>(closure)(ts_of(self)); });
}

PyObject* int_of(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* bool_of(bool v) { return PyBool_FromLong(v ? 1 : 0); }


int weekday_of(const core::CivilParts& c) { return PyTimestamp::weekday(c.year, c.month, c.day); }
int dim_of(const core::CivilParts& c) { return PyTimestamp::days_in_month(c.year, c.month); }

PyObject* f_value(const PyTimestamp& ts) { return int_of(ts.instant); }
PyObject* f_tz(const PyTimestamp& ts) {
  if (ts.zone.is_naive()) Py_RETURN_NONE;
  return new_str(ts.zone.name());
}
PyObject* f_year(const PyTimestamp& ts) { return int_of(civil(ts).year); }
PyObject* f_month(const PyTimestamp& ts) { return int_of(civil(ts).month); }
PyObject* f_day(const PyTimestamp& ts) { return int_of(civil(ts).day); }
PyObject* f_hour(const PyTimestamp& ts) { return int_of(civil(ts).hour); }
PyObject* f_minute(const PyTimestamp& ts) { return int_of(civil(ts).minute); }
PyObject* f_second(const PyTimestamp& ts) { return int_of(civil(ts).second); }
PyObject* f_microsecond(const PyTimestamp& ts) { return int_of(sub_second(ts) / 1000); }
PyObject* f_nanosecond(const PyTimestamp& ts) { return int_of(dt::floor_mod(ts.instant, 1000)); }
PyObject* f_quarter(const PyTimestamp& ts) { return int_of(dt::quarter(civil(ts).month)); }
PyObject* f_dayofweek(const PyTimestamp& ts) { return int_of(weekday_of(civil(ts))); }
PyObject* f_dayofyear(const PyTimestamp& ts) {
  const auto c = civil(ts);
  return int_of(PyTimestamp::dayofyear(c.year, c.month, c.day));
}
PyObject* f_week(const PyTimestamp& ts) {
  const auto c = civil(ts);
  return int_of(dt::iso_calendar(static_cast<std::int32_t>(c.year), static_cast<std::uint32_t>(c.month),
                                 static_cast<std::uint32_t>(c.day))
                    .week);
}
PyObject* f_days_in_month(const PyTimestamp& ts) { return int_of(dim_of(civil(ts))); }
PyObject* f_is_month_start(const PyTimestamp& ts) { return bool_of(civil(ts).day == 1); }
PyObject* f_is_month_end(const PyTimestamp& ts) {
  const auto c = civil(ts);
  return bool_of(c.day == dim_of(c));
}
PyObject* f_is_quarter_start(const PyTimestamp& ts) {
  const auto c = civil(ts);
  return bool_of(c.day == 1 && (c.month - 1) % 3 == 0);
}
PyObject* f_is_quarter_end(const PyTimestamp& ts) {
  const auto c = civil(ts);
  return bool_of(c.month % 3 == 0 && c.day == dim_of(c));
}
PyObject* f_is_year_start(const PyTimestamp& ts) {
  const auto c = civil(ts);
  return bool_of(c.month == 1 && c.day == 1);
}
PyObject* f_is_year_end(const PyTimestamp& ts) {
  const auto c = civil(ts);
  return bool_of(c.month == 12 && c.day == 31);
}
PyObject* f_is_leap_year(const PyTimestamp& ts) { return bool_of(dt::is_leap_year(civil(ts).year)); }
PyObject* f_tzinfo(const PyTimestamp& ts) {
  if (ts.zone.is_naive()) Py_RETURN_NONE;
  ensure_datetime_api();
  if (ts.zone.is_utc()) return Py_NewRef(PyDateTime_TimeZone_UTC);
  if (const auto* fixed = ts.zone.fixed_if()) {
    py::object delta = py::reinterpret_steal<py::object>(timedelta_secs(fixed->secs));
    if (!delta) return nullptr;
    return PyTimeZone_FromOffset(delta.ptr());
  }
  return zoneinfo_class()(ts.zone.name()).release().ptr();
}
PyObject* f_unit(const PyTimestamp&) { return PyUnicode_FromString("ns"); }

// ---- methods ----------------------------------------------------------------

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A method of no argument over the value.
template <Field F>
PyObject* no_args(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  return guarded([&] { return F(ts_of(self)); });
}

PyObject* m_to_numpy(const PyTimestamp& ts) {
  return convert::numpy_module().attr("datetime64")(ts.instant, "ns").release().ptr();
}
PyObject* m_weekday(const PyTimestamp& ts) { return int_of(weekday_of(civil(ts))); }
PyObject* m_isoweekday(const PyTimestamp& ts) { return int_of(weekday_of(civil(ts)) + 1); }
PyObject* m_isocalendar(const PyTimestamp& ts) {
  const auto c = civil(ts);
  const auto iso = dt::iso_calendar(static_cast<std::int32_t>(c.year), static_cast<std::uint32_t>(c.month),
                                    static_cast<std::uint32_t>(c.day));
  return py::make_tuple(iso.year, iso.week, iso.weekday).release().ptr();
}
PyObject* m_day_name(const PyTimestamp& ts) { return PyUnicode_FromString(dt::kDayNames[weekday_of(civil(ts))]); }
PyObject* m_month_name(const PyTimestamp& ts) { return PyUnicode_FromString(dt::kMonthNames[civil(ts).month - 1]); }
PyObject* m_date(const PyTimestamp& ts) {
  ensure_datetime_api();
  const auto c = civil(ts);
  return PyDate_FromDate(static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day));
}
PyObject* m_time(const PyTimestamp& ts) {
  ensure_datetime_api();
  const auto c = civil(ts);
  return PyTime_FromTime(static_cast<int>(c.hour), static_cast<int>(c.minute), static_cast<int>(c.second),
                         static_cast<int>(sub_second(ts) / 1000));
}
PyObject* m_to_pydatetime(const PyTimestamp& ts) {
  ensure_datetime_api();
  const auto c = civil(ts);
  return PyDateTime_FromDateAndTime(static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day),
                                    static_cast<int>(c.hour), static_cast<int>(c.minute), static_cast<int>(c.second),
                                    static_cast<int>(sub_second(ts) / 1000));
}
PyObject* m_utcoffset(const PyTimestamp& ts) {
  if (ts.zone.is_naive()) Py_RETURN_NONE;
  return timedelta_secs(offset_secs(ts));
}
PyObject* m_tzname(const PyTimestamp& ts) { return f_tz(ts); }

// The offset of a named zone at 12:00 of a day of the instant's civil year;
// 0 when that wall time is no single instant.
std::int64_t offset_on(const PyTimestamp& ts, std::int64_t year, std::uint32_t month) {
  if (year < std::numeric_limits<std::int32_t>::min() || year > std::numeric_limits<std::int32_t>::max()) return 0;
  auto at = ts.zone.wall_to_utc_ns(static_cast<std::int32_t>(year), month, 15, 12, 0, 0);
  return at ? ts.zone.offset_secs_at(*at) : 0;
}

// Daylight saving: the offset now above the zone's standard offset, taken as
// the smaller of its mid-January and mid-July offsets (either may be the
// summer one, by hemisphere).
PyObject* m_dst(const PyTimestamp& ts) {
  if (ts.zone.is_naive()) Py_RETURN_NONE;
  std::int64_t d = 0;
  if (ts.zone.named_if() != nullptr) {
    const std::int64_t now = offset_secs(ts);
    const std::int64_t year = civil(ts).year;
    const std::int64_t standard = std::min({now, offset_on(ts, year, 1), offset_on(ts, year, 7)});
    d = now - standard;
  }
  return timedelta_secs(d);
}
PyObject* m_timestamp(const PyTimestamp& ts) {
  return PyFloat_FromDouble(static_cast<double>(ts.instant) / 1'000'000'000.0);
}
PyObject* m_isoformat(const PyTimestamp& ts) {
  const auto c = civil(ts);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(c.year),
                        static_cast<long long>(c.month), static_cast<long long>(c.day),
                        static_cast<long long>(c.hour), static_cast<long long>(c.minute),
                        static_cast<long long>(c.second));
  std::string text(buf, static_cast<std::size_t>(n));
  const std::int64_t sub = sub_second(ts);
  if (sub != 0) {
    n = sub % 1000 == 0 ? std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(sub / 1000))
                        : std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(sub));
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!ts.zone.is_naive()) {
    const std::int64_t off = offset_secs(ts);
    const std::int64_t a = off < 0 ? -off : off;
    n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", off < 0 ? '-' : '+', static_cast<long long>(a / 3600),
                      static_cast<long long>(a % 3600 / 60));
    text.append(buf, static_cast<std::size_t>(n));
  }
  return new_str(text);
}

PyObject* m_tz_localize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* tz = nullptr;
    bind_args("tz_localize", {"tz"}, 1, args, nargs, kwnames, &tz);
    const PyTimestamp& ts = ts_of(self);
    if (!ts.zone.is_naive()) {
      raise_text(PyExc_TypeError, "Timestamp is already tz-aware (" + ts.zone.name() + "); use tz_convert");
    }
    const core::Tz zone = scalar::tz_from_py(tz);
    const auto c = civil(ts);
    auto wall = zone.wall_to_utc_ns(static_cast<std::int32_t>(c.year), static_cast<std::uint32_t>(c.month),
                                    static_cast<std::uint32_t>(c.day), static_cast<std::uint32_t>(c.hour),
                                    static_cast<std::uint32_t>(c.minute), static_cast<std::uint32_t>(c.second));
    if (!wall) raise_text(PyExc_ValueError, "wall-clock does not exist in " + zone.name() + " (or is DST-ambiguous)");
    return new_ts(zone, add_ns(*wall, sub_second(ts)));
  });
}

PyObject* convert_zone(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name) {
  return guarded([&] {
    PyObject* tz = nullptr;
    bind_args(name, {"tz"}, 1, args, nargs, kwnames, &tz);
    const PyTimestamp& ts = ts_of(self);
    if (ts.zone.is_naive()) {
      raise_text(PyExc_TypeError, "cannot tz_convert a tz-naive Timestamp; use tz_localize to anchor it first");
    }
    return new_ts(scalar::tz_from_py(tz), ts.instant);
  });
}
PyObject* m_tz_convert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return convert_zone(self, args, nargs, kwnames, "tz_convert");
}
PyObject* m_astimezone(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return convert_zone(self, args, nargs, kwnames, "astimezone");
}

using dt::Rounding;

// To a boundary of `step` on the wall clock, with the offset in force at the
// instant used both ways; a result outside the range is the arithmetic
// overflow error.
std::int64_t round_to(const PyTimestamp& ts, std::int64_t step, Rounding how) {
  const auto r = dt::round_to(ts.instant, mul_ns(offset_secs(ts), dt::kNsPerSec), step, how);
  if (!r) throw scalar::checked_ts_ns();
  return *r;
}

template <Rounding How>
PyObject* m_round(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kName = How == Rounding::Floor ? "floor" : How == Rounding::Ceil ? "ceil" : "round";
  return guarded([&] {
    PyObject* freq = nullptr;
    bind_args(kName, {"freq"}, 1, args, nargs, kwnames, &freq);
    const std::int64_t step = scalar::parse_freq_ns(str_param(freq, kName, "freq"));
    const PyTimestamp& ts = ts_of(self);
    return new_ts(ts.zone, round_to(ts, step, How));
  });
}

PyObject* m_normalize(const PyTimestamp& ts) { return new_ts(ts.zone, round_to(ts, kDayNs, Rounding::Floor)); }

PyObject* m_replace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[6] = {"year", "month", "day", "hour", "minute", "second"};
    PyObject* given[6];
    bind_args("replace", {"year", "month", "day", "hour", "minute", "second"}, 0, args, nargs, kwnames, given);
    const PyTimestamp& ts = ts_of(self);
    const auto c = civil(ts);
    std::int64_t parts[6] = {c.year, c.month, c.day, c.hour, c.minute, c.second};
    bool in_range = true;
    for (int i = 0; i < 6; ++i) {
      if (given[i] == nullptr || given[i] == Py_None) continue;
      if (!PyIndex_Check(given[i])) {
        PyErr_Format(PyExc_TypeError, "replace() argument '%s' must be int, not %s", kNames[i],
                     Py_TYPE(given[i])->tp_name);
        throw py::error_already_set();
      }
      int overflow = 0;
      py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(given[i]));
      if (!index) throw py::error_already_set();
      const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      if (v == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
      // Components beyond their 32-bit fields name no wall-clock time.
      const bool fits = overflow == 0 && (i == 0 ? v >= std::numeric_limits<std::int32_t>::min() &&
                                                       v <= std::numeric_limits<std::int32_t>::max()
                                                 : v >= 0 && v <= std::numeric_limits<std::uint32_t>::max());
      in_range = in_range && fits;
      parts[i] = v;
    }
    std::optional<std::int64_t> wall;
    if (in_range) {
      wall = ts.zone.wall_to_utc_ns(static_cast<std::int32_t>(parts[0]), static_cast<std::uint32_t>(parts[1]),
                                    static_cast<std::uint32_t>(parts[2]), static_cast<std::uint32_t>(parts[3]),
                                    static_cast<std::uint32_t>(parts[4]), static_cast<std::uint32_t>(parts[5]));
    }
    std::int64_t instant;
    if (!wall || __builtin_add_overflow(*wall, sub_second(ts), &instant) || instant == kMin) {
      raise_text(PyExc_ValueError, "replace produced an invalid wall-clock");
    }
    return new_ts(ts.zone, instant);
  });
}

PyObject* m_strftime(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* fmt = nullptr;
    bind_args("strftime", {"fmt"}, 1, args, nargs, kwnames, &fmt);
    const PyTimestamp& ts = ts_of(self);
    auto text = dt::strftime(ts.instant, ts.zone, str_param(fmt, "strftime", "fmt"));
    if (!text) raise_text(PyExc_ValueError, "invalid strftime format string");
    return new_str(*text);
  });
}

PyObject* m_as_unit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* unit = nullptr;
    bind_args("as_unit", {"unit"}, 1, args, nargs, kwnames, &unit);
    if (str_param(unit, "as_unit", "unit") != "ns") {
      raise_text(PyExc_ValueError, "pelmo Timestamps are ns-resolution; only as_unit('ns') is supported");
    }
    const PyTimestamp& ts = ts_of(self);
    return new_ts(ts.zone, ts.instant);
  });
}

// ---- the member table ---------------------------------------------------------

#define PELMO_DOC(sig, text) sig "\n--\n\n" text

enum class MemberKind { Property, Method, Static };

struct Member {
  MemberKind kind;
  const char* name;
  const char* doc;
  Field field;         // Property, or a Method of no argument
  FastMethod method;   // a Method with arguments, or a Static
};

constexpr Member P(const char* name, const char* doc, Field f) { return {MemberKind::Property, name, doc, f, nullptr}; }
constexpr Member M0(const char* name, const char* doc, Field f) { return {MemberKind::Method, name, doc, f, nullptr}; }
constexpr Member M(const char* name, const char* doc, FastMethod m) {
  return {MemberKind::Method, name, doc, nullptr, m};
}
constexpr Member S(const char* name, const char* doc, FastMethod m) {
  return {MemberKind::Static, name, doc, nullptr, m};
}

// The fast-call form of every no-argument method, by its field function.
template <Field F>
constexpr FastMethod fast = &no_args<F>;

#define EM "\xe2\x80\x94"

const Member kMembers[] = {
    P("value", "The absolute instant as UTC epoch nanoseconds.", f_value),
    P("tz",
      "The timezone name (`\"UTC\"` / `\"+08:00\"` / IANA), or `None` if naive\n(unanchored) " EM
      " UTC-anchored and naive are distinct states (F13).",
      f_tz),
    M("to_numpy",
      PELMO_DOC("to_numpy($self)", "The instant as a NumPy `datetime64[ns]` **scalar** (UTC) " EM
                                   " a scalar class\nconverts to a scalar, matching the stub and pandas "
                                   "`Timestamp.to_numpy()`."),
      fast<m_to_numpy>),
    P("year", "Calendar year in the timestamp's timezone (pandas `Timestamp.year`).", f_year),
    P("month", "Calendar month, 1..=12 (pandas `Timestamp.month`).", f_month),
    P("day", "Day of month, 1..=31 (pandas `Timestamp.day`).", f_day),
    P("hour", "Hour, 0..=23 (pandas `Timestamp.hour`).", f_hour),
    P("minute", "Minute, 0..=59 (pandas `Timestamp.minute`).", f_minute),
    P("second", "Second, 0..=59 (pandas `Timestamp.second`).", f_second),
    M("weekday", PELMO_DOC("weekday($self)", "Day of week with Monday=0 .. Sunday=6 (pandas `Timestamp.weekday()`)."),
      fast<m_weekday>),
    P("microsecond", "Microsecond component, 0..=999_999 (pandas `Timestamp.microsecond`).", f_microsecond),
    P("nanosecond", "Nanosecond component, 0..=999 (pandas `Timestamp.nanosecond`).", f_nanosecond),
    P("quarter", "Quarter of the year, 1..=4 (pandas `Timestamp.quarter`).", f_quarter),
    P("dayofweek", "Day of week, Monday=0 (pandas `Timestamp.dayofweek` " EM " property form of\n`weekday()`).",
      f_dayofweek),
    P("day_of_week", "Alias of `dayofweek` (pandas keeps both spellings).", f_dayofweek),
    M("isoweekday",
      PELMO_DOC("isoweekday($self)", "ISO weekday, Monday=1 .. Sunday=7 (stdlib `datetime.isoweekday()`)."),
      fast<m_isoweekday>),
    P("dayofyear", "Ordinal day of the year, 1..=366 (pandas `Timestamp.dayofyear`).", f_dayofyear),
    P("day_of_year", "Alias of `dayofyear`.", f_dayofyear),
    P("week", "ISO week number, 1..=53 (pandas `Timestamp.week`).", f_week),
    P("weekofyear", "Alias of `week`.", f_week),
    M("isocalendar",
      PELMO_DOC("isocalendar($self)",
                "The ISO calendar triple `(iso_year, iso_week, iso_weekday)` (stdlib /\npandas `isocalendar()`)."),
      fast<m_isocalendar>),
    P("days_in_month", "Days in the timestamp's month, 28..=31 (pandas `Timestamp.days_in_month`).", f_days_in_month),
    P("daysinmonth", "Alias of `days_in_month`.", f_days_in_month),
    P("is_month_start", "Whether this is the first day of its month (pandas `is_month_start`).", f_is_month_start),
    P("is_month_end", "Whether this is the last day of its month (pandas `is_month_end`).", f_is_month_end),
    P("is_quarter_start", "Whether this is the first day of its quarter (pandas `is_quarter_start`).",
      f_is_quarter_start),
    P("is_quarter_end", "Whether this is the last day of its quarter (pandas `is_quarter_end`).", f_is_quarter_end),
    P("is_year_start", "Whether this is January 1st (pandas `is_year_start`).", f_is_year_start),
    P("is_year_end", "Whether this is December 31st (pandas `is_year_end`).", f_is_year_end),
    P("is_leap_year", "Whether the timestamp's year is a leap year (pandas `is_leap_year`).", f_is_leap_year),
    M("day_name", PELMO_DOC("day_name($self)", "The English day name, e.g. `\"Monday\"` (pandas `day_name()`)."),
      fast<m_day_name>),
    M("month_name", PELMO_DOC("month_name($self)", "The English month name, e.g. `\"June\"` (pandas `month_name()`)."),
      fast<m_month_name>),
    M("date",
      PELMO_DOC("date($self)", "The wall-clock calendar date as a python `datetime.date` (pandas `date()`)."),
      fast<m_date>),
    M("time", PELMO_DOC("time($self)", "The wall-clock time-of-day as a python `datetime.time` (pandas `time()`)."),
      fast<m_time>),
    M("replace",
      PELMO_DOC("replace($self, year=None, month=None, day=None, hour=None, minute=None, second=None)",
                "A new Timestamp with the given wall-clock components replaced (pandas\n`replace`); unspecified "
                "components are kept. The zone is unchanged."),
      m_replace),
    M("floor",
      PELMO_DOC("floor($self, freq)",
                "Floor to a frequency boundary in the timestamp's wall-clock:\n`'D' 'h' 'min' 's' 'ms' 'us' 'ns'` "
                "with an optional multiple (`'15min'`)."),
      m_round<Rounding::Floor>),
    M("ceil", PELMO_DOC("ceil($self, freq)", "Ceil to a frequency boundary (see `floor`)."), m_round<Rounding::Ceil>),
    M("round",
      PELMO_DOC("round($self, freq)", "Round to the nearest frequency boundary, ties to even (pandas `round`)."),
      m_round<Rounding::Round>),
    M("normalize", PELMO_DOC("normalize($self)", "Midnight of the timestamp's wall-clock day (pandas `normalize`)."),
      fast<m_normalize>),
    M("tz_localize",
      PELMO_DOC("tz_localize($self, tz)",
                "Anchor a NAIVE timestamp's wall-clock in `tz` (pandas `tz_localize`): the\nwall-clock is kept, the "
                "instant moves. An already-aware timestamp errors " EM "\nuse `tz_convert`."),
      m_tz_localize),
    M("tz_convert",
      PELMO_DOC("tz_convert($self, tz)",
                "Restate an AWARE timestamp in another zone (pandas `tz_convert`): the\ninstant is kept, only the "
                "wall-clock presentation moves. A naive\ntimestamp errors " EM
                " anchor it with `tz_localize` first."),
      m_tz_convert),
    M("astimezone", PELMO_DOC("astimezone($self, tz)", "stdlib-datetime spelling of `tz_convert`."), m_astimezone),
    M("utcoffset",
      PELMO_DOC("utcoffset($self)", "The UTC offset as a `datetime.timedelta`, or `None` if naive (stdlib)."),
      fast<m_utcoffset>),
    M("tzname",
      PELMO_DOC("tzname($self)", "The zone name (`\"UTC\"` / `\"+08:00\"` / IANA), or `None` if naive (stdlib)."),
      fast<m_tzname>),
    M("dst",
      PELMO_DOC("dst($self)",
                "The DST component of the offset as a `datetime.timedelta`, or `None` if\nnaive (stdlib `dst()`)."),
      fast<m_dst>),
    P("tzinfo",
      "The zone as a python `tzinfo` (`datetime.timezone` for UTC / fixed\noffsets, `zoneinfo.ZoneInfo` for IANA "
      "names), or `None` if naive.",
      f_tzinfo),
    M("timestamp", PELMO_DOC("timestamp($self)", "POSIX epoch seconds as a float (stdlib / pandas `timestamp()`)."),
      fast<m_timestamp>),
    M("to_datetime64",
      PELMO_DOC("to_datetime64($self)",
                "The instant as `np.datetime64[ns]` (pandas `to_datetime64`; same as\n`to_numpy`)."),
      fast<m_to_numpy>),
    M("isoformat",
      PELMO_DOC("isoformat($self)",
                "The ISO-8601 wall-clock string, with the offset suffix when aware\n(stdlib / pandas `isoformat()`)."),
      fast<m_isoformat>),
    P("unit", "The storage resolution, always `\"ns\"` (pandas `Timestamp.unit`).", f_unit),
    M("as_unit",
      PELMO_DOC("as_unit($self, unit)",
                "pelmo Timestamps are ns-resolution only: `as_unit('ns')` is the identity,\nany other unit raises (no "
                "silent precision change)."),
      m_as_unit),
    S("now",
      PELMO_DOC("now(tz=None)",
                "The current instant (pandas `Timestamp.now(tz=None)`): naive UTC\nwall-clock by default, or anchored "
                "in `tz`."),
      ts_now),
    S("today", PELMO_DOC("today(tz=None)", "Alias of `now` (pandas `Timestamp.today`)."), ts_today),
    M("strftime",
      PELMO_DOC("strftime($self, fmt)",
                "Format the wall-clock time with a `strftime` format string (pandas\n`Timestamp.strftime`). Raises "
                "`ValueError` on an invalid format."),
      m_strftime),
    M("to_pydatetime",
      PELMO_DOC("to_pydatetime($self)",
                "As a Python `datetime.datetime` (wall-clock in this Timestamp's tz, at\nmicrosecond precision " EM
                " `datetime`'s maximum; sub-\xc2\xb5s ns are truncated)."),
      fast<m_to_pydatetime>),
};

static_assert(std::size(kMembers) == 55);

constexpr const char* kClassDoc =
    "Timestamp(value, tz=None)\n--\n\n"
    "``pelmo.Timestamp(value, tz=None)`` " EM " a typed datetime label carrying its own\n"
    "timezone, resolving to an absolute **UTC** instant.\n"
    "\n"
    "Use it for precise / cross-tz ``.loc`` / ``.loc[a:b]`` / ``.at`` lookups: a\n"
    "Timestamp built in one zone matches the right row of a frame displayed in\n"
    "another, because both compare on the UTC axis. (A bare string label is\n"
    "instead interpreted in the index's own tz.)\n"
    "\n"
    "Args:\n"
    "    value (str | int): a datetime string (e.g. ``'2021-01-04 09:30'``) or\n"
    "        epoch nanoseconds. A naive string is interpreted in ``tz``.\n"
    "    tz (str, optional): the zone the value is given in, e.g.\n"
    "        ``'America/New_York'`` or ``'+08:00'`` (default UTC).\n"
    "\n"
    "Usage::\n"
    "\n"
    "    ts = pelmo.Timestamp('2021-01-04 09:30', tz='America/New_York')\n"
    "    df.at[ts, 'close']    # matches the right row across timezones";

// Descriptor tables live as long as the type.
std::array<PyGetSetDef, std::size(kMembers)> getsets{};
std::array<PyMethodDef, std::size(kMembers)> methods{};

void add_member(PyTypeObject* type, std::size_t i) {
  const Member& m = kMembers[i];
  py::object descr;
  if (m.kind == MemberKind::Property) {
    getsets[i] = PyGetSetDef{m.name, ts_get, nullptr, m.doc, reinterpret_cast<void*>(m.field)};
    descr = py::reinterpret_steal<py::object>(PyDescr_NewGetSet(type, &getsets[i]));
  } else {
    methods[i] = PyMethodDef{m.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m.method)),
                             METH_FASTCALL | METH_KEYWORDS, m.doc};
    if (m.kind == MemberKind::Method) {
      descr = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &methods[i]));
    } else {
      py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&methods[i], nullptr, nullptr));
      if (!fn) throw py::error_already_set();
      descr = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
    }
  }
  if (!descr || PyDict_SetItemString(type->tp_dict, m.name, descr.ptr()) < 0) throw py::error_already_set();
}

void define_timestamp(py::module_& m) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kClassDoc)},
      {Py_tp_new, reinterpret_cast<void*>(ts_new)},
      {Py_tp_repr, reinterpret_cast<void*>(ts_repr)},
      {Py_tp_str, reinterpret_cast<void*>(ts_str)},
      {Py_tp_richcompare, reinterpret_cast<void*>(ts_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(ts_hash)},
      {Py_nb_add, reinterpret_cast<void*>(ts_add)},
      {Py_nb_subtract, reinterpret_cast<void*>(ts_subtract)},
      {0, nullptr},
  };
  PyType_Spec spec{"pelmo_rs.Timestamp", static_cast<int>(sizeof(TimestampObject)), 0, Py_TPFLAGS_DEFAULT, slots};
  auto type = py::reinterpret_steal<py::object>(PyType_FromSpec(&spec));
  if (!type) throw py::error_already_set();
  auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
  t->tp_name = "Timestamp";  // named bare, like every class but NAType
  for (std::size_t i = 0; i < std::size(kMembers); ++i) add_member(t, i);
  refuse_pickling(type);
  t->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(t);
  timestamp_type = t;
  m.attr(item_name(Item::Timestamp)) = type;
}

const bool defined = define_item(Item::Timestamp, &define_timestamp);

}  // namespace

namespace scalar {

py::object make_timestamp(const core::Tz& zone, std::int64_t instant) {
  PyObject* obj = timestamp_type == nullptr ? nullptr : timestamp_type->tp_alloc(timestamp_type, 0);
  if (obj == nullptr) raise_internal("create Timestamp");
  new (&reinterpret_cast<TimestampObject*>(obj)->value) PyTimestamp{zone, instant};
  return py::reinterpret_steal<py::object>(obj);
}

const PyTimestamp* as_timestamp(PyObject* obj) noexcept {
  if (timestamp_type == nullptr || Py_TYPE(obj) != timestamp_type) return nullptr;
  return &ts_of(obj);
}

bool is_date_or_datetime(PyObject* obj) {
  ensure_datetime_api();
  return PyDate_Check(obj);
}

}  // namespace scalar

}  // namespace pelmo::python
