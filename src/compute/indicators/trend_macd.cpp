// MACD: the difference of two exponential averages, its signal line and
// histogram.
#include <algorithm>
#include <cmath>

#include "compute/indicators/trend.h"
#include "compute/indicators/detail.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::macd {

namespace k = kernels;
using detail::kNaN;

namespace {

// The periods of a MACD; signal 0 for the line alone.
struct Periods {
  std::size_t fast, slow, signal;
  bool has_signal() const { return signal != 0; }
  std::size_t state_len() const { return has_signal() ? 6 : 4; }
};

// Whether st holds the seeded states of the averages of `m`.
bool state_ok(const Periods& m, std::span<const double> st) {
  if (st.size() != m.state_len()) return false;
  return k::seeded_state_ok(st.data(), k::period_f64(m.fast)) && k::seeded_state_ok(st.data() + 2, k::period_f64(m.slow)) &&
         (!m.has_signal() || k::seeded_state_ok(st.data() + 4, k::period_f64(m.signal)));
}

// Rows [from, to) from the state st (left as the state after row to - 1):
// the line, or with Signal the signal line (the histogram when
// `histogram`), into o[row - from]. Both averages seed independently, each
// exactly as ma::ema, so that the line is ema(fast) - ema(slow) bit for bit
// whichever period is longer: NaN until the later seed. The signal seeds
// over the line as ema_seeded does over any series.
template <bool Signal>
PELMO_FMA_CLONES void macd_rows(Values x, const Periods& m, bool histogram, std::size_t from, std::size_t to,
                                double* st, double* o) {
  if (m.fast == 0 || m.slow == 0 || (Signal && m.signal == 0)) {
    std::fill(o, o + (to - from), kNaN);
    return;
  }
  const double pf = k::period_f64(m.fast), ps = k::period_f64(m.slow), pg = Signal ? k::period_f64(m.signal) : 0.0;
  const k::EmaStep sf{k::ema_alpha(m.fast)}, ss{k::ema_alpha(m.slow)}, sg{Signal ? k::ema_alpha(m.signal) : 0.0};
  double tf = st[0], f = st[1], ts = st[2], s = st[3], tg = 0.0, g = 0.0;
  if constexpr (Signal) tg = st[4], g = st[5];
  const auto out = [&](double line, double signal) { return !Signal ? line : histogram ? line - signal : signal; };
  std::size_t i = from;
  for (; i < to && !(tf == pf && ts == ps && (!Signal || tg == pg)); ++i) {
    const double line = k::seeded_feed(tf, f, pf, x[i], sf) - k::seeded_feed(ts, s, ps, x[i], ss);
    const double signal = Signal ? k::seeded_feed(tg, g, pg, line, sg) : 0.0;
    o[i - from] = out(line, signal);
  }
  for (; i < to; ++i) {
    f = sf(f, x[i]);
    s = ss(s, x[i]);
    const double line = f - s;
    if constexpr (Signal) g = sg(g, line);
    o[i - from] = out(line, g);
  }
  st[0] = tf, st[1] = f, st[2] = ts, st[3] = s;
  if constexpr (Signal) st[4] = tg, st[5] = g;
}

// Whether every average of st has seeded (a live bar's usual case): then st
// fits `m` too.
[[gnu::always_inline]] inline bool seeded(const Periods& m, std::span<const double> st) {
  return st.size() == m.state_len() && m.fast != 0 && m.slow != 0 && st[0] == k::period_f64(m.fast) &&
         st[2] == k::period_f64(m.slow) && (!m.has_signal() || st[4] == k::period_f64(m.signal));
}

// One row from a seeded state st: the plain steps of macd_rows (inlined
// into the live steps, each compiled for FMA).
template <bool Signal>
[[gnu::always_inline]] inline double seeded_row(double x, const Periods& m, bool histogram, double* st) {
  const double f = k::EmaStep{k::ema_alpha(m.fast)}(st[1], x), s = k::EmaStep{k::ema_alpha(m.slow)}(st[3], x);
  const double line = f - s;
  st[1] = f;
  st[3] = s;
  if constexpr (!Signal) {
    return line;
  } else {
    const double g = k::EmaStep{k::ema_alpha(m.signal)}(st[5], line);
    st[5] = g;
    return histogram ? line - g : g;
  }
}

void rows(Values x, const Periods& m, bool histogram, std::size_t from, std::size_t to, double* st, double* o) {
  if (m.has_signal())
    macd_rows<true>(x, m, histogram, from, to, st, o);
  else
    macd_rows<false>(x, m, false, from, to, st, o);
}

BatchState with_state(Values x, const Periods& m, bool histogram) {
  BatchState r{core::RowVec<double>(x.size()), State(m.state_len(), 0.0)};
  rows(x, m, histogram, 0, x.size(), r.state->data(), r.values.data());
  return r;
}

std::optional<ResumeResult> resume(Values x, const Periods& m, bool histogram, std::size_t start,
                                   std::span<const double> state) {
  if (start > x.size() || !state_ok(m, state)) return std::nullopt;
  ResumeResult r{core::RowVec<double>(x.size() - start), State(state.begin(), state.end())};
  rows(x, m, histogram, start, x.size(), r.state.data(), r.values.data());
  return r;
}

std::optional<double> step_in_place(Values x, const Periods& m, bool histogram, std::size_t index,
                                    std::span<double> state) {
  if (index >= x.size() || !state_ok(m, state)) return std::nullopt;
  double v = 0.0;
  rows(x, m, histogram, index, index + 1, state.data(), &v);
  return v;
}

}  // namespace

