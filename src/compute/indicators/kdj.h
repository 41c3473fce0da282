#pragma once
// KDJ of (high, low, close) bars: the raw stochastic value (RSV), its
// recursive smoothing K, the smoothing D of K and J = 3K - 2D. Both
// smoothings start from `init` at the first bar, so every line has a value
// from bar 0 on; RSV is 0 where it is not defined.
//
// K[t] = (1 - 1/m1) * K[t-1] + (1/m1) * RSV[t] and likewise D from K, two
// products and one addition each. States: [K] for the K line, [K, D] for D
// and J. Nothing here throws; low and close shorter than high read as missing
// past their end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/rowvec.h"

#include "compute/kernels.h"  // ResumeResult

namespace pelmo::compute::indicators::kdj {

using Values = std::span<const double>;
using State = core::RowVec<double>;

enum class KdjLine : std::uint8_t { K = 0, D = 1, J = 2 };

core::RowVec<double> kdj_rsv(Values high, Values low, Values close, std::size_t n);
core::RowVec<double> kdj_k(Values high, Values low, Values close, double init, std::size_t n, std::size_t m1);
core::RowVec<double> kdj_d(Values high, Values low, Values close, double init, std::size_t n, std::size_t m1,
                           std::size_t m2);
core::RowVec<double> kdj_j(Values high, Values low, Values close, double init, std::size_t n, std::size_t m1,
                           std::size_t m2);

// The line and its state after the last bar, from one pass; for no bars the
// initial one ([init] or [init, init]).
BatchState kdj_with_state(Values high, Values low, Values close, double init, std::size_t n, std::size_t m1,
                          std::size_t m2, KdjLine line);
// The selected line for bars start..last and the new state, reading the
// n - 1 bars before start (those there are inside the first window);
// nothing unless n >= 1, start <= length and the state holds the line's
// values.
std::optional<ResumeResult> kdj_resume(Values high, Values low, Values close, std::size_t n, std::size_t m1,
                                       std::size_t m2, KdjLine line, std::size_t start, const State& state);

// One row of kdj_resume in place: the line at row i, the state (exactly the
// line's) then the state after it; none where kdj_resume gives none.
std::optional<double> kdj_step_in_place(Values high, Values low, Values close, std::size_t n, std::size_t m1,
                                        std::size_t m2, KdjLine line, std::size_t i, std::span<double> state);

}  // namespace pelmo::compute::indicators::kdj
