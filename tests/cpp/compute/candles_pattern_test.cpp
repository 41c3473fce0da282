// The 61 candle recognisers on hand-made fixtures: fourteen ordinary bars,
// then the pattern's bars. Each pattern fires on one fixture with its exact
// value and misses on a second that breaks one condition, mostly at the
// boundary of a strict or inclusive comparison.
//
// The ordinary bar (open 100, high 102, low 97, close 101) gives averages
// that are exact in binary: long body 1, doji / very short shadow 0.5,
// short shadow 2, near 1, far 3, equal 0.25.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compute/indicators/candles.h"

#include "candle_test_util.h"

namespace {

namespace cd = pelmo::compute::indicators::candles;

struct Bar {
  double o, h, l, c;
};
constexpr Bar kFill{100, 102, 97, 101};
constexpr std::size_t kFills = 14;

using pelmo::testutil::Ohlc;

Ohlc with_fill(const std::vector<Bar>& bars, std::size_t fills = kFills) {
  Ohlc x;
  for (std::size_t i = 0; i < fills + bars.size(); ++i) {
    const Bar b = i < fills ? kFill : bars[i - fills];
    x.add(b.o, b.h, b.l, b.c);
  }
  return x;
}

struct PatternCase {
  const char* name;
  std::vector<Bar> hit;
  double want;
  std::vector<Bar> miss;
};

const PatternCase kCases[] = {
    // One bar (averages of ordinary bars only).
    {"doji", {{100, 102, 98, 100.5}}, 100, {{100, 102, 98, 100.75}}},  // body = doji average fires
    {"marubozu", {{103, 103.25, 99.75, 100}}, -100, {{100, 103.5, 99.75, 103}}},  // upper = 0.5
    {"closingmarubozu", {{100, 103.25, 98, 103}}, 100, {{100, 101.25, 98, 101}}},  // body = long average
    {"longline", {{100, 104, 99, 103}}, 100, {{100, 104, 98, 103}}},               // lower = short shadow
    {"shortline", {{100.5, 101, 99.5, 100}}, -100, {{101, 101.5, 99.5, 100}}},     // body = average
    {"highwave", {{100, 102, 98, 100.5}}, 100, {{100, 101.5, 98, 100.5}}},          // upper = 2 x body
    {"spinningtop", {{100.5, 101.5, 99, 100}}, -100, {{100.5, 101, 99, 100}}},      // upper = body
    {"dragonflydoji", {{100, 100.25, 98, 100}}, 100, {{100, 100.5, 98, 100}}},      // upper = average
    {"gravestonedoji", {{100, 102, 99.75, 100}}, 100, {{100, 102, 99.5, 100}}},     // lower = average
    {"longleggeddoji", {{100, 101, 99, 100.25}}, 100, {{100, 100, 100, 100}}},      // no shadow beyond 0
    {"rickshawman", {{101, 102, 98, 101}}, 100, {{101.25, 102, 98, 101.25}}},       // bottom = near + mid
    {"belthold", {{100, 103, 99.75, 102.5}}, 100, {{100, 103, 99.5, 102.5}}},       // lower = average
    {"hammer", {{98, 98.5, 96, 98.5}}, 100, {{97.5, 98, 97, 98}}},                  // lower = body
    {"hangingman", {{101, 101.75, 99, 101.5}}, -100, {{100.75, 101.5, 99, 101.25}}},  // bottom = high - near
    {"invertedhammer", {{99, 100.5, 98.25, 98.5}}, 100, {{99.5, 101.5, 99.25, 100}}},  // top = prev bottom
    {"shootingstar", {{101.5, 103, 101.25, 102}}, -100, {{101, 103, 100.75, 101.5}}},  // bottom = prev top
    {"takuri", {{100, 100.25, 98, 100.25}}, 100, {{100, 100.5, 99, 100.5}}},        // lower = 2 x body
    // Two bars.
    {"engulfing", {{101, 102, 99, 100}, {99.5, 102, 99, 101.5}}, 100, {{101, 102, 99, 100}, {100, 102, 99, 101}}},
    {"darkcloudcover",
     {{100, 103.5, 99.5, 103}, {104, 104.5, 100.5, 101}},
     -100,
     {{100, 103.5, 99.5, 103}, {104, 104.5, 101, 101.5}}},  // close = midpoint
    {"harami",
     {{100, 106.5, 99.5, 106}, {102, 104, 101.5, 103.5}},  // body = short average (inclusive)
     -100,
     {{100, 106.5, 99.5, 106}, {102, 104, 101.5, 103.75}}},
    {"haramicross",
     {{100, 104.5, 99.5, 104}, {102, 102.5, 101.5, 102}},
     -100,
     {{100, 104.5, 99.5, 104}, {102, 103, 101.5, 102.75}}},
    {"piercing",
     {{104, 104.5, 99.5, 100}, {99, 103.5, 98.5, 103}},
     100,
     {{104, 104.5, 99.5, 100}, {99, 102.5, 98.5, 102}}},  // close = midpoint
    {"dojistar",
     {{100, 104.5, 99.5, 104}, {104.5, 105, 104.25, 104.5}},
     -100,
     {{100, 104.5, 99.5, 104}, {104, 104.5, 103.75, 104}}},  // no body gap
    {"homingpigeon",
     {{106, 106.5, 99.5, 100}, {103, 103.5, 101, 101.5}},  // body = short average (inclusive)
     100,
     {{106, 106.5, 99.5, 100}, {103, 103.5, 101, 101.25}}},
    {"matchinglow",
     {{101, 102, 97, 100}, {100.5, 101, 99, 100.25}},  // close = previous close + equal
     100,
     {{101, 102, 97, 100}, {101, 101.5, 99, 100.5}}},
    {"inneck",
     {{104, 104.5, 99.5, 100}, {99, 100.5, 98.5, 100.25}},
     -100,
     {{104, 104.5, 99.5, 100}, {99, 100.75, 98.5, 100.5}}},
    {"onneck",
     {{104, 104.5, 99.5, 100}, {99, 99.75, 98.5, 99.75}},
     -100,
     {{104, 104.5, 99.5, 100}, {99, 100.25, 98.5, 100}}},
    {"thrusting",
     {{104, 104.5, 99.5, 100}, {99, 102.25, 98.5, 102}},  // close = midpoint (inclusive)
     -100,
     {{104, 104.5, 99.5, 100}, {99, 100.5, 98.5, 100.25}}},  // close = previous close + equal
    {"kicking",
     {{104, 104.25, 99.75, 100}, {105, 109.25, 104.75, 109}},
     100,
     {{104, 104.25, 99.75, 100}, {104.5, 108.75, 104.25, 108.5}}},  // low = previous high
    {"kickingbylength",
     {{104, 104.25, 99.75, 100}, {105, 109.25, 104.75, 109}},  // equal bodies: colour of bar i - 1
     -100,
     {{104, 104.25, 99.75, 100}, {104.5, 108.75, 104.25, 108.5}}},
    {"separatinglines",
     {{101, 101.5, 96.5, 99}, {101, 104.5, 100.75, 104}},
     100,
     {{101, 101.5, 96.5, 99}, {101.5, 104.5, 101.25, 104}}},
    {"counterattack",
     {{104, 104.5, 99.5, 100}, {97, 100.5, 96.5, 100.25}},
     100,
     {{104, 104.5, 99.5, 100}, {97, 100.75, 96.5, 100.5}}},
    // Three bars.
    {"morningstar",
     {{106, 106.5, 99.5, 100}, {99, 99.5, 98, 98.5}, {99.5, 103, 99, 102.5}},
     100,
     {{106, 106.5, 99.5, 100}, {100, 100.5, 98.5, 99.5}, {99.5, 103, 99, 102.5}}},  // top = previous bottom
    {"eveningstar",
     {{100, 106.5, 99.5, 106}, {107, 108, 106.5, 107.5}, {107, 107.5, 103, 104}},
     -100,
     {{100, 106.5, 99.5, 106}, {106, 107.5, 105.5, 106.5}, {107, 107.5, 103, 104}}},
    {"morningdojistar",
     {{106, 106.5, 99.5, 100}, {99, 99.5, 98.5, 99}, {99.5, 103, 99, 102.5}},
     100,
     {{106, 106.5, 99.5, 100}, {99, 99.5, 98, 98.25}, {99.5, 103, 99, 102.5}}},
    {"eveningdojistar",
     {{100, 106.5, 99.5, 106}, {107, 107.5, 106.5, 107}, {107, 107.5, 103, 104}},
     -100,
     {{100, 106.5, 99.5, 106}, {107, 108, 106.5, 107.75}, {107, 107.5, 103, 104}}},
    {"abandonedbaby",
     {{106, 106.5, 99.5, 100}, {99, 99.25, 98.5, 99}, {100, 103, 99.5, 102.5}},
     100,
     {{106, 106.5, 99.5, 100}, {99, 99.25, 98.5, 99}, {100, 103, 99.25, 102.5}}},  // low = previous high
    {"3inside",
     {{100, 106.5, 99.5, 106}, {102, 104, 101.5, 103.5}, {103, 103.5, 99, 99.5}},
     -100,
     {{100, 106.5, 99.5, 106}, {102, 104, 101.5, 103.5}, {103, 103.5, 99.5, 100}}},
    {"3outside",
     {{101, 102, 99, 100}, {99.5, 102, 99, 101.5}, {101.5, 102.5, 101, 102}},
     100,
     {{101, 102, 99, 100}, {99.5, 102, 99, 101.5}, {101.5, 102.5, 101, 101.5}}},
    {"3whitesoldiers",
     {{100, 103.25, 99.5, 103}, {102, 105.25, 101.5, 105}, {104, 107.25, 103.5, 107}},
     100,
     {{100, 103.25, 99.5, 103}, {102, 105.25, 101.5, 105}, {102, 107.25, 101.5, 107}}},  // open = prev open
    {"3blackcrows",
     {{101.5, 101.75, 99, 99.25}, {100.5, 100.75, 97.75, 98}, {99.5, 99.75, 96.75, 97}},
     -100,
     {{101.5, 101.75, 99, 99.25}, {100.5, 100.75, 97.75, 98}, {98, 98.25, 96.75, 97}}},  // open = prev close
    {"2crows",
     {{100, 106.5, 99.5, 106}, {109, 109.5, 107, 107.5}, {108, 108.5, 102.5, 103}},
     -100,
     {{100, 106.5, 99.5, 106}, {109, 109.5, 107, 107.5}, {108, 108.5, 105.5, 106}}},
    {"upsidegap2crows",
     {{100, 106.5, 99.5, 106}, {108, 108.5, 106.5, 107}, {108.5, 109, 106, 106.5}},
     -100,
     {{100, 106.5, 99.5, 106}, {108, 108.5, 106.5, 107}, {108.5, 109, 105.5, 106}}},
    {"advanceblock",
     {{100, 104, 99.5, 103}, {102, 105.5, 101.5, 104.5}, {103.5, 107, 103, 105}},
     -100,
     {{100, 104, 99.5, 103}, {102, 105.5, 101.5, 104.5}, {102, 107, 101.5, 105}}},
    {"stalledpattern",
     {{100, 103.25, 99.5, 103}, {102.5, 105.75, 102, 105.5}, {105.5, 106.5, 105, 106}},
     -100,
     {{100, 103.25, 99.5, 103}, {102.5, 105.75, 102, 105.5}, {105, 106, 104.5, 105.5}}},
    {"identical3crows",
     {{106, 106.5, 102.75, 103}, {103, 103.25, 99.75, 100}, {100, 100.25, 96.75, 97}},
     -100,
     {{106, 106.5, 102.75, 103}, {103.5, 103.75, 99.75, 100}, {100, 100.25, 96.75, 97}}},
    {"sticksandwich",
     {{102, 102.5, 99.5, 100}, {100.5, 103, 100.25, 102.5}, {102.5, 103, 99.5, 100.25}},
     100,
     {{102, 102.5, 99.5, 100}, {100.5, 103, 100.25, 102.5}, {102.5, 103, 100, 100.5}}},
    {"tristar",
     {{100, 101, 99, 100}, {101, 101.5, 100.5, 101}, {100.5, 101, 100, 100.5}},
     -100,
     {{100, 101, 99, 100}, {101, 101.5, 100.5, 101}, {101, 101.5, 100.5, 101}}},
    {"unique3river",
     {{106, 106.5, 99.5, 100}, {102, 102.5, 98, 101}, {99, 99.75, 98.75, 99.5}},
     100,
     {{106, 106.5, 99.5, 100}, {102, 102.5, 98, 101}, {98, 98.75, 97.75, 98.5}}},  // open = previous low
    {"gapsidesidewhite",
     {{100, 101.5, 99.5, 101}, {102, 103.5, 101.75, 103}, {102, 103.25, 101.75, 103}},
     100,
     {{100, 101.5, 99.5, 101}, {102, 103.5, 101.75, 103}, {102.25, 103.5, 102, 103.25}}},
    {"tasukigap",
     {{100, 101.5, 99.5, 101}, {102, 104.5, 101.75, 104}, {103.5, 103.75, 101, 101.5}},
     100,
     {{100, 101.5, 99.5, 101}, {102, 104.5, 101.75, 104}, {103.5, 103.75, 100.75, 101}}},  // close = gap edge
    {"3starsinsouth",
     {{104, 104.5, 96, 101}, {103, 103.5, 99, 101.5}, {101, 101.25, 99.75, 100}},
     100,
     {{104, 104.5, 96, 101}, {103, 103.5, 99, 101.5}, {100.25, 100.5, 99, 99.25}}},  // low = previous low
    // Four or more bars.
    {"3linestrike",
     {{100, 102.5, 99.5, 102}, {101, 103.5, 100.5, 103}, {102, 104.5, 101.5, 104}, {105, 105.5, 99, 99.5}},
     100,
     {{100, 102.5, 99.5, 102}, {101, 103.5, 100.5, 103}, {102, 104.5, 101.5, 104}, {105, 105.5, 99.5, 100}}},
    {"breakaway",
     {{100, 103.5, 99.5, 103},
      {104, 105.5, 103.75, 105},
      {105.5, 106.5, 104.5, 106},
      {106, 107.5, 105.5, 107},
      {106.5, 107, 103, 103.5}},
     -100,
     {{100, 103.5, 99.5, 103},
      {104, 105.5, 103.75, 105},
      {105.5, 106.5, 104.5, 106},
      {106, 107.5, 105.5, 107},
      {106.5, 107, 103.5, 104}}},
    {"concealbabyswall",
     {{104, 104.25, 99.75, 100}, {100, 100.25, 96.75, 97}, {96, 98, 95, 95.5}, {99, 99.5, 94, 94.5}},
     100,
     {{104, 104.25, 99.75, 100}, {100, 100.25, 96.75, 97}, {96, 98, 95, 95.5}, {97.5, 98, 94, 94.5}}},
    {"hikkake", {{100, 101, 98, 100.5}, {99, 100, 97.5, 98}}, 100, {{100, 101, 98, 100.5}, {99, 100, 98, 99}}},
    {"hikkakemod",
     {{99, 101, 98, 98.5}, {99.5, 100.5, 98.5, 99}, {99, 100, 98, 98.25}},
     100,
     {{99, 101, 98, 99.25}, {99.5, 100.5, 98.5, 99}, {99, 100, 98, 98.25}}},  // close not near the low
    {"ladderbottom",
     {{106, 106.5, 102.5, 103},
      {105, 105.5, 101.5, 102},
      {104, 104.5, 100.5, 101},
      {100.5, 101.5, 99.5, 100},
      {101, 102.5, 100.5, 102}},
     100,
     {{106, 106.5, 102.5, 103},
      {105, 105.5, 101.5, 102},
      {104, 104.5, 100.5, 101},
      {100.5, 101.5, 99.5, 100},
      {101, 102, 100.5, 101.5}}},  // close = previous high
    {"mathold",
     {{100, 105.5, 99.5, 105},
      {107, 107.5, 105.75, 106},
      {104.5, 105.5, 103.5, 104},
      {104, 104.25, 103, 103.5},
      {104, 108.5, 103.75, 108}},
     100,
     {{100, 105.5, 99.5, 105},
      {107, 107.5, 105.75, 106},
      {104.5, 105.5, 103.5, 104},
      {104, 104.25, 103, 103.5},
      {104, 107.75, 103.75, 107.5}}},  // close = highest high
    {"risefall3methods",
     {{100, 105.5, 99.5, 105},
      {104.5, 105, 103.5, 104},
      {104, 104.5, 103, 103.5},
      {103.5, 104, 102.5, 103},
      {103.5, 106.5, 103, 106}},
     100,
     {{100, 105.5, 99.5, 105},
      {104.5, 105, 103.5, 104},
      {104, 104.5, 103, 103.5},
      {103.5, 104, 102.5, 103},
      {103.5, 105.5, 103, 105}}},  // close = first close
    {"xsidegap3methods",
     {{100, 101.5, 99.5, 101}, {102, 103.5, 101.5, 103}, {102.5, 103, 100, 100.5}},
     100,
     {{100, 101.5, 99.5, 101}, {102, 103.5, 101.5, 103}, {102.5, 103, 100.5, 101}}},  // close = body top
};

TEST(CandlePatterns, EachFiresAndMisses) {
  ASSERT_EQ(std::size(kCases), 61u);
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const auto def = cd::candle_pattern(tc.name);
    ASSERT_TRUE(def.has_value());
    for (const bool hit : {true, false}) {
      const auto x = with_fill(hit ? tc.hit : tc.miss);
      const auto r = pelmo::testutil::run_candle(tc.name, x);
      ASSERT_EQ(r.size(), x.c.size());
      for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(std::isnan(r[i]), i < def->lookback) << i;
      }
      EXPECT_EQ(r.back(), hit ? tc.want : 0.0) << (hit ? "hit" : "miss");
    }
  }
}

