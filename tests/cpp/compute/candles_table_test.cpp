// The candle pattern table and the measures of one candle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compute/indicators/candles.h"

namespace {

namespace cd = pelmo::compute::indicators::candles;

// NaN compares unequal even to itself, so the tests below must detect it with std::isnan rather
// than EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The lookback is also the index of the first bar with a result: the pattern tests expect NaN at
// exactly the indices below it.
struct TableCase {
  const char* name;
  int lookback;
  double penetration;  // NaN: a plain pattern
};

// Row order matters, because the names are compared with candle_pattern_names() index by index.
// They run from shortest to longest, so a new row must go where the library lists that name.
const TableCase kTableCases[] = {
    {"doji", 10, kNaN},           {"hammer", 11, kNaN},           {"takuri", 10, kNaN},
    {"harami", 11, kNaN},         {"inneck", 11, kNaN},           {"onneck", 11, kNaN},
    {"2crows", 12, kNaN},         {"kicking", 11, kNaN},          {"3inside", 12, kNaN},
    {"tristar", 12, kNaN},        {"mathold", 14, 0.5},           {"hikkake", 5, kNaN},
    {"marubozu", 10, kNaN},       {"longline", 10, kNaN},         {"highwave", 10, kNaN},
    {"belthold", 10, kNaN},       {"piercing", 11, kNaN},         {"dojistar", 11, kNaN},
    {"3outside", 3, kNaN},        {"shortline", 10, kNaN},        {"engulfing", 2, kNaN},
    {"thrusting", 11, kNaN},      {"tasukigap", 7, kNaN},         {"breakaway", 14, kNaN},
    {"hangingman", 11, kNaN},     {"hikkakemod", 10, kNaN},       {"spinningtop", 10, kNaN},
    {"rickshawman", 10, kNaN},    {"haramicross", 11, kNaN},      {"matchinglow", 6, kNaN},
    {"morningstar", 12, 0.3},     {"eveningstar", 12, 0.3},       {"3blackcrows", 13, kNaN},
    {"3linestrike", 8, kNaN},     {"shootingstar", 11, kNaN},     {"homingpigeon", 11, kNaN},
    {"advanceblock", 12, kNaN},   {"unique3river", 12, kNaN},     {"ladderbottom", 14, kNaN},
    {"dragonflydoji", 10, kNaN},  {"counterattack", 11, kNaN},    {"abandonedbaby", 12, 0.3},
    {"sticksandwich", 7, kNaN},   {"3starsinsouth", 12, kNaN},    {"gravestonedoji", 10, kNaN},
    {"longleggeddoji", 10, kNaN}, {"invertedhammer", 11, kNaN},   {"darkcloudcover", 11, 0.5},
    {"3whitesoldiers", 12, kNaN}, {"stalledpattern", 12, kNaN},   {"closingmarubozu", 10, kNaN},
    {"kickingbylength", 11, kNaN}, {"separatinglines", 11, kNaN}, {"morningdojistar", 12, 0.3},
    {"eveningdojistar", 12, 0.3}, {"upsidegap2crows", 12, kNaN},  {"identical3crows", 12, kNaN},
    {"gapsidesidewhite", 7, kNaN}, {"concealbabyswall", 13, kNaN}, {"risefall3methods", 14, kNaN},
    {"xsidegap3methods", 2, kNaN},
};

TEST(CandleTable, EveryNameWithItsLookbackAndDefault) {
  // Both sizes are asserted, not just expected, since the last loop indexes the two lists up to 61
  // and would run past a shorter one.
  ASSERT_EQ(std::size(kTableCases), 61u);
  ASSERT_EQ(cd::candle_pattern_names().size(), 61u);
  int with_penetration = 0;
  for (const auto& tc : kTableCases) {
    SCOPED_TRACE(tc.name);
    const auto def = cd::candle_pattern(tc.name);
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->lookback, tc.lookback);
    if (std::isnan(tc.penetration)) {
      EXPECT_TRUE(std::holds_alternative<cd::Plain>(def->kind));
    } else {
      ++with_penetration;
      // A fatal check is needed here: std::get on the next line throws if the variant holds the
      // other kind.
      ASSERT_TRUE(std::holds_alternative<cd::WithPenetration>(def->kind));
      EXPECT_EQ(std::get<cd::WithPenetration>(def->kind).default_penetration, tc.penetration);
    }
  }
  // Guards the table itself, where a default mistyped as kNaN would move its row to the plain
  // branch.
  EXPECT_EQ(with_penetration, 7);
  for (std::size_t e = 0; e < 61; ++e) EXPECT_EQ(cd::candle_pattern_names()[e], kTableCases[e].name);
}

TEST(CandleTable, OnlyExactNamesAreFound) {
  // Near misses by case, by one letter more or less, by a trailing space and by the last letter
  // alone. "abcde" has five letters, a length that no name in the table has.
  const char* misses[] = {"Hammer", "DOJI", "dojis", "doj", "", "abcde", "hammer ", "bullish", "bearish",
                          "xsidegap3methodsx", "risefall3methodz", "cdl_doji"};
  for (const char* m : misses) EXPECT_FALSE(cd::candle_pattern(m).has_value()) << m;
  // A name with an embedded zero byte is not a shorter name.
  EXPECT_FALSE(cd::candle_pattern(std::string_view("doji\0", 5)).has_value());
  EXPECT_FALSE(cd::candle_pattern(std::string(300, 'a')).has_value());
}

