// The weighted, triangular and volume-weighted averages, what is built on
// them, and the centre of gravity: each window from its own rows. A bad tick
// leaves nothing once it has left the window, every value agrees with an
// exact recomputation of its window at any price level, continuations give
// the batch's bits from any row, and the missing-value rules hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/rowvec.h"

#include "compute/indicators/group_b.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/trend.h"
#include "compute/window_stand.h"
#include "indicator_test_util.h"
#include "test_rng.h"

namespace ma = pelmo::compute::indicators::ma;
namespace cascade = pelmo::compute::indicators::cascade;
namespace osc = pelmo::compute::indicators::oscillators;
namespace gb = pelmo::compute::indicators::group_b;
using namespace pelmo::testutil;
using Vec = pelmo::core::RowVec<double>;

namespace {

constexpr double kEps = 0x1p-52;

struct Bars {
  Vec open, high, low, close, volume;
};

// A walk near `level` with steps that round.
Bars bars(std::size_t n, double level, std::uint64_t seed) {
  test_rng::Rng rng{seed};
  Bars b;
  double x = level;
  for (std::size_t i = 0; i < n; ++i) {
    const double o = x;
    x += rng.normal() * 0.7;
    b.open.push_back(o);
    b.close.push_back(x);
    b.high.push_back(std::max(o, x) + rng.unit());
    b.low.push_back(std::min(o, x) - rng.unit());
    b.volume.push_back(100.0 + 4900.0 * rng.unit());
  }
  return b;
}

// The same bars with `v` in every field of row r (or in the close alone).
Bars spiked(Bars b, std::size_t r, double v, bool close_only) {
  b.close[r] = v;
  if (!close_only) b.open[r] = b.high[r] = b.low[r] = b.volume[r] = v;
  return b;
}

struct Kernel {
  std::string name;
  std::size_t reach;  // a value at row i reads rows i - reach + 1 .. i
  std::function<Vec(const Bars&)> run;
};

const std::vector<Kernel>& kernels() {
  static const std::vector<Kernel> ks = {
      {"wma:1", 1, [](const Bars& b) { return ma::wma(b.close, 1); }},
      {"wma:2", 2, [](const Bars& b) { return ma::wma(b.close, 2); }},
      {"wma:14", 14, [](const Bars& b) { return ma::wma(b.close, 14); }},
      {"hma:14", 17, [](const Bars& b) { return ma::hma(b.close, 14); }},
      {"hma:9", 11, [](const Bars& b) { return ma::hma(b.close, 9); }},
      {"trima:1", 1, [](const Bars& b) { return cascade::trima(b.close, 1); }},
      {"trima:14", 14, [](const Bars& b) { return cascade::trima(b.close, 14); }},
      {"trima:15", 15, [](const Bars& b) { return cascade::trima(b.close, 15); }},
      {"vwma:14", 14, [](const Bars& b) { return ma::vwma(b.close, b.volume, 14); }},
      {"vwma:3", 3, [](const Bars& b) { return ma::vwma(b.close, b.volume, 3); }},
      {"cog:10", 10, [](const Bars& b) { return osc::cog(b.close, 10); }},
      {"cog:2", 2, [](const Bars& b) { return osc::cog(b.close, 2); }},
      {"dkx", 20, [](const Bars& b) { return gb::dkx(b.open, b.high, b.low, b.close); }},
      {"dkx.ma:10", 29, [](const Bars& b) { return gb::dkx_ma(b.open, b.high, b.low, b.close, 10); }},
      {"coppock:10,14,11", 24, [](const Bars& b) { return gb::coppock(b.close, 10, 14, 11); }},
  };
  return ks;
}

// The range of the closes of rows [a, b].
struct Extent {
  double range = 0.0;
};
Extent extent_of(const Vec& x, std::size_t a, std::size_t b) {
  double lo = x[a], hi = x[a];
  for (std::size_t i = a; i <= b; ++i) {
    lo = std::min(lo, x[i]);
    hi = std::max(hi, x[i]);
  }
  return {hi - lo};
}

// ---- exact recomputations of each window ---------------------------------------

using LVec = std::vector<long double>;
constexpr long double kLNaN = std::numeric_limits<long double>::quiet_NaN();

LVec lwma(const LVec& x, std::size_t p, std::size_t from) {
  LVec out(x.size(), kLNaN);
  const long double d = static_cast<long double>(p) * static_cast<long double>(p + 1) / 2;
  for (std::size_t i = from + p - 1; i < x.size(); ++i) {
    long double s = 0;
    for (std::size_t j = 0; j < p; ++j) s += static_cast<long double>(j + 1) * x[i + 1 - p + j];
    out[i] = s / d;
  }
  return out;
}

LVec widen(const Vec& x) { return LVec(x.begin(), x.end()); }

LVec ref_wma(const Bars& b, std::size_t p) { return lwma(widen(b.close), p, 0); }

LVec ref_hma(const Bars& b, std::size_t p) {
  const LVec x = widen(b.close);
  const LVec h = lwma(x, p / 2, 0), w = lwma(x, p, 0);
  LVec r(x.size(), kLNaN);
  for (std::size_t i = p - 1; i < x.size(); ++i) r[i] = 2 * h[i] - w[i];
  return lwma(r, static_cast<std::size_t>(std::round(std::sqrt(static_cast<double>(p)))), p - 1);
}

LVec ref_trima(const Bars& b, std::size_t p) {
  const std::size_t h = p / 2, m = p - h;
  LVec out(b.close.size(), kLNaN);
  for (std::size_t i = p - 1; i < out.size(); ++i) {
    long double t = 0;
    for (std::size_t r = i - h; r <= i; ++r) {
      long double s = 0;
      for (std::size_t j = r + 1 - m; j <= r; ++j) s += b.close[j];
      t += s / m;
    }
    out[i] = t / (h + 1);
  }
  return out;
}

LVec ref_vwma(const Bars& b, std::size_t p) {
  LVec out(b.close.size(), kLNaN);
  for (std::size_t i = p - 1; i < out.size(); ++i) {
    long double a = 0, v = 0;
    for (std::size_t j = i + 1 - p; j <= i; ++j) {
      a += static_cast<long double>(b.volume[j]) * b.close[j];
      v += b.volume[j];
    }
    out[i] = a / v;
  }
  return out;
}

LVec ref_cog(const Bars& b, std::size_t n) {
  LVec out(b.close.size(), kLNaN);
  for (std::size_t t = n - 1; t < out.size(); ++t) {
    long double w = 0, s = 0;
    for (std::size_t k = 1; k <= n; ++k) {
      w += static_cast<long double>(k) * b.close[t + 1 - k];
      s += b.close[t + 1 - k];
    }
    out[t] = -w / s;
  }
  return out;
}

TEST(WeightedWindows, ABadTickLeavesNothingOnceItHasLeft) {
  const std::size_t n = 1500, at = 400;
  for (const double level : {100.0, 60000.0, 1e6}) {
    const Bars clean = bars(n, level, 17);
    for (const bool close_only : {false, true}) {
      const Bars bad = spiked(clean, at, 1e12, close_only);
      for (const Kernel& k : kernels()) {
        const Vec a = k.run(clean), b = k.run(bad);
        ASSERT_EQ(a.size(), n);
        ASSERT_EQ(b.size(), n);
        // The tick shows while it is in the window.
        EXPECT_GT(std::fabs(b[at + k.reach - 1] - a[at + k.reach - 1]), 0.0) << k.name;
        for (std::size_t i = at + k.reach; i < n; ++i) {
          const double tol = 4 * kEps * std::max(std::fabs(a[i]), 1.0);
          ASSERT_LE(std::fabs(a[i] - b[i]), tol)
              << k.name << " level " << level << (close_only ? " close" : " every field") << " row " << i;
        }
      }
    }
  }
}

TEST(WeightedWindows, EachWindowAgreesWithItsExactValueAtAnyLevel) {
  struct Case {
    std::string name;
    std::size_t reach;
    std::function<Vec(const Bars&)> run;
    std::function<LVec(const Bars&)> want;
  };
  const Case cases[] = {
      {"wma:14", 14, [](const Bars& b) { return ma::wma(b.close, 14); }, [](const Bars& b) { return ref_wma(b, 14); }},
      {"wma:5", 5, [](const Bars& b) { return ma::wma(b.close, 5); }, [](const Bars& b) { return ref_wma(b, 5); }},
      {"hma:14", 17, [](const Bars& b) { return ma::hma(b.close, 14); }, [](const Bars& b) { return ref_hma(b, 14); }},
      {"trima:14", 14, [](const Bars& b) { return cascade::trima(b.close, 14); },
       [](const Bars& b) { return ref_trima(b, 14); }},
      {"trima:7", 7, [](const Bars& b) { return cascade::trima(b.close, 7); },
       [](const Bars& b) { return ref_trima(b, 7); }},
      {"vwma:14", 14, [](const Bars& b) { return ma::vwma(b.close, b.volume, 14); },
       [](const Bars& b) { return ref_vwma(b, 14); }},
  };
  const std::size_t n = 1200, at = 500;
  for (const double level : {100.0, 60000.0, 1e6}) {
    const Bars b = spiked(bars(n, level, 29), at, 1e12, false);
    for (const Case& c : cases) {
      const Vec got = c.run(b);
      const LVec want = c.want(b);
      for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(static_cast<double>(want[i]))) {
          EXPECT_TRUE(std::isnan(got[i])) << c.name << " row " << i;
          continue;
        }
        // A level within a few roundings of itself, plus the error of adding
        // the window's deviations: nothing of the level's size is carried.
        const Extent s = extent_of(b.close, i + 1 - c.reach, i);
        const double w = static_cast<double>(want[i]);
        const double tol = 8 * kEps * std::fabs(w) + 8 * static_cast<double>(c.reach) * kEps * s.range;
        ASSERT_LE(std::fabs(got[i] - w), tol) << c.name << " level " << level << " row " << i;
      }
    }
  }
  // The centre of gravity: its error is that of the window's own sums over
  // the window sum.
  for (const double level : {100.0, 60000.0, 1e6}) {
    const Bars b = spiked(bars(n, level, 31), at, 1e12, false);
    for (const std::size_t p : {1u, 4u, 10u}) {
      const Vec got = osc::cog(b.close, p);
      const LVec want = ref_cog(b, p);
      for (std::size_t t = p - 1; t < n; ++t) {
        long double sum = 0, mag = 0;
        for (std::size_t j = t + 1 - p; j <= t; ++j) sum += b.close[j], mag += std::fabs(b.close[j]);
        const Extent s = extent_of(b.close, t + 1 - p, t);
        const double pp = static_cast<double>(p * p), rel = static_cast<double>(mag / std::fabs(sum));
        const double w = static_cast<double>(want[t]), spread = s.range / static_cast<double>(std::fabs(sum));
        const double tol = 8 * kEps * std::fabs(w) + 8 * pp * kEps * spread * (1 + rel);
        ASSERT_LE(std::fabs(got[t] - w), tol) << "cog:" << p << " level " << level << " row " << t;
      }
    }
  }
}

