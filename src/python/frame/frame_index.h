#pragma once
// Key and value readings shared by the frame and series indexers.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/column.h"
#include "core/dataframe.h"
#include "core/dtype.h"
#include "core/index.h"
#include "core/rowvec.h"
#include "core/tz.h"
#include "stream/frame.h"

namespace pelmo::python::frame_index {

namespace py = pybind11;

// True for what stands for a missing cell: None, NA, a float NaN (or an
// object whose float conversion is NaN), or an object of a type named
// "NAType" (another library's missing-value marker). A refused float
// conversion counts as not missing; any other error of it goes up.
bool is_na_like_py(py::handle value);

// The UTF-8 text of a str object, borrowed from it.
std::string_view text_of(PyObject* obj);

// The position of a stored column; KeyError "column '{name}' not found".
std::size_t column_position(const core::DataFrame& frame, std::string_view name);

// ---- keys of the accessors -------------------------------------------------
//
// Row positions are visible positions: 0 is the first visible row. A frame is
// read in place: `RowView` is its physical frame and the physical position of
// its first visible row, and label lookups search from that row on.

// The resolved key of one axis: one position (the axis leaves the result) or
// several, in order, repeats allowed.
struct Selection {
  std::optional<std::size_t> one;
  core::RowVec<std::size_t> many;

  static Selection of_one(std::size_t p) { return Selection{p, {}}; }
  static Selection of_many(core::RowVec<std::size_t> ps) { return Selection{std::nullopt, std::move(ps)}; }
};

struct RowView {
  const core::DataFrame& frame;
  std::size_t start = 0;
  // The live frame they are rows of: its slices carry its notes of cuts.
  const stream::PyDataFrame& owner;

  std::size_t len() const noexcept { return frame.height() - start; }
};

// The positions of the true rows when the key is a mask of n rows: a
// contiguous one-dimensional NumPy bool array, a bool Series (a missing value
// refused at any length) or a sequence of bools, each of length n. None when
// the key is no mask; a non-empty list or tuple of bools of another length
// is refused ("boolean index has wrong length").
std::optional<core::RowVec<std::size_t>> as_bool_mask(py::handle key, std::size_t n);

// A negative integer counted from the end once, then checked against the
// axis length m (IndexError "index out of range").
std::size_t wrap_position(std::int64_t i, std::size_t m);
// The key as a signed 64-bit integer (bools, NumPy integers, __index__);
// none for anything else, an integer past 64 bits included.
std::optional<std::int64_t> integer_key(py::handle key);

// The slice's start and stop read as labels of `index` (None: open); the
// step is not read.
using LabelBounds = std::pair<std::optional<core::Label>, std::optional<core::Label>>;
LabelBounds label_bounds(py::handle slice, const core::Index& index);
// A year ("2021") or month ("2021-02") text as the instants [lo, hi) between
// its local midnights in `tz`; none for any other text.
std::optional<std::pair<std::int64_t, std::int64_t>> partial_period_bounds(std::string_view text, const core::Tz& tz);

// Rows of a `loc` row key among the rows of `index` from `from` on: a mask,
// a label slice, a list of labels or one label.
core::RowVec<std::size_t> loc_positions(py::handle key, const core::Index& index, std::size_t from);
// Rows of an `iloc` row key over n rows: a mask, an integer, a slice or a
// sequence of integers.
// The visible rows that a slice key of a write selects, as one block
// [a, b): for iloc a positional slice of step 1, for loc any label slice
// (its rows counted from `from`); none for any other key.
std::optional<std::pair<std::size_t, std::size_t>> iloc_block(py::handle key, std::size_t n);
std::optional<std::pair<std::size_t, std::size_t>> loc_block(py::handle key, const core::Index& index, std::size_t from);
core::RowVec<std::size_t> iloc_positions(py::handle key, std::size_t n);
// Columns of a `loc` column key: a name, a list of names or a name slice.
Selection loc_col_axis(py::handle key, const core::DataFrame& frame);
// Columns of an `iloc` column key over w columns: an integer, a slice or a
// sequence of integers.
Selection iloc_col_axis(py::handle key, std::size_t w);

// The rows a Python slice selects, its bounds already resolved against the
// visible height, the visible rows starting at physical row `offset`: the
// row range for step 1 (records kept and re-based as the core slice keeps
// them), else the strided rows in the slice's order.
core::DataFrame positional_slice(const core::DataFrame& frame, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step,
                                 std::size_t offset = 0);

// The result of a (rows, columns) selection: a cell, a Row, a Series or a
// DataFrame (plain: no window, time frame or records).
py::object select_2d(const RowView& view, const Selection& rows, const Selection& cols);

// The (rows, column) parts of a `loc` or `iloc` assignment key (`name` is
// the accessor's name): TypeError for a key that is not a 2-tuple.
std::pair<py::handle, py::handle> split_row_col(py::handle key, const char* name);

// The value of a `loc` or `iloc` write into a column of `dtype` over n
// selected rows: a str or an object without a length is one typed scalar; a
// Series gives its column; any other sized object becomes a column by
// inference and must hold exactly n values.
core::Column resolve_assignment(py::handle value, core::DType dtype, std::size_t n);

// The reads of df.loc[key] and df.iloc[key] over the visible rows.
py::object loc_read(const RowView& view, py::handle key);
py::object iloc_read(const RowView& view, py::handle key);

// One Python value as a one-row column for a write into a column of
// `dtype`: a missing-like value gives a missing cell; otherwise the value
// must suit the dtype ("expected a number" / "a bool" / "a string", or the
// datetime reading's own error). Integer targets refuse an integer that
// leaves their range ("value {its digits} does not fit int64"); they answer
// a float as float64, which the write checks.
core::Column scalar_to_column(py::handle value, core::DType dtype);

// A new column equal to `column` with `value` written at every position;
// with no positions the column itself, the value not examined.
core::Column scatter_scalar(const core::Column& column, std::span<const std::size_t> positions, py::handle value);

}  // namespace pelmo::python::frame_index
