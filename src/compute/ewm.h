#pragma once
// Exponentially weighted statistics of one column (pandas' `ewm`), and the
// one conversion of the four spellings of the smoothing factor into alpha.
//
// With beta = 1 - alpha and a new value's weight omega = 1 (adjust) or alpha
// (not adjust), a row yields a value once max(min_periods, 1) present values
// (present pairs for cov and corr) have been seen from the first row on.
// Every result is float64 of the source's length; the caller adds the name
// and the index.

#include <cstdint>
#include <optional>

#include "core/column.h"

namespace pelmo::compute {

// Exactly one of the four must be given (ValueError "ewm requires exactly one
// of com / span / halflife / alpha"); com finite and >= 0 gives 1 / (com + 1),
// span finite and >= 1 gives 2 / (span + 1), halflife finite and > 0 gives
// 1 - exp(-ln 2 / halflife), alpha in (0, 1] is taken as it is. A value out
// of its range is a ValueError naming the parameter.
double resolve_alpha(std::optional<double> com, std::optional<double> span, std::optional<double> halflife,
                     std::optional<double> alpha);

struct EwmSpec {
  double alpha = 1.0;  // in (0, 1], from resolve_alpha
  std::int64_t min_periods = 0;  // >= 0
  bool adjust = true;
  bool ignore_na = false;

  core::Column mean(const core::Column& source) const;
  // The un-normalised sum; ValueError with adjust false (before anything is
  // read), as pandas.
  core::Column sum(const core::Column& source) const;
  core::Column var(const core::Column& source, bool bias) const;
  core::Column std(const core::Column& source, bool bias) const;
  // The pairwise checks of FloatPair (winspec.h) come first.
  core::Column cov(const core::Column& source, const core::Column& other, bool bias) const;
  // From biased covariances over the rows where both values are present.
  core::Column corr(const core::Column& source, const core::Column& other) const;

  // max(min_periods, 1).
  std::uint64_t gate() const noexcept;
};

}  // namespace pelmo::compute
