#pragma once
// The bar interval of a time-frame frame: seventeen fixed intervals from one
// second to one year, identified by an ordinal and shown by their labels.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmo::time {

class TimeFrame {
 public:
  static constexpr std::size_t kCount = 17;
  // Labels in ordinal order.
  static constexpr std::array<std::string_view, kCount> kLabels = {
      "1s", "1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h", "6h", "8h", "12h", "1d", "3d", "1w", "1M", "1y"};

  // The interval of that ordinal; none beyond the last.
  static constexpr std::optional<TimeFrame> from_ordinal(std::uint8_t ordinal) noexcept {
    if (ordinal >= kCount) return std::nullopt;
    return TimeFrame(ordinal);
  }

  constexpr std::uint8_t ordinal() const noexcept { return ordinal_; }
  constexpr std::string_view label() const noexcept { return kLabels[ordinal_]; }

  friend constexpr bool operator==(TimeFrame, TimeFrame) noexcept = default;

 private:
  explicit constexpr TimeFrame(std::uint8_t ordinal) noexcept : ordinal_(ordinal) {}
  std::uint8_t ordinal_;
};

}  // namespace pelmo::time
