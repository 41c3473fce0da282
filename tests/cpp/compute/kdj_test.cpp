/*
 * Checks the KDJ lines bit for bit against the recursion they follow: K smooths the RSV, D smooths
 * K, and J is 3K - 2D, with K and D starting from 50. Further tests cover flat, short and missing
 * input, then resumption, where the state left by the first k bars must let the rest continue with
 * the batch's values. The last test sets out which periods, starts and states a resume accepts.
 */
#include "compute/indicators/kdj.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/rowvec.h"

#include "compute/indicators/oscillators.h"
#include "indicator_test_util.h"

namespace kdj = pelmo::compute::indicators::kdj;
namespace osc = pelmo::compute::indicators::oscillators;
using namespace pelmo::testutil;
using Vec = pelmo::core::RowVec<double>;
using Line = kdj::KdjLine;

namespace {

struct Hlc {
  Vec h, l, c;
  Hlc head(std::size_t k) const {
    auto cut = [k](const Vec& v) { return Vec(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k)); };
    return {cut(h), cut(l), cut(c)};
  }
};

Hlc bars(std::size_t n, std::uint64_t seed = 8) {
  HighLow hl = high_low(n, seed);
  return {hl.high, hl.low, walk(n, seed + 1)};
}

// Fixes the initial value at 50 and the smoothing at 3, so tests vary just the line and the window
// n.
Vec line_of(const Hlc& b, Line line, std::size_t n = 9) {
  switch (line) {
    case Line::K: return kdj::kdj_k(b.h, b.l, b.c, 50.0, n, 3);
    case Line::D: return kdj::kdj_d(b.h, b.l, b.c, 50.0, n, 3, 3);
    default: return kdj::kdj_j(b.h, b.l, b.c, 50.0, n, 3, 3);
  }
}

}  // namespace

TEST(Kdj, LinesFromTheFirstBar) {
  const Hlc b = bars(40);
  const Vec r = kdj::kdj_rsv(b.h, b.l, b.c, 9);
  EXPECT_TRUE(same_bits(r, osc::rsv(b.h, b.l, b.c, 9)));
  const Vec K = line_of(b, Line::K), D = line_of(b, Line::D), J = line_of(b, Line::J);
  // Written as 1 - 1/3, not 2/3: in doubles the two differ in the last bit, and the lines below
  // are compared by bits.
  const double keep = 1.0 - 1.0 / 3.0, take = 1.0 / 3.0;
  // 100/3 is two thirds of the initial 50, so this holds only when the first bar's RSV is 0.
  EXPECT_NEAR(K[0], 100.0 / 3.0, 1e-12);
  double k = 50.0, d = 50.0;
  for (std::size_t t = 0; t < 40; ++t) {
    k = keep * k + take * r[t];
    d = keep * d + take * k;
    EXPECT_TRUE(same_bits(K[t], k)) << t;
    EXPECT_TRUE(same_bits(D[t], d)) << t;
    EXPECT_TRUE(same_bits(J[t], k * 3.0 - d * 2.0)) << t;
  }
}