core::RowVec<double> macd_line(Values x, std::size_t fast, std::size_t slow) {
  return with_state(x, {fast, slow, 0}, false).values;
}

core::RowVec<double> macd(Values x, std::size_t fast, std::size_t slow) { return macd_line(x, fast, slow); }

core::RowVec<double> macd_signal(Values x, std::size_t fast, std::size_t slow, std::size_t signal) {
  if (signal == 0) return detail::nan_vec(x.size());
  return with_state(x, {fast, slow, signal}, false).values;
}

core::RowVec<double> macd_histogram(Values x, std::size_t fast, std::size_t slow, std::size_t signal) {
  if (signal == 0) return detail::nan_vec(x.size());
  return with_state(x, {fast, slow, signal}, true).values;
}

BatchState macd_with_state(Values x, std::size_t fast, std::size_t slow) {
  return with_state(x, {fast, slow, 0}, false);
}

BatchState macd_signal_with_state(Values x, std::size_t fast, std::size_t slow, std::size_t signal, bool histogram) {
  if (signal == 0) return {detail::nan_vec(x.size()), std::nullopt};
  return with_state(x, {fast, slow, signal}, histogram);
}

std::optional<ResumeResult> macd_resume(Values x, std::size_t fast, std::size_t slow, std::size_t start,
                                        std::span<const double> state) {
  return resume(x, {fast, slow, 0}, false, start, state);
}

std::optional<ResumeResult> macd_signal_resume(Values x, std::size_t fast, std::size_t slow, std::size_t signal,
                                               bool histogram, std::size_t start, std::span<const double> state) {
  if (signal == 0) return std::nullopt;
  return resume(x, {fast, slow, signal}, histogram, start, state);
}

PELMO_FMA_CLONES
std::optional<double> macd_step_in_place(Values x, std::size_t fast, std::size_t slow, std::size_t index,
                                         std::span<double> state) {
  const Periods m{fast, slow, 0};
  if (index < x.size() && seeded(m, state)) return seeded_row<false>(x[index], m, false, state.data());
  return step_in_place(x, m, false, index, state);
}

PELMO_FMA_CLONES
std::optional<double> macd_signal_step_in_place(Values x, std::size_t fast, std::size_t slow, std::size_t signal,
                                                bool histogram, std::size_t index, std::span<double> state) {
  if (signal == 0) return std::nullopt;
  const Periods m{fast, slow, signal};
  if (index < x.size() && seeded(m, state)) return seeded_row<true>(x[index], m, histogram, state.data());
  return step_in_place(x, m, histogram, index, state);
}

}  // namespace pelmo::compute::indicators::macd
