// One-bar candle patterns: the shape of bar i against averages of the bars
// before it (hammer, hanging man, inverted hammer and shooting star also
// look at bar i - 1).
#include "compute/indicators/candles.h"
#include "compute/indicators/candles_detail.h"

namespace pelmo::compute::indicators::candles::one_bar {

using namespace detail;  // NOLINT: the measures and averages of the recognisers
using Span = std::span<const double>;
using Out = core::RowVec<double>;

namespace {

// Bar 10 is the first with ten earlier bars (0 to 9) to average over. The tests that use this
// constant read averages at bar i alone, so the same value serves as both bar arguments of scan.
constexpr std::size_t kL = 10;

}  // namespace

// The limit is inclusive, so a zero body still counts when vs is 0. The flag given to scan goes
// with the fields the test reads: in these one-bar tests vs comes with kH and lb with kB, so a
// test that starts to read another field needs its flag as well.
Out cdl_doji(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kH>(p, kL, kL, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    return p.body(i) <= rg(i).vs ? 100.0 : 0.0;
  });
}

Out cdl_marubozu(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kH>(p, kL, kL, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    const double lb = rg(i).lb, vs = rg(i).vs;
    // The tests are joined by & and not &&, so all of them are evaluated whatever the first gives.
    // Both shadow tests are strict: when vs is 0, even a bar without shadows gives 0.
    return ((p.body(i) > lb) & (p.upper(i) < vs) & (p.lower(i) < vs)) ? p.colour(i) * 100.0 : 0.0;
  });
}

Out cdl_closingmarubozu(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kH>(p, kL, kL, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    const double lb = rg(i).lb, vs = rg(i).vs;
    // Negating the comparison, rather than writing <=, makes a NaN body or limit end here with 0.
    if (!(p.body(i) > lb)) return 0.0;
    // Only the shadow at the closing end is limited: the upper one for a white bar, the lower one
    // otherwise. The other shadow may have any length.
    if (p.white(i)) return p.upper(i) < vs ? 100.0 : 0.0;
    return p.lower(i) < vs ? -100.0 : 0.0;
  });
}

Out cdl_longline(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kS>(p, kL, kL, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    const double lb = rg(i).lb, ss = rg(i).ss;
    return ((p.body(i) > lb) & (p.upper(i) < ss) & (p.lower(i) < ss)) ? p.colour(i) * 100.0 : 0.0;
  });
}

Out cdl_shortline(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kS>(p, kL, kL, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    // The same lb that a long body must exceed in cdl_longline. Both tests are strict, so a body
    // equal to it is neither long nor short.
    const double sb = rg(i).lb, ss = rg(i).ss;
    return ((p.body(i) < sb) & (p.upper(i) < ss) & (p.lower(i) < ss)) ? p.colour(i) * 100.0 : 0.0;
  });
}

Out cdl_highwave(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB>(p, kL, kL, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    const double sb = rg(i).lb;
    const double body = p.body(i);
    // Each shadow must be more than twice the body: with a body of 2, both have to exceed 4.
    return ((body < sb) & (p.upper(i) > body * 2.0) & (p.lower(i) > body * 2.0)) ? p.colour(i) * 100.0 : 0.0;
  });
}

Out cdl_spinningtop(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB>(p, kL, kL, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    const double sb = rg(i).lb;
    const double body = p.body(i);
    // Weaker than cdl_highwave: a body of 2 with two shadows of 3 passes here and fails there.
    return ((body < sb) & (p.upper(i) > body) & (p.lower(i) > body)) ? p.colour(i) * 100.0 : 0.0;
  });
}

Out cdl_dragonflydoji(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kH>(p, kL, kL, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    const double a = rg(i).vs;
    // One limit serves three tests with different edges. With a = 0.5, a body of 0.5 passes, but a
    // shadow of exactly 0.5 counts neither as short nor as long.
    return ((p.body(i) <= a) & (p.upper(i) < a) & (p.lower(i) > a)) ? 100.0 : 0.0;
  });
}

Out cdl_gravestonedoji(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kH>(p, kL, kL, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    const double a = rg(i).vs;
    // The dragonfly test with the shadows swapped. One bar cannot pass both, since each needs the
    // shadow that the other wants above a to be below it.
    return ((p.body(i) <= a) & (p.lower(i) < a) & (p.upper(i) > a)) ? 100.0 : 0.0;
  });
}

Out cdl_longleggeddoji(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kH>(p, kL, kL, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    const double a = rg(i).vs;
    const double body = p.body(i);
    // One shadow longer than the body is enough, and it is measured against the body, not the
    // average; with a zero body any positive shadow will do.
    return ((body <= a) & ((p.lower(i) > body) | (p.upper(i) > body))) ? 100.0 : 0.0;
  });
}

