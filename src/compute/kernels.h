#pragma once
// Shared moving-window kernels: simple, seeded exponential and Wilder
// averages (with their state after any row), rolling extremes, rolling mean
// with standard deviation.
//
// Every kernel is linear in the input length whatever the period, keeps no
// state between calls and allocates only its result (plus one scratch buffer
// of a few times `period` entries for the rolling extremes and the window
// sums). The window sums of sma and rolling_mean_std are formed from each
// window's own rows (window_blocks.h): no rounding carries from row to row.
//
// Missing values are NaN. Rules:
//   sma, rolling_mean_std : a value only when every row of the window is present.
//   rolling_max/min       : missing rows are ignored; NaN only for an all-missing window.
//   sma_seeded            : missing rows are skipped until p values are present
//                           (their mean is the seed); afterwards every row is folded in.
//
// The inline step helpers below are the one definition of the recursions and
// their derived constants. Resumable indicators built on these kernels must use
// them so that continuing from a saved state reproduces the batch bit for bit.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "compute/window_blocks.h"
#include "compute/window_stand.h"
#include "core/numeric.h"
#include "core/rowvec.h"

namespace pelmo::compute {

// What a resume form returns: the values of rows start..n-1 and the state
// after row n-1.
struct ResumeResult {
  core::RowVec<double> values;
  core::RowVec<double> state;
};

// A batch and its state form's state after the last row, from one pass; the
// state none where the state form gives none.
struct BatchState {
  core::RowVec<double> values;
  std::optional<core::RowVec<double>> state;
};

}  // namespace pelmo::compute

namespace pelmo::compute::kernels {

// ---- State forms whose state is one float -----------------------------------
//
// `At` is where the series stands (blocks::Stand, blocks::Ending or
// blocks::Lead: read(saved, p), saved(p), back(p)); run(start, at, out)
// forms rows [start, len) into out[0 ..) from where it stood before start
// and returns where it stands after the last row. The batch with its state
// is the run from the first row and the initial stand; the continuation the
// run from a saved one, none for a state it cannot read or whose rows read
// back (reads(at), by default at.back(p)) lie before the first row given.
template <class At, class Run>
BatchState stand_with_state(std::size_t len, std::size_t p, Run&& run) {
  if (p == 0) return {core::RowVec<double>(len, std::numeric_limits<double>::quiet_NaN()), std::nullopt};
  BatchState r{core::RowVec<double>(len), std::nullopt};
  r.state = core::RowVec<double>(1, run(std::size_t{0}, At{}, r.values.data()).saved(p));
  return r;
}

template <class At, class Reads, class Run>
std::optional<ResumeResult> stand_continue(std::size_t len, std::size_t p, std::size_t start,
                                           std::span<const double> state, Reads&& reads, Run&& run) {
  if (state.size() != 1 || start > len) return std::nullopt;
  const auto at = At::read(state[0], p);
  if (!at || reads(*at) > start) return std::nullopt;
  ResumeResult r{core::RowVec<double>(len - start), {}};
  r.state = core::RowVec<double>(1, run(start, *at, r.values.data()).saved(p));
  return r;
}

template <class At, class Run>
std::optional<ResumeResult> stand_continue(std::size_t len, std::size_t p, std::size_t start,
                                           std::span<const double> state, Run&& run) {
  return stand_continue<At>(len, p, start, state, [p](const At& at) { return at.back(p); }, run);
}

// A read-only view of float64 data with an element stride (a column of a
// two-dimensional array can be passed without copying). Stride is in elements.
struct StridedView {
  const double* data = nullptr;
  std::size_t len = 0;
  std::ptrdiff_t stride = 1;

  StridedView() = default;
  StridedView(const double* d, std::size_t n, std::ptrdiff_t s) : data(d), len(n), stride(s) {}
  StridedView(std::span<const double> s) : data(s.data()), len(s.size()), stride(1) {}  // NOLINT

