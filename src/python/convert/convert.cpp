#include "python/convert/convert.h"

#include <optional>
#include <string>
#include <string_view>

#include <datetime.h>

#include "core/datetime.h"
#include "core/dtype.h"
#include "core/text.h"
#include "python/module/errors.h"
#include "python/scalar/scalar.h"

namespace pelmo::python::convert {

namespace {

// Attribute names by kind (dtype order); fetched in the order float64,
// float32, int64, int32, bool_.
constexpr const char* kNumpyTypeNames[kNumpyTypeCount] = {"float64", "float32", "bool_", "int64", "int32"};
constexpr std::size_t kFetchOrder[kNumpyTypeCount] = {0, 1, 3, 4, 2};

NumpyTypes fetch_numpy_types() {
  py::handle module = numpy_module();
  NumpyTypes out;
  for (std::size_t kind : kFetchOrder) {
    PyObject* type = PyObject_GetAttrString(module.ptr(), kNumpyTypeNames[kind]);
    if (type == nullptr) raise_internal(std::string("numpy scalar type ") + kNumpyTypeNames[kind]);
    out.types[kind] = py::reinterpret_steal<py::object>(type);
  }
  return out;
}

}  // namespace

py::handle numpy_module() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cell;
  return cell
      .call_once_and_store_result([] {
        PyObject* numpy = PyImport_ImportModule("numpy");
        if (numpy == nullptr) raise_internal("import numpy");
        return py::reinterpret_steal<py::object>(numpy);
      })
      .get_stored();
}

const NumpyTypes& numpy_types() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NumpyTypes> cell;
  return cell.call_once_and_store_result(fetch_numpy_types).get_stored();
}