TEST(Kdj, FlatLongAndMissingInputs) {
  // Flat bars and a period longer than the input: RSV 0, the lines decay from init.
  const Hlc flat{Vec(20, 3.0), Vec(20, 3.0), Vec(20, 3.0)};
  const Hlc b = bars(6);
  for (const auto& [in, n] : {std::pair{flat, std::size_t{5}}, std::pair{b, std::size_t{9}}}) {
    const Vec K = kdj::kdj_k(in.h, in.l, in.c, 50.0, n, 3);
    double k = 50.0;
    // The right side also advances k, giving 33.3, 22.2, 14.8 and so on from 50.
    for (std::size_t t = 0; t < K.size(); ++t) EXPECT_TRUE(same_bits(K[t], k = (1.0 - 1.0 / 3.0) * k)) << t;
    EXPECT_TRUE(same_bits(*kdj::kdj_with_state(in.h, in.l, in.c, 50.0, n, 3, 3, Line::K).state, Vec{K.back()}));
  }
  EXPECT_TRUE(same_bits(*kdj::kdj_with_state(Vec{}, Vec{}, Vec{}, 50.0, 9, 3, 3, Line::K).state, Vec{50.0}));
  // J leaves the 0..100 band on a sharp turn.
  Hlc turn{Vec(30), Vec(30), Vec(30)};
  for (std::size_t t = 0; t < 30; ++t) {
    // Falls by 1 a bar from 100 to 81, then climbs by 5 a bar from 80 to 125, so K runs ahead of D
    // first downwards, then upwards.
    const double x = t < 20 ? 100.0 - t : 80.0 + 5.0 * (t - 20.0);
    turn.h[t] = x + 0.5, turn.l[t] = x - 0.5, turn.c[t] = x;
  }
  const Vec J = line_of(turn, Line::J);
  double lo = 0, hi = 0;
  for (double v : J) lo = std::min(lo, v), hi = std::max(hi, v);
  EXPECT_TRUE(lo < 0.0 && hi > 100.0);
  // A missing close with a defined range: NaN from that bar on; a missing
  // high only changes its windows.
  const Hlc c = bars(40);
  Hlc hole = c;
  hole.c[20] = kNaN;
  // K feeds on its own last value and D on K, so one NaN reaches all three lines and stays.
  for (Line line : {Line::K, Line::D, Line::J}) {
    const Vec v = line_of(hole, line);
    EXPECT_EQ(first_value(v), 0u);
    for (std::size_t t = 20; t < 40; ++t) EXPECT_TRUE(std::isnan(v[t])) << t;
  }
  hole = c;
  hole.h[20] = kNaN;
  const Vec v = line_of(hole, Line::K);
  for (std::size_t t = 0; t < 40; ++t) EXPECT_FALSE(std::isnan(v[t])) << t;
}

TEST(Kdj, ContinuationEqualsBatch) {
  const Hlc base = bars(70, 3);
  Hlc lead = base, late = base;
  for (std::size_t i = 0; i < 3; ++i) lead.h[i] = lead.l[i] = lead.c[i] = kNaN;
  late.c[45] = kNaN;
  late.h[30] = kNaN;
  for (const Hlc& b : {base, lead, late})
    for (std::size_t n : {1u, 2u, 9u})
      for (Line line : {Line::K, Line::D, Line::J}) {
        SCOPED_TRACE("n=" + std::to_string(n) + " line=" + std::to_string(int(line)));
        const Vec batch = line_of(b, line, n);
        const auto final_at = [&](std::size_t k) {
          const Hlc h = b.head(k);
          return kdj::kdj_with_state(h.h, h.l, h.c, 50.0, n, 3, 3, line).state;
        };
        std::vector<std::size_t> ks = cut_points(n - 1, 70);
        // Adds a cut one bar short of the first full window, where the state must carry over while
        // the window is still filling. For n = 1 that would be 0, so the cut comes after the first
        // bar instead.
        ks.push_back(n == 1 ? 1 : n - 1);
        expect_resume_matches_batch(batch, ks, final_at, [&](std::size_t k, const Vec& st) {
          return kdj::kdj_resume(b.h, b.l, b.c, n, 3, 3, line, k, st);
        });
      }
}

TEST(Kdj, ContractBreaches) {
  const Hlc b = bars(30);
  const Vec st = *kdj::kdj_with_state(b.h, b.l, b.c, 50.0, 9, 3, 3, Line::D).state;
  struct Case {
    std::size_t n, start;
    Line line;
    Vec state;
    bool ok;
  };
  // A resume also refuses period 0, a start past the 30 bars, a line outside the enum and a state
  // too short for its line: one value is enough for K but not for D. Start 30 itself is accepted,
  // with nothing left to compute.
  const Case cases[] = {
      // A start inside the first window (or the first bar) reads the bars there are.
      {9, 7, Line::K, st, true},   {9, 8, Line::K, st, true},       {9, 0, Line::K, st, true},
      {0, 8, Line::K, st, false},  {9, 31, Line::K, st, false},     {9, 30, Line::J, st, true},
      {9, 10, Line::D, Vec{1.0}, false}, {9, 10, Line::K, Vec{1.0}, true}, {9, 10, Line::K, Vec{}, false},
      {9, 10, static_cast<Line>(3), st, false},
  };
  for (const Case& cs : cases) {
    const auto r = kdj::kdj_resume(b.h, b.l, b.c, cs.n, 3, 3, cs.line, cs.start, cs.state);
    EXPECT_EQ(r.has_value(), cs.ok) << cs.n << " " << cs.start;
  }
  EXPECT_TRUE(kdj::kdj_resume(b.h, b.l, b.c, 9, 3, 3, Line::D, 30, st)->values.empty());
}
