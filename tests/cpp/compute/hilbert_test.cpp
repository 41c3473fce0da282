#include "compute/indicators/hilbert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/rowvec.h"

#include "indicator_test_util.h"
#include "state_form_util.h"

namespace ht = pelmo::compute::indicators::hilbert;
namespace eng = pelmo::compute::indicators::hilbert::engine;
using namespace pelmo::testutil;
using Vec = pelmo::core::RowVec<double>;
using L = ht::CycleLine;

namespace {

constexpr double kRad = 57.29577951308232;
constexpr double kDeg = 0.017453292519943295;

// Small integer prices: every weighted sum and difference of prices is an
// exact integer, and a shift by 1e6 is exact.
Vec small_ints(std::size_t n, std::uint64_t seed = 5) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> step(-4, 4);
  Vec v(n);
  int x = 200;
  for (auto& e : v) e = x += step(rng);
  return v;
}

// A sine cycle of a slowly drifting period on a random walk, so the engine's
// period, phase and trend decisions all move.
Vec cycle_prices(std::size_t n, std::uint64_t seed = 9) {
  const Vec w = walk(n, seed);
  Vec v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = 18.0 + 10.0 * std::sin(static_cast<double>(i) / 400.0);
    v[i] = w[i] + 6.0 * std::sin(6.283185307179586 * static_cast<double>(i) / p);
  }
  return v;
}

// ---- An independent engine: whole histories instead of rings ----------------

struct RefEngine {
  std::vector<double> sm, change, det, q1, i1, ji, jq, sp;
};

// The filter g x (((0.0962 u[t] - 0.0962 u[t-6]) - 0.5769 u[t-4]) + 0.5769 u[t-2]),
// inputs before bar 12 read as 0.
double ref_h(const std::vector<double>& u, std::size_t t, double g) {
  auto at = [&](std::size_t back) { return t >= 12 + back ? u[t - back] : 0.0; };
  return g * (((0.0962 * u[t] - 0.0962 * at(6)) - 0.5769 * at(4)) + 0.5769 * at(2));
}

// The detrender before its gain from the differences of the smoothed prices,
// each of them written out over the price differences: s[t] - s[t-6] and
// s[t-2] - s[t-4]. Over the first six bars the smoothed prices before bar
// 12 read as 0 (the filter of the smoothed prices, from rest).
double ref_detrend(const Vec& x, const std::vector<double>& sm, std::size_t t) {
  const auto back = [&](std::size_t j) { return t >= 12 + j ? sm[t - j] : 0.0; };
  if (t < 18) return ((0.0962 * sm[t] - 0.0962 * back(6)) - 0.5769 * back(4)) + 0.5769 * back(2);
  const auto d = [&](std::size_t a, std::size_t b) { return x[t - a] - x[t - b]; };
  const double s6 = ((4 * d(0, 6) + 3 * d(1, 7)) + 2 * d(2, 8)) + d(3, 9);
  const double s2 = ((4 * d(2, 4) + 3 * d(3, 5)) + 2 * d(4, 6)) + d(5, 7);
  return 0.1 * (0.0962 * s6 + 0.5769 * s2);
}

RefEngine ref_engine(const Vec& x) {
  const std::size_t n = x.size();
  RefEngine r;
  for (auto* v : {&r.sm, &r.change, &r.det, &r.q1, &r.i1, &r.ji, &r.jq, &r.sp}) v->assign(n, 0.0);
  double period = 0, smooth = 0, pi2 = 0, pq2 = 0, re = 0, im = 0;
  for (std::size_t t = 12; t < n; ++t) {
    const double g = std::fma(period, 0.075, 0.54);
    r.sm[t] = 0.1 * (4 * x[t] + 3 * x[t - 1] + 2 * x[t - 2] + x[t - 3]);
    r.change[t] = t == 12 ? r.sm[t]
                          : 0.1 * (4 * (x[t] - x[t - 1]) + 3 * (x[t - 1] - x[t - 2]) + 2 * (x[t - 2] - x[t - 3]) +
                                   (x[t - 3] - x[t - 4]));
    r.det[t] = g * ref_detrend(x, r.sm, t);
    r.q1[t] = ref_h(r.det, t, g);
    r.i1[t] = t >= 15 ? r.det[t - 3] : 0.0;
    r.ji[t] = ref_h(r.i1, t, g);
    r.jq[t] = ref_h(r.q1, t, g);
    const double i2 = 0.2 * (r.i1[t] - r.jq[t]) + 0.8 * pi2;
    const double q2 = 0.2 * (r.q1[t] + r.ji[t]) + 0.8 * pq2;
    re = 0.8 * re + 0.2 * (i2 * pi2 + q2 * pq2);
    im = 0.2 * (i2 * pq2 - q2 * pi2) + 0.8 * im;
    pi2 = i2;
    pq2 = q2;
    double c = period;
    if (re != 0 && im != 0) c = 360 / (std::atan(im / re) * kRad);
    c = std::min(c, 1.5 * period);
    c = std::max(c, 0.67 * period);
    c = std::clamp(c, 6.0, 50.0);
    period = 0.8 * period + 0.2 * c;
    r.sp[t] = smooth = 0.33 * period + 0.67 * smooth;
  }
  return r;
}

// The phase written from its definition: the sums over the last n smoothed
// prices (0 before bar 12) with freshly computed sines and cosines, taken of
// their deviations from the newest one (built up from the changes) when n
// is 2 or more.
std::vector<double> ref_phases(const std::vector<double>& sm, const std::vector<double>& change,
                               const std::vector<double>& sp) {
  std::vector<double> out(sm.size(), 0.0);
  double prev = 0;
  for (std::size_t t = 12; t < sm.size(); ++t) {
    const auto n = static_cast<std::size_t>(std::min(sp[t] + 0.5, 50.0));
    double ph;
    if (n == 0) {
      ph = 360 / sp[t] + (prev + 90);
    } else {
      const double s = 6.283185307179586 / static_cast<double>(n);
      double re = 0, im = 0, dev = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) dev -= t + 1 >= 12 + k ? change[t + 1 - k] : 0.0;
        const double y = n == 1 ? sm[t] : dev;
        re += y * std::sin(static_cast<double>(k) * s);
        im += y * std::cos(static_cast<double>(k) * s);
      }
      if (im != 0) {
        ph = 360 / sp[t] + (std::atan(re / im) * kRad + 90);
        if (im < 0) ph += 180;
      } else {
        ph = 360 / sp[t] + ((prev + (re == 0 ? 0.0 : re < 0 ? -90.0 : 90.0)) + 90);
      }
    }
    if (ph > 315) ph -= 360;
    out[t] = prev = ph;
  }
  return out;
}

