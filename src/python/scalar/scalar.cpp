/*
 * Implements the NA marker, the calendar helpers of PyTimestamp and the parsers that turn Python
 * arguments into zones, labels, steps and nanosecond deltas. NA's class and instance are recorded
 * as module items, the class earlier in the table, because na() can cast a NaType only once the
 * class is registered. The parsers throw py::error_already_set for Python errors and PelmoError
 * for a bad frequency text. Where one reading of an argument fails and another is tried, the
 * pending Python error is dealt with first.
 */
#include "python/scalar/scalar.h"

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "core/datetime.h"
#include "core/error.h"
#include "core/text.h"
#include "python/convert/convert.h"
#include "python/module/errors.h"
#include "python/module/module.h"

namespace pelmo::python {

namespace {

constexpr const char* kNaTypeDoc =
    "`pelmo.NA` \xe2\x80\x94 the singleton missing-value marker shown to users and returned by\n"
    "element access on a missing int/bool cell. A pure symbol: physical storage\n"
    "stays dtype-optimal (a float keeps `NaN`, an int/bool a validity bit).";

// repr and str of NA; one str kept, as every call answers the same text.
extern "C" PyObject* na_repr(PyObject*) {
  static PyObject* text = nullptr;
  if (text == nullptr && (text = PyUnicode_InternFromString("<NA>")) == nullptr) return nullptr;
  Py_INCREF(text);
  return text;
}

extern "C" int na_bool(PyObject*) {
  // An nb_bool slot reports failure by -1 with an error set, so `not pelmo.NA` raises too.
  PyErr_SetString(PyExc_TypeError, "boolean value of pelmo.NA is ambiguous");
  return -1;
}

void na_slots(PyHeapTypeObject* heap) {
  heap->ht_type.tp_repr = na_repr;
  heap->as_number.nb_bool = na_bool;
}

void define_na_type(py::module_& m) {
  define_class<NaType>(m, "NAType", kNaTypeDoc, {.qualified = true, .no_constructor = true}, &na_slots);
}

void define_na(py::module_& m) { m.attr(item_name(Item::NA)) = scalar::na(); }

const bool defined = define_item(Item::NAType, &define_na_type) && define_item(Item::NA, &define_na);

// A signed 64-bit integer through the integer protocol; none (no error
// pending) when the protocol refuses the object or it lies beyond 64 bits.
std::optional<std::int64_t> index_i64(PyObject* obj) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    clear_refusal();
    return std::nullopt;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  // -1 is also a valid value, so only a pending error marks a failure. An integer out of range
  // sets `overflow` and leaves no error pending, which is why it is tested apart.
  if (v == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow != 0) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The same, raising the protocol's own error.
std::int64_t index_i64_or_raise(PyObject* obj) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj));
  if (!index) throw py::error_already_set();
  // Beyond 64 bits this call sets OverflowError itself, unlike the variant used in index_i64.
  const long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::int32_t PyTimestamp::offset_secs() const {
  // A separate flag is needed because 0 is a valid offset, that of UTC. The cached value stays
  // right only while zone and instant are unchanged.
  if (!offset_known_) {
    offset_ = zone.offset_secs_at(instant);
    offset_known_ = true;
  }
  return offset_;
}

int PyTimestamp::weekday(std::int64_t year, std::int64_t month, std::int64_t day) noexcept {
  // ISO weekdays run from Monday 1 to Sunday 7; taking off one gives 0 to 6.
  return static_cast<int>(core::datetime::iso_weekday(core::datetime::days_from_civil(year, month, day)) - 1);
}

int PyTimestamp::dayofyear(std::int64_t year, std::int64_t month, std::int64_t day) noexcept {
  return static_cast<int>(core::datetime::day_of_year(year, month, day));
}

int PyTimestamp::days_in_month(std::int64_t year, std::int64_t month) noexcept {
  return static_cast<int>(core::datetime::days_in_month(year, month));
}

namespace scalar {

py::object na() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cell;
  return cell
      .call_once_and_store_result([] {
        py::object obj;
        try {
          obj = py::cast(NaType{});
        } catch (py::error_already_set& e) {
          e.restore();
          raise_internal("create pelmo.NA");
        }
        return obj;
      })
      .get_stored();
}

