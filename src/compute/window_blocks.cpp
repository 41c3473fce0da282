#include "compute/window_blocks.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace pelmo::compute::blocks {

// Independent rows: the compiler may run them several lanes wide, and on
// x86-64 an AVX2 copy is chosen at load time where the processor has it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__gnu_linux__)
#define PELMO_ROWS_CLONES __attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
#define PELMO_ROWS_CLONES
#endif

PELMO_ROWS_CLONES
std::size_t count_missing(const double* x, std::size_t n) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m += x[i] != x[i] ? 1 : 0;
  return m;
}

PELMO_ROWS_CLONES
void divide(double* o, std::size_t n, double by) {
  for (std::size_t i = 0; i < n; ++i) o[i] = o[i] / by;
}

namespace {

// Whether a run of windows may hold a window to form again (form_again),
// while `finish(i)` finishes each row. About a shift at least 2^-300 from 0
// every deviation that is not 0 is at least 2^-353 (both values lie at
// least 2^-301 from 0, or they are at least 2^-301 apart), so a sum of their
// squares holds the spread wherever it is at most `most`: the test per row
// is that and the one of the shift's lean, and it marks no window that a
// missing value reaches. (The flags are gathered in an integer: a bool
// gathered with |= keeps the compiler from running the rows in lanes; and
// the loops read no bound or shift through a reference, which a store to
// the output could reach as far as the compiler knows.)
template <class Finish>
PELMO_ROW_INLINE bool finish_run(const SpreadRun& run, const SpreadBounds& b, Finish&& finish) {
  const double* s1 = run.s1;
  const double* s2 = run.s2;
  const std::size_t n = run.count;
  const double k = run.shift, most = b.most, lean = b.lean;
  std::uint64_t again = 0;
  if (k >= 0x1p-300 || k <= -0x1p-300) {
    for (std::size_t i = 0; i < n; ++i) {
      again |= (s2[i] > most) | (s1[i] * s1[i] > s2[i] * lean) ? 1 : 0;
      finish(i);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      again |= form_again(s1[i], s2[i], k, b) ? 1 : 0;
      finish(i);
    }
  }
  return again != 0;
}

template <Band::Line L>
PELMO_ROW_INLINE bool band_run(const SpreadRun& run, const SpreadBounds& b, double k, double* __restrict out) {
  const double* s1 = run.s1;
  const double* s2 = run.s2;
  const double pf = b.pf, shift = run.shift;
  if (const double* c = run.centre)
    return finish_run(run, b, [&](std::size_t i) __attribute__((always_inline)) {
      out[i] = band_line<L>(mean_of(c[i], s1[i], pf), spread_of(s1[i], s2[i], pf), k);
    });
  return finish_run(run, b, [&](std::size_t i) __attribute__((always_inline)) {
    out[i] = band_line<L>(mean_of(shift, s1[i], pf), spread_of(s1[i], s2[i], pf), k);
  });
}

}  // namespace

PELMO_ROWS_CLONES
bool variance(const SpreadRun& run, const SpreadBounds& b, double* __restrict out) {
  const double* s1 = run.s1;
  const double* s2 = run.s2;
  const double pf = b.pf;
  return finish_run(run, b, [&](std::size_t i) __attribute__((always_inline)) {
    out[i] = variance_of(s1[i], s2[i], pf);
  });
}

PELMO_ROWS_CLONES
bool deviation(const SpreadRun& run, const SpreadBounds& b, double multiplier, double* __restrict out) {
  const double* s1 = run.s1;
  const double* s2 = run.s2;
  const double pf = b.pf;
  const bool again = finish_run(run, b, [&](std::size_t i) __attribute__((always_inline)) {
    out[i] = variance_of(s1[i], s2[i], pf);
  });
  // A loop of its own: within the one above the compiler would branch
  // around the root where the variance is clamped to 0, and no longer run
  // the rows in lanes.
  for (std::size_t i = 0, n = run.count; i < n; ++i) out[i] = deviation_of(out[i], multiplier);
  return again;
}