  std::size_t size() const { return len; }
  double operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
  bool contiguous() const { return stride == 1 || len < 2; }
  std::span<const double> as_span() const { return {data, len}; }  // only when contiguous()
};

// ---- Fused multiply-add on FMA hardware -------------------------------------

// The build does not assume FMA hardware, so std::fma is a call into the C
// library, which serialises loops that chain several fused steps per row.
// Functions marked with this get a second copy compiled for FMA hardware,
// picked once at load time where the processor has it. std::fma rounds once
// in both copies, so finite results are the same bits. Among NaN operands the
// instruction, like the library, prefers a multiplicand to the addend, but
// which multiplicand depends on the form the compiler picks: mark only loops
// whose every fused step has a multiplicand that is never NaN (a smoothing
// factor), where both copies therefore pick the same NaN.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__gnu_linux__) && !defined(__FMA__)
#define PELMO_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define PELMO_FMA_CLONES
#endif

// ---- Recursion steps and their constants ----------------------------------

// The period as a float (exact for every practical period).
inline double period_f64(std::size_t p) { return static_cast<double>(p); }

// Smoothing factor of an exponential average of period p: 2 / (p + 1).
inline double ema_alpha(std::size_t p) { return 2.0 / (period_f64(p) + 1.0); }

// One exponential step: y + alpha * (x - y), fused.
inline double ema_step(double y, double x, double alpha) { return std::fma(alpha, x - y, y); }

// Wilder smoothing coefficients: a = (p - 1) / p, b = 1 / p.
struct WilderCoef {
  double a;
  double b;
};
inline WilderCoef wilder_coef(std::size_t p) {
  const double n = period_f64(p);
  return {(n + (-1.0)) / n, 1.0 / n};
}

// One Wilder step: a * y + b * x, fused.
inline double wilder_step(double y, double x, WilderCoef c) { return std::fma(c.a, y, c.b * x); }

// The step rule of a seeded recursion with its coefficients.
struct SeededStep {
  enum class Rule : std::uint8_t { Ema, Wilder };
  Rule rule = Rule::Ema;
  double c0 = 0.0;  // Ema: alpha; Wilder: a
  double c1 = 0.0;  // Wilder: b

  static SeededStep ema(double alpha) { return {Rule::Ema, alpha, 0.0}; }
  static SeededStep wilder(std::size_t p) {
    const WilderCoef c = wilder_coef(p);
    return {Rule::Wilder, c.a, c.b};
  }
  double apply(double y, double x) const {
    return rule == Rule::Ema ? ema_step(y, x, c0) : wilder_step(y, x, WilderCoef{c0, c1});
  }
};

// Seeding of one recursion: present values are summed in row order until p of
// them are seen; their mean is the seed. Missing values are skipped.
struct SmaSeed {
  std::size_t period = 0;
  std::size_t count = 0;
  double sum = 0.0;

  // Feeds one value; returns true when this value completes the seed.
  bool feed(double x) {
    if (std::isnan(x)) return false;
    sum += x;
    return ++count == period;
  }
  double value() const { return sum / period_f64(period); }
};

// One seeded exponential stage: NaN until its seed, then the plain step. A
// stage fed by another stage skips that stage's NaN values while seeding.
struct SeededEmaStage {
  SmaSeed seed;
  double alpha = 0.0;
  double y = std::numeric_limits<double>::quiet_NaN();
  bool seeded = false;

