#include "python/borrow.h"

#include <pybind11/pybind11.h>

#include "python/errors.h"

namespace pelmo::python {

void BorrowState::acquire_shared() {
  if (writing_) {
    set_error(PyExc_RuntimeError, "Already mutably borrowed");
    throw py::error_already_set();
  }
  ++readers_;
}

void BorrowState::acquire_exclusive() {
  if (writing_ || readers_ != 0) {
    set_error(PyExc_RuntimeError, "Already borrowed");
    throw py::error_already_set();
  }
  writing_ = true;
}

}  // namespace pelmo::python
