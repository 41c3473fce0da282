// Moving averages selected by a type code, with the engine's own MESA
// adaptive average (fixed limits 0.5 and 0.05).

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "compute/indicators/hilbert.h"
#include "directive/exec/stage.h"

namespace pelmo::directive::exec {

namespace {

using stage::Vec;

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
// counted from the line's first bar (its first defined input: missing
// inputs before it are skipped, and k stays 0 until it comes). Everything it
// carries from one bar to the next is a member, so that it can be saved
// after any bar, none included, and continued from there; k is counted to
// 33 and then kept at 32 or 33 by its parity, since the rules read only
// whether it has reached 12, 18 or 32 and its parity. The following average
// (FAMA) feeds nothing back into MAMA, so it is not kept.
//
// The smoother and the detrender (the transform of the smoothed values) are
// formed from the inputs they read, at each bar: nothing of an input that
// has left them is carried. The detrender, a difference of smoothed values,
// is formed from differences of the inputs, which hold their level's digits
// exactly (over its first six bars, which read smoothed values from before
// the first bar as 0, from the smoothed values themselves). A missing (or
// infinite) input still ends the line: every detrender from there on is NaN.
struct Mesa {
  std::size_t k = 0;  // the next bar, counted as above
  bool ended = false;
  Hilbert q1_h, ji_h, jq_h;
  std::array<double, 3> det_hist{};  // detrenders of the last three bars
  std::size_t det_pos = 0;
  std::size_t slot = 0;
  double period = 0.0, i2 = 0.0, q2 = 0.0, re = 0.0, im = 0.0, phase = 0.0, mama = 0.0;

  static constexpr std::size_t kStateSize = kMesaStateLen;
  static_assert(kStateSize == 1 + 1 + 3 * 10 + 3 + 2 + 7);

  static constexpr std::size_t kCountCap = kFirstValue + 1;

  static double smooth(std::span<const double> x, std::size_t at) {
    return (((4.0 * x[at] + 3.0 * x[at - 1]) + 2.0 * x[at - 2]) + x[at - 3]) / 10.0;
  }

  // The transform of the smoothed values s at bar k before its factor:
  // ((0.0962 s(k) - 0.0962 s(k-6)) - 0.5769 s(k-4)) + 0.5769 s(k-2), that is
  // 0.0962 (s(k) - s(k-6)) + 0.5769 (s(k-2) - s(k-4)), each difference of
  // smoothed values written over the differences of the inputs.
  double detrend(std::span<const double> x, std::size_t at) const {
    const std::size_t since = k - kLoopStart;  // bars of the loop before this one
    if (since < 6) {
      const auto back = [&](std::size_t j) { return j <= since ? smooth(x, at - j) : 0.0; };
      return ((0.0962 * smooth(x, at) - 0.0962 * back(6)) - 0.5769 * back(4)) + 0.5769 * back(2);
    }
    const double* v = x.data() + at;
    const double u = ((4.0 * (v[0] - v[-6]) + 3.0 * (v[-1] - v[-7])) + 2.0 * (v[-2] - v[-8])) + (v[-3] - v[-9]);
    const double w = ((4.0 * (v[-2] - v[-4]) + 3.0 * (v[-3] - v[-5])) + 2.0 * (v[-4] - v[-6])) + (v[-5] - v[-7]);
    return (0.0962 * u + 0.5769 * w) / 10.0;
  }

  // Bar k (>= 12): `x` holds it at `at`, and its nine bars before (from the
  // line's first bar on, over the loop's first bars).
  double step(std::span<const double> x, std::size_t at) {
    if (!std::isfinite(x[at])) ended = true;
    const std::size_t parity = k % 2;
    const double f = 0.075 * period + 0.54;
    const double detrender = ended ? std::numeric_limits<double>::quiet_NaN() : detrend(x, at) * f;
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

    const double ph = stage::ind::hilbert::mesa_phase(i1, q1, x[at]);
    double delta = phase - ph;
    if (delta < 1.0) delta = 1.0;
    phase = ph;
    const double alpha = delta > 1.0 ? std::max(kFastLimit / delta, kSlowLimit) : kFastLimit;

    mama = alpha * x[at] + (1.0 - alpha) * mama;
    const double out = k >= kFirstValue ? mama : std::numeric_limits<double>::quiet_NaN();
    ++k;
    if (k > kCountCap) k -= 2;
    return out;
  }

