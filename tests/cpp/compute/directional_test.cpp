#include "compute/indicators/directional.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/rowvec.h"

#include "indicator_test_util.h"

namespace dir = pelmo::compute::indicators::directional;
using namespace pelmo::testutil;
using Vec = pelmo::core::RowVec<double>;

namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

struct Hlc {
  Vec h, l, c;
  std::size_t size() const { return h.size(); }
  Hlc head(std::size_t k) const {
    auto cut = [k](const Vec& v) { return Vec(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k)); };
    return {cut(h), cut(l), cut(c)};
  }
};

Hlc bars(std::size_t n, std::uint64_t seed = 21) {
  HighLow hl = high_low(n, seed);
  Vec c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = (hl.high[i] + hl.low[i]) * 0.5 + ((i % 3) - 1.0) * 0.1;
  return {hl.high, hl.low, c};
}

// The family written out plainly, bar by bar.
struct Ref {
  Vec pdm, mdm, pdi, mdi, dx, adx, adxr;
};
Ref reference(const Hlc& b, std::size_t n) {
  const std::size_t len = b.size();
  Ref r{Vec(len, kNaN), Vec(len, kNaN), Vec(len, kNaN), Vec(len, kNaN), Vec(len, kNaN), Vec(len, kNaN),
        Vec(len, kNaN)};
  if (n == 0 || n >= len) return r;
  if (n == 1) r.pdm[0] = r.mdm[0] = 0.0;  // the empty seed sum
  const double c = 1.0 - 1.0 / double(n);
  double P = 0, M = 0, T = 0;
  for (std::size_t t = 1; t < len; ++t) {
    const double up = b.h[t] - b.h[t - 1], down = b.l[t - 1] - b.l[t];
    const double p = up > down && up > 0 ? up : 0.0, m = down > up && down > 0 ? down : 0.0;
    double tr = kNaN;
    for (double term : {b.h[t] - b.l[t], std::fabs(b.h[t] - b.c[t - 1]), std::fabs(b.l[t] - b.c[t - 1])})
      if (!std::isnan(term) && (std::isnan(tr) || term > tr)) tr = term;
    if (t < n) {
      P += p, M += m, T += tr;
    } else {
      P = std::fma(c, P, p), M = std::fma(c, M, m), T = std::fma(c, T, tr);
    }
    if (t + 1 < n) continue;
    r.pdm[t] = P, r.mdm[t] = M;
    if (t < n) continue;
    // No range left: the sum at most 1e-19 of the bar's high or low.
    const bool flat = std::fabs(T) * 1e19 <= std::fabs(b.h[t]) || std::fabs(T) * 1e19 <= std::fabs(b.l[t]);
    r.pdi[t] = flat ? 0.0 : 100.0 * P / T;
    r.mdi[t] = flat ? 0.0 : 100.0 * M / T;
    const double s = r.pdi[t] + r.mdi[t];
    r.dx[t] = flat || std::fabs(s) < 1e-14 ? 0.0 : std::fabs(r.mdi[t] - r.pdi[t]) * 100.0 / s;
  }
  const double a = (double(n) - 1.0) / double(n), w = 1.0 / double(n);
  if (2 * n - 1 < len) {
    double sum = 0;
    for (std::size_t t = n; t <= 2 * n - 1; ++t) sum += r.dx[t];
    r.adx[2 * n - 1] = sum / double(n);
    for (std::size_t t = 2 * n; t < len; ++t) r.adx[t] = std::fma(a, r.adx[t - 1], w * r.dx[t]);
  }
  for (std::size_t t = 3 * n - 2; t < len; ++t) r.adxr[t] = (r.adx[t] + r.adx[t - n + 1]) * 0.5;
  return r;
}

