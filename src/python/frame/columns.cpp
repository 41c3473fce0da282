#include "python/frame/columns.h"

#include <string_view>

#include "core/error.h"
#include "python/module/args.h"

namespace pelmo::python {

std::vector<std::size_t> column_positions(const core::DataFrame& frame, py::handle names, const char* function,
                                          const char* parameter) {
  if (PyUnicode_Check(names.ptr()) || !PySequence_Check(names.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of str, not %s", function, parameter,
                 Py_TYPE(names.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::sequence seq = py::reinterpret_borrow<py::sequence>(names);
  std::vector<std::size_t> out;
  out.reserve(seq.size());
  for (py::handle item : seq) {
    const std::string_view name = str_value(item, "column name");
    const auto position = frame.position_of(name);
    if (!position) throw PelmoError::column_not_found(std::string(name));
    out.push_back(*position);
  }
  return out;
}

}  // namespace pelmo::python