// The lines written from the engine records.
Vec ref_mama(const Vec& x, bool fama, double fast, double slow) {
  const auto rec = eng::ht_core(x);
  Vec out(x.size(), kNaN);
  double m = 0, f = 0, prev = 0;
  for (std::size_t t = 12; t < x.size(); ++t) {
    // No phase where the in-phase part is 0, within 2^-40 of the quadrature,
    // or where both are within 2^-44 of the price.
    const double i = rec[t].in_phase, q = rec[t].quadrature, fine = std::ldexp(std::fabs(x[t]), -44);
    const bool none =
        i == 0 || std::fabs(i) <= std::ldexp(std::fabs(q), -40) || (std::fabs(i) <= fine && std::fabs(q) <= fine);
    const double ph = none ? 0.0 : std::atan(q / i) * kRad;
    const double delta = std::max(prev - ph, 1.0);
    const double a = delta > 1 ? std::max(fast / delta, slow) : fast;
    m = x[t] * a + (1 - a) * m;
    f = (a * 0.5) * m + (1 - a * 0.5) * f;
    prev = ph;
    if (t >= 32) out[t] = fama ? f : m;
  }
  return out;
}

// Trend line from the means of the last D prices (D the rounded smoothed
// period): the bar's price plus the mean deviation from it, or, where the
// column holds fewer than D prices, their sum divided by D; trend mode on top.
struct RefTrend {
  Vec line, mode;
};
RefTrend ref_trend(const Vec& x) {
  const std::size_t n = x.size();
  const auto rec = eng::ht_core(x);
  const auto ph = eng::dcphase_all(rec);
  std::vector<double> mean(n, 0.0), tl(n, 0.0);
  RefTrend r{Vec(n, kNaN), Vec(n, kNaN)};
  int days = 0;
  for (std::size_t t = 12; t < n; ++t) {
    const double spv = rec[t].smooth_period;
    const std::size_t d = spv + 0.5 > 0 ? static_cast<std::size_t>(spv + 0.5) : 0;
    double dev = 0, sum = 0;
    for (std::size_t j = 0; j < std::min(d, t + 1); ++j) {
      sum += x[t - j];
      if (j > 0) dev += x[t - j] - x[t];
    }
    mean[t] = d > 0 && d <= t + 1 ? x[t] + dev / static_cast<double>(d) : sum / static_cast<double>(d);
    auto mb = [&](std::size_t back) { return t >= back ? mean[t - back] : 0.0; };
    tl[t] = (((4 * mean[t] + 3 * mb(1)) + 2 * mb(2)) + mb(3)) / 10;
    const double phi = ph[t], php = ph[t - 1];
    const double sine = std::sin(phi * kDeg), lead = std::sin((45 + phi) * kDeg);
    const double psine = std::sin(kDeg * php), plead = std::sin((php + 45) * kDeg);
    double trend = 1;
    if ((sine > lead && plead >= psine) || (sine < lead && plead <= psine)) {
      trend = 0;
      days = 1;
    } else {
      ++days;
    }
    if (0.5 * spv > days) trend = 0;
    const double dphi = phi - php;
    if (spv != 0 && dphi > 241.20000000000002 / spv && dphi < 540 / spv) trend = 0;
    if (tl[t] != 0 && std::fabs((rec[t].smoothed - tl[t]) / tl[t]) >= 0.015) trend = 1;
    if (t >= 63) {
      r.line[t] = tl[t];
      r.mode[t] = std::isnan(tl[t]) ? kNaN : trend;
    }
  }
  return r;
}

Vec prefix(const Vec& x, std::size_t k) { return Vec(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(k)); }

// The rows from which every continuation is checked.
std::vector<std::size_t> starts(std::size_t warm, std::size_t n) {
  return {0, 1, 11, 12, 13, 17, 18, warm - 1, warm, warm + 1, n / 2, n - 1, n};
}

}  // namespace

// ---- Engine -------------------------------------------------------------------

TEST(HilbertEngine, MatchesHistoryFormOfTheFilters) {
  const Vec x = small_ints(700);
  const auto rec = eng::ht_core(x);
  const RefEngine r = ref_engine(x);
  for (std::size_t t = 0; t < x.size(); ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(same_bits(rec[t].smoothed, r.sm[t]));
    ASSERT_TRUE(same_bits(rec[t].change, r.change[t]));
    ASSERT_TRUE(same_bits(rec[t].in_phase, r.i1[t]));
    ASSERT_TRUE(same_bits(rec[t].quadrature, r.q1[t]));
    ASSERT_TRUE(same_bits(rec[t].smooth_period, r.sp[t]));
  }
  // The period leaves its floor and moves within the bounds.
  double lo = 1e9, hi = 0;
  for (std::size_t t = 100; t < x.size(); ++t) lo = std::min(lo, r.sp[t]), hi = std::max(hi, r.sp[t]);
  EXPECT_GT(hi, lo + 1.0);
  EXPECT_LE(hi, 50.0);

  const auto ph = eng::dcphase_all(rec);
  const auto want = ref_phases(r.sm, r.change, r.sp);
  for (std::size_t t = 0; t < x.size(); ++t) ASSERT_TRUE(same_bits(ph[t], want[t])) << t;
}

TEST(HilbertEngine, ShortInputsAndTheFirstStep) {
  for (std::size_t n : {0u, 1u, 5u, 12u}) {
    const Vec x = small_ints(n);
    const auto rec = eng::ht_core(x);
    ASSERT_EQ(rec.size(), n);
    for (const auto& b : rec)
      EXPECT_TRUE(b.smooth_period == 0 && b.smoothed == 0 && b.in_phase == 0 && b.quadrature == 0);
    const auto ph = eng::dcphase_all(rec);
    ASSERT_EQ(ph.size(), n);
    for (double p : ph) EXPECT_EQ(p, 0.0);
    // The engine has not started: its state is the one before any row but
    // for the rows seen.
    const auto st = ht::cycle_with_state(x, L::DcPeriod).state;
    ASSERT_TRUE(st.has_value());
    Vec want(eng::kCoreStateLen, 0.0);
    want[2] = static_cast<double>(n);
    EXPECT_TRUE(same_bits(*st, want));
  }
  // Thirteen prices: one step, at bar 12, from a period of 0.
  const Vec x = small_ints(13);
  const auto rec = eng::ht_core(x);
  const auto st = ht::cycle_with_state(x, L::DcPeriod).state;
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ((*st)[33], 0.2 * 6.0);                        // period
  EXPECT_EQ(rec[12].smooth_period, 0.33 * (0.2 * 6.0));   // about 0.396
  EXPECT_NEAR(rec[12].smooth_period, 0.396, 1e-12);
  EXPECT_EQ(rec[12].smoothed, 0.1 * (4 * x[12] + 3 * x[11] + 2 * x[10] + x[9]));
  const auto ph = eng::dcphase_all(rec);
  EXPECT_EQ(ph[12], 360.0 / rec[12].smooth_period + 90.0 - 360.0);
  EXPECT_NEAR(ph[12], 639.1, 0.05);
  for (std::size_t t = 0; t < 12; ++t) EXPECT_EQ(ph[t], 0.0);
}

