// Candle recognisers: the weaker and confirmation marks, penetration 0,
// warm-up lengths, missing and infinite prices and short inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compute/indicators/candles.h"
#include "compute/indicators/candles_detail.h"

#include "candle_test_util.h"

namespace {

namespace cd = pelmo::compute::indicators::candles;
using pelmo::core::RowVec;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using pelmo::testutil::Ohlc;

// Ordinary bars: body 1, high-low 5.
Ohlc filled(std::size_t n) {
  Ohlc x;
  for (std::size_t i = 0; i < n; ++i) x.add(100, 102, 97, 101);
  return x;
}

RowVec<double> run(std::string_view name, std::span<const double> o, std::span<const double> h,
                   std::span<const double> l, std::span<const double> c, double pen = kNaN) {
  return pelmo::testutil::run_candle(name, o, h, l, c, pen);
}
RowVec<double> run(std::string_view name, const Ohlc& x, double pen = kNaN) {
  return pelmo::testutil::run_candle(name, x, pen);
}

// A random walk on a quarter grid, so that patterns occur and edges meet.
Ohlc walk(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> gap(-2, 2), step(-8, 8), wick(0, 6);
  Ohlc x;
  double c = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double o = c + gap(rng) * 0.25;
    c = o + step(rng) * 0.25;
    x.add(o, std::max(o, c) + wick(rng) * 0.25, std::min(o, c) - wick(rng) * 0.25, c);
  }
  return x;
}

TEST(CandleEdges, WeakerFormsGiveEighty) {
  struct Case {
    const char* name;
    double o1, h1, l1, c1;  // bar i - 1
    double o, h, l, c;      // bar i
    double want;
  };
  const Case cases[] = {
      // Engulfing with one edge level, with both edges level, and bearish.
      {"engulfing", 101, 102, 99, 100, 100, 102, 99, 101.5, 80},
      {"engulfing", 101, 102, 99, 100, 99.5, 102, 99, 101, 80},
      {"engulfing", 101, 102, 99, 100, 100, 102, 99, 101, 0},
      {"engulfing", 100, 102, 99, 101, 101, 102, 99, 99.5, -80},
      {"engulfing", 100, 102, 99, 101, 101, 102, 99, 100, 0},
      {"engulfing", 100, 102, 99, 101, 101.5, 102, 99, 99.5, -100},
      // Harami with the same top and a higher bottom: 80 against the colour
      // of bar i - 1; a body poking out gives 0 whatever its sign.
      {"harami", 100, 106.5, 99.5, 106, 105, 106.5, 104.5, 106, -80},
      {"harami", 106, 106.5, 99.5, 100, 105, 106.5, 104.5, 106, 80},
      {"harami", 106, 106.5, 99.5, 100, 105.5, 106.5, 104.5, 106.5, 0},
      {"harami", 100, 106.5, 99.5, 106, 100, 101, 99.5, 100.5, -80},
      {"haramicross", 100, 104.5, 99.5, 104, 104, 104.5, 103.5, 104, -80},
      {"haramicross", 104, 104.5, 99.5, 100, 100, 100.5, 99.5, 100, 80},
      {"haramicross", 104, 104.5, 99.5, 100, 101, 101.5, 100.5, 101, 100},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.name << " " << tc.o << " " << tc.c);
    Ohlc x = filled(14);
    x.add(tc.o1, tc.h1, tc.l1, tc.c1);
    x.add(tc.o, tc.h, tc.l, tc.c);
    EXPECT_EQ(run(tc.name, x).back(), tc.want);
  }
}

struct HlcBar {
  double h, l, c;
};

RowVec<double> hikkake(const std::vector<HlcBar>& bars) {
  Ohlc x;
  for (const auto& b : bars) x.add(b.c, b.h, b.l, b.c);
  return run("hikkake", x);
}

