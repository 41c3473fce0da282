// Stage routes against the kernels called directly, with arguments that
// cannot be confused, the compositions and the typed averages.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "compute/indicators/bands.h"
#include "compute/indicators/group_a.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/hilbert.h"
#include "compute/indicators/momentum.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/regression.h"
#include "compute/indicators/tools.h"
#include "compute/indicators/volume.h"
#include "compute/window.h"
#include "compute/indicators/kdj.h"
#include "compute/indicators/stochastic.h"
#include "compute/indicators/trend.h"
#include "compute/kernels.h"
#include "directive/lookback.h"
#include "exec_test_util.h"

namespace {

using namespace etest;
namespace exec = pelmo::directive::exec;
namespace ind = pelmo::compute::indicators;
namespace kern = pelmo::compute::kernels;
// Runs directive text over generated price frames and compares the lines, mostly bit for bit, with
// the same kernels called directly. The route tests build the expected values first and then go
// through run, so a wrong kernel, column or argument order shows up as a mismatch. The
// typed-average tests call exec::ma_typed and its state-carrying forms without directive text.
// Type code 7 is held against mesa_reference, a second implementation kept in the test.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Takes its length from a and reads b without a bounds check, so b must be at least as long. A NaN
// on either side stays NaN, so the result starts where the later of the two lines starts.
Vec diff(const Vec& a, const Vec& b) {
  Vec o(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) o[i] = a[i] - b[i];
  return o;
}
// Subtracts, divides, then scales, in that order, because the results are compared by bits and
// another order can round differently. With a = 110 and b = 100 the row is 10. A zero in b is left
// to give an infinity or NaN.
Vec pct(const Vec& a, const Vec& b) {
  Vec o(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) o[i] = (a[i] - b[i]) / b[i] * 100.0;
  return o;
}

// Where a directive takes several numbers they differ from one another, so two of them handed over
// in the wrong order reach the kernel as a different call.
TEST(ExecStages, RoutesWithSwappableArguments) {
  const DataFrame f = ohlcv(120);
  // These are views into the frame's columns, so f has to outlive them.
  const auto h = col(f, "high"), l = col(f, "low"), c = col(f, "close"), o = col(f, "open"), v = col(f, "volume");
  namespace win = pelmo::compute::window;
  struct Case {
    const char* text;
    Vec expected;
  };
  // The text and the kernel often order their arguments differently: supertrend is written period
  // 7 then 2.5, while the kernel takes 2.5 then 7. The part after the dot turns into a flag or a
  // line index, as in cdp.al, which is index 4. In the hv case the time frame 4h arrives as 240
  // minutes.
  const Case cases[] = {
      {"supertrend:7,2.5", ind::group_b::supertrend(h, l, c, 2.5, 7, false)},
      {"supertrend.direction:7,2.5", ind::group_b::supertrend(h, l, c, 2.5, 7, true)},
      {"keltner.upper:15,6,1.7", ind::group_b::keltner_band(c, h, l, 1.7, 15, 6, true)},
      {"keltner.lower:15,6,1.7", ind::group_b::keltner_band(c, h, l, 1.7, 15, 6, false)},
      {"keltner:15", ind::ma::ema(c, 15)},
      {"kcw:15,6,1.7", ind::group_b::kcw(c, h, l, 1.7, 15, 6)},
      {"ttm_squeeze.on:12,2.5,1.2", ind::group_b::ttm_squeeze_on(h, l, c, 2.5, 1.2, 12)},
      {"ttm_squeeze:12", ind::group_b::ttm_squeeze_momentum(h, l, c, 12)},
      {"kdj.k:7,4,30", ind::kdj::kdj_k(h, l, c, 30.0, 7, 4)},
      {"kdj.d:7,4,5,30", ind::kdj::kdj_d(h, l, c, 30.0, 7, 4, 5)},
      {"kdj.j:7,4,5,30", ind::kdj::kdj_j(h, l, c, 30.0, 7, 4, 5)},
      {"sarext:0.1,0.2,0.03,0.04,0.3,0.05,0.06,0.4",
       ind::sar::sarext(h, l, {0.1, 0.2, 0.03, 0.04, 0.3, 0.05, 0.06, 0.4})},
      {"ichimoku.senkou_b:5,11,23", ind::group_b::ichimoku(h, l, c, 5, 11, 23, 3)},
      {"ichimoku.chikou:5,11,23", ind::group_b::ichimoku(h, l, c, 5, 11, 23, 4)},
      {"mike.strongs:9", ind::group_b::mike(h, l, c, 9, 5)},
      {"cdp.al", ind::group_b::cdp(h, l, c, 4)},
      {"pivot_points.s3", ind::group_b::pivot_points(h, l, c, 6)},
      {"vortex.minus:9", ind::group_b::vortex(h, l, c, 9, false)},
      {"brar.ar:9", ind::group_b::brar_ar(o, h, l, 9)},
      {"stoch_momentum.signal:9,4,6", ind::group_b::stoch_momentum_signal(h, l, c, 9, 4, 6)},
      {"boll.lower:9,1.5", ind::bands::boll_lower(c, 9, 1.5)},
      {"hv:9,4h,300", ind::bands::hv(c, 9, 240, 300)},
      {"macdfix.signal:5", ind::macd::macd_signal(c, 12, 26, 5)},
      {"ema:7@(high+low)", ind::ma::ema(f64_of(run(f, "high+low")), 7)},
      {"nvi", ind::group_a::volume_index(c, v, true)},
      {"pvi", ind::group_a::volume_index(c, v, false)},
      {"aroon.up:6", ind::momentum::aroon_up(h, 6)},
      {"aroon.down:6", ind::momentum::aroon_down(l, 6)},
      {"minmax.min:6", kern::rolling_min(c, 6)},
      {"minmax.max:6", ind::oscillators::hhv(c, 6)},
      {"minmaxindex.min:6", ind::math_ops::minindex(c, 6)},
      {"minmaxindex.max:6", ind::math_ops::maxindex(c, 6)},
      {"pivothigh:2,5", ind::oscillators::pivot(h, 2, 5, true)},
      {"pivotlow:5,2", ind::oscillators::pivot(l, 5, 2, false)},
      {"ultosc:3,8,17", ind::momentum::ultosc(h, l, c, 3, 8, 17)},
      {"adosc:4,9", ind::volume::adosc(h, l, c, v, 4, 9)},
      {"crsi:3,4,20", ind::group_a::crsi(c, 3, 4, 20)},
      {"tsi:20,7", ind::group_a::tsi(c, 20, 7)},
      {"coppock:8,14,11", ind::group_b::coppock(c, 8, 14, 11)},
      {"bbi:2,5,9,15", ind::ma::bbi(c, 2, 5, 9, 15)},
      {"alma:9,0.7,5", ind::ma::alma(c, 9, 0.7, 5)},
      {"t3:6,0.4", ind::cascade::t3(c, 6, 0.4)},
      {"vwma:6", ind::ma::vwma(c, v, 6)},
      {"quantile:9,0.8", win::quantile(c, 9, 9, "linear", 0.8)},
      {"rank:9", win::rank(c, 9, 9, "average", true, true)},
      {"sem:9", win::sem(c, 9, 9, 1)},
      {"stddev:9,1.5", ind::statistic::stddev(c, 9, 1.5)},
      {"beta:9@close,open", ind::statistic::beta(c, o, 9)},
      {"correl:9@open,close", ind::statistic::correl(o, c, 9)},
      {"cdp", ind::group_b::cdp(h, l, c, 0)},
      {"dkx.ma:7", ind::group_b::dkx_ma(o, h, l, c, 7)},
      {"relative_vigor.signal:7", ind::group_b::relative_vigor_signal(o, h, l, c, 7)},
      {"emv:7", ind::group_a::emv(h, l, v, 7)},
      {"imi:7", ind::momentum::imi(o, c, 7)},
      {"change:3", ind::tools::change(c, 3)},
      {"accbands.lower:7", ind::bands::accbands_lower(h, l, 7)},
      {"donchian:7", ind::oscillators::donchian(h, l, 7)},
      {"mama:0.6,0.07", ind::hilbert::mama_line(c, false, 0.6, 0.07)},
      {"mama.fama:0.6,0.07", ind::hilbert::mama_line(c, true, 0.6, 0.07)},
      {"ht_phasor", ind::hilbert::ht_phasor_line(c, false)},
      {"ht_phasor.quadrature", ind::hilbert::ht_phasor_line(c, true)},
      {"ht_sine", ind::hilbert::ht_sine(c).first},
      {"ht_sine.leadsine", ind::hilbert::ht_sine(c).second},
      {"ht_trendmode", ind::hilbert::ht_trendmode(c)},
  };
  // EXPECT rather than ASSERT lets the remaining routes run after a mismatch, and the trace names
  // the directive that failed.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_TRUE(same_bits(f64_of(run(f, k.text)), k.expected));
  }
}

