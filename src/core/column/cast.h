#pragma once
// Dtype casts: the one engine behind every explicit dtype change.
//
// A cast to the column's own dtype shares every buffer; every other cast
// either returns a complete new column or throws, leaving nothing behind.
// Pairs that never convert are refused with kind Type before any row is
// read; a value that does not convert is refused with kind Value, the first
// offending row in row order deciding the message.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/column.h"
#include "core/dtype.h"

namespace pelmo::core {

// The column as `target`, with the same number of rows.
Column cast(const Column& column, DType target);

// bool, int64 and int32 among themselves; the result shares the source's
// validity and converts every row, missing ones included (int64 to int32
// stores 0 under a missing row).
Column cast_int_bool(const Column& column, DType target);

// str to float64, float32, int64 or int32: trimmed texts are parsed, missing
// and blank rows become missing.
Column cast_str_to_numeric(const Column& column, DType target);

// An optional sign and one or more ASCII digits, within the int64 range.
std::optional<std::int64_t> parse_i64(std::string_view s);
// An optional sign, then a decimal number (digits with at most one point and
// at least one digit, optionally an exponent) or inf / infinity / nan in any
// case, rounded to the nearest double; out-of-range magnitudes become
// infinities or zeros.
std::optional<double> parse_f64(std::string_view s);

}  // namespace pelmo::core
