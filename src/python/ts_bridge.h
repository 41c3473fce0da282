#pragma once
// The Timestamp services the conversions use.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/tz.h"

namespace pelmo::python::bridge {

namespace py = pybind11;

py::object make_timestamp(const core::Tz& zone, std::int64_t instant);
// A Python value as an instant, wall-clock values read as UTC.
std::int64_t naive_instant(py::handle obj);
// A datetime.date, datetime.datetime (or subclass) or Timestamp.
bool is_date_or_timestamp(PyObject* obj);

}  // namespace pelmo::python::bridge