void expect_tail(const RowVec<double>& r, std::size_t from, const std::vector<double>& want) {
  ASSERT_EQ(r.size(), from + want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(r[from + k], want[k]) << "bar " << from + k;
}

TEST(CandleEdges, HikkakeConfirmation) {
  const HlcBar mother{10, 0, 5}, inside{9, 1, 5}, bull{8, 0.5, 4}, quiet{8.5, 0.6, 8}, wide{10, 0, 5};
  // Pattern at 5, nothing at 6, a close above the high of bar 4 at 7.
  auto r = hikkake({mother, mother, mother, mother, inside, bull, quiet, {9.75, 7, 9.5}, wide, wide});
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(std::isnan(r[i]));
  expect_tail(r, 5, {100, 0, 200, 0, 0});
  // The same close first at bar 9 is too late.
  r = hikkake({mother, mother, mother, mother, inside, bull, quiet, {9.75, 7, 8}, {9.75, 7, 8.5}, {9.75, 7, 9.5}});
  expect_tail(r, 5, {100, 0, 0, 0, 0});
  // A pattern at bar 2 (before the first output) confirmed at bar 5.
  r = hikkake({mother, inside, bull, quiet, quiet, {9.75, 7, 9.5}, wide});
  expect_tail(r, 5, {200, 0});
  // Confirmed once only.
  r = hikkake({mother, mother, mother, mother, inside, bull, {9.75, 7, 9.5}, {9.75, 7, 9.6}});
  expect_tail(r, 5, {100, 200, 0});
  // A bearish pattern at 7 that also closes above the old pattern's high
  // writes the new pattern; bar 8 confirms it below the low of bar 6.
  r = hikkake({mother, mother, mother, mother, inside, bull, {7.5, 1, 5}, {9.75, 2, 9.5}, {3, 0.25, 0.5}});
  expect_tail(r, 5, {100, 0, -100, -200});
}

TEST(CandleEdges, HikkakeModConfirmation) {
  Ohlc x = filled(14);
  x.add(99, 101, 98, 98.5);
  x.add(99.5, 100.5, 98.5, 99);
  x.add(99, 100, 98, 98.25);
  x.add(99, 101.5, 98, 101);  // closes above the high of bar 15
  const auto r = run("hikkakemod", x);
  expect_tail(r, 14, {0, 0, 100, 200});
}

TEST(CandleEdges, PenetrationZero) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> bars;  // o, h, l, c
    double want;                            // with penetration 0; the default misses
  };
  const Case cases[] = {
      {"morningstar", {{106, 106.5, 99.5, 100}, {99, 99.5, 98, 98.5}, {99, 101, 98.5, 100.5}}, 100},
      {"morningdojistar", {{106, 106.5, 99.5, 100}, {99, 99.5, 98.5, 99}, {99, 101, 98.5, 100.5}}, 100},
      {"eveningstar", {{100, 106.5, 99.5, 106}, {107, 108, 106.5, 107.5}, {107, 107.5, 105, 105.5}}, -100},
      {"eveningdojistar", {{100, 106.5, 99.5, 106}, {107, 107.5, 106.5, 107}, {107, 107.5, 105, 105.5}}, -100},
      {"abandonedbaby", {{106, 106.5, 99.5, 100}, {99, 99.25, 98.5, 99}, {99.5, 101.25, 99.375, 101}}, 100},
      {"darkcloudcover", {{100, 103.5, 99.5, 103}, {104, 104.5, 102, 102.5}}, -100},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Ohlc x = filled(14);
    for (const auto& b : tc.bars) x.add(b[0], b[1], b[2], b[3]);
    EXPECT_EQ(run(tc.name, x, 0.0).back(), tc.want);
    EXPECT_EQ(run(tc.name, x).back(), 0.0);
  }
  // Mat hold at 0 asks for body bottoms below and above the first close.
  Ohlc x = filled(14);
  x.add(100, 105.5, 99.5, 105);
  x.add(107, 107.5, 105.75, 106);
  x.add(104.5, 105.5, 103.5, 104);
  x.add(104, 104.25, 103, 103.5);
  x.add(104, 108.5, 103.75, 108);
  EXPECT_EQ(run("mathold", x).back(), 100.0);
  EXPECT_EQ(run("mathold", x, 0.0).back(), 0.0);
  const auto w = walk(3000, 7);
  for (double v : run("mathold", w, 0.0)) EXPECT_TRUE(std::isnan(v) || v == 0.0);
}

