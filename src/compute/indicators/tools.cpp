#include "compute/indicators/tools.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "compute/indicators/detail.h"
#include "compute/indicators/saved.h"
#include "compute/indicators/window_extreme.h"
#include "compute/indicators/window_resume.h"

namespace pelmo::compute::indicators {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using detail::fit;

using detail::Kept;
using detail::improves;
using detail::reaches;
template <bool Max>
using WindowExtreme = detail::WindowExtreme<Max, false>;

// Rows start..n-1 of the index-of-extreme scan from the kept extreme k.
// A row rescans when it is the first and `rescan` is set, or when the kept
// extreme has left the window; a rescan is the earliest strict extreme of
// the window, except that a missing value at the window's start stays the
// extreme. Other rows only compare the new value (the latest tie wins).
// Writes offset + position per row to out (when given).
template <bool Max>
Kept scan(std::span<const double> x, std::size_t period, std::size_t start, Kept k, bool rescan,
          std::uint64_t offset, double* out) {
  const std::size_t n = x.size();
  WindowExtreme<Max> window(x, period);
  for (std::size_t i = start; i < n; ++i) {
    const std::size_t s = i + 1 - period;
    if (rescan || k.pos < s) {
      rescan = false;
      k.pos = std::isnan(x[s]) ? s : window.find(s, i);
      k.value = x[k.pos];
    } else {
      // Selects rather than branches: on real prices whether the new row
      // takes over is close to a coin toss.
      const double v = x[i];
      const bool take = reaches<Max>(k.value, v);
      k.pos = take ? i : k.pos;
      k.value = take ? v : k.value;
    }
    // Positions stay far below 2^63; the signed conversion is the cheap one.
    if (out) out[i - start] = static_cast<double>(static_cast<std::int64_t>(offset + k.pos));
  }
  return k;
}

// The state read back: none unless the rows seen are at most period - 1,
// the offset at most period (0 while no window has been scanned, which is
// so until the rows seen reach period - 1), and the rows a continuation
// from `start` reads back there.
bool extreme_read(std::span<const double> state, std::size_t period, std::size_t start, std::size_t& seen,
                  std::size_t& offset) {
  if (period == 0 || state.size() != math_ops::kExtremeIndexStateLen ||
      !saved::read_count(state[0], period - 1, seen) || !saved::read_count(state[1], period, offset))
    return false;
  return (offset == 0 || seen == period - 1) && start >= seen;
}

// Rows start.. of the index-of-extreme series from the state (seen,
// offset), into out[0 ..); the state after the last row back into them.
template <bool Max>
void extreme_run(std::span<const double> x, std::size_t period, std::size_t start, std::uint64_t rows_cut,
                 std::size_t& seen, std::size_t& offset, double* out) {
  const std::size_t n = x.size();
  // Rows before the first window.
  const std::size_t first = start + std::min(period - 1 - seen, n - start);
  std::fill(out, out + (first - start), kNaN);
  seen += first - start;
  if (first == n) return;
  // The kept extreme is scanned for afresh when none is kept or it has left
  // the window.
  const bool rescan = offset == 0 || offset >= period;
  const std::size_t pos = rescan ? 0 : first - offset;
  const Kept k = scan<Max>(x, period, first, Kept{pos, rescan ? kNaN : x[pos]}, rescan, rows_cut,
                           out + (first - start));
  offset = n - k.pos;
}

template <bool Max>
BatchState index_of_extreme_with_state(std::span<const double> x, std::size_t period) {
  const std::size_t n = x.size();
  BatchState r{core::RowVec<double>(n), core::RowVec<double>{0.0, 0.0}};
  if (period == 0) {
    std::fill(r.values.begin(), r.values.end(), kNaN);
    return r;
  }
  std::size_t seen = 0, offset = 0;
  extreme_run<Max>(x, period, 0, 0, seen, offset, r.values.data());
  r.state = core::RowVec<double>{static_cast<double>(seen), static_cast<double>(offset)};
  return r;
}

template <bool Max>
std::optional<ResumeResult> index_of_extreme_resume(
    std::span<const double> x, std::size_t period, std::size_t start, std::uint64_t rows_cut,
    std::span<const double> state) {
  std::size_t seen = 0, offset = 0;
  if (start > x.size() || !extreme_read(state, period, start, seen, offset)) return std::nullopt;
  core::RowVec<double> out(x.size() - start);
  extreme_run<Max>(x, period, start, rows_cut, seen, offset, out.data());
  return ResumeResult{std::move(out), core::RowVec<double>{static_cast<double>(seen), static_cast<double>(offset)}};
}

// One row, its window scanned straight through where that is asked for: a
// live bar makes no scratch the size of the period.
template <bool Max>
std::optional<double> index_of_extreme_step(std::span<const double> x, std::size_t period, std::size_t index,
                                            std::uint64_t rows_cut, std::span<double> state) {
  std::size_t seen = 0, offset = 0;
  if (index >= x.size() || !extreme_read(state, period, index, seen, offset)) return std::nullopt;
  if (seen < period - 1) {
    state[0] = static_cast<double>(seen + 1);
    return kNaN;
  }
  const std::size_t s = index + 1 - period;
  std::size_t pos = index - offset;
  if (offset == 0 || offset >= period) {
    // The earliest strict extreme, ignoring missing values; a missing value
    // at the window's start stays the extreme.
    pos = s;
    if (!std::isnan(x[s])) {
      for (std::size_t r = s + 1; r <= index; ++r)
        if (!std::isnan(x[r]) && improves<Max>(x[pos], x[r])) pos = r;
    }
  } else if (reaches<Max>(x[pos], x[index])) {
    pos = index;
  }
  state[0] = static_cast<double>(period - 1);
  state[1] = static_cast<double>(index + 1 - pos);
  return static_cast<double>(static_cast<std::int64_t>(rows_cut + pos));
}

}  // namespace