// These directives are built from several averages. Where a type code is given it selects the
// average, so apo:5,13,2 is the difference of two weighted averages and ppo:5,13,3 the percentage
// between two dema lines.
TEST(ExecStages, Compositions) {
  const DataFrame f = ohlcv(150);
  const auto c = col(f, "close");
  EXPECT_TRUE(same_bits(f64_of(run(f, "apo:5,13,2")), diff(ind::ma::wma(c, 5), ind::ma::wma(c, 13))));
  EXPECT_TRUE(same_bits(f64_of(run(f, "ppo:5,13,3")), pct(ind::cascade::dema(c, 5), ind::cascade::dema(c, 13))));
  // The near side is a one-row average and not the raw close, so the expected bits come from the
  // same kernel on both sides.
  EXPECT_TRUE(same_bits(f64_of(run(f, "bias:6")), pct(kern::sma(c, 1), kern::sma(c, 6))));
  // Kept in a variable because it is both the dma line and the input of dma.ama, which averages
  // the difference itself over 10 rows.
  const Vec d = diff(kern::sma(c, 10), kern::sma(c, 50));
  EXPECT_TRUE(same_bits(f64_of(run(f, "dma:10,50")), d));
  EXPECT_TRUE(same_bits(f64_of(run(f, "dma.ama:10,50,10")), kern::sma(d, 10)));
  // The numbers go in pairs of period and type: 4,1 is the fast average, 11,6 the slow one and 5,2
  // the signal. The signal averages the finished line, and the histogram is line minus signal.
  const Vec line = diff(exec::ma_typed(c, 4, 1), exec::ma_typed(c, 11, 6));
  const Vec signal = exec::ma_typed(line, 5, 2);
  EXPECT_TRUE(same_bits(f64_of(run(f, "macdext:4,1,11,6")), line));
  EXPECT_TRUE(same_bits(f64_of(run(f, "macdext.signal:4,1,11,6,5,2")), signal));
  EXPECT_TRUE(same_bits(f64_of(run(f, "macdext.histogram:4,1,11,6,5,2")), diff(line, signal)));
  EXPECT_TRUE(same_bits(f64_of(run(f, "ma:9,5")), ind::cascade::trima(c, 9)));
  // ppo and bias give an infinity or NaN where the divisor average is 0
  const DataFrame z({"close"}, {fcol({0, 0, 0, 1, -1})});
  // Row 2 averages 0 and 0, so the division is 0/0 and gives NaN. Row 4 averages 1 and -1 to 0
  // under a close of -1, and -1/0 gives negative infinity.
  const Column bias = run(z, "bias:2");
  EXPECT_TRUE(std::isnan(f64_of(bias)[2]));
  EXPECT_EQ(f64_of(bias)[4], -std::numeric_limits<double>::infinity());
  const Column ppo = run(z, "ppo:1,2,0");
  EXPECT_TRUE(std::isnan(f64_of(ppo)[2]));
  EXPECT_EQ(f64_of(ppo)[4], -std::numeric_limits<double>::infinity());
}

