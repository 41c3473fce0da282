#include "compute/indicators/momentum.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "compute/indicators/detail.h"
#include "compute/indicators/volatility.h"
#include "compute/indicators/window_extreme.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::momentum {
namespace {

namespace k = pelmo::compute::kernels;
using detail::fit;
using detail::kNaN;
using detail::nan_vec;

// ---- Shift family -------------------------------------------------------------

template <class F>
core::RowVec<double> shifted(Values x, std::size_t n, F f) {
  const std::size_t len = x.size();
  core::RowVec<double> out(len);
  if (n >= len) {
    std::fill(out.begin(), out.end(), kNaN);
    return out;
  }
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), kNaN);
  const double* xp = x.data();
  double* o = out.data();
  for (std::size_t i = n; i < len; ++i) o[i] = f(xp[i], xp[i - n]);
  return out;
}

// ---- TRIX ---------------------------------------------------------------------

inline double rate(double cur, double prev) { return prev == 0.0 ? 0.0 : (cur / prev - 1.0) * 100.0; }

// b + 3n - 3 >= length (b: the first present bar), without wrapping.
bool trix_short(std::size_t n, std::size_t len, std::size_t b) {
  if (n == 0) return true;
  const std::size_t m = len - b;  // bars from the first present one
  if (n - 1 >= m) return true;
  return 3 * (n - 1) >= m;  // n - 1 < m, which is far below a third of the range
}

struct Cascade {
  double s1, s2, s3;
};

// The seeding phase over bars 0..e (e = b + 3n - 3): each stage counts and
// sums the present values it receives and seeds with their mean at the n-th;
// a seeded stage steps without tests. A stage still unseeded after bar e
// keeps 0.
PELMO_FMA_CLONES
Cascade seed_cascade(Values x, std::size_t n, std::size_t e, double alpha) {
  k::SeededEmaStage st1(n, alpha), st2(n, alpha), st3(n, alpha);
  for (std::size_t i = 0; i <= e; ++i) st3.feed(st2.feed(st1.feed(x[i])));
  return {st1.seeded ? st1.y : 0.0, st2.seeded ? st2.y : 0.0, st3.seeded ? st3.y : 0.0};
}

// Bars from..last from the cascade c; writes each bar's rate to out (when
// given, indexed from `from`).
PELMO_FMA_CLONES
Cascade run_cascade(Values x, std::size_t from, Cascade c, double alpha, double* out) {
  for (std::size_t i = from; i < x.size(); ++i) {
    c.s1 = k::ema_step(c.s1, x[i], alpha);
    c.s2 = k::ema_step(c.s2, c.s1, alpha);
    const double s3 = k::ema_step(c.s3, c.s2, alpha);
    if (out) out[i - from] = rate(s3, c.s3);
    c.s3 = s3;
  }
  return c;
}

// ---- Bar oscillators ------------------------------------------------------------

inline double typical(double h, double l, double c) { return (h + l + c) / 3.0; }

inline double willr_value(double h, double l, double c) {
  const double r = h - l;
  return r == 0.0 ? 0.0 : (-100.0 / r) * (h - c);
}

// Aroon value from the distance of the extreme to the current bar.
inline double aroon_value(double scale, double nf, std::size_t i, std::size_t p) {
  return scale * (nf - static_cast<double>(i - p));
}

template <bool Max>
core::RowVec<double> aroon_line(Values x, std::size_t n) {
  const std::size_t len = x.size();
  core::RowVec<double> out = nan_vec(len);
  if (n == 0 || n >= len) return out;
  const double nf = k::period_f64(n), scale = 100.0 / nf;
  detail::CarriedExtreme<Max, true> ext(x, n + 1);
  for (std::size_t i = n; i < len; ++i) out[i] = aroon_value(scale, nf, i, ext.next(i).pos);
  return out;
}

}  // namespace

