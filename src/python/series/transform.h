#pragma once
// The bodies of the Series element-wise transforms on one column, shared by
// the Series methods and the frame's column-by-column transforms: each reads
// its Python arguments, runs the column kernel and raises its errors.

#include <pybind11/pybind11.h>

#include <optional>

#include "core/column.h"
#include "core/column/elementwise.h"

namespace pelmo::python::series_transform {

namespace py = pybind11;

// The optional float bound of clip: absent or None is no bound.
std::optional<double> clip_bound(PyObject* obj, const char* function, const char* parameter);

// `to_replace` typed for a comparison with a column of `column`'s dtype,
// `value` typed for a write into it (even when nothing will match), then the
// matching cells replaced.
core::Column replace(const core::Column& column, py::handle to_replace, py::handle value);

}  // namespace pelmo::python::series_transform
