#pragma once
// The bar interval of a time-frame frame: seventeen fixed intervals from one
// second to one year, identified by an ordinal and shown by their labels.
// Periods are civil periods of the index's zone, so a "1d" bar is a local day.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/tz.h"

namespace pelmo::time {

class TimeFrame {
 public:
  static constexpr std::size_t kCount = 17;
  // Labels in ordinal order.
  static constexpr std::array<std::string_view, kCount> kLabels = {
      "1s", "1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h", "6h", "8h", "12h", "1d", "3d", "1w", "1M", "1y"};
  // Lengths in seconds of the fixed intervals; 0 for month and year.
  static constexpr std::array<std::int64_t, kCount> kSeconds = {
      1, 60, 180, 300, 900, 1800, 3600, 7200, 14400, 21600, 28800, 43200, 86400, 259200, 604800, 0, 0};

  static constexpr std::uint8_t kDay = 12, kThreeDays = 13, kWeek = 14, kMonth = 15, kYear = 16;

  // The interval of that ordinal; none beyond the last.
  static constexpr std::optional<TimeFrame> from_ordinal(std::uint8_t ordinal) noexcept {
    if (ordinal >= kCount) return std::nullopt;
    return TimeFrame(ordinal);
  }
  // The interval of a label (exact, whole text). Labels ending in s, h, d, w
  // or y may end in the upper-case letter too; minutes only take "m" and the
  // month only "M".
  static std::optional<TimeFrame> from_label(std::string_view text) noexcept;

  constexpr std::uint8_t ordinal() const noexcept { return ordinal_; }
  constexpr std::string_view label() const noexcept { return kLabels[ordinal_]; }
  constexpr bool is_calendar() const noexcept { return ordinal_ >= kMonth; }
  constexpr std::int64_t seconds() const noexcept { return kSeconds[ordinal_]; }

  // The period key of an instant read in the zone: two instants share a
  // period exactly when their keys are equal.
  std::int64_t unify_tz(std::int64_t instant_ns, const core::Tz& zone) const;
  std::int64_t unify_tz(std::int64_t instant_ns, core::TzCache& zone) const;
  std::int64_t key_of(const core::CivilParts& p) const noexcept;

  // Whether bars of this interval can be resampled into bars of `target`.
  bool can_coarsen(TimeFrame target) const noexcept;

  // The wall-clock start of the period holding this reading.
  core::CivilParts period_start(const core::CivilParts& p) const noexcept;
  // The same as a local second (seconds since 1970-01-01 00:00:00 wall
  // time) for the local second of a reading. A fixed interval is a fixed
  // range of local seconds: those up to a day divide the civil day, and 3d
  // and 1w count whole days from 1970-01-01 (weeks from its Monday).
  std::int64_t period_start_local(std::int64_t local_sec) const noexcept;

  friend constexpr bool operator==(TimeFrame, TimeFrame) noexcept = default;

 private:
  explicit constexpr TimeFrame(std::uint8_t ordinal) noexcept : ordinal_(ordinal) {}
  std::uint8_t ordinal_;
};

// The instant that labels a period starting at this wall-clock reading. A
// repeated reading takes the earlier instant; a skipped one moves on by
// quarter hours (16 tries at most), then takes the first instant past the
// gap. A reading beyond the nanosecond range gives nothing.
std::optional<std::int64_t> period_start_instant(const core::CivilParts& wall, core::TzCache& zone);
std::optional<std::int64_t> period_start_instant(std::int64_t local_sec, core::TzCache& zone);

// The label of the period of `tf` holding the instant: its start. A period
// that starts before the first representable instant has no label, and its
// bar is refused with a Value error.
std::int64_t period_label(TimeFrame tf, std::int64_t instant_ns, core::TzCache& zone);

}  // namespace pelmo::time
