/*
 * Sets up how the bindings behave before anything is bound: pybind11 stops writing signatures into
 * docstrings, and core errors become built-in Python exceptions by their kind.
 */
#include "python/module.h"

#include <new>

#include "core/error.h"

namespace py = pybind11;

namespace pelmo::python {

namespace {

void translate_errors() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const PelmoError& e) {
      switch (e.kind()) {
        case ErrorKind::ColumnNotFound:
          PyErr_SetString(PyExc_KeyError, e.message().c_str());
          return;
        case ErrorKind::Type:
          PyErr_SetString(PyExc_TypeError, e.message().c_str());
          return;
        case ErrorKind::Shape:
        case ErrorKind::Value:
        case ErrorKind::Syntax:
          PyErr_SetString(PyExc_ValueError, e.message().c_str());
          return;
      }
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    }
  });
}

}  // namespace

void build_module(py::module_& m) {
  // Our help texts carry their own text signatures.
  static py::options opts;
  // py::options restores the earlier settings when destroyed, so the static object keeps this one
  // in force after the function returns.
  opts.disable_function_signatures();
  translate_errors();
  (void)m;
}

}  // namespace pelmo::python
