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

// Sum in row order from -0.0.
template <class F>
double sum_of(std::size_t k, F term) {
  double s = -0.0;
  for (std::size_t j = 0; j < k; ++j) s += term(j);
  return s;
}

// The window mean of xs[0..k): the summed mean, or the common value when all
// are equal.
double window_mean(const double* xs, std::size_t k, bool all_equal) {
  if (all_equal) return xs[0];
  return sum_of(k, [&](std::size_t j) { return xs[j]; }) / static_cast<double>(k);
}

enum class Stat { Var, Std, Sem, Dev, Skew, Kurt };

// The statistic of one window from its present values xs[0..k), k >= 1.
template <Stat kStat>
double stat_of(const double* xs, std::size_t k, bool all_equal, std::uint64_t ddof) {
  const double kf = static_cast<double>(k);
  if constexpr (kStat == Stat::Var || kStat == Stat::Std || kStat == Stat::Sem) {
    if (k <= ddof) return kNaN;
  } else if constexpr (kStat == Stat::Skew) {
    if (k < 3) return kNaN;
  } else if constexpr (kStat == Stat::Kurt) {
    if (k < 4) return kNaN;
  }
  const double m = window_mean(xs, k, all_equal);
  if constexpr (kStat == Stat::Dev) {
    return sum_of(k, [&](std::size_t j) { return std::fabs(xs[j] - m); }) / kf;
  } else {
    const double s2 = sum_of(k, [&](std::size_t j) {
      const double d = xs[j] - m;
      return d * d;
    });
    if constexpr (kStat == Stat::Var || kStat == Stat::Std || kStat == Stat::Sem) {
      const double var = s2 / static_cast<double>(k - ddof);
      if constexpr (kStat == Stat::Var) return var;
      if constexpr (kStat == Stat::Std) return std::sqrt(var);
      if constexpr (kStat == Stat::Sem) return std::sqrt(var / kf);
    } else if constexpr (kStat == Stat::Skew) {
      const double m2 = s2 / kf;
      const double m3 = sum_of(k, [&](std::size_t j) {
                          const double d = xs[j] - m;
                          return d * (d * d);
                        }) /
                        kf;
      if (!(m2 > 0.0)) return kNaN;
      return (std::sqrt((kf - 1.0) * kf) / (kf - 2.0)) * m3 / std::pow(m2, 1.5);
    } else {
      const double m2 = s2 / kf;
      const double m4 = sum_of(k, [&](std::size_t j) {
                          const double d = xs[j] - m;
                          return (d * d) * (d * d);
                        }) /
                        kf;
      if (!(m2 > 0.0)) return kNaN;
      return (kf - 1.0) * ((kf + 1.0) * m4 / (m2 * m2) - 3.0 * (kf - 1.0)) / ((kf - 2.0) * (kf - 3.0));
    }
  }
}

template <Stat kStat>
std::vector<double> moment_exact(std::span<const double> v, std::uint64_t window, std::uint64_t min_periods,
                                 std::uint64_t ddof) {
  const std::size_t n = v.size();
  std::vector<double> out(n, kNaN);
  if (window == 0 || n == 0) return out;
  const std::uint64_t g = gate(min_periods);
  std::vector<double> xs(detail::window_capacity(window, n));
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t k = 0;
    bool all_equal = true;
    for (std::size_t r = detail::window_start(i, window); r <= i; ++r) {
      const double x = v[r];
      if (std::isnan(x)) continue;
      if (k != 0 && x != xs[0]) all_equal = false;
      xs[k++] = x;
    }
    if (k < g) continue;
    out[i] = stat_of<kStat>(xs.data(), k, all_equal, ddof);
  }
  return out;
}

