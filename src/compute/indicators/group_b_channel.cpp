// Channel and trend indicators: accumulative swing index, supertrend,
// Williams accumulation/distribution, Keltner band and width, squeeze.
#include <algorithm>
#include <cmath>

#include "compute/indicators/detail.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/regression.h"
#include "compute/indicators/saved.h"
#include "compute/indicators/seed_state.h"
#include "compute/indicators/trend.h"
#include "compute/indicators/volatility.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::group_b {

namespace k = kernels;
using detail::fit;
using detail::kNaN;
using detail::nan_vec;

namespace {

// Price inputs fitted to the length of close (views may point into the buffers).
struct Ohlc {
  core::RowVec<double> bo, bh, bl;
  Values o, h, l, c;
  Ohlc(Values open, Values high, Values low, Values close)
      : o(fit(open, close.size(), bo)), h(fit(high, close.size(), bh)), l(fit(low, close.size(), bl)), c(close) {}
  Ohlc(Values high, Values low, Values close)  // open left empty
      : h(fit(high, close.size(), bh)), l(fit(low, close.size(), bl)), c(close) {}
  Ohlc(const Ohlc&) = delete;
  Ohlc& operator=(const Ohlc&) = delete;
  std::size_t size() const { return c.size(); }
};

// ---- ASI --------------------------------------------------------------------

// The swing index of a bar from the previous close and open. Comparisons
// that meet a missing value fail and fall through to the range.
inline double swing_index(double o, double h, double l, double c, double po, double pc, double limit_move) {
  const double a = std::fabs(h - pc), b = std::fabs(l - pc), d = std::fabs(h - l);
  double r;
  if (a >= b && a >= d) {
    r = a - 0.5 * b;
  } else if (a <= b && b >= d) {
    r = b - 0.5 * a;
  } else {
    r = d;
  }
  const double rp = 0.25 * std::fabs(pc - po) + r;
  const double num = (0.5 * (c - o) + (c - pc)) + 0.25 * (pc - po);
  const double kk = std::isnan(a) ? b : (std::isnan(b) ? a : (a >= b ? a : b));
  return (num / rp) * 50.0 * (kk / limit_move);
}

// ---- WAD --------------------------------------------------------------------

inline double wad_term(double h, double l, double c, double pc) {
  if (pc < c) return c - (std::isnan(l) ? pc : std::min(pc, l));
  if (pc > c) return c - (std::isnan(h) ? pc : std::max(pc, h));
  return 0.0;
}

// ---- supertrend -------------------------------------------------------------

// The trend with its bands. Where the ATR is missing or not finite nothing
// is known of the bands: they and the direction are missing, and the trend
// starts anew, as on the first bar, at the next bar whose bands are known.
struct TrendRun {
  double dir, upper, lower, close;

  // The first bar of a trend, or no trend where the bar's bands are unknown.
  static TrendRun start(double h, double l, double c, double atr, double m) {
    const double hl2 = (h + l) * 0.5;
    if (!std::isfinite(atr) || hl2 != hl2) return TrendRun{kNaN, kNaN, kNaN, c};
    return TrendRun{-1.0, hl2 + m * atr, hl2 - m * atr, c};
  }

