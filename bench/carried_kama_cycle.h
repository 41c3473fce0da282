#pragma once
// Today's forms of the kernels whose window sums are now formed from each
// window's own rows: the adaptive average with its volatility carried from
// row to row, the Hilbert-transform engine and its lines with the smoother
// and the trend line's sums carried from the first row, and the MESA average
// of the typed averages with its carried smoother. Bench-only: the
// benchmarks run them beside the library's forms, so that both are timed in
// one run on the same data.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "core/rowvec.h"

#include "compute/indicators/detail.h"
#include "compute/indicators/hilbert.h"
#include "compute/kernels.h"

namespace pelmo::bench_carried {

// ---- The adaptive average, volatility carried ------------------------------------

namespace kama {

namespace detail = pelmo::compute::indicators::detail;
using Values = std::span<const double>;

namespace {

constexpr double kMul = 0.6021505376344085;
constexpr double kOff = 0.06451612903225806;
// (kMul + kOff)^2: the constant at an efficiency ratio of 1, also used for a
// flat window so that it never divides by a vanishing volatility.
constexpr double kFull = 0.44444444444444425;
constexpr double kFlat = 1e-14;

inline double smoothing(double volatility, double change) {
  if (std::fabs(volatility) < kFlat || change >= volatility) return kFull;
  const double t = std::fma(std::fabs(change / volatility), kMul, kOff);
  return t * t;
}

// Volatility after dropping the oldest change of the window and adding the
// newest one (d points at the row, p rows of changes are kept).
inline double roll_volatility(const double* d, std::size_t i, std::size_t p, double v) {
  return std::fabs(d[i] - d[i - 1]) + (v - std::fabs(d[i - p - 1] - d[i - p]));
}

// Runs the batch on the rows from the first present one; `out` may be null.
// Returns false when fewer than p + 1 rows remain.
PELMO_FMA_CLONES
bool run(Values x, std::size_t p, double* out, double& y, double& vol) {
  const std::size_t n = x.size();
  if (p == 0) return false;
  const std::size_t f = detail::first_present(x);
  if (n - f <= p) return false;  // fewer than p + 1 rows (p + 1 itself may wrap)
  const double* d = x.data() + f;
  const std::size_t m = n - f;
  double v = std::fabs(d[0] - d[1]);
  for (std::size_t i = 1; i < p; ++i) v = v + std::fabs(d[i] - d[i + 1]);
  double yy = std::fma(smoothing(v, d[p] - d[0]), d[p] - d[p - 1], d[p - 1]);
  if (out) out[f + p] = yy;
  for (std::size_t i = p + 1; i < m; ++i) {
    v = roll_volatility(d, i, p, v);
    yy = std::fma(smoothing(v, d[i] - d[i - p]), d[i] - yy, yy);
    if (out) out[f + i] = yy;
  }
  y = yy;
  vol = v;
  return true;
}

}  // namespace

core::RowVec<double> kama(Values x, std::size_t p) {
  core::RowVec<double> out(x.size());
  double y, v;
  // The batch writes every row from the first present one plus p on.
  const std::size_t lead = run(x, p, out.data(), y, v) ? detail::first_present(x) + p : x.size();
  std::fill_n(out.data(), lead, detail::kNaN);
  return out;
}


inline core::RowVec<double> kama_carried(Values x, std::size_t p) {
  core::RowVec<double> out(x.size());
  double y, v;
  const std::size_t lead = run(x, p, out.data(), y, v) ? detail::first_present(x) + p : x.size();
  std::fill_n(out.data(), lead, detail::kNaN);
  return out;
}

}  // namespace kama

// ---- The Hilbert-transform engine and lines, sums carried -------------------------

namespace hilbert {

namespace engine = pelmo::compute::indicators::hilbert::engine;
namespace detail = pelmo::compute::indicators::detail;
using engine::cycle_length;
using engine::DFT_TWIDDLE;
using engine::DftPair;
using engine::DftTable;
using engine::HilbertVar;
using engine::kPhaseRing;
using engine::phase_finish;
using engine::HtCoreBar;
using engine::kPrimeBars;
using engine::kRadToDeg;
using pelmo::compute::indicators::hilbert::kPeriodWarmup;
using pelmo::compute::indicators::hilbert::kPhaseWarmup;

struct HtCoreState {
  double wma_sub = 0.0;
  double wma_sum = 0.0;
  double wma_trailing = 0.0;
  std::size_t hilbert_idx = 0;  // ring slot of the four filters, 0..2
  HilbertVar detrender;
  HilbertVar q1;
  HilbertVar ji;
  HilbertVar jq;
  double period = 0.0;
  double smooth_period = 0.0;
  double prev_i2 = 0.0;
  double prev_q2 = 0.0;
  double re = 0.0;
  double im = 0.0;
  double i1_odd_prev3 = 0.0;
  double i1_even_prev3 = 0.0;
  double i1_odd_prev2 = 0.0;
  double i1_even_prev2 = 0.0;