// The folded form for a window that never loses a row.
template <Stat kStat>
std::vector<double> moment_folded(std::span<const double> v, std::uint64_t min_periods, std::uint64_t ddof) {
  constexpr int kOrder = kStat == Stat::Kurt ? 4 : kStat == Stat::Skew ? 3 : 2;
  using M = Moments<kOrder>;
  const std::size_t n = v.size();
  std::vector<double> out(n, kNaN);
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
std::vector<double> moment_stat(std::span<const double> v, std::uint64_t window, std::uint64_t min_periods,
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

// The pair statistic of one window: xs and ys hold its complete pairs.
template <bool kCorr>
double co_stat_of(const double* xs, const double* ys, std::size_t k, bool x_equal, bool y_equal,
                  std::uint64_t ddof) {
  if constexpr (kCorr) {
    if (k < 2) return kNaN;
  } else {
    if (k <= ddof) return kNaN;
  }
  const double mx = window_mean(xs, k, x_equal);
  const double my = window_mean(ys, k, y_equal);
  const double sxy = sum_of(k, [&](std::size_t j) { return (xs[j] - mx) * (ys[j] - my); });
  if constexpr (!kCorr) {
    return sxy / static_cast<double>(k - ddof);
  } else {
    const double d = static_cast<double>(k) - 1.0;
    const double vx = sum_of(k, [&](std::size_t j) {
                        const double e = xs[j] - mx;
                        return e * e;
                      }) /
                      d;
    const double vy = sum_of(k, [&](std::size_t j) {
                        const double e = ys[j] - my;
                        return e * e;
                      }) /
                      d;
    if (!(vx > 0.0 && vy > 0.0)) return kNaN;
    return (sxy / d) / (std::sqrt(vx) * std::sqrt(vy));
  }
}

template <bool kCorr>
std::vector<double> co_exact(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                             std::uint64_t min_periods, std::uint64_t ddof) {
  const std::size_t n = x.size();
  std::vector<double> out(n, kNaN);
  if (window == 0 || n == 0) return out;
  const std::uint64_t g = gate(min_periods);
  // One scratch buffer: the window's x values, then its y values.
  const std::size_t cap = detail::window_capacity(window, n);
  std::vector<double> scratch(2 * cap);
  double* xs = scratch.data();
  double* ys = scratch.data() + cap;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t k = 0;
    bool x_equal = true, y_equal = true;
    for (std::size_t r = detail::window_start(i, window); r <= i; ++r) {
      const double a = x[r];
      const double b = r < y.size() ? y[r] : kNaN;
      if (std::isnan(a) || std::isnan(b)) continue;
      if (k != 0) {
        x_equal = x_equal && a == xs[0];
        y_equal = y_equal && b == ys[0];
      }
      xs[k] = a;
      ys[k] = b;
      ++k;
    }
    if (k < g) continue;
    out[i] = co_stat_of<kCorr>(xs, ys, k, x_equal, y_equal, ddof);
  }
  return out;
}

template <bool kCorr>
std::vector<double> co_folded(std::span<const double> x, std::span<const double> y, std::uint64_t min_periods,
                              std::uint64_t ddof) {
  const std::size_t n = x.size();
  std::vector<double> out(n, kNaN);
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
std::vector<double> co_stat(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                            std::uint64_t min_periods, std::uint64_t ddof) {
  if (folds(window, x.size())) return co_folded<kCorr>(x, y, min_periods, ddof);
  return co_exact<kCorr>(x, y, window, min_periods, ddof);
}


}  // namespace

std::vector<double> var(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                        std::uint64_t ddof) {
  return moment_stat<Stat::Var>(values, window, min_periods, ddof);
}

std::vector<double> std(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                        std::uint64_t ddof) {
  return moment_stat<Stat::Std>(values, window, min_periods, ddof);
}

std::vector<double> sem(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                        std::uint64_t ddof) {
  return moment_stat<Stat::Sem>(values, window, min_periods, ddof);
}

std::vector<double> dev(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  return moment_stat<Stat::Dev>(values, window, min_periods, 0);
}

std::vector<double> skew(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  return moment_stat<Stat::Skew>(values, window, min_periods, 0);
}

std::vector<double> kurt(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  return moment_stat<Stat::Kurt>(values, window, min_periods, 0);
}

std::vector<double> cov(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                        std::uint64_t min_periods, std::uint64_t ddof) {
  return co_stat<false>(x, y, window, min_periods, ddof);
}

std::vector<double> corr(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                         std::uint64_t min_periods) {
  return co_stat<true>(x, y, window, min_periods, 0);
}

}  // namespace pelmo::compute::window
