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
constexpr std::size_t kBlock = 128;          // bars of the engine between two passes of phase sums
constexpr std::size_t kEngineReach = 9;      // the detrender reads the nine prices before a bar
constexpr std::size_t kTrendReach = 49;      // a trend mean the 49 before it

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

double sine_of(double phase) { return std::sin(phase * kDegToRad); }
double lead_sine_of(double phase) { return std::sin((phase + 45.0) * kDegToRad); }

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

// The trend mean of bar t, the `count`-th bar (from 0): the mean of the d
// prices up to it, divided by d also where there are fewer (bars before the
// 50th). A full span is
// summed as deviations from the bar's own price, newest first, so the mean
// is that price plus the mean deviation: a function of the span's own
// prices, which a shift of every price moves by exactly the shift. d = 0
// gives 0 / 0.
inline double trend_mean(const double* x, std::size_t t, std::size_t count, std::size_t d) {
  const double df = static_cast<double>(d);
  const std::size_t m = std::min(d, count + 1);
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

// ---- The lines over rows, from a state --------------------------------------------

constexpr bool with_phase(CycleLine k) {
  return k == CycleLine::DcPhase || k == CycleLine::Sine || k == CycleLine::LeadSine || k == CycleLine::TrendMode;
}
constexpr bool engine_only(CycleLine k) {
  return k == CycleLine::DcPeriod || k == CycleLine::InPhase || k == CycleLine::Quadrature;
}
constexpr std::size_t warmup(CycleLine k) {
  return engine_only(k) || k == CycleLine::Mama || k == CycleLine::Fama ? kPeriodWarmup : kPhaseWarmup;
}

// Everything a line keeps beside the engine (each line reads its part).
struct Extras {
  DcPhase acc;
  Mama mama;
  TrendLine tl;
  TrendMode tm{0.0, 0};
};

constexpr std::size_t kPhaseFloats = 2 + kPhaseRing;

double* save_phase(const DcPhase& d, double* out) {
  *out++ = d.prev_phase;
  *out++ = static_cast<double>(d.idx);
  return std::copy(d.ring.begin(), d.ring.end(), out);
}

// The accumulator from its floats; false for a write slot that is not a
// whole number below 50.
bool load_phase(const double* s, DcPhase& d) {
  if (!(s[1] >= 0.0 && s[1] < static_cast<double>(kPhaseRing) && s[1] == std::floor(s[1]))) return false;
  d.prev_phase = s[0];
  d.idx = static_cast<std::size_t>(s[1]);
  std::copy(s + 2, s + kPhaseFloats, d.ring.begin());
  return true;
}

double* save_means(const TrendLine& tl, double* out) {
  *out++ = tl.m1;
  *out++ = tl.m2;
  *out++ = tl.m3;
  return out;
}

void save_line(CycleLine k, const HtCoreState& eng, const Extras& ex, double* out) {
  eng.save(out);
  out += kCoreStateLen;
  switch (k) {
    case CycleLine::DcPhase:
    case CycleLine::Sine:
    case CycleLine::LeadSine: save_phase(ex.acc, out); break;
    case CycleLine::TrendLine: save_means(ex.tl, out); break;
    case CycleLine::TrendMode:
      out = save_means(ex.tl, save_phase(ex.acc, out));
      *out++ = static_cast<double>(ex.tm.days);
      *out = ex.tm.prev_phase;
      break;
    case CycleLine::Mama:
    case CycleLine::Fama:
      out[0] = ex.mama.mama;
      out[1] = ex.mama.fama;
      out[2] = ex.mama.prev_phase;
      break;
    default: break;
  }
}

bool load_line(CycleLine k, std::span<const double> s, HtCoreState& eng, Extras& ex) {
  if (s.size() != cycle_state_len(k) || !HtCoreState::deserialize(s, eng)) return false;
  const double* p = s.data() + kCoreStateLen;
  switch (k) {
    case CycleLine::DcPhase:
    case CycleLine::Sine:
    case CycleLine::LeadSine: return load_phase(p, ex.acc);
    case CycleLine::TrendLine: ex.tl = {p[0], p[1], p[2]}; return true;
    case CycleLine::TrendMode:
      if (!load_phase(p, ex.acc)) return false;
      p += kPhaseFloats;
      ex.tl = {p[0], p[1], p[2]};
      ex.tm = TrendMode(p[4], engine::saturating_i32(p[3]));
      return true;
    case CycleLine::Mama:
    case CycleLine::Fama: ex.mama = {p[0], p[1], p[2]}; return true;
    default: return true;
  }
}

// Rows start.. of line K into out[0 ..) (NaN below the warm-up) from the
// engine and extras after row start - 1, which then hold those after the
// last row: the priming rows mark a missing price, the engine steps the
// rest (each bar's half-filters by the parity of its count), and the line
// reads each bar's record; a bar is the count-th of the column.
template <CycleLine K>
[[gnu::always_inline]] inline void run_line(std::span<const double> x, std::size_t start, HtCoreState& eng_out,
                                            Extras& ex_out, double fast, double slow, double* out) {
  // Worked on as locals, which nothing the loops write can alias.
  HtCoreState eng = eng_out;
  const std::size_t n = x.size();
  const std::size_t seen = eng.seen;
  std::fill(out, out + (n - start), kNaN);
  const auto count = [seen, start](std::size_t t) { return seen + (t - start); };
  std::size_t t = start;
  for (; t < n && count(t) < kPrimeBars; ++t) eng.ended = eng.ended || !std::isfinite(x[t]);
  eng.parity = (seen ^ start) & 1U;
  if (t < n) {
    const auto put = [count, out, start](std::size_t r, double v) {
      if (count(r) >= warmup(K)) out[r - start] = v;
    };
    if constexpr (engine_only(K)) {
      for (; t < n; ++t) {
        const HtCoreBar b = eng.step(x.data(), t);
        put(t, K == CycleLine::DcPeriod ? b.smooth_period : K == CycleLine::InPhase ? b.in_phase : b.quadrature);
      }
    } else if constexpr (with_phase(K)) {
      PhaseRun run(eng, ex_out.acc);
      TrendLine tl = ex_out.tl;
      TrendMode tm = ex_out.tm;
      run.run(x, t, [&](std::size_t r, const HtCoreBar& b, double phase) {
        if constexpr (K == CycleLine::TrendMode) {
          const double sp = b.smooth_period;
          put(r, tm.step(phase, sp, b.smoothed, tl.push(trend_mean(x.data(), r, count(r), cycle_length(sp)))));
        } else {
          put(r, K == CycleLine::DcPhase ? phase : K == CycleLine::Sine ? sine_of(phase) : lead_sine_of(phase));
        }
      });
      eng = run.engine();
      ex_out.acc = run.accumulator();
      ex_out.tl = tl;
      ex_out.tm = tm;
    } else {
      PlainRun run(eng);
      TrendLine tl = ex_out.tl;
      Mama mama = ex_out.mama;
      run.run(x, t, [&](std::size_t r, const HtCoreBar& b, double) {
        if constexpr (K == CycleLine::TrendLine) {
          put(r, tl.push(trend_mean(x.data(), r, count(r), cycle_length(b.smooth_period))));
        } else {
          mama.step(x[r], b, fast, slow);
          put(r, K == CycleLine::Fama ? mama.fama : mama.mama);
        }
      });
      eng = run.engine();
      ex_out.tl = tl;
      ex_out.mama = mama;
    }
  }
  eng.seen = HtCoreState::seen_after(seen, n - start);
  eng_out = eng;
}

// Each line in a function of its own, copied for FMA hardware: one function
// holding every line's loops would be too large for the optimiser to keep
// each of them tight.
#define PELMO_CYCLE_LINES(X) \
  X(DcPeriod) X(InPhase) X(Quadrature) X(DcPhase) X(Sine) X(LeadSine) X(TrendLine) X(TrendMode) X(Mama) X(Fama)
#define PELMO_CYCLE_RUN(L)                                                                                   \
  PELMO_FMA_CLONES void run_##L(std::span<const double> x, std::size_t start, HtCoreState& eng, Extras& ex, \
                                double fast, double slow, double* out) {                                   \
    run_line<CycleLine::L>(x, start, eng, ex, fast, slow, out);                                            \
  }
