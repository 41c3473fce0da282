#pragma once
// Element-wise transforms of one column: absolute value, clipping, row
// differences, running sums, products and extremes, linear interpolation,
// ranks with placed missing rows, membership and replacement of equal cells.
//
// Each takes a column and returns a new one (or throws PelmoError); missing
// rows stay missing unless a transform says otherwise, and a validity that a
// result keeps is shared with the input, not copied.
//
// Cell equality (isin, replace): cells match when their kind and value agree
// exactly: floats by the bits of their float64 value (0.0 and -0.0 differ, a
// float32 equals its widened float64), int64 and int32 by value (one kind),
// bools, texts byte for byte, instants by value; an integer never matches a
// float, and a missing cell matches nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "core/column.h"
#include "core/column/order.h"
#include "core/fxhash.h"
#include "core/keyset.h"

namespace pelmo::core {

// Numeric columns: floats by magnitude (NaN kept bit for bit), integers by
// wrapping magnitude (the most negative value stays itself), bool unchanged.
// str and datetime: Type "expected a numeric column, got {}".
Column abs(const Column& column);

// Value "clip lower ({}) must be <= upper ({})" when both bounds are given and
// lower > upper (a NaN bound never is).
void check_clip_bounds(std::optional<double> lower, std::optional<double> upper);
// Values limited to [lower, upper]; a NaN bound limits nothing. Integer
// columns stay integer when every given bound is a whole number within their
// range, else they are clipped as their float64 view. Bool columns read the
// bounds as truth values. str and datetime: Type "cannot clip a {} column".
// The bound order is the caller's check (check_clip_bounds).
Column clip(const Column& column, std::optional<double> lower, std::optional<double> upper);

// x[i] - x[i - n] (for n < 0, x[i] - x[i + |n|]) in the column's own dtype;
// rows without a partner are missing. Integers wrap. bool, str and datetime
// are refused with Type errors.
Column diff(const Column& column, std::int64_t n);

// Running sum and product over the present rows (missing rows stay missing
// and are skipped). Floats keep their width, integers wrap in theirs, bool
// counts as 0 / 1 into int64. str and datetime: Type "expected a numeric
// column, got {}".
Column cumsum(const Column& column);
Column cumprod(const Column& column);

// Running maximum or minimum of the present rows, every dtype, dtype kept.
Column cummax(const Column& column);
Column cummin(const Column& column);

// Float64 view with every gap between two present rows filled linearly in
// the row position; leading and trailing missing rows stay NaN. str and
// datetime: Type "a numeric operation is not supported on a {} column".
Column interpolate(const Column& column);

// Where the missing rows of a rank go: left NaN, or numbered in row order
// before or after the present rows.
enum class NaOption : std::uint8_t { Keep = 0, Top = 1, Bottom = 2 };

// The rank option texts; Value errors name the text.
NaOption parse_na_option(std::string_view text);
RankMethod parse_rank_method(std::string_view text);

// Float64 ranks of every row (no validity). Without pct, Top and Bottom give
// the missing rows ranks of their own in row order; with pct they stay NaN.
Column rank_rows(const Column& column, RankMethod method, bool ascending, bool pct, NaOption na_option);

// The keys of the present cells of one column, to test membership against.
class CellKeySet {
 public:
  explicit CellKeySet(const Column& values);
  // One flag per row of `column`: set where the row is present and equal to
  // one of the values.
  RowVec<std::uint8_t> probe(const Column& column) const;

 private:
  Column values_;  // owns the texts that texts_ views
  int family_ = 0;
  KeySet keys_;
  std::unordered_set<std::string_view, FxStrHash, StrEq> texts_;
};

// A bool column without validity: true where the row's cell is in `keys`.
Column isin(const Column& column, const CellKeySet& keys);

// The rows, ascending, whose cell equals row 0 of `target`; when that cell is
// missing, the missing rows.
RowVec<std::size_t> equal_rows(const Column& column, const Column& target);

// `value` (one row, typed for the column) written into every row equal to
// row 0 of `target` (as equal_rows); no such row: the column's handle as it
// is. The scatter's Type error when the column cannot hold the value.
Column replace(const Column& column, const Column& target, const Column& value);

}  // namespace pelmo::core