TEST(CandleEdges, WarmUpLengths) {
  const auto x = walk(20, 3);
  for (const auto name : cd::candle_pattern_names()) {
    SCOPED_TRACE(std::string(name));
    const std::size_t lb = cd::candle_pattern(name)->lookback;
    EXPECT_TRUE(run(name, {}, {}, {}, {}).empty());
    for (const std::size_t n : {lb, lb + 1}) {
      const std::span<const double> o(x.o), h(x.h), l(x.l), c(x.c);
      const auto r = run(name, o.first(n), h.first(n), l.first(n), c.first(n));
      ASSERT_EQ(r.size(), n);
      for (std::size_t i = 0; i < lb; ++i) EXPECT_TRUE(std::isnan(r[i])) << i;
      if (n == lb + 1) {
        EXPECT_FALSE(std::isnan(r[lb]));
      }
    }
  }
}

TEST(CandleEdges, ValuesOnARandomWalk) {
  const auto x = walk(20000, 11);
  std::size_t fired = 0;
  for (const auto name : cd::candle_pattern_names()) {
    SCOPED_TRACE(std::string(name));
    const bool weak = name == "engulfing" || name == "harami" || name == "haramicross";
    const bool confirms = name == "hikkake" || name == "hikkakemod";
    const auto r = run(name, x);
    const std::size_t lb = cd::candle_pattern(name)->lookback;
    std::size_t marks = 0;
    for (std::size_t i = lb; i < r.size(); ++i) {
      const double a = std::fabs(r[i]);
      EXPECT_TRUE(a == 0 || a == 100 || (weak && a == 80) || (confirms && a == 200)) << i << " " << r[i];
      marks += a != 0;
    }
    fired += marks > 0;
  }
  // The walk is meant to exercise the patterns, not to find all of them.
  EXPECT_GE(fired, 40u);
}

TEST(CandleEdges, BadRangeLeavesTheTotalsWhenItLeavesTheWindow) {
  // Every bar a doji: 100 from bar 10 on, except while a bad high is in the
  // ten bars before a bar.
  for (const double bad : {kNaN, kInf}) {
    Ohlc x;
    for (int i = 0; i < 40; ++i) x.add(100, 102, 98, 100);
    x.h[12] = bad;
    const auto r = run("doji", x);
    for (std::size_t i = 10; i < 40; ++i) {
      const bool in_window = i >= 13 && i <= 22;
      if (!in_window) {
        EXPECT_EQ(r[i], 100.0) << i;
      } else if (std::isnan(bad)) {
        EXPECT_EQ(r[i], 0.0) << i;
      }
    }
  }
  // A missing high in the body-and-shadow totals of a three-bar pattern:
  // the same fixture fires again once the bar has left the windows.
  Ohlc x;
  for (int i = 0; i < 14; ++i) x.add(100, 102, 97, 101);
  x.h[2] = kNaN;
  x.add(100, 103.25, 99.5, 103);
  x.add(102, 105.25, 101.5, 105);
  x.add(104, 107.25, 103.5, 107);
  EXPECT_EQ(run("3whitesoldiers", x).back(), 100.0);
}

TEST(CandleEdges, ABadTickLeavesNoTraceInTheAverages) {
  // Off the quarter grid, so that sums round: once the bad bar has left
  // every window a mark reads, the marks are those of the series without it.
  Ohlc x = walk(30000, 41);
  for (auto* v : {&x.o, &x.h, &x.l, &x.c})
    for (double& e : *v) e *= 1.1;
  constexpr std::size_t kBad = 1000, kReach = 40;
  for (const bool close_only : {true, false}) {
    Ohlc bad = x;
    bad.c[kBad] = 1e12;
    if (!close_only) bad.h[kBad] = 2e12;
    for (const auto name : cd::candle_pattern_names()) {
      SCOPED_TRACE(std::string(name) + (close_only ? " close" : " close and high"));
      const auto want = run(name, x), got = run(name, bad);
      for (std::size_t i = 0; i < want.size(); ++i) {
        if (i >= kBad && i < kBad + kReach) continue;
        ASSERT_TRUE(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]))) << i;
      }
    }
  }
}

