/*
 * Turns core errors into pending Python exceptions, and sorts pending ones into refusals that may
 * be dropped and errors that must go on. Both mappings end in set_error: set_pyerr picks a
 * built-in class by kind, and set_value_err puts a directive class ahead of it for some kinds. An
 * exception is made pending before error_already_set is built, because that constructor takes over
 * whatever is pending. The directive classes come from one shared store, filled on first use.
 */
#include "python/module/errors.h"

#include <new>

#include "python/module/module.h"

namespace pelmo::python {

namespace {

py::object new_exception(const char* qualified_name, const char* doc, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(qualified_name, doc, base, nullptr);
  if (type == nullptr) raise_internal("Failed to initialize new exception type.");
  return py::reinterpret_steal<py::object>(type);
}

void define_directive_error(py::module_& m) { m.attr(item_name(Item::DirectiveError)) = directive_error_type(); }
void define_directive_syntax_error(py::module_& m) {
  m.attr(item_name(Item::DirectiveSyntaxError)) = directive_syntax_error_type();
}
void define_directive_value_error(py::module_& m) {
  m.attr(item_name(Item::DirectiveValueError)) = directive_value_error_type();
}

const bool defined = define_item(Item::DirectiveError, &define_directive_error) &&
                     define_item(Item::DirectiveSyntaxError, &define_directive_syntax_error) &&
                     define_item(Item::DirectiveValueError, &define_directive_value_error);

PyObject* plain_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ColumnNotFound:
      return PyExc_KeyError;
    case ErrorKind::Type:
      return PyExc_TypeError;
    case ErrorKind::Shape:
    case ErrorKind::Value:
    case ErrorKind::Syntax:
      break;
  }
  return PyExc_ValueError;
}

}  // namespace

namespace {

// The three classes are made together the first time any of them is needed.
struct DirectiveErrors {
  py::object base, syntax, value;
};

const DirectiveErrors& directive_errors() {
  // The store lets go of the GIL while waiting for its once-flag, so two threads cannot deadlock
  // on first use, and it never destroys the classes, which spares a decref after the interpreter
  // has ended.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<DirectiveErrors> cell;
  return cell
      .call_once_and_store_result([] {
        // Named in the public package, which re-exports them: pickle finds a
        // class by its module, and an error raised in a worker process must
        // travel back (the extension itself imports as pelmo.pelmo_rs).
        DirectiveErrors out;
        out.base = new_exception("pelmo.DirectiveError", "Base class for pelmo directive errors.",
                                 PyExc_ValueError);
        // Needs the finished base: deriving from it lets one handler for DirectiveError, or for
        // ValueError, catch both kinds.
        out.syntax = new_exception("pelmo.DirectiveSyntaxError",
                                   "A directive string could not be parsed (with line / column).", out.base.ptr());
        out.value = new_exception("pelmo.DirectiveValueError",
                                  "A directive has an unknown command / sub-command or an invalid argument.",
                                  out.base.ptr());
        return out;
      })
      .get_stored();
}

}  // namespace

py::handle directive_error_type() { return directive_errors().base; }
py::handle directive_syntax_error_type() { return directive_errors().syntax; }
py::handle directive_value_error_type() { return directive_errors().value; }

void set_error(PyObject* type, std::string_view text) {
  PyObject* arg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (arg == nullptr) return;  // the decoder's MemoryError stays pending
  PyErr_SetObject(type, arg);
  Py_DECREF(arg);
}

void set_pyerr(const PelmoError& e) { set_error(plain_type(e.kind()), e.message()); }

void set_value_err(const PelmoError& e) {
  switch (e.kind()) {
    // In a directive an unknown column means the directive is wrong, so it is no KeyError here;
    // Type, Shape and Syntax keep the plain mapping.
    case ErrorKind::ColumnNotFound:
    case ErrorKind::Value:
      set_error(directive_value_error_type().ptr(), e.message());
      return;
    default:
      set_pyerr(e);
  }
}

py::error_already_set pyerr(const PelmoError& e) {
  set_pyerr(e);
  return py::error_already_set();
}

py::error_already_set value_err(const PelmoError& e) {
  set_value_err(e);
  return py::error_already_set();
}

py::error_already_set directive_syntax_err(const PelmoError& e) {
  set_error(directive_syntax_error_type().ptr(), e.message());
  return py::error_already_set();
}

void raise_error(PyObject* type, std::string_view text) {
  set_error(type, text);
  throw py::error_already_set();
}

void raise_internal(const std::string& text) {
  if (PyErr_Occurred() == nullptr) {
    set_error(PyExc_RuntimeError, text);
    throw py::error_already_set();
  }
  // Taking the pending exception also clears it, so that str() on its value can run.
  py::error_already_set cause;
  std::string message = text;
  try {
    message += ": " + py::str(cause.value()).cast<std::string>();
  } catch (const std::exception&) {
    // The cause's text could not be read; its class still travels as __cause__.
  }
  // raise_from needs the cause pending again to link it as __cause__ of the new RuntimeError. With
  // the text "Import failed" and a cause ValueError("bad"), the message is "Import failed: bad".
  cause.restore();
  py::raise_from(PyExc_RuntimeError, message.c_str());
  throw py::error_already_set();
}

bool is_refusal(PyObject* type, std::initializer_list<PyObject*> also) noexcept {
  if (type == nullptr) return false;
  // Subclasses match too, so a UnicodeDecodeError counts as a ValueError; OverflowError derives
  // from ArithmeticError and has to be named.
  if (PyErr_GivenExceptionMatches(type, PyExc_TypeError) || PyErr_GivenExceptionMatches(type, PyExc_ValueError) ||
      PyErr_GivenExceptionMatches(type, PyExc_OverflowError))
    return true;
  for (PyObject* cls : also)
    if (PyErr_GivenExceptionMatches(type, cls)) return true;
  return false;
}

void clear_refusal(std::initializer_list<PyObject*> also) {
  PyObject* type = PyErr_Occurred();
  if (type == nullptr) return;
  if (!is_refusal(type, also)) throw py::error_already_set();
  PyErr_Clear();
}

void clear_missing_attribute() {
  PyObject* type = PyErr_Occurred();
  if (type == nullptr) return;
  // Narrower than clear_refusal, so a TypeError raised inside a property goes up and is not taken
  // for a missing attribute.
  if (!PyErr_GivenExceptionMatches(type, PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
}

void register_error_translator() {
  // pybind11 tries the newest translator first; an exception that neither clause catches leaves
  // the lambda and goes to the next one.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const PelmoError& e) {
      set_pyerr(e);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    }
  });
}

}  // namespace pelmo::python