// ---- continuations ---------------------------------------------------------------

struct Resumable {
  std::string name;
  std::size_t p;
  std::function<Vec(std::span<const double>, std::size_t)> batch;
  std::function<pelmo::compute::BatchState(std::span<const double>, std::size_t)> with_state;
  std::function<std::optional<pelmo::compute::ResumeResult>(std::span<const double>, std::size_t, std::size_t,
                                                             std::span<const double>)>
      resume;
  std::optional<Vec> state_after(std::span<const double> x) const { return with_state(x, p).state; }
};

// The volumes beside any close series of up to 400 rows.
std::span<const double> volumes(std::size_t n) {
  static const Vec v = bars(400, 100.0, 99).volume;
  return std::span(v).first(n);
}

std::vector<Resumable> resumables() {
  std::vector<Resumable> out;
  for (const std::size_t p : {1u, 2u, 5u, 14u}) {
    out.push_back({"wma", p, ma::wma, ma::wma_with_state, ma::wma_continue});
    out.push_back({"vwma", p,
                   [](std::span<const double> x, std::size_t q) { return ma::vwma(x, volumes(x.size()), q); },
                   [](std::span<const double> x, std::size_t q) {
                     return ma::vwma_with_state(x, volumes(x.size()), q);
                   },
                   [](std::span<const double> x, std::size_t q, std::size_t start, std::span<const double> st) {
                     return ma::vwma_continue(x, volumes(x.size()), q, start, st);
                   }});
  }
  for (const std::size_t p : {1u, 2u, 3u, 4u, 5u, 14u}) {
    out.push_back({"trima", p, cascade::trima, cascade::trima_with_state, cascade::trima_continue});
  }
  return out;
}