// The lines are stacked: the raw fastk, an average of it for stoch.k, and an average of that for
// stoch.d. Without arguments the text must behave as periods 5, 3 and 3 with type 0.
TEST(ExecStages, Stochastics) {
  const DataFrame f = ohlcv(80);
  const auto h = col(f, "high"), l = col(f, "low"), c = col(f, "close");
  const Vec fastk = ind::stochastic::stoch_fastk(h, l, c, 5);
  const Vec slowk = exec::ma_typed(fastk, 3, 0);
  EXPECT_TRUE(same_bits(f64_of(run(f, "stoch.k")), slowk));
  // stoch_d_default_sma returns an optional, and dereferencing it relies on this input having a
  // value.
  EXPECT_TRUE(same_bits(f64_of(run(f, "stoch.d")), *ind::stochastic::stoch_d_default_sma(h, l, c)));
  // exponential averages: fastk, its EMA(3), and the EMA(3) of that
  const Vec ek = exec::ma_typed(ind::stochastic::stoch_fastk(h, l, c, 5), 3, 1);
  EXPECT_TRUE(same_bits(f64_of(run(f, "stoch.d:5,3,1,3,1")), exec::ma_typed(ek, 3, 1)));
  EXPECT_TRUE(same_bits(f64_of(run(f, "stochf.k:6")), ind::stochastic::stoch_fastk(h, l, c, 6)));
  EXPECT_TRUE(same_bits(f64_of(run(f, "stochf.d:6,4,2")), exec::ma_typed(ind::stochastic::stoch_fastk(h, l, c, 6), 4, 2)));
  // stochrsi.k is expected to ignore its last two numbers, 9 and 4, which belong to the average
  // that stochrsi.d lays over it.
  const Vec rk = ind::stochastic::stochrsi_fastk(c, 14, 5);
  EXPECT_TRUE(same_bits(f64_of(run(f, "stochrsi.k:14,5,9,4")), rk));
  EXPECT_TRUE(same_bits(f64_of(run(f, "stochrsi.d:14,5,4,2")), exec::ma_typed(rk, 4, 2)));
  // With a NaN the fast form declines and the composition gives the line.
  Vec cn(c.begin(), c.end());
  // The NaN goes into a copy, and a new frame is built around it, so f and the view c keep their
  // values.
  cn[40] = NaN;
  const DataFrame g({"high", "low", "close"}, {f.column("high"), f.column("low"), Column::f64(cn)});
  const Vec slowkn = exec::ma_typed(ind::stochastic::stoch_fastk(h, l, cn, 5), 3, 0);
  EXPECT_TRUE(same_bits(f64_of(run(g, "stoch.d")), exec::ma_typed(slowkn, 3, 0)));
}

