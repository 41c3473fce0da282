/*
 * Refuses both Timestamp conversions with a TypeError and reports no object as being a date or
 * Timestamp.
 */
#include "python/ts_bridge.h"

namespace pelmo::python::bridge {

py::object make_timestamp(const core::Tz&, std::int64_t) {
  throw py::type_error("Timestamp is not available yet");
}
std::int64_t naive_instant(py::handle) { throw py::type_error("Timestamp is not available yet"); }
bool is_date_or_timestamp(PyObject*) { return false; }

}  // namespace pelmo::python::bridge
