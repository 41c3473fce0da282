#include "compute/blocks/finish.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace pelmo::compute::blocks {

// Independent rows: the compiler may run them several lanes wide, and on
// x86-64 an AVX2 copy is chosen at load time where the processor has it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__gnu_linux__)
#define PELMO_ROWS_CLONES __attribute__((target_clones("avx2", "default"), optimize("O3")))
#define PELMO_CHAIN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PELMO_ROWS_CLONES
#define PELMO_CHAIN_CLONES
#endif

// (Its chains are sequential: at O3 the compiler would run a chain's
// subtractions four lanes wide and take the lanes out one by one to add.)
PELMO_CHAIN_CLONES
Spread spread_at_rows(const double* x, std::size_t p, std::size_t i, std::size_t cycle, bool& grouped) {
  return spread_at([x](std::size_t r) { return x[r]; }, p, i, cycle, grouped);
}

PELMO_ROWS_CLONES
std::size_t count_missing(const double* x, std::size_t n) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m += x[i] != x[i] ? 1 : 0;
  return m;
}

PELMO_ROWS_CLONES
void fill_rows(double* o, std::size_t n, double v) {
  for (std::size_t i = 0; i < n; ++i) o[i] = v;
}

PELMO_ROWS_CLONES
void divide(double* o, std::size_t n, double by) {
  for (std::size_t i = 0; i < n; ++i) o[i] = o[i] / by;
}