TEST(CandleEdges, TheMarksOfABarDoNotDependOnWhereTheSeriesBegins) {
  // Off the quarter grid, so that sums round, with missing and infinite
  // prices among the bars: a series cut to its last rows (as a windowed
  // frame holds them, or as a live column reads them back from its first
  // new bar) marks every row from its lookback on as the whole series does.
  // No mark reads a bar before its lookback, nor anything the bars before
  // left behind.
  Ohlc x = walk(420, 43);
  for (auto* v : {&x.o, &x.h, &x.l, &x.c})
    for (double& e : *v) e *= 1.1;
  x.h[100] = kNaN;
  x.c[180] = kNaN;
  x.l[250] = kInf;
  x.o[330] = kNaN;
  x.h[331] = -kInf;
  const std::span<const double> o(x.o), h(x.h), l(x.l), c(x.c);
  for (const auto name : cd::candle_pattern_names()) {
    const auto whole = run(name, x);
    const std::size_t lookback = cd::candle_pattern(name)->lookback;
    for (std::size_t cut = 1; cut < c.size(); cut += 3) {
      SCOPED_TRACE(std::string(name) + " cut " + std::to_string(cut));
      const auto tail = run(name, o.subspan(cut), h.subspan(cut), l.subspan(cut), c.subspan(cut));
      for (std::size_t i = lookback; i < tail.size(); ++i)
        ASSERT_TRUE(tail[i] == whole[cut + i] || (std::isnan(tail[i]) && std::isnan(whole[cut + i]))) << i;
    }
  }
}

TEST(CandleEdges, WindowTotalsAreEachWindowsOwnSum) {
  // The ten- and five-value sums by their fixed tree of additions over the
  // window's own values, bit for bit, a spike and an infinite value among
  // them; whatever came before a window leaves nothing in its sums.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 3.0);
  std::vector<double> v(400);
  for (double& e : v) e = u(rng) * 1.1;
  v[100] = 1e12;
  v[200] = kInf;
  namespace dt = cd::detail;
  dt::WindowSums<2, 10> ten;
  dt::WindowSums<1, 5> five;
  const auto tree5 = [&](std::size_t k) {  // the five values up to k
    return ((v[k - 4] + v[k - 3]) + (v[k - 2] + v[k - 1])) + v[k];
  };
  const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  for (std::size_t k = 0; k < v.size(); ++k) {
    const auto t = ten.push({v[k], -v[k]});
    const double f = five.push({v[k]})[0];
    if (k < 14) continue;
    SCOPED_TRACE(k);
    ASSERT_TRUE(same(t[0], tree5(k - 5) + tree5(k)));
    ASSERT_TRUE(same(t[1], -(tree5(k - 5) + tree5(k))));
    ASSERT_TRUE(same(f, tree5(k)));
    for (std::size_t back = 0; back < 5; ++back) ASSERT_TRUE(same(ten.five(back)[0], tree5(k - back)));
  }
}

TEST(CandleEdges, ShortPricesReadAsMissing) {
  const auto x = walk(200, 5);
  const std::span<const double> o(x.o), h(x.h), l(x.l), c(x.c);
  for (const auto name : cd::candle_pattern_names()) {
    SCOPED_TRACE(std::string(name));
    const std::size_t lb = cd::candle_pattern(name)->lookback;
    const auto full = run(name, o, h, l, c);
    // Longer inputs than close: only the bars of close count.
    const auto same = run(name, o, h, l, c.first(150));
    ASSERT_EQ(same.size(), 150u);
    for (std::size_t i = 0; i < 150; ++i) EXPECT_TRUE(same[i] == full[i] || (std::isnan(same[i]) && i < lb));
    // Shorter ones: no reads past their end, a value after the warm-up.
    const auto cut = run(name, o.first(100), h.first(120), l.first(0), c);
    ASSERT_EQ(cut.size(), 200u);
    for (std::size_t i = lb; i < 200; ++i) EXPECT_FALSE(std::isnan(cut[i]));
  }
}