  SeededEmaStage() = default;
  SeededEmaStage(std::size_t p, double a) : seed{p, 0, 0.0}, alpha(a) {}
  double feed(double x) {
    if (seeded) return y = ema_step(y, x, alpha);
    if (seed.feed(x)) {
      seeded = true;
      return y = seed.value();
    }
    return std::numeric_limits<double>::quiet_NaN();
  }
};

// ---- Seeded recursions kept after any row ----------------------------------
//
// The state of a seeded recursion of period p after any row, none included,
// in two floats [taken, value]: while fewer than p present values have been
// taken, `taken` counts them and `value` holds their sum in row order (the
// initial state is [0, 0]); from the p-th on `taken` is p and `value` is the
// recursion's value (NaN for good once a missing or infinite input has
// reached it). Continuing from it takes the rows that follow with the
// batch's operations, so any split gives the batch's bits. The counts are
// exact: no frame holds 2^53 rows.
inline constexpr std::size_t kSeededLen = 2;

// Whether s[0], s[1] is such a state for the period p (as a float `pf`):
// `taken` a whole number 0..p.
inline bool seeded_state_ok(const double* s, double pf) {
  const double t = s[0];
  std::uint64_t n = 0;
  return t <= pf && core::whole_u64(t, n);
}

// The exponential and the Wilder step as function objects, for the loops
// below.
struct EmaStep {
  double alpha;
  double operator()(double y, double x) const { return ema_step(y, x, alpha); }
};
struct WilderStep {
  WilderCoef c;
  double operator()(double y, double x) const { return wilder_step(y, x, c); }
};

// One row of a seeded recursion in place: its value at the input x, NaN
// while it seeds (the seeding skips a missing input, as SmaSeed does).
template <class Step>
__attribute__((always_inline)) inline double seeded_feed(double& taken, double& value, double pf, double x,
                                                         const Step& step) {
  if (taken == pf) return value = step(value, x);
  if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
  value += x;
  taken += 1.0;
  if (taken != pf) return std::numeric_limits<double>::quiet_NaN();
  return value = value / pf;
}

// Rows [from, to) of a seeded recursion over x from its state st (left as
// the state after row to - 1), row r's value into o[r - from]: the seeding
// row by row, then the plain step.
template <class X, class Step>
__attribute__((always_inline)) inline void seeded_rows(const X& x, std::size_t from, std::size_t to, double pf,
                                                       const Step& step, double* st, double* o) {
  double taken = st[0], value = st[1];
  std::size_t i = from;
  for (; i < to && taken != pf; ++i) o[i - from] = seeded_feed(taken, value, pf, x[i], step);
  for (; i < to; ++i) o[i - from] = value = step(value, x[i]);
  st[0] = taken;
  st[1] = value;
}

// ---- Kernels ---------------------------------------------------------------

// Simple moving average, full-window rule. Each window's sum is formed from
// its own rows (see window_blocks.h), in blocks that start at the first row,
// so a value that has left the window leaves nothing behind and a recompute
// over rows that start a multiple of the period after the first gives the
// same bits.
core::RowVec<double> sma(std::span<const double> x, std::size_t period);
core::RowVec<double> sma(StridedView x, std::size_t period);

// The state form of sma: where its windows stand after the last row
// (blocks::Stand, from row 0), one float, after any number of rows. The run
// forms rows [start, n) of x from the stand before start (reading rows from
// start - at.back(p) on) and returns the stand after; the batch is the run
// from row 0 and the empty stand, so the two give the same bits, missing
// and infinite values included.
blocks::Stand sma_run(std::span<const double> x, std::size_t period, std::size_t start, blocks::Stand at,
                      double* out);
BatchState sma_with_state(std::span<const double> x, std::size_t period);
// None for a state it cannot read or that claims rows before the first.
std::optional<ResumeResult> sma_continue(std::span<const double> x, std::size_t period, std::size_t start,
                                         std::span<const double> state);
// The continuation from the stand saved as the bare phase of the row after
// the last one, once the input holds a window (start >= period - 1).
std::optional<ResumeResult> sma_resume(std::span<const double> x, std::size_t period, std::size_t start, double phase);

// SMA-seeded recursion: NaN until the period-th present value, whose row gets
// the mean of the first `period` present values; then y <- step(y, x) at every
// later row with no test for missing values.
core::RowVec<double> sma_seeded(std::span<const double> x, std::size_t period, SeededStep step);
core::RowVec<double> sma_seeded(StridedView x, std::size_t period, SeededStep step);

// sma_seeded's rows start.. of x into out[0 ..) from its state after row
// start - 1 (kSeededLen floats, see above; [0, 0] at start 0), `state` left
// as the one after the last row; false, nothing written, for a state that
// is not one. A period of 0 never seeds.
bool sma_seeded_rows(std::span<const double> x, std::size_t period, SeededStep step, std::size_t start,
                     std::span<double> state, double* out);

// sma_seeded with the exponential step and the given alpha.
core::RowVec<double> ema_seeded(std::span<const double> x, std::size_t period, double alpha);
core::RowVec<double> ema_seeded(StridedView x, std::size_t period, double alpha);

// sma_seeded with the Wilder step.
core::RowVec<double> wilder(std::span<const double> x, std::size_t period);
core::RowVec<double> wilder(StridedView x, std::size_t period);

// Rolling extremes, ignore rule: rows 0..p-2 are NaN; from row p-1 the
// largest (smallest) present value of the window, NaN when none is present.
core::RowVec<double> rolling_max(std::span<const double> x, std::size_t period);
core::RowVec<double> rolling_max(StridedView x, std::size_t period);
core::RowVec<double> rolling_min(std::span<const double> x, std::size_t period);
core::RowVec<double> rolling_min(StridedView x, std::size_t period);

// The two methods behind rolling_max/min, exposed so that their agreement
// can be checked: the block method needs missing-free input (it treats a
// missing value as absent too, but it is only chosen for missing-free input).
core::RowVec<double> rolling_max_block(std::span<const double> x, std::size_t period);
core::RowVec<double> rolling_max_queue(StridedView x, std::size_t period);
core::RowVec<double> rolling_min_block(std::span<const double> x, std::size_t period);
core::RowVec<double> rolling_min_queue(StridedView x, std::size_t period);

// Rolling mean and population standard deviation, full-window rule: each
// window's values are taken relative to a value of that window, so the
// spread is exact to a few ulps at any price level. A window holding an
// infinity has an infinite (or NaN) mean and a NaN deviation.
struct MeanStd {
  core::RowVec<double> mean;
  core::RowVec<double> stddev;
};
MeanStd rolling_mean_std(std::span<const double> x, std::size_t period);
MeanStd rolling_mean_std(StridedView x, std::size_t period);

// A Bollinger line (blocks::Band) from each window's mean and deviation as
// rolling_mean_std gives them, in one pass into one series (a band needs
// neither series on its own); with the state of its continuation ([the
// saved stand], from any number of rows), and the continuation from it
// (none for a state it cannot read or that claims rows before the first).
core::RowVec<double> rolling_band(std::span<const double> x, std::size_t period, const blocks::Band& band);
BatchState band_with_state(std::span<const double> x, std::size_t period, const blocks::Band& band);
std::optional<ResumeResult> band_continue(std::span<const double> x, std::size_t period, std::size_t start,
                                          std::span<const double> state, const blocks::Band& band);

}  // namespace pelmo::compute::kernels