PELMO_ROWS_CLONES
bool band(const SpreadRun& run, const SpreadBounds& b, const Band& band, double* __restrict out) {
  switch (band.line) {
    case Band::Line::Upper: return band_run<Band::Line::Upper>(run, b, band.k, out);
    case Band::Line::Lower: return band_run<Band::Line::Lower>(run, b, band.k, out);
    default: return band_run<Band::Line::Width>(run, b, band.k, out);
  }
}

PELMO_ROWS_CLONES
bool mean_sd(const SpreadRun& run, const SpreadBounds& b, double* __restrict mean, double* __restrict sd) {
  const double* s1 = run.s1;
  const double* s2 = run.s2;
  const double pf = b.pf, shift = run.shift;
  if (const double* c = run.centre)
    return finish_run(run, b, [&](std::size_t i) __attribute__((always_inline)) {
      mean[i] = mean_of(c[i], s1[i], pf);
      sd[i] = spread_of(s1[i], s2[i], pf);
    });
  return finish_run(run, b, [&](std::size_t i) __attribute__((always_inline)) {
    mean[i] = mean_of(shift, s1[i], pf);
    sd[i] = spread_of(s1[i], s2[i], pf);
  });
}

// Vectors of four doubles live within the merge below, always inlined: no
// call passes one, so the note that their calling convention depends on
// the instruction set does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// merge_others' rows, four at a time in lanes (the compiler would branch on
// the tests of each). Each window taking the other sums is told the value
// they are about by its index (a value equal to the shift, two equal bad
// ticks, is told apart so).
template <bool kSquares>
PELMO_ROW_INLINE bool merge_rows(const Others& w, const SpreadBounds& b, double* __restrict m1,
                                 double* __restrict m2, double* __restrict ctr, double* __restrict hard) {
  using V = lanes::Lanes;
  constexpr std::size_t kW = lanes::kLanes;
  const double k = w.k, c0 = w.c0;
  const std::size_t n = w.n;
  std::uint64_t any = 0;
  std::size_t i = 0;
  decltype(V{} < V{}) hard_lanes{};  // the flags, lane by lane
  // The other value of each window: c0 before first1, c1 from it on.
  const double first1 = static_cast<double>(w.first1);
  V at = {0.0, 1.0, 2.0, 3.0};
  for (; i + kW <= n; i += kW, at = at + static_cast<double>(kW)) {
    V a1, a2, q1, q2;
    std::memcpy(&a1, w.s1 + i, sizeof a1);
    std::memcpy(&a2, w.s2 + i, sizeof a2);
    std::memcpy(&q1, w.o1 + i, sizeof q1);
    std::memcpy(&q2, w.o2 + i, sizeof q2);
    const auto [take, h] = pick_other<kSquares>(a1, a2, q1, q2, b, k);
    const V other = at < first1 ? V{} + c0 : V{} + w.c1;
    const V r1 = take ? q1 : a1, r2 = take ? q2 : a2, rc = take ? other : V{} + k, rh = h ? V{} + 1.0 : V{};
    std::memcpy(m1 + i, &r1, sizeof r1);
    std::memcpy(m2 + i, &r2, sizeof r2);
    std::memcpy(ctr + i, &rc, sizeof rc);
    std::memcpy(hard + i, &rh, sizeof rh);
    hard_lanes |= h;
  }
  for (std::size_t l = 0; l < kW; ++l) any |= static_cast<std::uint64_t>(hard_lanes[l]);
  for (; i < n; ++i) {
    const double a1 = w.s1[i], a2 = w.s2[i], q1 = w.o1[i], q2 = w.o2[i];
    const auto [take, h] = pick_other<kSquares>(a1, a2, q1, q2, b, k);
    m1[i] = take ? q1 : a1;
    m2[i] = take ? q2 : a2;
    ctr[i] = take ? (i < w.first1 ? c0 : w.c1) : k;
    hard[i] = h ? 1.0 : 0.0;
    any |= h ? 1 : 0;
  }
  return any != 0;
}

}  // namespace

PELMO_ROWS_CLONES
bool merge_others(const Others& w, const SpreadBounds& b, double* __restrict m1, double* __restrict m2,
                  double* __restrict ctr, double* __restrict hard) {
  return w.squares ? merge_rows<true>(w, b, m1, m2, ctr, hard) : merge_rows<false>(w, b, m1, m2, ctr, hard);
}

}  // namespace pelmo::compute::blocks
