#pragma once
// Core errors as Python exceptions. `pyerr` is the plain mapping of every
// binding call; `value_err` is the mapping of the directive entry points,
// which send the errors that mean "this directive is wrong" to
// DirectiveValueError. Both set the pending exception and return it ready to
// throw: `throw pyerr(e);`.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace pelmo::python {

namespace py = pybind11;

// The three directive exception classes, each created on first use and kept
// for the life of the process.
py::handle directive_error_type();
py::handle directive_syntax_error_type();
py::handle directive_value_error_type();

// Sets `type` pending with one str argument decoded from the text's bytes
// (invalid UTF-8 replaced; a NUL does not end it).
void set_error(PyObject* type, std::string_view text);

// Raises `type` with the text: set_error, then throw.
[[noreturn]] void raise_error(PyObject* type, std::string_view text);

void set_pyerr(const PelmoError& e);
void set_value_err(const PelmoError& e);

py::error_already_set pyerr(const PelmoError& e);
py::error_already_set value_err(const PelmoError& e);
// A directive text that does not parse.
py::error_already_set directive_syntax_err(const PelmoError& e);

// The parsing step of a directive entry point: a syntax error of the parser
// is a DirectiveSyntaxError; any other error goes on to the entry point.
template <class Parse>
decltype(auto) directive_parse(Parse&& parse) {
  try {
    return std::forward<Parse>(parse)();
  } catch (const PelmoError& e) {
    if (e.kind() == ErrorKind::Syntax) throw directive_syntax_err(e);
    throw;
  }
}

// The body of a directive entry point (the directive functions, a frame's
// directive column read and refresh, exec): its core errors map by the
// directive rule.
template <class Body>
decltype(auto) directive_entry(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const PelmoError& e) {
    throw value_err(e);
  }
}

// An internal failure of the binding layer (an import, an interpreter
// refusal): a RuntimeError "{text}: {cause}", chained from the pending
// exception (the cause).
[[noreturn]] void raise_internal(const std::string& text);

// Translates PelmoError and allocation failures escaping any binding call.
void register_error_translator();

// A reader that tries one conversion and, when it is refused, the next,
// drops only the ordinary refusal of a conversion: a TypeError, ValueError
// or OverflowError, or an exception of one of the classes in `also` (an
// AttributeError of an optional attribute, the label reader's KeyError).
// Anything else (KeyboardInterrupt, MemoryError, SystemExit, the RuntimeError
// of a refused borrow, any error of the caller's own hook) goes up unchanged.
bool is_refusal(PyObject* type, std::initializer_list<PyObject*> also = {}) noexcept;
inline bool is_refusal(const py::error_already_set& e, std::initializer_list<PyObject*> also = {}) noexcept {
  return is_refusal(e.type().ptr(), also);
}
// Clears the pending exception when it is a refusal; rethrows anything else.
void clear_refusal(std::initializer_list<PyObject*> also = {});
// The same for a probe of an optional attribute: only AttributeError clears.
void clear_missing_attribute();

}  // namespace pelmo::python

namespace pelmo::python {

// Runs the body of a slot or fast-call function written against the C API:
// C++ exceptions become the pending Python exception and the result null.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const PelmoError& e) {
    set_pyerr(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const py::builtin_exception& e) {
    e.set_error();  // py::value_error and the like keep their Python class
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

}  // namespace pelmo::python
