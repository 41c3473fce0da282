// Three-bar candle patterns: bar i together with bars i - 2 and i - 1
// (three black crows also reads bar i - 3).
#include "compute/indicators/candles.h"
#include "compute/indicators/candles_detail.h"

namespace pelmo::compute::indicators::candles::three_bar {

using namespace detail;  // NOLINT: the measures and averages of the recognisers
using Span = std::span<const double>;
using Out = core::RowVec<double>;

namespace {

// The patterns read averages back to bar i - 2. From bar 12 on, the oldest one asked for is at bar
// 10, which is where kAnchor stands; reaching further back means raising kL too.
constexpr std::size_t kL = 12;
constexpr std::size_t kAnchor = 10;

// Morning and evening star with the middle bar tested by `small`.
template <bool Morning, unsigned U, class Small>
Out star(Span open, Span high, Span low, Span close, double pen, Small small) {
  const Prices p(open, high, low, close);
  // U has to cover what `small` reads as well as the lb used here: short_middle needs nothing
  // more, while doji_middle reads vs, so its callers add kH.
  return scan<U>(p, kL, kAnchor, [pen, small](const Prices& p, std::size_t i, const AvgRing& a) {
    const double body2 = p.body(i - 2);
    // Each bar is held against the average of its own position, not one average shared by all
    // three. A NaN in any test makes the negated condition true and gives 0.
    if (!((body2 > a(i - 2).lb) & (small(p, i - 1, a(i - 1))) & (p.body(i) > a(i).lb))) return 0.0;
    if constexpr (Morning) {
      // The last bar must recover more than the share pen of the first body. If that body fell
      // from 110 to 100 and pen is 0.3, c[i] has to be above 103.
      return (p.black(i - 2) & p.body_gap_down(i - 1, i - 2) & p.white(i) & (p.c[i] > p.c[i - 2] + pen * body2))
                 ? 100.0
                 : 0.0;
    } else {
      // Mirror of the morning case: after a first body from 100 to 110 with pen 0.3, c[i] has to
      // be below 107.
      return (p.white(i - 2) & p.body_gap_up(i - 1, i - 2) & p.black(i) & (p.c[i] < p.c[i - 2] - pen * body2))
                 ? -100.0
                 : 0.0;
    }
  });
}

// Inclusive, whereas the long test in star is strict, so a body equal to lb counts as short and
// not as long.
bool short_middle(const Prices& p, std::size_t j, const BarAvg& a) { return p.body(j) <= a.lb; }
bool doji_middle(const Prices& p, std::size_t j, const BarAvg& a) { return p.body(j) <= a.vs; }

}  // namespace

Out cdl_morningstar(Span open, Span high, Span low, Span close, double penetration) {
  return star<true, kB>(open, high, low, close, penetration, short_middle);
}
Out cdl_eveningstar(Span open, Span high, Span low, Span close, double penetration) {
  return star<false, kB>(open, high, low, close, penetration, short_middle);
}
Out cdl_morningdojistar(Span open, Span high, Span low, Span close, double penetration) {
  return star<true, kB | kH>(open, high, low, close, penetration, doji_middle);
}
Out cdl_eveningdojistar(Span open, Span high, Span low, Span close, double penetration) {
  return star<false, kB | kH>(open, high, low, close, penetration, doji_middle);
}

Out cdl_abandonedbaby(Span open, Span high, Span low, Span close, double penetration) {
  const Prices p(open, high, low, close);
  return scan<kB | kH>(p, kL, kAnchor, [penetration](const Prices& p, std::size_t i, const AvgRing& a) {
    const double body2 = p.body(i - 2);
    // The size tests do not depend on direction, so they are done once before the two mirrored
    // cases below.
    if (!((body2 > a(i - 2).lb) & (p.body(i - 1) <= a(i - 1).vs) & (p.body(i) > a(i).lb)))
      return 0.0;
    // The middle bar must be cut off by candle gaps on both sides, in opposite directions. For a
    // first body from 100 to 110 and a penetration of 0.3, c[i] must be under 107.
    if (p.white(i - 2) && p.black(i) && p.c[i] < p.c[i - 2] - body2 * penetration &&
        p.candle_gap_up(i - 1, i - 2) && p.candle_gap_down(i, i - 1))
      return -100.0;
    if (p.black(i - 2) && p.white(i) && p.c[i] > p.c[i - 2] + body2 * penetration &&
        p.candle_gap_down(i - 1, i - 2) && p.candle_gap_up(i, i - 1))
      return 100.0;
    return 0.0;
  });
}

Out cdl_3inside(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // The second body must be strictly inside the first; one shared edge already gives 0.
    if (!((p.body(i - 2) > a(i - 2).lb) & (p.body(i - 1) <= a(i - 1).lb) & (p.top(i - 1) < p.top(i - 2)) &
        (p.bottom(i - 1) > p.bottom(i - 2))))
      return 0.0;
    // The third bar has to go beyond where the first one opened, undoing its whole body: after a
    // white bar from 100 to 110, c[i] must be below 100.
    if (p.white(i - 2)) return (p.black(i) & (p.c[i] < p.o[i - 2])) ? -100.0 : 0.0;
    return (p.white(i) & (p.c[i] > p.o[i - 2])) ? 100.0 : 0.0;
  });
}