TEST(CandleMeasures, RangesShadowsAndFreshAverage) {
  // Bar 2 lacks its open, and bar 3 opens and closes at 5, so its body is zero.
  const std::vector<double> o{10, 12, kNaN, 5};
  const std::vector<double> h{13, 12.5, 8, 9};
  const std::vector<double> l{9, 10, 6, 4};
  const std::vector<double> c{12, 11, 7, 5};
  EXPECT_EQ(cd::range(cd::CandleRange::RealBody, o, h, l, c, 0), 2.0);
  EXPECT_EQ(cd::range(cd::CandleRange::HighLow, o, h, l, c, 1), 2.5);
  // (13 - 12) + (10 - 9) and (12.5 - 12) + (11 - 10)
  EXPECT_EQ(cd::range(cd::CandleRange::Shadows, o, h, l, c, 0), 2.0);
  EXPECT_EQ(cd::range(cd::CandleRange::Shadows, o, h, l, c, 1), 1.5);
  // A missing open: the body is NaN, top and bottom both take the close.
  EXPECT_TRUE(std::isnan(cd::range(cd::CandleRange::RealBody, o, h, l, c, 2)));
  // With 7 as both top and bottom, the shadows are (8 - 7) + (7 - 6) = 2.
  EXPECT_EQ(cd::range(cd::CandleRange::Shadows, o, h, l, c, 2), 2.0);
  EXPECT_EQ(cd::uppershadow(o, h, c, 2), 1.0);
  EXPECT_EQ(cd::uppershadow(o, h, c, 3), 4.0);
  // Past the end of a price: missing, never read.
  EXPECT_TRUE(std::isnan(cd::range(cd::CandleRange::HighLow, o, h, l, c, 4)));
  // Only the high is too short here; open and close both have a bar 1.
  EXPECT_TRUE(std::isnan(cd::uppershadow(o, std::vector<double>{1.0}, c, 1)));

  // ((s / P) * factor) / d over the bars before j; 0.0 before the window fills.
  EXPECT_EQ(cd::candle_average(cd::long_body, o, h, l, c, 3), 0.0);
  const cd::CandleSetting two_bodies{2, 1.0, cd::CandleRange::RealBody};
  // Bodies 2 and 1 give (3 / 2) * 1 = 1.5. Bar 2 itself must stay out of the window, as its NaN
  // body would make the average NaN.
  EXPECT_EQ(cd::candle_average(two_bodies, o, h, l, c, 2), 1.5);
  const cd::CandleSetting two_shadows{2, 1.0, cd::CandleRange::Shadows};
  // Shadows 2 and 1.5 sum to 3.5. The divisor d is 2 for Shadows, which halves the mean to 0.875,
  // while the RealBody and HighLow cases here use 1.
  EXPECT_EQ(cd::candle_average(two_shadows, o, h, l, c, 2), (3.5 / 2.0) / 2.0);
  const cd::CandleSetting near3{3, 0.2, cd::CandleRange::HighLow};
  // The expected value is spelled out in the order of the formula because EXPECT_EQ is exact and
  // 0.2 has no exact binary form; another order could differ in the last bit.
  EXPECT_EQ(cd::candle_average(near3, o, h, l, c, 3), ((0.0 + 4.0 + 2.5 + 2.0) / 3.0) * 0.2);
  // Period 0: the bar itself.
  EXPECT_EQ(cd::candle_average(cd::very_long_shadow, o, h, l, c, 0), 4.0);
  // Bar 1 falls from 12 to 11, and its body counts as 1 whatever the direction.
  EXPECT_EQ(cd::candle_average(cd::long_shadow, o, h, l, c, 1), 1.0);
}

TEST(CandleMeasures, NamedSettings) {
  // Expected values sit beside the setting under test, so a changed constant fails on the field
  // that moved.
  struct Case {
    cd::CandleSetting s;
    std::size_t period;
    double factor;
    cd::CandleRange range;
  };
  const Case cases[] = {
      {cd::long_body, 10, 1.0, cd::CandleRange::RealBody},
      {cd::short_body, 10, 1.0, cd::CandleRange::RealBody},
      {cd::doji_body, 10, 0.1, cd::CandleRange::HighLow},
      {cd::very_short_shadow, 10, 0.1, cd::CandleRange::HighLow},
      {cd::short_shadow, 10, 1.0, cd::CandleRange::Shadows},
      {cd::long_shadow, 0, 1.0, cd::CandleRange::RealBody},
      {cd::very_long_shadow, 0, 2.0, cd::CandleRange::RealBody},
      {cd::near, 5, 0.2, cd::CandleRange::HighLow},
      {cd::far, 5, 0.6, cd::CandleRange::HighLow},
      {cd::equal, 5, 0.05, cd::CandleRange::HighLow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.period, c.period);
    EXPECT_EQ(c.s.factor, c.factor);
    EXPECT_EQ(c.s.range, c.range);
  }
}

}  // namespace
