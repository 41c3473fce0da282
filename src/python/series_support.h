#pragma once
// Operands and operations of the Series operators, shared with frame code:
// the truth of cells, the typing of a comparison scalar, the index rule.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "core/column.h"
#include "core/column/ops.h"
#include "core/dtype.h"
#include "core/index.h"
#include "core/rowvec.h"
#include "python/series.h"

namespace pelmo::python::series_support {

namespace py = pybind11;

enum class LogicOp : std::uint8_t { And = 0, Or = 1, Xor = 2 };

// One truth byte per row: a bool cell's stored value, any other cell's
// float value != 0 (so NaN, str cells and missing non-bool cells are true).
core::RowVec<std::uint8_t> to_bool_vec(const core::Column& column);

// Whether two indexes combine by position: the same object, the same label
// storage, or equal indexes.
bool same_index(const std::shared_ptr<const core::Index>& a, const std::shared_ptr<const core::Index>& b);
// Raises the ValueError of positional alignment unless same_index holds.
void check_same_index(const PySeries& self, const PySeries& other);

// A comparison scalar as a column of `n` rows typed for a column of `dtype`.
core::Column cmp_scalar_col(py::handle value, core::DType dtype, std::size_t n);

// The arithmetic operand as a column of self's length.
core::Column series_rhs_col(const PySeries& self, py::handle other);

py::object series_arith(const PySeries& self, py::handle other, core::ArithOp op, bool reflected);
py::object series_div(const PySeries& self, py::handle other, bool reflected);
py::object series_floordiv(const PySeries& self, py::handle other, bool reflected);
py::object series_logical(const PySeries& self, py::handle other, LogicOp op);
py::object series_invert(const PySeries& self);
py::object series_cmp(const PySeries& self, py::handle other, core::CompareOp op);

}  // namespace pelmo::python::series_support
