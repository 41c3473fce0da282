// Two-bar candle patterns: bar i together with bar i - 1.
#include "compute/indicators/candles.h"
#include "compute/indicators/candles_detail.h"

namespace pelmo::compute::indicators::candles::two_bar {

using namespace detail;  // NOLINT: the measures and averages of the recognisers
using Span = std::span<const double>;
using Out = core::RowVec<double>;

namespace {

// Averages are read at bars i - 1 and i, so from bar 11 on the oldest one is at bar 10, the value
// of kAnchor.
constexpr std::size_t kL = 11;
constexpr std::size_t kAnchor = 10;

// Harami magnitude of a body inside the previous one: 100 strictly
// inside, 80 with an edge level, else 0; signed against bar i - 1.
double harami_mark(const Prices& p, std::size_t i) {
  const double t1 = p.top(i - 1), b1 = p.bottom(i - 1), t = p.top(i), b = p.bottom(i);
  double m = 0.0;
  // For a previous body from 100 to 110, a body from 102 to 108 gives 100, one from 100 to 108
  // gives 80, and one from 99 to 108 gives 0.
  if (t < t1 && b > b1) m = 100.0;
  else if (t <= t1 && b >= b1) m = 80.0;
  // With m = 0 and a positive colour this yields -0.0, which still compares equal to 0.
  return -p.colour(i - 1) * m;
}

// Both bars long with very short shadows, of opposite colours, with a
// candle gap between them (kicking and kicking by length).
bool kicking_shape(const Prices& p, std::size_t i, const AvgRing& a) {
  const double v1 = a(i - 1).vs, v = a(i).vs;
  // The rare shadow tests first: a test that fails half the time is a
  // branch the predictor cannot learn.
  if (!((p.upper(i) < v) & (p.lower(i) < v) & (p.upper(i - 1) < v1) & (p.lower(i - 1) < v1))) return false;
  if (!((p.colour(i - 1) == -p.colour(i)) & (p.body(i - 1) > a(i - 1).lb) & (p.body(i) > a(i).lb))) return false;
  // The second candle must gap against the first: downwards after a white one, upwards otherwise.
  return p.white(i - 1) ? p.candle_gap_down(i, i - 1) : p.candle_gap_up(i, i - 1);
}

}  // namespace

Out cdl_engulfing(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<0>(p, 2, 2, [](const Prices& p, std::size_t i, const AvgRing&) {
    const double o = p.o[i], c = p.c[i], o1 = p.o[i - 1], c1 = p.c[i - 1];
    // Exact equality is meant here: one end of the body sits precisely on an end of the previous
    // one.
    const bool level = o == c1 || c == o1;
    // One end may be level, but not both. After a black body from 110 to 100, a white one from 99
    // to 111 gives 100, from 100 to 111 gives 80, and from 100 to 110 gives 0.
    if (p.white(i) && p.black(i - 1) && ((o < c1 && c >= o1) || (o <= c1 && c > o1))) return level ? 80.0 : 100.0;
    if (p.black(i) && p.white(i - 1) && ((o >= c1 && c < o1) || (o > c1 && c <= o1))) return level ? -80.0 : -100.0;
    return 0.0;
  });
}

Out cdl_darkcloudcover(Span open, Span high, Span low, Span close, double penetration) {
  const Prices p(open, high, low, close);
  return scan<kB>(p, kL, kAnchor, [penetration](const Prices& p, std::size_t i, const AvgRing& a) {
    // Opens above the previous high and ends inside the previous body. For a body from 100 to 110
    // and a penetration of 0.5, c[i] must lie between 100 and 105; a penetration of 1 or more
    // leaves no value that fits.
    return (p.white(i - 1) & (p.body(i - 1) > a(i - 1).lb) & p.black(i) & (p.o[i] > p.h[i - 1]) &
        (p.c[i] > p.o[i - 1]) & (p.c[i] < p.c[i - 1] - penetration * p.body(i - 1)))
               ? -100.0
               : 0.0;
  });
}

Out cdl_harami(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    if (!((p.body(i - 1) > a(i - 1).lb) & (p.body(i) <= a(i).lb))) return 0.0;
    // The sizes have passed, but the mark is still 0 when the body sticks out of the previous one.
    return harami_mark(p, i);
  });
}

Out cdl_haramicross(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kH>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // Only the limit for the second body differs from cdl_harami: vs in place of lb, which is why
    // kH is requested too.
    if (!((p.body(i - 1) > a(i - 1).lb) & (p.body(i) <= a(i).vs))) return 0.0;
    return harami_mark(p, i);
  });
}

Out cdl_piercing(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  Out out = start(p.n, kL);
  if (p.n <= kL) return out;
  // Two body totals: one for bar i - 1 anchored at bar 10, one for bar i
  // anchored at bar 11.
  BodyTotal b1(p, 10);
  BodyTotal b2(p, 11);
  // prev holds the average for bar 10 and b1 then moves to bar 11, so the loop starts at i = 11
  // with the average of bar i - 1 in hand.
  double prev = body_avg(b1.t());
  b1.step();
  for (std::size_t i = kL; i < p.n; ++i) {
    // Opens below the previous low and ends in the upper half of the previous body: after a fall
    // from 110 to 100, c[i] must be above 105 and below 110.
    out[i] = (p.black(i - 1) & (p.body(i - 1) > prev) & p.white(i) & (p.body(i) > body_avg(b2.t())) &
        (p.o[i] < p.l[i - 1]) & (p.c[i] < p.o[i - 1]) & (p.c[i] > p.c[i - 1] + p.body(i - 1) * 0.5))
                 ? 100.0
                 : 0.0;
    // Read before b1 steps: this is the average of bar i, which the next round needs as that of
    // its previous bar.
    prev = body_avg(b1.t());
    b1.step();
    b2.step();
  }
  return out;
}

