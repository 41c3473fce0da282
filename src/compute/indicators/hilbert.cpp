#include "compute/indicators/hilbert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "compute/indicators/detail.h"

namespace pelmo::compute::indicators::hilbert {
namespace {

using engine::cycle_length;
using engine::kCoreStateLen;
using engine::kDegToRad;
using engine::kPhaseRing;
using engine::kPrimeBars;
using engine::kRadToDeg;

constexpr double kNaN = detail::kNaN;
constexpr std::size_t kResumeMin = 13;       // the first row a saved engine can continue at
constexpr std::size_t kTrendResumeMin = 50;  // the trend means read up to 50 earlier prices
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
  for (; t < mid; ++t) line(st.step(x.data(), t), t);
  for (; t < n; ++t) out[t - from] = line(st.step(x.data(), t), t);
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

// The values of rows start..L-1, NaN below the warm-up.
core::RowVec<double> resume_values(std::span<const double> x, std::size_t start) {
  return detail::nan_vec(start < x.size() ? x.size() - start : 0);
}

// ---- MAMA ------------------------------------------------------------------------

struct Mama {
  double mama = 0.0;
  double fama = 0.0;
  double prev_phase = 0.0;

  void step(double price, const HtCoreBar& b, double fast, double slow) {
    const double phase = mesa_phase(b.in_phase, b.quadrature, price);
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

void push_phase(core::RowVec<double>& s, const DcPhase& d) {
  s.push_back(d.prev_phase);
  s.push_back(static_cast<double>(d.idx));
  s.insert(s.end(), d.ring.begin(), d.ring.end());
}

// The accumulator from the floats after the engine; nothing for a write slot
// above 49.
std::optional<DcPhase> read_phase(std::span<const double> s) {
  DcPhase d;
  d.prev_phase = s[kCoreStateLen];
  d.idx = engine::saturating_size(s[kCoreStateLen + 1]);
  if (d.idx >= kPhaseRing) return std::nullopt;
  std::copy(s.begin() + kCoreStateLen + 2, s.begin() + kCoreStateLen + 2 + kPhaseRing, d.ring.begin());
  return d;
}

// The engine run a block of bars at a time. The engine is a serial chain of
// dependent operations; what a line does with a bar's record (the phase
// sums, the atan of the phase or of MAMA, sines, means) is not on it. So each
// block's records are kept, the phase sums of the block are taken right after
// its engine steps, and the rest of each bar is done beside the engine steps
// of the next block, where it fills the processor's idle units. Bars reach
// the line in order. With the phase, the accumulator is held as the history
// of the smoothed price's changes, oldest first, from which the ring is
// rebuilt for the saved state.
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
      d_[kPhaseRing - 1 - m] = acc.ring[(idx_ + kPhaseRing - 1 - m) % kPhaseRing];
  }

