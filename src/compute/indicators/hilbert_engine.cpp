/*
 * Turns engine state into a flat vector of doubles and back, and turns smoothed prices into a
 * dominant-cycle phase by correlating them with one cycle of sine and cosine. The correlation
 * exists in two forms over the same terms: DcPhase::push takes one bar from a ring of changes,
 * while phase_sums takes a run of bars from a linear array, four at a time, and leaves the phase
 * to its caller. Both look up their factors by span in a table built on first use. Each phase may
 * depend on the one before, so bars must be finished in order. The whole-column forms at the end
 * chain the steps from a fresh state.
 */
#include "compute/indicators/hilbert_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "compute/kernels.h"  // PELMO_FMA_CLONES

namespace pelmo::compute::indicators::hilbert::engine {

// ---- Filter and engine state ---------------------------------------------------

double* HilbertVar::write_state(double* out) const {
  // Ten floats per filter, in the order from_state reads them: odd at 0-2, even at 3-5, the four
  // scalars at 6-9.
  out = std::copy(odd.begin(), odd.end(), out);
  out = std::copy(even.begin(), even.end(), out);
  *out++ = prev_odd;
  *out++ = prev_even;
  *out++ = prev_input_odd;
  *out++ = prev_input_even;
  return out;
}

// Checks no bounds, so the caller must know that ten floats remain at cursor. It moves cursor past
// them, which lets calls be chained.
HilbertVar HilbertVar::from_state(std::span<const double> s, std::size_t& cursor) {
  HilbertVar v;
  const double* p = s.data() + cursor;
  std::copy(p, p + 3, v.odd.begin());
  std::copy(p + 3, p + 6, v.even.begin());
  v.prev_odd = p[6];
  v.prev_even = p[7];
  v.prev_input_odd = p[8];
  v.prev_input_even = p[9];
  cursor += 10;
  return v;
}

// Needs at least kPrimeBars prices. One non-finite price among them sets ended, and later finite
// ones don't clear it.
HtCoreState HtCoreState::prime(std::span<const double> p) {
  HtCoreState st;
  for (std::size_t j = 0; j < kPrimeBars; ++j) st.ended = st.ended || !std::isfinite(p[j]);
  return st;
}

core::RowVec<double> HtCoreState::serialize(std::size_t capacity) const {
  core::RowVec<double> out(kCoreStateLen);
  out.reserve(std::max(capacity, kCoreStateLen));
  save(out.data());
  return out;
}

// Writes 3 header floats, 3 filters of 10 and 10 scalars, 43 in all. Any change of order must be
// made in deserialize too.
void HtCoreState::save(double* out) const {
  *out++ = ended ? 1.0 : 0.0;
  *out++ = static_cast<double>(hilbert_idx);
  *out++ = static_cast<double>(seen);
  for (const HilbertVar* h : {&q1, &ji, &jq}) out = h->write_state(out);
  for (double v : {period, smooth_period, prev_i2, prev_q2, re, im, i1_odd_prev3, i1_even_prev3, i1_odd_prev2,
                   i1_even_prev2})
    *out++ = v;
}

// A longer span is accepted, because lines append their own floats after the engine's. All checks
// come before the first write, so st is unchanged when this returns false.
bool HtCoreState::deserialize(std::span<const double> s, HtCoreState& st) {
  if (s.size() < kCoreStateLen) return false;
  const auto whole_upto = [](double v, double most) { return v >= 0.0 && v <= most && v == std::floor(v); };
  // NaN fails every one of these tests, and so does a fraction such as 1.5, so the casts below
  // only see small whole numbers.
  if ((s[0] != 0.0 && s[0] != 1.0) || !whole_upto(s[1], 2.0) || !whole_upto(s[2], static_cast<double>(kSeenCap)))
    return false;
  st.ended = s[0] != 0.0;
  st.hilbert_idx = static_cast<std::size_t>(s[1]);
  st.seen = static_cast<std::size_t>(s[2]);
  // Not stored in the vector, but derived from seen.
  st.bars = bars_of(st.seen);
  // The filters start at 3, 13 and 23, and the scalars fill 33 to 42.
  std::size_t cur = 3;
  st.q1 = HilbertVar::from_state(s, cur);
  st.ji = HilbertVar::from_state(s, cur);
  st.jq = HilbertVar::from_state(s, cur);
  double* tail[] = {&st.period, &st.smooth_period, &st.prev_i2,      &st.prev_q2,      &st.re,
                    &st.im,     &st.i1_odd_prev3,  &st.i1_even_prev3, &st.i1_odd_prev2, &st.i1_even_prev2};
  for (double* f : tail) *f = s[cur++];
  return true;
}

// ---- Phase -----------------------------------------------------------------------

void build_dft_twiddle(DftTable& table) {
  // Row n serves span n. Row 0 and the entries from k = n on keep this default.
  for (auto& row : table) row.fill(DftPair{});
  for (std::size_t n = 1; n <= kMaxDft; ++n) {
    // The step is rounded once and multiplied by the integer k.
    const double s = 6.283185307179586 / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
      double sn = 0.0;
      double cs = 0.0;
      ::sincos(static_cast<double>(k) * s, &sn, &cs);
      table[n][k] = {sn, cs};
    }
  }
}

