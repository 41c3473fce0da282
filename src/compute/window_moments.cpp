// Moment statistics (var, std, sem, dev, skew, kurt, cov, corr).
//
// Each row's statistic comes from its own window's present values alone, in
// two passes (the mean, then sums over the deviations, each sum in row order
// from -0.0), so a row's value never depends on rows outside its window: a
// tail recomputed from a slice matches the whole-series result bit for bit.
//
// A window whose present values are all equal takes its first value as the
// mean: the summed mean of k copies of a value need not round back to it
// (three times 0.1 does not), and the tiny deviations left would give a
// window without spread a variance above 0 and a skewness of about -2.45.
//
// Recomputing every row costs O(window) per row, which for a window that
// never loses a row (expanding, or not shorter than the input) is quadratic.
// Past kExactExpandingRows rows such a window is folded up row by row instead:
// mergeable moment summaries (count, mean, central sums), merged and never
// subtracted, so the sums stay sums of non-negative terms.
#include <array>
#include <bit>
#include <algorithm>
#include <cmath>

#include "compute/window.h"
#include "compute/window_internal.h"

namespace pelmo::compute::window {

using detail::gate;
using detail::kNaN;

namespace {

// Count, mean and central moment sums of a set of finite values, up to order
// kOrder (2, 3 or 4), plus the number of infinities seen (they poison every
// moment, so they are only counted).
template <int kOrder>
struct Moments {
  double n = 0.0;
  double mean = 0.0;
  double m2 = 0.0;
  double m3 = 0.0;
  double m4 = 0.0;
  std::uint64_t nonfinite = 0;

  static Moments of(double x) {
    Moments r;
    if (std::isnan(x)) return r;
    if (std::isinf(x)) {
      r.nonfinite = 1;
      return r;
    }
    r.n = 1.0;
    r.mean = x;
    return r;
  }

  std::uint64_t present() const { return static_cast<std::uint64_t>(n) + nonfinite; }

  // Pairwise update of the central sums (equal means merge exactly, so a window
  // of equal values has sums of exactly zero).
  static Moments merge(const Moments& a, const Moments& b) {
    if (b.n == 0.0) {
      Moments r = a;
      r.nonfinite += b.nonfinite;
      return r;
    }
    if (a.n == 0.0) {
      Moments r = b;
      r.nonfinite += a.nonfinite;
      return r;
    }
    Moments r;
    r.nonfinite = a.nonfinite + b.nonfinite;
    const double na = a.n, nb = b.n;
    const double n = na + nb;
    const double delta = b.mean - a.mean;
    const double dn = delta / n;
    const double nab = na * nb;
    r.n = n;
    r.mean = a.mean + nb * dn;
    r.m2 = a.m2 + b.m2 + delta * dn * nab;
    if constexpr (kOrder >= 3) {
      r.m3 = a.m3 + b.m3 + delta * dn * dn * nab * (na - nb) + 3.0 * dn * (na * b.m2 - nb * a.m2);
    }
    if constexpr (kOrder >= 4) {
      r.m4 = a.m4 + b.m4 + delta * dn * dn * dn * nab * (na * na - nab + nb * nb) +
             6.0 * dn * dn * (na * na * b.m2 + nb * nb * a.m2) + 4.0 * dn * (na * b.m3 - nb * a.m3);
    }
    return r;
  }
};

// The same for pairs of values: both means, both sums of squares and the sum
// of co-deviations. A pair counts only when both values are present.
struct CoMoments {
  double n = 0.0;
  double mean_x = 0.0, mean_y = 0.0;
  double m2x = 0.0, m2y = 0.0, c = 0.0;
  std::uint64_t nonfinite = 0;

  static CoMoments of(double x, double y) {
    CoMoments r;
    if (std::isnan(x) || std::isnan(y)) return r;
    if (std::isinf(x) || std::isinf(y)) {
      r.nonfinite = 1;
      return r;
    }
    r.n = 1.0;
    r.mean_x = x;
    r.mean_y = y;
    return r;
  }

  std::uint64_t present() const { return static_cast<std::uint64_t>(n) + nonfinite; }

