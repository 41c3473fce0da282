#pragma once
// Whole-column transforms: shift, round, selection by mask, forward and
// backward fill, and distinct-value grouping.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/column.h"
#include "core/dtype.h"
#include "core/validity.h"

namespace pelmo::core {

// Moves every row by n (positive: toward later rows); vacated rows are missing.
Column shift(const Column& column, std::int64_t n);

// Rounds to `decimals` places (ties to even); integers round only for
// negative decimals, bool is returned as it is, str and datetime are refused.
Column round(const Column& column, std::int32_t decimals);

// Row i from `column` where mask[i] is nonzero, else from `other`, both
// converted to `dtype`. The three lengths must agree.
Column select(const Column& column, std::span<const std::uint8_t> mask, const Column& other, DType dtype);
// The validity of select's bool, integer and str results.
Validity select_nulls(const Column& column, std::span<const std::uint8_t> mask, const Column& other);

// Fills missing rows from the nearest present row before them (forward) or
// after them (backward).
Column fill_dir(const Column& column, bool forward);

struct GroupRecord {
  std::size_t first_row = 0;
  std::size_t count = 0;
  bool missing = false;
  friend bool operator==(const GroupRecord&, const GroupRecord&) = default;
};

// One record per distinct present value plus at most one for all missing
// rows, in order of first appearance. 0.0 and -0.0 are one key.
std::vector<GroupRecord> group_records(const Column& column);

}  // namespace pelmo::core