  // Step 4 of the recursion at one bar with its ATR; returns the bar's value.
  // Selects rather than branches: the band updates follow the noise (the
  // branches below are taken only after a bad bar). A bar without high or
  // low has no basic bands: the bands hold.
  double step(double h, double l, double c, double atr, double m, bool direction) {
    if (!std::isfinite(atr) || dir != dir) {
      *this = start(h, l, c, atr, m);
      return value(direction);
    }
    const double hl2 = (h + l) * 0.5;
    if (hl2 == hl2) {
      const double bu = hl2 + m * atr, bl = hl2 - m * atr;
      const bool new_upper = (upper < close) | (bu < upper);
      const bool new_lower = (close < lower) | (bl > lower);
      upper = new_upper ? bu : upper;
      lower = new_lower ? bl : lower;
    }
    dir = dir == -1.0 ? (upper < c ? 1.0 : dir) : (c < lower ? -1.0 : dir);
    close = c;
    return value(direction);
  }
  double value(bool direction) const { return direction ? dir : (dir == 1.0 ? lower : upper); }
};

// Where a supertrend stands after a row: its ATR's count and sum or value
// (as volatility's full ATR state) and the trend, none until the ATR seeds.
struct SupertrendState {
  seed::Count count;
  double atr = 0.0;
  TrendRun run{kNaN, kNaN, kNaN, kNaN};
};

// Rows start.. of the supertrend into out[0 ..) from its state after row
// start - 1; returns the state after the last row. The trend starts at the
// bar its ATR seeds on (the first `period` present true ranges from bar 1
// on; bar `period` at the earliest), then one fused ATR step and one trend
// step per bar.
PELMO_FMA_CLONES
SupertrendState supertrend_run(const Ohlc& b, double m, std::size_t period, bool direction, std::size_t start,
                               SupertrendState st, double* out) {
  const std::size_t n = b.size();
  std::size_t i = seed::pass_first_row(st.count, start, n, out);
  for (; i < n && st.count.taken < period; ++i) {
    double v = kNaN;
    if (seed::take(st.count, st.atr, volatility::true_range_at(b.h[i], b.l[i], b.c[i - 1]), period)) {
      st.run = TrendRun::start(b.h[i], b.l[i], b.c[i], st.atr, m);
      v = st.run.value(direction);
    }
    out[i - start] = v;
  }
  const k::WilderCoef wc = k::wilder_coef(period);
  double atr = st.atr;
  TrendRun run = st.run;
  for (; i < n; ++i) {
    atr = k::wilder_step(atr, volatility::true_range_at(b.h[i], b.l[i], b.c[i - 1]), wc);
    out[i - start] = run.step(b.h[i], b.l[i], b.c[i], atr, m, direction);
  }
  st.atr = atr;
  st.run = run;
  return st;
}

void supertrend_store(const SupertrendState& st, std::span<double> out) {
  const double v[] = {st.count.saved(), st.atr, st.run.dir, st.run.upper, st.run.lower, st.run.close};
  std::copy(std::begin(v), std::end(v), out.begin());
}

State supertrend_save(const SupertrendState& st) {
  State out(6);
  supertrend_store(st, out);
  return out;
}

std::optional<SupertrendState> supertrend_load(std::span<const double> state, std::size_t period,
                                               std::size_t start) {
  SupertrendState st;
  if (period == 0 || state.size() != 6 || !seed::read_count(state[0], period, st.count)) return std::nullopt;
  if (st.count.started != (start > 0)) return std::nullopt;
  st.atr = state[1];
  st.run = TrendRun{state[2], state[3], state[4], state[5]};
  return st;
}

inline double band(double e, double t, double m, bool upper) { return (upper ? m : -m) * t + e; }

// The width over the average: NaN where the average is exactly 0.
inline double kcw_value(double e, double t, double mm) { return e == 0.0 ? kNaN : (mm * t) / e; }

}  // namespace

// ---- ASI --------------------------------------------------------------------

namespace {

// Rows start.. into o[0 ..) from the state, updated in place: 0 at the
// first bar, then the running total of the swing index.
void asi_run(const Ohlc& b, double limit_move, std::size_t start, double* st, double* o) {
  const std::size_t n = b.size();
  double t = st[1], pc = st[2], po = st[3];
  std::size_t i = start;
  if (st[0] == 0.0 && i < n) {
    o[0] = t = 0.0;
    pc = b.c[i];
    po = b.o[i];
    st[0] = 1.0;
    ++i;
  }
  for (; i < n; ++i) {
    o[i - start] = t = t + swing_index(b.o[i], b.h[i], b.l[i], b.c[i], po, pc, limit_move);
    pc = b.c[i];
    po = b.o[i];
  }
  st[1] = t;
  st[2] = pc;
  st[3] = po;
}

bool asi_fits(std::span<const double> state) {
  bool seen = false;
  return state.size() == kAsiStateLen && saved::read_flag(state[0], seen);
}

ResumeResult asi_from(Values open, Values high, Values low, Values close, double limit_move, std::size_t start,
                      std::span<const double> state) {
  const Ohlc b(open, high, low, close);
  State next(state.begin(), state.end());
  core::RowVec<double> out(close.size() - start);
  asi_run(b, limit_move, start, next.data(), out.data());
  return {std::move(out), std::move(next)};
}

}  // namespace