  // The state ready for bar 12, from the prices of bars 0..11 (at least 12).
  static HtCoreState prime(std::span<const double> p) {
    HtCoreState st;
    st.wma_sub = ((p[0] + p[1]) + p[2]) + p[3];
    st.wma_sum = (((p[0] + 2.0 * p[1]) + 3.0 * p[2]) + 4.0 * p[3]) - st.wma_sub;
    for (std::size_t j = 4; j < kPrimeBars; ++j) {
      st.wma_sub = (p[j] + st.wma_sub) - p[j - 4];
      st.wma_sum = (4.0 * p[j] + st.wma_sum) - st.wma_sub;
    }
    st.wma_trailing = p[8];
    return st;
  }

  // The step for bar t >= 12: price of bar t, price of bar t - 3, and the
  // absolute bar index (its parity picks the half-filters).
  // Always inlined, so that a caller compiled for FMA hardware fuses the gain.
  [[gnu::always_inline]] HtCoreBar step(double price, double price_back3, std::size_t t) {
    const bool odd_bar = (t & 1U) != 0;
    const double gain = std::fma(period, 0.075, 0.54);
    wma_sub = (price + wma_sub) - wma_trailing;
    wma_trailing = price_back3;
    const double s4 = 4.0 * price + wma_sum;
    const double smoothed = 0.1 * s4;
    wma_sum = s4 - wma_sub;

    const std::size_t i = hilbert_idx;
    const double det = detrender.step(smoothed, odd_bar, i, gain);
    const double q1v = q1.step(det, odd_bar, i, gain);
    const double i1 = odd_bar ? i1_odd_prev3 : i1_even_prev3;
    const double jiv = ji.step(i1, odd_bar, i, gain);
    const double jqv = jq.step(q1v, odd_bar, i, gain);
    if (!odd_bar) hilbert_idx = i >= 2 ? 0 : i + 1;

    const double i2 = 0.2 * (i1 - jqv) + 0.8 * prev_i2;
    const double q2 = 0.2 * (q1v + jiv) + 0.8 * prev_q2;
    if (odd_bar) {
      i1_even_prev3 = i1_even_prev2;
      i1_even_prev2 = det;
    } else {
      i1_odd_prev3 = i1_odd_prev2;
      i1_odd_prev2 = det;
    }
    re = 0.8 * re + 0.2 * (i2 * prev_i2 + q2 * prev_q2);
    im = 0.2 * (i2 * prev_q2 - q2 * prev_i2) + 0.8 * im;
    prev_i2 = i2;
    prev_q2 = q2;

    const double p = period;
    double c = p;
    if (re != 0.0 && im != 0.0) c = 360.0 / (std::atan(im / re) * kRadToDeg);
    if (1.5 * p < c) c = 1.5 * p;
    if (0.67 * p > c) c = 0.67 * p;
    if (c < 6.0) {
      c = 6.0;
    } else if (c > 50.0) {
      c = 50.0;
    }
    period = 0.8 * p + 0.2 * c;
    smooth_period = 0.33 * period + 0.67 * smooth_period;
    return {smooth_period, smoothed, i1, q1v, 0.0};
  }

};

// The phase accumulator: a ring of the last 50 smoothed prices.
struct DcPhase {
  std::array<double, kPhaseRing> ring{};
  std::size_t idx = 0;  // slot of the next price, 0..49
  double prev_phase = 0.0;

