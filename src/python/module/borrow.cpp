/*
 * Turns a refused borrow into a RuntimeError thrown from the acquiring call; a guard's constructor
 * then never finishes, so its destructor releases nothing.
 */
#include "python/module/borrow.h"

#include <pybind11/pybind11.h>

#include "python/module/errors.h"

namespace pelmo::python {

void acquire_shared(BorrowState& state) {
  if (state.try_acquire_shared()) return;
  set_error(PyExc_RuntimeError, "Already mutably borrowed");
  throw pybind11::error_already_set();
}

void acquire_exclusive(BorrowState& state) {
  if (state.try_acquire_exclusive()) return;
  set_error(PyExc_RuntimeError, "Already borrowed");
  throw pybind11::error_already_set();
}

}  // namespace pelmo::python
