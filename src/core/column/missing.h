#pragma once
// Row choices of the missing-value methods: which missing rows a limited
// fill reaches, the range test, and the rows that dropping missing values
// keeps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/column.h"

namespace pelmo::core {

// One flag per float64 value: 1 where it is NaN (`missing` set) or where it
// is not (`missing` clear).
RowVec<std::uint8_t> nan_flags(std::span<const double> values, bool missing);

// One keep flag per row: present rows are kept; missing rows are filled
// (flag 0) from the top while `limit` lasts (no limit: all of them), and kept
// missing once it is used up.
RowVec<std::uint8_t> fill_keep_flags(const Column& column, std::optional<std::uint64_t> limit);

// A float64 or float32 column (any other is returned as it is) with its
// missing rows set to `value` (narrowed to float32 for a float32 column),
// from the top while `limit` lasts: fill_keep_flags and the selection in
// one pass.
Column fill_float(const Column& column, double value, std::optional<std::uint64_t> limit);

// A bool column without validity: true where the row is present and its
// float value lies between the bounds, each end included or not as
// `inclusive` says ("both", "left", "right", "neither"). str and datetime:
// Type "a numeric operation is not supported on a {} column", before the
// text is read; another text: Value "between: inclusive must be ...".
Column between(const Column& column, double left, double right, std::string_view inclusive);

// The present rows.
RowMask present_mask(const Column& column);

// Reads dropna's `how`: true for "all", false for "any"; any other text is
// Value "dropna: invalid `how` {} (expected 'any' or 'all')".
bool parse_dropna_how(std::string_view how);

// The rows of `height` rows over `columns` that dropna keeps: rows without a
// missing cell (`all` clear) or with at least one present cell (`all` set).
// With no columns every row is kept.
RowMask dropna_mask(std::span<const Column> columns, std::size_t height, bool all);

}  // namespace pelmo::core