// Runs its own loop instead of scan because each bar needs a five-bar total beside the ten-bar
// one.
Out cdl_rickshawman(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  Out out = start(p.n, kL);
  if (p.n <= kL) return out;
  // The high-low totals of the ten and of the five bars before each bar.
  HlTotal h(p, kL);
  for (std::size_t i = kL; i < p.n; ++i) {
    const double body = p.body(i);
    // The midpoint of the bar: l = 8 and hl = 4 give m = 10.
    const double m = p.l[i] + p.hl(i) * 0.5;
    const double d = near_avg(h.five(0));
    // The body has to touch the band from m - d to m + d, not contain m. With m = 10 and d = 0.5,
    // a body from 10.4 to 10.45 passes because its bottom is not above 10.5.
    out[i] = ((body <= vshort_avg(h.t())) & (p.lower(i) > body) & (p.upper(i) > body) & (p.bottom(i) <= d + m) &
              (p.top(i) >= m - d))
                 ? 100.0
                 : 0.0;
    // Both totals must be read for bar i before this moves them on.
    h.step();
  }
  return out;
}

Out cdl_belthold(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kH>(p, kL, kL, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    const double lb = rg(i).lb, vs = rg(i).vs;
    if (!(p.body(i) > lb)) return 0.0;
    if (p.white(i)) return p.lower(i) < vs ? 100.0 : 0.0;
    return p.upper(i) < vs ? -100.0 : 0.0;
  });
}

Out cdl_hammer(Span open, Span high, Span low, Span close) {
  constexpr std::size_t L = 11;
  const Prices p(open, high, low, close);
  Out out = start(p.n, L);
  // Leaves when there is no bar 11 to judge, so the totals below are built only for inputs that
  // reach it.
  if (p.n <= L) return out;
  // The near series from bar 5 on, before the main pass.
  core::RowVec<double> nearv(p.n);
  NearTotal nt(p, 5);
  // Entries 0 to 4 are not filled here. The main pass reads nearv[i - 1] with i from 11, so the
  // first entry it uses is 10.
  for (std::size_t j = 5; j < p.n; ++j) {
    nearv[j] = near_avg(nt.t());
    if (j + 1 < p.n) nt.step();
  }
  BodyHlTotals bh = body_hl_totals(p, L);
  for (std::size_t i = L; i < p.n; ++i) {
    const double body = p.body(i);
    // Small body, hardly any upper shadow, and a body bottom no higher than just above the
    // previous low: with l[i - 1] = 20 and nearv[i - 1] = 0.5, the bottom may reach 20.5.
    out[i] = ((body < body_avg(bh.t()[0])) & (p.upper(i) < vshort_avg(bh.t()[1])) & (p.lower(i) > body) &
              (p.bottom(i) <= p.l[i - 1] + nearv[i - 1]))
                 ? 100.0
                 : 0.0;
    bh.step();
  }
  return out;
}

Out cdl_hangingman(Span open, Span high, Span low, Span close) {
  constexpr std::size_t L = 11;
  const Prices p(open, high, low, close);
  Out out = start(p.n, L);
  if (p.n <= L) return out;
  // The body and high-low totals of the ten bars before each bar, and the
  // high-low total of the five before the bar before it.
  BodyHlTotals bh = body_hl_totals(p, L);
  for (std::size_t i = L; i < p.n; ++i) {
    const double body = p.body(i);
    // The factors turn totals into limits in one step: 0.1 of a ten-bar total is its mean, 0.01 a
    // tenth of the mean, and 0.04 of a five-bar total a fifth of its mean. With a five-bar total
    // of 10, the body bottom may lie at most 0.4 below h[i - 1].
    out[i] = ((body < bh.t()[0] * 0.1) & (p.lower(i) > body) & (p.upper(i) < bh.t()[1] * 0.01) &
              (p.bottom(i) >= bh.five(1)[1] * (-0.04) + p.h[i - 1]))
                 ? -100.0
                 : 0.0;
    bh.step();
  }
  return out;
}

Out cdl_invertedhammer(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kH>(p, 11, 11, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    const double sb = rg(i).lb, vs = rg(i).vs;
    const double body = p.body(i);
    // The gap takes the later bar first and the earlier one second; swapping them would ask about
    // the opposite order.
    return ((body < sb) & (p.upper(i) > body) & (p.lower(i) < vs) & p.body_gap_down(i, i - 1)) ? 100.0 : 0.0;
  });
}

Out cdl_shootingstar(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kB | kH>(p, 11, 11, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    const double sb = rg(i).lb, vs = rg(i).vs;
    const double body = p.body(i);
    // Same shape as cdl_invertedhammer; the direction of the body gap alone decides which of the
    // two answers, and with which sign.
    return ((body < sb) & (p.upper(i) > body) & (p.lower(i) < vs) & p.body_gap_up(i, i - 1)) ? -100.0 : 0.0;
  });
}

Out cdl_takuri(Span open, Span high, Span low, Span close) {
  const Prices p(open, high, low, close);
  return scan<kH>(p, kL, kL, [](const Prices& p, std::size_t i, const AvgRing& rg) {
    const double a = rg(i).vs;
    const double body = p.body(i);
    // Differs from cdl_dragonflydoji in the last test, which uses the body. With a = 0.5, a body
    // of 0.1 and a lower shadow of 0.3 pass here (0.3 > 0.2) but not there (0.3 < 0.5).
    return ((body <= a) & (p.upper(i) < a) & (p.lower(i) > body * 2.0)) ? 100.0 : 0.0;
  });
}

}  // namespace pelmo::compute::indicators::candles::one_bar