// One member: its batch and its full state forms, with its reference line.
struct Member {
  std::string name;
  dir::Line line;
  Vec Ref::*field;
  Vec batch(const Hlc& b, std::size_t n) const {
    switch (line) {
      case dir::Line::PlusDm: return dir::plus_dm(b.h, b.l, n);
      case dir::Line::MinusDm: return dir::minus_dm(b.h, b.l, n);
      case dir::Line::PlusDi: return dir::plus_di(b.h, b.l, b.c, n);
      case dir::Line::MinusDi: return dir::minus_di(b.h, b.l, b.c, n);
      case dir::Line::Dx: return dir::dx(b.h, b.l, b.c, n);
      case dir::Line::Adx: return dir::adx(b.h, b.l, b.c, n);
      default: return dir::adxr(b.h, b.l, b.c, n);
    }
  }
  std::optional<Vec> final_state(const Hlc& b, std::size_t n) const {
    return dir::with_full_state(line, b.h, b.l, b.c, n).state;
  }
  std::optional<pelmo::compute::ResumeResult> resume(const Hlc& b, std::size_t n, std::size_t s, const Vec& st) const {
    return dir::resume_full(line, b.h, b.l, b.c, n, s, st);
  }
  std::optional<double> one(const Hlc& b, std::size_t n, std::size_t i, const Vec& st) const {
    Vec own = st;
    return dir::step_full(line, b.h, b.l, b.c, n, i, own);
  }
  std::optional<double> step(const Hlc& b, std::size_t n, std::size_t i, std::span<double> st) const {
    return dir::step_full(line, b.h, b.l, b.c, n, i, st);
  }
};

const std::vector<Member>& members() {
  static const std::vector<Member> m = {
      {"plus_dm", dir::Line::PlusDm, &Ref::pdm},  {"minus_dm", dir::Line::MinusDm, &Ref::mdm},
      {"plus_di", dir::Line::PlusDi, &Ref::pdi},  {"minus_di", dir::Line::MinusDi, &Ref::mdi},
      {"dx", dir::Line::Dx, &Ref::dx},            {"adx", dir::Line::Adx, &Ref::adx},
      {"adxr", dir::Line::Adxr, &Ref::adxr},
  };
  return m;
}

Hlc with_missing(Hlc b, std::size_t row, bool high, bool low, bool close) {
  if (high) b.h[row] = kNaN;
  if (low) b.l[row] = kNaN;
  if (close) b.c[row] = kNaN;
  return b;
}

}  // namespace

TEST(Directional, MatchesThePlainFormulas) {
  const Hlc base = bars(120);
  const Hlc inputs[] = {base, with_missing(base, 30, true, false, false), with_missing(base, 50, true, true, false),
                        with_missing(base, 40, false, false, true)};
  for (const Hlc& b : inputs)
    for (std::size_t n : {1u, 2u, 3u, 7u, 14u, 19u}) {
      const Ref r = reference(b, n);
      for (const Member& m : members()) EXPECT_TRUE(same_bits(m.batch(b, n), r.*m.field)) << m.name << " n=" << n;
    }
}

TEST(Directional, SmoothingIsOneMinusTheReciprocal) {
  // For n = 3, 1 - 1/3 and 2/3 differ in the last bit.
  ASSERT_NE(1.0 - 1.0 / 3.0, (3.0 - 1.0) / 3.0);
  const Hlc b = bars(40, 5);
  const Vec p = dir::plus_dm(b.h, b.l, 3);
  const double c = (3.0 - 1.0) / 3.0;
  Vec other = p;
  for (std::size_t t = 3; t < 40; ++t) {
    const double up = b.h[t] - b.h[t - 1], down = b.l[t - 1] - b.l[t];
    other[t] = std::fma(c, other[t - 1], up > down && up > 0 ? up : 0.0);
  }
  EXPECT_FALSE(same_bits(p, other));
}

TEST(Directional, FirstValuesAndShortInputs) {
  struct Case {
    std::size_t len, n;
    std::size_t first[7];  // plus_dm .. adxr; len means none
  };
  const Case cases[] = {
      // n bars hold the movements' first value (bar n - 1): a frame read
      // at n bars keeps it when it grows.
      {14, 14, {13, 13, 14, 14, 14, 14, 14}},
      {1, 1, {0, 0, 1, 1, 1, 1, 1}},
      {15, 14, {13, 13, 14, 14, 14, 15, 15}},
      {28, 14, {13, 13, 14, 14, 14, 27, 28}},
      {41, 14, {13, 13, 14, 14, 14, 27, 40}},
      {10, 1, {0, 0, 1, 1, 1, 1, 1}},
      {10, 0, {10, 10, 10, 10, 10, 10, 10}},
      {10, kMax, {10, 10, 10, 10, 10, 10, 10}},
      {10, kMax / 2 + 1, {10, 10, 10, 10, 10, 10, 10}},
      {10, kMax / 3 + 1, {10, 10, 10, 10, 10, 10, 10}},
  };
  for (const Case& cs : cases) {
    const Hlc b = bars(cs.len);
    for (std::size_t j = 0; j < 7; ++j) {
      const Member& m = members()[j];
      SCOPED_TRACE(m.name + " len=" + std::to_string(cs.len) + " n=" + std::to_string(cs.n));
      const Vec v = m.batch(b, cs.n);
      ASSERT_EQ(v.size(), cs.len);
      EXPECT_EQ(first_value(v), cs.first[j]);
    }
  }
}