  // The phase of a bar in degrees, from its smoothed price and smoothed period.
  double push(double smoothed, double smooth_period);
};

inline double DcPhase::push(double smoothed, double smooth_period) {
  ring[idx] = smoothed;
  const std::size_t n = cycle_length(smooth_period);
  const auto& row = DFT_TWIDDLE()[n];
  double re = 0.0;
  double im = 0.0;
  std::size_t slot = idx;
  for (std::size_t k = 0; k < n; ++k) {
    const double y = ring[slot];
    re = re + y * row[k].sin;
    im = im + y * row[k].cos;
    slot = slot == 0 ? kPhaseRing - 1 : slot - 1;
  }
  prev_phase = phase_finish(re, im, smooth_period, prev_phase);
  idx = idx + 1 == kPhaseRing ? 0 : idx + 1;
  return prev_phase;
}

using V4 = double __attribute__((vector_size(32)));

// The sums of four bars run side by side, one lane per bar, each lane adding
// its own terms in its own order (newest price first), so every lane holds
// the bits of the sequential sum. Lanes share the terms up to the shortest
// span; the longer spans finish one lane at a time.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__gnu_linux__) && !defined(__AVX2__)
__attribute__((target_clones("avx2", "default")))
#endif
static void phase_sums(const double* y, const double* sp, std::size_t count, double* re_out, double* im_out) {
  const DftTable& tw = DFT_TWIDDLE();
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    std::size_t n[4];
    for (std::size_t l = 0; l < 4; ++l) n[l] = cycle_length(sp[j + l]);
    const std::size_t shortest = std::min(std::min(n[0], n[1]), std::min(n[2], n[3]));
    const DftPair* row[4] = {tw[n[0]].data(), tw[n[1]].data(), tw[n[2]].data(), tw[n[3]].data()};
    V4 re = {0.0, 0.0, 0.0, 0.0};
    V4 im = re;
    const double* yj = y + j;  // lane l of term k reads yj[l - k]
    if (n[0] == n[1] && n[0] == n[2] && n[0] == n[3]) {
      const DftPair* r = row[0];
      for (std::size_t k = 0; k < shortest; ++k) {
        V4 yv;
        std::memcpy(&yv, yj - k, sizeof yv);
        re = re + yv * r[k].sin;
        im = im + yv * r[k].cos;
      }
    } else {
      for (std::size_t k = 0; k < shortest; ++k) {
        V4 yv;
        std::memcpy(&yv, yj - k, sizeof yv);
        const V4 s = {row[0][k].sin, row[1][k].sin, row[2][k].sin, row[3][k].sin};
        const V4 c = {row[0][k].cos, row[1][k].cos, row[2][k].cos, row[3][k].cos};
        re = re + yv * s;
        im = im + yv * c;
      }
    }
    for (std::size_t l = 0; l < 4; ++l) {
      double r = re[l];
      double i = im[l];
      for (std::size_t k = shortest; k < n[l]; ++k) {
        const double v = yj[static_cast<std::ptrdiff_t>(l) - static_cast<std::ptrdiff_t>(k)];
        r = r + v * row[l][k].sin;
        i = i + v * row[l][k].cos;
      }
      re_out[j + l] = r;
      im_out[j + l] = i;
    }
  }
  for (; j < count; ++j) {
    const std::size_t n = cycle_length(sp[j]);
    const DftPair* row = tw[n].data();
    double re = 0.0;
    double im = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double v = y[static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(k)];
      re = re + v * row[k].sin;
      im = im + v * row[k].cos;
    }
    re_out[j] = re;
    im_out[j] = im;
  }
}