// The local static is built once, on the first call, even when threads race to it.
const DftTable& DFT_TWIDDLE() {
  static const std::unique_ptr<const DftTable> table = [] {
    auto t = std::make_unique<DftTable>();
    build_dft_twiddle(*t);
    return std::unique_ptr<const DftTable>(std::move(t));
  }();
  return *table;
}

// With both sums 1 and a period of 20 this gives 18 + 45 + 90 = 153. With im = -1 the arctangent
// is -45 and the half turn is added, giving 243, since atan alone can't tell opposite quadrants
// apart.
double phase_from_sums(double re, double im, double smooth_period, double prev_phase) {
  if (im != 0.0 && !std::isnan(im)) {
    double phase = 360.0 / smooth_period + (std::atan(re / im) * kRadToDeg + 90.0);
    if (im < 0.0) phase = phase + 180.0;
    return phase;
  }
  if (std::isnan(im) || re == 0.0) return phase_without_span(smooth_period, prev_phase);
  // With im exactly 0 the quotient has no value, so a quarter turn signed by re is added to the
  // previous phase: from 10 at period 20, a positive re gives 18 + 100 + 90 = 208.
  const double d = re < 0.0 ? -90.0 : 90.0;
  return 360.0 / smooth_period + ((prev_phase + d) + 90.0);
}

namespace {

// The sums of one bar of span n: the smoothed price y of the bar and the
// changes at(0) (its own), at(1), ... back from it.
template <class At>
[[gnu::always_inline]] inline void span_sums(double y, std::size_t n, const DftPair* row, At&& at, double& re_out,
                                             double& im_out) {
  double re = 0.0;
  double im = 0.0;
  // A single factor doesn't cancel a constant, so span 1 uses the price itself. From span 2 on the
  // factors sum to zero over the cycle, and deviations from the newest price suffice.
  if (n == 1) {
    re = re + y * row[0].sin;
    im = im + y * row[0].cos;
  } else if (n >= 2) {
    // Term 0 is the newest price's own deviation, 0.
    double v = 0.0;
    re = re + v * row[0].sin;
    im = im + v * row[0].cos;
    for (std::size_t k = 1; k < n; ++k) {
      // Smoothed prices 10, 9, 7, newest first, have changes 1 and 2, so v runs 0, -1, -3.
      v = v - at(k - 1);
      re = re + v * row[k].sin;
      im = im + v * row[k].cos;
    }
  }
  re_out = re;
  im_out = im;
}

}  // namespace

double DcPhase::push(double smoothed, double change, double smooth_period) {
  // Stored before summing, because at(0) must return this bar's own change.
  ring[idx] = change;
  const std::size_t n = cycle_length(smooth_period);
  const std::size_t slot = idx;
  double re;
  double im;
  span_sums(smoothed, n, DFT_TWIDDLE()[n].data(),
            [&](std::size_t back) { return ring[(slot + kPhaseRing - back) % kPhaseRing]; }, re, im);
  prev_phase = phase_finish(re, im, smooth_period, prev_phase);
  idx = idx + 1 == kPhaseRing ? 0 : idx + 1;
  return prev_phase;
}

namespace {

using V4 = double __attribute__((vector_size(32)));

}  // namespace