namespace math_ops {

using State = core::RowVec<double>;

namespace {

// The rolling sum over rows start.. into o[0 ..), from its state [position
// of row start in its block, rows taken so far (at most p)], or [NaN, NaN]
// once a missing value has ended the series; returns the state after the
// last row. Blocks of p rows start at the first row; the windows ahead read
// the p - 1 rows before start again.
State sum_run(std::span<const double> x, std::size_t p, std::size_t start, std::span<const double> state,
              double* o) {
  const std::size_t len = x.size();
  if (std::isnan(state[0])) {
    std::fill(o, o + (len - start), kNaN);
    return State{kNaN, kNaN};
  }
  const auto q = static_cast<std::size_t>(state[0]);
  const auto taken = static_cast<std::size_t>(state[1]);
  // Rows from the first missing value on are NaN, and so is every later row.
  const std::size_t end = detail::first_missing(x, start);
  // The first full window: position p - 1 of the first block, until p rows
  // were taken; the first new row after that.
  const std::size_t wait = taken < p ? p - 1 - taken : 0;
  const std::size_t full = wait < end - start ? start + wait : end;
  std::fill(o, o + (full - start), kNaN);
  if (full < end) {
    blocks::PlainScratch sc(p);
    blocks::walk_plain([x](std::size_t r) { return x[r]; }, p, full, end, taken < p ? p - 1 : q, taken < p,
                       o + (full - start), sc, [](std::size_t, std::size_t, double*) {});
  }
  std::fill(o + (end - start), o + (len - start), kNaN);
  if (end < len) return State{kNaN, kNaN};
  const std::size_t rows = len - start;
  return State{static_cast<double>((q + rows % p) % p), static_cast<double>(std::min(p, taken + rows))};
}

}  // namespace

BatchState sum_with_state(std::span<const double> values, std::size_t period) {
  const std::size_t len = values.size();
  if (period == 0) return {core::RowVec<double>(len, kNaN), State{kNaN, kNaN}};
  core::RowVec<double> out(len);
  const double initial[2] = {0.0, 0.0};
  State st = sum_run(values, period, 0, initial, out.data());
  return {std::move(out), std::move(st)};
}

core::RowVec<double> sum(std::span<const double> values, std::size_t period) {
  return sum_with_state(values, period).values;
}

std::optional<ResumeResult> sum_resume(std::span<const double> values, std::size_t period, std::size_t start,
                                       std::span<const double> state) {
  const std::size_t len = values.size();
  if (period == 0 || state.size() != 2 || start > len) return std::nullopt;
  if (!std::isnan(state[0])) {
    // A count below p only inside the first block (the phase is the count);
    // the rows the windows ahead read again must be there.
    std::size_t phase = 0;
    if (!blocks::read_phase(state[0], period, phase)) return std::nullopt;
    const double taken = state[1];
    const auto p = static_cast<double>(period);
    if (!(taken >= 0.0 && taken <= p && taken == std::floor(taken))) return std::nullopt;
    if (taken == p ? start + 1 < period : (taken != static_cast<double>(phase) || start < phase)) return std::nullopt;
  }
  core::RowVec<double> out(len - start);
  State st = sum_run(values, period, start, state, out.data());
  return ResumeResult{std::move(out), std::move(st)};
}

core::RowVec<double> maxindex(std::span<const double> values, std::size_t period) {
  return std::move(index_of_extreme_with_state<true>(values, period).values);
}
core::RowVec<double> minindex(std::span<const double> values, std::size_t period) {
  return std::move(index_of_extreme_with_state<false>(values, period).values);
}
BatchState maxindex_with_state(std::span<const double> values, std::size_t period) {
  return index_of_extreme_with_state<true>(values, period);
}
BatchState minindex_with_state(std::span<const double> values, std::size_t period) {
  return index_of_extreme_with_state<false>(values, period);
}
std::optional<ResumeResult> maxindex_resume(
    std::span<const double> values, std::size_t period, std::size_t start, std::uint64_t rows_cut,
    std::span<const double> state) {
  return index_of_extreme_resume<true>(values, period, start, rows_cut, state);
}
std::optional<ResumeResult> minindex_resume(
    std::span<const double> values, std::size_t period, std::size_t start, std::uint64_t rows_cut,
    std::span<const double> state) {
  return index_of_extreme_resume<false>(values, period, start, rows_cut, state);
}

std::optional<double> maxindex_step_in_place(std::span<const double> values, std::size_t period, std::size_t index,
                                             std::uint64_t rows_cut, std::span<double> state) {
  return index_of_extreme_step<true>(values, period, index, rows_cut, state);
}
std::optional<double> minindex_step_in_place(std::span<const double> values, std::size_t period, std::size_t index,
                                             std::uint64_t rows_cut, std::span<double> state) {
  return index_of_extreme_step<false>(values, period, index, rows_cut, state);
}

}  // namespace math_ops

