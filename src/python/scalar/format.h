#pragma once
// The `float_format` argument of the text and CSV writers.

#include <cstddef>
#include <optional>
#include <string_view>

#include "io/format.h"

namespace pelmo::python {

// The renderer's own format record and precision bound.
using io::format::FloatFormat;
using io::format::kMaxFloatPrecision;

// None when no format was given; otherwise the format, or a PelmoError of
// kind Value "unsupported float_format \"{}\"".
std::optional<FloatFormat> parse_ff(std::optional<std::string_view> spec);

}  // namespace pelmo::python
