// Every window kernel against a straightforward recomputation of each row's
// window from scratch, over deterministic pseudo-random data with missing
// values, infinities and ties, for many window lengths (expanding included).
#include "compute/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "compute/window_internal.h"
#include "core/isa.h"
#include "core/rowvec.h"
#include "test_rng.h"

namespace w = pelmo::compute::window;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using test_rng::Rng;

enum class Data { Finite, WithInf, Ties, Offset };

// 12% missing; WithInf adds ~3% of each infinity (in runs, so they enter and
// leave windows); Ties draws from 6 values so ranks, modes and quantiles meet
// equal values; Offset is a large level with small noise.
pelmo::core::RowVec<double> make_data(Data kind, std::size_t n, std::uint64_t seed) {
  Rng rng{seed};
  pelmo::core::RowVec<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = rng.unit();
    if (u < 0.12) {
      v[i] = kNaN;
    } else if (kind == Data::WithInf && u < 0.15) {
      v[i] = kInf;
    } else if (kind == Data::WithInf && u < 0.18) {
      v[i] = -kInf;
    } else if (kind == Data::Ties) {
      v[i] = static_cast<double>(rng.next() % 6) - 2.0;
    } else if (kind == Data::Offset) {
      v[i] = 1e6 + rng.unit();
    } else {
      v[i] = (rng.unit() - 0.3) * 100.0;
    }
  }
  return v;
}

// The present values of row i's window, in row order.
pelmo::core::RowVec<double> window_of(const pelmo::core::RowVec<double>& v, std::size_t i, std::uint64_t window) {
  const std::size_t lo = i >= window ? i - window + 1 : 0;
  pelmo::core::RowVec<double> out;
  for (std::size_t r = lo; r <= i; ++r)
    if (!std::isnan(v[r])) out.push_back(v[r]);
  return out;
}

std::uint64_t gate(std::uint64_t mp) { return mp == 0 ? 1 : mp; }

bool has_inf(const pelmo::core::RowVec<double>& xs) {
  return std::any_of(xs.begin(), xs.end(), [](double x) { return std::isinf(x); });
}

// --- reference statistics over one window's present values -----------------

double ref_sum(const pelmo::core::RowVec<double>& xs, bool mean) {
  bool pos = false, neg = false;
  double s = 0.0;
  for (double x : xs) {
    if (x == kInf) pos = true;
    else if (x == -kInf) neg = true;
    else s += x;
  }
  if (pos && neg) return kNaN;
  if (pos) return kInf;
  if (neg) return -kInf;
  return mean ? s / static_cast<double>(xs.size()) : s;
}

double mean_of(const pelmo::core::RowVec<double>& xs) {
  double s = -0.0;
  for (double x : xs) s += x;
  return s / static_cast<double>(xs.size());
}

double central(const pelmo::core::RowVec<double>& xs, int power) {
  const double m = mean_of(xs);
  double s = -0.0;
  for (double x : xs) s += std::pow(x - m, power);
  return s;
}

double ref_var(const pelmo::core::RowVec<double>& xs, std::uint64_t ddof) {
  if (xs.size() <= ddof) return kNaN;
  return central(xs, 2) / static_cast<double>(xs.size() - ddof);
}

double ref_skew(const pelmo::core::RowVec<double>& xs) {
  const double k = static_cast<double>(xs.size());
  if (xs.size() < 3) return kNaN;
  const double m2 = central(xs, 2) / k, m3 = central(xs, 3) / k;
  if (!(m2 > 0)) return kNaN;
  return std::sqrt((k - 1) * k) / (k - 2) * m3 / std::pow(m2, 1.5);
}

double ref_kurt(const pelmo::core::RowVec<double>& xs) {
  const double k = static_cast<double>(xs.size());
  if (xs.size() < 4) return kNaN;
  const double m2 = central(xs, 2) / k, m4 = central(xs, 4) / k;
  if (!(m2 > 0)) return kNaN;
  return (k - 1) * ((k + 1) * m4 / (m2 * m2) - 3 * (k - 1)) / ((k - 2) * (k - 3));
}

double ref_dev(const pelmo::core::RowVec<double>& xs) {
  const double m = mean_of(xs);
  double s = 0.0;
  for (double x : xs) s += std::fabs(x - m);
  return s / static_cast<double>(xs.size());
}

double lerp(double a, double b, double f) {
  if (a == b && std::isinf(a)) return a;
  return a + f * (b - a);
}

double ref_quantile(pelmo::core::RowVec<double> xs, const std::string& how, double q) {
  std::sort(xs.begin(), xs.end());
  const double p = static_cast<double>(xs.size() - 1) * q;
  const auto lo = static_cast<std::size_t>(std::floor(p));
  const auto hi = static_cast<std::size_t>(std::ceil(p));
  const double f = p - std::floor(p);
  if (how == "lower") return xs[lo];
  if (how == "higher") return xs[hi];
  if (how == "midpoint") return (xs[lo] + xs[hi]) * 0.5;
  if (how == "nearest") return f > 0.5 ? xs[hi] : f < 0.5 ? xs[lo] : (lo % 2 == 0 ? xs[lo] : xs[hi]);
  return lerp(xs[lo], xs[hi], f);
}

double ref_mode(pelmo::core::RowVec<double> xs) {
  std::sort(xs.begin(), xs.end());
  double best = xs[0];
  std::size_t best_len = 0;
  for (std::size_t j = 0; j < xs.size();) {
    std::size_t e = j;
    while (e < xs.size() && xs[e] == xs[j]) ++e;
    if (e - j > best_len) {
      best_len = e - j;
      best = xs[j];
    }
    j = e;
  }
  return best;
}

// --- comparison ---------------------------------------------------------------

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void expect_same(const pelmo::core::RowVec<double>& got, const pelmo::core::RowVec<double>& want, const std::string& ctx) {
  ASSERT_EQ(got.size(), want.size()) << ctx;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_TRUE(same(got[i], want[i])) << ctx << " row " << i << ": got " << got[i] << " want " << want[i];
}

// NaN and infinities must match exactly, finite values within rel of the
// larger of 1 and the reference.
void expect_close(const pelmo::core::RowVec<double>& got, const pelmo::core::RowVec<double>& want, double rel,
                  const std::string& ctx) {
  ASSERT_EQ(got.size(), want.size()) << ctx;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double a = got[i], b = want[i];
    if (std::isnan(b) || std::isinf(b)) {
      ASSERT_TRUE(same(a, b)) << ctx << " row " << i << ": got " << a << " want " << b;
    } else {
      ASSERT_FALSE(std::isnan(a)) << ctx << " row " << i << ": want " << b;
      ASSERT_LE(std::fabs(a - b), rel * std::max(1.0, std::fabs(b)))
          << ctx << " row " << i << ": got " << a << " want " << b;
    }
  }
}

// A reference over each row's window: f(present values) when the gate holds.
template <class F>
pelmo::core::RowVec<double> per_window(const pelmo::core::RowVec<double>& v, std::uint64_t window, std::uint64_t mp, F f) {
  pelmo::core::RowVec<double> out(v.size(), kNaN);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto xs = window_of(v, i, window);
    if (xs.size() >= gate(mp)) out[i] = f(xs);
  }
  return out;
}

struct Setting {
  std::uint64_t window;
  std::uint64_t min_periods;
};

constexpr std::size_t kRows = 240;

// Window lengths around the chunk boundaries of the ordered kernels and the
// input length, plus expanding.
std::vector<Setting> settings() {
  const std::uint64_t windows[] = {1, 2, 3, 4, 7, 20, 64, kRows - 1, kRows, kRows + 1, w::kExpanding};
  std::vector<Setting> out;
  for (std::uint64_t win : windows) {
    for (std::uint64_t mp : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4}, win}) {
      if (win != w::kExpanding && mp > win) continue;
      if (win == w::kExpanding && mp == win) mp = 30;
      out.push_back({win, mp});
    }
  }
  return out;
}

std::string label(Data d, const Setting& s, const char* what) {
  return std::string(what) + " data " + std::to_string(static_cast<int>(d)) + " window " +
         (s.window == w::kExpanding ? std::string("expanding") : std::to_string(s.window)) + " min_periods " +
         std::to_string(s.min_periods);
}

const Data kAllData[] = {Data::Finite, Data::WithInf, Data::Ties, Data::Offset};

}  // namespace