namespace {

constexpr const char* kNaTMessage = "NaT (i64::MIN) is not a valid timestamp; a missing instant is pelmo.NA";
constexpr const char* kNsRange = " is outside the datetime64[ns] range (1677-09-21 to 2262-04-11)";

[[noreturn]] void raise_text(PyObject* type, const std::string& text) {
  set_error(type, text);
  throw py::error_already_set();
}

std::string_view utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

// Units finer than the nanosecond cannot leave its range.
bool finer_than_ns(std::string_view unit) { return unit == "ps" || unit == "fs" || unit == "as"; }

// A NumPy datetime64 scalar or array, in nanoseconds. NumPy's own cast to
// nanoseconds wraps silently beyond their range, so the value is converted
// back to its own unit and compared.
std::int64_t datetime64_ns(py::handle obj) {
  py::object own = obj.attr("astype")("int64").attr("item")();
  if (py::int_(own).cast<std::int64_t>() == core::NaT) raise_text(PyExc_ValueError, kNaTMessage);
  py::object ns = obj.attr("astype")("datetime64[ns]");
  py::object dtype = obj.attr("dtype");
  const std::string unit = numpy_module().attr("datetime_data")(dtype)[py::int_(0)].cast<std::string>();
  if (!finer_than_ns(unit)) {
    py::object back = ns.attr("astype")(dtype).attr("astype")("int64").attr("item")();
    if (!back.equal(own)) {
      raise_outside_ns_range(obj);
    }
  }
  py::object value = ns.attr("astype")("int64").attr("item")();
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow != 0) raise_text(PyExc_OverflowError, "datetime64 value does not fit a signed 64-bit integer");
  if (v == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (v == core::NaT) raise_text(PyExc_ValueError, kNaTMessage);
  return v;
}

// The fields of a NumPy datetime64 scalar: NumPy's public scalar struct
// (PyDatetimeScalarObject), checked against the type's size before use.
struct Datetime64Box {
  PyObject_HEAD
  std::int64_t value;
  int unit;  // NPY_DATETIMEUNIT
  int count;
};

// Nanoseconds per NumPy datetime unit, for the units of fixed length from
// weeks (2) to nanoseconds (10); 0 for the others (years, months, units
// finer than a nanosecond, generic), which take the general conversion.
constexpr std::int64_t kUnitNs[] = {0, 0, 604'800'000'000'000, 0, 86'400'000'000'000, 3'600'000'000'000,
                                    60'000'000'000, 1'000'000'000, 1'000'000, 1'000, 1};

bool is_datetime64_scalar(PyObject* o) noexcept {
  static PyTypeObject* type = nullptr;
  PyTypeObject* t = Py_TYPE(o);
  if (type == nullptr) {
    if (std::string_view(t->tp_name) != "numpy.datetime64" || t->tp_basicsize != sizeof(Datetime64Box)) return false;
    type = t;
  }
  return t == type;
}

// A datetime64 scalar of a fixed-length unit, in nanoseconds, as NumPy's
// cast to nanoseconds gives it; none for NaT, other units and values beyond
// the nanosecond range, which the general conversion handles and refuses.
std::optional<std::int64_t> datetime64_scalar_ns(PyObject* o) noexcept {
  if (!is_datetime64_scalar(o)) return std::nullopt;
  const auto* box = reinterpret_cast<const Datetime64Box*>(o);
  if (box->value == core::NaT || box->unit < 0 || box->unit > 10 || kUnitNs[box->unit] == 0) return std::nullopt;
  std::int64_t step = 0, ns = 0;
  if (__builtin_mul_overflow(kUnitNs[box->unit], static_cast<std::int64_t>(box->count), &step) ||
      __builtin_mul_overflow(box->value, step, &ns) || ns == core::NaT)
    return std::nullopt;
  return ns;
}

// A datetime.datetime or datetime.date (exactly those types) read without
// text: a naive one as a wall-clock time in the zone (UTC for the naive
// zone), or one whose tzinfo is UTC itself. None for anything else, and for
// a wall time the zone skips or repeats, which go through isoformat.
std::optional<std::int64_t> civil_ns(PyObject* o, const core::Tz& zone) {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
  const bool is_datetime = PyDateTime_CheckExact(o);
  if (!is_datetime && !PyDate_CheckExact(o)) return std::nullopt;
  const bool wall = !is_datetime || PyDateTime_DATE_GET_TZINFO(o) == Py_None;
  if (!wall && PyDateTime_DATE_GET_TZINFO(o) != PyDateTime_TimeZone_UTC) return std::nullopt;
  const int year = PyDateTime_GET_YEAR(o), month = PyDateTime_GET_MONTH(o), day = PyDateTime_GET_DAY(o);
  const int hour = is_datetime ? PyDateTime_DATE_GET_HOUR(o) : 0, minute = is_datetime ? PyDateTime_DATE_GET_MINUTE(o) : 0,
            second = is_datetime ? PyDateTime_DATE_GET_SECOND(o) : 0;
  const std::int64_t micro = is_datetime ? PyDateTime_DATE_GET_MICROSECOND(o) : 0;
  if (wall && !zone.is_naive() && !zone.is_utc()) {
    core::TzCache cache(zone);
    return cache.wall_to_utc_ns(year, static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day),
                                static_cast<std::uint32_t>(hour), static_cast<std::uint32_t>(minute),
                                static_cast<std::uint32_t>(second), micro * 1'000);
  }
  const std::int64_t days = core::datetime::days_from_civil(year, month, day);
  const std::int64_t micros = ((hour * 60 + minute) * 60LL + second) * 1'000'000LL + micro;
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(days, std::int64_t{86'400'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, micros * 1'000, &ns) || ns == core::NaT)
    return std::nullopt;
  return ns;
}

}  // namespace

std::optional<std::int64_t> known_instant(PyObject* obj, const core::Tz& zone) {
  if (const PyTimestamp* ts = scalar::as_timestamp(obj)) {
    if (ts->instant == core::NaT) return std::nullopt;
    return ts->instant;
  }
  if (auto ns = datetime64_scalar_ns(obj)) return ns;
  return civil_ns(obj, zone);
}

void raise_outside_ns_range(py::handle value) {
  raise_text(PyExc_ValueError, "datetime64 value " + py::str(value).cast<std::string>() + kNsRange);
}

namespace {

// A datetime text that parses to nothing: out of range when only its year
// puts it out, else not a timestamp at all.
[[noreturn]] void refuse_text(PyObject* type, std::string_view text, const core::Tz& zone,
                              const std::string& message) {
  if (core::datetime::reads_outside_ns_range(text, zone))
    raise_text(PyExc_ValueError, "timestamp " + core::debug_quote(text) + kNsRange);
  raise_text(type, message);
}

}  // namespace

std::int64_t parse_ts_in_tz(py::handle obj, const core::Tz& zone) {
  PyObject* o = obj.ptr();
  if (o == Py_None) raise_text(PyExc_ValueError, "None is not a valid timestamp; a missing instant is pelmo.NA");
  if (const PyTimestamp* ts = scalar::as_timestamp(o)) return ts->instant;
  if (auto ns = known_instant(o, zone)) return *ns;
  if (PyUnicode_Check(o)) {
    const std::string_view text = utf8_of(o);
    if (auto ns = core::datetime::parse_ns_in_tz(text, zone)) return *ns;
    refuse_text(PyExc_KeyError, text, zone, "invalid datetime label " + core::debug_quote(text));
  }
  if (scalar::is_date_or_datetime(o)) {
    py::object iso = obj.attr("isoformat")();
    if (!PyUnicode_Check(iso.ptr())) {
      raise_text(PyExc_TypeError, "isoformat() returned a " + std::string(Py_TYPE(iso.ptr())->tp_name) +
                                      ", not a str");
    }
    const std::string_view text = utf8_of(iso.ptr());
    if (auto ns = core::datetime::parse_ns_in_tz(text, zone)) return *ns;
    refuse_text(PyExc_ValueError, text, zone,
                core::debug_quote(text) + " is not a valid timestamp; a missing instant is pelmo.NA");
  }
  if (PyObject* index = PyNumber_Index(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (overflow == 0) {
      if (v == core::NaT) raise_text(PyExc_ValueError, kNaTMessage);
      return v;
    }
    raise_text(PyExc_ValueError, "timestamp " + py::str(obj).cast<std::string>() + " ns" + kNsRange);
  } else {
    clear_refusal();
  }
  if (PyObject* dtype = PyObject_GetAttrString(o, "dtype")) {
    py::object owned = py::reinterpret_steal<py::object>(dtype);
    if (PyObject* kind = PyObject_GetAttrString(dtype, "kind")) {
      py::object kind_owned = py::reinterpret_steal<py::object>(kind);
      if (PyUnicode_Check(kind) && PyUnicode_CompareWithASCIIString(kind, "M") == 0) return datetime64_ns(obj);
    } else {
      clear_missing_attribute();
    }
  } else {
    clear_missing_attribute();
  }
  raise_text(PyExc_KeyError, "label must be a datetime string, integer, or numpy datetime64");
}

std::int64_t parse_wall_label(py::handle obj, const core::Tz& zone) {
  PyObject* o = obj.ptr();
  if (zone.is_naive() || zone.is_utc() || zone.fixed_if() != nullptr) return parse_ts_in_tz(obj, zone);
  py::object iso;
  PyObject* text = o;
  if (!PyUnicode_Check(o)) {
    if (!scalar::is_date_or_datetime(o)) return parse_ts_in_tz(obj, zone);
    iso = obj.attr("isoformat")();
    if (!PyUnicode_Check(iso.ptr())) return parse_ts_in_tz(obj, zone);  // refused there
    text = iso.ptr();
  }
  const std::string_view reading = utf8_of(text);
  core::TzCache cache(zone);
  if (auto ns = core::datetime::parse_ns_in_tz(reading, cache)) return *ns;
  // A wall-clock reading that names no single instant in the zone.
  if (auto wall = core::datetime::parse_ns_in_tz(reading, core::Tz::naive())) return core::localize_wall_ns(*wall, cache);
  return parse_ts_in_tz(obj, zone);  // refuses the text as it refuses any
}

}  // namespace pelmo::python::convert
