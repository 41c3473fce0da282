#pragma once
// Operands and operations of the Series operators, shared with frame code:
// the truth of cells, the typing of a comparison scalar, the index rule.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/column.h"
#include "core/column/ops.h"
#include "core/dtype.h"
#include "core/index.h"
#include "core/rowvec.h"
#include "python/series/series.h"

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

// Python scalars as the operators read them: a bool is a Python bool or a
// NumPy bool scalar; the integer and float readings answer none (the
// refusal cleared) where the interpreter's conversion refuses or, for
// integers, the value leaves the 64-bit range. Any other error of the
// conversion (an interrupt, MemoryError, the RuntimeError of a refused
// borrow) goes up unchanged.
bool is_bool_scalar(PyObject* obj);
std::optional<std::int64_t> as_i64(PyObject* obj);
// The interpreter's integer conversion: none when it refuses (refusal
// cleared); else the value, or `overflow` set when it leaves the 64-bit range.
struct IntReading {
  std::int64_t value = 0;
  bool overflow = false;
};
std::optional<IntReading> read_index(PyObject* obj);
std::optional<double> as_f64(PyObject* obj);

// ---- masks, slices and fills shared by series and frame code

// A key read as a row mask: a bool Series (its missing rows refused), a
// one-dimensional NumPy bool array (refused unless contiguous) or a
// non-empty sequence of bools. None: the key is no mask, try its other forms.
// `held` is a series the caller already holds exclusively; a key that is
// that series is read without borrowing it again.
std::optional<core::RowVec<std::uint8_t>> bool_mask_key(py::handle key, const PySeries* held = nullptr);
// The same mask as the rows it keeps.
std::optional<core::RowMask> bool_mask_rows(py::handle key, const PySeries* held = nullptr);
// The readers behind bool_mask_key. numpy.ndarray once NumPy is loaded,
// null before (a key can't be an array of a module nobody imported).
PyTypeObject* loaded_ndarray_type();
// A non-empty sequence (not a text) whose every item is a Python or NumPy
// bool, as flags; none otherwise, every failure of the reading discarded.
std::optional<core::RowVec<std::uint8_t>> sequence_mask(PyObject* obj);
// A column as a row mask: to_bool_vec, refusing a bool column with a missing row.
core::RowVec<std::uint8_t> bool_mask_vec(const core::Column& column);
// The rows at `positions` (each below the length) as a new series: column
// and index taken, name copied.
PySeries take_rows(const PySeries& series, std::span<const std::size_t> positions);
// The rows start .. end - 1, as take_rows of them gives, by one copy of each
// buffer.
PySeries range_rows(const PySeries& series, std::size_t start, std::size_t end);
// The rows the mask keeps, as take_rows of them gives.
PySeries filter_rows(const PySeries& series, const core::RowMask& mask);
// The rows of a Python slice of the series, as a new series.
PySeries slice_series(const PySeries& series, py::handle slice);
// start, start + step, ... short of stop (above stop for a negative step);
// nothing for step 0. Bounds come normalised for a length, so every position
// is in range; none is computed past stop, and none below 0 is listed.
core::RowVec<std::size_t> strided(std::int64_t start, std::int64_t stop, std::int64_t step);

// A scalar fill of where / mask / fillna: `length` rows holding the value,
// and the dtype it asks to be combined as.
struct FillColumn {
  core::Column column;
  core::DType dtype;
};
FillColumn scalar_fill_col(py::handle value, core::DType target, std::size_t length);

// The row labels of every describe() result.
std::vector<std::string> describe_labels();

}  // namespace pelmo::python::series_support
