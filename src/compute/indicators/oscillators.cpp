#include "compute/indicators/oscillators.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "compute/indicators/detail.h"
#include "compute/indicators/seed_state.h"
#include "compute/indicators/stochastic.h"
#include "compute/indicators/window_extreme.h"
#include "compute/indicators/window_resume.h"
#include "compute/kernels.h"
#include "compute/window_blocks.h"

// Vectors of lanes live within the walks, which are always inlined: no
// function boundary passes one, so the note that their calling convention
// depends on the instruction set does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace pelmo::compute::indicators::oscillators {
namespace {

namespace k = pelmo::compute::kernels;
using detail::fit;
using detail::kNaN;
using detail::nan_vec;
using rsi_arith::Moves;
using rsi_arith::no_loss;
using rsi_arith::RsiCoef;
using rsi_arith::rsi_moves;
using rsi_arith::rsi_step;
using rsi_arith::rsi_value;

// ---- RSI --------------------------------------------------------------------

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PELMO_RSI_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"), optimize("O3")))
#else
#define PELMO_RSI_CLONES
#endif

// rsi_value of m pairs of averages after the values x, several at a time:
// the same operations on each value, so the same bits.
PELMO_RSI_CLONES void rsi_values(const double* gain, const double* loss, const double* x, std::size_t m,
                                 RsiZero zero, double* out) {
  // One loop per test, each free of the branch.
  if (zero == RsiZero::Count) {
    for (std::size_t i = 0; i < m; ++i) out[i] = rsi_value({gain[i], loss[i]}, x[i], RsiZero::Count);
  } else {
    for (std::size_t i = 0; i < m; ++i) out[i] = rsi_value({gain[i], loss[i]}, x[i], RsiZero::Level);
  }
}

// Where an RSI stands after a row: whether a row has been seen, the moves
// taken (at most n), and the gains' and losses' sums while fewer than n are
// taken, their averages from the n-th on.
struct RsiState {
  seed::Count count;
  Moves avg{0.0, 0.0};
};

// The RSI over rows start.. of x from its state after row start - 1, their
// values written to out[0 ..] when given; returns the state after the last
// row. The first n moves are summed (a missing one included), then averaged.
// Without pairing the two averages in one vector register, which GCC then
// keeps in memory across the bars.
[[gnu::optimize("no-tree-slp-vectorize")]] RsiState rsi_run(Values x, std::size_t n, std::size_t start, RsiState st,
                                                            double* out, RsiZero zero) {
  const std::size_t len = x.size();
  std::size_t i = seed::pass_first_row(st.count, start, len, out);
  const RsiCoef c(n);
  for (; i < len && st.count.taken < n; ++i) {
    const Moves m = rsi_moves(x[i] - x[i - 1]);
    st.avg.gain += m.gain;
    st.avg.loss += m.loss;
    double v = kNaN;
    if (++st.count.taken == n) {
      st.avg = Moves{st.avg.gain / c.n, st.avg.loss / c.n};
      v = rsi_value(st.avg, x[i], zero);
    }
    if (out) out[i - start] = v;
  }
  Moves avg = st.avg;
  if (out) {
    // The averages of a block of bars first, one division deep per bar on
    // the chain from bar to bar; then their values, off the chain and
    // several at a time.
    constexpr std::size_t kBlock = 256;
    double gain[kBlock], loss[kBlock];
    for (std::size_t s = i; s < len; s += kBlock) {
      const std::size_t m = std::min(kBlock, len - s);
      Moves a = avg;  // in registers: nothing here lives across a call
      for (std::size_t j = 0; j < m; ++j) {
        rsi_step(a, x[s + j] - x[s + j - 1], c);
        gain[j] = a.gain;
        loss[j] = a.loss;
      }
      avg = a;
      rsi_values(gain, loss, x.data() + s, m, zero, out + (s - start));
    }
  } else {
    for (; i < len; ++i) rsi_step(avg, x[i] - x[i - 1], c);
  }
  st.avg = avg;
  return st;
}

State rsi_save(const RsiState& st) { return State{st.count.saved(), st.avg.gain, st.avg.loss}; }

// The state a saved one holds, read for a continuation from `start`; none
// for one it cannot read (a row seen only with a row before the start).
std::optional<RsiState> rsi_load(std::span<const double> state, std::size_t n, std::size_t start) {
  RsiState st;
  if (n == 0 || state.size() != 3 || !seed::read_count(state[0], n, st.count)) return std::nullopt;
  if (st.count.started != (start > 0)) return std::nullopt;
  st.avg = Moves{state[1], state[2]};
  return st;
}


// ---- CMO --------------------------------------------------------------------

// Gain and loss of a present change.
inline Moves cmo_moves(double d) { return {d > 0.0 ? d : 0.0, d < 0.0 ? -d : 0.0}; }

// Gain and loss of a change after the seed: a missing change is NaN in both.
inline Moves cmo_after_seed(double d) { return std::isnan(d) ? Moves{kNaN, kNaN} : cmo_moves(d); }

}  // namespace

