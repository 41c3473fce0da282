// The spreads' walk on prices built to break it: one-tick and bad prints
// on any set of block positions (the rows the walk reads its centres from
// among them), at any period and phase. Every block reads its rows a bounded
// number of times, the one-row step a bounded number of times its window,
// every window reads its variance within a few ulps of its exact value, and
// the batch, every continuation and the one-row step give the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "compute/window_blocks.h"
#include "test_rng.h"

namespace blocks = pelmo::compute::blocks;

namespace {

using test_rng::Rng;

// The gap between x and the next double away from 0.
double ulp_of(double x) {
  const double a = std::fabs(x);
  return std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
}

// Prices at `level` (a walk of tick steps, or stuck), with prints `size`
// ticks off on the block positions of `marks` of every block (blocks of p
// from row 0), or of random blocks. A tick of 1/64: every price and every
// difference of two is exact, so the exact variance is one of integers.
constexpr double kTick = 1.0 / 64.0;
struct Prices {
  std::vector<double> x;
};

Prices make(std::size_t n, std::size_t p, double level, double size, bool walk, const std::vector<std::size_t>& marks,
            bool every, Rng& rng) {
  Prices d;
  double v = level;
  for (std::size_t i = 0; i < n; ++i) {
    if (walk) v += std::round(rng.normal()) * kTick;
    const bool block = every || rng.unit() < 0.5;
    const bool mark = block && std::find(marks.begin(), marks.end(), i % p) != marks.end();
    d.x.push_back(mark ? v + size * kTick : v);
  }
  return d;
}

// The variance of rows [from, n) (blocks from row 0), counting the rows read.
std::vector<double> batch(const Prices& d, std::size_t p, std::size_t from, std::size_t& reads) {
  std::vector<double> out(d.x.size() - from);
  const auto load = [&](std::size_t r) {
    ++reads;
    return d.x.at(r);  // a row outside the frame throws
  };
  const blocks::SpreadBounds b(p);
  blocks::SpreadScratch sc(p);
  blocks::walk_spread(load, p, from, d.x.size(), blocks::phase_of(from, 0, blocks::cycle_rows(p)), sc, [&](const blocks::SpreadRun& run) {
    double* o = out.data() + (run.row - from);
    blocks::finish_spreads(
        load, p, run, b, sc, [&](const blocks::SpreadRun& r) { return blocks::variance(r, b, out.data() + (r.row - from)); },
        [&](std::size_t t, const blocks::Spread& s) { o[t] = blocks::variance_in_unit(s); });
  });
  return out;
}

// The exact variance of the window ending at row i, rounded once: its
// deviations from the window's first value are whole ticks, summed exactly
// in integers.
double exact_variance(const Prices& d, std::size_t p, std::size_t i) {
  const double base = d.x[i + 1 - p];
  long double s = 0, q = 0;
  std::int64_t cs = 0;
  __int128 cq = 0;
  for (std::size_t r = i + 1 - p; r <= i; ++r) {
    const auto c = static_cast<std::int64_t>(std::llround((d.x[r] - base) / kTick));
    cs += c;
    cq += static_cast<__int128>(c) * c;
  }
  // p * sum c^2 - (sum c)^2, over p^2, in ticks squared.
  const __int128 num = static_cast<__int128>(p) * cq - static_cast<__int128>(cs) * cs;
  s = static_cast<long double>(num);
  q = static_cast<long double>(p) * static_cast<long double>(p) * 4096.0L;
  return static_cast<double>(s / q);
}

TEST(SpreadWalk, TicksOnAnyBlockPositionsCostBoundedPassesAndKeepTheirDigits) {
  Rng rng{17};
  std::size_t cases = 0;
  for (const std::size_t p : {2, 3, 4, 5, 7, 14, 15, 16, 17, 40, 101, 390}) {
    // The rows the walk reads its centres from, and their neighbours: the
    // block's first, its other values, and the block positions where its
    // groups' windows and the rows they share begin and end.
    std::vector<std::size_t> pool = {0, 1, 2, 3, p - 3, p - 2, p - 1};
    for (std::size_t g = 1; g <= blocks::kCycleBlocks; ++g)
      for (const std::size_t at : {blocks::group_start(p, g) % p, (blocks::group_start(p, g) + 1) % p})
        for (const std::size_t m : {at, at + p - 1, at + 1}) pool.push_back(m % p);
    for (auto& m : pool) m = std::min(m, p - 1);
    for (int draw = 0; draw < 24; ++draw) {
      std::vector<std::size_t> marks;
      for (const std::size_t m : pool)
        if (rng.unit() < 0.4) marks.push_back(m);
      for (int r = 0; r < 2; ++r) marks.push_back(static_cast<std::size_t>(rng.unit() * static_cast<double>(p)));
      const double level = draw % 3 == 0 ? 100.0 : draw % 3 == 1 ? 1e4 : 1e8;
      const double size = draw % 4 == 0 ? 1e5 : 1.0;
      const Prices d = make(6 * p + 5, p, level, size, draw % 2 == 0, marks, draw % 5 != 0, rng);
      const std::size_t n = d.x.size();
      std::size_t reads = 0;
      const auto whole = batch(d, p, p - 1, reads);
      // At most seven reads of a row (spread_walk.h: two passes about the
      // shift, two about the other values, and the groups' chains), and a
      // few a block besides.
      EXPECT_LE(reads, 7 * n + 8 * (n / p + 1)) << "p " << p << " draw " << draw;
      bool carried = false;  // the live bar's hint, carried from row to row
      for (std::size_t i = p - 1; i < n; ++i) {
        const double want = exact_variance(d, p, i), got = whole[i - (p - 1)];
        // Sums about a centre within 4 deviations of the mean lose at most
        // 4 bits (11 ulps measured).
        EXPECT_LE(std::fabs(got - want), 32.0 * ulp_of(want))
            << "p " << p << " draw " << draw << " row " << i;
        std::size_t step_reads = 0;
        const auto load = [&](std::size_t r) {
          ++step_reads;
          EXPECT_TRUE(r + p > i && r <= i) << "a row outside the window";
          return d.x.at(r);
        };
        const blocks::Spread step = blocks::spread_at(load, p, i, blocks::phase_of(i, 0, blocks::cycle_rows(p)));
        const double one = blocks::variance_in_unit(step);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(one), std::bit_cast<std::uint64_t>(got)) << "p " << p << " row " << i;
        // Its sums about the shift, the other value and the group's centre
        // at most (the group's read some 1 + 1/4 times).
        EXPECT_LE(step_reads, 3 * p + p / 4 + 8);
        // The live bar's copy (AVX2 where the processor has it) adds alike,
        // whatever its hint says.
        const blocks::Spread wide =
            blocks::spread_at_rows(d.x.data(), p, i, blocks::phase_of(i, 0, blocks::cycle_rows(p)), carried);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(blocks::variance_in_unit(wide)), std::bit_cast<std::uint64_t>(got))
            << "p " << p << " row " << i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(wide.mean), std::bit_cast<std::uint64_t>(step.mean))
            << "p " << p << " row " << i;
        bool hinted = true;
        step_reads = 0;
        const blocks::Spread first = blocks::spread_at(load, p, i, blocks::phase_of(i, 0, blocks::cycle_rows(p)), hinted);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(blocks::variance_in_unit(first)), std::bit_cast<std::uint64_t>(got))
            << "p " << p << " row " << i;
        EXPECT_LE(step_reads, 4 * p + p / 2 + 8);
      }
      for (const std::size_t from : {p, p + 1, 2 * p - 1, 3 * p + p / 2, 4 * p + 1}) {
        std::size_t more = 0;
        const auto rest = batch(d, p, from, more);
        for (std::size_t i = from; i < n; ++i)
          EXPECT_EQ(std::bit_cast<std::uint64_t>(rest[i - from]), std::bit_cast<std::uint64_t>(whole[i - (p - 1)]))
              << "p " << p << " from " << from << " row " << i;
      }
      ++cases;
    }
  }
  EXPECT_GT(cases, 200u);
}