// Straightforward re-statements of some patterns with every average summed
// afresh: on a quarter grid the sums are exact, so running totals must give
// the same bits, and a total read at the wrong bar shows.
struct Ref {
  const Ohlc& x;
  double body(std::size_t j) const { return std::fabs(x.c[j] - x.o[j]); }
  double hl(std::size_t j) const { return x.h[j] - x.l[j]; }
  double top(std::size_t j) const { return std::max(x.o[j], x.c[j]); }
  double bot(std::size_t j) const { return std::min(x.o[j], x.c[j]); }
  double up(std::size_t j) const { return x.h[j] - top(j); }
  double lo(std::size_t j) const { return bot(j) - x.l[j]; }
  bool white(std::size_t j) const { return x.c[j] >= x.o[j]; }
  double col(std::size_t j) const { return white(j) ? 1.0 : -1.0; }
  template <class R>
  double sum(R r, std::size_t period, std::size_t j) const {
    double s = 0.0;
    for (std::size_t k = j - period; k < j; ++k) s += (this->*r)(k);
    return s;
  }
  double lb(std::size_t j) const { return sum(&Ref::body, 10, j) / 10.0; }
  double vs(std::size_t j) const { return (sum(&Ref::hl, 10, j) / 10.0) * 0.1; }
  double nr(std::size_t j) const { return (sum(&Ref::hl, 5, j) / 5.0) * 0.2; }
  double fr(std::size_t j) const { return (sum(&Ref::hl, 5, j) / 5.0) * 0.6; }
  double eq(std::size_t j) const { return (sum(&Ref::hl, 5, j) / 5.0) * 0.05; }
};

