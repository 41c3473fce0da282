#pragma once
// What the three evaluation stages share: fetching a command's input series in
// table order, sub-command tests and the kernel namespace alias.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <cstddef>
#include <string_view>

#include "compute/indicators/trend.h"
#include "core/column.h"
#include "core/rowvec.h"
#include "directive/exec.h"
#include "directive/spec.h"

namespace pelmo::directive::exec::stage {

// The kernels; an alias, since the stage `exec::momentum` hides the kernel
// module of the same name.
namespace ind = ::pelmo::compute::indicators;
namespace kern = ::pelmo::compute::kernels;

using Vec = core::RowVec<double>;
using spec::command_id;

inline core::Column f64(Vec v) { return core::Column::f64(std::move(v)); }

inline bool is(Sub sub, std::string_view s) noexcept { return sub && *sub == s; }

// Inputs #0..#N-1 in order, each from its `@` input or the default column; the
// first failure ends the fetch.
template <std::size_t N>
std::array<Series, N> fetch(const core::DataFrame& frame, Inputs inputs,
                            const std::array<std::string_view, N>& defaults) {
  std::array<Series, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = series_f64(frame, inputs, i, defaults[i]);
  return out;
}

inline constexpr std::array<std::string_view, 1> C{"close"};
inline constexpr std::array<std::string_view, 1> H{"high"};
inline constexpr std::array<std::string_view, 1> L{"low"};
inline constexpr std::array<std::string_view, 2> HL{"high", "low"};
inline constexpr std::array<std::string_view, 3> HLC{"high", "low", "close"};
inline constexpr std::array<std::string_view, 4> HLCV{"high", "low", "close", "volume"};
inline constexpr std::array<std::string_view, 3> HLV{"high", "low", "volume"};
inline constexpr std::array<std::string_view, 2> CV{"close", "volume"};
inline constexpr std::array<std::string_view, 2> OC{"open", "close"};
inline constexpr std::array<std::string_view, 3> OHL{"open", "high", "low"};
inline constexpr std::array<std::string_view, 4> OHLC{"open", "high", "low", "close"};
inline constexpr std::array<std::string_view, 5> OHLCV{"open", "high", "low", "close", "volume"};

// Element-wise compositions over positions 0..n-1 of `a` (b as long).
Vec difference(std::span<const double> a, std::span<const double> b);
Vec percent_difference(std::span<const double> a, std::span<const double> b);

// The period of one bar of a variable-period average: truncated toward zero
// with saturation (NaN reads 0), then clamped into [lo, hi] (lo <= hi).
inline std::uint64_t bar_period(double p, std::uint64_t lo, std::uint64_t hi) noexcept {
  std::uint64_t v;
  if (!(p >= 1.0)) {
    v = 0;  // NaN, negatives and fractions below 1
  } else if (p >= 18446744073709551616.0) {
    v = std::numeric_limits<std::uint64_t>::max();
  } else {
    v = static_cast<std::uint64_t>(p);
  }
  return std::clamp(v, lo, hi);
}

// The variable-period average of `x` over the bars' `periods` (lo <= hi):
// each distinct period's average computed once.
Vec mavp(std::span<const double> x, std::span<const double> periods, std::uint64_t lo, std::uint64_t hi,
         std::uint64_t type);

}  // namespace pelmo::directive::exec::stage
