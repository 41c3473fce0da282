#pragma once
// The native value of "Series": one column, an optional name and a row index
// shared with the frame it came from.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/column.h"
#include "core/index.h"
#include "python/borrow.h"

namespace pelmo::python {

namespace py = pybind11;

struct PySeries {
  core::Column column;
  std::optional<std::string> name;
  std::shared_ptr<const core::Index> index;
  mutable BorrowState borrow{};
};

// The one way a series object comes into being.
py::object make_series(PySeries value);
// Whether the object is a Series (subclasses included).
bool is_series(py::handle obj);
// The value of a Series object; the caller checked is_series.
PySeries& series_of(py::handle obj);

// A shared borrow of a series for the length of a call.
class SharedBorrow {
 public:
  explicit SharedBorrow(const PySeries& s) : s_(s) { s_.borrow.acquire_shared(); }
  ~SharedBorrow() { s_.borrow.release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  const PySeries& s_;
};

// The operator slots of the class's type object.
void set_operator_slots(PyHeapTypeObject* heap);

// Holders of a series copy: the datetime accessor and the two indexers.
struct PyDt {
  PySeries series;
};
struct PySeriesLoc {
  PySeries series;
};
struct PySeriesILoc {
  PySeries series;
};

}  // namespace pelmo::python
