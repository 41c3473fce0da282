#pragma once
// Shared ground of the candle recognisers (not a public interface): the
// four prices at one length, the measures of a bar and the window totals.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "core/rowvec.h"

#include "compute/indicators/candles.h"
#include "compute/indicators/detail.h"
#include "compute/window_blocks.h"

namespace pelmo::compute::indicators::candles::detail {

using indicators::detail::kNaN;

// The larger / smaller of open and close, the present one where one is
// missing. Written as a compare-select (maxsd / minsd) plus a rarely taken
// test: on market data o > c is a coin toss, too costly as a branch.
inline double top_of(double o, double c) {
  const double m = c > o ? c : o;
  return std::isnan(o) ? c : m;
}
inline double bottom_of(double o, double c) {
  const double m = c < o ? c : o;
  return std::isnan(o) ? c : m;
}

// Averages from a window total, in the order the settings define them.
inline double body_avg(double t) { return t / 10.0; }             // long, short body
inline double vshort_avg(double t) { return (t / 10.0) * 0.1; }   // doji body, very short shadow
inline double sshadow_avg(double t) { return (t / 10.0) * 0.5; }  // short shadow
inline double near_avg(double t) { return (t / 5.0) * 0.2; }
inline double far_avg(double t) { return (t / 5.0) * 0.6; }
inline double equal_avg(double t) { return (t / 5.0) * 0.05; }

// The four prices cut or padded (with NaN) to the length of close. Not
// movable: the spans may point into its own buffers.
class Prices {
 public:
  Prices(std::span<const double> open, std::span<const double> high, std::span<const double> low,
         std::span<const double> close)
      : n(close.size()),
        o(indicators::detail::fit(open, n, bo_).data()),
        h(indicators::detail::fit(high, n, bh_).data()),
        l(indicators::detail::fit(low, n, bl_).data()),
        c(close.data()) {}
  Prices(const Prices&) = delete;
  Prices& operator=(const Prices&) = delete;

 private:
  core::RowVec<double> bo_, bh_, bl_;  // only for a price shorter than close

 public:
  std::size_t n;
  const double* o;
  const double* h;
  const double* l;
  const double* c;

  double body(std::size_t j) const { return std::fabs(c[j] - o[j]); }
  double hl(std::size_t j) const { return h[j] - l[j]; }
  double top(std::size_t j) const { return top_of(o[j], c[j]); }
  double bottom(std::size_t j) const { return bottom_of(o[j], c[j]); }
  double upper(std::size_t j) const { return h[j] - top(j); }
  double lower(std::size_t j) const { return bottom(j) - l[j]; }
  double shadows(std::size_t j) const { return (h[j] - top(j)) + (bottom(j) - l[j]); }
  bool white(std::size_t j) const { return c[j] >= o[j]; }
  bool black(std::size_t j) const { return !(c[j] >= o[j]); }
  double colour(std::size_t j) const { return c[j] >= o[j] ? 1.0 : -1.0; }
  bool body_gap_up(std::size_t j, std::size_t k) const { return bottom(j) > top(k); }
  bool body_gap_down(std::size_t j, std::size_t k) const { return top(j) < bottom(k); }
  bool candle_gap_up(std::size_t j, std::size_t k) const { return l[j] > h[k]; }
  bool candle_gap_down(std::size_t j, std::size_t k) const { return h[j] < l[k]; }

  template <CandleRange R>
  double range(std::size_t j) const {
    if constexpr (R == CandleRange::RealBody) return body(j);
    else if constexpr (R == CandleRange::HighLow) return hl(j);
    else return shadows(j);
  }

};

// The total of the P ranges before bar j, T(j), read at bar a (a >= P) and
// then stepped one bar at a time. Each total is the sum of its own window's
// ranges (compute/window_blocks.h, blocks of P bars from bar a - P): nothing
// of a range that has left the window stays in it, be it a large, an
// infinite or a missing one.
template <CandleRange R>
class Total {
 public:
  Total(const Prices& p, std::size_t period, std::size_t anchor) : p_(p), sc_(period), sums_(period, sc_), j_(anchor) {
    for (std::size_t k = anchor - period; k < anchor; ++k) t_ = sums_.push({p_.range<R>(k)})[0];
  }

  double t() const { return t_; }

  // From T(j) to T(j + 1): bar j joins the window.
  void step() { t_ = sums_.push({p_.range<R>(j_++)})[0]; }