TEST(CandlePatterns, AMarkReadsTheBarsOfItsLookbackAlone) {
  // Every fixture one after the other, so that each pattern fires at least
  // once among bars of every kind. Run over the bars from its lookback
  // before a marked bar on (as a live column reads them back), a pattern
  // marks that bar and the next ones as over the whole series: no mark
  // reads a bar before its lookback.
  std::vector<Bar> bars;
  for (const auto& tc : kCases) {
    bars.insert(bars.end(), kFills, kFill);
    bars.insert(bars.end(), tc.hit.begin(), tc.hit.end());
    bars.insert(bars.end(), tc.miss.begin(), tc.miss.end());
  }
  const auto x = with_fill(bars, 0);
  const std::span<const double> o(x.o), h(x.h), l(x.l), c(x.c);
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const std::size_t lookback = cd::candle_pattern(tc.name)->lookback;
    const auto whole = pelmo::testutil::run_candle(tc.name, x);
    std::size_t marks = 0;
    for (std::size_t r = lookback; r < whole.size(); ++r) {
      if (whole[r] == 0.0) continue;
      ++marks;
      for (std::size_t back = 0; back < 3 && back + lookback <= r; ++back) {
        const std::size_t cut = r - lookback - back, end = std::min(whole.size(), r + 4);
        const auto part = pelmo::testutil::run_candle(tc.name, o.subspan(cut, end - cut), h.subspan(cut, end - cut),
                                                      l.subspan(cut, end - cut), c.subspan(cut, end - cut));
        for (std::size_t i = lookback; i < part.size(); ++i) ASSERT_EQ(part[i], whole[cut + i]) << "bar " << cut + i;
      }
    }
    EXPECT_GT(marks, 0u);
  }
}

}  // namespace
