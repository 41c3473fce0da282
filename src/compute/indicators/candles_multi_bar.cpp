// Candle patterns over four or more bars, and the hikkake patterns, which
// mark a confirmation up to three bars after the pattern bar.
#include "compute/indicators/candles.h"
#include "compute/indicators/candles_detail.h"

namespace pelmo::compute::indicators::candles::multi_bar {

using namespace detail;  // NOLINT: the measures and averages of the recognisers
using Span = std::span<const double>;
using Out = core::RowVec<double>;

namespace {

// The larger of two prices, a missing one passed over.
double max_present(double a, double b) { return (a > b || std::isnan(b)) ? a : b; }

// The hikkake pattern result and pattern bar, kept across bars.
struct Hikkake {
  // The mark of the latest pattern, its sign giving the direction. It outlives a confirmation but
  // is read only while `bar` is not 0.
  double r = 0.0;
  // 0 stands for no pending pattern. It cannot clash with a pattern bar, since both callers look
  // for patterns from bar 2 or later.
  std::size_t bar = 0;

  // The mark of bar i: a new pattern (found by the caller), else a
  // confirmation of the pattern set at `bar`, else 0.
  double mark(const Prices& p, std::size_t i, double pattern) {
    // Tested first, so a new pattern replaces a pending one even on a bar that would have
    // confirmed it.
    if (pattern != 0.0) {
      r = pattern;
      bar = i;
      return r;
    }
    // Only while a pattern bar is set: bar - 1 is then a real bar.
    if (bar != 0 && i <= bar + 3 &&
        ((r > 0.0 && p.c[i] > p.h[bar - 1]) || (r < 0.0 && p.c[i] < p.l[bar - 1]))) {
      // Cleared so that a pattern is confirmed at most once. With 100 set at bar 10 and a high of
      // 50 at bar 9, the first close above 50 in bars 11 to 13 gives 200, unless a new pattern
      // comes first; later bars then give 0.
      bar = 0;
      return r > 0.0 ? r + 100.0 : r - 100.0;
    }
    return 0.0;
  }
};

}  // namespace

Out cdl_3linestrike(Span open, Span high, Span low, Span close) {
  // The oldest average belongs to bar i - 3 and needs five bars before it, hence 3 + 5.
  constexpr std::size_t L = 8;
  const Prices p(open, high, low, close);
  Out out = start(p.n, L);
  if (p.n <= L) return out;
  // Two near totals: N3 over bars i - 8 .. i - 4, N2 over i - 7 .. i - 3.
  NearTotal n3(p, 5);
  NearTotal n2(p, 6);
  for (std::size_t i = L; i < p.n; ++i) {
    // 0.04 folds the mean over five bars and the factor 0.2 into one product: a total of 10 gives
    // a tolerance of 0.4. Going through near_avg instead could round differently and move a mark
    // at the boundary.
    const double near3 = n3.t() * 0.04, near2 = n2.t() * 0.04;
    double v = 0.0;
    // Three bars of one colour, then one of the other. The second and third must each open within,
    // or near, the body of the bar before.
    if (p.colour(i - 3) == p.colour(i - 2) && p.colour(i - 2) == p.colour(i - 1) &&
        p.colour(i) == -p.colour(i - 1) && p.bottom(i - 3) - near3 <= p.o[i - 2] &&
        p.o[i - 2] <= p.top(i - 3) + near3 && p.bottom(i - 2) - near2 <= p.o[i - 1] &&
        p.o[i - 1] <= near2 + p.top(i - 2)) {
      if (p.white(i - 1)) {
        // The last bar must undo all three: open beyond the third close and close beyond the first
        // open. The mark takes the colour of the three, not of the last bar.
        if (p.c[i - 3] < p.c[i - 2] && p.c[i - 2] < p.c[i - 1] && p.o[i] > p.c[i - 1] && p.c[i] < p.o[i - 3])
          v = 100.0;
      } else if (p.c[i - 3] > p.c[i - 2] && p.c[i - 2] > p.c[i - 1] && p.o[i] < p.c[i - 1] &&
                 p.c[i] > p.o[i - 3]) {
        v = -100.0;
      }
    }
    out[i] = v;
    // Stepped only after the reads, so that both windows stay aligned with i.
    n3.step();
    n2.step();
  }
  return out;
}

Out cdl_breakaway(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  // The anchor is 14 - 4, because the first marked bar reads the average of bar 10. An anchor any
  // later would leave that ring slot NaN and lose the mark.
  return scan<kB>(p, 14, 10, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // The colour of bar i - 2 is left free; only its high and low are tested further on.
    if (!((p.body(i - 4) > a(i - 4).b * 0.1) & (p.colour(i - 4) == p.colour(i - 3)) &
        (p.colour(i - 3) == p.colour(i - 1)) & (p.colour(i) != p.colour(i - 4))))
      return 0.0;
    const double *h = p.h, *l = p.l, *c = p.c;
    // Bar i must close inside the body gap between the first two bars. The mark has the colour of
    // bar i, so a white first bar leads to -100.
    if (p.white(i - 4))
      return (p.body_gap_up(i - 3, i - 4) & (h[i - 2] > h[i - 3]) & (l[i - 2] > l[i - 3]) & (h[i - 1] > h[i - 2]) &
          (l[i - 1] > l[i - 2]) & (c[i - 4] < c[i]) & (c[i] < p.o[i - 3]))
                 ? -100.0
                 : 0.0;
    return (p.body_gap_down(i - 3, i - 4) & (h[i - 2] < h[i - 3]) & (l[i - 2] < l[i - 3]) & (h[i - 1] < h[i - 2]) &
        (l[i - 1] < l[i - 2]) & (p.o[i - 3] < c[i]) & (c[i] < c[i - 4]))
               ? 100.0
               : 0.0;
  });
}

