// The leaf kernels of the pairwise sums. Each lane is one chain of additions
// in row order, so the lanes run side by side in vector registers; on x86-64
// an AVX2 copy is chosen at load time where the processor has it (the same
// additions and products, so the same bits as the plain copy).

#include "core/pairwise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/rescale.h"

// The vectors below never cross a call: every function that takes or returns
// one is inlined, so the note that their calling convention depends on the
// instruction set (reported at the end of the file) does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace pelmo::core::pairwise {

namespace {

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PELMO_PAIRWISE_CLONES \
  __attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
#define PELMO_PAIRWISE_CLONES
#endif

// Eight lanes as two vectors of four: lanes 0-3 and 4-7. (GCC's vector
// extension: the compiler keeps the loops to the lanes' arithmetic, which the
// selects of the missing rows would otherwise keep it from vectorising.)
using V4 = double __attribute__((vector_size(32)));
using M4 = std::int64_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V4 load(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline V4 splat(double x) { return V4{x, x, x, x}; }
[[gnu::always_inline]] inline void store(double* out, V4 a, V4 b) {
  std::memcpy(out, &a, sizeof a);
  std::memcpy(out + 4, &b, sizeof b);
}
// a where it is not NaN, else `other`.
[[gnu::always_inline]] inline V4 present_or(V4 a, V4 other) {
  const M4 present = a == a;
  return present ? a : other;
}
// 1 where a is not NaN (infinities count), else 0.
[[gnu::always_inline]] inline V4 counted(V4 a, V4 one, V4 zero) {
  const M4 present = a == a;
  return present ? one : zero;
}
[[gnu::always_inline]] inline V4 smaller(V4 a, V4 b) { return a < b ? a : b; }  // b where a is NaN
[[gnu::always_inline]] inline V4 larger(V4 a, V4 b) { return a > b ? a : b; }

// One leaf of pass one: the sum and the count of the present values (the
// count in doubles, exact below 2^53); the extremes run on in lo and hi
// (order-free, a NaN passed over).
PELMO_PAIRWISE_CLONES void first_block(First& f, const double* x, std::size_t m) {
  V4 lo0 = splat(f.lo), lo1 = lo0, hi0 = splat(f.hi), hi1 = hi0;
  const V4 zero = splat(0.0), neg0 = splat(-0.0), one = splat(1.0);
  for (std::size_t start = 0; start < m; start += kLeaf) {
    const std::size_t lm = std::min(kLeaf, m - start);
    const double* v = x + start;
    V4 s0 = neg0, s1 = neg0, c0 = zero, c1 = zero;
    std::size_t t = 0;
    for (; t + kLanes <= lm; t += kLanes) {
      const V4 a0 = load(v + t), a1 = load(v + t + 4);
      s0 += present_or(a0, neg0);
      s1 += present_or(a1, neg0);
      c0 += counted(a0, one, zero);
      c1 += counted(a1, one, zero);
      lo0 = smaller(a0, lo0), lo1 = smaller(a1, lo1);
      hi0 = larger(a0, hi0), hi1 = larger(a1, hi1);
    }
    double s[kLanes], c[kLanes];
    store(s, s0, s1);
    store(c, c0, c1);
    for (std::size_t l = 0; t + l < lm; ++l) {
      const double a = v[t + l];
      s[l] += a == a ? a : -0.0;
      c[l] += a == a ? 1.0 : 0.0;
      f.lo = a < f.lo ? a : f.lo;
      f.hi = a > f.hi ? a : f.hi;
    }
    f.sum.add(fold(s));
    f.n += static_cast<std::size_t>(fold(c));
  }
  double lo[kLanes], hi[kLanes];
  store(lo, lo0, lo1);
  store(hi, hi0, hi1);
  for (std::size_t l = 0; l < kLanes; ++l) {
    f.lo = lo[l] < f.lo ? lo[l] : f.lo;
    f.hi = hi[l] > f.hi ? hi[l] : f.hi;
  }
}

[[gnu::always_inline]] inline double deviation(double x, double mean) { return x != x ? -0.0 : x - mean; }
[[gnu::always_inline]] inline V4 deviation(V4 x, V4 mean) {
  const M4 present = x == x;  // a NaN deviation of a present value (inf - inf) stays
  return present ? x - mean : splat(-0.0);
}

PELMO_PAIRWISE_CLONES void second_block(Second& f, const double* x, std::size_t m, double mean) {
  const V4 mu = splat(mean), neg0 = splat(-0.0);
  for (std::size_t start = 0; start < m; start += kLeaf) {
    const std::size_t lm = std::min(kLeaf, m - start);
    const double* v = x + start;
    V4 s0 = neg0, s1 = neg0, q0 = neg0, q1 = neg0;
    std::size_t t = 0;
    for (; t + kLanes <= lm; t += kLanes) {
      const V4 d0 = deviation(load(v + t), mu), d1 = deviation(load(v + t + 4), mu);
      s0 += d0;
      s1 += d1;
      q0 += d0 * d0;
      q1 += d1 * d1;
    }
    double s1l[kLanes], s2l[kLanes];
    store(s1l, s0, s1);
    store(s2l, q0, q1);
    for (std::size_t l = 0; t + l < lm; ++l) {
      const double d = deviation(v[t + l], mean);
      s1l[l] += d;
      s2l[l] += d * d;
    }
    f.d.add(fold(s1l));
    f.dd.add(fold(s2l));
  }
}

// Pass one over pairs: each series over the rows where both are present.
// The extremes in four lanes (order-free), so that the accumulators fit the
// vector registers.
PELMO_PAIRWISE_CLONES void pair_first_block(First& fx, First& fy, const double* x, const double* y,
                                            std::size_t m) {
  V4 lox = splat(fx.lo), hix = splat(fx.hi), loy = splat(fy.lo), hiy = splat(fy.hi);
  const V4 zero = splat(0.0), neg0 = splat(-0.0), one = splat(1.0);
  const V4 nan = splat(std::numeric_limits<double>::quiet_NaN());
  for (std::size_t start = 0; start < m; start += kLeaf) {
    const std::size_t lm = std::min(kLeaf, m - start);
    const double* u = x + start;
    const double* v = y + start;
    V4 sx0 = neg0, sx1 = neg0, sy0 = neg0, sy1 = neg0, c0 = zero, c1 = zero;
    std::size_t t = 0;
    for (; t + kLanes <= lm; t += kLanes) {
      const V4 a0 = load(u + t), a1 = load(u + t + 4), b0 = load(v + t), b1 = load(v + t + 4);
      const M4 both0 = (a0 == a0) & (b0 == b0), both1 = (a1 == a1) & (b1 == b1);
      sx0 += both0 ? a0 : neg0;
      sx1 += both1 ? a1 : neg0;
      sy0 += both0 ? b0 : neg0;
      sy1 += both1 ? b1 : neg0;
      c0 += both0 ? one : zero;
      c1 += both1 ? one : zero;
      const V4 ta0 = both0 ? a0 : nan, ta1 = both1 ? a1 : nan, tb0 = both0 ? b0 : nan, tb1 = both1 ? b1 : nan;
      lox = smaller(ta1, smaller(ta0, lox));
      hix = larger(ta1, larger(ta0, hix));
      loy = smaller(tb1, smaller(tb0, loy));
      hiy = larger(tb1, larger(tb0, hiy));
    }
    double sx[kLanes], sy[kLanes], c[kLanes];
    store(sx, sx0, sx1);
    store(sy, sy0, sy1);
    store(c, c0, c1);
    for (std::size_t l = 0; t + l < lm; ++l) {
      const double a = u[t + l], b = v[t + l];
      if (a != a || b != b) continue;
      sx[l] += a;
      sy[l] += b;
      c[l] += 1.0;
      fx.lo = a < fx.lo ? a : fx.lo;
      fx.hi = a > fx.hi ? a : fx.hi;
      fy.lo = b < fy.lo ? b : fy.lo;
      fy.hi = b > fy.hi ? b : fy.hi;
    }
    fx.sum.add(fold(sx));
    fy.sum.add(fold(sy));
    const auto n = static_cast<std::size_t>(fold(c));
    fx.n += n;
    fy.n += n;
  }
  double lo[4], hi[4];
  std::memcpy(lo, &lox, sizeof lo);
  std::memcpy(hi, &hix, sizeof hi);
  for (std::size_t l = 0; l < 4; ++l) {
    fx.lo = lo[l] < fx.lo ? lo[l] : fx.lo;
    fx.hi = hi[l] > fx.hi ? hi[l] : fx.hi;
  }
  std::memcpy(lo, &loy, sizeof lo);
  std::memcpy(hi, &hiy, sizeof hi);
  for (std::size_t l = 0; l < 4; ++l) {
    fy.lo = lo[l] < fy.lo ? lo[l] : fy.lo;
    fy.hi = hi[l] > fy.hi ? hi[l] : fy.hi;
  }
}

// Pass two over pairs: the deviations where both are present, 0 elsewhere.
PELMO_PAIRWISE_CLONES void pair_second_block(PairSecond& f, const double* x, const double* y, std::size_t m,
                                             double mx, double my) {
  const V4 mux = splat(mx), muy = splat(my), neg0 = splat(-0.0);
  for (std::size_t start = 0; start < m; start += kLeaf) {
    const std::size_t lm = std::min(kLeaf, m - start);
    const double* u = x + start;
    const double* v = y + start;
    V4 sx0 = neg0, sx1 = neg0, sy0 = neg0, sy1 = neg0, sxy0 = neg0, sxy1 = neg0;
    V4 sxx0 = neg0, sxx1 = neg0, syy0 = neg0, syy1 = neg0;
    std::size_t t = 0;
    for (; t + kLanes <= lm; t += kLanes) {
      const V4 a0 = load(u + t), a1 = load(u + t + 4), b0 = load(v + t), b1 = load(v + t + 4);
      const M4 both0 = (a0 == a0) & (b0 == b0), both1 = (a1 == a1) & (b1 == b1);
      const V4 dx0 = both0 ? a0 - mux : neg0, dx1 = both1 ? a1 - mux : neg0;
      const V4 dy0 = both0 ? b0 - muy : neg0, dy1 = both1 ? b1 - muy : neg0;
      sx0 += dx0;
      sx1 += dx1;
      sy0 += dy0;
      sy1 += dy1;
      sxy0 += dx0 * dy0;
      sxy1 += dx1 * dy1;
      sxx0 += dx0 * dx0;
      sxx1 += dx1 * dx1;
      syy0 += dy0 * dy0;
      syy1 += dy1 * dy1;
    }
    double sx[kLanes], sy[kLanes], sxy[kLanes], sxx[kLanes], syy[kLanes];
    store(sx, sx0, sx1);
    store(sy, sy0, sy1);
    store(sxy, sxy0, sxy1);
    store(sxx, sxx0, sxx1);
    store(syy, syy0, syy1);
    for (std::size_t l = 0; t + l < lm; ++l) {
      const double a = u[t + l], b = v[t + l];
      const bool both = a == a && b == b;
      const double dx = both ? a - mx : -0.0, dy = both ? b - my : -0.0;
      sx[l] += dx;
      sy[l] += dy;
      sxy[l] += dx * dy;
      sxx[l] += dx * dx;
      syy[l] += dy * dy;
    }
    f.x.add(fold(sx));
    f.y.add(fold(sy));
    f.xy.add(fold(sxy));
    f.xx.add(fold(sxx));
    f.yy.add(fold(syy));
  }
}

PELMO_PAIRWISE_CLONES void deviations_block(const double* x, std::size_t m, double mean, double* d) {
  const V4 mu = splat(mean);
  std::size_t t = 0;
  for (; t + 4 <= m; t += 4) {
    const V4 v = deviation(load(x + t), mu);
    std::memcpy(d + t, &v, sizeof v);
  }
  for (; t < m; ++t) d[t] = deviation(x[t], mean);
}

PELMO_PAIRWISE_CLONES void scaled_deviations_block(const double* x, std::size_t m, double mean, double scale,
                                                   double* d) {
  const V4 mu = splat(mean), by = splat(scale);
  std::size_t t = 0;
  for (; t + 4 <= m; t += 4) {
    const V4 v = deviation(load(x + t), mu) * by;
    std::memcpy(d + t, &v, sizeof v);
  }
  for (; t < m; ++t) d[t] = deviation(x[t], mean) * scale;
}

PELMO_PAIRWISE_CLONES void sum_block(Cascade& sum, const double* d, std::size_t m) {
  for (std::size_t s = 0; s < m; s += kLeaf) sum.add(leaf_sum(d + s, std::min(kLeaf, m - s)));
}

PELMO_PAIRWISE_CLONES void dot_block(Cascade& sum, const double* a, const double* b, std::size_t m) {
  for (std::size_t s = 0; s < m; s += kLeaf) sum.add(leaf_dot(a + s, b + s, std::min(kLeaf, m - s)));
}

// Four leaf dots of a with b, b + stride, b + 2 stride and b + 3 stride
// (lm <= kLeaf rows): a's rows are loaded once for the four. Each is
// leaf_dot's lanes and fold.
[[gnu::always_inline]] inline void leaf_dot4(const double* a, const double* b, std::size_t stride, std::size_t lm,
                                             double* out) {
  const V4 neg0 = splat(-0.0);
  V4 s[4][2] = {{neg0, neg0}, {neg0, neg0}, {neg0, neg0}, {neg0, neg0}};
  std::size_t t = 0;
  for (; t + kLanes <= lm; t += kLanes) {
    const V4 a0 = load(a + t), a1 = load(a + t + 4);
    for (std::size_t i = 0; i < 4; ++i) {
      s[i][0] += a0 * load(b + i * stride + t);
      s[i][1] += a1 * load(b + i * stride + t + 4);
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    double lanes[kLanes];
    store(lanes, s[i][0], s[i][1]);
    const double* bi = b + i * stride;
    for (std::size_t l = 0; t + l < lm; ++l) lanes[l] += a[t + l] * bi[t + l];
    out[i] = fold(lanes);
  }
}

PELMO_PAIRWISE_CLONES void dot_in_step_block(const double* a, const double* b, std::size_t count, std::size_t stride,
                                             std::size_t m, std::uint64_t leaves, double* parts,
                                             std::size_t nparts) {
  std::size_t t = 0;
  for (; t + 4 <= count; t += 4) {
    double* p = parts + t * nparts;
    for (std::size_t s = 0, j = 0; s < m; s += kLeaf, ++j) {
      double leaf[4];
      leaf_dot4(a + s, b + t * stride + s, stride, std::min(kLeaf, m - s), leaf);
      for (std::size_t i = 0; i < 4; ++i) carry_leaf(p + i * nparts, leaves + j, leaf[i]);
    }
  }
  for (; t < count; ++t)
    for (std::size_t s = 0, j = 0; s < m; s += kLeaf, ++j)
      carry_leaf(parts + t * nparts, leaves + j, leaf_dot(a + s, b + t * stride + s, std::min(kLeaf, m - s)));
}

}  // namespace

void First::block(const double* x, std::size_t m) { first_block(*this, x, m); }

void Second::block(const double* x, std::size_t m, double mean) { second_block(*this, x, m, mean); }

void pair_first(First& fx, First& fy, const double* x, const double* y, std::size_t m) {
  pair_first_block(fx, fy, x, y, m);
}

void PairSecond::block(const double* x, const double* y, std::size_t m, double mx, double my) {
  pair_second_block(*this, x, y, m, mx, my);
}

void deviations(const double* x, std::size_t m, double mean, double* d) { deviations_block(x, m, mean, d); }

void scaled_deviations(const double* x, std::size_t m, double mean, int e, double* d) {
  if (e >= -1000 && e <= 1000) {
    // 2^-e is a normal double: the product rounds as the scaling does.
    scaled_deviations_block(x, m, mean, std::ldexp(1.0, -e), d);
    return;
  }
  for (std::size_t t = 0; t < m; ++t) d[t] = x[t] != x[t] ? -0.0 : rescale::scaled(x[t] - mean, e);
}

void add_leaves(Cascade& sum, const double* d, std::size_t m) { sum_block(sum, d, m); }

void add_dot_leaves(Cascade& sum, const double* a, const double* b, std::size_t m) { dot_block(sum, a, b, m); }

void add_dot_leaves_in_step(const double* a, const double* b, std::size_t count, std::size_t stride, std::size_t m,
                            std::uint64_t leaves, double* parts, std::size_t nparts) {
  dot_in_step_block(a, b, count, stride, m, leaves, parts, nparts);
}

}  // namespace pelmo::core::pairwise