core::RowVec<double> asi(Values open, Values high, Values low, Values close, double limit_move) {
  return std::move(asi_with_state(open, high, low, close, limit_move).values);
}

BatchState asi_with_state(Values open, Values high, Values low, Values close, double limit_move) {
  const double initial[kAsiStateLen] = {0.0, 0.0, kNaN, kNaN};
  return saved::as_batch(asi_from(open, high, low, close, limit_move, 0, initial));
}

std::optional<ResumeResult> asi_resume(Values open, Values high, Values low, Values close, double limit_move,
                                       std::size_t start, std::span<const double> state) {
  if (start > close.size() || !asi_fits(state)) return std::nullopt;
  return asi_from(open, high, low, close, limit_move, start, state);
}

std::optional<double> asi_step_in_place(Values open, Values high, Values low, Values close, double limit_move,
                                        std::size_t i, std::span<double> state) {
  if (i >= close.size() || i >= open.size() || i >= high.size() || i >= low.size() || !asi_fits(state))
    return std::nullopt;
  const Ohlc b(open.first(i + 1), high.first(i + 1), low.first(i + 1), close.first(i + 1));
  double out = 0.0;
  asi_run(b, limit_move, i, state.data(), &out);
  return out;
}

// ---- supertrend -------------------------------------------------------------

BatchState supertrend_with_full_state(Values high, Values low, Values close, double multiplier, std::size_t period,
                                      bool direction) {
  const Ohlc b(high, low, close);
  core::RowVec<double> out(b.size());
  if (period == 0) {
    std::fill(out.begin(), out.end(), kNaN);
    return {std::move(out), supertrend_save(SupertrendState{})};
  }
  const SupertrendState st = supertrend_run(b, multiplier, period, direction, 0, SupertrendState{}, out.data());
  return {std::move(out), supertrend_save(st)};
}

std::optional<ResumeResult> supertrend_resume_full(Values high, Values low, Values close, double multiplier,
                                                   std::size_t period, bool direction, std::size_t start,
                                                   std::span<const double> state) {
  const Ohlc b(high, low, close);
  const auto st = supertrend_load(state, period, start);
  if (!st || start > b.size()) return std::nullopt;
  core::RowVec<double> out(b.size() - start);
  const SupertrendState next = supertrend_run(b, multiplier, period, direction, start, *st, out.data());
  return ResumeResult{std::move(out), supertrend_save(next)};
}

PELMO_FMA_CLONES
std::optional<double> supertrend_step_full(Values high, Values low, Values close, double multiplier,
                                           std::size_t period, bool direction, std::size_t i,
                                           std::span<double> state) {
  auto st = supertrend_load(state, period, i);
  if (!st || i >= close.size()) return std::nullopt;
  if (st->count.taken == period && i < high.size() && i < low.size()) {
    // Seeded: the step of a live bar.
    st->atr = k::wilder_step(st->atr, volatility::true_range_at(high[i], low[i], close[i - 1]), k::wilder_coef(period));
    const double v = st->run.step(high[i], low[i], close[i], st->atr, multiplier, direction);
    supertrend_store(*st, state);
    return v;
  }
  const Ohlc b(high, low, close.first(i + 1));
  double v = kNaN;
  supertrend_store(supertrend_run(b, multiplier, period, direction, i, *st, &v), state);
  return v;
}

core::RowVec<double> supertrend(Values high, Values low, Values close, double multiplier, std::size_t period,
                                bool direction) {
  return supertrend_with_full_state(high, low, close, multiplier, period, direction).values;
}

// ---- WAD --------------------------------------------------------------------

namespace {

// Rows start.. into o[0 ..) from the state, updated in place. The first
// bar's term reads the missing close before it: 0.
void wad_run(const Ohlc& b, std::size_t start, double* st, double* o) {
  double t = st[0], pc = st[1];
  for (std::size_t i = start; i < b.size(); ++i) {
    o[i - start] = t = t + wad_term(b.h[i], b.l[i], b.c[i], pc);
    pc = b.c[i];
  }
  st[0] = t;
  st[1] = pc;
}

ResumeResult wad_from(Values high, Values low, Values close, std::size_t start, std::span<const double> state) {
  const Ohlc b(high, low, close);
  State next(state.begin(), state.end());
  core::RowVec<double> out(close.size() - start);
  wad_run(b, start, next.data(), out.data());
  return {std::move(out), std::move(next)};
}

}  // namespace