namespace {

using engine::cycle_length;
using engine::kDegToRad;
using engine::kPhaseRing;
using engine::kPrimeBars;
using engine::kRadToDeg;

constexpr double kNaN = detail::kNaN;
constexpr std::size_t kBlock = 128;          // bars of the engine between two passes of phase sums

// ---- Engine-only lines --------------------------------------------------------

// Steps bars from..L-1. `line(bar, t)` sees every bar; its value is written to
// out[t - from] from row `warm` on (nothing is written when out is null).
template <class Line>
[[gnu::always_inline]] inline void run_engine(HtCoreState& st, std::span<const double> x, std::size_t from,
                                              std::size_t warm, double* out, Line&& line) {
  const std::size_t n = x.size();
  std::size_t t = from;
  const std::size_t mid = out == nullptr ? n : std::min(std::max(warm, from), std::max(n, from));
  for (; t < mid; ++t) line(st.step(x[t], x[t - 3], t), t);
  for (; t < n; ++t) out[t - from] = line(st.step(x[t], x[t - 3], t), t);
}

template <class Line>
[[gnu::always_inline]] inline core::RowVec<double> engine_line(std::span<const double> x, std::size_t warm,
                                                               Line&& line) {
  core::RowVec<double> out = detail::nan_vec(x.size());
  if (x.size() <= kPrimeBars) return out;
  HtCoreState st = HtCoreState::prime(x);
  run_engine(st, x, kPrimeBars, warm, out.data() + kPrimeBars, line);
  return out;
}


// ---- MAMA ------------------------------------------------------------------------

struct Mama {
  double mama = 0.0;
  double fama = 0.0;
  double prev_phase = 0.0;

  void step(double price, const HtCoreBar& b, double fast, double slow) {
    const double phase = b.in_phase != 0.0 ? std::atan(b.quadrature / b.in_phase) * kRadToDeg : 0.0;
    double delta = prev_phase - phase;
    if (1.0 > delta) delta = 1.0;
    double alpha = fast;
    if (delta > 1.0) {
      alpha = fast / delta;
      if (alpha < slow) alpha = slow;
    }
    mama = price * alpha + (1.0 - alpha) * mama;
    const double h = alpha * 0.5;
    fama = h * mama + (1.0 - h) * fama;
    prev_phase = phase;
  }
};

// ---- Phase lines ------------------------------------------------------------------

// The engine run a block of bars at a time. The engine is a serial chain of
// dependent operations; what a line does with a bar's record (the phase
// sums, the atan of the phase or of MAMA, sines, means) is not on it. So each
// block's records are kept, the phase sums of the block are taken right after
// its engine steps, and the rest of each bar is done beside the engine steps
// of the next block, where it fills the processor's idle units. Bars reach
// the line in order. With the phase, the accumulator is held as the history
// of smoothed prices, oldest first, from which the ring is rebuilt for the
// saved state.
template <bool WithPhase>
class EngineRun {
 public:
  explicit EngineRun(const HtCoreState& eng)
    requires(!WithPhase)
      : eng_(eng) {}

  EngineRun(const HtCoreState& eng, const DcPhase& acc)
    requires WithPhase
      : eng_(eng), prev_phase_(acc.prev_phase), idx_(acc.idx) {
    for (std::size_t m = 0; m < kPhaseRing; ++m)
      y_[kPhaseRing - 1 - m] = acc.ring[(idx_ + kPhaseRing - 1 - m) % kPhaseRing];
  }

  // Steps bars from..L-1, calling line(t, record, phase) for each bar in
  // order (the phase is 0 without the accumulator).
  template <class Line>
  [[gnu::always_inline]] void run(std::span<const double> x, std::size_t from, Line&& line) {
    const std::size_t n = x.size();
    double* ys = y_ + kPhaseRing;
    Block* cur = &blocks_[0];
    Block* done = &blocks_[1];
    done->len = 0;
    for (std::size_t t0 = from; t0 < n;) {
      const std::size_t len = std::min(kBlock, n - t0);
      for (std::size_t j = 0; j < len; ++j) {
        const std::size_t t = t0 + j;
        const HtCoreBar b = cur->rec[j] = eng_.step(x[t], x[t - 3], t);
        if constexpr (WithPhase) {
          ys[j] = b.smoothed;
          cur->sp[j] = b.smooth_period;
        }
        if (j < done->len) finish(*done, j, line);
      }
      for (std::size_t j = len; j < done->len; ++j) finish(*done, j, line);
      if constexpr (WithPhase) {
        phase_sums(ys, cur->sp, len, cur->re, cur->im);
        std::memmove(y_, y_ + len, kPhaseRing * sizeof(double));
        idx_ = (idx_ + len) % kPhaseRing;
      }
      cur->t0 = t0;
      cur->len = len;
      std::swap(cur, done);
      t0 += len;
    }
    for (std::size_t j = 0; j < done->len; ++j) finish(*done, j, line);
  }

  const HtCoreState& engine() const { return eng_; }