Out cdl_concealbabyswall(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kH>(p, 13, 10, [](const Prices& p, std::size_t i, const AvgRing& a) {
    const double v3 = a(i - 3).vs, v2 = a(i - 2).vs, v1 = a(i - 1).vs;
    const double *o = p.o, *h = p.h, *l = p.l, *c = p.c;
    // Black is tested here as strictly close < open, so a bar with equal open and close, or a
    // missing one, fails; `p.black` would accept both.
    return ((c[i - 3] < o[i - 3]) & (c[i - 2] < o[i - 2]) & (c[i - 1] < o[i - 1]) & (c[i] < o[i]) &
        (p.upper(i - 3) < v3) & (p.lower(i - 3) < v3) & (p.upper(i - 2) < v2) & (p.lower(i - 2) < v2) &
        p.body_gap_down(i - 1, i - 2) & (h[i - 1] > c[i - 2]) & (p.upper(i - 1) > v1) & (h[i] > h[i - 1]) &
        (l[i] < l[i - 1]))
               ? 100.0
               : 0.0;
  });
}

Out cdl_hikkake(Span open, Span high, Span low, Span close) {
  constexpr std::size_t L = 5;
  const Prices p(open, high, low, close);
  Out out = start(p.n, L);
  if (p.n <= L) return out;
  const double *h = p.h, *l = p.l;
  Hikkake k;
  // Starts before the warm-up ends so that earlier patterns are known: one at bar 3 can still be
  // confirmed at bar 5 or 6.
  for (std::size_t i = 2; i < p.n; ++i) {
    double pattern = 0.0;
    if (h[i - 1] < h[i - 2] && l[i - 1] > l[i - 2]) {
      if (h[i] < h[i - 1] && l[i] < l[i - 1]) pattern = 100.0;
      else if (h[i] > h[i - 1] && l[i] > l[i - 1]) pattern = -100.0;
    }
    const double v = k.mark(p, i, pattern);
    if (i >= L) out[i] = v;
  }
  return out;
}

Out cdl_hikkakemod(Span open, Span high, Span low, Span close) {
  constexpr std::size_t L = 10;
  const Prices p(open, high, low, close);
  Out out = start(p.n, L);
  if (p.n <= L) return out;
  const double *h = p.h, *l = p.l, *c = p.c;
  NearTotal nt(p, 5);
  double nears[4] = {kNaN, kNaN, kNaN, kNaN};  // near(j) at j & 3
  Hikkake k;
  for (std::size_t i = 5; i < p.n; ++i) {
    // Stored before the step, while the total still covers the five bars before bar i. Four slots
    // suffice, as the furthest look back is two bars.
    nears[i & 3] = near_avg(nt.t());
    nt.step();
    // near(i - 2) first exists at i = 7, being near(5).
    if (i < 7) continue;
    const double nr = nears[(i - 2) & 3];
    double pattern = 0.0;
    if (h[i - 2] < h[i - 3] && l[i - 2] > l[i - 3] && h[i - 1] < h[i - 2] && l[i - 1] > l[i - 2]) {
      // Bar i - 2 must close near its low for a rising pattern, near its high for a falling one.
      // With an average range of 10, `nr` is 2, so a low of 100 allows a close up to 102.
      if (h[i] < h[i - 1] && l[i] < l[i - 1] && c[i - 2] <= nr + l[i - 2]) pattern = 100.0;
      else if (h[i] > h[i - 1] && l[i] > l[i - 1] && c[i - 2] >= h[i - 2] - nr) pattern = -100.0;
    }
    const double v = k.mark(p, i, pattern);
    if (i >= L) out[i] = v;
  }
  return out;
}