TEST(WeightedWindows, ContinuationsFromAnyRowGiveTheBatchBits) {
  const std::size_t n = 300;
  const Vec walk_at = bars(n, 100.0, 5).close;
  Vec lead = walk_at;
  lead[0] = lead[1] = lead[2] = kNaN;
  Vec ended = walk_at;
  ended[170] = kNaN;
  const Vec tick = spiked(bars(n, 1e6, 9), 120, 1e12, true).close;
  const Vec inputs[] = {walk_at, lead, ended, tick};
  test_rng::Rng rng{77};
  for (const Resumable& r : resumables()) {
    for (const Vec& x : inputs) {
      SCOPED_TRACE(r.name + ":" + std::to_string(r.p));
      const Vec batch = r.batch(x, r.p);
      const std::size_t first = first_value(batch);
      if (first == n) {
        // Ended before its first value (a missing value from row 0 on): NaN
        // for good, and so is every continuation.
        EXPECT_EQ(r.name, "vwma");
        const auto st = r.state_after(std::span(x).first(n / 2));
        ASSERT_TRUE(st.has_value());
        const auto res = r.resume(x, r.p, n / 2, *st);
        ASSERT_TRUE(res.has_value());
        EXPECT_TRUE(same_bits(res->values, Vec(n - n / 2, kNaN), true));
        continue;
      }
      // A chain of continuations over random cuts, each from the state the
      // one before returned; every cut from its own final state as well.
      std::vector<std::size_t> cuts;
      for (int c = 0; c < 6; ++c) cuts.push_back(first + 1 + rng.next() % (n - first));
      cuts.push_back(n);
      std::sort(cuts.begin(), cuts.end());
      auto st = r.state_after(std::span(x).first(cuts[0]));
      ASSERT_TRUE(st.has_value());
      for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        const std::span<const double> upto = std::span(x).first(cuts[c + 1]);
        const auto own = r.state_after(std::span(x).first(cuts[c]));
        ASSERT_TRUE(own.has_value());
        EXPECT_TRUE(same_bits(*own, *st)) << "state at cut " << cuts[c];
        const auto res = r.resume(upto, r.p, cuts[c], *st);
        ASSERT_TRUE(res.has_value()) << "cut " << cuts[c];
        EXPECT_TRUE(same_bits(res->values, Vec(batch.begin() + cuts[c], batch.begin() + cuts[c + 1])))
            << "from " << cuts[c] << " to " << cuts[c + 1];
        st = res->state;
      }
      EXPECT_TRUE(same_bits(*st, *r.state_after(x)));
    }
  }
}