Out cdl_dojistar(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kH>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    if (!(p.body(i - 1) > a(i - 1).lb)) return 0.0;
    // The gap must continue the direction of the first bar, while the returned sign is the
    // opposite of its colour.
    const bool gap = p.white(i - 1) ? p.body_gap_up(i, i - 1) : p.body_gap_down(i, i - 1);
    return ((gap) & (p.body(i) <= a(i).vs)) ? -p.colour(i - 1) * 100.0 : 0.0;
  });
}

Out cdl_homingpigeon(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // Both bars are black, and the second body lies strictly inside the first; a shared end is not
    // accepted.
    return (p.black(i - 1) & p.black(i) & (p.body(i - 1) > a(i - 1).lb) & (p.body(i) <= a(i).lb) &
        (p.o[i] < p.o[i - 1]) & (p.c[i] > p.c[i - 1]))
               ? 100.0
               : 0.0;
  });
}

Out cdl_matchinglow(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kE>(p, 6, 5, [](const Prices& p, std::size_t i, const AvgRing& a) {
    const double e = a(i - 1).eq;
    return (p.black(i - 1) & p.black(i) & (p.c[i] <= p.c[i - 1] + e) & (p.c[i] >= p.c[i - 1] - e)) ? 100.0 : 0.0;
  });
}

Out cdl_inneck(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kE>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // The band is one-sided: c[i] may equal c[i - 1] or lie slightly above it, never below.
    return (p.black(i - 1) & (p.body(i - 1) > a(i - 1).b * 0.1) & p.white(i) & (p.o[i] < p.l[i - 1]) &
        (p.c[i] <= p.c[i - 1] + a(i - 1).e * 0.01) & (p.c[i] >= p.c[i - 1]))
               ? -100.0
               : 0.0;
  });
}

Out cdl_onneck(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kE>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    const double e = a(i - 1).eq;
    // Here the target is the previous low rather than c[i - 1], with the tolerance allowed on both
    // sides.
    return (p.black(i - 1) & (p.body(i - 1) > a(i - 1).lb) & p.white(i) & (p.o[i] < p.l[i - 1]) &
        (p.c[i] <= p.l[i - 1] + e) & (p.c[i] >= p.l[i - 1] - e))
               ? -100.0
               : 0.0;
  });
}

Out cdl_thrusting(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kE>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    const double e = a(i - 1).eq;
    // Covers the stretch between the neck line and the middle of the body. With c[i - 1] = 100, a
    // body of 10 and e = 0.2, c[i] must be above 100.2 and at most 105; cdl_piercing starts
    // strictly above that middle.
    return (p.black(i - 1) & (p.body(i - 1) > a(i - 1).lb) & p.white(i) & (p.o[i] < p.l[i - 1]) &
        (p.c[i] > p.c[i - 1] + e) & (p.c[i] <= p.c[i - 1] + p.body(i - 1) * 0.5))
               ? -100.0
               : 0.0;
  });
}

Out cdl_kicking(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kH>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    return kicking_shape(p, i, a) ? p.colour(i) * 100.0 : 0.0;
  });
}

Out cdl_kickingbylength(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kH>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    if (!kicking_shape(p, i, a)) return 0.0;
    // The longer of the two bodies gives the sign; on equal bodies it is the earlier bar, because
    // the comparison is strict.
    return (p.body(i - 1) < p.body(i) ? p.colour(i) : p.colour(i - 1)) * 100.0;
  });
}

Out cdl_separatinglines(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kH | kE>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    const double e = a(i - 1).eq, v = a(i).vs;
    if (!((p.colour(i - 1) == -p.colour(i)) & (p.o[i] >= p.o[i - 1] - e) & (p.o[i] <= p.o[i - 1] + e) &
        (p.body(i) > a(i).lb)))
      return 0.0;
    // Only the shadow at the opening end has to be short: the lower one for a white bar, the upper
    // one otherwise.
    const bool shadow = p.white(i) ? p.lower(i) < v : p.upper(i) < v;
    return shadow ? p.colour(i) * 100.0 : 0.0;
  });
}

Out cdl_counterattack(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kE>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    const double e = a(i - 1).eq;
    // The two opposite bars must end at about the same level, whereas cdl_separatinglines compares
    // where they open. Both bodies must be long, and the later bar gives the sign.
    return ((p.colour(i - 1) == -p.colour(i)) & (p.body(i - 1) > a(i - 1).lb) & (p.body(i) > a(i).lb) &
        (p.c[i] <= p.c[i - 1] + e) & (p.c[i] >= p.c[i - 1] - e))
               ? p.colour(i) * 100.0
               : 0.0;
  });
}

}  // namespace pelmo::compute::indicators::candles::two_bar