TEST(ExecStages, BoolToolsAndPatterns) {
  const DataFrame f = ohlcv(40);
  const auto c = col(f, "close");
  const Column up = run(f, "repeat:3@(close > open)");
  const Column rising = run(f, "close > open");
  const auto r = bools(rising);
  const auto u = bools(up);
  // A run of three needs rows i, i-1 and i-2, so rows 0 and 1 are false. Testing i >= 2 first also
  // stops the index from wrapping below zero.
  for (std::size_t i = 0; i < u.size(); ++i) EXPECT_EQ(u[i], i >= 2 && r[i] && r[i - 1] && r[i - 2]) << i;
  // Three falls in a row compare four closes, so row 3 is the first that can be true. The -1 turns
  // the direction from rising to falling.
  const auto dn = bools(run(f, "increase:3,-1"));
  for (std::size_t i = 0; i < dn.size(); ++i)
    EXPECT_EQ(dn[i], i >= 3 && c[i] < c[i - 1] && c[i - 1] < c[i - 2] && c[i - 2] < c[i - 3]) << i;
  EXPECT_EQ(bools(run(f, "style.bearish")), bools(run(f, "open > close")));
  // The pattern line is a float column, unlike style.bearish, which is compared as booleans.
  EXPECT_EQ(run(f, "style.hammer").dtype(), pelmo::core::DType::F64);
}

