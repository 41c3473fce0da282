// Pivot levels and composite oscillators built from window sums and averages.
#include <algorithm>
#include <cmath>
#include <limits>

#include "compute/indicators/detail.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/trend.h"
#include "compute/indicators/volatility.h"
#include "compute/indicators/window_resume.h"
#include "compute/kernels.h"
#include "compute/window_stand.h"

namespace pelmo::compute::indicators::group_b {

namespace k = kernels;
using detail::fit;
using detail::kNaN;
using detail::nan_vec;

namespace {

// Inputs fitted to a length n (views may point into the buffers).
struct Fitted {
  // The buffers are declared before the views because members are built in declaration order: each
  // fit call writes into its buffer while the matching view is being set, so the buffer has to
  // exist by then. Swapping the two lines would construct the buffers after the views that may
  // point into them.
  core::RowVec<double> b0, b1, b2, b3;
  Values a, b, c, d;
  // The views past the inputs given stay empty.
  Fitted(std::size_t n, Values x0, Values x1) : a(fit(x0, n, b0)), b(fit(x1, n, b1)) {}
  Fitted(std::size_t n, Values x0, Values x1, Values x2) : a(fit(x0, n, b0)), b(fit(x1, n, b1)), c(fit(x2, n, b2)) {}
  Fitted(std::size_t n, Values x0, Values x1, Values x2, Values x3)
      : a(fit(x0, n, b0)), b(fit(x1, n, b1)), c(fit(x2, n, b2)), d(fit(x3, n, b3)) {}
  // A copy's views would still point into the buffers of the source. With copying deleted there is
  // no implicit move either, so the struct stays where it was built and its views hold for its
  // lifetime.
  Fitted(const Fitted&) = delete;
  Fitted& operator=(const Fitted&) = delete;
};

// A level of the previous bar's high, low and close; bar 0 is NaN.
template <class Level>
core::RowVec<double> previous_bar_level(Values high, Values low, Values close, Level level) {
  // The length of high decides the length of the result, and the other two inputs are fitted to
  // it, with low in f.a and close in f.b. Row 4, for example, is level(high[3], low[3], close[3])
  // and reads nothing of bar 4 itself.
  const std::size_t n = high.size();
  const Fitted f(n, low, close);
  core::RowVec<double> out(n);
  // Leaving here on empty input is what makes the write to out[0] below valid.
  if (n == 0) return out;
  out[0] = kNaN;
  for (std::size_t i = 1; i < n; ++i) out[i] = level(high[i - 1], f.a[i - 1], f.b[i - 1]);
  return out;
}

// F(x)[i] = ((2 x[i-1] + x[i]) + 2 x[i-2] + x[i-3]) / 6, NaN at bars 0..2.
core::RowVec<double> vigor_filter(Values x) {
  // The weights 2, 1, 2, 1 add up to the divisor 6, so a constant input comes out unchanged. For x
  // = 1, 2, 3, 4, bar 3 is ((6 + 4) + 4 + 1) / 6 = 2.5.
  const std::size_t n = x.size();
  core::RowVec<double> out(n);
  // The bound is the smaller of 3 and n, so an input of fewer than three rows is filled with NaN
  // without writing past its end.
  for (std::size_t i = 0; i < std::min<std::size_t>(3, n); ++i) out[i] = kNaN;
  for (std::size_t i = 3; i < n; ++i) out[i] = ((2.0 * x[i - 1] + x[i]) + 2.0 * x[i - 2] + x[i - 3]) / 6.0;
  return out;
}

// num / den * 100 of two window sums, in place in num.
void sum_ratio_percent(core::RowVec<double>& num, const core::RowVec<double>& den) {
  // The caller passes den with at least as many rows as num. Sums of 30 and 40 give 75; a zero in
  // den follows floating point division, so 0 / 0 is NaN and 5 / 0 is infinite.
  for (std::size_t i = 0; i < num.size(); ++i) num[i] = num[i] / den[i] * 100.0;
}

// rolling_sum with row 0 at position `lead` of its block.
core::RowVec<double> rolling_sum_led(Values values, std::size_t n, std::size_t lead) {
  // The sum is the window average multiplied back by the period, so a row that is NaN in the
  // average stays NaN in the sum. An average of 2.5 over 4 rows becomes 10.
  core::RowVec<double> out = detail::sma_led(values, n, lead);
  const double nf = k::period_f64(n);
  for (double& v : out) v = v * nf;
  return out;
}

}  // namespace

// ---- levels -----------------------------------------------------------------

core::RowVec<double> pivot_points(Values high, Values low, Values close, int selector) {
  // Wraps a formula of h, l and pp into one of h, l and c, so the average price is worked out in
  // one place for all selectors. With h = 12, l = 8 and c = 10, pp is 10 and selectors 0, 1, 2, 3,
  // 5 and 6 give 10, 12, 8, 14, 16 and 4.
  auto with = [&](auto level) {
    return previous_bar_level(high, low, close, [level](double h, double l, double c) {
      const double pp = (h + l + c) / 3.0;
      return level(h, l, pp);
    });
  };
  switch (selector) {
    case 0: return with([](double, double, double pp) { return pp; });
    case 1: return with([](double, double l, double pp) { return 2.0 * pp - l; });
    case 2: return with([](double h, double, double pp) { return 2.0 * pp - h; });
    case 3: return with([](double h, double l, double pp) { return (h - l) + pp; });
    case 5: return with([](double h, double l, double pp) { return h + (pp - l) * 2.0; });
    case 6: return with([](double h, double l, double pp) { return l - (h - pp) * 2.0; });
    // Selector 4 ends up here together with any number not listed above, so an unknown selector
    // yields this level and not NaN. With h = 12, l = 8 and pp = 10 it is 6.
    default: return with([](double h, double l, double pp) { return pp - (h - l); });
  }
}

core::RowVec<double> cdp(Values high, Values low, Values close, int selector) {
  // Same wrapping as in pivot_points, but the close counts twice among four parts. With h = 12, l
  // = 8 and c = 11, cd is (20 + 22) * 0.25 = 10.5, and selectors 1, 3 and 4 give 14.5, 9 and 6.5.
  auto with = [&](auto level) {
    return previous_bar_level(high, low, close, [level](double h, double l, double c) {
      const double cd = (h + l + c * 2.0) * 0.25;
      return level(h, l, cd);
    });
  };
  switch (selector) {
    case 0: return with([](double, double, double cd) { return cd; });
    case 1: return with([](double h, double l, double cd) { return (h - l) + cd; });
    case 3: return with([](double h, double, double cd) { return 2.0 * cd - h; });
    case 4: return with([](double h, double l, double cd) { return cd - (h - l); });
    // Selector 2 and unlisted numbers share this branch. In the example of cd = 10.5 and l = 8 it
    // gives 13.
    default: return with([](double, double l, double cd) { return 2.0 * cd - l; });
  }
}

core::RowVec<double> shift_forward(Values values, std::size_t n) {
  const std::size_t len = values.size();
  core::RowVec<double> out(len);
  // Capping the shift at the length keeps the fill inside the output when n is larger than the
  // input; the result is then all NaN.
  const std::size_t w = std::min(n, len);
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(w), kNaN);
  // The guard holds just when n < len, so w equals n here and stepping n back from the end is
  // valid. The last n values fall off: 1, 2, 3, 4 shifted by 2 becomes NaN, NaN, 1, 2.
  if (w < len) std::copy(values.begin(), values.end() - static_cast<std::ptrdiff_t>(n), out.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

namespace {

// (highest high + lowest low) * 0.5 over p, as long as high.
core::RowVec<double> midline(Values high, Values low, std::size_t p) {
  // The high extremes are overwritten in place with the midpoints. The loop runs over the length
  // of high and reads ll at the same rows, so low has to be fitted to high before the call, as
  // ichimoku does.
  core::RowVec<double> out = oscillators::hhv(high, p);
  const core::RowVec<double> ll = k::rolling_min(low, p);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (out[i] + ll[i]) * 0.5;
  return out;
}

}  // namespace

core::RowVec<double> mike(Values high, Values low, Values close, std::size_t n, int selector) {
  const std::size_t len = high.size();
  if (n == 0 || n > len) return nan_vec(len);
  const Fitted f(len, low, close);
  const core::RowVec<double> hh = oscillators::hhv(high, n);
  const core::RowVec<double> ll = k::rolling_min(f.a, n);
  auto with = [&](auto level) {
    core::RowVec<double> out(len);
    for (std::size_t i = 0; i < len; ++i) {
      // The typical price is that of the current bar, set against extremes of the window ending at
      // the same bar. This differs from pivot_points and cdp, which look at the previous bar.
      const double typ = (high[i] + f.a[i] + f.b[i]) / 3.0;
      // Several formulas use just one of the two extremes, so both are tested here. That way a row
      // lacking either one is NaN under every selector, and not under some of them.
      out[i] = std::isnan(hh[i]) || std::isnan(ll[i]) ? kNaN : level(typ, hh[i], ll[i]);
    }
    return out;
  };
  // With t = 10, h = 14 and l = 8, selectors 0, 1, 2, 3 and 5 give 12, 16, 20, 6 and 2, and the
  // default branch, which also takes selector 4, gives 4.
  switch (selector) {
    case 0: return with([](double t, double, double l) { return t + (t - l); });
    case 1: return with([](double t, double h, double l) { return t + (h - l); });
    case 2: return with([](double, double h, double l) { return 2.0 * h - l; });
    case 3: return with([](double t, double h, double) { return t - (h - t); });
    case 5: return with([](double, double h, double l) { return 2.0 * l - h; });
    default: return with([](double t, double h, double l) { return t - (h - l); });
  }
}

core::RowVec<double> ichimoku(Values high, Values low, Values close, std::size_t tenkan, std::size_t kijun,
                              std::size_t senkou_b, int selector) {
  const std::size_t len = high.size();
  core::RowVec<double> bl;
  const Values l = fit(low, len, bl);
  switch (selector) {
    case 0: return midline(high, l, tenkan);
    case 1: return midline(high, l, kijun);
    // The mean of the two midlines is taken row by row first and moved afterwards, so row i of the
    // result holds the mean that belonged to row i - kijun. The first kijun rows are NaN.
    case 2: {
      core::RowVec<double> a = midline(high, l, tenkan);
      const core::RowVec<double> b = midline(high, l, kijun);
      for (std::size_t i = 0; i < len; ++i) a[i] = (a[i] + b[i]) * 0.5;
      return shift_forward(a, kijun);
    }
    // The window is senkou_b but the shift is kijun, the same shift as in selector 2, so both
    // lines are displaced by equal amounts.
    case 3: return shift_forward(midline(high, l, senkou_b), kijun);
    // The close is returned unshifted and at its own length, which is not fitted to high as the
    // inputs of the other lines are.
    case 4: return core::RowVec<double>(close.begin(), close.end());
    default: return nan_vec(len);
  }
}

// ---- composite oscillators --------------------------------------------------

namespace {

// The relative vigor index (or its signal line) over the rows of its inputs,
// the first at position `lead` of its blocks.
detail::WindowRun vigor_run(Values open, Values high, Values low, Values close, std::size_t n, bool signal,
                            std::size_t lead) {
  const std::size_t len = close.size();
  // Here f.a is open, f.b is high and f.c is low, all fitted to the length of close.
  const Fitted f(len, open, high, low);
  core::RowVec<double> co(len), hl(len);
  for (std::size_t i = 0; i < len; ++i) {
    co[i] = close[i] - f.a[i];
    hl[i] = f.b[i] - f.c[i];
  }
  // Numerator and denominator go through the same filter, the same window and the same lead, so
  // they cover identical rows in the division below. Changing one of them alone would pair sums of
  // different bars.
  core::RowVec<double> out = detail::sma_led(vigor_filter(co), n, lead);
  const core::RowVec<double> den = detail::sma_led(vigor_filter(hl), n, lead);
  for (std::size_t i = 0; i < len; ++i) out[i] = out[i] / den[i];
  // The signal is the filter applied to the finished line, so it reads three more rows back and
  // sets its own first three rows to NaN.
  if (signal) out = vigor_filter(out);
  return {std::move(out), false};
}

// The rows a relative vigor line reads before its own: its filter's three
// and the average's window (and the signal's filter three more).
std::size_t vigor_reach(std::size_t n, bool signal) {
  // A row of the line reads n - 1 rows back for the average and 3 more for the filter, which is n
  // + 2; the signal's filter makes it n + 5. For n = 10 that is 12 and 15 rows. If the filter in
  // vigor_filter changes length, these numbers have to follow.
  const std::size_t more = signal ? 5 : 2;
  // The sum saturates at the largest size. If it wrapped around for a huge n, the reach would look
  // tiny and a resume would take too few rows.
  return n > std::numeric_limits<std::size_t>::max() - more ? std::numeric_limits<std::size_t>::max() : n + more;
}

}  // namespace

core::RowVec<double> relative_vigor(Values open, Values high, Values low, Values close, std::size_t n) {
  return std::move(vigor_run(open, high, low, close, n, false, 0).values);
}

core::RowVec<double> relative_vigor_signal(Values open, Values high, Values low, Values close, std::size_t n) {
  return std::move(vigor_run(open, high, low, close, n, true, 0).values);
}

BatchState relative_vigor_with_state(Values open, Values high, Values low, Values close, std::size_t n, bool signal) {
  // A period of 0 is raised to 1 for the block size, while vigor_run still gets the n that was
  // passed. The callback ignores its two arguments and computes the whole series at lead 0.
  return detail::window_with_state(close.size(), std::max<std::size_t>(n, 1), vigor_reach(n, signal),
                                   [&](std::size_t, std::size_t) { return vigor_run(open, high, low, close, n, signal, 0); });
}

std::optional<ResumeResult> relative_vigor_resume(Values open, Values high, Values low, Values close, std::size_t n,
                                                  bool signal, std::size_t start, std::span<const double> state) {
  // Block size and reach are the same expressions as in relative_vigor_with_state and have to stay
  // equal to them, since the state was made under those values. The order of the braces fixes what
  // x[0] to x[3] mean.
  return detail::window_resume_over<4>(
      {open, high, low, close}, close.size(), std::max<std::size_t>(n, 1), vigor_reach(n, signal), start, state,
      [n, signal](const auto& x, std::size_t lead) { return vigor_run(x[0], x[1], x[2], x[3], n, signal, lead); });
}

core::RowVec<double> rolling_sum(Values values, std::size_t n) { return rolling_sum_led(values, n, 0); }

core::RowVec<double> stoch_momentum(Values high, Values low, Values close, std::size_t n, std::size_t s) {
  return std::move(stoch_momentum_with_full_state(high, low, close, n, s).values);
}

namespace {

// Whether st holds four seeded recursions' states of period s.
bool stoch_momentum_state_ok(std::span<const double> st, std::size_t s) {
  // The length is tested before any slot is read. The callers index st[0] to st[7] directly after
  // this check passes.
  if (st.size() != kStochMomentumStateLen) return false;
  for (std::size_t j = 0; j < st.size(); j += k::kSeededLen)
    if (!k::seeded_state_ok(st.data() + j, k::period_f64(s))) return false;
  return true;
}

// Rows start.. of the line into out[0 ..) from the four recursions' states
// in st (left as the states after the last row): the channel of each row
// from its own window (the n - 1 rows before start read), the distance and
// the range each smoothed twice, seeded as the batch seeds them.
PELMO_FMA_CLONES
void stoch_momentum_rows(Values high, Values low, Values close, std::size_t n, std::size_t s, std::size_t start,
                         double* st, double* out) {
  const std::size_t len = high.size();
  // With no rows to compute, the state is left as it came in, so a resume at the very end returns
  // an empty result and the same state.
  if (start >= len) return;
  // This has to come before the n - 1 below, which would wrap around for n = 0. The states are not
  // touched on this path.
  if (n == 0 || s == 0) {
    std::fill(out, out + (len - start), kNaN);
    return;
  }
  const Fitted f(len, low, close);
  // Goes back n - 1 rows, or to row 0 if there are fewer. For n = 5, start = 10 gives from = 6 and
  // start = 2 gives from = 0. The extremes are then computed on that short stretch alone, and j is
  // the row's place in it.
  const std::size_t from = start - std::min(start, n - 1);
  const core::RowVec<double> hh = oscillators::hhv(high.subspan(from), n);
  const core::RowVec<double> ll = k::rolling_min(f.a.subspan(from), n);
  const double pf = k::period_f64(s);
  const k::EmaStep step{k::ema_alpha(s)};
  for (std::size_t i = start; i < len; ++i) {
    const std::size_t j = i - from;
    // The value fed is the close minus the middle of the channel: with hh = 12, ll = 8 and a close
    // of 11 it is 1. Each call updates its pair of slots in st, so the rows must be fed in
    // ascending order and once each.
    const double d1 = k::seeded_feed(st[0], st[1], pf, (hh[j] + ll[j]) * -0.5 + f.b[i], step);
    // The second smoothing takes the first one's output of the same row, so d1 must be computed
    // before d2, and r1 before r2. Slots 0 to 3 belong to the distance, 4 to 7 to the range.
    const double d2 = k::seeded_feed(st[2], st[3], pf, d1, step);
    const double r1 = k::seeded_feed(st[4], st[5], pf, hh[j] - ll[j], step);
    const double r2 = k::seeded_feed(st[6], st[7], pf, r1, step);
    // The distance is measured against half the range, so a smoothed distance of 1 in a smoothed
    // range of 4 gives 1 / 2 * 100 = 50.
    out[i - start] = d2 / (0.5 * r2) * 100.0;
  }
}

}  // namespace

BatchState stoch_momentum_with_full_state(Values high, Values low, Values close, std::size_t n, std::size_t s) {
  // The batch is the resumable run from row 0 with all-zero states, so both paths share one loop.
  // The states it leaves are handed back for a later resume.
  BatchState r{core::RowVec<double>(high.size()), State(kStochMomentumStateLen, 0.0)};
  stoch_momentum_rows(high, low, close, n, s, 0, r.state->data(), r.values.data());
  return r;
}

std::optional<ResumeResult> stoch_momentum_resume_full(Values high, Values low, Values close, std::size_t n,
                                                       std::size_t s, std::size_t start,
                                                       std::span<const double> state) {
  // A start equal to the length is accepted and gives no rows. The state is copied below, so the
  // caller's span is not changed.
  if (start > high.size() || !stoch_momentum_state_ok(state, s)) return std::nullopt;
  ResumeResult r{core::RowVec<double>(high.size() - start), State(state.begin(), state.end())};
  stoch_momentum_rows(high, low, close, n, s, start, r.state.data(), r.values.data());
  return r;
}

std::optional<double> stoch_momentum_step_in_place(Values high, Values low, Values close, std::size_t n,
                                                  std::size_t s, std::size_t i, std::span<double> state) {
  // All checks come before the first write, so an empty result means the caller's state is
  // untouched. On success the state has moved on by row i; feeding the same row again would count
  // it twice.
  if (i >= high.size() || i >= low.size() || i >= close.size() || n == 0 || s == 0 ||
      !stoch_momentum_state_ok(state, s))
    return std::nullopt;
  // The channel of the row's window as the batch's rolling extremes take it:
  // present values only, a later one winning a tie.
  double hh = kNaN, ll = kNaN;
  // Until n rows are there, hh and ll stay NaN, and the NaN is still fed to the recursions below.
  // For n = 3 and i = 5 the loop covers rows 3 to 5.
  if (i + 1 >= n) {
    for (std::size_t j = i + 1 - n; j <= i; ++j) {
      // The test for a missing hh is needed to take the first present value, because a comparison
      // with NaN is false and would never replace it.
      if (!std::isnan(high[j]) && (std::isnan(hh) || high[j] >= hh)) hh = high[j];
      if (!std::isnan(low[j]) && (std::isnan(ll) || low[j] <= ll)) ll = low[j];
    }
  }
  double* st = state.data();
  const double pf = k::period_f64(s);
  const k::EmaStep step{k::ema_alpha(s)};
  // These five expressions repeat those in stoch_momentum_rows. A change to the formula or to the
  // slot layout has to be made in both, or stepped rows drift away from batch rows.
  const double d1 = k::seeded_feed(st[0], st[1], pf, (hh + ll) * -0.5 + close[i], step);
  const double d2 = k::seeded_feed(st[2], st[3], pf, d1, step);
  const double r1 = k::seeded_feed(st[4], st[5], pf, hh - ll, step);
  const double r2 = k::seeded_feed(st[6], st[7], pf, r1, step);
  return d2 / (0.5 * r2) * 100.0;
}

core::RowVec<double> stoch_momentum_signal(Values high, Values low, Values close, std::size_t n, std::size_t s,
                                           std::size_t g) {
  return k::ema_seeded(stoch_momentum(high, low, close, n, s), g, k::ema_alpha(g));
}

namespace {

// VR over the rows of its inputs, the first at position `lead` of its blocks.
detail::WindowRun vr_run(Values close, Values volume, std::size_t n, std::size_t lead) {
  const std::size_t len = close.size();
  // Besides a zero period this catches empty input, since any n of 1 or more exceeds a length of
  // 0. The writes to row 0 below rely on it.
  if (n == 0 || n > len) return {nan_vec(len), false};
  core::RowVec<double> bv;
  const Values v = fit(volume, len, bv);
  core::RowVec<double> up(len), down(len), even(len);
  // Row 0 has no previous close and so no direction; NaN marks its volume as belonging to none of
  // the three groups.
  up[0] = down[0] = even[0] = kNaN;
  for (std::size_t i = 1; i < len; ++i) {
    // Selects, not branches: the direction of a close follows the noise.
    const double pc = close[i - 1], c = close[i], x = v[i];
    const bool u = pc < c, d = pc > c;
    up[i] = u ? x : 0.0;
    down[i] = d ? x : 0.0;
    // The bitwise or evaluates both flags without a jump. Exactly one of the three rows gets the
    // volume, the other two get 0.
    even[i] = (u | d) ? 0.0 : x;
  }
  // Window sums as (average) * n, taken in the combining loop.
  const double nf = k::period_f64(n);
  core::RowVec<double> out = detail::sma_led(up, n, lead);
  const core::RowVec<double> sd = detail::sma_led(down, n, lead), se = detail::sma_led(even, n, lead);
  for (std::size_t i = 0; i < len; ++i) {
    // Volume of unchanged closes is split evenly between the two sides. With up = 30, down = 10
    // and even = 20, e is 10 and the result is 40 / 20 * 100 = 200.
    const double e = 0.5 * (se[i] * nf);
    out[i] = (e + out[i] * nf) / (e + sd[i] * nf) * 100.0;
  }
  return {std::move(out), false};
}

}  // namespace

core::RowVec<double> vr(Values close, Values volume, std::size_t n) { return std::move(vr_run(close, volume, n, 0).values); }

BatchState vr_with_state(Values close, Values volume, std::size_t n) {
  // The reach is n and not n - 1, because the oldest row of a window still needs the close before
  // it to know its direction.
  return detail::window_with_state(close.size(), std::max<std::size_t>(n, 1), n,
                                   [&](std::size_t, std::size_t) { return vr_run(close, volume, n, 0); });
}

std::optional<ResumeResult> vr_resume(Values close, Values volume, std::size_t n, std::size_t start,
                                      std::span<const double> state) {
  return detail::window_resume_over<2>(
      {close, volume}, close.size(), std::max<std::size_t>(n, 1), n, start, state,
      [n](const auto& x, std::size_t lead) { return vr_run(x[0], x[1], n, lead); });
}

namespace {

// The weighted average of the weighted price of rows [start, len) from
// where it stood before start; returns where it stands after the last row.
blocks::Lead dkx_run(Values open, Values high, Values low, Values close, std::size_t start, blocks::Lead at,
                     double* o) {
  // The average reads back(20) rows before start, so prices are built from there. The caller must
  // make sure that many rows exist, as the subtraction is unsigned.
  const std::size_t len = close.size(), from = start - at.back(20);
  const Fitted f(len, open, high, low);
  core::RowVec<double> x(len - from);
  // The close weighs three parts of six, and low, open and high one part each. With close 11, low
  // 9, open 9 and high 12 this is 63 / 6 = 10.5.
  for (std::size_t i = from; i < len; ++i) x[i - from] = (((3.0 * close[i] + f.c[i]) + f.a[i]) + f.b[i]) / 6.0;
  return ma::wma_run(x, 20, start - from, at, o);
}

// Its simple average over n rows from the rows of the line before start
// that it reads (`lag` of them, the line's stand `line` before the first),
// and the average's stand `at`; `next` then holds the state after the last
// row.
void dkx_ma_run(Values open, Values high, Values low, Values close, std::size_t n, std::size_t start,
                blocks::Lead line, std::size_t lag, blocks::Stand at, double* o, State& next) {
  const std::size_t len = close.size(), a = start - lag;
  // The next resume will need up to n - 1 rows of the line, so keep counts those and cut is the
  // row where they begin. With n = 10 and 100 rows from start 0, keep is 9 and cut is 91. Callers
  // rule out n = 0, for which n - 1 would wrap.
  const std::size_t keep = std::min(lag + (len - start), n - 1), cut = len - keep;
  // Each input is cut by its own size, so one that is shorter than the cut is passed whole and
  // first() is not asked for more than it has.
  const auto head = [cut](Values v) { return v.first(std::min(v.size(), cut)); };
  core::RowVec<double> d(len - a);
  // The line is run in two pieces, up to cut and then from cut, to catch where its average stands
  // in between. The second run continues from that stand and writes right behind the first, so d
  // holds the line for rows a to the end.
  const blocks::Lead line_cut = dkx_run(head(open), head(high), head(low), head(close), a, line, d.data());
  dkx_run(open, high, low, close, cut, line_cut, d.data() + (cut - a));
  const blocks::Stand after = k::sma_run(d, n, lag, at, o);
  // The saved line stand is the one at cut, not at the end, because the next call rebuilds the
  // last keep rows from there. The average's own stand is taken after the last row.
  next = State{line_cut.saved(20), static_cast<double>(keep), after.saved(n)};
}

}  // namespace

core::RowVec<double> dkx(Values open, Values high, Values low, Values close) {
  return dkx_with_state(open, high, low, close).values;
}

BatchState dkx_with_state(Values open, Values high, Values low, Values close) {
  // The period 20 passed here has to match the one inside dkx_run, where the stand is used with
  // it; dkx_continue depends on the same number.
  return k::stand_with_state<blocks::Lead>(close.size(), 20, [&](std::size_t start, blocks::Lead at, double* o) {
    return dkx_run(open, high, low, close, start, at, o);
  });
}

std::optional<ResumeResult> dkx_continue(Values open, Values high, Values low, Values close, std::size_t start,
                                         std::span<const double> state) {
  return k::stand_continue<blocks::Lead>(close.size(), 20, start, state,
                                         [&](std::size_t from, blocks::Lead at, double* o) {
                                           return dkx_run(open, high, low, close, from, at, o);
                                         });
}

core::RowVec<double> dkx_ma(Values open, Values high, Values low, Values close, std::size_t n) {
  return dkx_ma_with_state(open, high, low, close, n).values;
}

BatchState dkx_ma_with_state(Values open, Values high, Values low, Values close, std::size_t n) {
  // A zero period returns no state, so such a result cannot be continued, and dkx_ma_continue
  // refuses n = 0 as well.
  if (n == 0) return {nan_vec(close.size()), std::nullopt};
  BatchState r{core::RowVec<double>(close.size()), State{}};
  dkx_ma_run(open, high, low, close, n, 0, blocks::Lead{}, 0, blocks::Stand{}, r.values.data(), *r.state);
  return r;
}

std::optional<ResumeResult> dkx_ma_continue(Values open, Values high, Values low, Values close, std::size_t n,
                                            std::size_t start, std::span<const double> state) {
  if (n == 0 || state.size() != 3 || start > close.size()) return std::nullopt;
  const double lag = state[1];
  // Written as a negated range test so that NaN fails too. The value must be a whole number within
  // range before it is converted to a size below.
  if (!(lag >= 0.0 && lag <= static_cast<double>(std::min(n - 1, start))) || lag != std::floor(lag))
    return std::nullopt;
  const auto back = static_cast<std::size_t>(lag);
  const auto line = blocks::Lead::read(state[0], 20);
  const auto at = blocks::Stand::read(state[2], n);
  // The line's stand lies at row start - back, so the rows it reads back must exist before that
  // point: with start = 100 and back = 9, at most 91. The average in turn may look back no further
  // than the back rows of the line that are rebuilt.
  if (!line || line->back(20) > start - back || !at || at->back(n) > back) return std::nullopt;
  ResumeResult r{core::RowVec<double>(close.size() - start), {}};
  dkx_ma_run(open, high, low, close, n, start, *line, back, *at, r.values.data(), r.state);
  return r;
}

namespace {

detail::WindowRun wvad_run(Values open, Values high, Values low, Values close, Values volume, std::size_t n,
                           std::size_t lead) {
  const std::size_t len = close.size();
  if (n == 0 || n > len) return {nan_vec(len), false};
  const Fitted f(len, open, high, low, volume);
  core::RowVec<double> x(len);
  // The body of the bar as a share of its range, times volume: open 10, close 11, high 12, low 8
  // and volume 400 give 0.25 * 400 = 100. A bar with all four prices equal gives 0 / 0, which is
  // NaN.
  for (std::size_t i = 0; i < len; ++i) x[i] = (close[i] - f.a[i]) / (f.b[i] - f.c[i]) * f.d[i];
  return {rolling_sum_led(x, n, lead), false};
}

detail::WindowRun vortex_run(Values high, Values low, Values close, std::size_t n, bool plus, std::size_t lead) {
  const std::size_t len = high.size();
  if (n == 0 || n > len) return {nan_vec(len), false};
  const Fitted f(len, low, close);
  core::RowVec<double> vm(len);
  // Row 0 has no bar before it to pair with.
  vm[0] = kNaN;
  if (plus) {
    // Compares this bar's high with the previous low; the other branch compares this bar's low
    // with the previous high. With a high of 13 and a previous low of 9 the movement is 4.
    for (std::size_t i = 1; i < len; ++i) vm[i] = std::fabs(high[i] - f.a[i - 1]);
  } else {
    for (std::size_t i = 1; i < len; ++i) vm[i] = std::fabs(f.a[i] - high[i - 1]);
  }
  const double nf = k::period_f64(n);
  core::RowVec<double> out = detail::sma_led(vm, n, lead);
  const core::RowVec<double> tr = detail::sma_led(volatility::tr(high, f.a, f.b), n, lead);
  // The period cancels in exact arithmetic, but the two products are rounded first, so dropping
  // them could change the last digits of the result.
  for (std::size_t i = 0; i < len; ++i) out[i] = (out[i] * nf) / (tr[i] * nf);
  return {std::move(out), false};
}

detail::WindowRun brar_ar_run(Values open, Values high, Values low, std::size_t n, std::size_t lead) {
  const std::size_t len = open.size();
  if (n == 0 || n > len) return {nan_vec(len), false};
  const Fitted f(len, high, low);
  core::RowVec<double> ho(len), ol(len);
  for (std::size_t i = 0; i < len; ++i) {
    // Both distances are taken from the open of the same bar. A single bar with open 10, high 13
    // and low 8 gives 3 and 2, a ratio of 150.
    ho[i] = f.a[i] - open[i];
    ol[i] = open[i] - f.b[i];
  }
  core::RowVec<double> out = rolling_sum_led(ho, n, lead);
  sum_ratio_percent(out, rolling_sum_led(ol, n, lead));
  return {std::move(out), false};
}

detail::WindowRun brar_br_run(Values high, Values low, Values close, std::size_t n, std::size_t lead) {
  const std::size_t len = high.size();
  if (n == 0 || n > len) return {nan_vec(len), false};
  const Fitted f(len, low, close);
  core::RowVec<double> up(len), down(len);
  up[0] = down[0] = kNaN;
  for (std::size_t i = 1; i < len; ++i) {
    // Here the reference is the previous close, held in f.b. With a previous close of 10, a high
    // of 13 and a low of 11, u is 3 and d is -1, which is stored as 0.
    const double u = high[i] - f.b[i - 1], d = f.b[i - 1] - f.a[i];
    up[i] = u > 0.0 ? u : 0.0;
    down[i] = d > 0.0 ? d : 0.0;
  }
  core::RowVec<double> out = rolling_sum_led(up, n, lead);
  sum_ratio_percent(out, rolling_sum_led(down, n, lead));
  return {std::move(out), false};
}

}  // namespace

core::RowVec<double> wvad(Values open, Values high, Values low, Values close, Values volume, std::size_t n) {
  return std::move(wvad_run(open, high, low, close, volume, n, 0).values);
}

BatchState wvad_with_state(Values open, Values high, Values low, Values close, Values volume, std::size_t n) {
  // Raising n to at least 1 keeps p - 1 from wrapping. The reach is p - 1 because a row's term
  // uses its own bar alone, so the window is all that is read.
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_with_state(close.size(), p, p - 1, [&](std::size_t, std::size_t) {
    return wvad_run(open, high, low, close, volume, n, 0);
  });
}

std::optional<ResumeResult> wvad_resume(Values open, Values high, Values low, Values close, Values volume,
                                        std::size_t n, std::size_t start, std::span<const double> state) {
  const std::size_t p = std::max<std::size_t>(n, 1);
  // The inputs in braces and the indices x[0] to x[4] have to keep the same order, as nothing else
  // ties them together.
  return detail::window_resume_over<5>(
      {open, high, low, close, volume}, close.size(), p, p - 1, start, state,
      [n](const auto& x, std::size_t lead) { return wvad_run(x[0], x[1], x[2], x[3], x[4], n, lead); });
}

core::RowVec<double> vortex(Values high, Values low, Values close, std::size_t n, bool plus) {
  return std::move(vortex_run(high, low, close, n, plus, 0).values);
}

BatchState vortex_with_state(Values high, Values low, Values close, std::size_t n, bool plus) {
  // The movement and the previous bar it is measured from add one row to the window's n - 1, hence
  // a reach of n.
  return detail::window_with_state(high.size(), std::max<std::size_t>(n, 1), n,
                                   [&](std::size_t, std::size_t) { return vortex_run(high, low, close, n, plus, 0); });
}

std::optional<ResumeResult> vortex_resume(Values high, Values low, Values close, std::size_t n, bool plus,
                                          std::size_t start, std::span<const double> state) {
  return detail::window_resume_over<3>(
      {high, low, close}, high.size(), std::max<std::size_t>(n, 1), n, start, state,
      [n, plus](const auto& x, std::size_t lead) { return vortex_run(x[0], x[1], x[2], n, plus, lead); });
}

core::RowVec<double> brar_ar(Values open, Values high, Values low, std::size_t n) {
  return std::move(brar_ar_run(open, high, low, n, 0).values);
}

BatchState brar_ar_with_state(Values open, Values high, Values low, std::size_t n) {
  // As in wvad_with_state, a term needs no earlier bar, so the reach is one less than the period.
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_with_state(open.size(), p, p - 1,
                                   [&](std::size_t, std::size_t) { return brar_ar_run(open, high, low, n, 0); });
}

std::optional<ResumeResult> brar_ar_resume(Values open, Values high, Values low, std::size_t n, std::size_t start,
                                           std::span<const double> state) {
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_resume_over<3>(
      {open, high, low}, open.size(), p, p - 1, start, state,
      [n](const auto& x, std::size_t lead) { return brar_ar_run(x[0], x[1], x[2], n, lead); });
}

core::RowVec<double> brar_br(Values high, Values low, Values close, std::size_t n) {
  return std::move(brar_br_run(high, low, close, n, 0).values);
}

BatchState brar_br_with_state(Values high, Values low, Values close, std::size_t n) {
  // The reach is n because the first row of a window is compared with the close before it.
  return detail::window_with_state(high.size(), std::max<std::size_t>(n, 1), n,
                                   [&](std::size_t, std::size_t) { return brar_br_run(high, low, close, n, 0); });
}

std::optional<ResumeResult> brar_br_resume(Values high, Values low, Values close, std::size_t n, std::size_t start,
                                           std::span<const double> state) {
  return detail::window_resume_over<3>(
      {high, low, close}, high.size(), std::max<std::size_t>(n, 1), n, start, state,
      [n](const auto& x, std::size_t lead) { return brar_br_run(x[0], x[1], x[2], n, lead); });
}

namespace {

// The sum of the two rates of change of rows [start, len) from the rows
// taken before start (`seen`, up to the longer rate's period: its rates are
// missing on the first rows) and where their weighted average stood;
// returns where that stands after the last row.
blocks::Lead coppock_run(Values close, std::size_t w, std::size_t r1, std::size_t r2, std::size_t start,
                         std::size_t seen, blocks::Lead at, double* o) {
  const std::size_t len = close.size(), from = start - at.back(w);
  const std::size_t longest = std::max(r1, r2);
  const auto rate = [&](std::size_t i, std::size_t p) {
    // The series began seen rows before start, and a rate exists once p rows lie behind it. The
    // test adds on both sides to avoid an unsigned subtraction below zero, and it guards the read
    // of close[i - p]. With start = 5, seen = 3 and p = 4, row 5 is missing and row 6 reads
    // close[2].
    return seen < longest && i + seen < start + p ? kNaN : (close[i] / close[i - p] - 1.0) * 100.0;
  };
  core::RowVec<double> x(len - from);
  // The sum is NaN until the longer of the two rates exists. Closes of 110 over 100 and over 88
  // add 10 and 25 percent, giving 35.
  for (std::size_t i = from; i < len; ++i) x[i - from] = rate(i, r1) + rate(i, r2);
  return ma::wma_run(x, w, start - from, at, o);
}

}  // namespace

core::RowVec<double> coppock(Values close, std::size_t w, std::size_t r1, std::size_t r2) {
  return coppock_with_state(close, w, r1, r2).values;
}

BatchState coppock_with_state(Values close, std::size_t w, std::size_t r1, std::size_t r2) {
  if (w == 0 || r1 == 0 || r2 == 0) return {nan_vec(close.size()), std::nullopt};
  BatchState r{core::RowVec<double>(close.size()), std::nullopt};
  const blocks::Lead at = coppock_run(close, w, r1, r2, 0, 0, blocks::Lead{}, r.values.data());
  // The count of rows taken stops at the longer period, since beyond it every base row exists and
  // the exact count no longer matters.
  r.state = State{static_cast<double>(std::min(close.size(), std::max(r1, r2))), at.saved(w)};
  return r;
}

std::optional<ResumeResult> coppock_continue(Values close, std::size_t w, std::size_t r1, std::size_t r2,
                                             std::size_t start, std::span<const double> state) {
  const std::size_t len = close.size(), longest = std::max(r1, r2);
  if (w == 0 || r1 == 0 || r2 == 0 || state.size() != 2 || start > len) return std::nullopt;
  const double taken = state[0];
  // NaN, negative, fractional or too large counts are refused here, before the conversion to a
  // size.
  if (!(taken >= 0.0 && taken <= static_cast<double>(longest)) || taken != std::floor(taken)) return std::nullopt;
  const auto seen = static_cast<std::size_t>(taken);
  const auto at = blocks::Lead::read(state[1], w);
  // Rows read back: the average's, each with its base `longest` rows before
  // (before `longest` rows, those the rows taken hold).
  if (!at || at->back(w) + (seen < longest ? 0 : longest) > start || seen > start) return std::nullopt;
  ResumeResult r{core::RowVec<double>(len - start), {}};
  const blocks::Lead after = coppock_run(close, w, r1, r2, start, seen, *at, r.values.data());
  // The rows just computed are added to those seen before, up to the cap. With a longest period of
  // 14 and 10 rows seen, 3 new rows store 13 and 20 new rows store 14.
  r.state = State{static_cast<double>(std::min(longest, seen + (len - start))), after.saved(w)};
  return r;
}

}  // namespace pelmo::compute::indicators::group_b