// The sums of four bars run side by side, one lane per bar, each lane adding
// its own terms in its own order (newest price first), so every lane holds
// the bits of the sequential sum. Lanes share the terms up to the shortest
// span; the longer spans finish one lane at a time. Bars with a span of one
// price or none are summed alone.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__gnu_linux__) && !defined(__AVX2__)
__attribute__((target_clones("avx2", "default")))
#endif
void phase_sums(const double* y, const double* d, const double* sp, std::size_t count, double* re_out,
                double* im_out) {
  const DftTable& tw = DFT_TWIDDLE();
  // Indexes go below d for early bars, so the caller must keep enough earlier changes in front of
  // it, as EngineRun does.
  const auto one = [&](std::size_t j) {
    const std::size_t n = cycle_length(sp[j]);
    span_sums(y[j], n, tw[n].data(),
              [&](std::size_t back) { return d[static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(back)]; },
              re_out[j], im_out[j]);
  };
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    std::size_t n[4];
    for (std::size_t l = 0; l < 4; ++l) n[l] = cycle_length(sp[j + l]);
    const std::size_t shortest = std::min(std::min(n[0], n[1]), std::min(n[2], n[3]));
    // One short span sends the whole group to the scalar path, since spans 0 and 1 don't follow
    // the deviation recurrence.
    if (shortest < 2) {
      for (std::size_t l = 0; l < 4; ++l) one(j + l);
      continue;
    }
    const DftPair* row[4] = {tw[n[0]].data(), tw[n[1]].data(), tw[n[2]].data(), tw[n[3]].data()};
    V4 v = {0.0, 0.0, 0.0, 0.0};
    V4 re = v;
    V4 im = v;
    const double* dj = d + j;  // lane l of term k >= 1 subtracts dj[l - k + 1]
    const auto sum_term = [&](std::size_t k, const V4& s, const V4& c) {
      // Term 0 has deviation 0, and a load here would read changes newer than the bars.
      if (k > 0) {
        V4 dv;
        // Term 1 loads dj[0..3], each lane's own change, and each further term slides one back.
        // The address is rarely aligned for V4, hence the memcpy.
        std::memcpy(&dv, dj + 1 - static_cast<std::ptrdiff_t>(k), sizeof dv);
        v = v - dv;
      }
      re = re + v * s;
      im = im + v * c;
    };
    // Equal spans share one table row, so a single pair is spread over the lanes instead of
    // gathering four.
    if (n[0] == n[1] && n[0] == n[2] && n[0] == n[3]) {
      const DftPair* r = row[0];
      for (std::size_t k = 0; k < shortest; ++k) {
        const double sn = r[k].sin, cs = r[k].cos;
        sum_term(k, V4{sn, sn, sn, sn}, V4{cs, cs, cs, cs});
      }
    } else {
      for (std::size_t k = 0; k < shortest; ++k) {
        const V4 s = {row[0][k].sin, row[1][k].sin, row[2][k].sin, row[3][k].sin};
        const V4 c = {row[0][k].cos, row[1][k].cos, row[2][k].cos, row[3][k].cos};
        sum_term(k, s, c);
      }
    }
    // Spans 20, 21, 20, 23 share 20 terms; lane 1 then adds one more and lane 3 three, each
    // continuing from its own deviation.
    for (std::size_t l = 0; l < 4; ++l) {
      double r = re[l];
      double i = im[l];
      double w = v[l];
      for (std::size_t k = shortest; k < n[l]; ++k) {
        w = w - dj[static_cast<std::ptrdiff_t>(l) + 1 - static_cast<std::ptrdiff_t>(k)];
        r = r + w * row[l][k].sin;
        i = i + w * row[l][k].cos;
      }
      re_out[j + l] = r;
      im_out[j + l] = i;
    }
  }
  for (; j < count; ++j) one(j);
}

// ---- Whole-column forms ----------------------------------------------------------

PELMO_FMA_CLONES
core::RowVec<HtCoreBar> ht_core(std::span<const double> prices) {
  const std::size_t n = prices.size();
  core::RowVec<HtCoreBar> out(n, HtCoreBar{});
  // Also guards prime, which reads kPrimeBars prices unchecked. Records of the priming bars stay
  // default.
  if (n <= kPrimeBars) return out;
  HtCoreState st = HtCoreState::prime(prices);
  for (std::size_t t = kPrimeBars; t < n; ++t) out[t] = st.step(prices.data(), t);
  return out;
}

// Expects records from the column's first row, as ht_core returns them; the priming rows read 0,
// not NaN.
core::RowVec<double> dcphase_all(std::span<const HtCoreBar> records) {
  const std::size_t n = records.size();
  core::RowVec<double> out(n, 0.0);
  if (n <= kPrimeBars) return out;
  DcPhase acc;
  for (std::size_t t = kPrimeBars; t < n; ++t)
    out[t] = acc.push(records[t].smoothed, records[t].change, records[t].smooth_period);
  return out;
}

}  // namespace pelmo::compute::indicators::hilbert::engine