namespace transform {

core::RowVec<double> avgprice(std::span<const double> open_in, std::span<const double> high_in,
                             std::span<const double> low_in, std::span<const double> close) {
  const std::size_t n = close.size();
  core::RowVec<double> bo, bh, bl;
  const auto open = fit(open_in, n, bo), high = fit(high_in, n, bh), low = fit(low_in, n, bl);
  core::RowVec<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = avgprice_at(open[i], high[i], low[i], close[i]);
  return out;
}

core::RowVec<double> medprice(std::span<const double> high, std::span<const double> low_in) {
  const std::size_t n = high.size();
  core::RowVec<double> bl;
  const auto low = fit(low_in, n, bl);
  core::RowVec<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = medprice_at(high[i], low[i]);
  return out;
}

core::RowVec<double> typprice(std::span<const double> high_in, std::span<const double> low_in,
                             std::span<const double> close) {
  const std::size_t n = close.size();
  core::RowVec<double> bh, bl;
  const auto high = fit(high_in, n, bh), low = fit(low_in, n, bl);
  core::RowVec<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = typprice_at(high[i], low[i], close[i]);
  return out;
}

core::RowVec<double> wclprice(std::span<const double> high_in, std::span<const double> low_in,
                             std::span<const double> close) {
  const std::size_t n = close.size();
  core::RowVec<double> bh, bl;
  const auto high = fit(high_in, n, bh), low = fit(low_in, n, bl);
  core::RowVec<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = wclprice_at(high[i], low[i], close[i]);
  return out;
}

}  // namespace transform