Out cdl_3outside(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  // Compares prices with each other only, so no average flag is passed and the ring stays unnamed.
  return scan<0>(p, 3, 3, [](const Prices& p, std::size_t i, const AvgRing&) {
    // The middle body must pass both ends of the first strictly; a level end gives 0. The third
    // bar then confirms by going further the same way.
    if (p.white(i - 1) && p.black(i - 2) && p.o[i - 1] < p.c[i - 2] && p.c[i - 1] > p.o[i - 2] &&
        p.c[i] > p.c[i - 1])
      return 100.0;
    if (p.black(i - 1) && p.white(i - 2) && p.o[i - 1] > p.c[i - 2] && p.c[i - 1] < p.o[i - 2] &&
        p.c[i] < p.c[i - 1])
      return -100.0;
    return 0.0;
  });
}

Out cdl_3whitesoldiers(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kH | kE>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // For each pair of neighbours the tolerances come from the earlier bar. The later bar opens
    // above the earlier open but at most near above its close, and its body may shrink by less
    // than far: after a body of 10 with far = 3, it must exceed 7. Only the last body is also
    // tested against lb.
    return (p.white(i - 2) & p.white(i - 1) & p.white(i) & (p.upper(i - 2) < a(i - 2).vs) &
        (p.upper(i - 1) < a(i - 1).vs) & (p.upper(i) < a(i).vs) & (p.c[i] > p.c[i - 1]) & (p.c[i - 1] > p.c[i - 2]) &
        (p.o[i - 1] > p.o[i - 2]) & (p.o[i - 1] <= p.c[i - 2] + a(i - 2).near) & (p.o[i] > p.o[i - 1]) &
        (p.o[i] <= p.c[i - 1] + a(i - 1).near) & (p.body(i - 1) > p.body(i - 2) - a(i - 2).far) &
        (p.body(i) > p.body(i - 1) - a(i - 1).far) & (p.body(i) > a(i).lb))
               ? 100.0
               : 0.0;
  });
}

Out cdl_3blackcrows(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  // Bar i - 3 is read for prices only. The oldest average is at i - 2, which is bar 11 when i is
  // 13, hence the anchor of 11.
  return scan<kFV>(p, 13, 11, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // Bars i - 1 and i must open strictly inside the body before them, and c falls at each step.
    // The first crow only has to end below the high of the white bar.
    return (p.white(i - 3) & p.black(i - 2) & (p.lower(i - 2) < a(i - 2).fv) & p.black(i - 1) &
        (p.lower(i - 1) < a(i - 1).fv) & p.black(i) & (p.lower(i) < a(i).fv) & (p.o[i - 1] < p.o[i - 2]) &
        (p.o[i - 1] > p.c[i - 2]) & (p.o[i] < p.o[i - 1]) & (p.o[i] > p.c[i - 1]) & (p.h[i - 3] > p.c[i - 2]) &
        (p.c[i - 2] > p.c[i - 1]) & (p.c[i - 1] > p.c[i]))
               ? -100.0
               : 0.0;
  });
}

Out cdl_2crows(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // Bars i - 1 and i are tested by o > c directly, so a bar with both equal is refused. The last
    // one opens inside the second body and ends inside the first: 100 to 110, then 115 to 112,
    // then 113 to 105 fits.
    return (p.white(i - 2) & (p.body(i - 2) > a(i - 2).b * 0.1) & (p.o[i - 1] > p.c[i - 1]) &
        p.body_gap_up(i - 1, i - 2) & (p.o[i] > p.c[i]) & (p.o[i] < p.o[i - 1]) & (p.o[i] > p.c[i - 1]) &
        (p.c[i] > p.o[i - 2]) & (p.c[i] < p.c[i - 2]))
               ? -100.0
               : 0.0;
  });
}

Out cdl_upsidegap2crows(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // The third body covers the second at both ends yet stays above c[i - 2], so the gap is not
    // closed: 100 to 110, then 115 to 112, then 116 to 111 fits.
    return (p.white(i - 2) & (p.body(i - 2) > a(i - 2).lb) & p.black(i - 1) & (p.body(i - 1) <= a(i - 1).lb) &
        p.body_gap_up(i - 1, i - 2) & p.black(i) & (p.o[i] > p.o[i - 1]) & (p.c[i] < p.c[i - 1]) &
        (p.c[i] > p.c[i - 2]))
               ? -100.0
               : 0.0;
  });
}

