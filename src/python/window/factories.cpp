// Series.rolling, Series.expanding and Series.ewm, and the argument rules
// they share with the DataFrame factories: arguments converted in signature
// order, value checks, then (for a series) the dtype refusal and a snapshot
// of the series in the new window object.

#include <array>
#include <optional>

#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/window/window.h"

namespace pelmo::python {

namespace window {

namespace {

void check_min_periods(std::int64_t min_periods) {
  if (min_periods < 0) raise_error(PyExc_ValueError, "min_periods must be >= 0");
}

std::optional<double> smoothing_arg(PyObject* obj, const char* parameter) {
  // None counts as not given, so ewm(com=None, span=9) passes on a span and nothing else.
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return f64_arg(obj, "ewm", parameter);
}

}  // namespace

// Converts all three arguments before checking any value, so rolling(0, center="x") fails on
// center's type and not on the window size.
compute::WinSpec rolling_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  bind_args("rolling", {"window", "min_periods", "center"}, 1, args, nargs, kwnames, a);
  const std::int64_t window = i64_arg(a[0], "rolling", "window");
  const bool given = a[1] != nullptr && a[1] != Py_None;
  // Without a caller's value the full window is required: rolling(5) asks for 5 present values per
  // row, rolling(5, min_periods=2) for 2.
  const std::int64_t min_periods = given ? i64_arg(a[1], "rolling", "min_periods") : window;
  const bool center = a[2] != nullptr && bool_arg(a[2], "rolling", "center");
  // Also protects the unsigned cast at the end, where a negative window would become a huge one.
  if (window < 1) raise_error(PyExc_ValueError, "rolling window must be >= 1");
  // A defaulted min_periods equals the window, already known to be at least 1, so it can't fail
  // these checks. A given one can: rolling(3, 4) is refused because 4 exceeds 3.
  if (given) {
    check_min_periods(min_periods);
    if (window < min_periods) raise_error(PyExc_ValueError, "min_periods must be <= window");
  }
  return {static_cast<std::uint64_t>(window), static_cast<std::uint64_t>(min_periods), center};
}

compute::WinSpec expanding_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  bind_args("expanding", {"min_periods"}, 0, args, nargs, kwnames, a);
  // Here None is not a synonym for the default, unlike in rolling: it reaches i64_arg.
  const std::int64_t min_periods = a[0] ? i64_arg(a[0], "expanding", "min_periods") : 1;
  check_min_periods(min_periods);
  // An expanding window is a WinSpec whose width is the kExpanding marker, so it uses the same
  // statistics code as a rolling one. It is never centred.
  return {compute::window::kExpanding, static_cast<std::uint64_t>(min_periods), false};
}

// Collects the four smoothing parameters without judging their combination; resolved() does that
// later, so the caller decides where the refusal falls among its other checks.
EwmArgs ewm_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[7];
  bind_args("ewm", {"com", "span", "halflife", "alpha", "min_periods", "adjust", "ignore_na"}, 0, args, nargs,
            kwnames, a);
  EwmArgs out;
  out.com = smoothing_arg(a[0], "com");
  out.span = smoothing_arg(a[1], "span");
  out.halflife = smoothing_arg(a[2], "halflife");
  out.alpha = smoothing_arg(a[3], "alpha");
  out.spec.min_periods = a[4] ? i64_arg(a[4], "ewm", "min_periods") : 0;
  // The default is true, hence "absent or true"; ignore_na below defaults to false and so needs
  // "present and true".
  out.spec.adjust = a[5] == nullptr || bool_arg(a[5], "ewm", "adjust");
  out.spec.ignore_na = a[6] != nullptr && bool_arg(a[6], "ewm", "ignore_na");
  check_min_periods(out.spec.min_periods);
  return out;
}

// Works on a copy of spec, so the parsed arguments stay unchanged and alpha is set just in the
// returned value.
compute::EwmSpec EwmArgs::resolved() const {
  compute::EwmSpec s = spec;
  s.alpha = compute::resolve_alpha(com, span, halflife, alpha);
  return s;
}

}  // namespace window

namespace {

#define PELMO_DOC(sig, text) sig "\n--\n\n" text

using window::fast;
using window::kFast;

// The source's dtype, refused for str and datetime64[ns].
PySeries snapshot(const PySeries& s) {
  // Runs before the copy, so a refused series is never copied.
  compute::require_window_numeric(s.column);
  return PySeries{s.column, s.name, s.index};
}

template <class Body>
PyObject* with_source(PyObject* self, Body&& body) {
  return guarded([&]() -> PyObject* {
    const PySeries& s = series_of(self);
    // Held while the arguments are converted and the snapshot is taken, then released on return.
    // The window object works from its own PySeries and keeps no borrow on the receiver.
    SharedBorrow borrow(s);
    return body(s);
  });
}

PyObject* m_rolling(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_source(self, [&](const PySeries& s) {
    const compute::WinSpec spec = window::rolling_args(args, nargs, kwnames);
    // The arguments have been read by now, so their errors come ahead of the dtype refusal made
    // inside snapshot.
    return py::cast(PyRolling{snapshot(s), spec}).release().ptr();
  });
}

PyObject* m_expanding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_source(self, [&](const PySeries& s) {
    const compute::WinSpec spec = window::expanding_args(args, nargs, kwnames);
    return py::cast(PyExpanding{snapshot(s), spec}).release().ptr();
  });
}

PyObject* m_ewm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_source(self, [&](const PySeries& s) {
    const window::EwmArgs a = window::ewm_args(args, nargs, kwnames);
    // Taken before resolved(), so a str series is refused for its dtype even if the smoothing
    // parameters are wrong too. The full order is conversions, min_periods, dtype, smoothing.
    PySeries source = snapshot(s);
    return py::cast(PyEwm{std::move(source), a.resolved()}).release().ptr();
  });
}


// Entries must outlive the class, since CPython's descriptors refer to them in place.
std::array<PyMethodDef, 3> methods{
    PyMethodDef{"rolling", fast(m_rolling), kFast,
                PELMO_DOC("rolling($self, window, min_periods=None, center=False)",
                          "A fixed-window aggregator over a snapshot of this series: each row's\n"
                          "window is its last ``window`` rows (centred on it with ``center=True``);\n"
                          "``min_periods`` (default: the window) present values give a row a value.")},
    PyMethodDef{"expanding", fast(m_expanding), kFast,
                PELMO_DOC("expanding($self, min_periods=1)",
                          "A cumulative aggregator over a snapshot of this series: each row's\n"
                          "window is every row up to it.")},
    PyMethodDef{"ewm", fast(m_ewm), kFast,
                PELMO_DOC("ewm($self, com=None, span=None, halflife=None, alpha=None, min_periods=0, "
                          "adjust=True, ignore_na=False)",
                          "An exponentially weighted aggregator over a snapshot of this series;\n"
                          "exactly one of ``com``, ``span``, ``halflife`` and ``alpha`` sets the\n"
                          "smoothing factor.")},
};

void factories_block(py::class_<PySeries>& cls) { add_methods(cls, methods); }

// Adds the three factories to the Series class from here, through a static initialiser, so the
// class definition need not name them.
const bool block_added = ClassBlocks<py::class_<PySeries>>::add(&factories_block, 60);

}  // namespace

}  // namespace pelmo::python