// With mavp each row picks its own period from a second column, bounded here to 3 and 30. The
// expected value is rebuilt row by row from a fixed-period average.
TEST(ExecStages, VariablePeriodAverage) {
  const DataFrame f = ohlcv(90);
  const auto c = col(f, "close");
  Vec per(90);
  // Cycles through 0 to 39, so periods fall below, inside and above the bounds. The four rows set
  // afterwards cover a NaN (taken as 3), a huge value (30), a negative one (3) and a fraction,
  // where 7.9 is cut to 7.
  for (std::size_t i = 0; i < per.size(); ++i) per[i] = static_cast<double>(i % 40);
  per[50] = NaN;
  per[51] = 1e300;
  per[52] = -7;
  per[53] = 7.9;
  const DataFrame g({"close", "per"}, {f.column("close"), Column::f64(per)});
  for (std::uint64_t type : {0u, 1u, 6u, 8u}) {
    SCOPED_TRACE(type);
    const Column out = run(g, "mavp:3,30," + std::to_string(type) + "@close,per");
    const auto m = f64_of(out);
    // The longest allowed period decides the first row for the whole line, so even a row asking
    // for period 3 is NaN before it.
    const std::uint64_t start = pelmo::directive::lookback::ma_lookback(30, type);
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i < start) {
        EXPECT_TRUE(std::isnan(m[i])) << i;
        continue;
      }
      // NaN is tested first because its comparisons are false. The bounds come before the cast,
      // since converting 1e300 or a negative like -7 to an unsigned integer is undefined.
      std::uint64_t p = std::isnan(per[i]) || per[i] < 3 ? 3 : per[i] > 30 ? 30 : static_cast<std::uint64_t>(per[i]);
      // Each shorter average starts late enough for its first value to land on start. With
      // lookbacks of 29 for period 30 and 4 for period 5 the offset is 25. This matters for
      // recursive types, whose values depend on the row they began at.
      const std::size_t offset = start - pelmo::directive::lookback::ma_lookback(p, type);
      const Vec avg = exec::ma_typed(c.subspan(offset), p, type);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(m[i]), std::bit_cast<std::uint64_t>(avg[i - offset])) << i;
    }
  }
}

// An independent MESA adaptive average: the same recursion written over
// whole arrays with each transform's taps read directly.
Vec mesa_reference(std::span<const double> x) {
  // Rows before 32 stay NaN, and an input of 12 rows or fewer comes back entirely NaN, as the
  // recursion starts at row 12.
  const std::size_t n = x.size();
  Vec out(n, NaN);
  if (n <= 12) return out;
  std::vector<double> s(n, 0), det(n, 0), q1(n, 0), i1(n, 0), ji(n, 0), jq(n, 0);
  // Reads y back rows earlier, or 0 when that row lies before 12. For back = 2, row 13 gives 0 and
  // row 14 gives y[12]. The test also keeps k - back from wrapping below zero.
  auto tap = [](const std::vector<double>& y, std::size_t k, std::size_t back) { return k >= 12 + back ? y[k - back] : 0.0; };
  // The weights cancel to zero, so a constant level vanishes once all four taps are filled. The
  // factor f scales the result with the period found on the previous row.
  auto hil = [&](const std::vector<double>& y, std::size_t k, double f) {
    return (0.0962 * y[k] + 0.5769 * tap(y, k, 2) - 0.5769 * tap(y, k, 4) - 0.0962 * tap(y, k, 6)) * f;
  };
  double period = 0, i2 = 0, q2 = 0, re = 0, im = 0, phase = 0, mama = 0;
  for (std::size_t k = 12; k < n; ++k) {
    // The weights 4, 3, 2 and 1 add up to 10. For closes 10, 20, 30, 40 with 40 the newest, the
    // smoothed value is 30.
    s[k] = (4 * x[k] + 3 * x[k - 1] + 2 * x[k - 2] + x[k - 3]) / 10;
    const double f = 0.075 * period + 0.54;
    // The order matters: hil reads its input at row k as well, so det must be set before q1, and
    // i1 and q1 before ji and jq.
    det[k] = hil(s, k, f);
    q1[k] = hil(det, k, f);
    i1[k] = tap(det, k, 3);
    ji[k] = hil(i1, k, f);
    jq[k] = hil(q1, k, f);
    // The new pair is held apart from i2 and q2 because the two products below combine this row's
    // values with the previous row's. Overwriting them early would make im zero.
    const double ni2 = 0.2 * (i1[k] - jq[k]) + 0.8 * i2, nq2 = 0.2 * (q1[k] + ji[k]) + 0.8 * q2;
    re = 0.2 * (ni2 * i2 + nq2 * q2) + 0.8 * re;
    im = 0.2 * (ni2 * q2 - nq2 * i2) + 0.8 * im;
    i2 = ni2;
    q2 = nq2;
    // The arctangent is turned into degrees, and a full circle divided by it gives the period: an
    // im/re ratio of 1 is 45 degrees, hence 8 rows. If either part is zero the old period stands
    // in, which avoids a division by zero.
    double cand = im != 0 && re != 0 ? 360 / (std::atan(im / re) * 57.29577951308232) : period;
    // The candidate is held to 0.67 to 1.5 times the last period, then to 6 to 50. From a period
    // of 10 a candidate of 30 becomes 15, smoothed to 11. On the first row the period is 0, so the
    // candidate becomes 6 and the period 1.2.
    cand = std::clamp(std::clamp(cand, 0.67 * period, std::max(1.5 * period, 0.67 * period)), 6.0, 50.0);
    period = 0.2 * cand + 0.8 * period;
    const double ph = i1[k] != 0 ? std::atan(q1[k] / i1[k]) * 57.29577951308232 : 0;
    const double delta = std::max(phase - ph, 1.0);
    phase = ph;
    // A faster phase change gives a smaller weight: delta 1 gives 0.5, delta 4 gives 0.125, and
    // delta 20 would give 0.025 but is raised to 0.05.
    const double alpha = delta > 1 ? std::max(0.5 / delta, 0.05) : 0.5;
    mama = alpha * x[k] + (1 - alpha) * mama;
    // The average has been running from zero since row 12. The rows up to 31 feed the state but
    // are not shown.
    if (k >= 32) out[k] = mama;
  }
  return out;
}

