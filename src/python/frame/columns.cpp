/*
 * Turns a Python sequence of column names into frame positions: the argument's type is checked
 * here, each item is copied into a std::string, and io::format::column_positions does the lookup
 * over the whole list.
 */
#include "python/frame/columns.h"

#include <string>

#include "io/format.h"
#include "python/module/args.h"

namespace pelmo::python {

std::vector<std::size_t> column_positions(const core::DataFrame& frame, py::handle names, const char* function,
                                          const char* parameter) {
  // A str is itself a sequence, so without the first test "ab" would be read as the two columns
  // "a" and "b".
  if (PyUnicode_Check(names.ptr()) || !PySequence_Check(names.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of str, not %s", function, parameter,
                 Py_TYPE(names.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::sequence seq = py::reinterpret_borrow<py::sequence>(names);
  std::vector<std::string> texts;
  texts.reserve(seq.size());
  for (py::handle item : seq) texts.emplace_back(str_value(item, "column name"));
  return io::format::column_positions(frame, texts);
}

}  // namespace pelmo::python