TEST(Directional, FlatBarsOutsideBarsAndMissingValues) {
  // Constant bars: no true range, so DI and DX read 0, not NaN.
  const Hlc flat{Vec(30, 5.0), Vec(30, 5.0), Vec(30, 5.0)};
  for (const char* name : {"plus_di", "minus_di", "dx", "adx", "adxr"})
    for (const Member& m : members())
      if (m.name == name) {
        const Vec v = m.batch(flat, 5);
        for (std::size_t t = first_value(v); t < 30; ++t) EXPECT_EQ(v[t], 0.0) << name << " " << t;
      }
  // An outside bar (equal positive moves) has no movement either way.
  const Hlc outside{{10, 12}, {8, 6}, {9, 9}};
  EXPECT_EQ(dir::plus_dm(outside.h, outside.l, 1)[1], 0.0);
  EXPECT_EQ(dir::minus_dm(outside.h, outside.l, 1)[1], 0.0);
  // A missing high: no movement for it and the next bar, the true range falls
  // back to |low - previous close|, nothing turns NaN.
  const Hlc b = bars(60);
  const Hlc gap = with_missing(b, 30, true, false, false);
  for (const Member& m : members()) {
    const Vec v = m.batch(gap, 5);
    for (std::size_t t = first_value(v); t < 60; ++t) EXPECT_FALSE(std::isnan(v[t])) << m.name << " " << t;
  }
  // Missing high and low: every DI, DX, ADX, ADXR from that bar on is NaN.
  const Hlc hole = with_missing(b, 30, true, true, false);
  for (const Member& m : members()) {
    const Vec v = m.batch(hole, 5), w = m.batch(b, 5);
    const bool dm = m.name == "plus_dm" || m.name == "minus_dm";
    for (std::size_t t = 0; t < 30; ++t) EXPECT_TRUE(same_bits(v[t], w[t])) << m.name << " " << t;
    for (std::size_t t = 30; t < 60; ++t) EXPECT_EQ(std::isnan(v[t]), !dm) << m.name << " " << t;
  }
  // n = 1: DX of a bar reads only that bar.
  const Hlc two{{10, 11}, {8, 8.5}, {9, 10}};
  const double tr = 2.5, p = 1.0, mm = 0.0;  // tr = max(2.5, 2, 0.5)
  const double pdi = p * 100.0 / tr, mdi = mm * 100.0 / tr;
  EXPECT_EQ(dir::dx(two.h, two.l, two.c, 1)[1], std::fabs(mdi - pdi) * 100.0 / (pdi + mdi));
}

TEST(Directional, ContinuationEqualsBatch) {
  const Hlc base = bars(90, 4);
  Hlc lead = base;
  for (std::size_t i = 0; i < 3; ++i) lead = with_missing(lead, i, true, true, true);
  // An infinite close and an infinite high: the true-range sum turns
  // infinite, and every form reads NaN from there on alike.
  Hlc inf_close = base, inf_high = base;
  inf_close.c[40] = std::numeric_limits<double>::infinity();
  inf_high.h[50] = std::numeric_limits<double>::infinity();
  const Hlc inputs[] = {base, lead, with_missing(base, 60, true, true, false),
                        with_missing(base, 12, true, false, false), inf_close, inf_high};
  for (const Hlc& b : inputs)
    for (std::size_t n : {1u, 3u, 7u, 14u})
      for (const Member& m : members()) {
        SCOPED_TRACE(m.name + " n=" + std::to_string(n));
        const Vec batch = m.batch(b, n);
        const auto final_at = [&](std::size_t k) { return m.final_state(b.head(k), n); };
        const auto ks = cut_points(first_value(batch), b.size());
        expect_resume_matches_batch(batch, ks, final_at,
                                    [&](std::size_t k, const Vec& st) { return m.resume(b, n, k, st); });
        expect_one_bar_matches_batch(batch, ks, final_at,
                                     [&](std::size_t k, const Vec& st) { return m.one(b, n, k, st); });
        expect_steps_match_batch(batch, ks, final_at,
                                 [&](std::size_t i, std::span<double> st) { return m.step(b, n, i, st); });
        const Vec st = *final_at(b.size());
        EXPECT_EQ(st.size(), dir::full_state_len(m.line));
      }
}