namespace {

// Four windows side by side (V), a lane mask over them (Mask), moved in and
// out of the tables by memcpy, which asks no alignment of them.
using V = double __attribute__((vector_size(32)));
using Mask = std::int64_t __attribute__((vector_size(32)));
constexpr std::size_t kW = 4;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
PELMO_ROW_INLINE V load(const double* x) {
  V r;
  std::memcpy(&r, x, sizeof r);
  return r;
}
PELMO_ROW_INLINE void put(double* x, const V& r) { std::memcpy(x, &r, sizeof r); }
#pragma GCC diagnostic pop

// Whether a run of windows may hold a window whose squares do not hold
// its spread, while `finish(i)` finishes each row. About a centre at least
// 2^-300 from 0 every deviation that is not 0 is at least 2^-352 (two
// doubles that far from 0 differ by at least the last place of 2^-300), so
// a sum of their squares holds the spread wherever it is at most `most`:
// the test per row is that, and it marks no window that a missing value
// reaches but one that an infinite value does (finish_centred passes over
// those). (The flags are gathered in an integer: a bool gathered with |=
// keeps the compiler from running the rows in lanes; and the loops read no
// bound or centre through a reference, which a store to the output could
// reach as far as the compiler knows.)
template <class Finish>
PELMO_ROW_INLINE bool finish_run(const SpreadRun& run, const SpreadBounds& b, Finish&& finish) {
  const double* s2 = run.s2;
  const std::size_t n = run.count;
  const double k = run.shift, most = b.most;
  std::uint64_t again = 0;
  if (run.centre) {
    const double* c = run.centre;
    for (std::size_t i = 0; i < n; ++i) {
      again |= square_sums_hold(s2[i], c[i], most) ? 0 : 1;
      finish(i);
    }
  } else if (k >= 0x1p-300 || k <= -0x1p-300) {
    for (std::size_t i = 0; i < n; ++i) {
      again |= s2[i] > most ? 1 : 0;
      finish(i);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      again |= square_sums_hold(s2[i], k, most) ? 0 : 1;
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

// Vectors of four doubles live within the loop below, always inlined: no
// call passes one, so the note that their calling convention depends on
// the instruction set does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// One window's pick, T a double or four lanes (each lane doing what a
// double alone would).
template <class T>
PELMO_ROW_INLINE auto pick_lanes(const T& s, const T& q, const T& os, const T& oq, const SpreadBounds& b) {
  constexpr double kLeast = 0x1p-900;
  const auto lean = (s * s > q * b.lean) & (s - s == 0.0);
  const auto holds = (q >= kLeast) & (q <= b.most) & (oq >= kLeast) & (oq <= b.most) & !(os * os > oq * b.lean);
  return std::pair{lean, holds};
}

}  // namespace

PELMO_ROWS_CLONES
bool pick_other(double* __restrict s, double* __restrict q, double* __restrict centre, std::size_t n,
                const OtherSums& o, const SpreadBounds& b) {
  const double v = o.v, v2 = o.v2, c = o.c, k = o.k, nan = std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  decltype(V{} < V{}) need_lanes{};
  for (; i + kW <= n; i += kW) {
    const V a1 = load(s + i), a2 = load(q + i);
    const V q1 = load(o.pre_s + i) + (load(o.before_s + i) + v), q2 = load(o.pre_q + i) + (load(o.before_q + i) + v2);
    const auto [lean, holds] = pick_lanes(a1, a2, q1, q2, b);
    const auto take = lean & holds;
    put(s + i, take ? q1 : a1);
    put(q + i, take ? q2 : a2);
    put(centre + i, lean ? (holds ? V{} + c : V{} + nan) : V{} + k);
    need_lanes |= lean & !holds;
  }
  std::uint64_t need = 0;
  for (std::size_t l = 0; l < kW; ++l) need |= static_cast<std::uint64_t>(need_lanes[l]);
  for (; i < n; ++i) {
    const double a1 = s[i], a2 = q[i];
    const double q1 = o.pre_s[i] + (o.before_s[i] + v), q2 = o.pre_q[i] + (o.before_q[i] + v2);
    const auto [lean, holds] = pick_lanes(a1, a2, q1, q2, b);
    s[i] = lean && holds ? q1 : a1;
    q[i] = lean && holds ? q2 : a2;
    centre[i] = lean ? (holds ? c : nan) : k;
    need |= lean && !holds ? 1 : 0;
  }
  return need != 0;
}

PELMO_ROWS_CLONES
bool mark_sure(const double* __restrict s, const double* __restrict q, double* __restrict centre, std::size_t n,
               double c, double dk, const SpreadBounds& b, const SureBounds& sure) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  decltype(V{} < V{}) all_lanes = V{} == V{};
  std::size_t i = 0;
  for (; i + kW <= n; i += kW) {
    const auto ok = takes_other_surely(load(s + i), load(q + i), dk, b, sure);
    const V mark = ok ? V{} + c : V{} + nan;
    put(centre + i, mark);
    all_lanes &= ok;
  }
  std::uint64_t all = 1;
  for (std::size_t l = 0; l < kW; ++l) all &= static_cast<std::uint64_t>(all_lanes[l]) & 1;
  for (; i < n; ++i) {
    const bool ok = takes_other_surely(s[i], q[i], dk, b, sure);
    centre[i] = ok ? c : nan;
    all &= ok ? 1 : 0;
  }
  return all != 0;
}

PELMO_ROWS_CLONES
bool mark_groups_sure(const double* __restrict s, const double* __restrict q, double* __restrict centre, std::size_t n,
                      double k, const double* other, const SpreadBounds& b, const SureBounds& sure) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  decltype(V{} < V{}) all_lanes = V{} == V{};
  std::size_t i = 0;
  for (; i + kW <= n; i += kW) {
    const V c = load(centre + i), vs = load(s + i), vq = load(q + i);
    const auto ok = other ? both_lean_surely(vs, vq, k - c, *other - c, b, sure) : takes_other_surely(vs, vq, k - c, b, sure);
    put(centre + i, ok ? c : V{} + nan);
    all_lanes &= ok;
  }
  std::uint64_t all = 1;
  for (std::size_t l = 0; l < kW; ++l) all &= static_cast<std::uint64_t>(all_lanes[l]) & 1;
  for (; i < n; ++i) {
    const double c = centre[i];
    const bool ok = other ? both_lean_surely(s[i], q[i], k - c, *other - c, b, sure)
                          : takes_other_surely(s[i], q[i], k - c, b, sure);
    centre[i] = ok ? c : nan;
    all &= ok ? 1 : 0;
  }
  return all != 0;
}

// Every q lies within [2^-900, most] where the least and the largest do,
// and no q is NaN where every s is finite: a window's s and q add the same
// deviations d (s their sum, q that of their squares), and where every d is
// finite q sums values that are not negative (some perhaps infinite), never
// NaN, while one d that is not finite leaves s not finite. So the run holds
// where its extremes of q do and the sum of s - s (0, or NaN where an s is
// not finite) is 0: two operations a window, not a test a term.
PELMO_ROWS_CLONES
RunExtremes run_extremes(const double* __restrict s, const double* __restrict q, std::size_t n, const SpreadBounds& b) {
  constexpr double kLeast = 0x1p-900;
  std::size_t i = 0;
  RunExtremes x{s[0], s[0], q[0], q[0], true};
  double finite = 0.0;
  if (n >= kW) {
    V s_lo = load(s), s_hi = s_lo, q_lo = load(q), q_hi = q_lo, lanes = V{};
    const auto take = [&](std::size_t at) __attribute__((always_inline)) {
      const V vs = load(s + at), vq = load(q + at);
      s_lo = vs < s_lo ? vs : s_lo;
      s_hi = vs > s_hi ? vs : s_hi;
      q_lo = vq < q_lo ? vq : q_lo;
      q_hi = vq > q_hi ? vq : q_hi;
      lanes += vs - vs;
    };
    // (Eight windows a step: the loop's own count and test weigh on four.)
    for (; i + 2 * kW <= n; i += 2 * kW) {
      take(i);
      take(i + kW);
    }
    for (; i + kW <= n; i += kW) take(i);
    for (std::size_t l = 0; l < kW; ++l) {
      x.s_lo = std::min(x.s_lo, s_lo[l]);
      x.s_hi = std::max(x.s_hi, s_hi[l]);
      x.q_lo = std::min(x.q_lo, q_lo[l]);
      x.q_hi = std::max(x.q_hi, q_hi[l]);
      finite += lanes[l];
    }
  }
  for (; i < n; ++i) {
    x.s_lo = std::min(x.s_lo, s[i]);
    x.s_hi = std::max(x.s_hi, s[i]);
    x.q_lo = std::min(x.q_lo, q[i]);
    x.q_hi = std::max(x.q_hi, q[i]);
    finite += s[i] - s[i];
  }
  x.held = finite == 0.0 && x.q_lo >= kLeast && x.q_hi <= b.most;
  return x;
}

PELMO_ROWS_CLONES
bool pick_unsure(double* __restrict s, double* __restrict q, double* __restrict centre, std::size_t n,
                 const ShiftSums& k, const SpreadBounds& b) {
  bool left = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (centre[i] == centre[i]) continue;
    const double a1 = k.pre_s[i] + k.before_s[i], a2 = k.pre_q[i] + k.before_q[i];
    const auto [lean, holds] = pick_lanes(a1, a2, s[i], q[i], b);
    if (!lean) {
      s[i] = a1;
      q[i] = a2;
      centre[i] = k.k;
    } else if (holds) {
      centre[i] = k.c;
    } else {
      left = true;
    }
  }
  return left;
}