namespace tools {

core::RowVec<std::uint8_t> style(bool bearish, std::span<const double> open, std::span<const double> close_in) {
  const std::size_t n = open.size();
  core::RowVec<double> bc;
  const auto close = fit(close_in, n, bc);
  core::RowVec<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = bearish ? open[i] > close[i] : close[i] > open[i];
  return out;
}

core::RowVec<double> change(std::span<const double> values, std::size_t n) {
  const std::size_t len = values.size();
  core::RowVec<double> out(len, kNaN);
  if (n == 0 || n > len) return out;
  for (std::size_t i = n - 1; i < len; ++i) {
    const double base = values[i + 1 - n];
    // A base near zero against the value (or missing) has no meaningful
    // relative change.
    if (std::fabs(base) > 1e-10 * std::fabs(values[i])) out[i] = values[i] / base - 1.0;
  }
  return out;
}

BatchState change_with_state(std::span<const double> values, std::size_t n) {
  return detail::window_with_state(values.size(), 1, n == 0 ? 0 : n - 1, [&](std::size_t, std::size_t) {
    return detail::WindowRun{change(values, n), false};
  });
}

std::optional<ResumeResult> change_resume(std::span<const double> values, std::size_t n, std::size_t start,
                                          std::span<const double> state) {
  return detail::window_resume(values.size(), 1, n == 0 ? 0 : n - 1, start, state,
                               [&](std::size_t lo, std::size_t) {
                                 return detail::WindowRun{change(values.subspan(lo), n), false};
                               });
}

namespace {

// A run count read from a state (an exact count, far below 2^53): 0 for
// anything below one.
std::size_t count_of(double saved) {
  return saved >= 1.0 ? static_cast<std::size_t>(std::min(saved, 0x1p53)) : 0;
}

// Rows of a held condition from `held`, the flags held up to the row before
// them (counted on past n, which changes no mark): each row's mark into
// out; the count after the last.
template <class Mark>
std::size_t repeat_rows(std::span<const std::uint8_t> flags, std::size_t n, std::size_t held, Mark* out) {
  const std::size_t need = n == 0 ? static_cast<std::size_t>(-1) : n;  // n = 0 marks no row
  for (std::size_t i = 0; i < flags.size(); ++i) {
    held = (held + 1) & (std::size_t{0} - static_cast<std::size_t>(flags[i] != 0));
    out[i] = static_cast<Mark>(held >= need);
  }
  return held;
}

// Rows of strict runs from `run` and `last`, the run's values and the value
// of the row before them. A run starts at a value that passes against the
// infinite start (neither missing nor the infinity the direction starts
// from) and grows by each value that passes against the one before (which
// then passes against the start too); a row holds when its run has n + 1
// values (its first then passes against the start, and each of its n steps
// passes). Each row's mark into out; the run after the last (counted on past
// n + 1), `last` its value.
template <bool Up, class Mark>
std::size_t increase_rows(std::span<const double> x, std::size_t n, std::size_t run, double& last, Mark* out) {
  constexpr double kStart = Up ? -kInf : kInf;
  double prev = last;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    const bool steps = Up ? v > prev : v < prev;
    const bool starts = Up ? v > kStart : v < kStart;
    run = (run & (std::size_t{0} - static_cast<std::size_t>(steps))) + static_cast<std::size_t>(starts);
    out[i] = static_cast<Mark>(run > n);
    prev = v;
  }
  last = prev;
  return run;
}

template <class Mark>
std::size_t increase_rows(std::span<const double> x, std::size_t n, std::int32_t direction, std::size_t run,
                          double& last, Mark* out) {
  return direction == 1 ? increase_rows<true>(x, n, run, last, out) : increase_rows<false>(x, n, run, last, out);
}

double increase_saved(std::size_t run, std::size_t n) {
  return run > n ? static_cast<double>(n) + 1.0 : static_cast<double>(run);
}

}  // namespace

core::RowVec<std::uint8_t> repeat(std::span<const std::uint8_t> flags, std::size_t n) {
  core::RowVec<std::uint8_t> out(flags.size());
  repeat_rows(flags, n, 0, out.data());
  return out;
}

MarksState repeat_with_state(std::span<const std::uint8_t> flags, std::size_t n) {
  MarksState r{core::RowVec<std::uint8_t>(flags.size()), {}};
  const std::size_t held = repeat_rows(flags, n, 0, r.marks.data());
  r.state = {static_cast<double>(std::min(held, n))};
  return r;
}

core::RowVec<double> repeat_resume(std::span<const std::uint8_t> flags, std::size_t n, std::span<double> state) {
  core::RowVec<double> out(flags.size());
  state[0] = static_cast<double>(std::min(repeat_rows(flags, n, count_of(state[0]), out.data()), n));
  return out;
}

core::RowVec<std::uint8_t> increase(std::span<const double> values, std::size_t n, std::int32_t direction) {
  core::RowVec<std::uint8_t> out(values.size());
  double last = kNaN;
  increase_rows(values, n, direction, 0, last, out.data());
  return out;
}

MarksState increase_with_state(std::span<const double> values, std::size_t n, std::int32_t direction) {
  MarksState r{core::RowVec<std::uint8_t>(values.size()), {}};
  double last = kNaN;
  const std::size_t run = increase_rows(values, n, direction, 0, last, r.marks.data());
  r.state = {increase_saved(run, n), last};
  return r;
}

core::RowVec<double> increase_resume(std::span<const double> values, std::size_t n, std::int32_t direction,
                                     std::span<double> state) {
  core::RowVec<double> out(values.size());
  state[0] = increase_saved(increase_rows(values, n, direction, count_of(state[0]), state[1], out.data()), n);
  return out;
}

}  // namespace tools
}  // namespace pelmo::compute::indicators