PELMO_CYCLE_LINES(PELMO_CYCLE_RUN)
#undef PELMO_CYCLE_RUN

void run_any(CycleLine k, std::span<const double> x, std::size_t start, HtCoreState& eng, Extras& ex, double fast,
             double slow, double* out) {
  switch (k) {
#define PELMO_CYCLE_CASE(L) \
  case CycleLine::L: return run_##L(x, start, eng, ex, fast, slow, out);
    PELMO_CYCLE_LINES(PELMO_CYCLE_CASE)
#undef PELMO_CYCLE_CASE
  }
}
#undef PELMO_CYCLE_LINES

// Whether a continuation from `start` finds the rows it reads before it.
bool reaches_back(CycleLine k, const HtCoreState& eng, std::size_t start) {
  return start >= std::min(eng.seen, cycle_reach(k));
}

}  // namespace

std::size_t cycle_state_len(CycleLine line) {
  switch (line) {
    case CycleLine::DcPhase:
    case CycleLine::Sine:
    case CycleLine::LeadSine: return kPhaseStateLen;
    case CycleLine::TrendLine: return kTrendlineStateLen;
    case CycleLine::TrendMode: return kTrendmodeStateLen;
    case CycleLine::Mama:
    case CycleLine::Fama: return kMamaStateLen;
    default: return kCoreStateLen;
  }
}