// Moved over rows without their values (for an average no row asks a value
// of), the weighted and the triangular average stand where their
// continuation leaves them, over leading missing rows, a missing value that
// ends them, runs of missing rows and windows not yet filled; refused where
// the continuation refuses.
TEST(WeightedWindows, SkippedRowsLeaveTheContinuationsState) {
  const std::size_t n = 120;
  Vec runs = bars(n, 100.0, 8).close;
  for (std::size_t r : {0u, 1u, 2u, 3u, 60u, 61u}) runs[r] = kNaN;
  Vec ended = bars(n, 100.0, 6).close;
  ended[70] = kNaN;
  const Vec inputs[] = {bars(n, 100.0, 7).close, runs, ended, Vec(n, kNaN)};
  using Skip = bool (*)(std::size_t, std::size_t, std::span<double>, const pelmo::compute::blocks::Missing&);
  struct Kind {
    const char* name;
    Skip skip;
    pelmo::compute::BatchState (*with_state)(std::span<const double>, std::size_t);
  };
  const Kind kinds[] = {{"wma", &ma::wma_skip, &ma::wma_with_state},
                        {"trima", &cascade::trima_skip, &cascade::trima_with_state}};
  test_rng::Rng rng{31};
  for (const Kind& k : kinds) {
    for (const std::size_t p : {1u, 2u, 3u, 5u, 6u, 14u}) {
      for (const Vec& x : inputs) {
        SCOPED_TRACE(std::string(k.name) + ":" + std::to_string(p));
        for (int c = 0; c < 12; ++c) {
          const std::size_t from = rng.next() % (n + 1), to = from + rng.next() % (n + 1 - from);
          Vec st = *k.with_state(std::span(x).first(from), p).state;
          ASSERT_TRUE(k.skip(p, from, st, pelmo::compute::blocks::Missing(std::span(x).first(to), from)));
          EXPECT_TRUE(same_bits(st, *k.with_state(std::span(x).first(to), p).state)) << from << " to " << to;
        }
      }
    }
    // A stand that reads back more rows than come before its first.
    const Vec x = bars(40, 100.0, 3).close;
    Vec st = *k.with_state(std::span(x).first(20), 6).state;
    const Vec kept = st;
    EXPECT_FALSE(k.skip(6, 2, st, pelmo::compute::blocks::Missing(x, 2)));
    EXPECT_TRUE(same_bits(st, kept));
  }
}