// Where the saved floats sit: the ring slot moves on even bars only, each
// filter keeps its last input per parity, the detrender waits for I1; the
// smoothed prices are not kept, the rows seen are counted up to 65 and then
// kept at 64 or 65 by their parity.
TEST(HilbertEngine, StateLayout) {
  const Vec x = small_ints(200);
  const auto rec = eng::ht_core(x);
  struct Case {
    std::size_t rows;
    double slot, seen;
  };
  const Case cases[] = {{0, 0, 0},    {5, 0, 5},    {12, 0, 12},  {13, 1, 13},  {14, 1, 14},  {15, 2, 15},
                        {16, 2, 16},  {17, 0, 17},  {18, 0, 18},  {19, 1, 19},  {65, 0, 65},  {66, 0, 64},
                        {67, 1, 65},  {68, 1, 64},  {199, 1, 65}, {200, 1, 64}};
  for (const Case& c : cases) {
    const Vec st = *ht::cycle_with_state(prefix(x, c.rows), L::DcPeriod).state;
    EXPECT_EQ(st[1], c.slot) << c.rows;
    EXPECT_EQ(st[2], c.seen) << c.rows;
  }
  // A missing or infinite price among the priming bars is marked at once.
  Vec primed = x;
  primed[3] = kInf;
  EXPECT_EQ((*ht::cycle_with_state(prefix(primed, 5), L::DcPeriod).state)[0], 1.0);

  const Vec s13 = *ht::cycle_with_state(prefix(x, 13), L::DcPeriod).state;
  ASSERT_EQ(s13.size(), 43u);
  EXPECT_EQ(s13[0], 0.0);                                           // no missing price
  const double det12 = 0.54 * (0.0962 * rec[12].smoothed);          // from rest: the newest smoothed price only
  EXPECT_EQ(s13[3 + 3], 0.0962 * det12);                            // q1.even[0]
  EXPECT_EQ(s13[3 + 9], det12);                                     // q1.prev_input_even
  EXPECT_EQ(s13[23 + 9], rec[12].quadrature);                       // jq.prev_input_even
  EXPECT_EQ(s13[33], 0.2 * 6.0);                                    // period
  EXPECT_EQ(s13[34], rec[12].smooth_period);
  EXPECT_EQ(s13[41], det12);                                        // i1_odd_prev2: bar 12's detrender
  const Vec s14 = *ht::cycle_with_state(prefix(x, 14), L::DcPeriod).state;
  const double det13 = std::fma(s13[33], 0.075, 0.54) * (0.0962 * rec[13].smoothed);
  EXPECT_EQ(s14[42], det13);                                        // i1_even_prev2
  EXPECT_EQ(s14[3 + 8], det13);                                     // q1.prev_input_odd
  EXPECT_EQ(s14[41], s13[41]);                                      // odd bars leave the odd delays
  EXPECT_EQ((*ht::cycle_with_state(prefix(x, 15), L::DcPeriod).state)[39], s13[41]);     // i1_odd_prev3, read at bar 15
  EXPECT_EQ(rec[15].in_phase, s13[41]);

  const Vec p13 = *ht::cycle_with_state(prefix(x, 13), L::DcPhase).state;
  ASSERT_EQ(p13.size(), 95u);
  EXPECT_EQ(p13[44], 1.0);  // next write slot
  EXPECT_EQ(p13[45], rec[12].smoothed);  // the first change: from 0 before the first bar
  EXPECT_EQ(p13[43], eng::dcphase_all(rec)[12]);
  const Vec p14 = *ht::cycle_with_state(prefix(x, 14), L::DcPhase).state;
  EXPECT_EQ(p14[46], rec[13].change);
  EXPECT_EQ(rec[13].change, 0.1 * (4 * (x[13] - x[12]) + 3 * (x[12] - x[11]) + 2 * (x[11] - x[10]) + (x[10] - x[9])));
}

TEST(HilbertEngine, TwiddleTable) {
  const auto& tw = eng::DFT_TWIDDLE();
  EXPECT_EQ(&tw, &ht::DFT_TWIDDLE());  // built once
  for (const auto& e : tw[0]) EXPECT_TRUE(e.sin == 0 && e.cos == 0);
  EXPECT_EQ(tw[1][0].sin, 0.0);
  EXPECT_EQ(tw[1][0].cos, 1.0);
  for (std::size_t k = 1; k < 50; ++k) EXPECT_TRUE(tw[1][k].sin == 0 && tw[1][k].cos == 0);
  const double s = 6.283185307179586 / 4;
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_TRUE(same_bits(tw[4][k].sin, std::sin(static_cast<double>(k) * s))) << k;
    EXPECT_TRUE(same_bits(tw[4][k].cos, std::cos(static_cast<double>(k) * s))) << k;
  }
  EXPECT_EQ(tw[4][1].sin, 1.0);
  EXPECT_NE(tw[4][1].cos, 0.0);  // cos of the rounded quarter turn
  EXPECT_NEAR(tw[4][1].cos, 6.1e-17, 1e-18);
  for (std::size_t k = 4; k < 50; ++k) EXPECT_TRUE(tw[4][k].sin == 0 && tw[4][k].cos == 0);
  // Step rounded once, times k: differs from k x 2 pi / n somewhere.
  bool any_differs = false;
  for (std::size_t n = 1; n <= 50; ++n)
    for (std::size_t k = 0; k < n; ++k) {
      const double step = 6.283185307179586 / static_cast<double>(n);
      ASSERT_TRUE(same_bits(tw[n][k].sin, std::sin(static_cast<double>(k) * step)));
      any_differs |= static_cast<double>(k) * (6.283185307179586 / static_cast<double>(n)) !=
                     static_cast<double>(k) * 6.283185307179586 / static_cast<double>(n);
    }
  EXPECT_TRUE(any_differs);
}

TEST(HilbertEngine, NanPriceAtBar20) {
  const Vec clean = walk(200, 3);
  const Vec x = with_nan_at(clean, 20);
  const auto rec = eng::ht_core(x);
  const auto ref = eng::ht_core(clean);
  for (std::size_t t = 12; t < 20; ++t) {
    EXPECT_TRUE(same_bits(rec[t].smooth_period, ref[t].smooth_period));
    EXPECT_TRUE(same_bits(rec[t].smoothed, ref[t].smoothed));
  }
  for (std::size_t t = 20; t < x.size(); ++t) {
    EXPECT_TRUE(std::isnan(rec[t].smoothed)) << t;
    EXPECT_TRUE(std::isnan(rec[t].smooth_period)) << t;
    EXPECT_TRUE(std::isnan(rec[t].quadrature)) << t;
    EXPECT_EQ(std::isnan(rec[t].in_phase), t >= 23) << t;
  }
  const auto ph = eng::dcphase_all(rec);
  for (std::size_t t = 12; t < x.size(); ++t) EXPECT_EQ(std::isnan(ph[t]), t >= 20) << t;
}

