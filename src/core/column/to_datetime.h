#pragma once
// Conversions of text and epoch-number columns into datetime columns.

#include <string_view>

#include "core/column.h"
#include "core/tz.h"

namespace pelmo::core {

// A str column read as date and time texts in `tz` (missing and blank rows
// give NaT); a datetime column is returned as it is. Throws PelmoError: Type
// for any other dtype, Value for the first text that does not read.
Column to_datetime_tz(const Column& column, const Tz& tz);

// A str column read by a strftime-style format (the pattern is compiled
// once): the whole stored text must match; missing and blank rows give NaT;
// an offset in the text is applied; a date alone is its midnight UTC. A
// datetime column is returned as it is. Throws PelmoError: Type for any
// other dtype, Value '"{text}" does not match format "{format}"' for the
// first row that does not read or lies outside the nanosecond range.
Column to_datetime_format(const Column& column, std::string_view format);

// How a float64 epoch value becomes nanoseconds.
enum class EpochFloatRule : unsigned char {
  Cut,    // truncate to whole units, then scale exactly
  Round,  // scale in float64, then round halves away from zero
};

// An int64 or float64 column of epoch numbers in unit "s", "ms", "us" or
// "ns". Throws PelmoError: Type for other dtypes, Value for an unknown unit
// or a value out of the nanosecond range (the first such row).
Column epoch_to_datetime_with(const Column& column, std::string_view unit, EpochFloatRule rule);
// Float values cut to whole units before scaling.
Column epoch_to_datetime(const Column& column, std::string_view unit);
// Float values scaled first, then rounded to whole nanoseconds.
Column epoch_to_datetime_rounded(const Column& column, std::string_view unit);

}  // namespace pelmo::core