  // Steps bars from..L-1, calling line(t, record, phase) for each bar in
  // order (the phase is 0 without the accumulator).
  template <class Line>
  [[gnu::always_inline]] void run(std::span<const double> x, std::size_t from, Line&& line) {
    const std::size_t n = x.size();
    double* ds = d_ + kPhaseRing;
    Block* cur = &blocks_[0];
    Block* done = &blocks_[1];
    done->len = 0;
    for (std::size_t t0 = from; t0 < n;) {
      const std::size_t len = std::min(kBlock, n - t0);
      for (std::size_t j = 0; j < len; ++j) {
        const std::size_t t = t0 + j;
        const HtCoreBar b = cur->rec[j] = eng_.step(x.data(), t);
        if constexpr (WithPhase) {
          ds[j] = b.change;
          cur->sm[j] = b.smoothed;
          cur->sp[j] = b.smooth_period;
        }
        if (j < done->len) finish(*done, j, line);
      }
      for (std::size_t j = len; j < done->len; ++j) finish(*done, j, line);
      if constexpr (WithPhase) {
        engine::phase_sums(cur->sm, ds, cur->sp, len, cur->re, cur->im);
        std::memmove(d_, d_ + len, kPhaseRing * sizeof(double));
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
      d.ring[(idx_ + kPhaseRing - 1 - m) % kPhaseRing] = d_[kPhaseRing - 1 - m];
    return d;
  }

 private:
  // A block's records and phase sums, waiting for the rest.
  struct Block {
    std::size_t t0 = 0;
    std::size_t len = 0;
    HtCoreBar rec[kBlock];
    double sm[WithPhase ? kBlock : 1];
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
  // The 50 changes of the smoothed price before the block, then the block's.
  double d_[WithPhase ? kPhaseRing + kBlock : 1];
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

core::RowVec<double> mama_state_of(const PlainRun& run, const Mama& m) {
  core::RowVec<double> s = run.engine().serialize(kMamaStateLen);
  s.push_back(m.mama);
  s.push_back(m.fama);
  s.push_back(m.prev_phase);
  return s;
}

core::RowVec<double> phase_state(const PhaseRun& run) {
  core::RowVec<double> s = run.engine().serialize(kPhaseStateLen);
  push_phase(s, run.accumulator());
  return s;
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

// The trend mean of bar t: the mean of the d prices up to it, divided by d
// also where the column holds fewer (bars before the 50th). A full span is
// summed as deviations from the bar's own price, newest first, so the mean
// is that price plus the mean deviation: a function of the span's own
// prices, which a shift of every price moves by exactly the shift. d = 0
// gives 0 / 0.
inline double trend_mean(const double* x, std::size_t t, std::size_t d) {
  const double df = static_cast<double>(d);
  const std::size_t m = std::min(d, t + 1);
  if (m < d || d == 0) {
    double s = 0.0;
    for (std::size_t j = 0; j < m; ++j) s = s + x[t - j];
    return s / df;
  }
  const double k = x[t];
  double s = 0.0;
  for (std::size_t j = 1; j < m; ++j) s = s + (x[t - j] - k);
  return k + s / df;
}

void push_means(core::RowVec<double>& s, const TrendLine& tl) {
  s.push_back(tl.m1);
  s.push_back(tl.m2);
  s.push_back(tl.m3);
}

TrendLine read_means(std::span<const double> s, std::size_t at) { return {s[at], s[at + 1], s[at + 2]}; }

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
[[gnu::always_inline]] inline void run_trendline(PlainRun& run, TrendLine& tl, std::span<const double> x,
                                                 std::size_t from, double* out, std::size_t base) {
  run.run(x, from, [&](std::size_t t, const HtCoreBar& b, double) {
    const double v = tl.push(trend_mean(x.data(), t, cycle_length(b.smooth_period)));
    if (out != nullptr && t >= kPhaseWarmup) out[t - base] = v;
  });
}

[[gnu::always_inline]] inline void run_trendmode(PhaseRun& run, TrendLine& tl, TrendMode& tm,
                                                 std::span<const double> x, std::size_t from, double* out,
                                                 std::size_t base) {
  run.run(x, from, [&](std::size_t t, const HtCoreBar& b, double phase) {
    const double sp = b.smooth_period;
    const double v = tm.step(phase, sp, b.smoothed, tl.push(trend_mean(x.data(), t, cycle_length(sp))));
    if (out != nullptr && t >= kPhaseWarmup) out[t - base] = v;
  });
}

core::RowVec<double> trendmode_state(const PhaseRun& run, const TrendLine& tl, const TrendMode& tm) {
  core::RowVec<double> s = phase_state(run);
  push_means(s, tl);
  s.push_back(static_cast<double>(tm.days));
  s.push_back(tm.prev_phase);
  return s;
}

core::RowVec<double> trendline_state(const PlainRun& run, const TrendLine& tl) {
  core::RowVec<double> s = run.engine().serialize(kTrendlineStateLen);
  push_means(s, tl);
  return s;
}

}  // namespace

// ---- Batch lines ----------------------------------------------------------------------

PELMO_FMA_CLONES
core::RowVec<double> ht_dcperiod(std::span<const double> x) {
  return engine_line(x, kPeriodWarmup, [](const HtCoreBar& b, std::size_t) { return b.smooth_period; });
}

PELMO_FMA_CLONES
core::RowVec<double> ht_phasor_line(std::span<const double> x, bool quadrature) {
  if (quadrature) return engine_line(x, kPeriodWarmup, [](const HtCoreBar& b, std::size_t) { return b.quadrature; });
  return engine_line(x, kPeriodWarmup, [](const HtCoreBar& b, std::size_t) { return b.in_phase; });
}

PELMO_FMA_CLONES
core::RowVec<double> mama_line(std::span<const double> x, bool fama, double fast_limit, double slow_limit) {
  core::RowVec<double> out = detail::nan_vec(x.size());
  if (x.size() <= kPrimeBars) return out;
  PlainRun run(HtCoreState::prime(x));
  Mama m;
  run_mama(run, m, x, kPrimeBars, fama, fast_limit, slow_limit, out.data(), 0);
  return out;
}

PELMO_FMA_CLONES
core::RowVec<double> ht_dcphase(std::span<const double> x) {
  core::RowVec<double> out = detail::nan_vec(x.size());
  if (x.size() <= kPrimeBars) return out;
  PhaseRun run(HtCoreState::prime(x), DcPhase{});
  run_phase_line(run, x, kPrimeBars, PhaseOut::Phase, out.data(), 0);
  return out;
}

PELMO_FMA_CLONES
std::pair<core::RowVec<double>, core::RowVec<double>> ht_sine(std::span<const double> x) {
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
core::RowVec<double> ht_trendline(std::span<const double> x) {
  core::RowVec<double> out = detail::nan_vec(x.size());
  if (x.size() <= kPrimeBars) return out;
  PlainRun run(HtCoreState::prime(x));
  TrendLine tl;
  run_trendline(run, tl, x, kPrimeBars, out.data(), 0);
  return out;
}

PELMO_FMA_CLONES
core::RowVec<double> ht_trendmode(std::span<const double> x) {
  core::RowVec<double> out = detail::nan_vec(x.size());
  if (x.size() <= kPrimeBars) return out;
  PhaseRun run(HtCoreState::prime(x), DcPhase{});
  TrendLine tl;
  TrendMode tm(0.0, 0);
  run_trendmode(run, tl, tm, x, kPrimeBars, out.data(), 0);
  return out;
}

// ---- Final states ------------------------------------------------------------------------

PELMO_FMA_CLONES
std::optional<core::RowVec<double>> ht_core_state(std::span<const double> x) {
  if (x.size() <= kPrimeBars) return std::nullopt;
  HtCoreState st = HtCoreState::prime(x);
  run_engine(st, x, kPrimeBars, 0, nullptr, [](const HtCoreBar&, std::size_t) { return 0.0; });
  return st.serialize();
}

PELMO_FMA_CLONES
std::optional<core::RowVec<double>> ht_dcphase_final_state(std::span<const double> x) {
  if (x.size() <= kPrimeBars) return std::nullopt;
  PhaseRun run(HtCoreState::prime(x), DcPhase{});
  run_phase_line(run, x, kPrimeBars, PhaseOut::Phase, nullptr, 0);
  return phase_state(run);
}

PELMO_FMA_CLONES
std::optional<core::RowVec<double>> mama_state(std::span<const double> x, double fast_limit, double slow_limit) {
  if (x.size() <= kPrimeBars) return std::nullopt;
  PlainRun run(HtCoreState::prime(x));
  Mama m;
  run_mama(run, m, x, kPrimeBars, false, fast_limit, slow_limit, nullptr, 0);
  return mama_state_of(run, m);
}

BatchState mama_with_state(std::span<const double> x, bool fama, double fast_limit, double slow_limit) {
  BatchState r{detail::nan_vec(x.size()), std::nullopt};
  if (x.size() <= kPrimeBars) return r;
  PlainRun run(HtCoreState::prime(x));
  Mama m;
  run_mama(run, m, x, kPrimeBars, fama, fast_limit, slow_limit, r.values.data(), 0);
  r.state = mama_state_of(run, m);
  return r;
}

PELMO_FMA_CLONES
std::optional<core::RowVec<double>> ht_trendline_state(std::span<const double> x) {
  if (x.size() <= kPrimeBars) return std::nullopt;
  PlainRun run(HtCoreState::prime(x));
  TrendLine tl;
  run_trendline(run, tl, x, kPrimeBars, nullptr, 0);
  return trendline_state(run, tl);
}

PELMO_FMA_CLONES
std::optional<core::RowVec<double>> ht_trendmode_state(std::span<const double> x) {
  if (x.size() <= kPrimeBars) return std::nullopt;
  PhaseRun run(HtCoreState::prime(x), DcPhase{});
  TrendLine tl;
  TrendMode tm(0.0, 0);
  run_trendmode(run, tl, tm, x, kPrimeBars, nullptr, 0);
  return trendmode_state(run, tl, tm);
}

// ---- Lines with their final states, from one pass -----------------------------------------

namespace {

template <class Line>
[[gnu::always_inline]] inline BatchState engine_line_with_state(std::span<const double> x, std::size_t warm,
                                                                Line&& line) {
  BatchState r{detail::nan_vec(x.size()), std::nullopt};
  if (x.size() <= kPrimeBars) return r;
  HtCoreState st = HtCoreState::prime(x);
  run_engine(st, x, kPrimeBars, warm, r.values.data() + kPrimeBars, line);
  r.state = st.serialize();
  return r;
}

}  // namespace

PELMO_FMA_CLONES
BatchState ht_dcperiod_with_state(std::span<const double> x) {
  return engine_line_with_state(x, kPeriodWarmup, [](const HtCoreBar& b, std::size_t) { return b.smooth_period; });
}

PELMO_FMA_CLONES
BatchState ht_phasor_with_state(std::span<const double> x, bool quadrature) {
  if (quadrature)
    return engine_line_with_state(x, kPeriodWarmup, [](const HtCoreBar& b, std::size_t) { return b.quadrature; });
  return engine_line_with_state(x, kPeriodWarmup, [](const HtCoreBar& b, std::size_t) { return b.in_phase; });
}

PELMO_FMA_CLONES
BatchState ht_dcphase_with_state(std::span<const double> x) {
  BatchState r{detail::nan_vec(x.size()), std::nullopt};
  if (x.size() <= kPrimeBars) return r;
  PhaseRun run(HtCoreState::prime(x), DcPhase{});
  run_phase_line(run, x, kPrimeBars, PhaseOut::Phase, r.values.data(), 0);
  r.state = phase_state(run);
  return r;
}

PELMO_FMA_CLONES
BatchState ht_sine_with_state(std::span<const double> x, bool lead) {
  BatchState r{detail::nan_vec(x.size()), std::nullopt};
  if (x.size() <= kPrimeBars) return r;
  PhaseRun run(HtCoreState::prime(x), DcPhase{});
  double* out = r.values.data();
  run.run(x, kPrimeBars, [&](std::size_t t, const HtCoreBar&, double phase) {
    if (t < kPhaseWarmup) return;
    out[t] = lead ? lead_sine_of(phase) : sine_of(phase);
  });
  r.state = phase_state(run);
  return r;
}

PELMO_FMA_CLONES
BatchState ht_trendline_with_state(std::span<const double> x) {
  BatchState r{detail::nan_vec(x.size()), std::nullopt};
  if (x.size() <= kPrimeBars) return r;
  PlainRun run(HtCoreState::prime(x));
  TrendLine tl;
  run_trendline(run, tl, x, kPrimeBars, r.values.data(), 0);
  r.state = trendline_state(run, tl);
  return r;
}

PELMO_FMA_CLONES
BatchState ht_trendmode_with_state(std::span<const double> x) {
  BatchState r{detail::nan_vec(x.size()), std::nullopt};
  if (x.size() <= kPrimeBars) return r;
  PhaseRun run(HtCoreState::prime(x), DcPhase{});
  TrendLine tl;
  TrendMode tm(0.0, 0);
  run_trendmode(run, tl, tm, x, kPrimeBars, r.values.data(), 0);
  r.state = trendmode_state(run, tl, tm);
  return r;
}

// ---- Continuations -----------------------------------------------------------------------

std::optional<HtCoreState> ht_core_resume_setup(std::span<const double> state, std::size_t start,
                                                std::size_t parity) {
  if (start < kResumeMin || state.size() < kCoreStateLen) return std::nullopt;
  HtCoreState st;
  if (!HtCoreState::deserialize(state, st)) return std::nullopt;
  st.parity = parity & 1U;
  return st;
}

namespace {

template <class Line>
[[gnu::always_inline]] inline std::optional<ResumeResult> resume_engine_line(std::span<const double> x,
                                                                           std::size_t start,
                                                                           std::span<const double> state,
                                                                           std::size_t parity, Line&& line) {
  auto st = ht_core_resume_setup(state, start, parity);
  if (!st) return std::nullopt;
  core::RowVec<double> values = resume_values(x, start);
  run_engine(*st, x, start, kPeriodWarmup, values.data(), line);
  return ResumeResult{std::move(values), st->serialize()};
}

[[gnu::always_inline]] inline std::optional<ResumeResult> resume_phase_line(std::span<const double> x,
                                                                          std::size_t start,
                                                                          std::span<const double> state,
                                                                          PhaseOut kind, std::size_t parity) {
  if (state.size() < kPhaseStateLen) return std::nullopt;
  auto st = ht_core_resume_setup(state, start, parity);
  if (!st) return std::nullopt;
  const auto acc = read_phase(state);
  if (!acc) return std::nullopt;
  PhaseRun run(*st, *acc);
  core::RowVec<double> values = resume_values(x, start);
  run_phase_line(run, x, start, kind, values.data(), start);
  return ResumeResult{std::move(values), phase_state(run)};
}

}  // namespace

PELMO_FMA_CLONES
std::optional<ResumeResult> ht_dcperiod_resume(std::span<const double> x, std::size_t start,
                                               std::span<const double> state, std::size_t parity) {
  return resume_engine_line(x, start, state, parity, [](const HtCoreBar& b, std::size_t) { return b.smooth_period; });
}

PELMO_FMA_CLONES
std::optional<ResumeResult> ht_phasor_resume(std::span<const double> x, bool quadrature, std::size_t start,
                                             std::span<const double> state, std::size_t parity) {
  if (quadrature)
    return resume_engine_line(x, start, state, parity,
                              [](const HtCoreBar& b, std::size_t) { return b.quadrature; });
  return resume_engine_line(x, start, state, parity, [](const HtCoreBar& b, std::size_t) { return b.in_phase; });
}

PELMO_FMA_CLONES
std::optional<ResumeResult> ht_dcphase_resume(std::span<const double> x, std::size_t start,
                                              std::span<const double> state, std::size_t parity) {
  return resume_phase_line(x, start, state, PhaseOut::Phase, parity);
}

PELMO_FMA_CLONES
std::optional<ResumeResult> ht_sine_resume(std::span<const double> x, bool lead, std::size_t start,
                                           std::span<const double> state, std::size_t parity) {
  return resume_phase_line(x, start, state, lead ? PhaseOut::Lead : PhaseOut::Sine, parity);
}

PELMO_FMA_CLONES
std::optional<ResumeResult> mama_resume(std::span<const double> x, bool fama, std::size_t start,
                                        std::span<const double> state, double fast_limit, double slow_limit,
                                        std::size_t parity) {
  if (state.size() < kMamaStateLen) return std::nullopt;
  auto st = ht_core_resume_setup(state, start, parity);
  if (!st) return std::nullopt;
  PlainRun run(*st);
  Mama m{state[kCoreStateLen], state[kCoreStateLen + 1], state[kCoreStateLen + 2]};
  core::RowVec<double> values = resume_values(x, start);
  run_mama(run, m, x, start, fama, fast_limit, slow_limit, values.data(), start);
  return ResumeResult{std::move(values), mama_state_of(run, m)};
}

PELMO_FMA_CLONES
std::optional<ResumeResult> ht_trendline_resume(std::span<const double> x, std::size_t start,
                                                std::span<const double> state, std::size_t parity) {
  if (start < kTrendResumeMin || state.size() < kTrendlineStateLen) return std::nullopt;
  auto st = ht_core_resume_setup(state, start, parity);
  if (!st) return std::nullopt;
  PlainRun run(*st);
  TrendLine tl = read_means(state, kCoreStateLen);
  core::RowVec<double> values = resume_values(x, start);
  run_trendline(run, tl, x, start, values.data(), start);
  return ResumeResult{std::move(values), trendline_state(run, tl)};
}

PELMO_FMA_CLONES
std::optional<ResumeResult> ht_trendmode_resume(std::span<const double> x, std::size_t start,
                                                std::span<const double> state, std::size_t parity) {
  if (start < kTrendResumeMin || state.size() < kTrendmodeStateLen) return std::nullopt;
  auto st = ht_core_resume_setup(state, start, parity);
  if (!st) return std::nullopt;
  const auto acc = read_phase(state);
  if (!acc) return std::nullopt;
  PhaseRun run(*st, *acc);
  TrendLine tl = read_means(state, kPhaseStateLen);
  TrendMode tm(state[kPhaseStateLen + 4], engine::saturating_i32(state[kPhaseStateLen + 3]));
  core::RowVec<double> values = resume_values(x, start);
  run_trendmode(run, tl, tm, x, start, values.data(), start);
  return ResumeResult{std::move(values), trendmode_state(run, tl, tm)};
}

}  // namespace pelmo::compute::indicators::hilbert