TEST(HilbertEngine, PhaseCases) {
  struct Case {
    double sp, prev, want;
  };
  // An empty span (n = 0): 360 / sp + (prev + 90), one 360 taken off above 315.
  const Case cases[] = {
      {0.4, 0.0, 360.0 / 0.4 + (0.0 + 90.0) - 360.0},    // above 675: stays above 315
      {0.3, 10.0, 360.0 / 0.3 + (10.0 + 90.0) - 360.0},
      {-3.0, 0.0, 360.0 / -3.0 + (0.0 + 90.0)},          // a negative period spans nothing
      {kNaN, 0.0, kNaN},
  };
  for (const Case& c : cases) {
    eng::DcPhase acc;
    acc.prev_phase = c.prev;
    const double got = acc.push(1.0, 1.0, c.sp);
    EXPECT_TRUE(std::isnan(c.want) ? std::isnan(got) : got == c.want) << c.sp;
    EXPECT_EQ(acc.idx, 1u);
    EXPECT_EQ(acc.ring[0], 1.0);
  }
  // The sums' sign cases, from a ring holding one price (n = 1 reads only the newest).
  struct SumCase {
    double re, im, prev, want;
  };
  const SumCase sums[] = {
      {1.0, 1.0, 0.0, 360.0 / 1.0 + (45.0 + 90.0) - 360.0},
      {1.0, -1.0, 0.0, 360.0 / 1.0 + (-45.0 + 90.0) + 180.0 - 360.0},
      {0.0, 0.0, 7.0, 360.0 / 1.0 + (7.0 + 90.0) - 360.0},
      {-2.0, 0.0, 7.0, 360.0 / 1.0 + ((7.0 - 90.0) + 90.0) - 360.0},
      {2.0, 0.0, 7.0, 360.0 / 1.0 + ((7.0 + 90.0) + 90.0) - 360.0},
      {1.0, kNaN, 7.0, 360.0 / 1.0 + (7.0 + 90.0) - 360.0},
  };
  for (const SumCase& c : sums) {
    const double got = eng::wrap_phase(eng::phase_from_sums(c.re, c.im, 1.0, c.prev));
    EXPECT_NEAR(got, c.want, 1e-9) << c.re << " " << c.im;
  }
  // The ring wraps after slot 49, and a span reads back across it.
  eng::DcPhase acc;
  for (int i = 0; i < 120; ++i) acc.push(static_cast<double>(i), static_cast<double>(i), 20.0);
  EXPECT_EQ(acc.idx, 120u % 50u);
  EXPECT_EQ(acc.ring[(acc.idx + 49) % 50], 119.0);
  // A smoothed period above 50 (not one the engine makes) spans 50 prices.
  eng::DcPhase a = acc, b = acc;
  const double far = a.push(3.0, 1.0, 1e300), fifty = b.push(3.0, 1.0, 50.0);
  EXPECT_NEAR(std::remainder(fifty - far - 360.0 / 50.0, 360.0), 0.0, 1e-9);
  eng::DcPhase c = acc;
  EXPECT_FALSE(std::isnan(c.push(3.0, 1.0, std::numeric_limits<double>::infinity())));
}

// The lines' phase sums (blocks of bars, several side by side) give the bits
// of one push per bar, over block edges and lane tails, on finite prices and
// after a missing one.
TEST(HilbertEngine, LinePhasesEqualOnePushPerBar) {
  for (const Vec& x : {cycle_prices(1100), with_nan_at(cycle_prices(700), 300), small_ints(64), small_ints(270)}) {
    const auto ph = eng::dcphase_all(eng::ht_core(x));
    const auto line = ht::ht_dcphase(x);
    Vec want(x.size(), kNaN);
    for (std::size_t t = 63; t < x.size(); ++t) want[t] = ph[t];
    EXPECT_TRUE(same_bits(line, want));
  }
}

// ---- Lines ----------------------------------------------------------------------

TEST(HilbertLines, WarmupRows) {
  struct Case {
    const char* name;
    std::size_t warm;
    Vec (*line)(const Vec&);
  };
  const Case cases[] = {
      {"dcperiod", 32, [](const Vec& x) { return ht::ht_dcperiod(x); }},
      {"phasor", 32, [](const Vec& x) { return ht::ht_phasor_line(x, false); }},
      {"quadrature", 32, [](const Vec& x) { return ht::ht_phasor_line(x, true); }},
      {"mama", 32, [](const Vec& x) { return ht::mama_line(x, false, 0.5, 0.05); }},
      {"fama", 32, [](const Vec& x) { return ht::mama_line(x, true, 0.5, 0.05); }},
      {"dcphase", 63, [](const Vec& x) { return ht::ht_dcphase(x); }},
      {"sine", 63, [](const Vec& x) { return ht::ht_sine(x).first; }},
      {"leadsine", 63, [](const Vec& x) { return ht::ht_sine(x).second; }},
      {"trendline", 63, [](const Vec& x) { return ht::ht_trendline(x); }},
      {"trendmode", 63, [](const Vec& x) { return ht::ht_trendmode(x); }},
  };
  const Vec base = cycle_prices(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t n : {std::size_t{0}, std::size_t{12}, c.warm, c.warm + 1, std::size_t{200}}) {
      const auto out = c.line(prefix(base, n));
      ASSERT_EQ(out.size(), n);
      EXPECT_EQ(first_value(out), std::min(c.warm, n)) << n;
      for (std::size_t t = c.warm; t < n; ++t) EXPECT_FALSE(std::isnan(out[t])) << t;
    }
  }
}

