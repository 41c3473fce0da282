#pragma once
// The Python face of the bar interval: the class "TimeFrame" and its
// seventeen class constants, the only instances that exist.

#include <pybind11/pybind11.h>

#include "time/time_frame.h"

namespace pelmo::python {

struct PyTimeFrame {
  time::TimeFrame tf;
};

}  // namespace pelmo::python