core::RowVec<double> wad(Values high, Values low, Values close) {
  return std::move(wad_with_state(high, low, close).values);
}

BatchState wad_with_state(Values high, Values low, Values close) {
  const double initial[kWadStateLen] = {0.0, kNaN};
  return saved::as_batch(wad_from(high, low, close, 0, initial));
}

std::optional<ResumeResult> wad_resume(Values high, Values low, Values close, std::size_t start,
                                       std::span<const double> state) {
  if (start > close.size() || state.size() != kWadStateLen) return std::nullopt;
  return wad_from(high, low, close, start, state);
}

std::optional<double> wad_step_in_place(Values high, Values low, Values close, std::size_t i,
                                        std::span<double> state) {
  if (i >= close.size() || i >= high.size() || i >= low.size() || state.size() != kWadStateLen) return std::nullopt;
  state[0] = state[0] + wad_term(high[i], low[i], close[i], state[1]);
  state[1] = close[i];
  return state[0];
}

// ---- Keltner ----------------------------------------------------------------

namespace {

// The true ranges of bars 1.. (bar i reads the close of bar i - 1).
struct TrueRanges {
  Values h, l, c;
  double operator[](std::size_t i) const { return volatility::true_range_at(h[i], l[i], c[i - 1]); }
};

bool keltner_state_ok(std::span<const double> st, std::size_t ema_period, std::size_t atr_period,
                      std::size_t start) {
  if (st.size() != kKeltnerStateLen || !k::seeded_state_ok(st.data(), k::period_f64(ema_period))) return false;
  // No bar yet, or a true range read against the close before start.
  if (st[2] == -1.0) return st[3] == 0.0;
  return start > 0 && k::seeded_state_ok(st.data() + 2, k::period_f64(atr_period));
}

// keltner_parts over an accepted state.
PELMO_FMA_CLONES
void keltner_rows(const Ohlc& b, std::size_t ema_period, std::size_t atr_period, std::size_t from, double* st,
                  double* e, double* t) {
  const std::size_t to = b.size();
  if (ema_period == 0)
    std::fill(e, e + (to - from), kNaN);
  else
    k::seeded_rows(b.c, from, to, k::period_f64(ema_period), k::EmaStep{k::ema_alpha(ema_period)}, st, e);
  std::size_t i = from;
  if (st[2] == -1.0 && i < to) {
    // The first bar has no true range: the seed skips it.
    t[0] = kNaN;
    st[2] = 0.0;
    ++i;
  }
  if (atr_period == 0)
    std::fill(t + (i - from), t + (to - from), kNaN);
  else
    k::seeded_rows(TrueRanges{b.h, b.l, b.c}, i, to, k::period_f64(atr_period),
                   k::WilderStep{k::wilder_coef(atr_period)}, st + 2, t + (i - from));
}

// Bars start.. of a line of the channel, f(average, ATR), and the state
// after the last; none for a state that is not one.
template <class F>
std::optional<ResumeResult> keltner_line(Values close, Values high, Values low, std::size_t ema_period,
                                         std::size_t atr_period, std::size_t start, std::span<const double> state,
                                         F&& f) {
  const std::size_t n = close.size();
  if (start > n || !keltner_state_ok(state, ema_period, atr_period, start)) return std::nullopt;
  const Ohlc b(high, low, close);
  ResumeResult r{core::RowVec<double>(n - start), State(state.begin(), state.end())};
  core::RowVec<double> t(n - start);
  keltner_rows(b, ema_period, atr_period, start, r.state.data(), r.values.data(), t.data());
  for (std::size_t j = 0; j < t.size(); ++j) r.values[j] = f(r.values[j], t[j]);
  return r;
}

}  // namespace

bool keltner_parts(Values close, Values high, Values low, std::size_t ema_period, std::size_t atr_period,
                   std::size_t start, std::span<double> state, double* e, double* t) {
  if (start > close.size() || !keltner_state_ok(state, ema_period, atr_period, start)) return false;
  const Ohlc b(high, low, close);
  keltner_rows(b, ema_period, atr_period, start, state.data(), e, t);
  return true;
}

