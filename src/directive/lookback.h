#pragma once
// Warm-up length: the rows of history a bound directive needs before its
// first settled value, from command names and argument values alone. Sums
// and products are computed wide and capped at the largest unsigned size.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "directive/types.h"

namespace pelmo::directive::lookback {

// Warm-up of a bound tree. Never fails.
std::uint64_t lookback(const Node& node);

// Warm-up of one bound command by itself.
std::uint64_t own_lookback(std::string_view name, std::optional<std::string_view> sub,
                           std::span<const ArgValue> args);

// Warm-up of a moving average of period `period` and type code `type`.
std::uint64_t ma_lookback(std::uint64_t period, std::uint64_t type) noexcept;

// Warm-up of a directive that must name an indicator: bare names are checked
// and a root name must bind as an argument-less command.
std::uint64_t indicator_lookback(const Node& node);

// Argument #i as an unsigned size.
std::uint64_t arg(std::span<const ArgValue> args, std::size_t i);

}  // namespace pelmo::directive::lookback