TEST(WindowReference, SumAndMean) {
  for (Data d : kAllData) {
    const auto v = make_data(d, kRows, 11 + static_cast<int>(d));
    for (const Setting& s : settings()) {
      expect_close(w::sum(v, s.window, s.min_periods),
                   per_window(v, s.window, s.min_periods, [](const auto& xs) { return ref_sum(xs, false); }), 1e-9,
                   label(d, s, "sum"));
      expect_close(w::mean(v, s.window, s.min_periods),
                   per_window(v, s.window, s.min_periods, [](const auto& xs) { return ref_sum(xs, true); }), 1e-9,
                   label(d, s, "mean"));
    }
  }
}

// The exact sum of xs rounded once (the partials of Shewchuk's algorithm,
// as Python's math.fsum keeps them).
double exact_sum(const pelmo::core::RowVec<double>& xs) {
  std::vector<double> partials;
  for (double x : xs) {
    std::size_t k = 0;
    for (double y : partials) {
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double hi = x + y, lo = y - (hi - x);
      if (lo != 0.0) partials[k++] = lo;
      x = hi;
    }
    partials.resize(k);
    partials.push_back(x);
  }
  long double s = 0.0L;
  for (double p : partials) s += p;
  return static_cast<double>(s);
}

// A value that leaves the window leaves nothing behind: over small values
// with rare spikes of 1e16, every window's sum is within `window` ulps of its
// exact sum (a sum carried from row to row stays off by about 1 after a
// spike, for good); an expanding sum is compensated.
TEST(WindowReference, SumHoldsNoResidueOfValuesThatLeft) {
  Rng rng{7};
  pelmo::core::RowVec<double> v(kRows);
  for (double& x : v) {
    const double u = rng.unit();
    x = u < 0.01 ? 1e16 : u < 0.02 ? -3e15 : u < 0.1 ? kNaN : rng.unit() * 10.0;
  }
  for (std::uint64_t window : {2u, 5u, 64u, 1000u}) {
    const auto got = w::sum(v, window, 1);
    const auto means = w::mean(v, window, 1);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto xs = window_of(v, i, window);
      if (xs.empty()) continue;
      double bound = 0.0;
      for (double x : xs) bound += std::fabs(x);
      bound *= static_cast<double>(std::min<std::size_t>(window, 64)) * 0x1p-52;
      const double want = exact_sum(xs);
      ASSERT_LE(std::fabs(got[i] - want), bound) << "window " << window << " row " << i;
      ASSERT_LE(std::fabs(means[i] - want / static_cast<double>(xs.size())), bound / static_cast<double>(xs.size()) * 2)
          << "window " << window << " row " << i;
    }
  }
}

TEST(WindowReference, Moments) {
  for (Data d : kAllData) {
    const auto v = make_data(d, kRows, 21 + static_cast<int>(d));
    for (const Setting& s : settings()) {
      const auto inf_nan = [](auto f) {
        return [f](const pelmo::core::RowVec<double>& xs) { return has_inf(xs) ? kNaN : f(xs); };
      };
      for (std::uint64_t ddof : {0, 1, 2}) {
        const auto ref = per_window(v, s.window, s.min_periods, inf_nan([&](const auto& xs) { return ref_var(xs, ddof); }));
        expect_close(w::var(v, s.window, s.min_periods, ddof), ref, 1e-9, label(d, s, "var"));
        pelmo::core::RowVec<double> sd(ref.size()), se(ref.size());
        for (std::size_t i = 0; i < ref.size(); ++i) {
          sd[i] = std::sqrt(ref[i]);
          const auto n = window_of(v, i, s.window).size();
          se[i] = std::sqrt(ref[i] / static_cast<double>(n));
        }
        expect_close(w::std(v, s.window, s.min_periods, ddof), sd, 1e-9, label(d, s, "std"));
        expect_close(w::sem(v, s.window, s.min_periods, ddof), se, 1e-9, label(d, s, "sem"));
      }
      expect_close(w::skew(v, s.window, s.min_periods),
                   per_window(v, s.window, s.min_periods, inf_nan([](const auto& xs) { return ref_skew(xs); })),
                   d == Data::Offset ? 1e-5 : 1e-9, label(d, s, "skew"));
      expect_close(w::kurt(v, s.window, s.min_periods),
                   per_window(v, s.window, s.min_periods, inf_nan([](const auto& xs) { return ref_kurt(xs); })),
                   d == Data::Offset ? 1e-5 : 1e-9, label(d, s, "kurt"));
      expect_close(w::dev(v, s.window, s.min_periods),
                   per_window(v, s.window, s.min_periods, inf_nan([](const auto& xs) { return ref_dev(xs); })),
                   1e-9, label(d, s, "dev"));
    }
  }
}

TEST(WindowReference, VarianceNeverNegative) {
  // Large swings followed by near-constant stretches: where subtracting running
  // moments leaves residue, the variance must still be >= 0 and exactly 0 for
  // a window of equal values.
  pelmo::core::RowVec<double> v;
  Rng rng{99};
  for (int block = 0; block < 40; ++block) {
    for (int j = 0; j < 7; ++j) v.push_back((rng.unit() - 0.5) * 1e12);
    for (int j = 0; j < 9; ++j) v.push_back(0.1 * (block + 1));
  }
  for (std::uint64_t win : {2, 3, 5, 8, 9}) {
    const auto var = w::var(v, win, 1, 0);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (std::isnan(var[i])) continue;
      ASSERT_GE(var[i], 0.0) << "window " << win << " row " << i;
      const auto xs = window_of(v, i, win);
      if (std::all_of(xs.begin(), xs.end(), [&](double x) { return x == xs[0]; })) {
        ASSERT_EQ(var[i], 0.0) << "window " << win << " row " << i;
      }
    }
  }
}

TEST(WindowReference, CovAndCorr) {
  for (Data d : kAllData) {
    const auto x = make_data(d, kRows, 31 + static_cast<int>(d));
    auto y = make_data(d, kRows + 3, 41 + static_cast<int>(d));
    for (std::size_t i = 0; i < kRows; ++i)
      if (!std::isnan(y[i]) && !std::isinf(y[i]) && !std::isnan(x[i]) && !std::isinf(x[i]))
        y[i] = 0.5 * x[i] + y[i];  // correlated, so corr is far from 0
    for (const Setting& s : settings()) {
      for (std::uint64_t ddof : {0, 1}) {
        pelmo::core::RowVec<double> want(kRows, kNaN);
        pelmo::core::RowVec<double> want_corr(kRows, kNaN);
        for (std::size_t i = 0; i < kRows; ++i) {
          pelmo::core::RowVec<double> xs, ys;
          const std::size_t lo = i >= s.window ? i - s.window + 1 : 0;
          for (std::size_t r = lo; r <= i; ++r) {
            if (std::isnan(x[r]) || std::isnan(y[r])) continue;
            xs.push_back(x[r]);
            ys.push_back(y[r]);
          }
          if (xs.size() < gate(s.min_periods)) continue;
          if (has_inf(xs) || has_inf(ys)) continue;
          const double k = static_cast<double>(xs.size());
          const double mx = mean_of(xs), my = mean_of(ys);
          double sxy = -0.0, sxx = -0.0, syy = -0.0;
          for (std::size_t j = 0; j < xs.size(); ++j) {
            sxy += (xs[j] - mx) * (ys[j] - my);
            sxx += (xs[j] - mx) * (xs[j] - mx);
            syy += (ys[j] - my) * (ys[j] - my);
          }
          if (xs.size() > ddof) want[i] = sxy / (k - static_cast<double>(ddof));
          if (xs.size() >= 2) {
            const double vx = sxx / (k - 1), vy = syy / (k - 1);
            if (vx > 0 && vy > 0) want_corr[i] = std::clamp((sxy / (k - 1)) / (std::sqrt(vx) * std::sqrt(vy)), -1.0, 1.0);
          }
        }
        expect_close(w::cov(x, y, s.window, s.min_periods, ddof), want, 1e-9, label(d, s, "cov"));
        // A large level with little spread conditions the correlation poorly
        // for any summation order.
        expect_close(w::corr(x, y, s.window, s.min_periods), want_corr, d == Data::Offset ? 1e-7 : 1e-9,
                     label(d, s, "corr"));
      }
    }
  }
}