TEST(HilbertLines, ValuesFromTheEngineRecords) {
  const Vec x = cycle_prices(900);
  const auto rec = eng::ht_core(x);
  const auto ph = eng::dcphase_all(rec);
  const auto dcp = ht::ht_dcperiod(x);
  const auto inph = ht::ht_phasor_line(x, false);
  const auto quad = ht::ht_phasor_line(x, true);
  const auto [sine, lead] = ht::ht_sine(x);
  for (std::size_t t = 32; t < x.size(); ++t) {
    ASSERT_TRUE(same_bits(dcp[t], rec[t].smooth_period));
    ASSERT_TRUE(same_bits(inph[t], rec[t].in_phase));
    ASSERT_TRUE(same_bits(quad[t], rec[t].quadrature));
  }
  for (std::size_t t = 63; t < x.size(); ++t) {
    ASSERT_TRUE(same_bits(sine[t], std::sin(ph[t] * kDeg)));
    ASSERT_TRUE(same_bits(lead[t], std::sin((ph[t] + 45) * kDeg)));
  }
  for (bool fama : {false, true})
    for (auto [fast, slow] : {std::pair{0.5, 0.05}, std::pair{0.9, 0.3}, std::pair{0.2, 0.01}})
      EXPECT_TRUE(same_bits(ht::mama_line(x, fama, fast, slow), ref_mama(x, fama, fast, slow)));

  for (const Vec& in : {x, with_nan_at(x, 400)}) {
    const RefTrend r = ref_trend(in);
    EXPECT_TRUE(same_bits(ht::ht_trendline(in), r.line));
    EXPECT_TRUE(same_bits(ht::ht_trendmode(in), r.mode, true));
  }
  // Both decisions occur.
  const auto mode = ht::ht_trendmode(x);
  std::size_t ones = 0;
  for (std::size_t t = 63; t < x.size(); ++t) ones += mode[t] == 1.0;
  EXPECT_GT(ones, 0u);
  EXPECT_LT(ones, x.size() - 63);
}

TEST(HilbertLines, MissingPrices) {
  const Vec x = with_nan_at(cycle_prices(300), 150);
  // NaN from the missing price on (the in-phase line three bars later).
  struct Case {
    const char* name;
    Vec out;
    std::size_t first_nan;
  };
  const Case cases[] = {
      {"dcperiod", ht::ht_dcperiod(x), 150},
      {"quadrature", ht::ht_phasor_line(x, true), 150},
      {"phasor", ht::ht_phasor_line(x, false), 153},
      {"dcphase", ht::ht_dcphase(x), 150},
      {"mama", ht::mama_line(x, false, 0.5, 0.05), 150},
      {"trendline", ht::ht_trendline(x), 150},
      {"trendmode", ht::ht_trendmode(x), 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t t = 63; t < x.size(); ++t) EXPECT_EQ(std::isnan(c.out[t]), t >= c.first_nan) << t;
  }
  // MAMA with a phase that does not decrease moves half-way to the price, FAMA a quarter of the way.
  const Vec flat(100, 10.0);
  const auto m = ht::mama_line(flat, false, 0.5, 0.05);
  const auto f = ht::mama_line(flat, true, 0.5, 0.05);
  const auto rec = eng::ht_core(flat);
  ASSERT_EQ(rec[39].in_phase, 0.0);
  ASSERT_EQ(rec[40].in_phase, 0.0);
  EXPECT_EQ(m[40], 10.0 * 0.5 + (1 - 0.5) * m[39]);
  EXPECT_EQ(f[40], 0.25 * m[40] + (1 - 0.25) * f[39]);
  EXPECT_NEAR(m[99], 10.0, 1e-12);
}

// ---- Continuations -----------------------------------------------------------------

namespace {

using Final = std::optional<Vec> (*)(const Vec&);
using Resume = std::optional<pelmo::compute::ResumeResult> (*)(const Vec&, std::size_t, const Vec&);

struct ExactCase {
  const char* name;
  std::size_t warm;
  Vec (*batch)(const Vec&);
  Final final_state;
  Resume resume;
};

const ExactCase kExact[] = {
    {"dcperiod", 32, [](const Vec& x) { return ht::ht_dcperiod(x); }, [](const Vec& x) { return ht::cycle_with_state(x, L::DcPeriod).state; },
     [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::DcPeriod, s, st); }},
    {"phasor", 32, [](const Vec& x) { return ht::ht_phasor_line(x, false); },
     [](const Vec& x) { return ht::cycle_with_state(x, L::DcPeriod).state; },
     [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::InPhase, s, st); }},
    {"quadrature", 32, [](const Vec& x) { return ht::ht_phasor_line(x, true); },
     [](const Vec& x) { return ht::cycle_with_state(x, L::DcPeriod).state; },
     [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::Quadrature, s, st); }},
    {"dcphase", 63, [](const Vec& x) { return ht::ht_dcphase(x); },
     [](const Vec& x) { return ht::cycle_with_state(x, L::DcPhase).state; },
     [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::DcPhase, s, st); }},
    {"sine", 63, [](const Vec& x) { return ht::ht_sine(x).first; },
     [](const Vec& x) { return ht::cycle_with_state(x, L::DcPhase).state; },
     [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::Sine, s, st); }},
    {"leadsine", 63, [](const Vec& x) { return ht::ht_sine(x).second; },
     [](const Vec& x) { return ht::cycle_with_state(x, L::DcPhase).state; },
     [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::LeadSine, s, st); }},
    {"mama", 32, [](const Vec& x) { return ht::mama_line(x, false, 0.5, 0.05); },
     [](const Vec& x) { return ht::cycle_with_state(x, L::Mama, 0.5, 0.05).state; },
     [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::Mama, s, st, 0.5, 0.05); }},
    {"fama", 32, [](const Vec& x) { return ht::mama_line(x, true, 0.6, 0.1); },
     [](const Vec& x) { return ht::cycle_with_state(x, L::Mama, 0.6, 0.1).state; },
     [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::Fama, s, st, 0.6, 0.1); }},
};

}  // namespace

TEST(HilbertResume, ExactLinesEqualTheBatch) {
  const Vec base = cycle_prices(700);
  for (const ExactCase& c : kExact) {
    SCOPED_TRACE(c.name);
    Vec ticked = base, lifted = base;
    ticked[150] = 1e12;
    for (double& v : lifted) v += 1e6;
    for (const Vec& x : {base, with_nan_at(base, 200), with_two_nans(base, 40), with_leading_nans(base, 3), ticked, lifted}) {
      expect_resume_matches_batch(
          c.batch(x), starts(c.warm, x.size()), [&](std::size_t k) { return c.final_state(prefix(x, k)); },
          [&](std::size_t k, const Vec& st) { return c.resume(x, k, st); });
    }
    // Resumed twice in a row, over a cut that splits a block of the phase pass.
    const auto st = c.final_state(prefix(base, 100));
    const auto r1 = c.resume(prefix(base, 357), 100, *st);
    ASSERT_TRUE(r1.has_value());
    const auto r2 = c.resume(base, 357, r1->state);
    ASSERT_TRUE(r2.has_value());
    EXPECT_TRUE(same_bits(r2->values, tail(c.batch(base), 357)));
    EXPECT_TRUE(same_bits(r2->state, *c.final_state(base)));
  }
}