// Pins which kernel each type code stands for. Code 7 is absent here because it is compared with
// mesa_reference instead.
TEST(ExecTypedAverages, KernelsPerCode) {
  const DataFrame f = ohlcv(100);
  const auto c = col(f, "close");
  EXPECT_TRUE(same_bits(exec::ma_typed(c, 9, 0), kern::sma(c, 9)));
  // The smoothing factor is 2 / (period + 1), so period 9 gives 2/10.
  EXPECT_TRUE(same_bits(exec::ma_typed(c, 9, 1), kern::ema_seeded(c, 9, 2.0 / 10.0)));
  EXPECT_TRUE(same_bits(exec::ma_typed(c, 9, 2), ind::ma::wma(c, 9)));
  EXPECT_TRUE(same_bits(exec::ma_typed(c, 9, 3), ind::cascade::dema(c, 9)));
  EXPECT_TRUE(same_bits(exec::ma_typed(c, 9, 4), ind::cascade::tema(c, 9)));
  EXPECT_TRUE(same_bits(exec::ma_typed(c, 9, 5), ind::cascade::trima(c, 9)));
  EXPECT_TRUE(same_bits(exec::ma_typed(c, 9, 6), ind::kama::kama(c, 9)));
  EXPECT_TRUE(same_bits(exec::ma_typed(c, 9, 8), ind::cascade::t3(c, 9, 0.7)));
  auto [kind, msg] = error_of([&] { exec::ma_typed(c, 9, 9); });
  EXPECT_EQ(msg, "internal error: entered unreachable code: matype 9 is rejected by the argument bound");
}