// The test that tells a window's choice from its sums about its other
// value alone never says "surely" where sums about the shift, however their
// additions run, would not lean, hold their squares and leave the other
// value's sums to the window: shifts drawn at 15 (1 + e) variances from the
// mean, e down to 1e-12 on either side of the lean bound, at any level.
TEST(SpreadWalk, TheSureTestNeverTellsAWindowTheWalkWouldNotTake) {
  Rng rng{29};
  std::size_t sure_far = 0, far = 0;
  for (int draw = 0; draw < 6000; ++draw) {
    const std::size_t p = 3 + static_cast<std::size_t>(rng.unit() * (draw % 3 == 0 ? 2000.0 : 60.0));
    const double levels[] = {1.0, 100.0, 1e8, 0x1p-500, 0x1p600, -3e4};
    const double level = levels[draw % 6], spread = level * (draw % 2 == 0 ? 1e-3 : 1e-9);
    std::vector<double> x(p);
    for (auto& v : x) v = level + spread * std::round(rng.normal() * 64.0);
    long double mean = 0, var = 0;
    for (const double v : x) mean += v;
    mean /= static_cast<long double>(p);
    for (const double v : x) var += (v - mean) * (v - mean);
    var /= static_cast<long double>(p);
    if (var == 0) continue;
    const double e = (rng.unit() < 0.5 ? -1.0 : 1.0) * std::pow(10.0, -12.0 + 11.0 * rng.unit());
    const double side = rng.unit() < 0.5 ? -1.0 : 1.0;
    const double k = static_cast<double>(mean + side * std::sqrt(15.0L * (1.0L + e) * var));
    const double c = x[static_cast<std::size_t>(rng.unit() * static_cast<double>(p))];
    const blocks::SpreadBounds b(p);
    const blocks::SureBounds sure(b);
    // The sums about c in row order, and about k in row order and backwards.
    blocks::Deviations<double> about_c, forwards, backwards;
    for (std::size_t i = 0; i < p; ++i) {
      about_c.add(x[i], c);
      forwards.add(x[i], k);
      backwards.add(x[p - 1 - i], k);
    }
    const bool told = blocks::takes_other_surely(about_c.s, about_c.q, k - c, b, sure);
    if (e > 1e-6 && blocks::other_holds(forwards.q, about_c.s, about_c.q, b)) {
      ++far;
      sure_far += told ? 1 : 0;
    }
    if (!told) continue;
    for (const auto& w : {forwards, backwards}) {
      EXPECT_TRUE(blocks::leans(w.s, w.q, b) && blocks::finite_sums(w.s)) << "p " << p << " e " << e;
      EXPECT_TRUE(blocks::other_holds(w.q, about_c.s, about_c.q, b)) << "p " << p << " e " << e;
    }
  }
  // Beyond a millionth of the bound the test tells nearly every window.
  EXPECT_GT(sure_far, far * 9 / 10);
}

