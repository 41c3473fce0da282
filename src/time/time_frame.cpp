/*
 * Places an instant or a civil reading in the period of a bar interval, either as a key that is
 * only compared for equality or as the period's start. A bar's label is found by shifting the
 * instant to local seconds, flooring them to the period start, then searching the zone for the UTC
 * instant whose wall clock shows that start. key_of, period_start and period_start_local must cut
 * time at the same places, so a change to a boundary has to reach all three.
 */
#include "time/time_frame.h"

#include <string>

#include "core/datetime.h"
#include "core/error.h"

namespace pelmo::time {

static_assert(TimeFrame::from_ordinal(16)->label() == "1y");
static_assert(!TimeFrame::from_ordinal(17).has_value());

namespace {

// The divisor of the minute (ordinals 1-5) or hour (6-11) field.
constexpr std::int64_t kStep[TimeFrame::kCount] = {1, 1, 3, 5, 15, 30, 1, 2, 4, 6, 8, 12, 1, 3, 7, 1, 1};

// Weights that set the civil fields side by side as decimal digits: 2024-03-05 14:37:20 at one
// second becomes 20240305143720.
constexpr std::int64_t kY = 10'000'000'000, kMo = 100'000'000, kD = 1'000'000, kH = 10'000, kMi = 100;

}  // namespace

std::optional<TimeFrame> TimeFrame::from_label(std::string_view text) noexcept {
  for (std::uint8_t i = 0; i < kCount; ++i) {
    const std::string_view l = kLabels[i];
    if (text == l) return TimeFrame(i);
    if (text.size() != l.size() || text.substr(0, l.size() - 1) != l.substr(0, l.size() - 1)) continue;
    const char last = l.back();
    // "1M" matches "1m" in size and prefix, but m takes no upper case, so the loop runs on to the
    // month.
    const bool upper_ok = last == 's' || last == 'h' || last == 'd' || last == 'w' || last == 'y';
    if (upper_ok && text.back() == last - 'a' + 'A') return TimeFrame(i);
  }
  return std::nullopt;
}

// The minute and hour digits hold a quotient, not the start: 14:37 at 15m gives 37 / 15 = 2, so
// the key ends in 140200. Keys of different intervals must not be compared.
std::int64_t TimeFrame::key_of(const core::CivilParts& p) const noexcept {
  const std::int64_t day_key = p.year * kY + p.month * kMo + p.day * kD;
  const std::int64_t k = kStep[ordinal_];
  switch (ordinal_) {
    case 0:
      return day_key + p.hour * kH + p.minute * kMi + p.second;
    case 1: case 2: case 3: case 4: case 5:
      return day_key + p.hour * kH + (p.minute / k) * kMi;
    case 6: case 7: case 8: case 9: case 10: case 11:
      return day_key + (p.hour / k) * kH;
    case kDay:
      return day_key;
    case kThreeDays:
      return core::datetime::floor_div(core::datetime::days_from_civil(p.year, p.month, p.day), 3);
    case kWeek:
      // Day 0, 1970-01-01, is a Thursday. Adding 3 puts Monday 1969-12-29 (day -3) at 0 and the
      // Sunday before it at -1.
      return core::datetime::floor_div(core::datetime::days_from_civil(p.year, p.month, p.day) + 3, 7);
    case kMonth:
      return p.year * kY + p.month * kMo;
    default:
      return p.year * kY;
  }
}

std::int64_t TimeFrame::unify_tz(std::int64_t instant_ns, const core::Tz& zone) const {
  return key_of(zone.civil_parts(instant_ns));
}

std::int64_t TimeFrame::unify_tz(std::int64_t instant_ns, core::TzCache& zone) const {
  return key_of(zone.civil_parts(instant_ns));
}

bool TimeFrame::can_coarsen(TimeFrame target) const noexcept {
  const std::uint8_t s = ordinal_, t = target.ordinal_;
  if (s == t) return true;
  // Three-day blocks are counted from 1970 and straddle week and month starts, so a source may be
  // no longer than a day.
  if (t == kWeek || t == kMonth) return s <= kDay;
  if (t == kYear) return s <= kDay || s == kMonth;
  // Month and year have length 0 in kSeconds and must leave before the modulo, where a zero source
  // would divide by zero. Below, 2h builds 6h, but 6h cannot build 8h because 28800 % 21600 is
  // 7200.
  if (s == kMonth || s == kYear) return false;
  const std::int64_t ls = kSeconds[s], lt = kSeconds[t];
  return lt > ls && lt % ls == 0;
}

core::CivilParts TimeFrame::period_start(const core::CivilParts& p) const noexcept {
  core::CivilParts o = p;
  const std::int64_t k = kStep[ordinal_];
  auto from_days = [&](std::int64_t days) {
    const auto ymd = core::datetime::civil_from_days(days);
    o = core::CivilParts{ymd.year, ymd.month, ymd.day, 0, 0, 0};
  };
  switch (ordinal_) {
    case 0:
      break;
    case 1: case 2: case 3: case 4: case 5:
      o.minute = p.minute / k * k;
      o.second = 0;
      break;
    case 6: case 7: case 8: case 9: case 10: case 11:
      o.hour = p.hour / k * k;
      o.minute = o.second = 0;
      break;
    case kDay:
      o.hour = o.minute = o.second = 0;
      break;
    case kThreeDays:
      from_days(3 * core::datetime::floor_div(core::datetime::days_from_civil(p.year, p.month, p.day), 3));
      break;
    case kWeek:
      // Wednesday 1970-01-07 is day 6: (6 + 3) / 7 = 1, and 7 - 3 = 4 is Monday 1970-01-05.
      from_days(7 * core::datetime::floor_div(core::datetime::days_from_civil(p.year, p.month, p.day) + 3, 7) - 3);
      break;
    case kMonth:
      o = core::CivilParts{p.year, p.month, 1, 0, 0, 0};
      break;
    default:
      o = core::CivilParts{p.year, 1, 1, 0, 0, 0};
      break;
  }
  return o;
}

namespace {

constexpr std::int64_t kSecsPerDay = 86'400;
// The whole seconds whose first nanosecond is representable.
constexpr std::int64_t kMinSec = -9'223'372'036, kMaxSec = 9'223'372'036;

std::int64_t local_sec_of(const core::CivilParts& w) {
  return core::datetime::days_from_civil(w.year, w.month, w.day) * kSecsPerDay + w.hour * 3600 + w.minute * 60 + w.second;
}

// The earliest UTC second whose wall reading is `local`, or nothing when the
// zone skips it. Offsets lie within a day and transitions are days apart, so
// the offsets in force two days around the reading are every candidate.
std::optional<std::int64_t> earliest_utc_of(std::int64_t local, core::TzCache& zone) {
  std::optional<std::int64_t> best;
  for (std::int64_t d = -2; d <= 2; ++d) {
    const std::int64_t off = zone.offset_at_sec(local + d * kSecsPerDay);
    const std::int64_t u = local - off;
    // A guess counts only if the offset it assumed is in force at the resulting instant. When
    // clocks go back from +2 to +1 at 01:00 UTC, the reading 02:30 fits both 00:30 and 01:30 UTC,
    // and the smaller is kept.
    if (zone.offset_at_sec(u) == off && (!best || u < *best)) best = u;
  }
  return best;
}

}  // namespace

std::int64_t TimeFrame::period_start_local(std::int64_t local_sec) const noexcept {
  if (is_calendar()) {
    const auto ymd = core::datetime::civil_from_days(core::datetime::floor_div(local_sec, kSecsPerDay));
    return core::datetime::days_from_civil(ymd.year, ordinal_ == kMonth ? ymd.month : 1, 1) * kSecsPerDay;
  }
  const std::int64_t len = kSeconds[ordinal_];
  const std::int64_t shift = ordinal_ == kWeek ? 3 * kSecsPerDay : 0;
  // Flooring keeps readings before 1970 in their period: second -1 at 1h goes to -3600, where
  // plain division would give 0.
  return core::datetime::floor_div(local_sec + shift, len) * len - shift;
}

std::optional<std::int64_t> period_start_instant(const core::CivilParts& wall, core::TzCache& zone) {
  return period_start_instant(local_sec_of(wall), zone);
}

std::optional<std::int64_t> period_start_instant(std::int64_t local, core::TzCache& zone) {
  // Offsets are looked up up to two days around the reading, far inside the
  // zone database's range for any reading near the nanosecond range.
  if (local < kMinSec - 4 * kSecsPerDay || local > kMaxSec + 4 * kSecsPerDay) return std::nullopt;
  std::optional<std::int64_t> utc;
  if (zone.tz().named_if() == nullptr) {
    utc = zone.local_sec_to_utc_sec(local);
  } else {
    // Attempt 0 is the reading itself. If a one-hour jump skips midnight, 00:00 to 00:45 fail and
    // attempt 4 finds 01:00.
    for (int attempt = 0; attempt < 16 && !utc; ++attempt) utc = earliest_utc_of(local + attempt * 900, zone);
    if (!utc) {
      // Still skipped: the first instant whose wall reading is past the
      // reading. Wall time only jumps forward across the gap, so search the
      // two days around it.
      std::int64_t lo = local - 2 * kSecsPerDay, hi = local + 2 * kSecsPerDay;
      // Rounding mid down keeps it below hi, so both branches shrink the range until lo is the
      // first second that reaches the reading.
      while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (mid + zone.offset_at_sec(mid) >= local) hi = mid; else lo = mid + 1;
      }
      utc = lo;
    }
  }
  // The offset can carry a reading near the limit out of range, and the multiplication below would
  // then overflow.
  if (!utc || *utc < kMinSec || *utc > kMaxSec) return std::nullopt;
  return *utc * 1'000'000'000;
}

std::int64_t period_label(TimeFrame tf, std::int64_t instant_ns, core::TzCache& zone) {
  // Periods begin on whole seconds, so the fraction can go; flooring sends -1 ns to second -1, not
  // 0.
  const std::int64_t sec = core::datetime::floor_div(instant_ns, 1'000'000'000);
  if (auto start = period_start_instant(tf.period_start_local(sec + zone.offset_at_sec(sec)), zone)) return *start;
  throw PelmoError::value("cannot place the bar at " + core::datetime::format_ns(instant_ns) + " in a " +
                          std::string(tf.label()) +
                          " period: the period starts before the datetime64[ns] range (1677-09-21 to 2262-04-11); "
                          "drop the bars before the range's first whole period");
}

}  // namespace pelmo::time