PELMO_ROWS_CLONES
bool any_leaning(const double* __restrict s, const double* __restrict q, std::size_t n, const SpreadBounds& b) {
  std::uint64_t any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= leans(s[i], q[i], b) & finite_sums(s[i]) ? 1 : 0;
  return any != 0;
}

PELMO_ROWS_CLONES
std::size_t last_leaning(const double* __restrict s, const double* __restrict q, std::size_t n,
                         const SpreadBounds& b) {
  const double lean = b.lean;
  for (; n % kW != 0; --n)
    if (leans(s[n - 1], q[n - 1], b) && finite_sums(s[n - 1])) return n;
  const auto leaning = [&](std::size_t at) __attribute__((always_inline)) {
    const V a = load(s + at), a2 = load(q + at);
    return Mask((a * a > a2 * lean) & (a - a == 0.0));
  };
  // Sixteen windows at a time from the last, their lanes told at once (a
  // window of a gap's block leans only near its start); then four at a
  // time, the lanes of the first four that hold a leaning one told apart
  // one by one.
  for (; n >= 4 * kW; n -= 4 * kW) {
    const Mask m = (leaning(n - kW) | leaning(n - 2 * kW)) | (leaning(n - 3 * kW) | leaning(n - 4 * kW));
    if ((m[0] | m[1] | m[2] | m[3]) != 0) break;
  }
  for (; n > 0; n -= kW) {
    const Mask m = leaning(n - kW);
    if ((m[0] | m[1] | m[2] | m[3]) == 0) continue;
    for (std::size_t l = kW; l-- > 0;)
      if (m[l] != 0) return n - kW + l + 1;
  }
  return 0;
}

PELMO_ROWS_CLONES
std::size_t take_group(double* __restrict s, double* __restrict q, double* __restrict centre, std::size_t n,
                       const GroupSums& g, bool all) {
  const double c0 = g.centre;
  if (all) {
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = g.pre_s[i] + g.suf_s[i];
      q[i] = g.pre_q[i] + g.suf_q[i];
      centre[i] = c0;
    }
    return n;
  }
  std::size_t i = 0;
  Mask taken{};
  for (; i + kW <= n; i += kW) {
    const V c = load(centre + i);
    const auto marked = c != c;
    const V gs = load(g.pre_s + i) + load(g.suf_s + i);
    const V gq = load(g.pre_q + i) + load(g.suf_q + i);
    put(s + i, marked ? gs : load(s + i));
    put(q + i, marked ? gq : load(q + i));
    put(centre + i, marked ? V{} + c0 : c);
    taken -= marked;
  }
  std::size_t count = static_cast<std::size_t>(taken[0] + taken[1] + taken[2] + taken[3]);
  for (; i < n; ++i) {
    if (centre[i] == centre[i]) continue;
    s[i] = g.pre_s[i] + g.suf_s[i];
    q[i] = g.pre_q[i] + g.suf_q[i];
    centre[i] = c0;
    ++count;
  }
  return count;
}

}  // namespace pelmo::compute::blocks