// The test of a run of windows at once says yes only where the test of each
// window does, for both values a group's windows are told about: runs of
// sums drawn about the lean bound, at any level, some holding a window that
// no test may tell.
TEST(SpreadWalk, TheRunTestTellsNoWindowTheWindowTestWouldNot) {
  Rng rng{31};
  std::size_t told = 0;
  for (int draw = 0; draw < 4000; ++draw) {
    const std::size_t p = 3 + static_cast<std::size_t>(rng.unit() * 500.0);
    const blocks::SpreadBounds b(p);
    const blocks::SureBounds sure(b);
    const double scale = std::ldexp(1.0, static_cast<int>(rng.unit() * 1000.0) - 500);
    const double pf = static_cast<double>(p), var = scale * scale;
    // Runs of sums of windows whose mean lies m from the centre, variance var.
    std::vector<double> s(1 + static_cast<std::size_t>(rng.unit() * 70.0)), q(s.size());
    for (std::size_t t = 0; t < s.size(); ++t) {
      const double m = scale * rng.normal() * 0.3, v = var * (1.0 + 0.1 * rng.unit());
      s[t] = pf * m;
      q[t] = pf * (v + m * m);
    }
    // Sums a window's deviations can leave, one window in eight: a missing
    // or infinite value (s and q not finite), squares past the largest or
    // below the least the test admits (s finite).
    if (draw % 8 == 0) {
      const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
      const std::pair<double, double> bad[] = {{inf, inf}, {-inf, inf}, {nan, nan}, {nan, inf},
                                               {s[0], inf}, {s[0], 0x1.8p1022}, {0x1p-460, 0x1p-910}};
      const std::size_t t = static_cast<std::size_t>(rng.unit() * static_cast<double>(s.size()));
      std::tie(s[t], q[t]) = bad[static_cast<std::size_t>(rng.unit() * 7.0)];
    }
    const double lean = std::sqrt(15.0 * (1.0 + std::pow(10.0, -12.0 + 11.0 * rng.unit())));
    const double dk = scale * lean * (rng.unit() < 0.5 ? -1.0 : 1.0) * (1.0 + 0.5 * rng.unit());
    const blocks::RunExtremes x = blocks::run_extremes(s.data(), q.data(), s.size(), b);
    if (!blocks::run_leans_surely(x, dk, b, sure)) continue;
    ++told;
    for (std::size_t t = 0; t < s.size(); ++t)
      EXPECT_TRUE(blocks::takes_other_surely(s[t], q[t], dk, b, sure)) << "p " << p << " draw " << draw << " t " << t;
  }
  EXPECT_GT(told, 400u);
}