  DcPhase accumulator() const
    requires WithPhase
  {
    DcPhase d;
    d.prev_phase = prev_phase_;
    d.idx = idx_;
    for (std::size_t m = 0; m < kPhaseRing; ++m)
      d.ring[(idx_ + kPhaseRing - 1 - m) % kPhaseRing] = y_[kPhaseRing - 1 - m];
    return d;
  }

 private:
  // A block's records and phase sums, waiting for the rest.
  struct Block {
    std::size_t t0 = 0;
    std::size_t len = 0;
    HtCoreBar rec[kBlock];
    double sp[WithPhase ? kBlock : 1];
    double re[WithPhase ? kBlock : 1];
    double im[WithPhase ? kBlock : 1];
  };

  template <class Line>
  [[gnu::always_inline]] void finish(const Block& b, std::size_t j, Line& line) {
    if constexpr (WithPhase) {
      prev_phase_ = engine::phase_finish(b.re[j], b.im[j], b.sp[j], prev_phase_);
      line(b.t0 + j, b.rec[j], prev_phase_);
    } else {
      line(b.t0 + j, b.rec[j], 0.0);
    }
  }

  HtCoreState eng_;
  double prev_phase_ = 0.0;
  std::size_t idx_ = 0;
  // The 50 smoothed prices before the block, then the block's.
  double y_[WithPhase ? kPhaseRing + kBlock : 1];
  Block blocks_[2];
};

using PhaseRun = EngineRun<true>;
using PlainRun = EngineRun<false>;

// MAMA or FAMA of bars from..L-1 into out[t - base] from the warm-up on.
[[gnu::always_inline]] inline void run_mama(PlainRun& run, Mama& m, std::span<const double> x, std::size_t from,
                                            bool fama, double fast, double slow, double* out, std::size_t base) {
  run.run(x, from, [&](std::size_t t, const HtCoreBar& b, double) {
    m.step(x[t], b, fast, slow);
    if (out != nullptr && t >= kPeriodWarmup) out[t - base] = fama ? m.fama : m.mama;
  });
}



double sine_of(double phase) { return std::sin(phase * kDegToRad); }
double lead_sine_of(double phase) { return std::sin((phase + 45.0) * kDegToRad); }

// Phase, sine or lead sine values of bars from..L-1 into out[t - base] from
// the warm-up on (nothing when out is null).
enum class PhaseOut : std::uint8_t { Phase, Sine, Lead };
[[gnu::always_inline]] inline void run_phase_line(PhaseRun& run, std::span<const double> x, std::size_t from,
                                                  PhaseOut kind, double* out, std::size_t base) {
  run.run(x, from, [&](std::size_t t, const HtCoreBar&, double phase) {
    if (out == nullptr || t < kPhaseWarmup) return;
    out[t - base] = kind == PhaseOut::Phase ? phase : kind == PhaseOut::Sine ? sine_of(phase) : lead_sine_of(phase);
  });
}

// ---- Trend line and trend mode ------------------------------------------------------

// Means of the last three bars, newest first; 0 before bar 12.
struct TrendLine {
  double m1 = 0.0;
  double m2 = 0.0;
  double m3 = 0.0;

  double push(double mean) {
    const double v = (((4.0 * mean + 3.0 * m1) + 2.0 * m2) + m3) / 10.0;
    m3 = m2;
    m2 = m1;
    m1 = mean;
    return v;
  }
};

// Running sums S[j] = S[j - 1] + x[j - 1] of the raw input, the last 64 kept.
// The batch and the continuation take the trend means from the same sums, so
// a continued trend line is the batch's bit for bit.
class RunningSums {
 public:
  static constexpr std::size_t kKept = 64;