TEST(HilbertResume, TrendLinesContinueBitForBit) {
  const Vec x = cycle_prices(1500);
  const auto line = ht::ht_trendline(x);
  const auto mode = ht::ht_trendmode(x);
  const auto lf = ht::cycle_with_state(x, L::TrendLine).state;
  const auto mf = ht::cycle_with_state(x, L::TrendMode).state;
  for (std::size_t k : {0u, 1u, 12u, 13u, 30u, 49u, 50u, 62u, 63u, 64u, 700u, 1499u, 1500u}) {
    SCOPED_TRACE(k);
    const auto ls = ht::cycle_with_state(prefix(x, k), L::TrendLine).state;
    const auto lr = ht::cycle_resume(x, L::TrendLine, k, *ls);
    ASSERT_TRUE(lr.has_value());
    ASSERT_EQ(lr->state.size(), ht::kTrendlineStateLen);
    const auto ms = ht::cycle_with_state(prefix(x, k), L::TrendMode).state;
    const auto mr = ht::cycle_resume(x, L::TrendMode, k, *ms);
    ASSERT_TRUE(mr.has_value());
    ASSERT_EQ(mr->state.size(), ht::kTrendmodeStateLen);
    EXPECT_TRUE(same_bits(lr->values, tail(line, k)));
    EXPECT_TRUE(same_bits(mr->values, tail(mode, k), true));
    EXPECT_TRUE(same_bits(lr->state, *lf));
    EXPECT_TRUE(same_bits(mr->state, *mf));
  }
}

// Every line of the family in its three forms, from any row: over prices
// with a missing or infinite one, prices that start late, and too few to
// start the engine.
TEST(HilbertResume, EveryLineInItsThreeForms) {
  using L = ht::CycleLine;
  Vec late = cycle_prices(150, 3);
  for (std::size_t i = 0; i < 40; ++i) late[i] = kNaN;
  Vec inf = cycle_prices(120, 4);
  inf[70] = -kInf;
  for (const Vec& x : {cycle_prices(130), with_nan_at(cycle_prices(100), 7), late, inf, small_ints(11)}) {
    for (const L line : {L::DcPeriod, L::InPhase, L::Quadrature, L::DcPhase, L::Sine, L::LeadSine, L::TrendLine,
                         L::TrendMode, L::Mama, L::Fama}) {
      SCOPED_TRACE(static_cast<int>(line));
      state_form::expect_forms_agree(
          x.size(), [&](std::size_t k) { return ht::cycle_with_state(prefix(x, k), line, 0.6, 0.1); },
          [&](std::size_t k, std::span<const double> st) { return ht::cycle_resume(x, line, k, st, 0.6, 0.1); },
          [&](std::size_t i, std::span<double> st) { return ht::cycle_step_in_place(x, line, i, st, 0.6, 0.1); });
    }
  }
}

// Rows cut from the front of the column, an odd number of them or an even
// one: each bar keeps the half-filters of its count, which the state holds,
// and the continuation reads only the rows its reach asks for.
TEST(HilbertResume, RowsCutFromTheFront) {
  using L = ht::CycleLine;
  const Vec x = cycle_prices(400, 6);
  for (const L line : {L::DcPeriod, L::DcPhase, L::TrendMode, L::Mama}) {
    const auto whole = ht::cycle_with_state(x, line);
    for (std::size_t k : {20u, 57u, 64u, 65u, 66u, 150u, 151u}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(line)) + " from " + std::to_string(k));
      const std::size_t lo = k - std::min(k, ht::cycle_reach(line));
      const auto st = ht::cycle_with_state(prefix(x, k), line).state;
      const Vec kept(x.begin() + static_cast<std::ptrdiff_t>(lo), x.end());
      const auto r = ht::cycle_resume(kept, line, k - lo, *st);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(same_bits(r->values, tail(whole.values, k)));
      EXPECT_TRUE(same_bits(r->state, *whole.state));
      // One row fewer than the reach: the rows it reads are not there.
      if (lo > 0) EXPECT_FALSE(ht::cycle_resume(Vec(kept.begin() + 1, kept.end()), line, k - lo - 1, *st));
    }
  }
}

// The trend mode's state holds the phase state, then the trend line's means,
// the days in trend and the last phase; the trend line's newest mean is the
// mean of the last D prices, D the rounded smoothed period.
TEST(HilbertResume, TrendStatesShareTheirParts) {
  const Vec x = cycle_prices(300);
  const auto st = ht::cycle_with_state(x, L::TrendLine).state;
  const auto ms = ht::cycle_with_state(x, L::TrendMode).state;
  const auto ps = ht::cycle_with_state(x, L::DcPhase).state;
  ASSERT_EQ(ms->size(), 100u);
  ASSERT_EQ(st->size(), 46u);
  EXPECT_TRUE(same_bits(prefix(*ms, 95), *ps));
  EXPECT_TRUE(same_bits(std::span<const double>(*ms).subspan(95, 3), Vec(st->begin() + 43, st->begin() + 46)));
  EXPECT_TRUE(same_bits((*ms)[99], (*ps)[43]));
  EXPECT_GE((*ms)[98], 1.0);
  const auto d = static_cast<std::size_t>((*st)[34] + 0.5);
  ASSERT_GE(d, 6u);
  long double sum = 0;
  for (std::size_t j = 0; j < d; ++j) sum += x[x.size() - 1 - j];
  EXPECT_NEAR((*st)[43], static_cast<double>(sum / d), 1e-13 * std::fabs((*st)[43]));
}

TEST(HilbertResume, TrendLinesAfterAMissingPrice) {
  // The missing price makes the period NaN, so each later mean is 0 / 0: the
  // continued trend line stays NaN like the batch, and so does trend mode.
  const Vec x = with_nan_at(cycle_prices(400), 120);
  const auto line = ht::ht_trendline(x);
  const auto mode = ht::ht_trendmode(x);
  for (std::size_t k : {100u, 200u}) {
    const auto lr = ht::cycle_resume(x, L::TrendLine, k, *ht::cycle_with_state(prefix(x, k), L::TrendLine).state);
    const auto mr = ht::cycle_resume(x, L::TrendMode, k, *ht::cycle_with_state(prefix(x, k), L::TrendMode).state);
    ASSERT_TRUE(lr && mr);
    for (std::size_t t = k; t < x.size(); ++t) {
      EXPECT_EQ(std::isnan(lr->values[t - k]), t >= 120) << t;
      EXPECT_EQ(std::isnan(mr->values[t - k]), t >= 120) << t;
      EXPECT_EQ(std::isnan(line[t]), t >= 120) << t;
      EXPECT_EQ(std::isnan(mode[t]), t >= 120) << t;
      if (t < 120) {
        EXPECT_EQ(mr->values[t - k], mode[t]);
      }
    }
  }
}

