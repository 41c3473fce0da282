#pragma once
// Value identity, quantiles and order tests over one column.
//
// Identity: two cells are the same value when their dtype family and value
// agree exactly: floats by the bits of their float64 value (so 0.0 and -0.0
// differ, a float32 equals its widened float64), integers and instants by
// value, bools by value, texts byte for byte; all missing cells are one value.

#include <cstddef>
#include <cstdint>

#include "core/column.h"
#include "core/rowvec.h"

namespace pelmo::core {

// One flag per row: 1 where an equal cell came earlier (from_last: later).
RowVec<std::uint8_t> duplicated(const Column& column, bool from_last);

// The number of distinct present cells. With zeros_equal, -0.0 and 0.0 are
// one value; otherwise floats are told apart by their bits as above.
std::size_t distinct_count(const Column& column, bool zeros_equal);

// The q-quantile (0 <= q <= 1, else a Value error) of the present values of
// the float view, interpolated linearly between the two nearest ranks; NaN
// when no value is present.
double quantile(const Column& column, double q);

// Whether no cell is missing and each value is >= (increasing) or <= its
// predecessor; integers and instants compare exactly, str columns of two or
// more rows never are.
bool is_monotonic(const Column& column, bool increasing);

}  // namespace pelmo::core
