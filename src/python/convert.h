#pragma once
// Cells, labels and columns into Python and NumPy values.

#include <pybind11/pybind11.h>

#include <array>

namespace pelmo::python::convert {

namespace py = pybind11;

// The NumPy scalar types in dtype order: float64, float32, bool_, int64,
// int32. Fetched the first time a value is boxed as a NumPy scalar (never at
// import) and kept for the life of the process; while NumPy cannot be
// imported every use raises the import failure again.
struct NumpyTypes {
  std::array<py::object, 5> types;
};

inline constexpr std::size_t kNumpyTypeCount = 5;

const NumpyTypes& numpy_types();

}  // namespace pelmo::python::convert
