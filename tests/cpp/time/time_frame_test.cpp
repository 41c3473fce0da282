/*
 * Checks how a time frame is looked up by ordinal or label, how instants are turned into period
 * keys, which frames may be merged into which, and where a period starts. The tests share no state
 * and can run in any order. Calendar cases go through two helpers: one turns a label into a frame,
 * the other turns a wall-clock reading in a zone into UTC nanoseconds, which the key and start
 * calculations then consume.
 */
#include "time/time_frame.h"

#include <gtest/gtest.h>

using pelmo::time::TimeFrame;

TEST(TimeFrame, LabelsInOrdinalOrder) {
  const char* expected[] = {"1s", "1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h",
                            "6h", "8h", "12h", "1d", "3d", "1w", "1M", "1y"};
  for (std::uint8_t i = 0; i < TimeFrame::kCount; ++i) {
    auto tf = TimeFrame::from_ordinal(i);
    ASSERT_TRUE(tf.has_value());
    EXPECT_EQ(tf->ordinal(), i);
    EXPECT_EQ(tf->label(), expected[i]);
  }
}

TEST(TimeFrame, OrdinalBeyondTheTableIsNone) {
  // 17 is the first ordinal past the last label, and 255 is the largest value a uint8_t can hold.
  EXPECT_FALSE(TimeFrame::from_ordinal(17).has_value());
  EXPECT_FALSE(TimeFrame::from_ordinal(255).has_value());
}

TEST(TimeFrame, EqualityByOrdinal) {
  EXPECT_EQ(*TimeFrame::from_ordinal(12), *TimeFrame::from_ordinal(12));
  EXPECT_NE(*TimeFrame::from_ordinal(12), *TimeFrame::from_ordinal(13));
}

namespace {
using pelmo::core::Tz;

// Dereferences without a check, so pass only labels that from_label accepts.
TimeFrame tf(std::string_view label) { return *TimeFrame::from_label(label); }

// The wall reading must exist in the zone, because the optional result is dereferenced unchecked.
std::int64_t at(const Tz& z, int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  return *z.wall_to_utc_ns(y, mo, d, h, mi, s);
}
}  // namespace

TEST(TimeFrame, FromLabel) {
  struct Case {
    const char* text;
    const char* label;  // null: refused
  };
  // Letter case matters only for m and M, which separate minute from month. So "1H" folds to "1h",
  // but "5M" is refused rather than read as five minutes.
  const Case cases[] = {
      {"5m", "5m"},   {"1M", "1M"},   {"1m", "1m"},  {"1S", "1s"},   {"1H", "1h"},   {"12H", "12h"}, {"1D", "1d"},
      {"3D", "3d"},   {"1W", "1w"},   {"1Y", "1y"},  {"1y", "1y"},   {"5M", nullptr}, {"60m", nullptr},
      {"1min", nullptr}, {" 5m", nullptr}, {"5m ", nullptr}, {"", nullptr}, {"1", nullptr}, {"m", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = TimeFrame::from_label(c.text);
    if (c.label == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->label(), c.label);
    }
  }
  for (auto l : TimeFrame::kLabels) EXPECT_EQ(TimeFrame::from_label(l)->label(), l);
  // The explicit length 3 keeps the NUL inside the view; built from the bare literal, the view
  // would stop at "1h" and be accepted.
  EXPECT_FALSE(TimeFrame::from_label(std::string_view("1h\0", 3)).has_value());
}

