#pragma once
// The one order of a column's rows: three-way comparison of two cells, the
// stable sorting permutation and ranks with a tie rule.
//
// Floats order by value (an incomparable pair counts as equal), bool false
// before true, integers and datetimes signed, text by UTF-8 bytes with a
// prefix first. Missing rows come after the valid rows in both directions,
// and ties keep their row order in both directions.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/column.h"

namespace pelmo::core {

enum class RankMethod : std::uint8_t { Average = 0, Min = 1, Max = 2, First = 3, Dense = 4 };

// Row i against row j (both below len); validity is not consulted.
std::weak_ordering cmp_at(const Column& column, std::size_t i, std::size_t j);

// Row positions in sorted order; valid rows first, then the missing rows in
// row order.
RowVec<std::size_t> argsort(const Column& column, bool ascending);

// The first n positions of argsort(column, ascending): the valid rows by
// value, ties in row order, then (with `then_missing`) the missing rows in
// row order; fewer when the column has fewer such rows. Small n against the
// column takes a bounded heap instead of the full sort.
RowVec<std::size_t> top_rows(const Column& column, std::size_t n, bool ascending, bool then_missing = false);

// One float64 rank per row; NaN for missing rows.
RowVec<double> rank(const Column& column, RankMethod method, bool ascending, bool pct);

}  // namespace pelmo::core