core::RowVec<double> mom(Values values, std::size_t n) {
  return shifted(values, n, [](double x, double b) { return mom_at(x, b); });
}
core::RowVec<double> roc(Values values, std::size_t n) {
  return shifted(values, n, [](double x, double b) { return roc_at(x, b); });
}
core::RowVec<double> rocp(Values values, std::size_t n) {
  return shifted(values, n, [](double x, double b) { return rocp_at(x, b); });
}
core::RowVec<double> rocr(Values values, std::size_t n) {
  return shifted(values, n, [](double x, double b) { return rocr_at(x, b); });
}
core::RowVec<double> rocr100(Values values, std::size_t n) {
  return shifted(values, n, [](double x, double b) { return rocr100_at(x, b); });
}

core::RowVec<double> trix(Values values, std::size_t n) {
  const std::size_t len = values.size();
  core::RowVec<double> out = nan_vec(len);
  const std::size_t b = detail::first_present(values);
  if (trix_short(n, len, b)) return out;
  const std::size_t e = b + 3 * (n - 1);
  const double alpha = k::ema_alpha(n);
  const Cascade c = seed_cascade(values, n, e, alpha);
  run_cascade(values, e + 1, c, alpha, out.data() + e + 1);
  return out;
}

BatchState trix_with_state(Values values, std::size_t n) {
  const std::size_t len = values.size();
  BatchState r{nan_vec(len), std::nullopt};
  const std::size_t b = detail::first_present(values);
  if (trix_short(n, len, b)) return r;
  const std::size_t e = b + 3 * (n - 1);
  const double alpha = k::ema_alpha(n);
  const Cascade c = run_cascade(values, e + 1, seed_cascade(values, n, e, alpha), alpha, r.values.data() + e + 1);
  r.state = State{c.s1, c.s2, c.s3};
  return r;
}

std::optional<State> trix_final_state(Values values, std::size_t n) {
  const std::size_t len = values.size();
  const std::size_t b = detail::first_present(values);
  if (trix_short(n, len, b)) return std::nullopt;
  const std::size_t e = b + 3 * (n - 1);
  const double alpha = k::ema_alpha(n);
  const Cascade c = run_cascade(values, e + 1, seed_cascade(values, n, e, alpha), alpha, nullptr);
  return State{c.s1, c.s2, c.s3};
}

std::optional<ResumeResult> trix_resume(Values values, std::size_t n, std::size_t start, const State& state) {
  if (state.size() < 3) return std::nullopt;
  const std::size_t len = values.size();
  if (start >= len) return ResumeResult{core::RowVec<double>{}, state};
  core::RowVec<double> out(len - start);
  const Cascade c = run_cascade(values, start, {state[0], state[1], state[2]}, k::ema_alpha(n), out.data());
  return ResumeResult{std::move(out), State{c.s1, c.s2, c.s3}};
}

std::optional<double> trix_step_in_place(Values values, std::size_t n, std::size_t index, std::span<double> state) {
  if (index >= values.size() || state.size() < 3) return std::nullopt;
  double v = 0.0;
  const Cascade c = run_cascade(values.subspan(index, 1), 0, {state[0], state[1], state[2]}, k::ema_alpha(n), &v);
  state[0] = c.s1, state[1] = c.s2, state[2] = c.s3;
  return v;
}

std::optional<double> trix_resume_one(Values values, std::size_t n, std::size_t index, const State& state) {
  if (index >= values.size() || state.size() < 3) return std::nullopt;
  double v = 0.0;
  run_cascade(values.subspan(index, 1), 0, {state[0], state[1], state[2]}, k::ema_alpha(n), &v);
  return v;
}

core::RowVec<double> bop(Values open_in, Values high_in, Values low_in, Values close) {
  const std::size_t len = close.size();
  core::RowVec<double> bo, bh, bl;
  const Values open = fit(open_in, len, bo), high = fit(high_in, len, bh), low = fit(low_in, len, bl);
  core::RowVec<double> out(len);
  for (std::size_t i = 0; i < len; ++i) {
    out[i] = bop_at(open[i], high[i], low[i], close[i]);
  }
  return out;
}