TEST(TimeFrame, PeriodKeys) {
  const Tz u = Tz::utc();
  const Tz ny = *Tz::named("America/New_York");
  struct Case {
    const char* tf;
    std::int64_t a, b;
    bool same;
    const Tz* zone = nullptr;  // UTC when null
  };
  // The March New York row spans a clock change: 00:10 is 05:10 UTC and 23:30 is 03:30 UTC the
  // next day, yet both share one local day. In the November row, one and two hours after 00:30
  // both read 01:30.
  const Case cases[] = {
      {"1h", at(u, 2024, 5, 1, 10), at(u, 2024, 5, 1, 10, 59, 59), true},
      {"1h", at(u, 2024, 5, 1, 10), at(u, 2024, 5, 1, 11), false},
      {"1d", at(ny, 2024, 3, 10, 23, 30), at(ny, 2024, 3, 10, 0, 10), true, &ny},
      {"1d", at(u, 2024, 3, 10, 23, 30), at(u, 2024, 3, 11, 0, 10), false},
      {"15m", at(u, 2024, 5, 1, 10, 15), at(u, 2024, 5, 1, 10, 29, 59), true},
      {"15m", at(u, 2024, 5, 1, 10, 14, 59), at(u, 2024, 5, 1, 10, 15), false},
      {"8h", at(u, 2024, 5, 1, 8), at(u, 2024, 5, 1, 15, 59), true},
      {"8h", at(u, 2024, 5, 1, 7, 59), at(u, 2024, 5, 1, 8), false},
      {"1w", at(u, 2024, 3, 10), at(u, 2024, 3, 11), false},  // Sunday, Monday
      {"1w", at(u, 2024, 3, 11), at(u, 2024, 3, 17, 23, 59), true},
      {"1M", at(u, 2024, 2, 1), at(u, 2024, 2, 29, 23), true},
      {"1M", at(u, 2024, 2, 1), at(u, 2025, 2, 1), false},
      {"1y", at(u, 2024, 1, 1), at(u, 2024, 12, 31, 23, 59, 59), true},
      {"1s", at(u, 2024, 1, 1) + 1, at(u, 2024, 1, 1) + 999'999'999, true},
      // The two passes through the repeated hour share one key.
      {"1h", at(ny, 2024, 11, 3, 0, 30) + 3'600'000'000'000LL, at(ny, 2024, 11, 3, 0, 30) + 7'200'000'000'000LL, true, &ny},
  };
  for (const auto& c : cases) {
    const Tz& zone = c.zone ? *c.zone : u;
    EXPECT_EQ(tf(c.tf).unify_tz(c.a, zone) == tf(c.tf).unify_tz(c.b, zone), c.same) << c.tf;
  }
  // Three-day blocks count from 1970-01-01, so January 4 opens block 1. Division must floor: day
  // -1 belongs to block -1, where truncation would give 0.
  EXPECT_EQ(tf("3d").unify_tz(at(u, 1970, 1, 3), u), 0);
  EXPECT_EQ(tf("3d").unify_tz(at(u, 1970, 1, 4), u), 1);
  EXPECT_EQ(tf("3d").unify_tz(at(u, 1969, 12, 31, 23), u), -1);
  // Weeks start on Monday, so week 0 begins on 1969-12-29 and the Sunday before it falls in week
  // -1.
  EXPECT_EQ(tf("1w").unify_tz(at(u, 1969, 12, 29), u), 0);
  EXPECT_EQ(tf("1w").unify_tz(at(u, 1969, 12, 28), u), -1);
  // An hourly key is the floored wall time written as decimal digits, here 20240501100000, with
  // minute 5 dropped.
  EXPECT_EQ(tf("1h").unify_tz(at(u, 2024, 5, 1, 10, 5), u), 2024'05'01'10'00LL * 100);
  // A fixed offset reads the instant in its own wall clock.
  const Tz plus9 = Tz::fixed(9 * 3600);
  // 20:00 UTC is 05:00 on May 2 at +9, and the key carries no offset, so it equals the UTC key for
  // May 2.
  EXPECT_EQ(tf("1d").unify_tz(at(u, 2024, 5, 1, 20), plus9), tf("1d").unify_tz(at(u, 2024, 5, 2, 0), u));
  pelmo::core::TzCache cache(ny);
  // The cached zone must give the same key as the plain one; 03:00 UTC is still April 30 in New
  // York.
  EXPECT_EQ(tf("1d").unify_tz(at(u, 2024, 5, 1, 3), cache), tf("1d").unify_tz(at(u, 2024, 5, 1, 3), ny));
}