TEST(WeightedWindows, ContinuationArguments) {
  const Vec x = bars(40, 100.0, 3).close;
  for (const Resumable& r : resumables()) {
    if (r.p < 5) continue;
    SCOPED_TRACE(r.name);
    const Vec st = *r.state_after(std::span(x).first(20));
    // At the end: no values, the state unchanged.
    const auto end = r.resume(std::span(x).first(20), r.p, 20, st);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->values.empty());
    EXPECT_TRUE(same_bits(end->state, st));
    // Refused: a state of another layout, a phase outside the period.
    EXPECT_FALSE(r.resume(x, r.p, 20, Vec{}).has_value());
    EXPECT_FALSE(r.resume(x, r.p, 20, Vec(st.size() + 1, 0.0)).has_value());
    Vec bad = st;
    bad[0] = static_cast<double>(r.p);
    EXPECT_FALSE(r.resume(x, r.p, 20, bad).has_value());
    bad[0] = 0.5;
    EXPECT_FALSE(r.resume(x, r.p, 20, bad).has_value());
    // A state taken after a missing value: NaN for good.
    Vec holed = x;
    holed[15] = kNaN;
    const Vec ended = *r.state_after(std::span(holed).first(20));
    EXPECT_TRUE(std::all_of(ended.begin(), ended.end(), [](double v) { return std::isnan(v); }));
    const auto after = r.resume(x, r.p, 20, ended);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(std::all_of(after->values.begin(), after->values.end(), [](double v) { return std::isnan(v); }));
  }
}

// ---- missing values ---------------------------------------------------------------