TEST(WindowReference, ExtremumMedianQuantile) {
  const char* interps[] = {"linear", "lower", "higher", "nearest", "midpoint", "other"};
  for (Data d : kAllData) {
    const auto v = make_data(d, kRows, 51 + static_cast<int>(d));
    for (const Setting& s : settings()) {
      const auto max_ref = per_window(v, s.window, s.min_periods,
                                      [](const auto& xs) { return *std::max_element(xs.begin(), xs.end()); });
      const auto min_ref = per_window(v, s.window, s.min_periods,
                                      [](const auto& xs) { return *std::min_element(xs.begin(), xs.end()); });
      expect_same(w::extremum(v, s.window, s.min_periods, false), max_ref, label(d, s, "max"));
      expect_same(w::extremum(v, s.window, s.min_periods, true), min_ref, label(d, s, "min"));
      expect_same(w::median(v, s.window, s.min_periods),
                  per_window(v, s.window, s.min_periods, [](const auto& xs) { return ref_quantile(xs, "linear", 0.5); }),
                  label(d, s, "median"));
      // One sort per row serves every interpolation and q.
      const double qs[] = {0.0, 0.1, 0.25, 0.5, 0.7, 0.9, 1.0};
      std::vector<pelmo::core::RowVec<double>> want(std::size(interps) * std::size(qs), pelmo::core::RowVec<double>(kRows, kNaN));
      for (std::size_t i = 0; i < kRows; ++i) {
        auto xs = window_of(v, i, s.window);
        if (xs.size() < gate(s.min_periods)) continue;
        std::sort(xs.begin(), xs.end());
        for (std::size_t h = 0; h < std::size(interps); ++h)
          for (std::size_t j = 0; j < std::size(qs); ++j)
            want[h * std::size(qs) + j][i] = ref_quantile(xs, interps[h], qs[j]);
      }
      for (std::size_t h = 0; h < std::size(interps); ++h) {
        for (std::size_t j = 0; j < std::size(qs); ++j) {
          const auto got = w::quantile(v, s.window, s.min_periods, interps[h], qs[j]);
          const std::string what = label(d, s, "quantile ") + interps[h] + " q " + std::to_string(qs[j]);
          expect_same(got, want[h * std::size(qs) + j], what);
          // q 0 and q 1 are the window's extremes for every interpolation.
          if (qs[j] == 0.0) expect_same(got, min_ref, what);
          if (qs[j] == 1.0) expect_same(got, max_ref, what);
        }
      }
    }
  }
}

TEST(WindowReference, RankModeNunique) {
  for (Data d : kAllData) {
    const auto v = make_data(d, kRows, 61 + static_cast<int>(d));
    for (const Setting& s : settings()) {
      for (const char* method : {"average", "min", "max", "dense"}) {
        for (bool asc : {true, false}) {
          for (bool pct : {false, true}) {
            pelmo::core::RowVec<double> want(kRows, kNaN);
            for (std::size_t i = 0; i < kRows; ++i) {
              if (std::isnan(v[i])) continue;
              const auto xs = window_of(v, i, s.window);
              if (xs.size() < gate(s.min_periods)) continue;
              const double k = static_cast<double>(xs.size());
              double less = 0, leq = 0;
              for (double x : xs) {
                less += x < v[i];
                leq += x <= v[i];
              }
              const double lowest = asc ? less + 1 : k - leq + 1;
              const double highest = asc ? leq : k - less;
              double r = std::string(method) == "min"   ? lowest
                         : std::string(method) == "max" ? highest
                                                        : (lowest + highest) * 0.5;
              want[i] = pct ? r / k : r;
            }
            expect_same(w::rank(v, s.window, s.min_periods, method, asc, pct), want,
                        label(d, s, "rank ") + method + (asc ? " asc" : " desc") + (pct ? " pct" : ""));
          }
        }
      }
      expect_same(w::mode(v, s.window, s.min_periods),
                  per_window(v, s.window, s.min_periods, [](const auto& xs) { return ref_mode(xs); }),
                  label(d, s, "mode"));
      expect_same(w::nunique(v, s.window, s.min_periods), per_window(v, s.window, s.min_periods, [](const auto& xs) {
                    std::set<std::uint64_t> bits;
                    for (double x : xs) bits.insert(std::bit_cast<std::uint64_t>(x));
                    return static_cast<double>(bits.size());
                  }),
                  label(d, s, "nunique"));
    }
  }
}

TEST(WindowReference, NuniqueTellsZerosApartUnderChurn) {
  // Many distinct keys entering and leaving exercises the hash set's deletion.
  Rng rng{7};
  pelmo::core::RowVec<double> v(3000);
  for (auto& x : v) {
    const auto r = rng.next() % 40;
    x = r == 0 ? 0.0 : r == 1 ? -0.0 : r == 2 ? kNaN : static_cast<double>(rng.next() % 97) * 0.25;
  }
  for (std::uint64_t win : {1, 5, 50, 333}) {
    expect_same(w::nunique(v, win, 1), per_window(v, win, 1, [](const auto& xs) {
                  std::set<std::uint64_t> bits;
                  for (double x : xs) bits.insert(std::bit_cast<std::uint64_t>(x));
                  return static_cast<double>(bits.size());
                }),
                "nunique window " + std::to_string(win));
  }
}

TEST(WindowReference, EdgePositions) {
  Rng rng{3};
  std::vector<std::uint8_t> mask(kRows);
  for (auto& m : mask) m = rng.unit() < 0.6 ? 1 : 0;
  for (std::size_t i = 40; i < 70; ++i) mask[i] = 0;  // a long gap
  for (const Setting& s : settings()) {
    for (bool last : {false, true}) {
      const auto got = w::edge_positions(mask, s.window, s.min_periods, last);
      ASSERT_EQ(got.size(), mask.size());
      for (std::size_t i = 0; i < kRows; ++i) {
        const std::size_t lo = i >= s.window ? i - s.window + 1 : 0;
        std::vector<std::size_t> rows;
        for (std::size_t r = lo; r <= i; ++r)
          if (mask[r]) rows.push_back(r);
        const bool found = rows.size() >= gate(s.min_periods);
        ASSERT_EQ(got[i].first, found) << "row " << i << " window " << s.window;
        const std::size_t want = found ? (last ? rows.back() : rows.front()) : 0;
        ASSERT_EQ(got[i].second, want) << "row " << i;
      }
    }
  }
  std::vector<bool> bools(mask.begin(), mask.end());
  EXPECT_EQ(w::edge_positions(bools, 5, 2, true), w::edge_positions(mask, 5, 2, true));
}

// The recursion against explicit weights, one per complete pair: every row
// after the first pair multiplies the weights by 1 - alpha (rows without a
// pair only without ignore_na), a pair then joins with weight 1 (adjust) or
// alpha (without adjust, after which the weights are rescaled to sum to 1).
// Means, covariance and the unbiasing factor come from the weights directly.
TEST(WindowReference, EwmCov) {
  auto x = make_data(Data::Finite, 200, 71);
  auto y = make_data(Data::Finite, 200, 72);
  for (std::size_t i = 0; i < 200; ++i)
    if (!std::isnan(x[i]) && !std::isnan(y[i])) y[i] = 0.3 * x[i] + y[i];
  x[0] = kNaN;  // rows before the first pair
  for (bool adjust : {true, false}) {
    for (bool ignore_na : {false, true}) {
      for (bool bias : {false, true}) {
        for (double alpha : {0.05, 0.3, 1.0}) {
          for (std::uint64_t mp : {0, 1, 5}) {
            pelmo::core::RowVec<double> want(x.size(), kNaN);
            pelmo::core::RowVec<double> wt, px, py;
            double last_c = 0.0;
            for (std::size_t t = 0; t < x.size(); ++t) {
              const bool pair = !std::isnan(x[t]) && !std::isnan(y[t]);
              if (!wt.empty() && (pair || !ignore_na))
                for (double& q : wt) q *= 1.0 - alpha;
              if (pair) {
                wt.push_back(wt.empty() || adjust ? 1.0 : alpha);
                px.push_back(x[t]);
                py.push_back(y[t]);
                if (!adjust) {
                  double total = 0;
                  for (double q : wt) total += q;
                  for (double& q : wt) q /= total;
                }
              }
              if (wt.size() < gate(mp)) continue;
              double v1 = 0, v2 = 0, sx = 0, sy = 0;
              for (std::size_t j = 0; j < wt.size(); ++j) {
                v1 += wt[j];
                v2 += wt[j] * wt[j];
                sx += wt[j] * px[j];
                sy += wt[j] * py[j];
              }
              if (v1 == 0.0) {  // alpha 1 after a row without a pair: nothing is weighed, the value holds
                want[t] = bias ? last_c : kNaN;
                continue;
              }
              const double mx = sx / v1, my = sy / v1;
              double c = 0;
              for (std::size_t j = 0; j < wt.size(); ++j) c += wt[j] * (px[j] - mx) * (py[j] - my);
              c /= v1;
              last_c = c;
              if (bias) {
                want[t] = c;
              } else {
                const double d = v1 * v1 - v2;
                want[t] = d > 1e-12 * v1 * v1 ? v1 * v1 / d * c : kNaN;
              }
            }
            const auto got = w::ewm_cov(x, y, adjust, alpha, ignore_na, bias, mp);
            // alpha 1 keeps only the newest pair: no spread, and an unbiased
            // value 0/0 that the recursion may round either way.
            if (alpha == 1.0 && !bias) continue;
            expect_close(got, want, 1e-8,
                         std::string("ewm_cov adjust ") + std::to_string(adjust) + " ignore_na " +
                             std::to_string(ignore_na) + " bias " + std::to_string(bias) + " alpha " +
                             std::to_string(alpha) + " min_periods " + std::to_string(mp));
          }
        }
      }
    }
  }
}