core::RowVec<double> cci(Values high_in, Values low_in, Values close, std::size_t n) {
  const std::size_t len = close.size();
  core::RowVec<double> out = nan_vec(len);
  if (n == 0 || n - 1 >= len) return out;
  core::RowVec<double> bh, bl;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl);
  core::RowVec<double> tp(len);
  for (std::size_t i = 0; i < len; ++i) tp[i] = typical(high[i], low[i], close[i]);
  const double nf = k::period_f64(n);
  double s = -0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) s += tp[i];
  for (std::size_t i = n - 1; i < len; ++i) {
    const double mean = (s + tp[i]) / nf;
    double md = 0.0;
    for (std::size_t j = i + 1 - n; j <= i; ++j) md += std::fabs(tp[j] - mean);
    const double dev = tp[i] - mean;
    out[i] = (md == 0.0 || dev == 0.0) ? 0.0 : dev / ((md / nf) * 0.015);
    s = (s + tp[i]) - tp[i + 1 - n];
  }
  return out;
}

core::RowVec<double> imi(Values open_in, Values close, std::size_t n) {
  const std::size_t len = close.size();
  core::RowVec<double> out = nan_vec(len);
  if (n == 0 || n - 1 >= len) return out;
  core::RowVec<double> bo;
  const Values open = fit(open_in, len, bo);
  // A flat bar adds 0 to both sums; a missing open or close adds NaN to down.
  const auto up = [&](std::size_t i) { return close[i] > open[i] ? close[i] - open[i] : 0.0; };
  const auto down = [&](std::size_t i) { return close[i] > open[i] ? 0.0 : open[i] - close[i]; };
  double u = 0.0, d = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) u += up(i), d += down(i);
  for (std::size_t i = n - 1; i < len; ++i) {
    u += up(i);
    d += down(i);
    out[i] = u / (u + d) * 100.0;
    u -= up(i + 1 - n);
    d -= down(i + 1 - n);
  }
  return out;
}

core::RowVec<double> mfi(Values high_in, Values low_in, Values close, Values volume_in, std::size_t n) {
  const std::size_t len = close.size();
  core::RowVec<double> out = nan_vec(len);
  if (n == 0 || n >= len) return out;
  core::RowVec<double> bh, bl, bv;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl), volume = fit(volume_in, len, bv);
  const auto tp = [&](std::size_t j) { return typical(high[j], low[j], close[j]); };
  // Rings of the last n bars' positive and negative flow.
  core::RowVec<double> pos(n, 0.0), neg(n, 0.0);
  double p = 0.0, q = 0.0;
  double prev = tp(0);
  const auto flows = [&](std::size_t j, double& fp, double& fn) {
    const double t = tp(j);
    const double flow = t * volume[j];
    fp = prev < t ? flow : 0.0;
    fn = t < prev ? flow : 0.0;
    prev = t;
  };
  const auto value = [&] {
    const double s = p + q;
    return s < 1.0 ? 0.0 : p * 100.0 / s;
  };
  for (std::size_t j = 1; j <= n; ++j) {
    flows(j, pos[j - 1], neg[j - 1]);
    p += pos[j - 1];
    q += neg[j - 1];
  }
  out[n] = value();
  std::size_t slot = 0;
  for (std::size_t j = n + 1; j < len; ++j) {
    double fp, fn;
    flows(j, fp, fn);
    p = (p - pos[slot]) + fp;
    q = (q - neg[slot]) + fn;
    pos[slot] = fp;
    neg[slot] = fn;
    slot = slot + 1 == n ? 0 : slot + 1;
    out[j] = value();
  }
  return out;
}

core::RowVec<double> willr(Values high_in, Values low_in, Values close, std::size_t n) {
  const std::size_t len = close.size();
  core::RowVec<double> out = nan_vec(len);
  if (n == 0 || n - 1 >= len) return out;
  core::RowVec<double> bh, bl;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl);
  double* o = out.data();
  const double* c = close.data();
  if (detail::block_extremes(high, low, n, [&](std::size_t i, double h, double l) { o[i] = willr_value(h, l, c[i]); }))
    return out;
  std::fill(out.begin(), out.end(), kNaN);
  detail::CarriedExtreme<true, false> hh(high, n);
  detail::CarriedExtreme<false, false> ll(low, n);
  for (std::size_t i = n - 1; i < len; ++i) {
    out[i] = willr_value(hh.next(i).value, ll.next(i).value, close[i]);
  }
  return out;
}

