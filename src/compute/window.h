#pragma once
// Rolling, expanding and exponentially weighted window statistics over float64
// sequences in which NaN is the missing value; every other value, infinities
// included, is present.
//
// The window of row i is rows max(0, i + 1 - window) .. i. An expanding window
// is passed as `kExpanding` (the largest unsigned value), so no row ever leaves
// it. A row whose window holds fewer than max(min_periods, 1) present values
// (complete pairs for cov and corr) gets NaN. The kernels never fail, never
// write into their input and return a new vector as long as the (first) input.
//
// Centring is not done here: the window classes pad the input and cut the
// result back. A window of 0 yields no values at all (every row NaN / not
// found).

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rowvec.h"

namespace pelmo::compute::window {

inline constexpr std::uint64_t kExpanding = ~std::uint64_t{0};

// Sums and means. A window's result depends on its values only: a value that
// has left the window (an infinity, or a large value whose rounding a carried
// sum would keep) no longer affects later rows. A sliding window's sum is
// formed from its own rows (window_blocks.h); an expanding one is a single
// sum compensated for the rounding of every addition.
core::RowVec<double> sum(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods);
core::RowVec<double> mean(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods);

// Moments about the window mean, from each window's own present values in two
// passes (the mean, then the deviations, each summed in row order), so a row's
// value depends on its window alone. NaN when the window holds an infinity.
// var: sum of squared deviations / (k - ddof), NaN when k <= ddof, never below 0.
core::RowVec<double> var(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                        std::uint64_t ddof);
core::RowVec<double> std(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                        std::uint64_t ddof);
// sqrt(var / k).
core::RowVec<double> sem(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                        std::uint64_t ddof);
// Mean absolute deviation about the window mean (no ddof).
core::RowVec<double> dev(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods);
// Bias-corrected sample skewness; NaN below 3 values or without spread.
core::RowVec<double> skew(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods);
// Bias-corrected excess kurtosis; NaN below 4 values or without spread.
core::RowVec<double> kurt(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods);

// Over the rows where both x and y are present; y must be at least as long as
// x (rows past its end count as missing).
core::RowVec<double> cov(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                        std::uint64_t min_periods, std::uint64_t ddof);
core::RowVec<double> corr(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                         std::uint64_t min_periods);

// Largest (is_min false) or smallest (is_min true) present value.
core::RowVec<double> extremum(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                             bool is_min);

// Order statistics over the window's present values in ascending order.
core::RowVec<double> median(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods);
// interpolation: "lower", "higher", "nearest" (ties to the even position),
// "midpoint"; any other text is "linear". q is clamped into [0, 1]; a NaN q
// yields NaN everywhere.
core::RowVec<double> quantile(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                             std::string_view interpolation, double q);
// Rank of the row's own value among the window's present values (NaN where the
// row's value is missing). method "min" / "max" take the lowest / highest rank
// of a tie, any other text their mean; pct divides by the present count.
core::RowVec<double> rank(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                         std::string_view method, bool ascending, bool pct);
// Most frequent value; among equally frequent values the smallest.
core::RowVec<double> mode(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods);
// Number of distinct present values, told apart by bit pattern (0.0 and -0.0
// are two values).
core::RowVec<double> nunique(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods);

// For each row, (found, position) of the first (last false) or last (last
// true) present entry of its window; found only when the window holds at least
// max(min_periods, 1) present entries. A nonzero byte marks a present row.
using EdgePosition = std::pair<bool, std::uint64_t>;
core::RowVec<EdgePosition> edge_positions(std::span<const std::uint8_t> present, std::uint64_t window,
                                         std::uint64_t min_periods, bool last);
core::RowVec<EdgePosition> edge_positions(const std::vector<bool>& present, std::uint64_t window,
                                         std::uint64_t min_periods, bool last);

// Exponentially weighted covariance of the rows where both x and y are present;
// min(len x, len y) values. alpha in (0, 1]; bias false applies the
// (sum w)^2 / ((sum w)^2 - sum w^2) correction. A row gets NaN until
// max(min_periods, 1) complete pairs have been seen. At any magnitude of the
// values: rows whose products of deviations would leave the normal doubles
// are formed from the values scaled by powers of 2 (window_ewm.cpp).
core::RowVec<double> ewm_cov(std::span<const double> x, std::span<const double> y, bool adjust, double alpha,
                            bool ignore_na, bool bias, std::uint64_t min_periods);
// The square root of ewm_cov(x, x, ...): NaN where that is negative or NaN.
core::RowVec<double> ewm_std(std::span<const double> x, bool adjust, double alpha, bool ignore_na, bool bias,
                            std::uint64_t min_periods);
// The correlation of the complete pairs: their biased covariance over the
// root of the product of each series' biased variance over them, NaN where
// that product is not positive; held within [-1, 1].
core::RowVec<double> ewm_corr(std::span<const double> x, std::span<const double> y, bool adjust, double alpha,
                             bool ignore_na, std::uint64_t min_periods);

}  // namespace pelmo::compute::window
