// Entry point of the extension module. PyInit_pelmo_rs is written by hand so
// that the module is assembled by our own builder, in our own order.

#include <pybind11/pybind11.h>

#include "python/module.h"

namespace py = pybind11;

namespace {
constexpr const char* kModuleDoc = "The compiled module backing the `pelmo` package.";
}

extern "C" PYBIND11_EXPORT PyObject* PyInit_pelmo_rs();

extern "C" PYBIND11_EXPORT PyObject* PyInit_pelmo_rs() {
  PYBIND11_CHECK_PYTHON_VERSION
  try {
    pybind11::detail::ensure_internals();
    static PyModuleDef def{PyModuleDef_HEAD_INIT, "pelmo_rs", kModuleDoc, -1, nullptr, nullptr, nullptr, nullptr,
                           nullptr};
    PyObject* raw = PyModule_Create(&def);
    if (raw == nullptr) return nullptr;
    auto m = py::reinterpret_steal<py::module_>(raw);
    pelmo::python::build_module(m);
    return m.release().ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}
