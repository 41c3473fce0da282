#pragma once
// Shared ground of the candle recognisers (not a public interface): the
// four prices at one length, the measures of a bar and the window totals.

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>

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

// Sums of the last P values pushed (P = 5 or 10), K channels side by side,
// each formed from its own P values by one fixed tree of additions: with
// s2 the sum of a value and the one before, s5(k) = (s2(k - 3) + s2(k - 1))
// + v(k), and the ten-value sum s5(k - 5) + s5(k). A value that has left
// the window leaves nothing in the sums, be it a large, an infinite or a
// missing one, and a sum depends on its own P values alone, not on where
// the pushing began. Until P values have been pushed the sums read the
// zeros before them.
template <std::size_t K, std::size_t P>
class WindowSums {
  static_assert(P == 5 || P == 10);
  using V = std::array<double, K>;

 public:
  PELMO_ROW_INLINE V push(const V& v) {
    V out;
#pragma GCC unroll 4
    for (std::size_t c = 0; c < K; ++c) out[c] = ch_[c].push(v[c]);
    return out;
  }

  // The sums of the last five values as `back` pushes ago (back < 5), the
  // bits of a five-value window's sums over the same values.
  PELMO_ROW_INLINE V five(std::size_t back) const
    requires(P == 10)
  {
    V out;
    for (std::size_t c = 0; c < K; ++c) out[c] = ch_[c].s5[back];
    return out;
  }

 private:
  // One channel's partial sums, newest first. (Kept apart from the other
  // channels', so that no pair of them travels as one vector to be read
  // back half at a time.)
  struct Channel {
    double v1 = 0.0;                  // the last value
    double s2[3] = {0.0, 0.0, 0.0};   // s2 of the last three
    double s5[P == 10 ? 5 : 1] = {};  // s5 of the last five (the last one for P = 5)
    PELMO_ROW_INLINE double push(double v) {
      const double n2 = v1 + v;
      const double n5 = (s2[2] + s2[0]) + v;
      double out = n5;
      if constexpr (P == 10) {
        out = s5[4] + n5;
        s5[4] = s5[3];
        s5[3] = s5[2];
        s5[2] = s5[1];
        s5[1] = s5[0];
      }
      s5[0] = n5;
      s2[2] = s2[1];
      s2[1] = s2[0];
      s2[0] = n2;
      v1 = v;
      return out;
    }
  };
  std::array<Channel, K> ch_{};
};

// The totals of K ranges (ranges(k): bar k's) over the P bars before bar
// j, T(j), read at bar a (a >= P) and then stepped one bar at a time, each
// the sum of its own window's ranges (WindowSums).
template <std::size_t K, std::size_t P, class Ranges>
class Totals {
 public:
  Totals(Ranges ranges, std::size_t anchor) : ranges_(ranges), j_(anchor) {
    for (std::size_t k = anchor - P; k < anchor; ++k) t_ = sums_.push(ranges_(k));
  }

  const std::array<double, K>& t() const { return t_; }
  // The totals of the five bars before bar j - back, for P = 10 (back < 5).
  std::array<double, K> five(std::size_t back) const { return sums_.five(back); }

  // From T(j) to T(j + 1): bar j joins the window.
  PELMO_ROW_INLINE void step() { t_ = sums_.push(ranges_(j_++)); }

 private:
  Ranges ranges_;
  std::size_t j_;  // the bar whose totals t_ holds
  WindowSums<K, P> sums_;
  std::array<double, K> t_{};
};

// One range's total over P bars.
template <CandleRange R>
struct RangeOf {
  const Prices* p;
  std::array<double, 1> operator()(std::size_t k) const { return {p->range<R>(k)}; }
};
template <CandleRange R, std::size_t P>
class Total {
 public:
  Total(const Prices& p, std::size_t anchor) : t_(RangeOf<R>{&p}, anchor) {}
  double t() const { return t_.t()[0]; }
  // The total of the five bars before bar j - back, for P = 10 (back < 5).
  double five(std::size_t back) const { return t_.five(back)[0]; }
  PELMO_ROW_INLINE void step() { t_.step(); }

 private:
  Totals<1, P, RangeOf<R>> t_;
};

using BodyTotal = Total<CandleRange::RealBody, 10>;
using HlTotal = Total<CandleRange::HighLow, 10>;
using NearTotal = Total<CandleRange::HighLow, 5>;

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
// The ten-bar totals a scan keeps (body, high-low, shadows, those named by
// `U`), side by side in one set of window sums.
template <unsigned U>
struct TenBar {
  // The channel of each total (3: not kept).
  static constexpr std::size_t kBody = (U & kB) != 0 ? 0 : 3;
  static constexpr std::size_t kHighLow = (U & kH) != 0 ? ((U & kB) != 0) : 3;
  static constexpr std::size_t kShadows = (U & kS) != 0 ? ((U & kB) != 0) + ((U & kH) != 0) : 3;
  static constexpr std::size_t kCount = ((U & kB) != 0) + ((U & kH) != 0) + ((U & kS) != 0);
  const Prices* p;
  std::array<double, kCount> operator()(std::size_t k) const {
    std::array<double, kCount> r{};
    if constexpr (kBody < 3) r[kBody] = p->body(k);
    if constexpr (kHighLow < 3) r[kHighLow] = p->hl(k);
    if constexpr (kShadows < 3) r[kShadows] = p->shadows(k);
    return r;
  }
};

// The body and high-low totals of ten bars, side by side: t()[0], t()[1].
using BodyHlTotals = Totals<2, 10, TenBar<kB | kH>>;
inline BodyHlTotals body_hl_totals(const Prices& p, std::size_t anchor) {
  return BodyHlTotals(TenBar<kB | kH>{&p}, anchor);
}

template <unsigned U, class F>
core::RowVec<double> scan(const Prices& p, std::size_t lookback, std::size_t anchor, F f) {
  core::RowVec<double> out = start(p.n, lookback);
  if (p.n <= lookback) return out;
  using Ten = TenBar<U>;
  // The totals as plain locals (none where U names none), so that their
  // sums stay in registers.
  struct None {};
  using TenTotals = std::conditional_t<(Ten::kCount > 0), Totals<Ten::kCount, 10, Ten>, None>;
  using NearTotals = std::conditional_t<((U & kE) != 0), NearTotal, None>;
  TenTotals ten = [&] {
    if constexpr (Ten::kCount > 0) return TenTotals(Ten{&p}, anchor);
    else return None{};
  }();
  NearTotals e = [&] {
    if constexpr ((U & kE) != 0) return NearTotals(p, anchor);
    else return None{};
  }();
  AvgRing ring;
  for (std::size_t j = anchor; j < p.n; ++j) {
    BarAvg& a = ring.slot(j);
    if constexpr ((U & kB) != 0) {
      a.b = ten.t()[Ten::kBody];
      a.lb = body_avg(a.b);
    }
    if constexpr ((U & kH) != 0) {
      a.h = ten.t()[Ten::kHighLow];
      a.vs = vshort_avg(a.h);
    }
    if constexpr ((U & kS) != 0) a.ss = sshadow_avg(ten.t()[Ten::kShadows]);
    if constexpr ((U & kE) != 0) {
      a.e = e.t();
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
    if constexpr (Ten::kCount > 0) ten.step();
    if constexpr ((U & kE) != 0) e.step();
  }
  return out;
}

}  // namespace pelmo::compute::indicators::candles::detail
