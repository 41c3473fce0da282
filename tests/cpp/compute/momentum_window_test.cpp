// CCI, IMI, MFI and the ultimate oscillator take each window's sums from its
// own bars: a bad tick leaves no trace once it has left the windows, the
// values match each window recomputed from scratch at any price level, a
// shift of every price moves no level-free value, and a missing value still
// ends the series where it did.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compute/indicators/momentum.h"
#include "compute/indicators/volatility.h"
#include "core/rowvec.h"

#include "indicator_test_util.h"
#include "test_rng.h"

namespace mo = pelmo::compute::indicators::momentum;
using namespace pelmo::testutil;
using Vec = pelmo::core::RowVec<double>;

namespace {

struct Bars {
  Vec o, h, l, c, v;
};

// A walk near `level` with ranges of a few units.
Bars bars(std::size_t n, double level, std::uint64_t seed) {
  test_rng::Rng rng{seed};
  Bars b{Vec(n), Vec(n), Vec(n), Vec(n), Vec(n)};
  double x = level;
  for (std::size_t i = 0; i < n; ++i) {
    x += rng.normal();
    b.c[i] = x;
    b.o[i] = x + (rng.unit() - 0.5) * 2.0;
    b.h[i] = std::max(b.o[i], x) + rng.unit() * 1.5;
    b.l[i] = std::min(b.o[i], x) - rng.unit() * 1.5;
    b.v[i] = 1000.0 + rng.unit() * 500.0;
  }
  return b;
}

Bars shifted(Bars b, double by) {
  for (Vec* x : {&b.o, &b.h, &b.l, &b.c})
    for (double& e : *x) e += by;
  return b;
}

double typical(const Bars& b, std::size_t j) { return (b.h[j] + b.l[j] + b.c[j]) / 3.0; }

// One kernel: its batch, its window (bars a value reads, counting the bars
// a bar's own terms read before it) and a long-double recomputation of one
// value from its window's bars alone.
struct Kernel {
  const char* name;
  std::function<Vec(const Bars&)> batch;
  std::size_t reach;  // bars i - reach + 1 .. i feed the value at bar i
  std::function<long double(const Bars&, std::size_t)> fresh;
  bool level_free;
};

constexpr std::size_t kN = 14;

long double fresh_cci(const Bars& b, std::size_t i) {
  long double mean = 0, md = 0;
  for (std::size_t j = i + 1 - kN; j <= i; ++j) mean += typical(b, j);
  mean /= kN;
  for (std::size_t j = i + 1 - kN; j <= i; ++j) md += std::fabs(typical(b, j) - mean);
  const long double dev = typical(b, i) - mean;
  return md == 0 || dev == 0 ? 0 : dev / ((md / kN) * 0.015L);
}

long double fresh_imi(const Bars& b, std::size_t i) {
  long double u = 0, d = 0;
  for (std::size_t j = i + 1 - kN; j <= i; ++j) (b.c[j] > b.o[j] ? u : d) += std::fabs(b.c[j] - b.o[j]);
  return u / (u + d) * 100;
}

long double fresh_mfi(const Bars& b, std::size_t i) {
  long double p = 0, q = 0;
  for (std::size_t j = i + 1 - kN; j <= i; ++j) {
    const double t = typical(b, j), pt = typical(b, j - 1), flow = t * b.v[j];
    if (pt < t) p += flow;
    if (t < pt) q += flow;
  }
  return p + q <= 0 ? 0 : p * 100 / (p + q);
}

long double fresh_ultosc(const Bars& b, std::size_t i) {
  const std::size_t per[3] = {7, 14, 28};
  const long double wt[3] = {4, 2, 1};
  long double a = 0;
  for (int w = 0; w < 3; ++w) {
    long double sb = 0, st = 0;
    for (std::size_t j = i + 1 - per[w]; j <= i; ++j) {
      const double pc = b.c[j - 1];
      sb += b.c[j] - std::min(b.l[j], pc);
      st += pelmo::compute::indicators::volatility::true_range_at(b.h[j], b.l[j], pc);
    }
    a += sb / st * wt[w];
  }
  return a / 7 * 100;
}

const std::vector<Kernel>& kernels() {
  static const std::vector<Kernel> ks = {
      {"cci", [](const Bars& b) { return mo::cci(b.h, b.l, b.c, kN); }, kN, fresh_cci, true},
      {"imi", [](const Bars& b) { return mo::imi(b.o, b.c, kN); }, kN, fresh_imi, true},
      {"mfi", [](const Bars& b) { return mo::mfi(b.h, b.l, b.c, b.v, kN); }, kN + 1, fresh_mfi, false},
      {"ultosc", [](const Bars& b) { return mo::ultosc(b.h, b.l, b.c, 7, 14, 28); }, 29, fresh_ultosc, true},
  };
  return ks;
}

constexpr std::size_t kRows = 3000;
constexpr std::size_t kBad = 1000;

TEST(MomentumWindows, ABadTickLeavesNoTrace) {
  for (const double level : {100.0, 60000.0, 1e6}) {
    const Bars clean = bars(kRows, level, 17);
    for (const double tick : {1e12, kInf}) {
      for (const bool all_fields : {true, false}) {
        Bars bad = clean;
        bad.c[kBad] = tick;
        if (all_fields) bad.o[kBad] = bad.h[kBad] = bad.l[kBad] = bad.v[kBad] = tick;
        for (const Kernel& k : kernels()) {
          // An infinite open and close make a missing body: that ends the
          // series (below).
          if (k.name == std::string("imi") && all_fields && std::isinf(tick)) continue;
          SCOPED_TRACE(std::string(k.name) + " level " + std::to_string(level) + " tick " + std::to_string(tick) +
                       (all_fields ? " in every field" : " in the close"));
          const Vec want = k.batch(clean), got = k.batch(bad);
          // The tick reaches the values of bars kBad .. kBad + reach - 1.
          const std::size_t last = kBad + k.reach - 1;
          for (std::size_t i = 0; i < kRows; ++i) {
            if (i >= kBad && i <= last) continue;
            ASSERT_TRUE(same_bits(got[i], want[i])) << "bar " << i;
            if (i + 1 < k.reach) continue;
            // Each value from its own window's bars, within the rounding of
            // adding them.
            const long double f = k.fresh(bad, i);
            ASSERT_NEAR(got[i], static_cast<double>(f), 1e-9 * (1.0 + std::fabs(static_cast<double>(f)))) << "bar " << i;
          }
        }
      }
    }
  }
}

TEST(MomentumWindows, APriceLevelMovesNoLevelFreeValue) {
  // A long series: carried sums drift with the row count, and at a high
  // level each of their steps rounds at the level's scale. The values here
  // differ by the inputs' own rounding at the level only, well within the
  // 1e-9 of their spread asked.
  const Bars near = bars(100000, 100.0, 5);
  for (const double level : {60000.0, 1e6}) {
    const Bars far = shifted(near, level);
    for (const Kernel& k : kernels()) {
      if (!k.level_free) continue;
      SCOPED_TRACE(std::string(k.name) + " level " + std::to_string(level));
      const Vec a = k.batch(near), b = k.batch(far);
      double lo = kInf, hi = -kInf;
      for (const double x : a)
        if (!std::isnan(x)) lo = std::min(lo, x), hi = std::max(hi, x);
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(std::isnan(a[i]), std::isnan(b[i])) << i;
        if (!std::isnan(a[i])) {
          ASSERT_LE(std::fabs(a[i] - b[i]), 1e-9 * (hi - lo)) << i;
        }
      }
      // Far from the start too: the values match each window afresh.
      for (std::size_t i = b.size() - 50; i < b.size(); ++i)
        ASSERT_NEAR(b[i], static_cast<double>(k.fresh(far, i)), 1e-9 * (hi - lo)) << i;
    }
  }
}