// --- exact arithmetic of the moment statistics ----------------------------------

namespace {

// The moments as written out: the mean summed in row order from -0.0 and
// divided by the count (or the common value of a window without spread), then
// each sum of deviation terms in row order from -0.0.
struct TwoPass {
  const pelmo::core::RowVec<double>& xs;
  double k() const { return static_cast<double>(xs.size()); }
  static double mean(const pelmo::core::RowVec<double>& v) {
    if (std::all_of(v.begin(), v.end(), [&](double x) { return x == v[0]; })) return v[0];
    double s = -0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
  }
  template <class F>
  double sum(F term) const {
    const double m = mean(xs);
    double s = -0.0;
    for (double x : xs) s += term(x - m);
    return s;
  }
  // The sum of squares less its correction, (sum of d)^2 / k, held at 0 or
  // above.
  double var(std::uint64_t ddof) const {
    if (xs.size() <= ddof) return kNaN;
    const double sd = sum([](double d) { return d; });
    const double s2 = sum([](double d) { return d * d; }) - (sd * sd) / k();
    return (s2 < 0.0 ? 0.0 : s2) / static_cast<double>(xs.size() - ddof);
  }
  double sem(std::uint64_t ddof) const { return std::sqrt(var(ddof) / k()); }
  double dev() const { return sum([](double d) { return std::fabs(d); }) / k(); }
  double skew() const {
    if (xs.size() < 3) return kNaN;
    const double m2 = sum([](double d) { return d * d; }) / k();
    const double m3 = sum([](double d) { return d * (d * d); }) / k();
    if (!(m2 > 0.0)) return kNaN;
    return (std::sqrt((k() - 1.0) * k()) / (k() - 2.0)) * m3 / std::pow(m2, 1.5);
  }
  double kurt() const {
    if (xs.size() < 4) return kNaN;
    const double m2 = sum([](double d) { return d * d; }) / k();
    const double m4 = sum([](double d) { return (d * d) * (d * d); }) / k();
    if (!(m2 > 0.0)) return kNaN;
    return (k() - 1.0) * ((k() + 1.0) * m4 / (m2 * m2) - 3.0 * (k() - 1.0)) / ((k() - 2.0) * (k() - 3.0));
  }
};

void expect_bits(const pelmo::core::RowVec<double>& got, const pelmo::core::RowVec<double>& want, const std::string& ctx) {
  ASSERT_EQ(got.size(), want.size()) << ctx;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(got[i]) && std::isnan(want[i])) continue;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
        << ctx << " row " << i << ": got " << got[i] << " want " << want[i];
  }
}

// Mostly small values with rare values of 1e20 and runs of equal values: a
// large value that has left a window must leave no trace in later ones.
pelmo::core::RowVec<double> spiky(std::size_t n, std::uint64_t seed) {
  Rng rng{seed};
  pelmo::core::RowVec<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = rng.unit();
    v[i] = u < 0.08 ? kNaN : u < 0.12 ? (rng.unit() - 0.5) * 1e20 : u < 0.3 ? 0.1 : rng.unit();
  }
  return v;
}

// Rows whose window has lost no row and is not yet full (row + 1 < window)
// are grown from blocks of rows, merged, not summed in two passes over the
// window, which keep the rounding of its mean: those rows are held to their
// exact values (Exact), within tol * unit (NaN where those are NaN). Every
// other row keeps every bit of the two passes (want); with nan_bits, NaN
// payload and sign included.
void expect_bits_or_exact(const pelmo::core::RowVec<double>& got, const pelmo::core::RowVec<double>& want,
                          const pelmo::core::RowVec<double>& exact, const pelmo::core::RowVec<double>& unit,
                          std::uint64_t window, double tol, const std::string& ctx, bool nan_bits = false) {
  ASSERT_EQ(got.size(), want.size()) << ctx;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i + 1 < window) {
      if (std::isnan(exact[i])) {
        ASSERT_TRUE(std::isnan(got[i])) << ctx << " row " << i << ": got " << got[i];
      } else {
        ASSERT_LE(std::fabs(got[i] - exact[i]), tol * unit[i])
            << ctx << " row " << i << ": got " << got[i] << " exact " << exact[i];
      }
      continue;
    }
    if (!nan_bits && std::isnan(got[i]) && std::isnan(want[i])) continue;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
        << ctx << " row " << i << ": got " << got[i] << " want " << want[i];
  }
}

// The moments of a window's values (or pairs) in long double: two passes,
// moved onto the mean by the sum of the deviations, so exact to far below a
// double's rounding on these data. An infinity leaves NaN, as in the kernels.
struct Exact {
  long double k = 0, m2 = 0, m3 = 0, m4 = 0;  // central sums
  static Exact of(const pelmo::core::RowVec<double>& xs) {
    Exact e;
    e.k = static_cast<long double>(xs.size());
    long double sum = 0, s1 = 0;
    for (double x : xs) sum += x;
    const long double m = sum / e.k;
    for (double x : xs) {
      const long double d = x - m, d2 = d * d;
      s1 += d;
      e.m2 += d2;
      e.m3 += d * d2;
      e.m4 += d2 * d2;
    }
    const long double c = s1 / e.k;
    e.m4 = e.m4 - 4 * c * e.m3 + 6 * c * c * e.m2 - 3 * e.k * c * c * c * c;
    e.m3 = e.m3 - 3 * c * e.m2 + 2 * e.k * c * c * c;
    e.m2 = e.m2 - c * s1;
    if (std::all_of(xs.begin(), xs.end(), [&](double x) { return x == xs[0]; }) && std::isfinite(xs[0]))
      e.m2 = e.m3 = e.m4 = 0;
    return e;
  }
  double var(std::uint64_t ddof) const {
    return k <= static_cast<long double>(ddof) ? kNaN : static_cast<double>(m2 / (k - static_cast<long double>(ddof)));
  }
  double std_(std::uint64_t ddof) const { return std::sqrt(var(ddof)); }
  double sem(std::uint64_t ddof) const {
    return k <= static_cast<long double>(ddof) ? kNaN : static_cast<double>(sqrtl(m2 / (k - static_cast<long double>(ddof)) / k));
  }
  double skew() const {
    if (k < 3 || !(m2 > 0)) return kNaN;
    return static_cast<double>(sqrtl((k - 1) * k) / (k - 2) * (m3 / k) / powl(m2 / k, 1.5L));
  }
  double kurt() const {
    if (k < 4 || !(m2 > 0)) return kNaN;
    const long double a = m2 / k, b = m4 / k;
    return static_cast<double>((k - 1) * ((k + 1) * b / (a * a) - 3 * (k - 1)) / ((k - 2) * (k - 3)));
  }
};