Out cdl_advanceblock(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kS | kE>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // Entry conditions for a normal advance: three rising white bars, each opening above the
    // previous open and not far over the previous close, the first long with a short upper shadow.
    // Only then is it worth looking for weakness.
    if (!(p.white(i - 2) & p.white(i - 1) & p.white(i) & (p.c[i] > p.c[i - 1]) & (p.c[i - 1] > p.c[i - 2]) &
        (p.o[i - 1] > p.o[i - 2]) & (p.o[i - 1] <= p.c[i - 2] + a(i - 2).near) & (p.o[i] > p.o[i - 1]) &
        (p.o[i] <= p.c[i - 1] + a(i - 1).near) & (p.body(i - 2) > a(i - 2).lb) & (p.upper(i - 2) < a(i - 2).ss)))
      return 0.0;
    const double b2 = p.body(i - 2), b1 = p.body(i - 1), b0 = p.body(i);
    // Any one sign is enough: the second body shrank by more than far and the third did not
    // clearly regain it; the third shrank by more than far; bodies shrink twice with a long upper
    // shadow on either later bar; or the third is smaller than the second and than its own upper
    // shadow. For the first sign, b2 = 10, far = 3, b1 = 6 and near = 1 need b0 below 7.
    const bool weakening =
        (b2 - a(i - 2).far > b1 && b0 < a(i - 1).near + b1) || (b0 < b1 - a(i - 1).far) ||
        (b0 < b1 && b1 < b2 && (p.upper(i) > a(i).ss || p.upper(i - 1) > a(i - 1).ss)) ||
        (b0 < b1 && p.upper(i) > b0);
    return weakening ? -100.0 : 0.0;
  });
}

Out cdl_stalledpattern(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kFL | kFV | kFN>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // The small third body must start near the top of the second. The bound leaves room for its
    // own size plus fn: with c[i - 1] = 110, a body of 1 and fn = 0.5, o[i] must be at least
    // 108.5.
    return (p.white(i - 2) & p.white(i - 1) & p.white(i) & (p.c[i] > p.c[i - 1]) & (p.c[i - 1] > p.c[i - 2]) &
        (p.body(i - 2) > a(i - 2).fl) & (p.body(i - 1) > a(i - 1).fl) & (p.upper(i - 1) < a(i - 1).fv) &
        (p.o[i - 1] > p.o[i - 2]) & (p.o[i - 1] <= p.c[i - 2] + a(i - 2).fn) & (p.body(i) < a(i).fl) &
        (p.o[i] >= p.c[i - 1] - p.body(i) - a(i - 1).fn))
               ? -100.0
               : 0.0;
  });
}

Out cdl_identical3crows(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kH | kE>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // Each open is matched to the close before it, with the tolerance of that earlier bar: for c[i
    // - 2] = 100 and e2 = 0.2, o[i - 1] may lie from 99.8 to 100.2, ends included.
    const double e2 = a(i - 2).eq, e1 = a(i - 1).eq;
    return (p.black(i - 2) & (p.lower(i - 2) < a(i - 2).vs) & p.black(i - 1) & (p.lower(i - 1) < a(i - 1).vs) &
        p.black(i) & (p.lower(i) < a(i).vs) & (p.c[i - 2] > p.c[i - 1]) & (p.c[i - 1] > p.c[i]) &
        (p.c[i - 2] - e2 <= p.o[i - 1]) & (p.o[i - 1] <= p.c[i - 2] + e2) & (p.c[i - 1] - e1 <= p.o[i]) &
        (p.o[i] <= p.c[i - 1] + e1))
               ? -100.0
               : 0.0;
  });
}

Out cdl_sticksandwich(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  // The one average read is at i - 2, so judging from bar 7 needs it from bar 5.
  return scan<kE>(p, 7, 5, [](const Prices& p, std::size_t i, const AvgRing& a) {
    const double e = a(i - 2).eq;
    // The outer bars must end at about the same level, within e on either side, while the whole
    // middle bar trades above the first c.
    return (p.black(i - 2) & p.white(i - 1) & p.black(i) & (p.l[i - 1] > p.c[i - 2]) & (p.c[i] <= p.c[i - 2] + e) &
        (p.c[i] >= p.c[i - 2] - e))
               ? 100.0
               : 0.0;
  });
}

