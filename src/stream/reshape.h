#pragma once
// Row ranking, de-duplication and label drops over a live frame's visible
// rows, free of Python.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/index.h"
#include "core/rowvec.h"
#include "stream/frame.h"

namespace pelmo::stream {

// The body of nlargest (ascending false) and nsmallest: the stale guard,
// then Value "n must be >= 0", then the column (ColumnNotFound) and its
// dtype (Type for str and datetime64[ns]); the rows whose cell in that
// column is present, ordered by the column's own values (ties in row
// order), the first min(n, their number) of them taken from every visible
// column and the index. A plain frame. Throws PelmoError.
PyDataFrame extreme_rows(const PyDataFrame& frame, std::int64_t n, std::string_view column, bool ascending);

// The body of duplicated and drop_duplicates: the stale guard, then `keep`
// ("first" or "last", else Value); one flag per visible row, set for every
// repeat of an earlier ("first") or later ("last") row, rows compared cell by
// cell with missing equal to missing. Throws PelmoError.
core::RowVec<std::uint8_t> row_duplicated(const PyDataFrame& frame, std::string_view keep);

// The positions of the rows whose label is none of `labels` (integer labels
// by value, texts by text; a label of the other type matches nothing).
// None when `require_all` and some label is not in the index.
std::optional<core::RowVec<std::size_t>> rows_without(const core::Index& index, std::span<const core::Label> labels,
                                                      bool require_all);

}  // namespace pelmo::stream