// Every type code continues from its state after any row with the batch's
// bits and state, reading no row before start - reach: the rows before that
// are spoiled in the column handed over. Closes that start late, a missing
// close, an infinite one.
TEST(ExecTypedAverages, ContinueFromAnyRow) {
  const DataFrame f = ohlcv(60);
  const auto c = col(f, "close");
  // Takes the series by value, so each edit works on its own copy and the others stay intact.
  const auto spoil = [](Vec x, auto&& at) {
    at(x);
    return x;
  };
  const Vec series[] = {
      Vec(c.begin(), c.end()),
      spoil(Vec(c.begin(), c.end()), [](Vec& x) { std::fill(x.begin(), x.begin() + 7, NaN); }),
      spoil(Vec(c.begin(), c.end()), [](Vec& x) { x[41] = NaN; }),
      spoil(Vec(c.begin(), c.end()), [](Vec& x) { x[20] = std::numeric_limits<double>::infinity(); }),
  };
  for (std::uint64_t code = 0; code <= 8; ++code) {
    for (const std::uint64_t p : {1u, 2u, 5u, 13u}) {
      const std::size_t reach = exec::ma_typed_reach(p, code);
      for (std::size_t k = 0; k < std::size(series); ++k) {
        const Vec& x = series[k];
        const std::size_t n = x.size();
        const auto whole = exec::ma_typed_with_state(x, p, code);
        ASSERT_TRUE(same_bits(whole.values, exec::ma_typed(x, p, code)));
        // Both ends count: s = 0 continues from the state of an empty head, and s = n has no rows
        // left to add.
        for (std::size_t s = 0; s <= n; ++s) {
          SCOPED_TRACE("code " + std::to_string(code) + " period " + std::to_string(p) + " series " +
                       std::to_string(k) + " from " + std::to_string(s));
          const auto head = exec::ma_typed_with_state(std::span(x).first(s), p, code);
          ASSERT_TRUE(head.state.has_value());
          // The state's size depends on period and code alone, so it must hold even for a head of
          // no rows.
          ASSERT_EQ(head.state->size(), exec::ma_typed_layout(p, code));
          // Continues by no rows, by one row and to the end. When s equals n the three are the
          // same length.
          for (const std::size_t m : {s, std::min(s + 1, n), n}) {
            Vec kept(x.begin(), x.begin() + m);
            // Written as i + reach < s because s - reach would wrap for small s. With reach 4 and
            // s 10, rows 0 to 5 are spoiled and 6 to 9 kept. Mixing NaN with a huge number makes a
            // forbidden read visible in the result.
            for (std::size_t i = 0; i + reach < s; ++i) kept[i] = i % 2 ? NaN : 1e300;
            const auto rest = exec::ma_typed_continue(kept, p, code, s, *head.state);
            ASSERT_TRUE(rest.has_value()) << m;
            // The continuation returns just rows s to m - 1, so it is compared with that slice of
            // the whole run.
            EXPECT_TRUE(same_bits(rest->values, std::span(whole.values).subspan(s, m - s))) << m;
            // The state left behind must equal that of a straight run over m rows, or a second
            // continuation would drift from the batch.
            const auto upto = exec::ma_typed_with_state(std::span(x).first(m), p, code);
            EXPECT_TRUE(same_bits(rest->state, *upto.state)) << m;
          }
        }
      }
      // A state it cannot read: another size, or fields no row leaves.
      const auto state = *exec::ma_typed_with_state(c.first(30), p, code).state;
      EXPECT_FALSE(exec::ma_typed_continue(c, p, code, 30, std::span(state).first(state.size() - 1)).has_value());
      // The column has 60 rows, so a start of 61 lies past its end and is refused.
      EXPECT_FALSE(exec::ma_typed_continue(c, p, code, 61, state).has_value());
      // These states have the right size but senseless contents. The result is dropped, as the
      // call has only to return.
      for (const double junk : {NaN, -1.0, 0.5, 1e300, -1e300}) {
        Vec bad(state.size(), junk);
        (void)exec::ma_typed_continue(c, p, code, 30, bad);
      }
    }
  }
  // An unknown code gives an empty optional here, whereas ma_typed throws for it.
  EXPECT_FALSE(exec::ma_typed_continue(c, 5, 9, 0, Vec{}).has_value());
}

