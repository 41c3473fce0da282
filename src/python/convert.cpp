/*
 * Looks up NumPy's five scalar types on first use and keeps them in one process-wide cell, each in
 * the slot of its kind whatever the order of fetching.
 */
#include "python/convert.h"

#include <string>

#include "python/errors.h"

namespace pelmo::python::convert {

namespace {

// Attribute names by kind (dtype order); fetched in the order float64,
// float32, int64, int32, bool_.
constexpr const char* kNumpyTypeNames[kNumpyTypeCount] = {"float64", "float32", "bool_", "int64", "int32"};
constexpr std::size_t kFetchOrder[kNumpyTypeCount] = {0, 1, 3, 4, 2};

NumpyTypes fetch_numpy_types() {
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (numpy == nullptr) raise_internal("import numpy");
  auto module = py::reinterpret_steal<py::object>(numpy);
  NumpyTypes out;
  for (std::size_t kind : kFetchOrder) {
    PyObject* type = PyObject_GetAttrString(module.ptr(), kNumpyTypeNames[kind]);
    if (type == nullptr) raise_internal(std::string("numpy scalar type ") + kNumpyTypeNames[kind]);
    out.types[kind] = py::reinterpret_steal<py::object>(type);
  }
  return out;
}

}  // namespace

const NumpyTypes& numpy_types() {
  // Unlike a plain function static, this cell cannot deadlock against the GIL while the import
  // runs, and its objects are not released after the interpreter has shut down.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NumpyTypes> cell;
  return cell.call_once_and_store_result(fetch_numpy_types).get_stored();
}

}  // namespace pelmo::python::convert