TEST(CandleEdges, AveragesAreReadAtTheirBars) {
  const auto x = walk(50000, 23);
  const Ref r{x};
  struct Case {
    const char* name;
    std::function<double(std::size_t)> ref;
  };
  const Case cases[] = {
      {"harami",
       [&](std::size_t i) {
         if (!(r.body(i - 1) > r.lb(i - 1) && r.body(i) <= r.lb(i))) return 0.0;
         if (r.top(i) < r.top(i - 1) && r.bot(i) > r.bot(i - 1)) return -r.col(i - 1) * 100;
         if (r.top(i) <= r.top(i - 1) && r.bot(i) >= r.bot(i - 1)) return -r.col(i - 1) * 80;
         return 0.0;
       }},
      {"morningdojistar",
       [&](std::size_t i) {
         return (!r.white(i - 2) && r.body(i - 2) > r.lb(i - 2) && r.body(i - 1) <= r.vs(i - 1) &&
                 r.top(i - 1) < r.bot(i - 2) && r.white(i) && r.body(i) > r.lb(i) &&
                 x.c[i] > x.c[i - 2] + 0.3 * r.body(i - 2))
                    ? 100.0
                    : 0.0;
       }},
      {"hammer",
       [&](std::size_t i) {
         return (r.body(i) < r.lb(i) && r.up(i) < r.vs(i) && r.lo(i) > r.body(i) &&
                 r.bot(i) <= x.l[i - 1] + r.nr(i - 1))
                    ? 100.0
                    : 0.0;
       }},
      {"hangingman",
       [&](std::size_t i) {
         return (r.body(i) < r.sum(&Ref::body, 10, i) * 0.1 && r.lo(i) > r.body(i) &&
                 r.up(i) < r.sum(&Ref::hl, 10, i) * 0.01 &&
                 r.bot(i) >= r.sum(&Ref::hl, 5, i - 1) * (-0.04) + x.h[i - 1])
                    ? -100.0
                    : 0.0;
       }},
      {"separatinglines",
       [&](std::size_t i) {
         if (!(r.col(i - 1) == -r.col(i) && x.o[i] >= x.o[i - 1] - r.eq(i - 1) &&
               x.o[i] <= x.o[i - 1] + r.eq(i - 1) && r.body(i) > r.lb(i)))
           return 0.0;
         return (r.white(i) ? r.lo(i) < r.vs(i) : r.up(i) < r.vs(i)) ? r.col(i) * 100 : 0.0;
       }},
      {"3whitesoldiers",
       [&](std::size_t i) {
         return (r.white(i - 2) && r.white(i - 1) && r.white(i) && r.up(i - 2) < r.vs(i - 2) &&
                 r.up(i - 1) < r.vs(i - 1) && r.up(i) < r.vs(i) && x.c[i] > x.c[i - 1] && x.c[i - 1] > x.c[i - 2] &&
                 x.o[i - 1] > x.o[i - 2] && x.o[i - 1] <= x.c[i - 2] + r.nr(i - 2) && x.o[i] > x.o[i - 1] &&
                 x.o[i] <= x.c[i - 1] + r.nr(i - 1) && r.body(i - 1) > r.body(i - 2) - r.fr(i - 2) &&
                 r.body(i) > r.body(i - 1) - r.fr(i - 1) && r.body(i) > r.lb(i))
                    ? 100.0
                    : 0.0;
       }},
      {"3linestrike",
       [&](std::size_t i) {
         const double n3 = r.sum(&Ref::hl, 5, i - 3) * 0.04, n2 = r.sum(&Ref::hl, 5, i - 2) * 0.04;
         if (!(r.col(i - 3) == r.col(i - 2) && r.col(i - 2) == r.col(i - 1) && r.col(i) == -r.col(i - 1) &&
               r.bot(i - 3) - n3 <= x.o[i - 2] && x.o[i - 2] <= r.top(i - 3) + n3 &&
               r.bot(i - 2) - n2 <= x.o[i - 1] && x.o[i - 1] <= n2 + r.top(i - 2)))
           return 0.0;
         if (r.white(i - 1))
           return (x.c[i - 3] < x.c[i - 2] && x.c[i - 2] < x.c[i - 1] && x.o[i] > x.c[i - 1] && x.c[i] < x.o[i - 3])
                      ? 100.0
                      : 0.0;
         return (x.c[i - 3] > x.c[i - 2] && x.c[i - 2] > x.c[i - 1] && x.o[i] < x.c[i - 1] && x.c[i] > x.o[i - 3])
                    ? -100.0
                    : 0.0;
       }},
      {"tasukigap",
       [&](std::size_t i) {
         const double o = x.o[i], c = x.c[i], o1 = x.o[i - 1], c1 = x.c[i - 1];
         const bool upg = r.bot(i - 1) > r.top(i - 2) && r.white(i - 1) && !r.white(i) && o < c1 && o > o1 &&
                          c < o1 && c > r.top(i - 2);
         const bool dng = r.top(i - 1) < r.bot(i - 2) && !r.white(i - 1) && r.white(i) && o < o1 && o > c1 &&
                          c > o1 && c < r.bot(i - 2);
         return ((upg || dng) && std::fabs(r.body(i - 1) - r.body(i)) < r.sum(&Ref::hl, 5, i - 1) * 0.04)
                    ? r.col(i - 1) * 100
                    : 0.0;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = run(tc.name, x);
    const std::size_t lb = cd::candle_pattern(tc.name)->lookback;
    std::size_t marks = 0;
    for (std::size_t i = lb; i < got.size(); ++i) {
      const double want = tc.ref(i);
      ASSERT_EQ(got[i], want) << "bar " << i;
      marks += want != 0;
    }
    EXPECT_GT(marks, 3u) << marks;
  }
}

}  // namespace