  static CoMoments merge(const CoMoments& a, const CoMoments& b) {
    if (b.n == 0.0) {
      CoMoments r = a;
      r.nonfinite += b.nonfinite;
      return r;
    }
    if (a.n == 0.0) {
      CoMoments r = b;
      r.nonfinite += a.nonfinite;
      return r;
    }
    CoMoments r;
    r.nonfinite = a.nonfinite + b.nonfinite;
    const double n = a.n + b.n;
    const double dx = b.mean_x - a.mean_x;
    const double dy = b.mean_y - a.mean_y;
    const double f = a.n * b.n / n;
    r.n = n;
    r.mean_x = a.mean_x + dx * (b.n / n);
    r.mean_y = a.mean_y + dy * (b.n / n);
    // Written alike so that x == y gives c == m2x bit for bit.
    r.m2x = a.m2x + b.m2x + dx * dx * f;
    r.m2y = a.m2y + b.m2y + dy * dy * f;
    r.c = a.c + b.c + dx * dy * f;
    return r;
  }
};

// Rows up to which a window that never loses a row is still recomputed per
// row (about 8e6 terms per pass at the limit).
constexpr std::size_t kExactExpandingRows = 4096;

bool folds(std::uint64_t window, std::size_t n) { return window >= n && n > kExactExpandingRows; }

// --- Per-window recomputation, several rows at a time --------------------------
//
// Each sum of a row is one chain of dependent additions, so taken a row at a
// time the work waits on the latency of every addition. Rows are taken
// kLanes at a time instead, as kLanes independent chains, each adding exactly
// its own window's terms in row order, as the row on its own would.
//
// The present values are first gathered in row order into one scratch buffer
// (missing rows dropped), so a window is a range of it. The windows of
// consecutive rows share most of their values: that common part is added to
// all lanes at once, two lanes per SSE2 register; the few values before and
// after it are added lane by lane.

constexpr std::size_t kLanes = 8;
using V2 = double __attribute__((vector_size(16)));
using M2 = decltype(V2{} < V2{});
constexpr std::size_t kVecs = kLanes / 2;

inline V2 splat(double x) { return V2{x, x}; }

// |d|: the sign bit cleared, as std::fabs does.
inline V2 abs_of(V2 d) {
  constexpr auto magnitude = static_cast<long>(~(std::uint64_t{1} << 63));
  return std::bit_cast<V2>(std::bit_cast<M2>(d) & M2{magnitude, magnitude});
}
inline double abs_of(double d) { return std::fabs(d); }

// A lane's parameter (its mean) alone, or a register's two lanes.
struct One {
  std::size_t j;
};
struct Two {
  std::size_t p;
};
inline double pick(const double (&v)[kLanes], One l) { return v[l.j]; }
inline V2 pick(const double (&v)[kLanes], Two l) { return V2{v[2 * l.p], v[2 * l.p + 1]}; }
inline double spread(double x, One) { return x; }
inline V2 spread(double x, Two) { return splat(x); }

// The windows of kLanes consecutive rows as ranges [lo, hi) of the gathered
// values. Neither end decreases from one lane to the next, and each grows by
// at most one, so the values outside the part common to every lane,
// [mid_lo, mid_hi), are at most kLanes - 1 on either side.
struct Lanes {
  std::size_t lo[kLanes];
  std::size_t hi[kLanes];
};

// For every lane j, kSums sums from -0.0 over its range in order: term(q, One{j})
// gives the kSums terms of gathered value q for lane j, term(q, Two{p}) those
// for lanes 2p and 2p + 1 as registers. The lane's chain runs through the
// values before the common part one by one, then through the common part in
// its register, then through the values after it one by one.
template <std::size_t kSums, class Term>
[[gnu::always_inline]] inline void lane_sums(const Lanes& ln, Term term, double (&acc)[kSums][kLanes]) {
  std::size_t mid_lo = ln.lo[kLanes - 1], mid_hi = ln.hi[0];
  const bool common = mid_lo < mid_hi;
  if (!common) mid_lo = mid_hi = ln.hi[kLanes - 1];
  for (std::size_t j = 0; j < kLanes; ++j) {
    for (std::size_t s = 0; s < kSums; ++s) acc[s][j] = -0.0;
    const std::size_t end = std::min(ln.hi[j], mid_lo);
    for (std::size_t q = ln.lo[j]; q < end; ++q) {
      const auto t = term(q, One{j});
      for (std::size_t s = 0; s < kSums; ++s) acc[s][j] += t[s];
    }
  }
  if (!common) return;
  V2 v[kSums][kVecs];
#pragma GCC unroll 8
  for (std::size_t p = 0; p < kVecs; ++p) {
#pragma GCC unroll 8
    for (std::size_t s = 0; s < kSums; ++s) v[s][p] = V2{acc[s][2 * p], acc[s][2 * p + 1]};
  }
  for (std::size_t q = mid_lo; q < mid_hi; ++q) {
#pragma GCC unroll 8
    for (std::size_t p = 0; p < kVecs; ++p) {
      const auto t = term(q, Two{p});
#pragma GCC unroll 8
      for (std::size_t s = 0; s < kSums; ++s) v[s][p] += t[s];
    }
  }
#pragma GCC unroll 8
  for (std::size_t p = 0; p < kVecs; ++p) {
#pragma GCC unroll 8
    for (std::size_t s = 0; s < kSums; ++s) {
      acc[s][2 * p] = v[s][p][0];
      acc[s][2 * p + 1] = v[s][p][1];
    }
  }
  for (std::size_t j = 0; j < kLanes; ++j) {
    for (std::size_t q = mid_hi; q < ln.hi[j]; ++q) {
      const auto t = term(q, One{j});
      for (std::size_t s = 0; s < kSums; ++s) acc[s][j] += t[s];
    }
  }
}

// The present values of the windows of the rows still to come, in row order;
// for cov and corr the complete pairs, x and y side by side (kWidth 2). The
// values before the current window are dropped now and then by moving the
// live ones to the front, so the buffer holds about two windows.
template <std::size_t kWidth>
struct Gathered {
  std::size_t cap;            // entries the buffer holds
  core::RowVec<double> buf;
  std::size_t base = 0;       // entry number of buf's first entry
  std::size_t end = 0;        // entries gathered so far
  std::size_t left = 0;       // entries that have left the window
  // The last entry number whose value differs from the entry before, per
  // component, and the last entry's values.
  std::size_t change[kWidth] = {};
  double prev[kWidth] = {};