// The same for pairs: the covariance (with its scale, the root of the two
// central sums of squares over k - ddof) and the correlation.
struct ExactPairs {
  long double k = 0, xy = 0, xx = 0, yy = 0;
  static ExactPairs of(const pelmo::core::RowVec<double>& px, const pelmo::core::RowVec<double>& py) {
    ExactPairs e;
    e.k = static_cast<long double>(px.size());
    long double sx = 0, sy = 0, dx1 = 0, dy1 = 0;
    for (std::size_t j = 0; j < px.size(); ++j) {
      sx += px[j];
      sy += py[j];
    }
    const long double mx = sx / e.k, my = sy / e.k;
    for (std::size_t j = 0; j < px.size(); ++j) {
      const long double dx = px[j] - mx, dy = py[j] - my;
      dx1 += dx;
      dy1 += dy;
      e.xy += dx * dy;
      e.xx += dx * dx;
      e.yy += dy * dy;
    }
    e.xy -= dx1 * dy1 / e.k;
    e.xx -= dx1 * dx1 / e.k;
    e.yy -= dy1 * dy1 / e.k;
    const auto equal = [](const pelmo::core::RowVec<double>& v) {
      return std::all_of(v.begin(), v.end(), [&](double x) { return x == v[0]; }) && std::isfinite(v[0]);
    };
    if (equal(px)) e.xx = e.xy = 0;
    if (equal(py)) e.yy = e.xy = 0;
    return e;
  }
  double cov(std::uint64_t ddof) const {
    return k <= static_cast<long double>(ddof) ? kNaN : static_cast<double>(xy / (k - static_cast<long double>(ddof)));
  }
  double cov_unit(std::uint64_t ddof) const {
    return k <= static_cast<long double>(ddof) ? 0.0 : static_cast<double>(sqrtl(xx * yy) / (k - static_cast<long double>(ddof)));
  }
  double corr() const {
    if (k < 2 || !(xx > 0 && yy > 0)) return kNaN;
    return std::clamp(static_cast<double>(xy / sqrtl(xx * yy)), -1.0, 1.0);
  }
};

// The units of the tolerance: a spread's own size, 1 for the skewness and
// kurtosis above 1 in size and for a correlation.
pelmo::core::RowVec<double> size_of(const pelmo::core::RowVec<double>& v) {
  pelmo::core::RowVec<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::fabs(v[i]);
  return out;
}
pelmo::core::RowVec<double> at_least_one(const pelmo::core::RowVec<double>& v) {
  pelmo::core::RowVec<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::max(1.0, std::fabs(v[i]));
  return out;
}

}  // namespace

TEST(WindowExact, MomentsMatchTwoPassBitForBitOrExact) {
  for (int kind = 0; kind < 5; ++kind) {
    const auto v = kind < 4 ? make_data(kAllData[kind], kRows, 81 + kind) : spiky(kRows, 86);
    const Data d = kind < 4 ? kAllData[kind] : Data::Finite;
    for (const Setting& s : settings()) {
      const auto mp = s.min_periods;
      std::vector<Exact> rows(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        const auto xs = window_of(v, i, s.window);
        if (xs.size() >= gate(mp)) rows[i] = Exact::of(xs);
      }
      const auto exact = [&](auto f) {
        pelmo::core::RowVec<double> out(v.size(), kNaN);
        for (std::size_t i = 0; i < v.size(); ++i)
          if (rows[i].k > 0) out[i] = f(rows[i]);
        return out;
      };
      for (std::uint64_t ddof : {0, 1, 2}) {
        const auto var = exact([&](const Exact& e) { return e.var(ddof); });
        const auto std_ = exact([&](const Exact& e) { return e.std_(ddof); });
        const auto sem = exact([&](const Exact& e) { return e.sem(ddof); });
        expect_bits_or_exact(w::var(v, s.window, mp, ddof),
                             per_window(v, s.window, mp, [&](const auto& xs) { return TwoPass{xs}.var(ddof); }), var,
                             size_of(var), s.window, 4e-15, label(d, s, "var"));
        expect_bits_or_exact(
            w::std(v, s.window, mp, ddof),
            per_window(v, s.window, mp, [&](const auto& xs) { return std::sqrt(TwoPass{xs}.var(ddof)); }), std_,
            size_of(std_), s.window, 4e-15, label(d, s, "std"));
        expect_bits_or_exact(w::sem(v, s.window, mp, ddof),
                             per_window(v, s.window, mp, [&](const auto& xs) { return TwoPass{xs}.sem(ddof); }), sem,
                             size_of(sem), s.window, 4e-15, label(d, s, "sem"));
      }
      expect_bits(w::dev(v, s.window, mp), per_window(v, s.window, mp, [](const auto& xs) { return TwoPass{xs}.dev(); }),
                  label(d, s, "dev"));
      const auto skew = exact([](const Exact& e) { return e.skew(); });
      const auto kurt = exact([](const Exact& e) { return e.kurt(); });
      // The skewness and kurtosis take no literal two passes (skew_sums,
      // kurt_sums): every row within rounding of its exact value.
      expect_bits_or_exact(w::skew(v, s.window, mp), skew, skew, at_least_one(skew), w::kExpanding, 1e-13,
                           label(d, s, "skew"));
      expect_bits_or_exact(w::kurt(v, s.window, mp), kurt, kurt, at_least_one(kurt), w::kExpanding, 1e-13,
                           label(d, s, "kurt"));
    }
  }
}

// The covariance and correlation of a full window, from one pass about its
// middle pair, hold a few bits less than two passes about the means.
constexpr double kPairTolerance = 1e-14;

TEST(WindowExact, CovAndCorrWithinRoundingOfExact) {
  const auto x = spiky(kRows, 91);
  auto y = make_data(Data::Finite, kRows, 92);
  for (std::size_t i = 0; i < kRows; i += 5) y[i] = 2.0;  // stretches where y barely moves
  for (const Setting& s : settings()) {
    pelmo::core::RowVec<double> want_cov0(kRows, kNaN), want_cov1(kRows, kNaN), want_corr(kRows, kNaN);
    pelmo::core::RowVec<double> exact_cov0(kRows, kNaN), exact_cov1(kRows, kNaN), exact_corr(kRows, kNaN);
    pelmo::core::RowVec<double> unit_cov0(kRows, 0.0), unit_cov1(kRows, 0.0);
    const pelmo::core::RowVec<double> ones(kRows, 1.0);
    for (std::size_t i = 0; i < kRows; ++i) {
      pelmo::core::RowVec<double> xs, ys;
      for (std::size_t r = (i >= s.window ? i - s.window + 1 : 0); r <= i; ++r) {
        if (std::isnan(x[r]) || std::isnan(y[r])) continue;
        xs.push_back(x[r]);
        ys.push_back(y[r]);
      }
      if (xs.size() < gate(s.min_periods)) continue;
      const ExactPairs e = ExactPairs::of(xs, ys);
      exact_cov0[i] = e.cov(0);
      exact_cov1[i] = e.cov(1);
      exact_corr[i] = e.corr();
      unit_cov0[i] = e.cov_unit(0);
      unit_cov1[i] = e.cov_unit(1);
      const double k = static_cast<double>(xs.size());
      const double mx = TwoPass::mean(xs), my = TwoPass::mean(ys);
      double sxy = -0.0, sxx = -0.0, syy = -0.0;
      for (std::size_t j = 0; j < xs.size(); ++j) sxy += (xs[j] - mx) * (ys[j] - my);
      for (std::size_t j = 0; j < xs.size(); ++j) sxx += (xs[j] - mx) * (xs[j] - mx);
      for (std::size_t j = 0; j < xs.size(); ++j) syy += (ys[j] - my) * (ys[j] - my);
      want_cov0[i] = sxy / k;
      if (xs.size() > 1) want_cov1[i] = sxy / (k - 1.0);
      if (xs.size() < 2) continue;
      const double vx = sxx / (k - 1.0), vy = syy / (k - 1.0);
      if (vx > 0.0 && vy > 0.0) want_corr[i] = std::clamp((sxy / (k - 1.0)) / (std::sqrt(vx) * std::sqrt(vy)), -1.0, 1.0);
    }
    // Nor do the covariance and correlation (co_sums_onto): every row within
    // rounding of its exact value.
    expect_bits_or_exact(w::cov(x, y, s.window, s.min_periods, 0), want_cov0, exact_cov0, unit_cov0, w::kExpanding,
                         kPairTolerance, label(Data::Finite, s, "cov ddof 0"));
    expect_bits_or_exact(w::cov(x, y, s.window, s.min_periods, 1), want_cov1, exact_cov1, unit_cov1, w::kExpanding,
                         kPairTolerance, label(Data::Finite, s, "cov ddof 1"));
    expect_bits_or_exact(w::corr(x, y, s.window, s.min_periods), want_corr, exact_corr, ones, w::kExpanding,
                         kPairTolerance, label(Data::Finite, s, "corr"));
  }
}