BatchState keltner_band_with_state(Values close, Values high, Values low, double multiplier, std::size_t ema_period,
                                   std::size_t atr_period, bool upper) {
  const State initial{0.0, 0.0, -1.0, 0.0};
  auto r = keltner_line(close, high, low, ema_period, atr_period, 0, initial,
                        [&](double e, double t) { return band(e, t, multiplier, upper); });
  return {std::move(r->values), std::move(r->state)};
}

core::RowVec<double> keltner_band(Values close, Values high, Values low, double multiplier, std::size_t ema_period,
                                  std::size_t atr_period, bool upper) {
  return keltner_band_with_state(close, high, low, multiplier, ema_period, atr_period, upper).values;
}

std::optional<ResumeResult> keltner_band_resume(Values close, Values high, Values low, double multiplier,
                                                std::size_t ema_period, std::size_t atr_period, bool upper,
                                                std::size_t start, std::span<const double> state) {
  return keltner_line(close, high, low, ema_period, atr_period, start, state,
                      [&](double e, double t) { return band(e, t, multiplier, upper); });
}

std::optional<double> keltner_band_step_in_place(Values close, Values high, Values low, double multiplier,
                                                 std::size_t ema_period, std::size_t atr_period, bool upper,
                                                 std::size_t i, std::span<double> state) {
  if (i >= close.size() || i >= high.size() || i >= low.size()) return std::nullopt;
  double e = 0.0, t = 0.0;
  if (!keltner_parts(close.first(i + 1), high.first(i + 1), low.first(i + 1), ema_period, atr_period, i, state, &e,
                     &t))
    return std::nullopt;
  return band(e, t, multiplier, upper);
}

std::optional<double> kcw_step_in_place(Values close, Values high, Values low, double multiplier,
                                        std::size_t ema_period, std::size_t atr_period, std::size_t i,
                                        std::span<double> state) {
  if (i >= close.size() || i >= high.size() || i >= low.size()) return std::nullopt;
  double e = 0.0, t = 0.0;
  if (!keltner_parts(close.first(i + 1), high.first(i + 1), low.first(i + 1), ema_period, atr_period, i, state, &e,
                     &t))
    return std::nullopt;
  return kcw_value(e, t, multiplier + multiplier);
}

core::RowVec<double> kcw(Values close, Values high, Values low, double multiplier, std::size_t ema_period,
                         std::size_t atr_period) {
  return std::move(kcw_with_full_state(close, high, low, multiplier, ema_period, atr_period).values);
}

BatchState kcw_with_full_state(Values close, Values high, Values low, double multiplier, std::size_t ema_period,
                               std::size_t atr_period) {
  const State initial{0.0, 0.0, -1.0, 0.0};
  auto r = kcw_resume_full(close, high, low, multiplier, ema_period, atr_period, 0, initial);
  return {std::move(r->values), std::move(r->state)};
}

std::optional<ResumeResult> kcw_resume_full(Values close, Values high, Values low, double multiplier,
                                            std::size_t ema_period, std::size_t atr_period, std::size_t start,
                                            std::span<const double> state) {
  const double mm = multiplier + multiplier;
  return keltner_line(close, high, low, ema_period, atr_period, start, state,
                      [mm](double e, double t) { return kcw_value(e, t, mm); });
}

// ---- squeeze ----------------------------------------------------------------

namespace {

// 1 where the band of deviation sd about the average m lies inside the
// channel of the average true range at, else 0; NaN where either is.
double squeeze_mark(double m, double sd, double at, double bollinger_multiplier, double keltner_multiplier) {
  const double v = bollinger_multiplier * sd, w = keltner_multiplier * at;
  const double mv = m + v, mw = m + w;
  if (std::isnan(mv) || std::isnan(mw)) return kNaN;
  return (mv < mw && m - w < m - v) ? 1.0 : 0.0;
}

// The distance of a close from the mean of its window's mid-range and its
// average.
double squeeze_distance(double c, double hh, double ll, double m) { return c - ((hh + ll) * 0.5 + m) * 0.5; }

}  // namespace