BatchState rsi_with_full_state(Values values, std::size_t n, RsiZero zero) {
  core::RowVec<double> out(values.size());
  if (n == 0) {
    std::fill(out.begin(), out.end(), kNaN);
    return {std::move(out), rsi_save(RsiState{})};
  }
  const RsiState st = rsi_run(values, n, 0, RsiState{}, out.data(), zero);
  return {std::move(out), rsi_save(st)};
}

std::optional<ResumeResult> rsi_resume_full(Values values, std::size_t n, std::size_t start,
                                            std::span<const double> state, RsiZero zero) {
  const std::size_t len = values.size();
  const auto st = rsi_load(state, n, start);
  if (!st || start > len) return std::nullopt;
  core::RowVec<double> out(len - start);
  State next = rsi_save(rsi_run(values, n, start, *st, out.data(), zero));
  return ResumeResult{std::move(out), std::move(next)};
}

std::optional<double> rsi_step_any(Values values, std::size_t n, std::size_t index, std::span<double> state,
                                   RsiZero zero) {
  const auto st = rsi_load(state, n, index);
  if (!st || index >= values.size()) return std::nullopt;
  if (st->count.taken == n) {
    // Seeded: the step of a live bar.
    Moves avg = st->avg;
    rsi_step(avg, values[index] - values[index - 1], RsiCoef(n));
    state[1] = avg.gain;
    state[2] = avg.loss;
    return rsi_value(avg, values[index], zero);
  }
  double v = kNaN;
  const RsiState next = rsi_run(values.first(index + 1), n, index, *st, &v, zero);
  state[0] = next.count.saved();
  state[1] = next.avg.gain;
  state[2] = next.avg.loss;
  return v;
}

core::RowVec<double> rsi(Values values, std::size_t n) { return rsi_with_full_state(values, n).values; }

namespace {

// Where a CMO stands after a row: whether a row has been seen, the present
// changes taken (at most n), and the gains' and losses' sums while fewer
// than n are taken, their Wilder averages from the n-th on.
struct CmoState {
  seed::Count count;
  double g = 0.0, l = 0.0;
};

// The CMO over rows start.. of `values` from its state after row start - 1,
// their values written to out[0 ..] when given: the two averages seed
// together on the first n present changes (a missing change is passed over
// while they seed), and a missing change after the seed is NaN in both,
// which stays in both averages. Returns the state after the last row.
PELMO_FMA_CLONES
CmoState cmo_run(Values values, std::size_t n, std::size_t start, CmoState st, double* out) {
  const std::size_t len = values.size();
  std::size_t i = seed::pass_first_row(st.count, start, len, out);
  for (; i < len && st.count.taken < n; ++i) {
    const double d = values[i] - values[i - 1];
    double v = kNaN;
    if (!std::isnan(d)) {
      const Moves m = cmo_moves(d);
      st.g += m.gain;
      st.l += m.loss;
      if (++st.count.taken == n) {
        const double nf = k::period_f64(n);
        st.g = st.g / nf;
        st.l = st.l / nf;
        v = cmo_value(st.g, st.l, values[i]);
      }
    }
    if (out) out[i - start] = v;
  }
  const k::WilderCoef wc = k::wilder_coef(n);
  double g = st.g, l = st.l;
  for (; i < len; ++i) {
    const double d = values[i] - values[i - 1];
    const Moves m = cmo_after_seed(d);
    g = k::wilder_step(g, m.gain, wc);
    l = k::wilder_step(l, m.loss, wc);
    if (out) out[i - start] = cmo_value(g, l, values[i]);
  }
  st.g = g;
  st.l = l;
  return st;
}

State cmo_save(const CmoState& st) { return State{st.count.saved(), st.g, st.l}; }

std::optional<CmoState> cmo_load(std::span<const double> state, std::size_t n, std::size_t start) {
  CmoState st;
  if (n == 0 || state.size() != 3 || !seed::read_count(state[0], n, st.count)) return std::nullopt;
  if (st.count.started != (start > 0)) return std::nullopt;
  st.g = state[1];
  st.l = state[2];
  return st;
}

}  // namespace

