#pragma once
// Shared moving-window kernels: simple, seeded exponential and Wilder
// averages, rolling extremes, rolling mean with standard deviation, and the
// final state of a three-stage exponential cascade.
//
// Every kernel is linear in the input length whatever the period, keeps no
// state between calls and allocates only its result (plus, for the rolling
// extremes, one scratch buffer of at most `period` entries).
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

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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

// ---- Kernels ---------------------------------------------------------------

// Simple moving average, full-window rule.
core::RowVec<double> sma(std::span<const double> x, std::size_t period);
core::RowVec<double> sma(StridedView x, std::size_t period);

// The state form of sma: the running sum after the last row. The plain pass
// of sma carries one sum from the first present row on; the state exists
// when that pass gave every value (at least `period` rows from the first
// present one, no missing or infinite value after it). The continuation
// takes the whole column (rows start - period on must be present in it) and
// gives rows start.. bit for bit, or none when a missing or infinite value
// enters the sum (the batch then counts present values instead).
std::optional<double> sma_final_sum(std::span<const double> x, std::size_t period);
// sma and, in the same pass, what sma_final_sum gives (reset when none).
core::RowVec<double> sma_with_sum(std::span<const double> x, std::size_t period, std::optional<double>* final_sum);
std::optional<ResumeResult> sma_resume(std::span<const double> x, std::size_t period, std::size_t start, double sum);

// SMA-seeded recursion: NaN until the period-th present value, whose row gets
// the mean of the first `period` present values; then y <- step(y, x) at every
// later row with no test for missing values.
core::RowVec<double> sma_seeded(std::span<const double> x, std::size_t period, SeededStep step);
core::RowVec<double> sma_seeded(StridedView x, std::size_t period, SeededStep step);

// The value of sma_seeded at the last row, computed without the result
// vector; nothing when the seed is never reached (or period is 0).
std::optional<double> sma_seeded_final(std::span<const double> x, std::size_t period, SeededStep step);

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

// Rolling mean and population standard deviation, full-window rule.
struct MeanStd {
  core::RowVec<double> mean;
  core::RowVec<double> stddev;
};
MeanStd rolling_mean_std(std::span<const double> x, std::size_t period);
MeanStd rolling_mean_std(StridedView x, std::size_t period);

// f(mean, stddev) per row from the values rolling_mean_std gives, computed
// in one pass into one series (a band needs neither series on its own). With
// final_sums, the pass also gives what mean_std_final_sums would.
template <class F>
core::RowVec<double> rolling_mean_std_map(std::span<const double> x, std::size_t p, F&& f,
                                          std::optional<core::RowVec<double>>* final_sums = nullptr) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (final_sums) final_sums->reset();
  const std::size_t n = x.size();
  if (p == 0 || p > n) return core::RowVec<double>(n, f(nan, nan));
  core::RowVec<double> out(n);
  std::fill_n(out.data(), p - 1, f(nan, nan));
  const double pf = period_f64(p);
  const double* d = x.data();
  double* o = out.data();
  double s = 0.0, q = 0.0;
  for (std::size_t i = 0; i + 1 < p; ++i) {
    s = s + d[i];
    q = q + d[i] * d[i];
  }
  for (std::size_t i = p - 1; i < n; ++i) {
    s = s + d[i];
    q = q + d[i] * d[i];
    if (i >= p) {
      s = s - d[i - p];
      q = q - d[i - p] * d[i - p];
    }
    const double var = (q - (s * s) / pf) / pf;
    // A negative rounding residue (or NaN) gives a spread of 0.
    o[i] = f(s / pf, var > 0.0 ? std::sqrt(var) : 0.0);
  }
  if (std::isfinite(s) && std::isfinite(q)) {
    if (final_sums) *final_sums = core::RowVec<double>{s, q};
    return out;
  }
  // A missing or infinite value: take the counted series.
  const MeanStd r = rolling_mean_std(x, p);
  for (std::size_t i = 0; i < n; ++i) o[i] = f(r.mean[i], r.stddev[i]);
  return out;
}

// The state form of rolling_mean_std and rolling_mean_std_map: the running
// sum and sum of squares after the last row, when the plain pass gave every
// value (at least p rows, both sums finite); and the continuation from them
// over rows start.. of the whole column (start >= p), bit for bit with the
// plain pass, or none when a missing or infinite value enters the sums.
std::optional<core::RowVec<double>> mean_std_final_sums(std::span<const double> x, std::size_t p);

template <class F>
std::optional<ResumeResult> mean_std_resume_map(std::span<const double> x, std::size_t p, std::size_t start,
                                                std::span<const double> state, F&& f) {
  const std::size_t n = x.size();
  if (p == 0 || start < p || start > n || state.size() < 2) return std::nullopt;
  const double pf = period_f64(p);
  double s = state[0], q = state[1];
  core::RowVec<double> out(n - start);
  for (std::size_t i = start; i < n; ++i) {
    s = s + x[i];
    q = q + x[i] * x[i];
    s = s - x[i - p];
    q = q - x[i - p] * x[i - p];
    const double var = (q - (s * s) / pf) / pf;
    out[i - start] = f(s / pf, var > 0.0 ? std::sqrt(var) : 0.0);
  }
  if (!std::isfinite(s) || !std::isfinite(q)) return std::nullopt;
  return ResumeResult{std::move(out), core::RowVec<double>{s, q}};
}

// Stage values (y1, y2, y3) after the last row of three chained seeded EMAs
// (alpha = 2/(p+1)); nothing when period is 0 or stage 3 is not seeded by
// the last row.
std::optional<core::RowVec<double>> ema_cascade_final(std::span<const double> x, std::size_t period);

}  // namespace pelmo::compute::kernels