core::Tz tz_from_py(py::handle obj) {
  if (PyUnicode_Check(obj.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (text == nullptr) throw py::error_already_set();
    return core::Tz::parse({text, static_cast<std::size_t>(size)});
  }
  // zoneinfo.ZoneInfo carries its name as `key`.
  if (PyObject* key = PyObject_GetAttrString(obj.ptr(), "key")) {
    // Takes over the new reference, so it is released even when the nested call throws. A str key
    // sends that call into the text branch, so it goes one level deep; a key of another type falls
    // through to utcoffset.
    py::object owned = py::reinterpret_steal<py::object>(key);
    if (PyUnicode_Check(key)) return tz_from_py(key);
  } else {
    clear_missing_attribute();
  }
  // A tzinfo of one offset, such as datetime.timezone.
  PyObject* delta = PyObject_CallMethod(obj.ptr(), "utcoffset", "O", Py_None);
  if (delta != nullptr) {
    PyObject* seconds = PyObject_CallMethod(delta, "total_seconds", nullptr);
    Py_DECREF(delta);
    if (seconds != nullptr) {
      const double secs = PyFloat_AsDouble(seconds);
      Py_DECREF(seconds);
      // An offset of -1 second also reads as -1.0, so the pending error decides.
      if (!(secs == -1.0 && PyErr_Occurred() != nullptr)) {
        std::int32_t offset = 0;
        if (!std::isnan(secs)) {
          // Fractions are cut toward zero and the range is clamped before the cast, since casting
          // an out-of-range double to an integer is undefined. A +08:00 tzinfo gives 28800.0 and
          // so Tz::fixed(28800); NaN skips this and keeps 0.
          const double t = std::trunc(secs);
          offset = t <= -2147483648.0 ? std::numeric_limits<std::int32_t>::min()
                   : t >= 2147483647.0 ? std::numeric_limits<std::int32_t>::max()
                                       : static_cast<std::int32_t>(t);
        }
        return offset == 0 ? core::Tz::utc() : core::Tz::fixed(offset);
      }
    }
  }
  // No fixed offset: no utcoffset, one that needs a datetime (the abstract
  // tzinfo's NotImplementedError), or None in its place.
  clear_refusal({PyExc_AttributeError, PyExc_NotImplementedError});
  set_error(PyExc_TypeError,
            "tz must be a timezone string (IANA name, '+08:00', 'UTC'), a zoneinfo.ZoneInfo, or a tzinfo");
  throw py::error_already_set();
}

core::Label parse_label(py::handle key, const core::IndexKind& kind) {
  if (kind.is_str()) {
    if (!PyUnicode_Check(key.ptr())) {
      set_error(PyExc_KeyError, "label must be a string for a string index");
      throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (text == nullptr) throw py::error_already_set();
    return std::string(text, static_cast<std::size_t>(size));
  }
  if (const auto* labels = kind.get_if<core::DatetimeLabels>()) return convert::parse_ts_in_tz(key, labels->tz);
  return convert::parse_ts_in_tz(key, core::Tz::naive());
}

std::int64_t parse_freq_ns(std::string_view text) {
  const std::string_view t = core::trim_ws(text);
  const auto invalid = [&] { return PelmoError::value("invalid frequency " + core::debug_quote(text)); };
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  // Without digits the text means one unit: "D" is one day.
  std::int64_t multiple = 1;
  if (digits > 0) {
    multiple = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      // Checked arithmetic, as a long run of digits would otherwise overflow a signed integer,
      // which is undefined.
      if (__builtin_mul_overflow(multiple, std::int64_t{10}, &multiple) ||
          __builtin_add_overflow(multiple, std::int64_t{t[i] - '0'}, &multiple))
        throw invalid();
    }
  }
  // "15min" splits into 15 and "min", giving 15 * 60'000'000'000 = 900'000'000'000. A sign or an
  // inner space stays in the unit and matches no name, so "-5s" and "15 min" are refused.
  const std::string_view unit = t.substr(digits);
  std::int64_t unit_ns = 0;
  if (unit == "D" || unit == "d") {
    unit_ns = 86'400'000'000'000;
  } else if (unit == "H" || unit == "h") {
    unit_ns = 3'600'000'000'000;
  } else if (unit == "T" || unit == "m" || unit == "min") {
    unit_ns = 60'000'000'000;
  } else if (unit == "S" || unit == "s") {
    unit_ns = 1'000'000'000;
  } else if (unit == "ms") {
    unit_ns = 1'000'000;
  } else if (unit == "us") {
    unit_ns = 1'000;
  } else if (unit == "ns") {
    unit_ns = 1;
  } else {
    throw PelmoError::value("invalid frequency " + core::debug_quote(text) +
                            " (use D/h/min/s/ms/us/ns with an optional multiple)");
  }
  std::int64_t step = 0;
  // A zero step is refused, as is one past 64 bits: "106751D" still fits, "106752D" does not.
  if (multiple == 0 || __builtin_mul_overflow(multiple, unit_ns, &step)) throw invalid();
  return step;
}

// A value read through the integer protocol counts as nanoseconds already. Otherwise NumPy
// converts the unit first and then the type, so timedelta64(2, 's') gives 2'000'000'000; item()
// raises for an array of more than one element.
std::int64_t delta_ns(py::handle obj) {
  if (auto v = index_i64(obj.ptr())) return *v;
  // NumPy timedelta64 scalars and one-element arrays.
  py::object ns = obj.attr("astype")("timedelta64[ns]").attr("astype")("int64").attr("item")();
  return index_i64_or_raise(ns.ptr());
}

py::error_already_set checked_ts_ns() {
  // The error must be set first: the constructor of error_already_set takes over the pending one.
  // It is returned, not thrown, so the caller writes the throw.
  set_error(PyExc_OverflowError, "Timestamp arithmetic overflows the representable datetime64[ns] range");
  return py::error_already_set();
}

}  // namespace scalar

}  // namespace pelmo::python
