// Moment statistics (var, std, sem, skew, kurt, cov, corr) in O(1) amortised
// per row whatever the window.
//
// Running moments updated by adding and subtracting values drift and can turn
// negative. Instead the window is kept as two stacks of mergeable moment
// summaries (count, mean, central moment sums) and summaries are only ever
// merged, never subtracted: the back stack is one summary of the newest rows,
// the front stack holds the summary of every suffix of the older rows and is
// rebuilt from the input once per window length. Each row's summary is the
// merge of at most two, so it depends only on the window's values, and every
// merged sum of squares is a sum of non-negative terms.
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

// Runs the two-stack window over n rows: make(row) summarises one row,
// emit(row, summary) receives the summary of the row's window.
template <class Summary, class Make, class Emit>
void slide(std::size_t n, std::uint64_t window, Make make, Emit emit) {
  std::vector<Summary> front;  // front[j - front_base]: rows j .. back_start - 1
  std::size_t front_base = 0;
  std::size_t back_start = 0;
  Summary back;  // rows back_start .. i
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = detail::window_start(i, window);
    if (lo > back_start) {
      // The window start has passed into the back stack (lo == back_start + 1,
      // so rows back_start .. i - 1 are exactly `window` rows): they become the
      // new front. Only reachable when window < n.
      if (front.empty()) front.resize(static_cast<std::size_t>(window));
      Summary acc;
      for (std::size_t j = i; j-- > back_start;) {
        acc = Summary::merge(make(j), acc);
        front[j - back_start] = acc;
      }
      front_base = back_start;
      back_start = i;
      back = Summary{};
    }
    back = Summary::merge(back, make(i));
    if (lo < back_start)
      emit(i, Summary::merge(front[lo - front_base], back));
    else
      emit(i, back);
  }
}

enum class Stat { Var, Std, Sem, Skew, Kurt };

template <Stat kStat>
std::vector<double> moment_stat(std::span<const double> v, std::uint64_t window, std::uint64_t min_periods,
                                std::uint64_t ddof) {
  constexpr int kOrder = kStat == Stat::Kurt ? 4 : kStat == Stat::Skew ? 3 : 2;
  using M = Moments<kOrder>;
  const std::size_t n = v.size();
  std::vector<double> out(n, kNaN);
  if (window == 0) return out;
  const std::uint64_t g = gate(min_periods);
  slide<M>(
      n, window, [&](std::size_t r) { return M::of(v[r]); },
      [&](std::size_t i, const M& s) {
        const std::uint64_t k = s.present();
        if (k < g || s.nonfinite != 0) return;
        const double kf = s.n;
        if constexpr (kStat == Stat::Var || kStat == Stat::Std || kStat == Stat::Sem) {
          if (k <= ddof) return;
          const double var = s.m2 / static_cast<double>(k - ddof);
          if constexpr (kStat == Stat::Var) out[i] = var;
          if constexpr (kStat == Stat::Std) out[i] = std::sqrt(var);
          if constexpr (kStat == Stat::Sem) out[i] = std::sqrt(var / kf);
        } else if constexpr (kStat == Stat::Skew) {
          if (k < 3) return;
          const double m2 = s.m2 / kf;
          const double m3 = s.m3 / kf;
          if (!(m2 > 0.0)) return;
          out[i] = (std::sqrt((kf - 1.0) * kf) / (kf - 2.0)) * m3 / std::pow(m2, 1.5);
        } else {
          if (k < 4) return;
          const double m2 = s.m2 / kf;
          const double m4 = s.m4 / kf;
          if (!(m2 > 0.0)) return;
          out[i] = (kf - 1.0) * ((kf + 1.0) * m4 / (m2 * m2) - 3.0 * (kf - 1.0)) / ((kf - 2.0) * (kf - 3.0));
        }
      });
  return out;
}

template <bool kCorr>
std::vector<double> co_stat(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                            std::uint64_t min_periods, std::uint64_t ddof) {
  const std::size_t n = x.size();
  std::vector<double> out(n, kNaN);
  if (window == 0) return out;
  const std::uint64_t g = gate(min_periods);
  slide<CoMoments>(
      n, window,
      [&](std::size_t r) { return CoMoments::of(x[r], r < y.size() ? y[r] : kNaN); },
      [&](std::size_t i, const CoMoments& s) {
        const std::uint64_t k = s.present();
        if (k < g || s.nonfinite != 0) return;
        if constexpr (kCorr) {
          if (k < 2) return;
          const double d = s.n - 1.0;
          const double vx = s.m2x / d;
          const double vy = s.m2y / d;
          if (!(vx > 0.0 && vy > 0.0)) return;
          out[i] = (s.c / d) / (std::sqrt(vx) * std::sqrt(vy));
        } else {
          if (k <= ddof) return;
          out[i] = s.c / static_cast<double>(k - ddof);
        }
      });
  return out;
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