TEST(MomentumWindows, AMissingValueStillEndsTheSeries) {
  const Bars clean = bars(200, 100.0, 9);
  struct Case {
    const char* kernel;
    Vec Bars::*field;
    std::size_t row;
    std::size_t from;  // first bar made missing; none (200) when it recovers
  };
  const Case cases[] = {
      {"cci", &Bars::h, 60, 60},       {"cci", &Bars::c, 0, 0},           // leading: nothing at all
      {"imi", &Bars::o, 60, 60},       {"imi", &Bars::c, 3, 13},          // before the first value
      {"mfi", &Bars::v, 60, 60},       {"mfi", &Bars::c, 60, 200},        // no flow on a missing price
      {"ultosc", &Bars::c, 60, 60},    {"ultosc", &Bars::c, 0, 200},      // a close before every window
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::string(cs.kernel) + " row " + std::to_string(cs.row));
    Bars b = clean;
    (b.*cs.field)[cs.row] = kNaN;
    const Kernel& k = *std::find_if(kernels().begin(), kernels().end(),
                                    [&](const Kernel& x) { return x.name == std::string(cs.kernel); });
    const Vec got = k.batch(b);
    for (std::size_t i = std::max(cs.from, k.reach - 1); i < 200; ++i) ASSERT_TRUE(std::isnan(got[i])) << i;
    for (std::size_t i = k.reach; i < std::min<std::size_t>(cs.from, 200); ++i) {
      // Rows before the missing value, and every row where it does not end
      // the series but has left the windows, keep their values.
      if (i >= cs.row && i < cs.row + k.reach + 1) continue;
      ASSERT_FALSE(std::isnan(got[i])) << i;
    }
  }
}