TEST(WeightedWindows, MissingValueRules) {
  const std::size_t n = 80;
  const Vec x = bars(n, 100.0, 41).close;
  const Vec v = bars(n, 100.0, 43).volume;
  const auto holed = [](Vec y, std::size_t r, double value) {
    y[r] = value;
    return y;
  };
  // First present, then propagating: leading missing rows shift the series,
  // a missing value after them ends it.
  struct Ends {
    std::string name;
    std::function<Vec(const Vec&)> run;
    std::size_t first;  // first value on a complete input
    bool passes_infinity;  // false: an infinity turns into a missing value on the way
  };
  const Ends ends[] = {
      {"wma:6", [](const Vec& y) { return ma::wma(y, 6); }, 5, true},
      // 2 h - w of two infinite averages is NaN: the last average ends there.
      {"hma:6", [](const Vec& y) { return ma::hma(y, 6); }, 6, false},
      {"trima:6", [](const Vec& y) { return cascade::trima(y, 6); }, 5, true},
  };
  for (const Ends& e : ends) {
    SCOPED_TRACE(e.name);
    const Vec full = e.run(x);
    EXPECT_EQ(first_value(full), e.first);
    Vec lead = x;
    lead.insert(lead.begin(), 3, kNaN);
    EXPECT_TRUE(same_bits(tail(e.run(lead), 3), full));
    const Vec cut = e.run(holed(x, 40, kNaN));
    EXPECT_TRUE(same_bits(Vec(cut.begin(), cut.begin() + 40), Vec(full.begin(), full.begin() + 40)));
    for (std::size_t i = 40; i < n; ++i) EXPECT_TRUE(std::isnan(cut[i])) << i;
    // An infinite value is no missing value: it shows in the windows that
    // hold it and leaves nothing behind.
    const Vec inf = e.run(holed(x, 40, kInf));
    EXPECT_FALSE(std::isfinite(inf[40]));
    for (std::size_t i = 40 + 12; i < n; ++i) {
      if (e.passes_infinity)
        EXPECT_NEAR(inf[i], full[i], 1e-12 * std::fabs(full[i])) << i;
      else
        EXPECT_TRUE(std::isnan(inf[i])) << i;
    }
  }
  // The volume-weighted average propagates from row 0: a missing close or
  // volume anywhere ends the series from there (or from the first window).
  const Vec vw = ma::vwma(x, v, 5);
  EXPECT_EQ(first_value(vw), 4u);
  for (const auto& [c, vol, from] : {std::tuple{holed(x, 30, kNaN), v, std::size_t{30}},
                                     std::tuple{x, holed(v, 30, kNaN), std::size_t{30}},
                                     std::tuple{x, holed(v, 0, kNaN), std::size_t{0}}}) {
    const Vec got = ma::vwma(c, vol, 5);
    for (std::size_t i = 4; i < n; ++i) {
      if (i < from)
        EXPECT_TRUE(same_bits(got[i], vw[i])) << i;
      else
        EXPECT_TRUE(std::isnan(got[i])) << i;
    }
  }
  // A zero volume sum gives NaN; the next window with volume has its value.
  Vec zeros = v;
  std::fill(zeros.begin() + 20, zeros.begin() + 25, 0.0);
  const Vec z = ma::vwma(x, zeros, 5);
  EXPECT_TRUE(std::isnan(z[24]));
  EXPECT_TRUE(same_bits(z[30], vw[30]));
  // The centre of gravity: a missing value reaches the windows that hold it.
  const Vec g = osc::cog(x, 4), gh = osc::cog(holed(x, 30, kNaN), 4);
  for (std::size_t i = 3; i < n; ++i) {
    if (i >= 30 && i < 34)
      EXPECT_TRUE(std::isnan(gh[i])) << i;
    else
      EXPECT_TRUE(same_bits(gh[i], g[i])) << i;
  }
}

}  // namespace