BatchState cmo_with_full_state(Values values, std::size_t n) {
  core::RowVec<double> out(values.size());
  if (n == 0) {
    std::fill(out.begin(), out.end(), kNaN);
    return {std::move(out), cmo_save(CmoState{})};
  }
  const CmoState st = cmo_run(values, n, 0, CmoState{}, out.data());
  return {std::move(out), cmo_save(st)};
}

std::optional<ResumeResult> cmo_resume_full(Values values, std::size_t n, std::size_t start,
                                            std::span<const double> state) {
  const std::size_t len = values.size();
  const auto st = cmo_load(state, n, start);
  if (!st || start > len) return std::nullopt;
  core::RowVec<double> out(len - start);
  State next = cmo_save(cmo_run(values, n, start, *st, out.data()));
  return ResumeResult{std::move(out), std::move(next)};
}

PELMO_FMA_CLONES
std::optional<double> cmo_step_full(Values values, std::size_t n, std::size_t index, std::span<double> state) {
  const auto st = cmo_load(state, n, index);
  if (!st || index >= values.size()) return std::nullopt;
  if (st->count.taken == n) {
    // Seeded: the step of a live bar.
    const k::WilderCoef wc = k::wilder_coef(n);
    const Moves m = cmo_after_seed(values[index] - values[index - 1]);
    state[1] = k::wilder_step(state[1], m.gain, wc);
    state[2] = k::wilder_step(state[2], m.loss, wc);
    return cmo_value(state[1], state[2], values[index]);
  }
  double v = kNaN;
  const CmoState next = cmo_run(values.first(index + 1), n, index, *st, &v);
  state[0] = next.count.saved();
  state[1] = next.g;
  state[2] = next.l;
  return v;
}

core::RowVec<double> cmo(Values values, std::size_t n) { return cmo_with_full_state(values, n).values; }

// ---- Window extremes --------------------------------------------------------

core::RowVec<double> hhv(Values values, std::size_t n) { return k::rolling_max(values, n); }

namespace {
// The close's place in the window's range, in percent; 0 for a flat or
// missing range. The range is one difference of two prices, zero exactly
// when they are equal, whatever their unit.
inline double rsv_value(double h, double l, double c) {
  const double r = h - l;
  return std::fabs(r) > 0.0 ? ((c - l) / r) * 100.0 : 0.0;
}
}  // namespace

core::RowVec<double> rsv(Values high_in, Values low_in, Values close, std::size_t n) {
  const std::size_t len = close.size();
  core::RowVec<double> bh, bl;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl);
  core::RowVec<double> out(len, 0.0);
  if (n == 0 || n > len) return out;
  const auto value = rsv_value;
  double* o = out.data();
  if (detail::block_extremes(high, low, n, [&](std::size_t i, double h, double l) { o[i] = value(h, l, close[i]); }))
    return out;
  // Missing values: the rolling kernels ignore them.
  const core::RowVec<double> hh = k::rolling_max(high, n), ll = k::rolling_min(low, n);
  for (std::size_t i = n - 1; i < len; ++i) out[i] = value(hh[i], ll[i], close[i]);
  return out;
}

BatchState rsv_with_state(Values high, Values low, Values close, std::size_t n) {
  return detail::window_with_state(close.size(), 1, n == 0 ? 0 : n - 1, [&](std::size_t, std::size_t) {
    return detail::WindowRun{rsv(high, low, close, n), false};
  });
}