  Gathered(std::uint64_t window, std::size_t n)
      : cap(std::min(2 * detail::window_capacity(window, n), n) + kLanes), buf(kWidth * cap) {}

  // Room for one block's entries. The live entries are those of the previous
  // row's window, at most min(window, n).
  void make_room() {
    if (end - base + kLanes <= cap) return;
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(kWidth * (left - base)),
              buf.begin() + static_cast<std::ptrdiff_t>(kWidth * (end - base)), buf.begin());
    base = left;
  }

  void push(const double (&x)[kWidth]) {
    double* at = buf.data() + kWidth * (end - base);
    for (std::size_t c = 0; c < kWidth; ++c) {
      if (end != 0 && x[c] != prev[c]) change[c] = end;
      prev[c] = x[c];
      at[c] = x[c];
    }
    ++end;
  }
};

// The window mean of the gathered values xs[stride * q] for q in [lo, hi):
// their common value when all are equal, else their sum over the count.
inline double window_mean(const double* xs, std::size_t stride, std::size_t lo, std::size_t hi, bool all_equal,
                          double sum) {
  if (hi == lo) return 0.0;  // an empty window gets no value
  if (all_equal) return xs[stride * lo];
  return sum / static_cast<double>(hi - lo);
}

enum class Stat { Var, Std, Sem, Dev, Skew, Kurt };

// The statistic of a window of k >= 1 values from its deviation sums: s2 the
// sum of d*d (of |d| for Dev), s_hi the sum of d*(d*d) (Skew) or of
// (d*d)*(d*d) (Kurt).
template <Stat kStat>
double moment_of(std::size_t k, std::uint64_t ddof, double s2, double s_hi) {
  const double kf = static_cast<double>(k);
  if constexpr (kStat == Stat::Var || kStat == Stat::Std || kStat == Stat::Sem) {
    if (k <= ddof) return kNaN;
    const double var = s2 / static_cast<double>(k - ddof);
    if constexpr (kStat == Stat::Var) return var;
    if constexpr (kStat == Stat::Std) return std::sqrt(var);
    if constexpr (kStat == Stat::Sem) return std::sqrt(var / kf);
  } else if constexpr (kStat == Stat::Dev) {
    return s2 / kf;
  } else if constexpr (kStat == Stat::Skew) {
    if (k < 3) return kNaN;
    const double m2 = s2 / kf;
    const double m3 = s_hi / kf;
    if (!(m2 > 0.0)) return kNaN;
    return (std::sqrt((kf - 1.0) * kf) / (kf - 2.0)) * m3 / std::pow(m2, 1.5);
  } else {
    if (k < 4) return kNaN;
    const double m2 = s2 / kf;
    const double m4 = s_hi / kf;
    if (!(m2 > 0.0)) return kNaN;
    return (kf - 1.0) * ((kf + 1.0) * m4 / (m2 * m2) - 3.0 * (kf - 1.0)) / ((kf - 2.0) * (kf - 3.0));
  }
}

template <Stat kStat>
core::RowVec<double> moment_exact(std::span<const double> v, std::uint64_t window, std::uint64_t min_periods,
                                 std::uint64_t ddof) {
  constexpr std::size_t kSums = kStat == Stat::Skew || kStat == Stat::Kurt ? 2 : 1;
  const std::size_t n = v.size();
  core::RowVec<double> out(n, kNaN);
  if (window == 0 || n == 0) return out;
  const std::uint64_t g = gate(min_periods);
  Gathered<1> ga(window, n);
  for (std::size_t i0 = 0; i0 < n; i0 += kLanes) {
    const std::size_t rows = std::min(kLanes, n - i0);
    ga.make_room();
    Lanes ln;  // relative to ga.base
    bool all_equal[kLanes];
    bool wanted = false;
    // Lanes past the last row repeat the last row's window.
    for (std::size_t j = 0; j < kLanes; ++j) {
      if (j < rows) {
        const std::size_t i = i0 + j;
        if (i >= window && !std::isnan(v[i - window])) ++ga.left;
        const double x = v[i];
        if (!std::isnan(x)) ga.push({x});
        wanted = wanted || ga.end - ga.left >= g;
      }
      ln.lo[j] = ga.left - ga.base;
      ln.hi[j] = ga.end - ga.base;
      // No change of value after the window's first entry.
      all_equal[j] = ga.change[0] <= ga.left;
    }
    if (!wanted) continue;
    const double* data = ga.buf.data();
    double sums[1][kLanes];
    lane_sums<1>(ln, [&](std::size_t q, auto l) { return std::array{spread(data[q], l)}; }, sums);
    double m[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) m[j] = window_mean(data, 1, ln.lo[j], ln.hi[j], all_equal[j], sums[0][j]);
    double dev[kSums][kLanes];
    lane_sums<kSums>(
        ln,
        [&](std::size_t q, auto l) {
          const auto d = spread(data[q], l) - pick(m, l);
          if constexpr (kStat == Stat::Dev) {
            return std::array{abs_of(d)};
          } else if constexpr (kStat == Stat::Skew) {
            const auto d2 = d * d;
            return std::array{d2, d * d2};
          } else if constexpr (kStat == Stat::Kurt) {
            const auto d2 = d * d;
            return std::array{d2, d2 * d2};
          } else {
            return std::array{d * d};
          }
        },
        dev);
    for (std::size_t j = 0; j < rows; ++j) {
      const std::size_t k = ln.hi[j] - ln.lo[j];
      if (k < g) continue;
      out[i0 + j] = moment_of<kStat>(k, ddof, dev[0][j], dev[kSums - 1][j]);
    }
  }
  return out;
}

// The folded form for a window that never loses a row.
template <Stat kStat>
core::RowVec<double> moment_folded(std::span<const double> v, std::uint64_t min_periods, std::uint64_t ddof) {
  constexpr int kOrder = kStat == Stat::Kurt ? 4 : kStat == Stat::Skew ? 3 : 2;
  using M = Moments<kOrder>;
  const std::size_t n = v.size();
  core::RowVec<double> out(n, kNaN);
  const std::uint64_t g = gate(min_periods);
  M s;
  for (std::size_t i = 0; i < n; ++i) {
    s = M::merge(s, M::of(v[i]));
    const std::uint64_t k = s.present();
    // An infinity leaves every deviation undefined.
    if (k < g || s.nonfinite != 0) continue;
    const double kf = s.n;
    if constexpr (kStat == Stat::Var || kStat == Stat::Std || kStat == Stat::Sem) {
      if (k <= ddof) continue;
      const double var = s.m2 / static_cast<double>(k - ddof);
      if constexpr (kStat == Stat::Var) out[i] = var;
      if constexpr (kStat == Stat::Std) out[i] = std::sqrt(var);
      if constexpr (kStat == Stat::Sem) out[i] = std::sqrt(var / kf);
    } else if constexpr (kStat == Stat::Skew) {
      if (k < 3) continue;
      const double m2 = s.m2 / kf;
      const double m3 = s.m3 / kf;
      if (!(m2 > 0.0)) continue;
      out[i] = (std::sqrt((kf - 1.0) * kf) / (kf - 2.0)) * m3 / std::pow(m2, 1.5);
    } else {
      if (k < 4) continue;
      const double m2 = s.m2 / kf;
      const double m4 = s.m4 / kf;
      if (!(m2 > 0.0)) continue;
      out[i] = (kf - 1.0) * ((kf + 1.0) * m4 / (m2 * m2) - 3.0 * (kf - 1.0)) / ((kf - 2.0) * (kf - 3.0));
    }
  }
  return out;
}

template <Stat kStat>
core::RowVec<double> moment_stat(std::span<const double> v, std::uint64_t window, std::uint64_t min_periods,
                                std::uint64_t ddof) {
  if (folds(window, v.size())) {
    if constexpr (kStat == Stat::Dev) {
      return detail::dev_growing(v, min_periods);
    } else {
      return moment_folded<kStat>(v, min_periods, ddof);
    }
  }
  return moment_exact<kStat>(v, window, min_periods, ddof);
}

// The pair statistic of a window of k >= 1 complete pairs from its sums of
// co-deviations and (for corr) squared deviations.
template <bool kCorr>
double co_stat_of(std::size_t k, std::uint64_t ddof, double sxy, double sxx, double syy) {
  if constexpr (!kCorr) {
    if (k <= ddof) return kNaN;
    return sxy / static_cast<double>(k - ddof);
  } else {
    if (k < 2) return kNaN;
    const double d = static_cast<double>(k) - 1.0;
    const double vx = sxx / d;
    const double vy = syy / d;
    if (!(vx > 0.0 && vy > 0.0)) return kNaN;
    return (sxy / d) / (std::sqrt(vx) * std::sqrt(vy));
  }
}

template <bool kCorr>
core::RowVec<double> co_exact(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                             std::uint64_t min_periods, std::uint64_t ddof) {
  constexpr std::size_t kSums = kCorr ? 3 : 1;
  const std::size_t n = x.size();
  core::RowVec<double> out(n, kNaN);
  if (window == 0 || n == 0) return out;
  const std::uint64_t g = gate(min_periods);
  const auto pair_at = [&](std::size_t r, double& a, double& b) {
    a = x[r];
    b = r < y.size() ? y[r] : kNaN;
    return !std::isnan(a) && !std::isnan(b);
  };
  Gathered<2> ga(window, n);
  for (std::size_t i0 = 0; i0 < n; i0 += kLanes) {
    const std::size_t rows = std::min(kLanes, n - i0);
    ga.make_room();
    Lanes ln;  // relative to ga.base
    bool x_equal[kLanes], y_equal[kLanes];
    bool wanted = false;
    for (std::size_t j = 0; j < kLanes; ++j) {
      if (j < rows) {
        const std::size_t i = i0 + j;
        double a, b;
        if (i >= window && pair_at(i - window, a, b)) ++ga.left;
        if (pair_at(i, a, b)) ga.push({a, b});
        wanted = wanted || ga.end - ga.left >= g;
      }
      ln.lo[j] = ga.left - ga.base;
      ln.hi[j] = ga.end - ga.base;
      x_equal[j] = ga.change[0] <= ga.left;
      y_equal[j] = ga.change[1] <= ga.left;
    }
    if (!wanted) continue;
    const double* xy = ga.buf.data();
    double sums[2][kLanes];
    lane_sums<2>(
        ln, [&](std::size_t q, auto l) { return std::array{spread(xy[2 * q], l), spread(xy[2 * q + 1], l)}; }, sums);
    double mx[kLanes], my[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) {
      mx[j] = window_mean(xy, 2, ln.lo[j], ln.hi[j], x_equal[j], sums[0][j]);
      my[j] = window_mean(xy + 1, 2, ln.lo[j], ln.hi[j], y_equal[j], sums[1][j]);
    }
    double dev[kSums][kLanes];
    lane_sums<kSums>(
        ln,
        [&](std::size_t q, auto l) {
          const auto dx = spread(xy[2 * q], l) - pick(mx, l);
          const auto dy = spread(xy[2 * q + 1], l) - pick(my, l);
          if constexpr (kCorr) {
            return std::array{dx * dy, dx * dx, dy * dy};
          } else {
            return std::array{dx * dy};
          }
        },
        dev);
    for (std::size_t j = 0; j < rows; ++j) {
      const std::size_t k = ln.hi[j] - ln.lo[j];
      if (k < g) continue;
      out[i0 + j] = co_stat_of<kCorr>(k, ddof, dev[0][j], dev[kSums == 3 ? 1 : 0][j], dev[kSums - 1][j]);
    }
  }
  return out;
}

template <bool kCorr>
core::RowVec<double> co_folded(std::span<const double> x, std::span<const double> y, std::uint64_t min_periods,
                              std::uint64_t ddof) {
  const std::size_t n = x.size();
  core::RowVec<double> out(n, kNaN);
  const std::uint64_t g = gate(min_periods);
  CoMoments s;
  for (std::size_t i = 0; i < n; ++i) {
    s = CoMoments::merge(s, CoMoments::of(x[i], i < y.size() ? y[i] : kNaN));
    const std::uint64_t k = s.present();
    if (k < g || s.nonfinite != 0) continue;
    if constexpr (kCorr) {
      if (k < 2) continue;
      const double d = s.n - 1.0;
      const double vx = s.m2x / d;
      const double vy = s.m2y / d;
      if (!(vx > 0.0 && vy > 0.0)) continue;
      out[i] = (s.c / d) / (std::sqrt(vx) * std::sqrt(vy));
    } else {
      if (k <= ddof) continue;
      out[i] = s.c / static_cast<double>(k - ddof);
    }
  }
  return out;
}

template <bool kCorr>
core::RowVec<double> co_stat(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                            std::uint64_t min_periods, std::uint64_t ddof) {
  if (folds(window, x.size())) return co_folded<kCorr>(x, y, min_periods, ddof);
  return co_exact<kCorr>(x, y, window, min_periods, ddof);
}


}  // namespace

core::RowVec<double> var(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                        std::uint64_t ddof) {
  return moment_stat<Stat::Var>(values, window, min_periods, ddof);
}

core::RowVec<double> std(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                        std::uint64_t ddof) {
  return moment_stat<Stat::Std>(values, window, min_periods, ddof);
}

core::RowVec<double> sem(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                        std::uint64_t ddof) {
  return moment_stat<Stat::Sem>(values, window, min_periods, ddof);
}

core::RowVec<double> dev(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  return moment_stat<Stat::Dev>(values, window, min_periods, 0);
}

core::RowVec<double> skew(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  return moment_stat<Stat::Skew>(values, window, min_periods, 0);
}

core::RowVec<double> kurt(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  return moment_stat<Stat::Kurt>(values, window, min_periods, 0);
}

core::RowVec<double> cov(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                        std::uint64_t min_periods, std::uint64_t ddof) {
  return co_stat<false>(x, y, window, min_periods, ddof);
}

core::RowVec<double> corr(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                         std::uint64_t min_periods) {
  return co_stat<true>(x, y, window, min_periods, 0);
}

}  // namespace pelmo::compute::window