core::RowVec<double> ultosc(Values high_in, Values low_in, Values close, std::size_t p1, std::size_t p2,
                            std::size_t p3) {
  const std::size_t len = close.size();
  core::RowVec<double> out = nan_vec(len);
  const std::size_t big = std::max({p1, p2, p3});
  if (p1 == 0 || p2 == 0 || p3 == 0 || big >= len) return out;
  core::RowVec<double> bh, bl;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl);
  const std::size_t per[3] = {p1, p2, p3};
  // Buying pressure and true range of the last `big` bars, bar j in slot
  // j % big; the slots are stepped, not divided out, per bar.
  core::RowVec<double> bp(big), tr(big);
  double sb[3] = {0.0, 0.0, 0.0}, st[3] = {0.0, 0.0, 0.0};
  const auto load = [&](std::size_t j, std::size_t slot) {
    const double pc = close[j - 1], l = low[j];
    // The smaller of low and the previous close, a missing one passed over.
    const double true_low = std::isnan(l) ? pc : (std::isnan(pc) ? l : std::min(l, pc));
    bp[slot] = close[j] - true_low;
    tr[slot] = volatility::true_range_at(high[j], l, pc);
  };
  const auto step = [big](std::size_t& slot) { slot = slot + 1 == big ? 0 : slot + 1; };
  std::size_t slot = 1 % big;
  for (std::size_t j = 1; j < big; ++j, step(slot)) {
    load(j, slot);
    for (int w = 0; w < 3; ++w)
      if (j > big - per[w]) sb[w] += bp[slot], st[w] += tr[slot];
  }
  // The slot of the bar leaving each window after bar j: (j + 1 - p) % big.
  std::size_t leave[3];
  for (int w = 0; w < 3; ++w) leave[w] = (big + 1 - per[w]) % big;
  for (std::size_t j = big; j < len; ++j, step(slot)) {
    load(j, slot);
    for (int w = 0; w < 3; ++w) sb[w] += bp[slot], st[w] += tr[slot];
    if (std::isnan(st[0]) || std::isnan(st[1]) || std::isnan(st[2])) {
      out[j] = kNaN;  // a term without a true range is unknown, not zero
    } else {
      double a = 0.0;
      if (std::fabs(st[0]) >= 1e-14) a = sb[0] / st[0] * 4.0 + 0.0;
      if (std::fabs(st[1]) >= 1e-14) a = sb[1] / st[1] * 2.0 + a;
      if (std::fabs(st[2]) >= 1e-14) a = sb[2] / st[2] + a;
      out[j] = a / 7.0 * 100.0;
    }
    for (int w = 0; w < 3; ++w) {
      sb[w] -= bp[leave[w]];
      st[w] -= tr[leave[w]];
      step(leave[w]);
    }
  }
  return out;
}

core::RowVec<double> aroon_up(Values high, std::size_t n) { return aroon_line<true>(high, n); }
core::RowVec<double> aroon_down(Values low, std::size_t n) { return aroon_line<false>(low, n); }

core::RowVec<double> aroonosc(Values high, Values low_in, std::size_t n) {
  const std::size_t len = high.size();
  core::RowVec<double> out = nan_vec(len);
  if (n == 0 || n >= len) return out;
  core::RowVec<double> bl;
  const Values low = fit(low_in, len, bl);
  const double scale = 100.0 / k::period_f64(n);
  detail::CarriedExtreme<true, true> up(high, n + 1);
  detail::CarriedExtreme<false, true> down(low, n + 1);
  for (std::size_t i = n; i < len; ++i) {
    const std::size_t ph = up.next(i).pos, pl = down.next(i).pos;
    out[i] = scale * (static_cast<double>(ph) - static_cast<double>(pl));
  }
  return out;
}

}  // namespace pelmo::compute::indicators::momentum