std::optional<ResumeResult> rsv_resume(Values high, Values low, Values close, std::size_t n, std::size_t start,
                                       std::span<const double> state) {
  return detail::window_resume_over<3>({high, low, close}, close.size(), 1, n == 0 ? 0 : n - 1, start, state,
                                       [n](const auto& x, std::size_t) {
                                         return detail::WindowRun{rsv(x[0], x[1], x[2], n), false};
                                       });
}

namespace {
core::RowVec<double> mid_of(Values high, Values low_in, std::size_t n) {
  core::RowVec<double> bl;
  const Values low = fit(low_in, high.size(), bl);
  core::RowVec<double> out = k::rolling_max(high, n);
  if (n == 0 || n > high.size()) return out;
  const core::RowVec<double> ll = k::rolling_min(low, n);
  for (std::size_t i = n - 1; i < out.size(); ++i) out[i] = (out[i] + ll[i]) * 0.5;
  return out;
}
}  // namespace

core::RowVec<double> donchian(Values high, Values low, std::size_t n) { return mid_of(high, low, n); }
core::RowVec<double> midprice(Values high, Values low, std::size_t n) { return mid_of(high, low, n); }
core::RowVec<double> midpoint(Values values, std::size_t n) { return mid_of(values, values, n); }

}  // namespace pelmo::compute::indicators::oscillators

namespace pelmo::compute::indicators::oscillators {
namespace {

// W = sum k * x[t - k + 1] and S = sum x[t - k + 1] over k = 1..n, newest first.
struct Gravity {
  double w = 0.0, s = 0.0;
};
Gravity gravity_at(const double* x, std::size_t t, std::size_t n) {
  Gravity g;
  for (std::size_t kk = 1; kk <= n; ++kk) {
    const double v = x[t + 1 - kk];
    g.w += k::period_f64(kk) * v;
    g.s += v;
  }
  return g;
}

inline double gravity_value(double w, double s) { return s == 0.0 ? kNaN : -w / s; }

}  // namespace

namespace {

// The centre of gravity of the windows ending at rows [n - 1, len) into
// out[n - 1 ..]. Every window's sums from its own rows, the values about the
// first value k of the window's block (deviations d, 0 the oldest position):
// S = n k + sum d, and W = (n + 1) / 2 S + C with C = (n - 1) / 2 sum d -
// sum pos d, which holds no k; beside them A = sum |x| for the cancellation
// guard. A missing value reaches only the windows that hold it.
//
// Row 0 is at position `first` of its block.
PELMO_LANES_CLONES
void gravity_rows(const double* x, std::size_t n, std::size_t len, std::size_t first, double* out) {
  const double nf = k::period_f64(n), half = (nf + 1.0) * 0.5, lead = (nf - 1.0) * 0.5;
  blocks::LanesScratch<2, 1> sc(n);
  blocks::walk_lanes<1, 2, 1>(
      {x}, 0, n, n - 1, len, detail::first_window_phase(n, first), sc,
      [](const auto& in, const auto& k) __attribute__((always_inline)) {
        using T = std::decay_t<decltype(in[0])>;
        const T v = in[0];
        return std::array<T, 2>{v - k[0], v < 0.0 ? -v : v};
      },
      // NaN where the window sum is lost in rounding against the magnitudes
      // (and where the window holds a missing value): taken from the window.
      [=](const auto& w, const auto& m, const auto& k) __attribute__((always_inline)) {
        using T = std::decay_t<decltype(w[0])>;
        const T sum = nf * k[0] + w[0];
        const T value = -(half + (lead * w[0] - m[0]) / sum);
        return 1e-9 * w[1] >= (sum < 0.0 ? -sum : sum) ? T{} + kNaN : value;
      },
      out + (n - 1));
  for (std::size_t row = n - 1; row < len; ++row) {
    if (std::isnan(out[row])) {
      const Gravity g = gravity_at(x, row, n);
      out[row] = gravity_value(g.w, g.s);
    }
  }
}

// The centre of gravity over `values`, row 0 at position `first` of its
// block.
core::RowVec<double> cog_led(Values values, std::size_t n, std::size_t first) {
  const std::size_t len = values.size();
  if (n == 0 || n > len) return nan_vec(len);
  core::RowVec<double> out = detail::nan_head_vec(len, n - 1);
  gravity_rows(values.data(), n, len, first, out.data());
  return out;
}

}  // namespace

core::RowVec<double> cog(Values values, std::size_t n) { return cog_led(values, n, 0); }

BatchState cog_with_state(Values values, std::size_t n) {
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_with_state(values.size(), p, p - 1, [&](std::size_t, std::size_t) {
    return detail::WindowRun{cog_led(values, n, 0), false};
  });
}

std::optional<ResumeResult> cog_resume(Values values, std::size_t n, std::size_t start, std::span<const double> state) {
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_resume(values.size(), p, p - 1, start, state, [&](std::size_t lo, std::size_t first) {
    return detail::WindowRun{cog_led(values.subspan(lo), n, first), false};
  });
}

core::RowVec<double> rci(Values values, std::size_t n) {
  const std::size_t len = values.size();
  core::RowVec<double> out = nan_vec(len);
  if (n < 2 || n > len) return out;
  const double c = (k::period_f64(n) + 1.0) * 0.5;
  double q = 0.0;
  for (std::size_t i = 1; i <= n; ++i) q += (k::period_f64(i) - c) * (k::period_f64(i) - c);
  core::RowVec<std::size_t> order(n);
  core::RowVec<double> rank(n);
  // Missing values counted over the current window.
  std::size_t missing = 0;
  for (std::size_t j = 0; j + 1 < n; ++j) missing += std::isnan(values[j]) ? 1 : 0;
  for (std::size_t t = n - 1; t < len; ++t) {
    missing += std::isnan(values[t]) ? 1 : 0;
    const std::size_t first = t + 1 - n;
    if (missing == 0) {
      const double* x = values.data() + first;
      for (std::size_t p = 0; p < n; ++p) order[p] = p;
      const auto less = [x](std::size_t a, std::size_t b) { return x[a] < x[b]; };
      if (n <= 20) {
        for (std::size_t i = 1; i < n; ++i) {  // stable insertion sort
          const std::size_t v = order[i];
          std::size_t j = i;
          for (; j > 0 && less(v, order[j - 1]); --j) order[j] = order[j - 1];
          order[j] = v;
        }
      } else {
        std::stable_sort(order.begin(), order.end(), less);
      }
      // Each run of equal values shares the mean of the ranks it occupies.
      for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j + 1 < n && x[order[j + 1]] == x[order[i]]) ++j;
        const double r = (k::period_f64(i + 1) + k::period_f64(j + 1)) / 2.0;
        for (std::size_t m = i; m <= j; ++m) rank[order[m]] = r;
        i = j + 1;
      }
      double p = 0.0, rr = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double dr = rank[i] - c, dt = k::period_f64(i + 1) - c;
        p += dr * dt;
        rr += dr * dr;
      }
      const double rq = rr * q;
      out[t] = rq > 0.0 ? p / std::sqrt(rq) * 100.0 : kNaN;
    }
    missing -= std::isnan(values[first]) ? 1 : 0;
  }
  return out;
}