// A cycle's groups cover its windows, each holding at least three quarters
// of p windows and at most p, and every window finds its own, the walk's
// table of starts the same as the one-row step's arithmetic.
TEST(SpreadWalk, GroupsTileTheCycle) {
  std::vector<std::size_t> periods;
  for (std::size_t p = 1; p < 70; ++p) periods.push_back(p);
  periods.insert(periods.end(), {200, 390, 1001});
  for (std::size_t p : periods) {
    std::size_t next = 0;
    const blocks::GroupCycle cycle(p);
    for (std::size_t q = 0; q < blocks::cycle_rows(p); ++q) {
      const std::size_t row = 5 * blocks::cycle_rows(p) + q;
      const blocks::Group g = blocks::group_at(p, row, q);
      const blocks::Group t = cycle.at(row, q);
      ASSERT_EQ(t.anchor, g.anchor) << "p " << p << " q " << q;
      ASSERT_EQ(t.width, g.width) << "p " << p << " q " << q;
      EXPECT_EQ(cycle.after(q, g.width), (q + g.width) % blocks::cycle_rows(p));
      EXPECT_LE(g.anchor, row);
      EXPECT_LT(row, g.anchor + g.width);
      EXPECT_LE(g.width, p);
      EXPECT_GE(4 * g.width, 3 * p - 3) << "p " << p;
      if (g.anchor == row) {
        EXPECT_EQ(q, next) << "p " << p;
        next = q + g.width;
      }
    }
    EXPECT_EQ(next, blocks::cycle_rows(p));
  }
}

