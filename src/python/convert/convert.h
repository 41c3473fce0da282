#pragma once
// Cells, labels and columns into Python and NumPy values.

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>

#include "core/tz.h"

namespace pelmo::python::convert {

namespace py = pybind11;

// The NumPy scalar types in dtype order: float64, float32, bool_, int64,
// int32. Fetched the first time a value is boxed as a NumPy scalar (never at
// import) and kept for the life of the process; while NumPy cannot be
// imported every use raises the import failure again.
struct NumpyTypes {
  std::array<py::object, 5> types;
};

inline constexpr std::size_t kNumpyTypeCount = 5;

const NumpyTypes& numpy_types();

// The module numpy, imported on first use and kept.
py::handle numpy_module();

// One Python value as an instant (UTC epoch nanoseconds, never NaT):
// wall-clock texts and naive datetimes are read in `zone`; a Timestamp, an
// integer or a NumPy datetime64 is absolute.
std::int64_t parse_ts_in_tz(py::handle obj, const core::Tz& zone);

// The instant of a Timestamp, of a NumPy datetime64 scalar of a fixed-length
// unit within the nanosecond range, or of a datetime.datetime or
// datetime.date (those exact types) that is naive or in UTC, read without
// calling into Python: what parse_ts_in_tz gives for them. None for any
// other object (and for NaT, and for a naive reading that `zone` skips or
// repeats), which parse_ts_in_tz reads.
std::optional<std::int64_t> known_instant(PyObject* obj, const core::Tz& zone);

// A bar's label on a datetime index in `zone`, read as parse_ts_in_tz reads
// it, except that a wall-clock text or naive datetime that the zone skips or
// repeats is refused as tz_localize refuses it (ValueError "wall-clock ...
// does not exist in {zone} (or is DST-ambiguous)").
std::int64_t parse_wall_label(py::handle obj, const core::Tz& zone);

// Refuses a NumPy datetime64 value (shown by its str) beyond the
// datetime64[ns] range: NumPy's own cast to nanoseconds wraps it silently.
[[noreturn]] void raise_outside_ns_range(py::handle value);

}  // namespace pelmo::python::convert