core::RowVec<double> pivot(Values values, std::size_t left, std::size_t right, bool high) {
  const std::size_t len = values.size();
  core::RowVec<double> out = nan_vec(len);
  if (left >= len || right >= len - left) return out;  // left + right >= length
  if (left == 0 && right == 0) {
    std::copy(values.begin(), values.end(), out.begin());
    return out;
  }
  // A missing neighbour fails the strict comparison, so it cancels the pivot.
  const auto beats = [high](double cand, double other) { return high ? cand > other : cand < other; };
  for (std::size_t i = left + right; i < len; ++i) {
    const std::size_t c = i - right;
    const double v = values[c];
    if (std::isnan(v)) continue;
    bool ok = true;
    for (std::size_t j = c - left; ok && j <= c + right; ++j)
      if (j != c) ok = beats(v, values[j]);
    if (ok) out[i] = v;
  }
  return out;
}

double rsv_at(Values high, Values low, Values close, std::size_t n, std::size_t i) {
  if (n == 0 || i + 1 < n || i >= close.size() || i >= high.size() || i >= low.size()) return kNaN;
  return rsv_value(detail::present_max(high.subspan(i + 1 - n, n)), detail::present_min(low.subspan(i + 1 - n, n)),
                   close[i]);
}

}  // namespace pelmo::compute::indicators::oscillators