// A row's value depends on its window alone, so a tail computed from a slice
// that starts a whole window earlier matches the whole series bit for bit
// (the directive engine recomputes stale tails this way). Running sums are
// the exception: they carry rounding from row to row.
TEST(WindowExact, TailOfASliceMatchesWholeSeries) {
  const auto v = spiky(600, 93);
  const auto y = make_data(Data::Ties, 600, 94);
  using Kernel = pelmo::core::RowVec<double> (*)(std::span<const double>, std::span<const double>, std::uint64_t);
  const std::pair<const char*, Kernel> kernels[] = {
      {"var", [](auto a, auto, std::uint64_t win) { return w::var(a, win, 1, 1); }},
      {"sem", [](auto a, auto, std::uint64_t win) { return w::sem(a, win, 1, 1); }},
      {"dev", [](auto a, auto, std::uint64_t win) { return w::dev(a, win, 1); }},
      {"skew", [](auto a, auto, std::uint64_t win) { return w::skew(a, win, 1); }},
      {"kurt", [](auto a, auto, std::uint64_t win) { return w::kurt(a, win, 1); }},
      {"cov", [](auto a, auto b, std::uint64_t win) { return w::cov(a, b, win, 1, 1); }},
      {"corr", [](auto a, auto b, std::uint64_t win) { return w::corr(a, b, win, 1); }},
      {"max", [](auto a, auto, std::uint64_t win) { return w::extremum(a, win, 1, false); }},
      {"min", [](auto a, auto, std::uint64_t win) { return w::extremum(a, win, 1, true); }},
      {"median", [](auto a, auto, std::uint64_t win) { return w::median(a, win, 1); }},
      {"quantile", [](auto a, auto, std::uint64_t win) { return w::quantile(a, win, 1, "linear", 0.3); }},
      {"rank", [](auto a, auto, std::uint64_t win) { return w::rank(a, win, 1, "average", true, true); }},
      {"mode", [](auto a, auto, std::uint64_t win) { return w::mode(a, win, 1); }},
      {"nunique", [](auto a, auto, std::uint64_t win) { return w::nunique(a, win, 1); }},
  };
  for (const auto& [name, kernel] : kernels) {
    for (std::uint64_t win : {3, 7, 20, 64}) {
      const auto whole = kernel(v, y, win);
      for (std::size_t start : {1, 5, 13, 100, 257}) {
        const std::span<const double> tail_v(v.data() + start, v.size() - start);
        const std::span<const double> tail_y(y.data() + start, y.size() - start);
        const auto part = kernel(tail_v, tail_y, win);
        for (std::size_t j = win - 1; j < part.size(); ++j) {
          const double a = part[j], b = whole[start + j];
          ASSERT_TRUE((std::isnan(a) && std::isnan(b)) ||
                      std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b))
              << name << " window " << win << " slice from " << start << " row " << start + j << ": " << a
              << " vs " << b;
        }
      }
    }
  }
}

namespace {

// The moments of every row's window as written out (TwoPass), all eight
// kernels at once, for the bit-for-bit comparisons below; NaN bits included.
struct Literal {
  pelmo::core::RowVec<double> var, std, sem, dev, skew, kurt, cov, corr;
};

// The values of x in the window of `window` rows ending at row i (xs), and
// the pairs of x and y both present there (px, py).
void window_values(const pelmo::core::RowVec<double>& x, const pelmo::core::RowVec<double>& y, std::uint64_t window,
                   std::size_t i, pelmo::core::RowVec<double>& xs, pelmo::core::RowVec<double>& px,
                   pelmo::core::RowVec<double>& py) {
  for (std::size_t q = (i >= window ? i - window + 1 : 0); q <= i; ++q) {
    if (!std::isnan(x[q])) xs.push_back(x[q]);
    if (!std::isnan(x[q]) && !std::isnan(y[q])) {
      px.push_back(x[q]);
      py.push_back(y[q]);
    }
  }
}

Literal literal(const pelmo::core::RowVec<double>& x, const pelmo::core::RowVec<double>& y, std::uint64_t window, std::uint64_t mp,
                std::uint64_t ddof) {
  const std::size_t n = x.size();
  Literal r;
  for (auto* c : {&r.var, &r.std, &r.sem, &r.dev, &r.skew, &r.kurt, &r.cov, &r.corr}) c->assign(n, kNaN);
  for (std::size_t i = 0; i < n; ++i) {
    pelmo::core::RowVec<double> xs, px, py;
    window_values(x, y, window, i, xs, px, py);
    if (xs.size() >= gate(mp)) {
      const TwoPass t{xs};
      r.var[i] = t.var(ddof);
      r.std[i] = std::sqrt(t.var(ddof));
      r.sem[i] = t.sem(ddof);
      r.dev[i] = t.dev();
      r.skew[i] = t.skew();
      r.kurt[i] = t.kurt();
    }
    const std::size_t k = px.size();
    if (k < gate(mp)) continue;
    const double mx = TwoPass::mean(px), my = TwoPass::mean(py);
    double sxy = -0.0, sxx = -0.0, syy = -0.0;
    for (std::size_t j = 0; j < k; ++j) sxy += (px[j] - mx) * (py[j] - my);
    for (std::size_t j = 0; j < k; ++j) sxx += (px[j] - mx) * (px[j] - mx);
    for (std::size_t j = 0; j < k; ++j) syy += (py[j] - my) * (py[j] - my);
    if (k > ddof) r.cov[i] = sxy / static_cast<double>(k - ddof);
    if (k < 2) continue;
    const double d = static_cast<double>(k) - 1.0;
    const double vx = sxx / d, vy = syy / d;
    if (vx > 0.0 && vy > 0.0) r.corr[i] = std::clamp((sxy / d) / (std::sqrt(vx) * std::sqrt(vy)), -1.0, 1.0);
  }
  return r;
}

// The exact moments of every row's window (Exact), as literal() gives the
// written-out ones, and the covariance's unit; dev is left NaN.
struct ExactRows {
  Literal v;
  pelmo::core::RowVec<double> cov_unit;
};
ExactRows exact_rows(const pelmo::core::RowVec<double>& x, const pelmo::core::RowVec<double>& y, std::uint64_t window,
                     std::uint64_t mp, std::uint64_t ddof) {
  const std::size_t n = x.size();
  ExactRows r;
  for (auto* c : {&r.v.var, &r.v.std, &r.v.sem, &r.v.dev, &r.v.skew, &r.v.kurt, &r.v.cov, &r.v.corr}) c->assign(n, kNaN);
  r.cov_unit.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    pelmo::core::RowVec<double> xs, px, py;
    window_values(x, y, window, i, xs, px, py);
    if (xs.size() >= gate(mp)) {
      const Exact e = Exact::of(xs);
      r.v.var[i] = e.var(ddof);
      r.v.std[i] = e.std_(ddof);
      r.v.sem[i] = e.sem(ddof);
      r.v.skew[i] = e.skew();
      r.v.kurt[i] = e.kurt();
    }
    if (px.size() < gate(mp)) continue;
    const ExactPairs e = ExactPairs::of(px, py);
    r.v.cov[i] = e.cov(ddof);
    r.cov_unit[i] = e.cov_unit(ddof);
    r.v.corr[i] = e.corr();
  }
  return r;
}

// Every bit, NaN payload and sign included.
void expect_all_bits(const pelmo::core::RowVec<double>& got, const pelmo::core::RowVec<double>& want, const std::string& ctx) {
  ASSERT_EQ(got.size(), want.size()) << ctx;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
        << ctx << " row " << i << ": got " << got[i] << " want " << want[i];
}

// Inputs whose features sit at the edges of the kernels' blocks of eight rows.
enum class Edge { BoundaryGaps, EqualRuns, LongGap, Infinities, AllMissing };

pelmo::core::RowVec<double> edge_data(Edge kind, std::size_t n, std::uint64_t seed) {
  Rng rng{seed};
  pelmo::core::RowVec<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = (rng.unit() - 0.4) * 10.0;
    switch (kind) {
      case Edge::BoundaryGaps:  // the last row of a block and the first of the next missing
        v[i] = i % 8 == 7 || i % 8 == 0 ? kNaN : u;
        break;
      case Edge::EqualRuns:  // 0.1 (whose summed mean is not 0.1), signed zeros, gaps at block ends
        v[i] = i % 8 == 7 || i % 16 == 8 ? kNaN : (i / 5) % 3 == 0 ? 0.1 : (i / 5) % 3 == 1 ? (i % 2 ? 0.0 : -0.0) : u;
        break;
      case Edge::LongGap:  // a gap longer than a block, starting mid-block
        v[i] = i >= 5 && i < 19 ? kNaN : u;
        break;
      case Edge::Infinities:  // infinities entering and leaving at block edges
        v[i] = i % 8 == 0 ? kInf : i % 24 == 15 ? -kInf : i % 11 == 3 ? kNaN : u;
        break;
      case Edge::AllMissing:
        v[i] = kNaN;
        break;
    }
  }
  return v;
}

}  // namespace