Out cdl_ladderbottom(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  // Only bar i - 1 needs an average, so the anchor is 13. It must not go below 10, as the fresh
  // sum reads the ten bars before each bar.
  return scan<kFV>(p, 14, 13, [](const Prices& p, std::size_t i, const AvgRing& a) {
    const double *o = p.o, *h = p.h, *c = p.c;
    return ((c[i - 4] < o[i - 4]) & (c[i - 3] < o[i - 3]) & (c[i - 2] < o[i - 2]) & (o[i - 4] > o[i - 3]) &
        (o[i - 3] > o[i - 2]) & (c[i - 4] > c[i - 3]) & (c[i - 3] > c[i - 2]) & (c[i - 1] < o[i - 1]) &
        (p.upper(i - 1) > a(i - 1).fv) & (o[i] <= c[i]) & (o[i] > o[i - 1]) & (c[i] > h[i - 1]))
               ? 100.0
               : 0.0;
  });
}

Out cdl_mathold(Span open, Span high, Span low, Span close, double penetration) {
  const Prices p(open, high, low, close);
  return scan<kB>(p, 14, 10, [penetration](const Prices& p, std::size_t i, const AvgRing& a) {
    const double *o = p.o, *h = p.h, *c = p.c;
    // The floor for the bodies of bars i - 2 and i - 1: a close of 110, a body of 10 and a
    // penetration of 0.5 give 105.
    const double d = c[i - 4] - p.body(i - 4) * penetration;
    // NaN only if all three highs are missing; the test on c[i] then fails and the mark is 0.
    const double top_high = max_present(max_present(h[i - 3], h[i - 2]), h[i - 1]);
    return (p.body(i - 4) > a(i - 4).lb && p.body(i - 3) < a(i - 3).lb &&
            p.body(i - 2) < a(i - 2).lb && p.body(i - 1) < a(i - 1).lb && c[i - 4] >= o[i - 4] &&
            !(c[i - 3] >= o[i - 3]) && c[i] >= o[i] && p.body_gap_up(i - 3, i - 4) && p.bottom(i - 2) < c[i - 4] &&
            p.bottom(i - 1) < c[i - 4] && p.bottom(i - 2) > d && p.bottom(i - 1) > d && p.top(i - 2) < o[i - 3] &&
            p.top(i - 1) < p.top(i - 2) && o[i] > c[i - 1] && c[i] > top_high)
               ? 100.0
               : 0.0;
  });
}

Out cdl_risefall3methods(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB>(p, 14, 10, [](const Prices& p, std::size_t i, const AvgRing& a) {
    const double *o = p.o, *h = p.h, *l = p.l, *c = p.c;
    if (!((p.body(i - 4) > a(i - 4).lb) & (p.body(i - 3) < a(i - 3).lb) & (p.body(i - 2) < a(i - 2).lb) &
        (p.body(i - 1) < a(i - 1).lb) & (p.body(i) > a(i).lb)))
      return 0.0;
    const bool falling = o[i - 3] <= c[i - 3] && c[i - 4] < o[i - 4] && o[i - 2] <= c[i - 2] &&
                         o[i - 1] <= c[i - 1] && o[i] > c[i];
    // Equal open and close counts as white in both forms, so the two cannot hold together.
    const bool rising = o[i - 3] > c[i - 3] && !(c[i - 4] < o[i - 4]) && o[i - 2] > c[i - 2] &&
                        o[i - 1] > c[i - 1] && o[i] <= c[i];
    if (!(falling || rising)) return 0.0;
    // The middle bodies need only overlap the first bar's high-low range, not lie within it.
    for (std::size_t j = i - 3; j < i; ++j)
      if (!((p.bottom(j) < h[i - 4]) & (p.top(j) > l[i - 4]))) return 0.0;
    // Multiplying by the colour lets one set of tests serve both directions: with k = -1, closes
    // of 101 then 102 become -101 and -102, so "falling" means rising.
    const double k = p.colour(i - 4);
    return ((k * c[i - 2] < k * c[i - 3]) & (k * c[i - 1] < k * c[i - 2]) & (k * o[i] > k * c[i - 1]) &
        (k * c[i] > k * c[i - 4]))
               ? k * 100.0
               : 0.0;
  });
}

Out cdl_xsidegap3methods(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  // No totals are kept, so the anchor may equal the short lookback of 2.
  return scan<0>(p, 2, 2, [](const Prices& p, std::size_t i, const AvgRing&) {
    const double *o = p.o, *c = p.c;
    const bool down = c[i - 2] < o[i - 2] && c[i - 1] < o[i - 1] && p.body_gap_down(i - 1, i - 2) && o[i] <= c[i];
    const bool up = !(c[i - 2] < o[i - 2]) && o[i - 1] <= c[i - 1] && p.body_gap_up(i - 1, i - 2) && o[i] > c[i];
    // If bar i - 2 lacks its open or close, its top equals its bottom and no c[i] fits strictly
    // between, so the mark is 0 even where `up` let it through.
    return ((down || up) && p.bottom(i - 1) < o[i] && o[i] < p.top(i - 1) && p.bottom(i - 2) < c[i] &&
            c[i] < p.top(i - 2))
               ? p.colour(i - 2) * 100.0
               : 0.0;
  });
}

}  // namespace pelmo::compute::indicators::candles::multi_bar