TEST(HilbertResume, RefusedStartsAndStates) {
  const Vec x = cycle_prices(200);
  const Vec core = *ht::cycle_with_state(prefix(x, 100), L::DcPeriod).state;
  const Vec phase = *ht::cycle_with_state(prefix(x, 100), L::DcPhase).state;
  const Vec mama = *ht::cycle_with_state(prefix(x, 100), L::Mama, 0.5, 0.05).state;
  const Vec tline = *ht::cycle_with_state(prefix(x, 100), L::TrendLine).state;
  const Vec tmode = *ht::cycle_with_state(prefix(x, 100), L::TrendMode).state;
  ASSERT_EQ(core.size(), 43u);
  ASSERT_EQ(phase.size(), 95u);
  ASSERT_EQ(mama.size(), 46u);
  ASSERT_EQ(tline.size(), 46u);
  ASSERT_EQ(tmode.size(), 100u);

  using R = std::optional<pelmo::compute::ResumeResult>;
  struct Case {
    const char* name;
    const Vec* state;
    std::size_t min_start;
    R (*resume)(const Vec&, std::size_t, const Vec&);
  };
  const Case cases[] = {
      {"dcperiod", &core, 9,
       [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::DcPeriod, s, st); }},
      {"phasor", &core, 9,
       [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::Quadrature, s, st); }},
      {"dcphase", &phase, 9,
       [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::DcPhase, s, st); }},
      {"sine", &phase, 9,
       [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::LeadSine, s, st); }},
      {"mama", &mama, 9,
       [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::Mama, s, st, 0.5, 0.05); }},
      {"trendline", &tline, 49,
       [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::TrendLine, s, st); }},
      {"trendmode", &tmode, 49,
       [](const Vec& x, std::size_t s, const Vec& st) { return ht::cycle_resume(x, L::TrendMode, s, st); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Vec& st = *c.state;
    EXPECT_FALSE(c.resume(x, c.min_start - 1, st).has_value());
    EXPECT_FALSE(c.resume(x, 0, st).has_value());
    EXPECT_FALSE(c.resume(x, 100, prefix(st, st.size() - 1)).has_value());
    EXPECT_FALSE(c.resume(x, 100, Vec{}).has_value());
    // A ring slot of the engine above 2, a mark that is not a flag, a count
    // of rows beyond the cap.
    for (const auto& [at, v] : {std::pair{1, 3.0}, std::pair{0, 0.5}, std::pair{2, 66.0}, std::pair{2, 1.5}}) {
      Vec bad = st;
      bad[static_cast<std::size_t>(at)] = v;
      EXPECT_FALSE(c.resume(x, 100, bad).has_value()) << at;
    }
    // No new rows: nothing written, the state as read; a start past the
    // end: none.
    const auto r = c.resume(x, 200, st);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->values.empty());
    EXPECT_TRUE(same_bits(r->state, st));
    EXPECT_FALSE(c.resume(x, 250, st).has_value());
    const auto ok = c.resume(x, c.min_start, st);
    ASSERT_TRUE(ok.has_value());  // the state does not record its row
    EXPECT_EQ(ok->values.size(), x.size() - c.min_start);
    EXPECT_EQ(ok->state.size(), st.size());
  }
  // A phase write slot above 49.
  Vec bad_phase = phase, bad_mode = tmode;
  bad_phase[44] = bad_mode[44] = 50.0;
  EXPECT_FALSE(ht::cycle_resume(x, L::DcPhase, 100, bad_phase).has_value());
  EXPECT_FALSE(ht::cycle_resume(x, L::Sine, 100, bad_phase).has_value());
  EXPECT_FALSE(ht::cycle_resume(x, L::TrendMode, 100, bad_mode).has_value());
  EXPECT_FALSE(ht::cycle_resume(x, L::DcPhase, 100, bad_mode).has_value());
}

// Foreign floats never read out of bounds: saturating integers, periods
// beyond the table, non-finite values everywhere but in the fields that
// are checked.
TEST(HilbertResume, ForeignStatesAreSafe) {
  const Vec x = cycle_prices(200);
  const Vec tmode = *ht::cycle_with_state(prefix(x, 100), L::TrendMode).state;
  const double fills[] = {kNaN, kInf, -kInf, 1e300, -1e300, -1.0, 0.0, 49.9};
  for (double f : fills) {
    Vec st = tmode;
    for (std::size_t i = 0; i < st.size(); ++i)
      if (i > 2 && i != 44) st[i] = f;  // the smoothed period at 34 too
    // Each line reads the state's first floats as its own.
    const auto own = [&](std::size_t len) { return Vec(st.begin(), st.begin() + static_cast<std::ptrdiff_t>(len)); };
    for (std::size_t s : {std::size_t{100}, std::size_t{150}}) {
      EXPECT_TRUE(ht::cycle_resume(x, L::TrendMode, s, st).has_value());
      EXPECT_TRUE(ht::cycle_resume(x, L::TrendLine, s, own(ht::kTrendlineStateLen)).has_value());
      EXPECT_TRUE(ht::cycle_resume(x, L::DcPhase, s, own(ht::kPhaseStateLen)).has_value());
      EXPECT_TRUE(ht::cycle_resume(x, L::Sine, s, own(ht::kPhaseStateLen)).has_value());
      EXPECT_TRUE(ht::cycle_resume(x, L::Fama, s, own(ht::kMamaStateLen), 0.5, 0.05).has_value());
      EXPECT_TRUE(ht::cycle_resume(x, L::DcPeriod, s, own(eng::kCoreStateLen)).has_value());
    }
  }
  // The ring slots read back only as whole numbers in their range.
  struct Case {
    double idx_in, phase_idx_in;
    bool ok;
    double idx_out;
  };
  const Case cases[] = {{2.0, 49.0, true, 2.0}, {kNaN, 0.0, false, 0.0},  {-7.0, 0.0, false, 0.0},
                        {2.9, 0.0, false, 0.0}, {0.0, 49.5, false, 0.0}, {3.0, 0.0, false, 0.0},
                        {1e300, 0.0, false, 0.0}, {0.0, kInf, false, 0.0}};
  for (const Case& c : cases) {
    Vec st = tmode;
    st[1] = c.idx_in;
    st[44] = c.phase_idx_in;
    const auto r = ht::cycle_resume(x, L::TrendMode, 200, st);
    ASSERT_EQ(r.has_value(), c.ok) << c.idx_in << " " << c.phase_idx_in;
    if (r) {
      EXPECT_EQ(r->state[1], c.idx_out);
    }
  }
}