  // The value of the input x[at] (the bars before it in x, as many as the
  // detrender reads): NaN before the line starts and over its first twelve
  // bars, which only mark a missing or infinite input.
  double feed(std::span<const double> x, std::size_t at) {
    if (k >= kLoopStart) return step(x, at);
    if (k > 0 || !std::isnan(x[at])) {
      ended = ended || !std::isfinite(x[at]);
      ++k;
    }
    return std::numeric_limits<double>::quiet_NaN();
  }

  // The inputs before a bar that its step reads.
  std::size_t reach() const { return k < kLoopStart ? 0 : std::min<std::size_t>(9, k - 9); }

  // The state into st (kStateSize values).
  void save_to(std::span<double> st) const {
    double* p = st.data();
    const auto put = [&p](auto first, auto last) { p = std::copy(first, last, p); };
    *p++ = static_cast<double>(k);
    *p++ = ended ? 1.0 : 0.0;
    for (const Hilbert* h : {&q1_h, &ji_h, &jq_h}) {
      for (const auto& r : h->ring) put(r.begin(), r.end());
      put(h->last_b.begin(), h->last_b.end());
      put(h->last_in.begin(), h->last_in.end());
    }
    put(det_hist.begin(), det_hist.end());
    *p++ = static_cast<double>(det_pos);
    *p++ = static_cast<double>(slot);
    for (double v : {period, i2, q2, re, im, phase, mama}) *p++ = v;
  }

  Vec save() const {
    Vec st(kStateSize);
    save_to(st);
    return st;
  }