 private:
  const Prices& p_;
  blocks::SumsScratch<1, 0> sc_;
  blocks::RowSums<1> sums_;
  std::size_t j_;  // the bar whose total t_ holds
  double t_ = 0.0;
};

using BodyTotal = Total<CandleRange::RealBody>;
using HlTotal = Total<CandleRange::HighLow>;
using ShadowTotal = Total<CandleRange::Shadows>;

// Averages of the last three bars: a = bar j - 2, b = j - 1, c = j.
struct Last3 {
  double a = kNaN, b = kNaN, c = kNaN;
  void push(double x) {
    a = b;
    b = c;
    c = x;
  }
};

// The averages of one bar, each formed once, only when asked for: the raw
// window totals (b body, h high-low, s shadows, all of period 10; e
// high-low of period 5) for the patterns that scale a total by one
// constant, the settings' averages, and fresh averages (fl long body, fv
// very short shadow, fn near).
struct BarAvg {
  double b = kNaN, lb = kNaN;                                    // body: long / short body
  double h = kNaN, vs = kNaN;                                    // high-low: doji, very short shadow
  double ss = kNaN;                                              // shadows: short shadow
  double e = kNaN, near = kNaN, far = kNaN, eq = kNaN;           // high-low over 5
  double fl = kNaN, fv = kNaN, fn = kNaN;
};
enum Use : unsigned { kB = 1, kH = 2, kS = 4, kE = 8, kFL = 16, kFV = 32, kFN = 64 };

// The averages of the last eight bars, by absolute bar index.
struct AvgRing {
  BarAvg w[8];
  const BarAvg& operator()(std::size_t j) const { return w[j & 7]; }
  BarAvg& slot(std::size_t j) { return w[j & 7]; }
};

// A result of n values, NaN over the warm-up (all of them when n <= L).
inline core::RowVec<double> start(std::size_t n, std::size_t lookback) {
  core::RowVec<double> out(n);
  const std::size_t w = n < lookback ? n : lookback;
  for (std::size_t i = 0; i < w; ++i) out[i] = kNaN;
  return out;
}


// One pass over the bars: the totals named by `U` are first read at bar
// `anchor` (<= lookback) and stepped after every bar; from `lookback` on,
// f(p, i, ring) gives the mark of bar i, reading the averages of bars
// i - 7 .. i from the ring.
//
// The recognisers combine cheap conditions with & rather than &&: on market
// data each comparison is close to a coin toss, and evaluating them all
// costs less than a mispredicted branch on each (all their reads are in
// bounds from the lookback on).
template <unsigned U, class F>
core::RowVec<double> scan(const Prices& p, std::size_t lookback, std::size_t anchor, F f) {
  core::RowVec<double> out = start(p.n, lookback);
  if (p.n <= lookback) return out;
  std::optional<BodyTotal> b;
  std::optional<HlTotal> h;
  std::optional<ShadowTotal> s;
  std::optional<HlTotal> e;
  if constexpr ((U & kB) != 0) b.emplace(p, 10, anchor);
  if constexpr ((U & kH) != 0) h.emplace(p, 10, anchor);
  if constexpr ((U & kS) != 0) s.emplace(p, 10, anchor);
  if constexpr ((U & kE) != 0) e.emplace(p, 5, anchor);
  AvgRing ring;
  for (std::size_t j = anchor; j < p.n; ++j) {
    BarAvg& a = ring.slot(j);
    if constexpr ((U & kB) != 0) {
      a.b = b->t();
      a.lb = body_avg(a.b);
    }
    if constexpr ((U & kH) != 0) {
      a.h = h->t();
      a.vs = vshort_avg(a.h);
    }
    if constexpr ((U & kS) != 0) a.ss = sshadow_avg(s->t());
    if constexpr ((U & kE) != 0) {
      a.e = e->t();
      a.near = near_avg(a.e);
      a.far = far_avg(a.e);
      a.eq = equal_avg(a.e);
    }
    if constexpr ((U & (kFL | kFV | kFN)) != 0) {
      // The fresh sums side by side: each is a chain of dependent additions
      // in bar order, and interleaved they overlap.
      double sl = 0.0, sv = 0.0, sn = 0.0;
      for (std::size_t k = j - 10; k < j; ++k) {
        if constexpr ((U & kFL) != 0) sl = sl + p.body(k);
        if constexpr ((U & (kFV | kFN)) != 0) {
          const double r = p.hl(k);
          if constexpr ((U & kFV) != 0) sv = sv + r;
          if constexpr ((U & kFN) != 0) {
            if (k + 5 >= j) sn = sn + r;
          }
        }
      }
      a.fl = sl / 10.0;
      a.fv = (sv / 10.0) * 0.1;
      a.fn = (sn / 5.0) * 0.2;
    }
    if (j >= lookback) out[j] = f(p, j, static_cast<const AvgRing&>(ring));
    if constexpr ((U & kB) != 0) b->step();
    if constexpr ((U & kH) != 0) h->step();
    if constexpr ((U & kS) != 0) s->step();
    if constexpr ((U & kE) != 0) e->step();
  }
  return out;
}

}  // namespace pelmo::compute::indicators::candles::detail