TEST(ExecTypedAverages, MesaAdaptive) {
  const DataFrame f = ohlcv(300);
  const auto c = col(f, "close");
  const Vec m = exec::ma_typed(c, 5, 7);
  // The period has no effect for code 7: 5, 1 and the largest 64-bit value must give identical
  // bits.
  EXPECT_TRUE(same_bits(m, exec::ma_typed(c, 1, 7)));
  EXPECT_TRUE(same_bits(m, exec::ma_typed(c, 18446744073709551615ull, 7)));
  EXPECT_TRUE(same_bits(f64_of(run(f, "ma:5,7")), m));
  const Vec ref = mesa_reference(c);
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i < 32) {
      EXPECT_TRUE(std::isnan(m[i])) << i;
      continue;
    }
    // Compared within a relative 1e-9 and not by bits, since the reference may do its arithmetic
    // in another order and round differently.
    EXPECT_NEAR(m[i], ref[i], 1e-9 * std::abs(ref[i])) << i;
  }
  for (std::size_t n : {0u, 1u, 12u}) {
    const Vec s = exec::ma_typed(c.first(n), 5, 7);
    EXPECT_EQ(s.size(), n);
    for (double v : s) EXPECT_TRUE(std::isnan(v));
  }
  const Vec forty = exec::ma_typed(c.first(40), 5, 7);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(std::isnan(forty[i]), i < 32) << i;
  Vec holed(c.begin(), c.end());
  holed[100] = NaN;
  // The recursion carries the NaN forward, so no row from 100 on recovers. The rows before it keep
  // their exact bits, which shows that no value looks ahead.
  const Vec mh = exec::ma_typed(holed, 5, 7);
  EXPECT_TRUE(same_bits(std::span<const double>(mh).first(100), std::span<const double>(m).first(100)));
  for (std::size_t i = 100; i < mh.size(); ++i) EXPECT_TRUE(std::isnan(mh[i])) << i;
}

// The recursion forgets a bad tick as its weights decay; its four-bar
// smoother keeps nothing of it once it has left the four bars.
TEST(ExecTypedAverages, MesaAdaptiveForgetsABadTick) {
  const DataFrame f = ohlcv(6000);
  const auto c = col(f, "close");
  Vec bad(c.begin(), c.end());
  bad[300] = 1e12;
  const Vec clean = exec::ma_typed(c, 9, 7), spiked = exec::ma_typed(bad, 9, 7);
  // Proves that the spike really moves the line, without which the closeness asserted below would
  // mean nothing.
  EXPECT_GT(std::abs(spiked[301] - clean[301]), 1.0);
  // Even at the smallest weight in mesa_reference, 0.05, an old value shrinks by 0.95 a row. Over
  // these 2700 rows that is about 1e-60, far below the tolerance even for a spike of 1e12.
  for (std::size_t i = 3000; i < c.size(); ++i)
    ASSERT_NEAR(spiked[i], clean[i], 1e-12 * std::abs(clean[i])) << i;
}

// Over a derived line MESA starts at the line's first value, as the other
// codes do: its values begin 32 rows after the line's own warm-up.
TEST(ExecTypedAverages, MesaAdaptiveSkipsTheLeadingNaN) {
  const DataFrame f = ohlcv(120);
  const Column rsi_col = run(f, "rsi:14"), m_col = run(f, "ma:10,7@(rsi:14)");
  const auto rsi = f64_of(rsi_col);
  const auto m = f64_of(m_col);
  ASSERT_EQ(m.size(), 120u);
  // rsi:14 has its first value at row 14, and 32 more rows of warm-up put the first average at row
  // 46.
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(std::isnan(m[i]), i < 46) << i;
  EXPECT_TRUE(same_bits(m.subspan(14), exec::ma_typed(rsi.subspan(14), 10, 7)));
  // Fewer leading NaN than the loop's priming no longer shifts the start.
  Vec few(col(f, "close").begin(), col(f, "close").end());
  // Five missing rows move the first value to row 37, which is 5 + 32.
  for (std::size_t i = 0; i < 5; ++i) few[i] = NaN;
  const Vec mf = exec::ma_typed(few, 3, 7);
  for (std::size_t i = 0; i < mf.size(); ++i) EXPECT_EQ(std::isnan(mf[i]), i < 37) << i;
  // The signal of macdext and the %D of stochrsi with type 7 have values.
  for (const char* text : {"macdext.signal:12,0,26,0,9,7", "stochrsi.d:14,5,3,7"}) {
    const Column v = run(f, text);
    EXPECT_FALSE(std::isnan(f64_of(v).back())) << text;
  }
}

}  // namespace