  // S[0..12] from bars 0..11.
  explicit RunningSums(std::span<const double> x) {
    s_[0] = 0.0;
    for (std::size_t j = 1; j <= kPrimeBars; ++j) s_[j] = s_[j - 1] + x[j - 1];
  }
  // The sums saved after `bars` bars (S[bars - 63] .. S[bars], oldest first).
  RunningSums(std::span<const double> saved, std::size_t bars) {
    for (std::size_t k = 0; k < kKept; ++k) s_[(bars - (kKept - 1) + k) & kMask] = saved[k];
  }
  // The mean of bar t over d prices; bar t - 1 must have been the last one.
  double mean(std::span<const double> x, std::size_t t, std::size_t d) {
    const double head = s_[(t + 1) & kMask] = s_[t & kMask] + x[t];
    const std::size_t m = std::min(d, t + 1);
    return (head - s_[(t + 1 - m) & kMask]) / static_cast<double>(d);
  }
  // Appends the sums after `bars` bars, oldest first (those before S[0] are
  // never read and saved as they stand).
  void push_state(core::RowVec<double>& out, std::size_t bars) const {
    for (std::size_t k = 0; k < kKept; ++k) out.push_back(s_[(bars - (kKept - 1) + k) & kMask]);
  }

 private:
  static constexpr std::size_t kMask = kKept - 1;
  double s_[kKept] = {};
};



// Steps 1-6 of the trend decision, with the phase of the bar before and the
// days in trend carried from bar to bar.
struct TrendMode {
  std::int32_t days = 0;
  double prev_phase = 0.0;
  double prev_sine = 0.0;
  double prev_lead = 0.0;

  explicit TrendMode(double phase_before, std::int32_t days_in_trend) : days(days_in_trend), prev_phase(phase_before) {
    prev_sine = std::sin(kDegToRad * phase_before);
    prev_lead = std::sin((phase_before + 45.0) * kDegToRad);
  }

  // 1.0 or 0.0, NaN when the trend line is NaN.
  double step(double phase, double smooth_period, double smoothed, double trend_line) {
    const double sine = std::sin(phase * kDegToRad);
    const double lead = std::sin((45.0 + phase) * kDegToRad);
    double trend = 1.0;
    if ((sine > lead && prev_lead >= prev_sine) || (sine < lead && prev_lead <= prev_sine)) {
      trend = 0.0;
      days = 1;
    } else if (days != INT32_MAX) {
      ++days;
    }
    if (0.5 * smooth_period > static_cast<double>(days)) trend = 0.0;
    const double d = phase - prev_phase;
    if (smooth_period != 0.0 && d > 241.20000000000002 / smooth_period && d < 540.0 / smooth_period) trend = 0.0;
    if (trend_line != 0.0 && std::fabs((smoothed - trend_line) / trend_line) >= 0.015) trend = 1.0;
    prev_phase = phase;
    prev_sine = sine;
    prev_lead = lead;
    return std::isnan(trend_line) ? kNaN : trend;
  }
};

// The trend line over bars from..L-1 into out[t - base] (when out is set).
[[gnu::always_inline]] inline void run_trendline(PlainRun& run, TrendLine& tl, RunningSums& sums,
                                                 std::span<const double> x, std::size_t from, double* out,
                                                 std::size_t base) {
  run.run(x, from, [&](std::size_t t, const HtCoreBar& b, double) {
    const double v = tl.push(sums.mean(x, t, cycle_length(b.smooth_period)));
    if (out != nullptr && t >= kPhaseWarmup) out[t - base] = v;
  });
}

[[gnu::always_inline]] inline void run_trendmode(PhaseRun& run, TrendLine& tl, TrendMode& tm, RunningSums& sums,
                                                 std::span<const double> x, std::size_t from, double* out,
                                                 std::size_t base) {
  run.run(x, from, [&](std::size_t t, const HtCoreBar& b, double phase) {
    const double sp = b.smooth_period;
    const double v = tm.step(phase, sp, b.smoothed, tl.push(sums.mean(x, t, cycle_length(sp))));
    if (out != nullptr && t >= kPhaseWarmup) out[t - base] = v;
  });
}

// ---- Batch lines ----------------------------------------------------------------------

PELMO_FMA_CLONES
core::RowVec<double> ht_dcperiod_carried(std::span<const double> x) {
  return engine_line(x, kPeriodWarmup, [](const HtCoreBar& b, std::size_t) { return b.smooth_period; });
}

PELMO_FMA_CLONES
core::RowVec<double> ht_phasor_line_carried(std::span<const double> x, bool quadrature) {
  if (quadrature) return engine_line(x, kPeriodWarmup, [](const HtCoreBar& b, std::size_t) { return b.quadrature; });
  return engine_line(x, kPeriodWarmup, [](const HtCoreBar& b, std::size_t) { return b.in_phase; });
}

PELMO_FMA_CLONES
core::RowVec<double> mama_line_carried(std::span<const double> x, bool fama, double fast_limit, double slow_limit) {
  core::RowVec<double> out = detail::nan_vec(x.size());
  if (x.size() <= kPrimeBars) return out;
  PlainRun run(HtCoreState::prime(x));
  Mama m;
  run_mama(run, m, x, kPrimeBars, fama, fast_limit, slow_limit, out.data(), 0);
  return out;
}

PELMO_FMA_CLONES
core::RowVec<double> ht_dcphase_carried(std::span<const double> x) {
  core::RowVec<double> out = detail::nan_vec(x.size());
  if (x.size() <= kPrimeBars) return out;
  PhaseRun run(HtCoreState::prime(x), DcPhase{});
  run_phase_line(run, x, kPrimeBars, PhaseOut::Phase, out.data(), 0);
  return out;
}

PELMO_FMA_CLONES
std::pair<core::RowVec<double>, core::RowVec<double>> ht_sine_carried(std::span<const double> x) {
  std::pair<core::RowVec<double>, core::RowVec<double>> out{detail::nan_vec(x.size()), detail::nan_vec(x.size())};
  if (x.size() <= kPrimeBars) return out;
  PhaseRun run(HtCoreState::prime(x), DcPhase{});
  double* sine = out.first.data();
  double* lead = out.second.data();
  run.run(x, kPrimeBars, [&](std::size_t t, const HtCoreBar&, double phase) {
    if (t < kPhaseWarmup) return;
    sine[t] = sine_of(phase);
    lead[t] = lead_sine_of(phase);
  });
  return out;
}

PELMO_FMA_CLONES
core::RowVec<double> ht_trendline_carried(std::span<const double> x) {
  core::RowVec<double> out = detail::nan_vec(x.size());
  if (x.size() <= kPrimeBars) return out;
  PlainRun run(HtCoreState::prime(x));
  TrendLine tl;
  RunningSums sums(x);
  run_trendline(run, tl, sums, x, kPrimeBars, out.data(), 0);
  return out;
}

PELMO_FMA_CLONES
core::RowVec<double> ht_trendmode_carried(std::span<const double> x) {
  core::RowVec<double> out = detail::nan_vec(x.size());
  if (x.size() <= kPrimeBars) return out;
  PhaseRun run(HtCoreState::prime(x), DcPhase{});
  TrendLine tl;
  TrendMode tm(0.0, 0);
  RunningSums sums(x);
  run_trendmode(run, tl, tm, sums, x, kPrimeBars, out.data(), 0);
  return out;
}

}  // namespace

}  // namespace hilbert

