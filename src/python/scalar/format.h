#pragma once
// The `float_format` argument of the text and CSV writers.

#include <cstddef>
#include <optional>
#include <string_view>

namespace pelmo::python {

// A printf-like float format: %e, %f or %g with an optional precision.
struct FloatFormat {
  char kind;
  std::optional<std::size_t> precision;

  friend bool operator==(const FloatFormat&, const FloatFormat&) = default;
};

// Every float64 is written exactly within 1074 fraction digits; larger
// precisions would only add zeros.
inline constexpr std::size_t kMaxFloatPrecision = 1100;

// None when no format was given; otherwise the format, or a PelmoError of
// kind Value "unsupported float_format \"{}\"".
std::optional<FloatFormat> parse_ff(std::optional<std::string_view> spec);

}  // namespace pelmo::python