// Blocks whose first print is a tick on each of them (or on random ones),
// so that the walk forms their sums about their other values alone (or,
// with ticks on every row a block reads its centres from, about its
// groups' centres alone),
// with bad prints, gaps, missing values and prices far out on random blocks
// among them: the walk meets windows it cannot tell surely at any position,
// sure blocks after unsure ones and the groups' centres. The batch, every
// continuation and the one-row step (with the live bar's hint carried from
// row to row, and without) give the same bits, and the walk reads its rows
// at most seven times.
TEST(SpreadWalk, SureBlocksAmongUnsureOnesKeepTheStepsBits) {
  Rng rng{41};
  for (const std::size_t p : {3, 4, 5, 14, 16, 17, 33, 101, 390}) {
    for (int draw = 0; draw < 32; ++draw) {
      const std::size_t n = 9 * p + 7;
      const double level = draw % 4 == 0 ? 1e8 : draw % 4 == 1 ? 0x1p600 : 100.0;
      const double first = (draw % 3 == 0 ? 1.0 : draw % 3 == 1 ? 5.0 : 4096.0) * kTick * (level / 100.0);
      std::vector<double> x(n);
      double v = level;
      // Every fifth draw opens each block on a gap instead (its first
      // windows lean, the rest do not). Some draws put the ticks (or the
      // gaps) on random blocks alone, as prints at the bid or the ask at a
      // session's edges fall: a leaning block after a clean one picks its
      // road from its first window.
      const bool clean = draw % 7 == 5 || draw >= 24;  // no bad prints besides
      const bool gaps = draw % 5 == 4 && draw < 24, centres = draw % 8 == 6 || clean, some = clean || draw % 9 == 4;
      std::vector<bool> on(2 * (n / p + 1));  // a block's first row, and its other rows
      for (std::size_t b0 = 0; b0 < on.size(); ++b0) on[b0] = !some || rng.unit() < 0.5;
      for (std::size_t i = 0; i < n; ++i) {
        if (draw % 2 == 0 || gaps) v += std::round(rng.normal()) * kTick * (level / 100.0);
        const bool opens = on[2 * (i / p)], others = on[2 * (i / p) + 1];
        if (gaps && opens && i % p == 0) v += first * 64.0;
        const bool tick = (opens && i % p == 0) || (centres && others && (i % p == 2 || i % p + 2 == p));
        x[i] = tick && !gaps ? v + first : v;
      }
      // Random blocks (but where the ticks fall on random blocks alone, and
      // the clean blocks' roads are what is tried) take one to three bad
      // prints of random sizes, a gap
      // (right after their first row, where the last windows lean about
      // both their shift and their other value), or a missing value.
      // Every sixth draw puts the gap right after the first row of every
      // third block, after two clean ones: those blocks are sure, and their
      // last windows take their groups' centres.
      const bool thirds = draw % 6 == 3;
      for (std::size_t b0 = 0; b0 < n; b0 += p) {
        if (thirds) {
          if (b0 / p % 3 == 2)
            for (std::size_t i = b0 + 1; i < n; ++i) x[i] += 64.0 * (level / 100.0);
          continue;
        }
        const double u = rng.unit();
        if (u < 0.5 || clean) continue;
        const auto at = [&] { return std::min(n - 1, b0 + static_cast<std::size_t>(rng.unit() * static_cast<double>(p))); };
        if (u < 0.75) {
          for (int m = 1 + static_cast<int>(rng.unit() * 3.0); m > 0; --m)
            x[at()] += std::round(std::pow(2.0, 17.0 * rng.unit()) * (rng.unit() < 0.5 ? -1.0 : 1.0)) * kTick *
                       (level / 100.0);
        } else if (u < 0.93) {
          for (std::size_t i = u < 0.82 ? at() : b0 + 1; i < n; ++i) x[i] += 64.0 * (level / 100.0);
        } else {
          x[at()] = std::numeric_limits<double>::quiet_NaN();
        }
      }
      const Prices d{x};
      std::size_t reads = 0;
      const auto whole = batch(d, p, p - 1, reads);
      // (Prices near 2^600 square past the largest double: their windows are
      // settled one at a time, settle.h.)
      if (level < 1e100) EXPECT_LE(reads, 7 * n + 8 * (n / p + 1)) << "p " << p << " draw " << draw;
      bool carried = false;
      for (std::size_t i = p - 1; i < n; ++i) {
        const auto load = [&](std::size_t r) { return d.x.at(r); };
        const std::size_t q = blocks::phase_of(i, 0, blocks::cycle_rows(p));
        const double one = blocks::variance_in_unit(blocks::spread_at(load, p, i, q));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(one), std::bit_cast<std::uint64_t>(whole[i - (p - 1)]))
            << "p " << p << " draw " << draw << " row " << i;
        const double live = blocks::variance_in_unit(blocks::spread_at(load, p, i, q, carried));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(live), std::bit_cast<std::uint64_t>(whole[i - (p - 1)]))
            << "p " << p << " draw " << draw << " row " << i;
      }
      for (const std::size_t from : {p, 2 * p + 1, 4 * p - 1, 5 * p + p / 2}) {
        std::size_t more = 0;
        const auto rest = batch(d, p, from, more);
        for (std::size_t i = from; i < n; ++i)
          EXPECT_EQ(std::bit_cast<std::uint64_t>(rest[i - from]), std::bit_cast<std::uint64_t>(whole[i - (p - 1)]))
              << "p " << p << " from " << from << " row " << i;
      }
    }
  }
}

}  // namespace