TEST(HilbertResume, DaysInTrendSaturate) {
  const Vec x = cycle_prices(400);
  const Vec st = *ht::cycle_with_state(prefix(x, 200), L::TrendMode).state;
  // Find a run of rows without a crossing after row 200 (the counter grows there).
  const Vec full = *ht::cycle_with_state(prefix(x, 201), L::TrendMode).state;
  ASSERT_EQ(full[98], st[98] + 1.0) << "row 200 is a crossing; pick another row";
  for (double days : {2147483647.0, 2147483646.0, 1e12, kInf}) {
    Vec s = st;
    s[98] = days;
    const auto r = ht::cycle_resume(prefix(x, 201), L::TrendMode, 200, s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state[98], 2147483647.0) << days;
  }
  Vec s = st;
  s[98] = kNaN;
  EXPECT_EQ(ht::cycle_resume(prefix(x, 201), L::TrendMode, 200, s)->state[98], 1.0);
  s[98] = -5.5;
  EXPECT_EQ(ht::cycle_resume(prefix(x, 201), L::TrendMode, 200, s)->state[98], -4.0);
}

// ---- No residue, no digits lost ----------------------------------------------------

namespace {

struct LineCase {
  const char* name;
  Vec (*line)(const Vec&);
};

// Every line; `level` marks the ones that move with the price level (the
// rest do not depend on it).
struct Line {
  LineCase c;
  bool level;
};
const Line kLines[] = {
    {{"dcperiod", [](const Vec& x) { return ht::ht_dcperiod(x); }}, false},
    {{"phasor", [](const Vec& x) { return ht::ht_phasor_line(x, false); }}, false},
    {{"quadrature", [](const Vec& x) { return ht::ht_phasor_line(x, true); }}, false},
    {{"dcphase", [](const Vec& x) { return ht::ht_dcphase(x); }}, false},
    {{"sine", [](const Vec& x) { return ht::ht_sine(x).first; }}, false},
    {{"leadsine", [](const Vec& x) { return ht::ht_sine(x).second; }}, false},
    {{"trendline", [](const Vec& x) { return ht::ht_trendline(x); }}, true},
    {{"mama", [](const Vec& x) { return ht::mama_line(x, false, 0.5, 0.05); }}, true},
    {{"fama", [](const Vec& x) { return ht::mama_line(x, true, 0.5, 0.05); }}, true},
};

// The first row from which a and b agree to the last bit.
std::size_t same_from(const Vec& a, const Vec& b) {
  std::size_t k = a.size();
  while (k > 0 && bits(a[k - 1]) == bits(b[k - 1])) --k;
  return k;
}

double spread(const Vec& v, std::size_t from) {
  double lo = kInf, hi = -kInf;
  for (std::size_t i = from; i < v.size(); ++i) lo = std::min(lo, v[i]), hi = std::max(hi, v[i]);
  return hi - lo;
}

}  // namespace

// Two columns that differ in one bad tick of 1e12 give the same lines, the
// same trend mode and the same states to the last bit once the engine's
// recursions have forgotten it: nothing of the tick is carried in a sum.
TEST(HilbertLines, BadTickLeavesNoTrace) {
  const Vec clean = cycle_prices(24000, 4);
  Vec bad = clean;
  bad[1000] = 1e12;
  for (const Line& l : kLines) {
    const Vec a = l.c.line(clean), b = l.c.line(bad);
    EXPECT_LE(same_from(a, b), 21000u) << l.c.name;
    EXPECT_GT(same_from(a, b), 1000u) << l.c.name;
  }
  EXPECT_LE(same_from(ht::ht_trendmode(clean), ht::ht_trendmode(bad)), 21000u);
  EXPECT_TRUE(same_bits(*ht::cycle_with_state(bad, L::TrendMode).state, *ht::cycle_with_state(clean, L::TrendMode).state));
  EXPECT_TRUE(same_bits(*ht::cycle_with_state(bad, L::TrendLine).state, *ht::cycle_with_state(clean, L::TrendLine).state));
  EXPECT_TRUE(same_bits(*ht::cycle_with_state(bad, L::Mama, 0.5, 0.05).state, *ht::cycle_with_state(clean, L::Mama, 0.5, 0.05).state));
}

// A shift of every price leaves the level-free lines as they are and moves
// the others by the shift. Where the shift is exact (integer prices), the
// level-free lines keep every bit once the engine has left its start (its
// filters start from rest, so their first bars see the level), and the
// others move by the shift within the rounding of the shifted values. On a
// walk of fractional prices the shifted prices round, and every line stays
// within 1e-8 of its spread. (The trend mode compares the smoothed price
// with the trend line relative to the level, 1.5 % apart: its decisions do
// depend on the level.)
TEST(HilbertLines, ShiftOfEveryPrice) {
  const Vec ints = small_ints(3000, 8);
  const Vec walked = cycle_prices(3000, 12);
  struct Case {
    const Vec* x;
    double shift;
    bool exact;
  };
  const Case cases[] = {{&ints, 1e6, true}, {&ints, -150.0, true}, {&walked, 60000.0, false}, {&walked, 1e6, false}};
  for (const Case& c : cases) {
    Vec moved = *c.x;
    for (double& v : moved) v += c.shift;
    for (const Line& l : kLines) {
      SCOPED_TRACE(std::string(l.c.name) + " shift " + std::to_string(c.shift));
      const Vec a = l.c.line(*c.x), b = l.c.line(moved);
      const std::size_t from = 1500;
      if (c.exact && !l.level) {
        EXPECT_LE(same_from(a, b), from);
        continue;
      }
      // Exact shifts: a few units in the last place of the shifted values.
      const double tol = c.exact ? 8 * 2.220446049250313e-16 * std::fabs(c.shift) + 1e-12 * spread(a, from)
                                 : 1e-8 * spread(a, from);
      for (std::size_t t = from; t < a.size(); ++t)
        ASSERT_NEAR(b[t], a[t] + (l.level ? c.shift : 0.0), tol) << t;
    }
  }
}

// An infinite price ends the series like a missing one, in the batch and in
// every continuation (MAMA, which takes the raw price in, stays infinite).
TEST(HilbertLines, InfinitePriceEndsTheSeries) {
  Vec x = cycle_prices(300);
  x[150] = kInf;
  for (const ExactCase& c : kExact) {
    SCOPED_TRACE(c.name);
    const Vec b = c.batch(x);
    for (std::size_t t = 153; t < x.size(); ++t) EXPECT_FALSE(std::isfinite(b[t])) << t;
    for (std::size_t t = c.warm; t < 150; ++t) EXPECT_FALSE(std::isnan(b[t])) << t;
    expect_resume_matches_batch(b, {100, 150, 151, 200}, [&](std::size_t k) { return c.final_state(prefix(x, k)); },
                                [&](std::size_t k, const Vec& st) { return c.resume(x, k, st); });
  }
  const Vec line = ht::ht_trendline(x);
  for (std::size_t t = 150; t < x.size(); ++t) EXPECT_TRUE(std::isnan(line[t])) << t;
}