// The kernels work through eight rows at a time. Lengths that are not
// multiples of eight, windows around the block length, gaps and runs of
// equal values at block boundaries, windows longer than the input: every bit
// of every row as the straightforward per-window formulas give it, the rows
// grown from blocks their exact values.
TEST(WindowExact, BlockEdgesMatchLiteralBitForBit) {
  const Edge kinds[] = {Edge::BoundaryGaps, Edge::EqualRuns, Edge::LongGap, Edge::Infinities, Edge::AllMissing};
  for (const Edge kind : kinds) {
    for (std::size_t n : {0, 1, 2, 5, 7, 8, 9, 15, 16, 17, 23, 40, 61}) {
      const auto x = edge_data(kind, n, 100 + n);
      // y: the other kinds' pattern, so pairs go missing where x does not.
      auto y = edge_data(kind == Edge::BoundaryGaps ? Edge::LongGap : Edge::BoundaryGaps, n, 200 + n);
      if (kind == Edge::EqualRuns)
        for (std::size_t i = 0; i < n; i += 3) y[i] = 2.0;
      const std::uint64_t windows[] = {1, 2, 3, 7, 8, 9, 16, 17, n == 0 ? 1 : n, n + 1, w::kExpanding};
      for (const std::uint64_t win : windows) {
        for (std::uint64_t mp : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{win == w::kExpanding ? 9 : win}}) {
          for (std::uint64_t ddof : {0, 1}) {
            const Literal want = literal(x, y, win, mp, ddof);
            const ExactRows ex = exact_rows(x, y, win, mp, ddof);
            const pelmo::core::RowVec<double> ones(n, 1.0);
            const std::string ctx = "kind " + std::to_string(static_cast<int>(kind)) + " n " + std::to_string(n) +
                                    " window " + std::to_string(win) + " min_periods " + std::to_string(mp) +
                                    " ddof " + std::to_string(ddof);
            // The rows of windows that never lost a row and are not yet
            // full: exact (expect_bits_or_exact).
            const auto check = [&](const pelmo::core::RowVec<double>& got, const pelmo::core::RowVec<double>& two_pass,
                                   const pelmo::core::RowVec<double>& exact, const pelmo::core::RowVec<double>& unit,
                                   double tol, const char* what) {
              expect_bits_or_exact(got, two_pass, exact, unit, win, tol, ctx + what, true);
            };
            check(w::var(x, win, mp, ddof), want.var, ex.v.var, size_of(ex.v.var), 4e-15, " var");
            check(w::std(x, win, mp, ddof), want.std, ex.v.std, size_of(ex.v.std), 4e-15, " std");
            check(w::sem(x, win, mp, ddof), want.sem, ex.v.sem, size_of(ex.v.sem), 4e-15, " sem");
            // The skewness, kurtosis, covariance and correlation: every row
            // exact (they take no literal two passes).
            const auto check_exact = [&](const pelmo::core::RowVec<double>& got, const pelmo::core::RowVec<double>& exact,
                                         const pelmo::core::RowVec<double>& unit, double tol, const char* what) {
              expect_bits_or_exact(got, exact, exact, unit, w::kExpanding, tol, ctx + what, true);
            };
            check_exact(w::cov(x, y, win, mp, ddof), ex.v.cov, ex.cov_unit, kPairTolerance, " cov");
            if (ddof != 0) continue;
            expect_all_bits(w::dev(x, win, mp), want.dev, ctx + " dev");
            check_exact(w::skew(x, win, mp), ex.v.skew, at_least_one(ex.v.skew), 1e-13, " skew");
            check_exact(w::kurt(x, win, mp), ex.v.kurt, at_least_one(ex.v.kurt), 1e-13, " kurt");
            check_exact(w::corr(x, y, win, mp), ex.v.corr, ones, kPairTolerance, " corr");
          }
        }
      }
    }
  }
}

// A slice that starts at any offset puts every row at another place in its
// block of eight; the rows whose whole window lies in the slice keep every
// bit. The input is long against the windows, so the buffer of gathered
// values is compacted many times along the way.
TEST(WindowExact, SliceAtAnyBlockOffsetKeepsEveryBit) {
  const std::size_t n = 300;
  auto x = spiky(n, 111);
  for (std::size_t i = 40; i < 52; ++i) x[i] = kNaN;  // a gap longer than a block
  const auto y = make_data(Data::Ties, n, 112);
  for (std::uint64_t win : {1, 2, 7, 8, 9, 16, 17, 100}) {
    const Literal whole = literal(x, y, win, 1, 1);
    // The statistics that take no literal two passes: the whole series' own.
    const auto skew = w::skew(x, win, 1), kurt = w::kurt(x, win, 1), cov = w::cov(x, y, win, 1, 1),
               corr = w::corr(x, y, win, 1);
    for (std::size_t start = 1; start <= 9; ++start) {
      const pelmo::core::RowVec<double> sx(x.begin() + static_cast<std::ptrdiff_t>(start), x.end());
      const pelmo::core::RowVec<double> sy(y.begin() + static_cast<std::ptrdiff_t>(start), y.end());
      const std::pair<const char*, std::pair<pelmo::core::RowVec<double>, const pelmo::core::RowVec<double>*>> got[] = {
          {"var", {w::var(sx, win, 1, 1), &whole.var}},  {"sem", {w::sem(sx, win, 1, 1), &whole.sem}},
          {"dev", {w::dev(sx, win, 1), &whole.dev}},      {"skew", {w::skew(sx, win, 1), &skew}},
          {"kurt", {w::kurt(sx, win, 1), &kurt}},         {"cov", {w::cov(sx, sy, win, 1, 1), &cov}},
          {"corr", {w::corr(sx, sy, win, 1), &corr}},
      };
      for (const auto& [name, pair] : got) {
        const auto& [part, all] = pair;
        for (std::size_t j = win - 1; j < part.size(); ++j)
          ASSERT_EQ(std::bit_cast<std::uint64_t>(part[j]), std::bit_cast<std::uint64_t>((*all)[start + j]))
              << name << " window " << win << " slice from " << start << " row " << start + j;
      }
    }
  }
}

// The skewness, kurtosis, covariance and correlation take four lanes to a
// register where the processor has AVX2: every bit, NaN payload and sign
// included, as the two-lane copy gives it, over windows around the
// registers' edges, gaps, equal runs, spikes and infinities.
TEST(WindowExact, WideLanesKeepEveryBit) {
  namespace d = w::detail;
  using pelmo::core::Isa;
  if (pelmo::core::best_isa() == Isa::Base) GTEST_SKIP() << "no AVX2";
  const std::size_t n = 300;
  std::vector<std::pair<pelmo::core::RowVec<double>, pelmo::core::RowVec<double>>> data;
  data.emplace_back(spiky(n, 121), make_data(Data::Ties, n, 122));
  data.emplace_back(make_data(Data::WithInf, n, 123), make_data(Data::Finite, n, 124));
  data.emplace_back(make_data(Data::Offset, n, 125), make_data(Data::Offset, n, 126));
  data.emplace_back(edge_data(Edge::EqualRuns, n, 127), edge_data(Edge::BoundaryGaps, n, 128));
  data.emplace_back(edge_data(Edge::Infinities, n, 129), edge_data(Edge::LongGap, n, 130));
  for (const auto& [x, y] : data) {
    for (std::uint64_t win : {1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 20, 64, 71, 100, 299, 300, 301}) {
      for (std::uint64_t mp : {std::uint64_t{0}, std::uint64_t{3}, win}) {
        const std::string ctx = " window " + std::to_string(win) + " min_periods " + std::to_string(mp);
        expect_all_bits(d::skew_on(Isa::Avx2, x, win, mp), d::skew_on(Isa::Base, x, win, mp), "skew" + ctx);
        expect_all_bits(d::kurt_on(Isa::Avx2, x, win, mp), d::kurt_on(Isa::Base, x, win, mp), "kurt" + ctx);
        expect_all_bits(d::cov_on(Isa::Avx2, x, y, win, mp, 1), d::cov_on(Isa::Base, x, y, win, mp, 1), "cov" + ctx);
        expect_all_bits(d::corr_on(Isa::Avx2, x, y, win, mp), d::corr_on(Isa::Base, x, y, win, mp), "corr" + ctx);
      }
    }
    const std::uint64_t e = w::kExpanding;
    expect_all_bits(d::skew_on(Isa::Avx2, x, e, 1), d::skew_on(Isa::Base, x, e, 1), "expanding skew");
    expect_all_bits(d::kurt_on(Isa::Avx2, x, e, 1), d::kurt_on(Isa::Base, x, e, 1), "expanding kurt");
    expect_all_bits(d::cov_on(Isa::Avx2, x, y, e, 1, 0), d::cov_on(Isa::Base, x, y, e, 1, 0), "expanding cov");
    expect_all_bits(d::corr_on(Isa::Avx2, x, y, e, 1), d::corr_on(Isa::Base, x, y, e, 1), "expanding corr");
  }
}