TEST(TimeFrame, CoarseningRelation) {
  // Rows follow source ordinals and omit targets whose periods the source would straddle: 3m
  // cannot build 5m, 4h cannot build 6h, and 1w cannot build 1M.
  const char* targets[TimeFrame::kCount] = {
      "1m 3m 5m 15m 30m 1h 2h 4h 6h 8h 12h 1d 3d 1w 1M 1y", "3m 5m 15m 30m 1h 2h 4h 6h 8h 12h 1d 3d 1w 1M 1y",
      "15m 30m 1h 2h 4h 6h 8h 12h 1d 3d 1w 1M 1y",        "15m 30m 1h 2h 4h 6h 8h 12h 1d 3d 1w 1M 1y",
      "30m 1h 2h 4h 6h 8h 12h 1d 3d 1w 1M 1y",            "1h 2h 4h 6h 8h 12h 1d 3d 1w 1M 1y",
      "2h 4h 6h 8h 12h 1d 3d 1w 1M 1y",                   "4h 6h 8h 12h 1d 3d 1w 1M 1y",
      "8h 12h 1d 3d 1w 1M 1y",                            "12h 1d 3d 1w 1M 1y",
      "1d 3d 1w 1M 1y",                                   "1d 3d 1w 1M 1y",
      "3d 1w 1M 1y",                                      "",
      "",                                                 "1y",
      ""};
  for (std::uint8_t s = 0; s < TimeFrame::kCount; ++s) {
    // Padding with spaces makes the search match whole labels; otherwise "5m" would be found
    // inside "15m".
    const std::string list = std::string(" ") + targets[s] + " ";
    for (std::uint8_t t = 0; t < TimeFrame::kCount; ++t) {
      const auto src = *TimeFrame::from_ordinal(s), dst = *TimeFrame::from_ordinal(t);
      // A frame always coarsens to itself, which the rows leave out.
      const bool expected = s == t || list.find(" " + std::string(dst.label()) + " ") != std::string::npos;
      EXPECT_EQ(src.can_coarsen(dst), expected) << src.label() << " -> " << dst.label();
    }
  }
}

// The start of a period as a local second is the floored wall reading, for
// every interval, before and after 1970 and on leap days.
TEST(TimeFrame, PeriodStartAsLocalSecond) {
  const Tz utc = Tz::utc();
  // Several samples sit one second either side of a boundary: 951'782'399 ends 2000-02-28, and
  // 951'868'800 opens March 1.
  const std::int64_t samples[] = {0,           -1,          59,          86'399,      86'400,     -86'401,
                                  951'782'399, 951'868'799, 951'868'800, 1'709'164'800 + 12'345,
                                  -2'208'988'800 + 1'234'567, 4'102'444'799, 1'704'067'200 - 1};
  for (std::uint8_t o = 0; o < TimeFrame::kCount; ++o) {
    // This local hides the tf() helper inside the loop.
    const TimeFrame tf = *TimeFrame::from_ordinal(o);
    for (const std::int64_t local : samples) {
      SCOPED_TRACE(std::string(tf.label()) + " " + std::to_string(local));
      // Reading the local second as UTC makes the wall clock equal to it, so the civil-parts route
      // can check the arithmetic one. For 1d, -1 must give -86'400 by both.
      const auto start = tf.period_start(utc.civil_parts(local * 1'000'000'000));
      const std::int64_t expected =
          *utc.wall_to_utc_ns(static_cast<std::int32_t>(start.year), static_cast<std::uint32_t>(start.month),
                              static_cast<std::uint32_t>(start.day), static_cast<std::uint32_t>(start.hour),
                              static_cast<std::uint32_t>(start.minute), static_cast<std::uint32_t>(start.second)) /
          1'000'000'000;
      EXPECT_EQ(tf.period_start_local(local), expected);
    }
  }
}
