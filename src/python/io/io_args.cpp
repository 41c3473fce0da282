/*
 * Converts Python arguments to C++ values and finished text to Python strings for the CSV and text
 * functions. A failure sets a Python exception and leaves as py::error_already_set, so callers
 * check no return values. The interpreter lock must be held, except when calling the check made
 * with `unlocked`, which takes it itself.
 */
#include "python/io/io_args.h"

#include <cstring>
#include <string>

#include "core/text.h"

#include "python/module/args.h"
#include "python/module/errors.h"

namespace pelmo::python {

std::vector<std::string> name_list_arg(PyObject* arg, const char* function, const char* parameter,
                                       bool any_sequence) {
  // These types are sequences too: without this test "ab" would pass as the columns "a" and "b"
  // when any sequence is allowed.
  const bool text = PyUnicode_Check(arg) || PyBytes_Check(arg) || PyByteArray_Check(arg);
  if (text || !(PyList_Check(arg) || (any_sequence && PySequence_Check(arg)))) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be list, not %s", function, parameter,
                 Py_TYPE(arg)->tp_name);
    throw py::error_already_set();
  }
  // A list or tuple comes back as itself, anything else as a new list. The items read below are
  // borrowed from it, so it must outlive the loop.
  auto items = py::reinterpret_steal<py::object>(PySequence_Fast(arg, "column names must be a sequence"));
  if (!items) throw py::error_already_set();
  const std::string what = std::string(function) + "() argument '" + parameter + "' item";
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    names.emplace_back(str_value(PySequence_Fast_GET_ITEM(items.ptr(), i), what.c_str()));
  return names;
}

std::string path_arg(PyObject* arg, const char* function) {
  auto path = py::reinterpret_steal<py::object>(PyOS_FSPath(arg));
  // PyOS_FSPath also lets bytes through, so the result needs its own str test. In that case no
  // error is pending and there is nothing to clear.
  if (!path || !PyUnicode_Check(path.ptr())) {
    if (!path) clear_refusal();
    PyErr_Format(PyExc_TypeError, "%s() argument 'path' must be str or os.PathLike, not %s", function,
                 Py_TYPE(arg)->tp_name);
    throw py::error_already_set();
  }
  // The bytes os.fsencode gives: a name that is not UTF-8 reaches us with
  // its bytes as surrogate escapes.
  auto bytes = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
  if (!bytes) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

io::Interrupt signal_check(bool unlocked) {
  if (!unlocked) {
    return [] {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
  }
  return [] {
    // The lock must still be held when the exception object is built, as that fetches the pending
    // Python error.
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
}

PyObject* text_object(std::string_view text) {
  PyObject* out = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (out == nullptr) throw py::error_already_set();
  return out;
}

}  // namespace pelmo::python

namespace pelmo::python {

PyObject* text_object(const io::CsvText& text) {
  for (const auto& part : text.parts) {
    bool ascii = false;
    // One part that is not ASCII sends the whole text through the decoder. Joining comes first
    // because a multi-byte character may be split between two parts.
    if (!core::is_utf8(std::string_view(part.data(), part.size()), &ascii) || !ascii) {
      const std::string joined = text.str();
      return text_object(joined);
    }
  }
  // With 127 as the highest character each one takes a byte, so the byte count is the length:
  // parts of 3 and 5 bytes make 8 characters, the second copied at offset 3.
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (out == nullptr) throw py::error_already_set();
  char* at = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out));
  for (const auto& part : text.parts) {
    // An empty part may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (part.size() != 0) std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  return out;
}

}  // namespace pelmo::python
