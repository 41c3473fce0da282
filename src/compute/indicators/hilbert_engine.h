#pragma once
// The Hilbert-transform engine shared by the cycle indicators: a four-bar
// weighted smoother, four Hilbert filters held as odd/even half-filters, the
// homodyne measurement of the dominant cycle period, and the accumulator of
// the dominant cycle phase with its table of sines and cosines.
//
// The evaluation order is part of the contract: a continued column must equal
// the recomputed one bit for bit, so every formula is evaluated as written,
// left to right, one rounding per operation; the only fused multiply-add is
// the filter gain. The library functions are the C library's atan, sin and
// sincos, so results are reproducible to the last bit with the same library.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "core/rowvec.h"

namespace pelmo::compute::indicators::hilbert::engine {

// ---- Constants ---------------------------------------------------------------

inline constexpr double kRadToDeg = 57.29577951308232;       // 180 / pi
inline constexpr double kDegToRad = 0.017453292519943295;    // pi / 180
inline constexpr std::size_t kPrimeBars = 12;                // bars 0..11 prime the engine
inline constexpr std::size_t kCoreStateLen = 43;             // floats of a serialised engine
inline constexpr std::size_t kPhaseRing = 50;                // changes of the smoothed price the phase keeps
inline constexpr std::size_t kMaxDft = 50;                   // longest phase sum
inline constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();  // a bar after a missing price

// Saturating conversion of a float to an unsigned size: NaN and negative
// values give 0, values beyond the range the largest size.
inline std::size_t saturating_size(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(v);
}

// Saturating conversion to a 32-bit signed integer, NaN giving 0.
inline std::int32_t saturating_i32(double v) {
  if (v != v) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

// Number of smoothed prices a phase (or a trend-line mean) spans: the smoothed
// period rounded half up, never above 50, 0 for NaN or a negative period.
inline std::size_t cycle_length(double smooth_period) {
  const std::size_t n = saturating_size(smooth_period + 0.5);
  return n < kMaxDft ? n : kMaxDft;
}

// ---- Hilbert filter ----------------------------------------------------------

// One Hilbert filter as two interleaved half-filters, one per bar parity.
// Field order is the saved order.
struct HilbertVar {
  std::array<double, 3> odd{};   // 0.0962 x input of earlier odd bars
  std::array<double, 3> even{};  // 0.0962 x input of earlier even bars
  double prev_odd = 0.0;         // 0.5769 x input of the odd bar before last
  double prev_even = 0.0;
  double prev_input_odd = 0.0;   // input of the last odd bar
  double prev_input_even = 0.0;

  // One filter step of the half-filter of the bar's parity at ring slot i (< 3).
  [[gnu::always_inline]] double step(double input, bool odd_bar, std::size_t i, double gain) {
    double* ring = odd_bar ? odd.data() : even.data();
    double& prev = odd_bar ? prev_odd : prev_even;
    double& prev_input = odd_bar ? prev_input_odd : prev_input_even;
    const double a = 0.0962 * input;
    const double c = 0.5769 * prev_input;
    const double out = gain * (((a - ring[i]) - prev) + c);
    ring[i] = a;
    prev = c;
    prev_input = input;
    return out;
  }

  // Writes the ten floats from `out` on; returns the end.
  double* write_state(double* out) const;
  // Reads ten floats at `cursor` and advances it; the caller checks the length.
  static HilbertVar from_state(std::span<const double> s, std::size_t& cursor);
};

// What the engine yields for one bar.
struct HtCoreBar {
  double smooth_period = 0.0;
  double smoothed = 0.0;    // four-bar weighted price
  double in_phase = 0.0;    // I1: the detrender of three bars back
  double quadrature = 0.0;  // Q1
  double change = 0.0;      // smoothed minus the smoothed price of the bar before (0 before the first bar)
};

// The engine state after a bar. Members are in the saved order.
//
// The smoothed price and the detrender are formed from the prices they read,
// taken from the column at each bar: nothing of a price that has left them is
// carried. The detrender, a difference of smoothed prices, is formed from
// differences of prices, which hold the price level's digits exactly: a shift
// of every price leaves it unchanged. (Over its first six bars it reads
// smoothed prices from before the engine's first bar, taken as 0, as a filter
// starting from rest does; those bars take the smoothed prices themselves.)
// A missing (or infinite) price still ends the series, as a sum carried from
// the first bar would: from that bar on the smoothed price and the detrender
// are NaN (one NaN, whatever the price held, so that its bits do not depend
// on the order in which two NaN meet).
struct HtCoreState {
  bool ended = false;           // a price was missing or infinite
  std::size_t hilbert_idx = 0;  // ring slot of the three filters, 0..2
  // Rows seen, the priming ones included: counted up to kSeenCap, then kept
  // at kSeenCap - 1 or kSeenCap by their parity (the rules read only whether
  // the count has reached a warm-up, and the parity of each bar).
  std::size_t seen = 0;
  std::size_t bars = 0;  // bars stepped, counted up to kRestBars (from `seen`)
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
  // Added to a bar's index in the column for the parity of its count, so
  // that every bar keeps its half-filters whatever rows were cut from the
  // front of the column. Not saved: it follows from `seen`.
  std::size_t parity = 0;

  // The bars over which the detrender still reads smoothed prices from
  // before the first bar.
  static constexpr std::size_t kRestBars = 6;
  // What `seen` counts to: past every warm-up (63) and trend span (50).
  static constexpr std::size_t kSeenCap = 65;

  // `seen` after m more rows.
  static std::size_t seen_after(std::size_t seen, std::size_t m) {
    const std::size_t s = seen + m;
    return s <= kSeenCap ? s : kSeenCap - 1 + ((s - kSeenCap + 1) & 1U);
  }
  // The engine's bar count from the rows seen.
  static std::size_t bars_of(std::size_t seen) {
    return seen <= kPrimeBars ? 0 : std::min(seen - kPrimeBars, kRestBars);
  }

  // The state ready for bar 12, from the prices of bars 0..11 (at least 12).
  static HtCoreState prime(std::span<const double> first);

  // The smoothed price of bar t >= 3: (4 x[t] + 3 x[t-1] + 2 x[t-2] + x[t-3]) / 10.
  [[gnu::always_inline]] static double smooth(const double* x, std::size_t t) {
    return 0.1 * (((4.0 * x[t] + 3.0 * x[t - 1]) + 2.0 * x[t - 2]) + x[t - 3]);
  }

  // The detrender of bar t before its gain: 0.0962 (s[t] - s[t-6]) +
  // 0.5769 (s[t-2] - s[t-4]) of the smoothed prices s, each difference of
  // smoothed prices formed from the differences of the prices (bars t - 9 ..
  // t are read).
  [[gnu::always_inline]] static double detrend(const double* x, std::size_t t) {
    const double u = ((4.0 * (x[t] - x[t - 6]) + 3.0 * (x[t - 1] - x[t - 7])) + 2.0 * (x[t - 2] - x[t - 8])) +
                     (x[t - 3] - x[t - 9]);
    const double w = ((4.0 * (x[t - 2] - x[t - 4]) + 3.0 * (x[t - 3] - x[t - 5])) + 2.0 * (x[t - 4] - x[t - 6])) +
                     (x[t - 5] - x[t - 7]);
    return 0.1 * (0.0962 * u + 0.5769 * w);
  }

  // The smoothed price of bar t minus that of bar t - 1, formed from the
  // price differences (bars t - 4 .. t are read).
  [[gnu::always_inline]] static double smooth_change(const double* x, std::size_t t) {
    return 0.1 * (((4.0 * (x[t] - x[t - 1]) + 3.0 * (x[t - 1] - x[t - 2])) + 2.0 * (x[t - 2] - x[t - 3])) +
                  (x[t - 3] - x[t - 4]));
  }

  // The same over the first bars, `bars` of them before bar t: smoothed
  // prices of bars before the first read as 0.
  static double detrend_from_rest(const double* x, std::size_t t, std::size_t bars) {
    const auto back = [&](std::size_t j) { return j <= bars ? smooth(x, t - j) : 0.0; };
    return ((0.0962 * smooth(x, t) - 0.0962 * back(6)) - 0.5769 * back(4)) + 0.5769 * back(2);
  }

  // The step for bar t >= 12 of the column x (bars t - 9 .. t are read, and
  // none before bar 0 over the first bars; the parity of the absolute bar
  // index picks the half-filters).
  // Always inlined, so that a caller compiled for FMA hardware fuses the gain.
  [[gnu::always_inline]] HtCoreBar step(const double* x, std::size_t t) {
    const bool odd_bar = ((t + parity) & 1U) != 0;
    const double gain = std::fma(period, 0.075, 0.54);
    if (!std::isfinite(x[t])) ended = true;
    const double smoothed = ended ? kMissing : smooth(x, t);
    double lead;
    double change;
    if (bars < kRestBars) [[unlikely]] {
      lead = detrend_from_rest(x, t, bars);
      // The smoothed price before the first bar reads as 0.
      change = bars == 0 ? smoothed : smooth_change(x, t);
      ++bars;
    } else {
      lead = detrend(x, t);
      change = smooth_change(x, t);
    }

    const std::size_t i = hilbert_idx;
    if (ended) change = kMissing;
    const double det = ended ? kMissing : gain * lead;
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
    return {smooth_period, smoothed, i1, q1v, change};
  }

  // The floats in the saved order into out[0 .. kCoreStateLen).
  void save(double* out) const;
  // The floats in the saved order; `capacity` reserves room for a line's extras.
  core::RowVec<double> serialize(std::size_t capacity = kCoreStateLen) const;
  // Reads the state back from the first kCoreStateLen floats into `out`;
  // false (and nothing read) when there are fewer, a flag is neither 0 nor
  // 1, the ring slot is above 2 or the count above kSeenCap.
  static bool deserialize(std::span<const double> s, HtCoreState& out);
};

// ---- Dominant cycle phase ------------------------------------------------------

struct DftPair {
  double sin = 0.0;
  double cos = 0.0;
};
// Row n (1..50), entry k < n: sincos(k * (2 pi / n)); everything else 0.
using DftTable = std::array<std::array<DftPair, kMaxDft>, kMaxDft + 1>;

// Builds the table (40,800 bytes).
void build_dft_twiddle(DftTable& table);
// The process-wide table, built once on first use (thread-safe).
const DftTable& DFT_TWIDDLE();

// The phase in degrees from the two sums of a phase span, the smoothed period
// and the previous phase, before the wrap above 315.
double phase_from_sums(double re, double im, double smooth_period, double prev_phase);

// The phase when the span is empty (n = 0), before the wrap.
inline double phase_without_span(double smooth_period, double prev_phase) {
  return 360.0 / smooth_period + (prev_phase + 90.0);
}

// One 360 taken off above 315, no further wrapping.
inline double wrap_phase(double phase) { return phase > 315.0 ? phase - 360.0 : phase; }

// The phase accumulator. The sums of a span of n >= 2 smoothed prices are
// taken of their deviations from the newest one (its sines and cosines sum
// to zero, so this is the same sum): the deviation of each price is the sum
// of the changes of the smoothed price from it to the newest, which hold no
// digit of the price level, so a shift of every price leaves the phase as
// it is. A span of one price sums that price. Smoothed prices before the
// first bar read as 0, as the first bar's change says.
struct DcPhase {
  std::array<double, kPhaseRing> ring{};  // the changes of the last 50 bars
  std::size_t idx = 0;                    // slot of the next change, 0..49
  double prev_phase = 0.0;

  // The phase of a bar in degrees, from its smoothed price, that price's
  // change from the bar before and its smoothed period.
  double push(double smoothed, double change, double smooth_period);
};

// The phase of a bar from the sums of its span, its smoothed period and the
// previous phase, wrapped.
inline double phase_finish(double re, double im, double smooth_period, double prev_phase) {
  const double phase = cycle_length(smooth_period) == 0 ? phase_without_span(smooth_period, prev_phase)
                                                        : phase_from_sums(re, im, smooth_period, prev_phase);
  return wrap_phase(phase);
}

// The two sums of each of `count` consecutive bars, with the bits of
// DcPhase::push: y[j] is the smoothed price of bar j, d[j] its change and
// d[-49..-1] the 49 changes before it (as the ring holds them, 0 where none
// was pushed); sp[j] the smoothed periods. Several bars are summed side by
// side.
void phase_sums(const double* y, const double* d, const double* sp, std::size_t count, double* re, double* im);

// ---- Whole-column forms -------------------------------------------------------

// Records of every bar: zeros for bars 0..11 (all bars when fewer than 13).
core::RowVec<HtCoreBar> ht_core(std::span<const double> prices);

// Phases of every bar from the records: zeros for bars 0..11 (all bars when
// there are 12 or fewer), then DcPhase::push on one accumulator from bar 12.
core::RowVec<double> dcphase_all(std::span<const HtCoreBar> records);

}  // namespace pelmo::compute::indicators::hilbert::engine
