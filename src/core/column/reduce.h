#pragma once
// Whole-column reductions: typed sums and products, moments, extremes and
// truth over the float view, order statistics by sampled selection, and the
// fused correlation / covariance matrix of several columns.
//
// The sums and products (typed_sum, view_sum and the like) add one term at a
// time in row order, so each equals a plain loop over the present values.
// The moments (mean, var, std, sem, describe, the correlation and covariance
// matrix) are formed from pairwise sums in two corrected passes
// (core/pairwise.h), within a few ulps of the exact value at any level of the
// values. Either way each result is reproducible to the last bit. The float
// view is a column's values as float64 (missing rows NaN); it is read in
// place, never built.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/column.h"
#include "core/column/ops.h"
#include "core/numeric.h"
#include "core/rowvec.h"

namespace pelmo::core::reduce {

// Sum and product of a numeric column in its own kind: float64 from 0.0 (1.0),
// float32 in 32-bit arithmetic, bool, int32 and int64 as wrapping int64.
// Missing rows are skipped; a str or datetime column is a Type error.
ScalarValue typed_sum(const Column& column);
ScalarValue typed_prod(const Column& column);

// Sum of the present values of the float view from -0.0, and their product
// from 1.0 (integers add as float64: rounding, no wrap-around).
double view_sum(const Column& column);
double view_prod(const Column& column);
// The smallest (largest) present value of the float view, first of equals;
// NaN when none is present.
double view_extreme(const Column& column, bool maximum);

// The mean of the present values of the float view: their pairwise sum
// (an integer column's exact sum where every partial sum is exact) divided by
// their count, or their common value where all are equal; NaN when none is
// present.
double mean(const Column& column);

// The smallest (largest) present value in the column's own kind, and the
// first position holding it: as core::extreme and core::arg_extreme, with
// the numeric dtypes read in two quick passes.
ScalarValue extreme(const Column& column, bool maximum);
std::optional<std::size_t> arg_extreme(const Column& column, bool maximum);

// The first two moments of the present values: their number, mean (as
// `mean`) and M2 = sum of (x - mean)^2 - (sum of (x - mean))^2 / n taken in a
// second pass, as m2 2^e: where the squares leave the normal doubles (or fall
// below them though the values differ), m2 is formed again from the
// deviations scaled by a power of two, so that the variance and the
// deviation read a normal number wherever theirs is one. A flat column's M2
// is an exact 0.
struct Moments {
  std::size_t n = 0;
  double mean = kNaN64;
  double m2 = kNaN64;
  int e = 0;
};
Moments moments(const Column& column);
double var(const Moments& m);  // M2 / (n - 1); NaN below 2 values
double std_dev(const Moments& m);
double sem(const Moments& m);  // sqrt(M2 / (n - 1) / n)
// The same values as stats::skew / stats::kurt of the float view, without
// building it.
double skew(const Column& column);
double kurt(const Column& column);

// Truth of the present rows: `all` is false when some present row is false
// (true when none is present), `any` true when some present row is true.
// Numbers and instants are true unless 0 (NaN rows are missing); a bool is
// its value; every present text is true.
bool truth(const Column& column, bool all);

// The values at the given ranks (ascending, each below the count of present
// values) of the present values of the float view sorted ascending: the same
// values a stable sort puts there (of tied zeros, the sign of the row whose
// place it is). Found by selection within sampled brackets, without sorting.
RowVec<double> order_stats(const Column& column, std::span<const std::size_t> ranks);
// Number of present values of the float view.
std::size_t present_count(const Column& column);
// Linear interpolation between the two nearest ranks at q (0 <= q <= 1, else
// a Value error), in a form that cannot overflow where the plain one does
// (core::interpolate); NaN when no value is present.
double quantile(const Column& column, double q);
// (v[n/2 - 1] + v[n/2]) * 0.5 for an even count (core::midpoint where that
// overflows), the middle value for an odd one; NaN when no value is present.
double median(const Column& column);

// count, mean, std, min, 25%, 50%, 75%, max of the present values.
std::array<double, 8> describe(const Column& column);

// The k x k matrix (row-major, cell [j * k + i] = stat(x_j, x_i)) of the
// pairwise sample correlation or covariance of float64 slices, each pair over
// the rows where both are non-NaN: bit for bit stats::corr / stats::cov of
// every pair. Two passes over the slices in place, in time in proportion to
// the pairs times the rows: slices missing the same rows form their
// deviations once and share their sums and squared deviations.
enum class PairStat : std::uint8_t { Corr = 0, Cov = 1 };
RowVec<double> pair_matrix(std::span<const std::span<const double>> columns, PairStat stat);

}  // namespace pelmo::core::reduce