core::RowVec<double> ttm_squeeze_on(Values high, Values low, Values close, double bollinger_multiplier,
                                    double keltner_multiplier, std::size_t period) {
  const Ohlc b(high, low, close);
  const std::size_t n = b.size();
  if (period == 0 || period > n) return nan_vec(n);
  core::RowVec<double> out = k::sma(close, period);
  const core::RowVec<double> var = statistic::rolling_var(close, period);
  const core::RowVec<double> at = k::sma(volatility::tr(b.h, b.l, b.c), period);
  for (std::size_t i = 0; i < n; ++i) {
    const double sd = std::isnan(var[i]) ? kNaN : (var[i] > 0.0 ? std::sqrt(var[i]) : 0.0);
    out[i] = squeeze_mark(out[i], sd, at[i], bollinger_multiplier, keltner_multiplier);
  }
  return out;
}

std::optional<core::RowVec<double>> ttm_squeeze_on_rows(Values high, Values low, Values close,
                                                        double bollinger_multiplier, double keltner_multiplier,
                                                        std::size_t period, std::size_t start, std::size_t phase,
                                                        bool ended) {
  const Ohlc b(high, low, close);
  const std::size_t n = b.size();
  if (period == 0 || start < period || start > n || phase >= period) return std::nullopt;
  core::RowVec<double> out(n - start, kNaN);
  if (ended) return out;
  const auto m = k::sma_resume(b.c, period, start, static_cast<double>(phase));
  const auto sd = statistic::stddev_resume(b.c, period, 1.0, start, core::RowVec<double>{static_cast<double>(phase)});
  // The true ranges of the windows' rows, each from the close before it.
  const std::size_t from = start - period;
  const core::RowVec<double> tr = volatility::tr(b.h.subspan(from), b.l.subspan(from), b.c.subspan(from));
  const auto at = k::sma_resume(tr, period, period, static_cast<double>(phase));
  if (!m || !sd || !at) return std::nullopt;
  for (std::size_t j = 0; j < out.size(); ++j)
    out[j] = squeeze_mark(m->values[j], sd->values[j], at->values[j], bollinger_multiplier, keltner_multiplier);
  return out;
}

core::RowVec<double> ttm_squeeze_distance(Values high, Values low, Values close, std::size_t period) {
  const std::size_t len = high.size();
  if (period == 0 || period > len) return nan_vec(len);
  core::RowVec<double> bl, bc;
  const Values l = fit(low, len, bl), c = fit(close, len, bc);
  core::RowVec<double> d = oscillators::hhv(high, period);
  const core::RowVec<double> ll = k::rolling_min(l, period);
  const core::RowVec<double> m = k::sma(c, period);
  for (std::size_t i = 0; i < len; ++i) d[i] = squeeze_distance(c[i], d[i], ll[i], m[i]);
  return d;
}

std::optional<core::RowVec<double>> ttm_squeeze_distance_rows(Values high, Values low, Values close,
                                                              std::size_t period, std::size_t start,
                                                              std::size_t phase) {
  const std::size_t len = high.size();
  if (period == 0 || start + 1 < period || start > len || phase >= period) return std::nullopt;
  core::RowVec<double> bl, bc;
  const Values l = fit(low, len, bl), c = fit(close, len, bc);
  const std::size_t from = start + 1 - period;
  core::RowVec<double> d = oscillators::hhv(high.subspan(from), period);
  const core::RowVec<double> ll = k::rolling_min(l.subspan(from), period);
  const auto m = k::sma_resume(c, period, start, static_cast<double>(phase));
  if (!m) return std::nullopt;
  core::RowVec<double> out(len - start);
  for (std::size_t i = start; i < len; ++i)
    out[i - start] = squeeze_distance(c[i], d[i - from], ll[i - from], m->values[i - start]);
  return out;
}

core::RowVec<double> ttm_squeeze_momentum(Values high, Values low, Values close, std::size_t period) {
  const std::size_t len = high.size();
  if (period == 0 || period > len) return nan_vec(len);
  const core::RowVec<double> d = ttm_squeeze_distance(high, low, close, period);
  // The regression runs over the tail from the first present value.
  const std::size_t f = detail::first_present(d);
  if (f == 0) return statistic::linearreg(d, period);
  core::RowVec<double> out = nan_vec(len);
  if (f == len) return out;
  const core::RowVec<double> tail = statistic::linearreg(std::span<const double>(d).subspan(f), period);
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(f));
  return out;
}

}  // namespace pelmo::compute::indicators::group_b
