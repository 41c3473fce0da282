#pragma once
// The Python side of the Arrow C structs: capsules that own an exported
// struct (released when the capsule goes unless a consumer took it over),
// and the mapping of Arrow layer errors.

#include <pybind11/pybind11.h>

#include "arrow/abi.h"
#include "arrow/error.h"

namespace pelmo::python {

namespace py = pybind11;

// Each moves the struct into a new capsule named "arrow_schema",
// "arrow_array" or "arrow_array_stream". When the capsule cannot be made the
// struct is released and the interpreter's error raised.
py::object capsule(ArrowSchema schema);
py::object array_capsule(ArrowArray array);
py::object stream_capsule(ArrowArrayStream stream);

// Refuses a capsule not named `expected` with the ValueError "expected an
// Arrow '{expected}' capsule, got {name}" (Some("...") in debug quotes, or
// None for an unnamed capsule); the interpreter's error where it cannot read
// the name.
void check_name(py::handle capsule, const char* expected);

// ValueError "Arrow C-Data interface error: {}" with the error's display text.
[[noreturn]] void arrow_err(const arrow::ArrowError& error);

}  // namespace pelmo::python
