#pragma once
// Continuation of cached directive columns, part three: one-row values
// through the indicators' one-step updaters.

#include <cstddef>
#include <optional>
#include <span>

#include "core/dataframe.h"
#include "directive/types.h"

namespace pelmo::directive::scalar {

// The value at `row` one step on from `state` (the state after row - 1), for
// ad, obv, t3, tema, kama, trix, macd (line, signal, histogram), macdfix,
// sar, sarext, the directional family, pvt, nvi, pvi, efi, tsi, mass_index,
// wad, supertrend, keltner and dema; the state is not changed. None for any
// other tree, a row out of range or without the predecessor it needs, and a
// short state. Never throws a PelmoError.
std::optional<double> execute_resume_value(const core::DataFrame& frame, const Node& node,
                                           std::span<const double> state, std::size_t row);

}  // namespace pelmo::directive::scalar
