#pragma once
// The bodies of the Series element-wise transforms on one column, shared by
// the Series methods and the frame's column-by-column transforms: each reads
// its Python arguments, runs the column kernel and raises its errors.

#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>

#include "core/column.h"
#include "core/column/elementwise.h"

namespace pelmo::python::series_transform {

namespace py = pybind11;

// clip's bounds (absent or None: no bound), refused when lower > upper.
struct ClipBounds {
  std::optional<double> lower, upper;
};
ClipBounds clip_bounds(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// rank's arguments, converted in parameter order; the texts are checked by
// rank() (na_option first), so a caller decides when.
struct RankArgs {
  std::string_view method = "average";
  bool ascending = true;
  bool pct = false;
  std::string_view na_option = "keep";
};
RankArgs rank_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
core::Column rank(const core::Column& column, const RankArgs& a);

// `to_replace` typed for a comparison with a column of `column`'s dtype,
// `value` typed for a write into it (even when nothing will match), then the
// matching cells replaced.
core::Column replace(const core::Column& column, py::handle to_replace, py::handle value);

// Method table entries: a fast-call method with keywords, or one without
// arguments.
template <class F>
PyMethodDef fast_method(const char* name, F* f, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}
inline PyMethodDef noargs_method(const char* name, PyCFunction f, const char* doc) {
  return PyMethodDef{name, f, METH_NOARGS, doc};
}

}  // namespace pelmo::python::series_transform