// ---- The MESA average of the typed averages, smoother carried ---------------------

namespace mesa {

using Vec = core::RowVec<double>;

namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kFastLimit = 0.5;
constexpr double kSlowLimit = 0.05;
constexpr std::size_t kLoopStart = 12;
constexpr std::size_t kFirstValue = 32;

// One Hilbert transform (0.0962 y(k) + 0.5769 y(k-2) - 0.5769 y(k-4) -
// 0.0962 y(k-6)) with even and odd bars kept apart: per parity a ring of the
// last three 0.0962-terms, the last 0.5769-term and the last input. Every term
// before the first bar is 0.
struct Hilbert {
  std::array<std::array<double, 3>, 2> ring{};
  std::array<double, 2> last_b{};
  std::array<double, 2> last_in{};

  double step(double y, std::size_t parity, std::size_t slot, double factor) noexcept {
    const double a = 0.0962 * y;
    double out = a - ring[parity][slot];
    ring[parity][slot] = a;
    out -= last_b[parity];
    last_b[parity] = 0.5769 * last_in[parity];
    out += last_b[parity];
    last_in[parity] = y;
    return out * factor;
  }
};

// The MESA adaptive average as a recursion over the bars of its line, bar k
// counted from the line's first bar. Everything it carries from one bar to
// the next is a member, so that it can be saved after any bar and continued
// from there. The following average (FAMA) feeds nothing back into MAMA, so
// it is not kept.
struct Mesa {
  std::size_t k = 0;  // the next bar
  // Four-bar weighted smoother from two running sums, primed on bars 0..11.
  double plain = 0.0, weighted = 0.0;
  Hilbert det_h, q1_h, ji_h, jq_h;
  std::array<double, 3> det_hist{};  // detrenders of the last three bars
  std::size_t det_pos = 0;
  std::size_t slot = 0;
  double period = 0.0, i2 = 0.0, q2 = 0.0, re = 0.0, im = 0.0, phase = 0.0, mama = 0.0;