Out cdl_tristar(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kH>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // Bodies as top - bottom: a missing open or close gives 0 here.
    const double d = a(i - 2).h * 0.01;
    if (!((p.top(i - 2) - p.bottom(i - 2) <= d) & (p.top(i - 1) - p.bottom(i - 1) <= d) &
        (p.top(i) - p.bottom(i) <= d)))
      return 0.0;
    // The middle body stands out above the first, and the third must already be lower than it,
    // which makes this a turn downwards; the next line is the mirror case.
    if (p.body_gap_up(i - 1, i - 2) && p.top(i) < p.top(i - 1)) return -100.0;
    if (p.body_gap_down(i - 1, i - 2) && p.bottom(i) > p.bottom(i - 1)) return 100.0;
    return 0.0;
  });
}

Out cdl_unique3river(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // The second bar opens no higher and ends higher than the first, yet makes a lower low. The
    // small white third bar must open above that low.
    return (p.black(i - 2) & (p.body(i - 2) > a(i - 2).lb) & p.black(i - 1) & (p.c[i - 1] > p.c[i - 2]) &
        (p.o[i - 1] <= p.o[i - 2]) & (p.l[i - 1] < p.l[i - 2]) & (p.body(i) < a(i).lb) & p.white(i) &
        (p.o[i] > p.l[i - 1]))
               ? 100.0
               : 0.0;
  });
}

Out cdl_gapsidesidewhite(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kE>(p, 7, 5, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // Both later bars must gap away from bar i - 2 on the same side; a second gap alone, or gaps
    // on opposite sides, leaves both flags false.
    const bool up = p.body_gap_up(i - 1, i - 2) && p.body_gap_up(i, i - 2);
    const bool down = p.body_gap_down(i - 1, i - 2) && p.body_gap_down(i, i - 2);
    if (!(up || down)) return 0.0;
    const double nr = a(i - 1).near, eq = a(i - 1).eq;
    const double b1 = p.body(i - 1), b0 = p.body(i);
    // The two white bars must match in size and in open: with b1 = 4 and nr = 1, b0 may run from 3
    // to 5. Both are white in either case, so the sign comes from the gap and not from a colour.
    return (p.white(i - 1) & p.white(i) & (b0 >= b1 - nr) & (b0 <= nr + b1) & (p.o[i] >= p.o[i - 1] - eq) &
        (p.o[i] <= eq + p.o[i - 1]))
               ? (up ? 100.0 : -100.0)
               : 0.0;
  });
}

Out cdl_tasukigap(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kE>(p, 7, 6, [](const Prices& p, std::size_t i, const AvgRing& a) {
    const double o = p.o[i], c = p.c[i], o1 = p.o[i - 1], c1 = p.c[i - 1];
    // The third bar opens inside the second body and leaves it on the gap side without closing the
    // gap. A first top of 110, then 112 to 116, then 115 to 111 fits, since 111 is still above
    // 110.
    const bool up = p.body_gap_up(i - 1, i - 2) && p.white(i - 1) && p.black(i) && o < c1 && o > o1 && c < o1 &&
                    c > p.top(i - 2);
    const bool down = p.body_gap_down(i - 1, i - 2) && p.black(i - 1) && p.white(i) && o < o1 && o > c1 &&
                      c > o1 && c < p.bottom(i - 2);
    // The last two bodies must be nearly equal in size. The sign follows bar i - 1, the one that
    // made the gap, not the bar that runs back into it.
    return ((up || down) && std::fabs(p.body(i - 1) - p.body(i)) < a(i - 1).e * 0.04) ? p.colour(i - 1) * 100.0
                                                                                       : 0.0;
  });
}

Out cdl_3starsinsouth(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kFL | kFV>(p, kL, kAnchor, [](const Prices& p, std::size_t i, const AvgRing& a) {
    // The selling dries up bar by bar: a long body with a longer lower shadow, then a smaller body
    // whose low holds at or above the first low, then a small bar with hardly any shadows,
    // strictly inside the range of the second.
    return (p.black(i - 2) & p.black(i - 1) & p.black(i) & (p.body(i - 2) > a(i - 2).fl) &
        (p.lower(i - 2) > p.body(i - 2)) & (p.body(i - 1) < p.body(i - 2)) & (p.o[i - 1] > p.c[i - 2]) &
        (p.o[i - 1] <= p.h[i - 2]) & (p.l[i - 1] < p.c[i - 2]) & (p.l[i - 1] >= p.l[i - 2]) &
        (p.lower(i - 1) > a(i - 1).fv) & (p.body(i) < a(i).fl) & (p.lower(i) < a(i).fv) & (p.upper(i) < a(i).fv) &
        (p.l[i] > p.l[i - 1]) & (p.h[i] < p.h[i - 1]))
               ? 100.0
               : 0.0;
  });
}

}  // namespace pelmo::compute::indicators::candles::three_bar
