/*
 * Supplies what the window methods share: the name of a statistic, the WinSpec call that computes
 * it, the wrapping of a result column under its source's name and index, and the reading of other
 * and ddof. Refused arguments leave as C++ exceptions, so callers need to run inside guarded.
 */
#include <cstring>
#include <string>

#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/window/window.h"

namespace pelmo::python::window {

namespace {

[[noreturn]] void arg_type_error(PyObject* obj, const char* function, const char* parameter, const char* want) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", function, parameter, want,
               Py_TYPE(obj)->tp_name);
  throw py::error_already_set();
}

}  // namespace

const char* stat_name(Stat s) {
  constexpr const char* names[] = {"count", "nunique", "sum",  "mean",  "median", "min",
                                   "max",   "skew",    "kurt", "first", "last"};
  // The enumerator's value indexes the table unchecked, so the names must stay in the order of
  // Stat.
  return names[static_cast<int>(s)];
}

core::Column run_stat(Stat s, const compute::WinSpec& spec, const core::Column& c) {
  switch (s) {
    case Stat::Count: return spec.count(c);
    case Stat::Nunique: return spec.nunique(c);
    case Stat::Sum: return spec.sum(c);
    case Stat::Mean: return spec.mean(c);
    case Stat::Median: return spec.median(c);
    case Stat::Min: return spec.min(c);
    case Stat::Max: return spec.max(c);
    case Stat::Skew: return spec.skew(c);
    case Stat::Kurt: return spec.kurt(c);
    case Stat::First: return spec.edge(c, false);
    case Stat::Last: return spec.edge(c, true);
  }
  return spec.sum(c);
}

py::object wrap(const PySeries& source, core::Column column) {
  return make_series(PySeries{std::move(column), source.name, source.index});
}

// The result refers into obj, so it is usable just as long as the caller keeps obj alive.
const PySeries& other_series(PyObject* obj, const char* function) {
  if (!is_series(obj)) arg_type_error(obj, function, "other", "Series");
  return series_of(obj);
}

std::uint64_t ddof_arg(PyObject* obj, const char* function) {
  if (obj == nullptr) return 1;
  const std::int64_t ddof = i64_arg(obj, function, "ddof");
  // Must come before the cast, where -1 would turn into 18446744073709551615.
  if (ddof < 0) raise_error(PyExc_ValueError, "ddof must be >= 0");
  return static_cast<std::uint64_t>(ddof);
}

}  // namespace pelmo::python::window
