#pragma once
// NumPy arrays out of columns and frames, shared by the series and frame
// exports: arrays over vectors handed to NumPy without a second copy, the
// missing-cell masks, and the series export with its dtype and fill rules.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/column.h"
#include "core/dataframe.h"
#include "core/rowvec.h"

namespace pelmo::python {

namespace py = pybind11;

// The vector becomes the memory of a new array of `rows` (and `cols`, for a
// two-dimensional C-contiguous array); a capsule owning it is the base.
template <class T>
py::array_t<T> owned_array(core::RowVec<T>&& values, std::size_t rows);
template <class T>
py::array_t<T> owned_array(core::RowVec<T>&& values, std::size_t rows, std::size_t cols);
// A bool array over bytes of 0 and 1 (NumPy's bool layout).
py::array owned_bool_array(core::RowVec<std::uint8_t>&& values, std::size_t rows, std::size_t cols = 0, bool two_d = false);

// True where a cell is missing (NaN, NaT or a cleared validity bit); none
// when no cell is.
std::optional<py::array> missing_mask_1d(const core::Column& column);
std::optional<py::array> missing_mask_2d(const core::DataFrame& frame);

// array[mask] = na_value when both are present; the array otherwise.
py::object fill_na(py::object array, const std::optional<py::array>& mask, py::handle na_value);

// Whether a requested dtype text goes through the float channel: "float"
// anywhere, "double", "single", "f32", "f64", or a text NumPy reads as a
// float, complex or bool dtype.
bool is_float_name(std::string_view dtype);

// The arguments of to_numpy(dtype=None, na_value=None): `dtype` a str or
// None, `na_value` a null handle when not given or None.
struct ToNumpyArgs {
  std::optional<std::string> dtype;
  py::handle na_value;
};
ToNumpyArgs to_numpy_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Series.to_numpy: `na_value` a null handle when not given.
py::object series_to_numpy(const core::Column& column, const std::optional<std::string>& dtype, py::handle na_value);

}  // namespace pelmo::python