std::size_t cycle_reach(CycleLine line) {
  return line == CycleLine::TrendLine || line == CycleLine::TrendMode ? kTrendReach : kEngineReach;
}

BatchState cycle_with_state(std::span<const double> x, CycleLine line, double fast_limit, double slow_limit) {
  HtCoreState eng;
  Extras ex;
  BatchState r{core::RowVec<double>(x.size()), core::RowVec<double>(cycle_state_len(line))};
  run_any(line, x, 0, eng, ex, fast_limit, slow_limit, r.values.data());
  save_line(line, eng, ex, r.state->data());
  return r;
}

std::optional<ResumeResult> cycle_resume(std::span<const double> x, CycleLine line, std::size_t start,
                                         std::span<const double> state, double fast_limit, double slow_limit) {
  HtCoreState eng;
  Extras ex;
  if (start > x.size() || !load_line(line, state, eng, ex) || !reaches_back(line, eng, start)) return std::nullopt;
  ResumeResult r{core::RowVec<double>(x.size() - start), core::RowVec<double>(state.size())};
  run_any(line, x, start, eng, ex, fast_limit, slow_limit, r.values.data());
  save_line(line, eng, ex, r.state.data());
  return r;
}

std::optional<double> cycle_step_in_place(std::span<const double> x, CycleLine line, std::size_t i,
                                          std::span<double> state, double fast_limit, double slow_limit) {
  HtCoreState eng;
  Extras ex;
  if (i >= x.size() || !load_line(line, state, eng, ex) || !reaches_back(line, eng, i)) return std::nullopt;
  double out = 0.0;
  run_any(line, x.first(i + 1), i, eng, ex, fast_limit, slow_limit, &out);
  save_line(line, eng, ex, state.data());
  return out;
}

// ---- Batch lines -----------------------------------------------------------------------

namespace {

core::RowVec<double> values_of(std::span<const double> x, CycleLine line, double fast = 0.5, double slow = 0.05) {
  return std::move(cycle_with_state(x, line, fast, slow).values);
}

}  // namespace

core::RowVec<double> ht_dcperiod(std::span<const double> x) { return values_of(x, CycleLine::DcPeriod); }
core::RowVec<double> ht_dcphase(std::span<const double> x) { return values_of(x, CycleLine::DcPhase); }
core::RowVec<double> ht_phasor_line(std::span<const double> x, bool quadrature) {
  return values_of(x, quadrature ? CycleLine::Quadrature : CycleLine::InPhase);
}
std::pair<core::RowVec<double>, core::RowVec<double>> ht_sine(std::span<const double> x) {
  // Both from one run of the phase: each is a function of it.
  std::pair<core::RowVec<double>, core::RowVec<double>> out{values_of(x, CycleLine::DcPhase),
                                                            core::RowVec<double>(x.size())};
  for (std::size_t t = 0; t < x.size(); ++t) {
    const double phase = out.first[t];
    out.first[t] = sine_of(phase);
    out.second[t] = lead_sine_of(phase);
  }
  return out;
}
core::RowVec<double> ht_trendline(std::span<const double> x) { return values_of(x, CycleLine::TrendLine); }
core::RowVec<double> ht_trendmode(std::span<const double> x) { return values_of(x, CycleLine::TrendMode); }
core::RowVec<double> mama_line(std::span<const double> x, bool fama, double fast_limit, double slow_limit) {
  return values_of(x, fama ? CycleLine::Fama : CycleLine::Mama, fast_limit, slow_limit);
}

}  // namespace pelmo::compute::indicators::hilbert