// The skewness, kurtosis, covariance and correlation read each lane's window
// in step with the other lanes of its register, shifted where a missing
// value enters or leaves among the register's rows. With values missing
// here and there (in either series of a pair) every such shape comes up at
// every place in a group: a row's value is its window's own, every bit as a
// slice that starts anywhere before the window gives it, in either copy.
TEST(WindowExact, SteppedLanesKeepEachRowsOwnWindow) {
  namespace d = w::detail;
  using pelmo::core::Isa;
  using Vec = pelmo::core::RowVec<double>;
  const std::size_t n = 200;
  const Vec series[] = {make_data(Data::Finite, n, 131), make_data(Data::Offset, n, 132),
                        make_data(Data::WithInf, n, 133)};
  const Vec other = make_data(Data::Finite, n, 134);
  const auto from = [](const Vec& v, std::size_t start) {
    return Vec(v.begin() + static_cast<std::ptrdiff_t>(start), v.end());
  };
  for (const auto& x : series) {
    for (const Isa isa : {Isa::Base, pelmo::core::best_isa()}) {
      for (std::uint64_t win : {3, 4, 5, 8, 9, 20, 33}) {
        const Vec whole[] = {d::skew_on(isa, x, win, 1), d::kurt_on(isa, x, win, 1),
                             d::cov_on(isa, x, other, win, 1, 1), d::corr_on(isa, x, other, win, 1)};
        for (std::size_t start = 1; start <= 9; ++start) {
          const Vec part = from(x, start), part_other = from(other, start);
          const Vec parts[] = {d::skew_on(isa, part, win, 1), d::kurt_on(isa, part, win, 1),
                               d::cov_on(isa, part, part_other, win, 1, 1), d::corr_on(isa, part, part_other, win, 1)};
          for (std::size_t s = 0; s < std::size(parts); ++s) {
            for (std::size_t j = win - 1; j < part.size(); ++j) {
              ASSERT_EQ(std::bit_cast<std::uint64_t>(parts[s][j]), std::bit_cast<std::uint64_t>(whole[s][start + j]))
                  << std::array{"skew", "kurt", "cov", "corr"}[s] << " isa " << static_cast<int>(isa) << " window "
                  << win << " slice from " << start << " row " << start + j;
            }
          }
        }
      }
    }
  }
}

// Past a few thousand rows a window that never loses a row is folded up row
// by row rather than recomputed; its values stay within rounding of the
// straightforward statistics, also after a large value.
TEST(WindowExact, LongExpandingWindows) {
  constexpr std::size_t n = 5000;
  auto v = spiky(n, 95);
  v[3000] = kInf;  // an infinity poisons every later window of the moments
  pelmo::core::RowVec<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = std::isnan(v[i]) || std::isinf(v[i]) ? 1.0 : 0.5 * v[i] + std::sin(i);
  const auto var = w::var(v, w::kExpanding, 1, 1);
  const auto sem = w::sem(v, w::kExpanding, 1, 1);
  const auto dev = w::dev(v, w::kExpanding, 1);
  const auto skew = w::skew(v, w::kExpanding, 1);
  const auto kurt = w::kurt(v, w::kExpanding, 1);
  const auto cov = w::cov(v, y, w::kExpanding, 1, 1);
  const auto corr = w::corr(v, y, w::kExpanding, 1);
  const auto huge = w::var(v, std::uint64_t{1} << 40, 1, 1);
  const auto close = [](double got, double want, double rel) {
    return std::fabs(got - want) <= rel * std::fabs(want) + 1e-300;
  };
  for (std::size_t i = 0; i < n; i += (i < 40 ? 1 : 97)) {
    pelmo::core::RowVec<double> xs, ys;
    for (std::size_t r = 0; r <= i; ++r)
      if (!std::isnan(v[r])) {
        xs.push_back(v[r]);
        ys.push_back(y[r]);
      }
    ASSERT_EQ(std::bit_cast<std::uint64_t>(huge[i]), std::bit_cast<std::uint64_t>(var[i])) << "row " << i;
    if (i >= 3000) {
      for (const auto* r : {&var, &sem, &dev, &skew, &kurt, &cov, &corr}) ASSERT_TRUE(std::isnan((*r)[i])) << i;
      continue;
    }
    const TwoPass t{xs};
    const std::string ctx = "row " + std::to_string(i);
    ASSERT_TRUE(close(var[i], t.var(1), 1e-12) || (std::isnan(var[i]) && std::isnan(t.var(1)))) << ctx;
    ASSERT_TRUE(close(sem[i], t.sem(1), 1e-12) || (std::isnan(sem[i]) && std::isnan(t.sem(1)))) << ctx;
    ASSERT_TRUE(close(dev[i], t.dev(), 1e-12)) << ctx << ": " << dev[i] << " vs " << t.dev();
    ASSERT_TRUE(close(skew[i], t.skew(), 1e-9) || (std::isnan(skew[i]) && std::isnan(t.skew()))) << ctx;
    ASSERT_TRUE(close(kurt[i], t.kurt(), 1e-9) || (std::isnan(kurt[i]) && std::isnan(t.kurt()))) << ctx;
    if (xs.size() < 2) continue;
    const double k = static_cast<double>(xs.size());
    const double mx = TwoPass::mean(xs), my = TwoPass::mean(ys);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t j = 0; j < xs.size(); ++j) {
      sxy += (xs[j] - mx) * (ys[j] - my);
      sxx += (xs[j] - mx) * (xs[j] - mx);
      syy += (ys[j] - my) * (ys[j] - my);
    }
    ASSERT_TRUE(close(cov[i], sxy / (k - 1), 1e-9)) << ctx << ": " << cov[i] << " vs " << sxy / (k - 1);
    ASSERT_TRUE(close(corr[i], sxy / std::sqrt(sxx * syy), 1e-9)) << ctx;
  }
}

// The extremum against the monotonic queue it replaces: among equal values
// the latest row wins (the sign of a zero shows it), missing values are
// skipped, and the gate counts present values. Block lengths meet the input
// length in every way, with and without missing values.
TEST(WindowExact, ExtremumMatchesMonotonicQueue) {
  const auto queue = [](const pelmo::core::RowVec<double>& v, std::uint64_t window, std::uint64_t mp, bool is_min) {
    pelmo::core::RowVec<double> out(v.size(), kNaN);
    std::vector<std::size_t> q;  // front at q_head
    std::size_t q_head = 0;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i >= window) {
        if (!std::isnan(v[i - window])) --count;
        if (q_head < q.size() && q[q_head] <= i - window) ++q_head;
      }
      if (!std::isnan(v[i])) {
        while (q.size() > q_head && (is_min ? v[q.back()] >= v[i] : v[q.back()] <= v[i])) q.pop_back();
        q.push_back(i);
        ++count;
      }
      if (count >= gate(mp)) out[i] = v[q[q_head]];
    }
    return out;
  };
  Rng rng{97};
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = rng.next() % 200;
    const bool with_missing = trial % 3 != 0;
    pelmo::core::RowVec<double> v(n);
    for (double& x : v) {
      const auto r = rng.next() % 12;
      x = r == 0 ? (with_missing ? kNaN : 1.0) : r < 3 ? 0.0 : r < 5 ? -0.0 : r == 5 ? kInf : r == 6 ? -kInf
                                                                          : static_cast<double>(rng.next() % 5) - 2.0;
    }
    for (std::uint64_t win : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{16},
                              std::uint64_t{n == 0 ? 1 : n - 1}, std::uint64_t{n}, std::uint64_t{n + 1}, w::kExpanding}) {
      if (win == 0) continue;
      for (std::uint64_t mp : {0, 1, 3, 20}) {
        for (bool is_min : {false, true}) {
          const std::string ctx = "trial " + std::to_string(trial) + " window " + std::to_string(win) +
                                  " min_periods " + std::to_string(mp) + (is_min ? " min" : " max");
          expect_bits(w::extremum(v, win, mp, is_min), queue(v, win, mp, is_min), ctx);
        }
      }
    }
  }
}
