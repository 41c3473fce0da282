// Entry point of the extension module. PyInit_pelmo_rs is written by hand so
// that the module is assembled by our own builder, in our own order, and
// built once per process.

#include <pybind11/pybind11.h>

#include <new>

#include "core/error.h"
#include "python/module/errors.h"
#include "python/module/module.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc = "The compiled module backing the `pelmo` package.";

// Size 0, not -1: with -1 CPython would answer a second import itself by
// copying the module's namespace into a new object; with 0 it calls
// PyInit_pelmo_rs again, which returns the module built the first time.
PyModuleDef module_def{PyModuleDef_HEAD_INIT, "pelmo_rs", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Process-wide: the module built by the first import. Touched only under the
// interpreter lock.
PyObject* built_module = nullptr;

PyObject* init_module() {
  // Only the main interpreter may import the module: its process-wide state
  // cannot be shared, and the binding layer's lock handling (PyGILState)
  // would hang a sub-interpreter, even one importing first.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "pelmo_rs does not support sub-interpreters: import it from the main interpreter only");
    return nullptr;
  }
  if (built_module != nullptr) return Py_NewRef(built_module);

  py::detail::ensure_internals();
  auto m = py::reinterpret_steal<py::module_>(PyModule_Create(&module_def));
  if (!m) return nullptr;
  pelmo::python::build_module(m);
  built_module = Py_NewRef(m.ptr());
  return m.release().ptr();
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_pelmo_rs();

extern "C" PYBIND11_EXPORT PyObject* PyInit_pelmo_rs() {
  PYBIND11_CHECK_PYTHON_VERSION
  // A failed build keeps nothing: the exception travels to the import and a
  // later import starts again.
  try {
    return init_module();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const pelmo::PelmoError& e) {
    pelmo::python::set_pyerr(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}
