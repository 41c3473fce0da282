#pragma once
// The native values of the window classes. A series window holds a copy of
// its source series (column handle, name, shared index) and its parameters;
// nothing in it changes after the factory made it, so its methods need no
// borrow.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "compute/ewm.h"
#include "compute/winspec.h"
#include "core/column.h"
#include "python/series/series.h"
#include "stream/window.h"

namespace pelmo::python {

namespace py = pybind11;

struct PyRolling {
  PySeries series;
  compute::WinSpec spec;
};

struct PyExpanding {
  PySeries series;
  compute::WinSpec spec;
};

struct PyEwm {
  PySeries series;
  compute::EwmSpec spec;
};

// The frame windows hold the copy of the frame's visible rows taken when
// they were made, and their parameters as the factory checked them.
struct PyRollingFrame {
  stream::WindowSnapshot snapshot;
  std::int64_t window = 1;
  std::int64_t min_periods = 1;
  bool center = false;
};

struct PyExpandingFrame {
  stream::WindowSnapshot snapshot;
  std::int64_t min_periods = 1;
};

struct PyEwmFrame {
  stream::WindowSnapshot snapshot;
  double alpha = 1.0;
  std::int64_t min_periods = 0;
  bool adjust = true;
  bool ignore_na = false;
};

namespace window {

// The factories' arguments, converted in signature order and value-checked
// ("rolling window must be >= 1", "min_periods must be >= 0", "min_periods
// must be <= window"); the same for Series and DataFrame.
compute::WinSpec rolling_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
compute::WinSpec expanding_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
struct EwmArgs {
  std::optional<double> com, span, halflife, alpha;
  compute::EwmSpec spec;  // alpha not yet resolved

  // resolve_alpha of the one smoothing parameter given.
  compute::EwmSpec resolved() const;
};
EwmArgs ewm_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A result column as a new Series carrying the source's name and its index
// object.
py::object wrap(const PySeries& source, core::Column column);

// The Series behind `other` of cov and corr; anything else is the argument
// error "{function}() argument 'other' must be Series, not {type}".
const PySeries& other_series(PyObject* obj, const char* function);

// The statistics without arguments of the rolling and expanding classes.
enum class Stat { Count, Nunique, Sum, Mean, Median, Min, Max, Skew, Kurt, First, Last };
const char* stat_name(Stat s);
core::Column run_stat(Stat s, const compute::WinSpec& spec, const core::Column& column);

// A fast-call method body as the PyMethodDef slot wants it.
template <class F>
PyCFunction fast(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}
inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// ddof through __index__, then "ddof must be >= 0"; omitted means 1.
std::uint64_t ddof_arg(PyObject* obj, const char* function);

}  // namespace window

}  // namespace pelmo::python
