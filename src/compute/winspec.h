#pragma once
// WinSpec: a rolling or expanding window over one column, and every statistic
// the window classes compute with it. Each operation reads the source column
// (as float64 with NaN for every missing row, except first and last), runs
// one window kernel, applies the centring rule and returns the result column;
// the caller adds the name and the index.
//
// Centring labels a row's window at its middle: with h = (window - 1) / 2,
// row i's window holds rows i - (window - 1 - h) .. i + h, clipped to the
// column. The kernels only know windows that end at their row, so the values
// get NaN appended and the result is read h rows further on. The padding is
// capped at the column's length, with the kernel's window shortened by the
// padding left out: every row keeps its clipped window, and a centred window
// far longer than the data allocates nothing in proportion to the window.
//
// The factories have checked the window (>= 1, or kExpanding without
// centring) and min_periods (<= window for a rolling window); the only checks
// made here are rank's method, quantile's interpolation and q, and the
// length and dtype of a second column.

#include <cstdint>
#include <span>
#include <string_view>

#include "compute/window.h"
#include "core/column.h"
#include "core/rowvec.h"

namespace pelmo::compute {

// Refuses str and datetime64[ns] data: TypeError "a numeric operation is not
// supported on a {dtype} column".
void require_window_numeric(const core::Column& column);

// The column as float64, NaN for every missing row: the column's own buffer
// when it is float64 (read in place), else a converted copy.
class FloatView {
 public:
  explicit FloatView(const core::Column& column);
  FloatView(const FloatView&) = delete;
  FloatView& operator=(const FloatView&) = delete;
  std::span<const double> values() const noexcept { return view_; }

 private:
  core::RowVec<double> own_;
  std::span<const double> view_;
};

// The two columns of a pairwise statistic as floats, after the checks every
// pairwise statistic makes: equal lengths (ValueError "cannot align series of
// different lengths ({source} vs {other})"), then `other` numeric. The
// source's own dtype is its factory's business.
struct FloatPair {
  FloatPair(const core::Column& source, const core::Column& other);
  FloatView x;
  FloatView y;
};

// A float result as int64: missing where NaN, else truncated toward zero and
// saturated at the int64 bounds; no validity when nothing is missing.
core::Column i64_from_f64(std::span<const double> values);

struct WinSpec {
  std::uint64_t window = window::kExpanding;
  std::uint64_t min_periods = 1;
  bool center = false;

  core::Column sum(const core::Column& source) const;
  core::Column mean(const core::Column& source) const;
  core::Column median(const core::Column& source) const;
  core::Column max(const core::Column& source) const;
  core::Column min(const core::Column& source) const;
  core::Column var(const core::Column& source, std::uint64_t ddof) const;
  core::Column std(const core::Column& source, std::uint64_t ddof) const;
  core::Column sem(const core::Column& source, std::uint64_t ddof) const;
  core::Column skew(const core::Column& source) const;
  core::Column kurt(const core::Column& source) const;
  // ValueError "rank method must be 'average', 'min' or 'max', got {quoted}"
  // before the values are read.
  core::Column rank(const core::Column& source, std::string_view method, bool ascending, bool pct) const;
  // The interpolation word is checked first ("interpolation must be one of
  // linear/lower/higher/nearest/midpoint, got {quoted}"), then q ("quantile q
  // must be in [0, 1]").
  core::Column quantile(const core::Column& source, double q, std::string_view interpolation) const;
  // int64, missing where the window holds too few present values.
  core::Column nunique(const core::Column& source) const;
  // int64: the present values among the rows a window spans, missing where it
  // spans fewer than min_periods rows. Never padded.
  core::Column count(const core::Column& source) const;
  core::Column cov(const core::Column& source, const core::Column& other, std::uint64_t ddof) const;
  core::Column corr(const core::Column& source, const core::Column& other) const;
  // First (last false) or last (last true) present value of each window, in
  // the source's dtype; a missing row where the window holds too few.
  core::Column edge(const core::Column& source, bool last) const;

  // The padding appended for centring a column of n rows (0 without
  // centring), and the kernel window that goes with it.
  std::uint64_t pad_for(std::size_t n) const noexcept;
  std::uint64_t kernel_window(std::size_t n) const noexcept;
};

}  // namespace pelmo::compute