Bars scaled(Bars b, double k) {
  for (Vec* x : {&b.o, &b.h, &b.l, &b.c})
    for (double& e : *x) e *= k;
  return b;
}

TEST(MomentumWindows, ZeroTestsFollowTheUnitOfThePrices) {
  // A walk with a flat stretch: bars 300 .. 449 alike in every price.
  Bars base = bars(600, 100.0, 23);
  const double x = base.c[299];
  for (std::size_t i = 300; i < 450; ++i) base.o[i] = base.h[i] = base.l[i] = base.c[i] = x;
  // For CCI, then 40 bars whose high and low sit about the close: typical
  // prices equal to the close but for the rounding of their sums.
  Bars level = base;
  test_rng::Rng rng{29};
  for (std::size_t i = 500; i < 540; ++i) {
    const double d = 0.5 + rng.unit();
    level.o[i] = level.c[i] = x;
    level.h[i] = x + d;
    level.l[i] = x - d;
  }
  // The readings of a window without moves: bar 449 holds flat windows of
  // every kernel (the closes before them included).
  struct Flat {
    const char* kernel;
    double at_449;
  };
  const Flat flat[] = {{"cci", 0.0}, {"imi", kNaN}, {"mfi", 0.0}, {"ultosc", 0.0}};
  for (const Kernel& k : kernels()) {
    const Vec one = k.batch(base);
    double lo = kInf, hi = -kInf;
    for (const double v : one)
      if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    const double want = std::find_if(std::begin(flat), std::end(flat), [&](const Flat& f) {
                          return f.kernel == std::string(k.name);
                        })->at_449;
    for (const double unit : {1e-8, 1e-4, 1.0, 1e4, 1e8}) {
      SCOPED_TRACE(std::string(k.name) + " unit " + std::to_string(unit));
      const Vec got = k.batch(scaled(base, unit));
      EXPECT_TRUE(std::isnan(want) ? std::isnan(got[449]) : same_bits(got[449], want));
      if (k.name == std::string("cci")) {
        const Vec on_mean = k.batch(scaled(level, unit));
        for (std::size_t i = 513; i < 540; ++i) EXPECT_TRUE(same_bits(on_mean[i], 0.0)) << i;
      }
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::isnan(got[i]), std::isnan(one[i])) << i;
        if (!std::isnan(one[i])) {
          ASSERT_LE(std::fabs(got[i] - one[i]), 1e-9 * (hi - lo)) << i;
        }
      }
    }
  }
}

}  // namespace