TEST(Directional, ZeroTestsFollowThePriceUnit) {
  // A walk, then 800 bars held flat (high, low and close alike), at several
  // units of the prices: the smoothed true range decays over the flat
  // stretch and reads as no range (DI and DX 0) from the same bar at every
  // unit; the movements scale with the prices, the rest does not move.
  const std::size_t n = 14, walked = 100, len = walked + 800;
  const auto priced = [&](double k) {
    Hlc b = bars(walked, 8);
    for (Vec* v : {&b.h, &b.l, &b.c}) v->resize(len, b.c[walked - 1]);
    for (Vec* v : {&b.h, &b.l, &b.c})
      for (double& x : *v) x *= k;
    return b;
  };
  const Hlc base = priced(1.0);
  const Vec pdi = dir::plus_di(base.h, base.l, base.c, n);
  ASSERT_NE(pdi[walked + 50], 0.0);  // the flat stretch first holds the last reading
  ASSERT_EQ(pdi[len - 1], 0.0);      // until the range has decayed away
  for (double k : {1e-12, 1e-8, 1e-4, 1e4, 1e8}) {
    const Hlc b = priced(k);
    const Hlc flat{Vec(60, 100.0 * k), Vec(60, 100.0 * k), Vec(60, 100.0 * k)};
    for (const Member& m : members()) {
      SCOPED_TRACE(m.name + " at unit " + std::to_string(k));
      const bool dm = m.name == "plus_dm" || m.name == "minus_dm";
      const Vec want = m.batch(base, n), got = m.batch(b, n);
      const std::size_t first = first_value(want);
      ASSERT_EQ(first_value(got), first);
      const auto [lo, hi] = std::minmax_element(want.begin() + static_cast<std::ptrdiff_t>(first), want.end());
      for (std::size_t t = first; t < len; ++t)
        ASSERT_NEAR(dm ? got[t] / k : got[t], want[t], 1e-9 * (*hi - *lo)) << "bar " << t;
      // The continued forms agree with the batch across the stretch.
      const auto final_at = [&](std::size_t kk) { return m.final_state(b.head(kk), n); };
      const std::vector<std::size_t> ks{3 * n, walked + 50, len - 200, len - 1};
      expect_resume_matches_batch(got, ks, final_at,
                                  [&](std::size_t kk, const Vec& st) { return m.resume(b, n, kk, st); });
      expect_one_bar_matches_batch(got, ks, final_at,
                                   [&](std::size_t kk, const Vec& st) { return m.one(b, n, kk, st); });
      // A flat series has no range at any unit.
      const Vec f = m.batch(flat, n);
      for (std::size_t t = first_value(f); t < 60; ++t) ASSERT_EQ(f[t], 0.0) << "flat bar " << t;
    }
  }
}

TEST(Directional, ShortLowAndCloseReadAsMissing) {
  const Hlc b = bars(50);
  // Shorter low and close read as missing past their end.
  const Hlc cut{b.h, b.head(40).l, b.head(40).c};
  const Vec v = dir::adx(cut.h, cut.l, cut.c, 5), w = dir::adx(b.h, b.l, b.c, 5);
  ASSERT_EQ(v.size(), 50u);
  for (std::size_t t = 0; t < 40; ++t) EXPECT_TRUE(same_bits(v[t], w[t])) << t;
  // Bar 40 still has |high - previous close|; from bar 41 no term is left.
  EXPECT_FALSE(std::isnan(v[40]));
  for (std::size_t t = 41; t < 50; ++t) EXPECT_TRUE(std::isnan(v[t])) << t;
}

TEST(Directional, DiOfVectors) {
  const Vec dm{1, 2, 3, 4}, tr{2, 0, 4}, high{10, 10, 10, 10}, low{9, 9, 9, 9};
  EXPECT_TRUE(same_bits(dir::di(dm, tr, high, low, 1), Vec{kNaN, 0.0, 75.0, kNaN}, true));
}
