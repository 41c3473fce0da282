#pragma once
// Counting and factorizing a column's values, and the row keys of several
// columns, under cell identity: floats by the bits of their float64 value
// (0.0 and -0.0 differ, a float32 equals its widening), integers and
// instants by value, bools by value, texts byte for byte.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/column.h"
#include "core/rowvec.h"

namespace pelmo::core {

struct ValueCount {
  std::size_t first_row = 0;
  std::size_t count = 0;
  friend bool operator==(const ValueCount&, const ValueCount&) = default;
};

// One record per distinct present value, in order of first appearance;
// missing cells are not counted.
std::vector<ValueCount> count_values(const Column& column);

// One 64-bit key per row, every key below `bound`.
struct RowKeys {
  RowVec<std::uint64_t> keys;
  std::uint64_t bound = 0;
};

// Dense codes 0 .. bound-1 in order of first appearance; all missing rows
// share one code of their own.
RowKeys factorize(const Column& column);
// Dense codes of 64-bit keys, each key its own value.
RowKeys factorize(std::span<const std::uint64_t> keys);

// One key per row of `rows` rows, equal exactly when the rows are equal
// cell by cell (missing equal to missing). Without columns every row has
// the key 0.
RowKeys row_keys(std::span<const Column> columns, std::size_t rows);

// One flag per key: 1 where an equal key came earlier (from_last: later).
RowVec<std::uint8_t> duplicated_keys(const RowKeys& keys, bool from_last);

}  // namespace pelmo::core
