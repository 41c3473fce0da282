#pragma once
// Column access of the Python "DataFrame": a column handed out as a Series
// of the visible rows, and the mapping of the directive-column errors.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/column.h"
#include "stream/frame.h"
#include "python/frame/record.h"
#include "stream/refresh.h"

namespace pelmo::python {

namespace py = pybind11;

// A column of all physical rows as a Series of the visible rows: an
// unbounded frame shares the column's buffers and its own index; a windowed
// one copies the visible rows of both.
py::object present_series(const PyDataFrame& frame, std::optional<std::string> name, core::Column column);

// The Python exception of a routed error: the directive route sends syntax
// faults to DirectiveSyntaxError and value and column faults to
// DirectiveValueError; the plain route maps by kind.
py::error_already_set routed_err(const RoutedError& e);

// Runs `body`, raising its routed errors as Python exceptions.
template <class Body>
decltype(auto) routed_call(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const RoutedError& e) {
    throw routed_err(e);
  }
}

}  // namespace pelmo::python
