#pragma once
// The state of a command whose value at a row is a function of the rows of
// its window (not a public interface): sums formed block by block (see
// compute/window_blocks.h), extremes, differences over a few rows. What it
// needs of the rows before a continuation is the position of the next row in
// its blocks (the phase; blocks start at the first row) and how many rows
// came before, up to the rows it reads back (`reach`): with fewer, the first
// row is among them and its rules read it as the first. Where a missing
// value ends the series for good, the state says so instead.
//
// State: [phase, rows seen up to reach], or [NaN, NaN] once ended.
//
// Every such command here is one routine over rows [lo, length) whose blocks
// start `lead` rows before lo's block position 0 (lead: the phase of row lo):
// the batch runs it from row 0 with lead 0, a continuation from the first
// row it reads back. Its values from row lo + reach on read no row before
// lo, so they are the batch's bits.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "compute/kernels.h"
#include "compute/window_blocks.h"
#include "core/rowvec.h"

namespace pelmo::compute::indicators::detail {

// The sums of the windows of p rows of x ending at rows [from, to), `from`
// at position `phase` of its block, into o[0 ..); rows from - p + 1 on are
// read. With `mean`, each divided by p.
inline void window_sums(std::span<const double> x, std::size_t p, std::size_t from, std::size_t to, std::size_t phase,
                        bool mean, double* o) {
  if (from >= to) return;
  const double pf = kernels::period_f64(p);
  blocks::PlainScratch sc(p);
  blocks::walk_plain([x](std::size_t r) { return x[r]; }, p, from, to, phase, false, o, sc,
                     [pf, mean](std::size_t, std::size_t count, double* out) {
                       if (mean) blocks::divide(out, count, pf);
                     });
}

// The phase of the first window (row p - 1) when row 0 is at position
// `lead` of its block.
inline std::size_t first_window_phase(std::size_t p, std::size_t lead) { return (lead + p - 1) % p; }

// kernels::sma with row 0 at position `lead` of its block (lead 0: the
// batch's own blocks).
inline core::RowVec<double> sma_led(std::span<const double> x, std::size_t p, std::size_t lead) {
  const std::size_t n = x.size();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (p == 0 || p > n) return core::RowVec<double>(n, kNaN);
  core::RowVec<double> out(n);
  std::fill_n(out.data(), p - 1, kNaN);
  window_sums(x, p, p - 1, n, first_window_phase(p, lead), true, out.data() + (p - 1));
  return out;
}

// math_ops::sum with row 0 at position `lead` of its block: each window's
// sum, NaN from the first missing value on (the row of which goes to
// `missing`, the length when none).
inline core::RowVec<double> sum_led(std::span<const double> x, std::size_t p, std::size_t lead, std::size_t& missing) {
  const std::size_t n = x.size();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::size_t k = 0;
  while (k < n && !std::isnan(x[k])) ++k;
  missing = k;
  if (p == 0 || p > n) return core::RowVec<double>(n, kNaN);
  const std::size_t first = p - 1, end = std::max(k, first);
  core::RowVec<double> out(n);
  std::fill_n(out.data(), first, kNaN);
  window_sums(x, p, first, end, first_window_phase(p, lead), false, out.data() + first);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(end), out.end(), kNaN);
  return out;
}

// The rows of a window command's run and whether a value that ends its
// series met it among them.
struct WindowRun {
  core::RowVec<double> values;
  bool ended = false;
};

struct Place {
  std::size_t phase = 0;
  std::size_t seen = 0;
  bool ended = false;
};

inline core::RowVec<double> place_state(const Place& at) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (at.ended) return core::RowVec<double>{kNaN, kNaN};
  return core::RowVec<double>{static_cast<double>(at.phase), static_cast<double>(at.seen)};
}

// The place after `rows` rows from the first one.
inline Place place_after(std::size_t rows, std::size_t p, std::size_t reach, bool ended) {
  return Place{rows % p, std::min(rows, reach), ended};
}

// A saved place read back; none unless the phase is a whole number below p,
// the count one up to reach and, below reach, the rows seen put the next row
// at that phase.
inline std::optional<Place> read_place(std::span<const double> s, std::size_t p, std::size_t reach) {
  if (s.size() != 2 || p == 0) return std::nullopt;
  if (std::isnan(s[0]) && std::isnan(s[1])) return Place{0, 0, true};
  std::size_t phase = 0;
  if (!blocks::read_phase(s[0], p, phase)) return std::nullopt;
  std::uint64_t seen = 0;
  if (!core::whole_u64(s[1], seen) || seen > reach) return std::nullopt;
  if (seen < reach && seen % p != phase) return std::nullopt;
  return Place{phase, seen, false};
}

// A window command's values over every row of an input of `len` rows and
// its state after the last: run(0, 0) is its routine over every row.
template <class Run>
BatchState window_with_state(std::size_t len, std::size_t p, std::size_t reach, Run&& run) {
  WindowRun r = run(std::size_t{0}, std::size_t{0});
  return BatchState{std::move(r.values), place_state(place_after(len, p, reach, r.ended))};
}

// Rows start.. of the same command from the state after row start - 1:
// run(lo, lead) is its routine over rows lo.. with row lo at position lead
// of its block, lo the first row the state says to read back. None for a
// state it cannot read or a start with fewer rows before it than the state
// counts.
template <class Run>
std::optional<ResumeResult> window_resume(std::size_t len, std::size_t p, std::size_t reach, std::size_t start,
                                          std::span<const double> state, Run&& run) {
  if (start > len) return std::nullopt;
  const auto at = read_place(state, p, reach);
  if (!at) return std::nullopt;
  const std::size_t added = len - start;
  if (at->ended) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    return ResumeResult{core::RowVec<double>(added, kNaN), place_state(*at)};
  }
  if (at->seen > start) return std::nullopt;
  const Place next{(at->phase + added % p) % p, std::min(at->seen + std::min(added, reach), reach), false};
  if (added == 0) return ResumeResult{core::RowVec<double>{}, place_state(next)};
  const std::size_t lo = start - at->seen;
  WindowRun r = run(lo, (at->phase + p - at->seen % p) % p);
  core::RowVec<double> out(r.values.begin() + static_cast<std::ptrdiff_t>(at->seen), r.values.end());
  return ResumeResult{std::move(out), place_state(Place{next.phase, next.seen, r.ended})};
}

// An input fitted to `len` rows (a shorter one read as missing past its
// end), from row `lo` on.
inline std::span<const double> rows_from(std::span<const double> x, std::size_t len, std::size_t lo,
                                         core::RowVec<double>& buf) {
  std::span<const double> f = x;
  if (x.size() < len) {
    buf.assign(x.begin(), x.end());
    buf.resize(len, std::numeric_limits<double>::quiet_NaN());
    f = buf;
  }
  return f.subspan(lo, len - lo);
}

// window_resume over inputs of `len` rows: run(x, lead) is the routine over
// each input from the first row read back on (fitted to len).
template <std::size_t K, class Run>
std::optional<ResumeResult> window_resume_over(const std::array<std::span<const double>, K>& in, std::size_t len,
                                               std::size_t p, std::size_t reach, std::size_t start,
                                               std::span<const double> state, Run&& run) {
  return window_resume(len, p, reach, start, state, [&](std::size_t lo, std::size_t lead) {
    std::array<core::RowVec<double>, K> buf;
    std::array<std::span<const double>, K> x;
    for (std::size_t k = 0; k < K; ++k) x[k] = rows_from(in[k], len, lo, buf[k]);
    return run(x, lead);
  });
}

}  // namespace pelmo::compute::indicators::detail