  // Primes the smoother on bars 0..11 of `x` (more than 12 bars).
  void prime(std::span<const double> x) {
    plain = x[0] + x[1] + x[2];
    weighted = x[0] + 2.0 * x[1] + 3.0 * x[2];
    for (k = 3; k < kLoopStart; ++k) smooth(x, k);
  }

  double smooth(std::span<const double> x, std::size_t at) {
    plain += x[at];
    weighted += 4.0 * x[at];
    const double s = weighted / 10.0;
    weighted -= plain;
    plain -= x[at - 3];
    return s;
  }

  // Bar k (>= 12): `x` holds it at `at`, and its three bars before.
  double step(std::span<const double> x, std::size_t at) {
    const double s = smooth(x, at);
    const std::size_t parity = k % 2;
    const double f = 0.075 * period + 0.54;
    const double detrender = det_h.step(s, parity, slot, f);
    const double q1 = q1_h.step(detrender, parity, slot, f);
    const double i1 = det_hist[det_pos];  // detrender of bar k - 3 (0 before the loop)
    det_hist[det_pos] = detrender;
    det_pos = (det_pos + 1) % 3;
    const double ji = ji_h.step(i1, parity, slot, f);
    const double jq = jq_h.step(q1, parity, slot, f);
    if (parity == 0) slot = (slot + 1) % 3;

    const double ni2 = 0.2 * (i1 - jq) + 0.8 * i2;
    const double nq2 = 0.2 * (q1 + ji) + 0.8 * q2;
    re = 0.2 * (ni2 * i2 + nq2 * q2) + 0.8 * re;
    im = 0.2 * (ni2 * q2 - nq2 * i2) + 0.8 * im;
    i2 = ni2;
    q2 = nq2;

    double cand = (im != 0.0 && re != 0.0) ? 360.0 / (std::atan(im / re) * kRadToDeg) : period;
    if (cand > 1.5 * period) cand = 1.5 * period;
    if (cand < 0.67 * period) cand = 0.67 * period;
    if (cand < 6.0) cand = 6.0;
    if (cand > 50.0) cand = 50.0;
    period = 0.2 * cand + 0.8 * period;

    const double ph = i1 != 0.0 ? std::atan(q1 / i1) * kRadToDeg : 0.0;
    double delta = phase - ph;
    if (delta < 1.0) delta = 1.0;
    phase = ph;
    const double alpha = delta > 1.0 ? std::max(kFastLimit / delta, kSlowLimit) : kFastLimit;

    mama = alpha * x[at] + (1.0 - alpha) * mama;
    const double out = k >= kFirstValue ? mama : std::numeric_limits<double>::quiet_NaN();
    ++k;
    return out;
  }


};

Vec mesa_adaptive(std::span<const double> x) {
  const std::size_t n = x.size();
  Vec mama_out(n, std::numeric_limits<double>::quiet_NaN());
  if (n <= kLoopStart) return mama_out;
  Mesa m;
  m.prime(x);
  for (std::size_t k = kLoopStart; k < n; ++k) mama_out[k] = m.step(x, k);
  return mama_out;
}

// The first defined row of the line: the average starts there.
std::size_t first_defined(std::span<const double> values) {
  std::size_t first = 0;
  while (first < values.size() && std::isnan(values[first])) ++first;
  return first;
}


}  // namespace

// The typed average of code 7 over a line, from its first defined value.
inline Vec ma7_carried(std::span<const double> values) {
  const std::size_t first = first_defined(values);
  if (first == 0) return mesa_adaptive(values);
  Vec out(values.size(), std::numeric_limits<double>::quiet_NaN());
  const Vec tail = mesa_adaptive(values.subspan(first));
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
  return out;
}

}  // namespace mesa

}  // namespace pelmo::bench_carried