  // None for a state that no save gave.
  static std::optional<Mesa> load(std::span<const double> st) {
    if (st.size() != kStateSize) return std::nullopt;
    const auto index = [](double v, double below) -> std::optional<std::size_t> {
      if (!(v >= 0.0 && v < below) || v != std::floor(v)) return std::nullopt;
      return static_cast<std::size_t>(v);
    };
    Mesa m;
    const auto k = index(st[0], static_cast<double>(kCountCap + 1));
    const auto det_pos = index(st[35], 3.0), slot = index(st[36], 3.0);
    if (!k || !det_pos || !slot || (st[1] != 0.0 && st[1] != 1.0)) return std::nullopt;
    m.k = *k;
    m.ended = st[1] != 0.0;
    std::size_t at = 2;
    for (Hilbert* h : {&m.q1_h, &m.ji_h, &m.jq_h}) {
      for (auto& r : h->ring)
        for (double& v : r) v = st[at++];
      for (double& v : h->last_b) v = st[at++];
      for (double& v : h->last_in) v = st[at++];
    }
    for (double& v : m.det_hist) v = st[at++];
    m.det_pos = *det_pos;
    m.slot = *slot;
    at += 2;
    for (double* v : {&m.period, &m.i2, &m.q2, &m.re, &m.im, &m.phase, &m.mama}) *v = st[at++];
    return m;
  }
};

// Rows start.. of the line from the recursion after row start - 1, into
// out[0 ..); the recursion then holds the state after the last row.
void mesa_run(std::span<const double> x, std::size_t start, Mesa& m, double* out) {
  for (std::size_t i = start; i < x.size(); ++i) out[i - start] = m.feed(x, i);
}

Vec mesa_adaptive(std::span<const double> x, std::optional<Vec>* state = nullptr) {
  Vec out(x.size());
  Mesa m;
  mesa_run(x, 0, m, out.data());
  if (state) *state = m.save();
  return out;
}

}  // namespace

core::RowVec<double> ma_typed(std::span<const double> values, std::uint64_t period, std::uint64_t code) {
  namespace ind = stage::ind;
  switch (code) {
    case 0: return stage::kern::sma(values, period);
    case 1: return stage::kern::ema_seeded(values, period, stage::kern::ema_alpha(period));
    case 2: return ind::ma::wma(values, period);
    case 3: return ind::cascade::dema(values, period);
    case 4: return ind::cascade::tema(values, period);
    case 5: return ind::cascade::trima(values, period);
    case 6: return ind::kama::kama(values, period);
    case 7:
      // Like the kernels, start at the line's first defined value, so a
      // derived line's own warm-up is skipped rather than fed in as NaN.
      return mesa_adaptive(values);
    case 8: return ind::cascade::t3(values, period, 0.7);
    default: break;
  }
  unreachable("matype " + std::to_string(code) + " is rejected by the argument bound");
}

compute::BatchState ma_typed_with_state(std::span<const double> values, std::uint64_t period, std::uint64_t code) {
  namespace ind = stage::ind;
  namespace kern = stage::kern;
  compute::BatchState r;
  switch (code) {
    // The simple, weighted and triangular averages: their state forms' (set
    // after any number of rows).
    case 0: return kern::sma_with_state(values, period);
    case 1: return ind::ma::ema_with_state(values, period);
    case 2: return ind::ma::wma_with_state(values, period);
    case 3: return ind::cascade::dema_with_state(values, period);
    case 4: return ind::cascade::tema_with_state(values, period);
    case 5: return ind::cascade::trima_with_state(values, period);
    case 6: return ind::kama::kama_with_state(values, period);
    case 7: r.values = mesa_adaptive(values, &r.state); return r;
    case 8: return ind::cascade::t3_with_state(values, period, 0.7);
    default: break;
  }
  unreachable("matype " + std::to_string(code) + " is rejected by the argument bound");
}

std::size_t ma_typed_layout(std::uint64_t period, std::uint64_t code) {
  (void)period;
  switch (code) {
    case 0:
    case 2: return 1;
    case 1: return compute::kernels::kSeededLen;
    case 3: return 2 * compute::kernels::kSeededLen;
    case 4: return 3 * compute::kernels::kSeededLen;
    case 5: return 2;
    case 6: return stage::ind::kama::kStateLen;
    case 7: return kMesaStateLen;
    case 8: return 6 * compute::kernels::kSeededLen;
    default: break;
  }
  unreachable("matype " + std::to_string(code) + " is rejected by the argument bound");
}

std::size_t ma_typed_reach(std::uint64_t period, std::uint64_t code) {
  switch (code) {
    // A window of period rows reads period - 1 back.
    case 0:
    case 2:
    case 5: return period == 0 ? 0 : static_cast<std::size_t>(period - 1);
    // The recursions read the row itself, KAMA its efficiency window too.
    case 1:
    case 3:
    case 4:
    case 8: return 0;
    case 6: return static_cast<std::size_t>(period);
    case 7: return 9;
    default: break;
  }
  unreachable("matype " + std::to_string(code) + " is rejected by the argument bound");
}

std::optional<compute::ResumeResult> ma_typed_continue(std::span<const double> values, std::uint64_t period,
                                                       std::uint64_t code, std::size_t start,
                                                       std::span<const double> state) {
  namespace ind = stage::ind;
  namespace kern = stage::kern;
  if (code > 8 || state.size() != ma_typed_layout(period, code) || start > values.size()) return std::nullopt;
  switch (code) {
    case 0: return kern::sma_continue(values, period, start, state);
    case 1: return ind::ma::ema_continue(values, period, start, state);
    case 2: return ind::ma::wma_continue(values, period, start, state);
    case 3: return ind::cascade::dema_resume(values, period, start, state);
    case 4: return ind::cascade::tema_resume(values, period, start, state);
    case 5: return ind::cascade::trima_continue(values, period, start, state);
    case 6: return ind::kama::kama_resume(values, period, start, state);
    case 7: return mesa_resume(values, start, state);
    default: return ind::cascade::t3_resume(values, period, 0.7, start, state);
  }
}

std::optional<core::RowVec<double>> mesa_final_state(std::span<const double> values) {
  std::optional<Vec> state;
  mesa_adaptive(values, &state);
  return state;
}

std::optional<compute::ResumeResult> mesa_resume(std::span<const double> values, std::size_t start,
                                                 std::span<const double> state) {
  auto m = Mesa::load(state);
  if (!m || start > values.size() || start < m->reach()) return std::nullopt;
  compute::ResumeResult r{Vec(values.size() - start), {}};
  mesa_run(values, start, *m, r.values.data());
  r.state = m->save();
  return r;
}

std::optional<double> mesa_step_in_place(std::span<const double> values, std::size_t index,
                                         std::span<double> state) {
  auto m = Mesa::load(state);
  if (!m || index >= values.size() || index < m->reach()) return std::nullopt;
  const double out = m->feed(values, index);
  m->save_to(state);
  return out;
}

}  // namespace pelmo::directive::exec
