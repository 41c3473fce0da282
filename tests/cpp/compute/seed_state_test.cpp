// The recursions whose full state counts them through their seeds (RSI, CMO,
// ATR, NATR, the directional lines, SAR, extended SAR, supertrend): stepped
// one row at a time from the state of no rows they give the batch, bit for
// bit, over bars with missing and infinite values; they refuse a state they
// cannot read without reading past their inputs; a period far beyond any
// frame seeds nothing and allocates nothing of its size.

#include "compute/indicators/seed_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compute/indicators/directional.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/trend.h"
#include "compute/indicators/volatility.h"
#include "core/rowvec.h"

#include "indicator_test_util.h"

namespace {

namespace ind = pelmo::compute::indicators;
using pelmo::compute::BatchState;
using pelmo::compute::ResumeResult;
using namespace pelmo::testutil;
using Vec = pelmo::core::RowVec<double>;
using Span = std::span<const double>;

struct Bars {
  Vec h, l, c;
};

// Bars around a walk, spoiled as `spoil` says.
Bars bars(std::size_t n, int spoil) {
  const HighLow hl = high_low(n, 31);
  Bars b{hl.high, hl.low, Vec(n)};
  for (std::size_t i = 0; i < n; ++i) b.c[i] = (b.h[i] + b.l[i]) * 0.5;
  switch (spoil) {
    case 1:  // the closes start late
      for (std::size_t i = 0; i < 6; ++i) b.c[i] = kNaN;
      break;
    case 2:  // a missing high inside the seeds, a missing bar after them
      b.h[3] = kNaN;
      b.h[40] = b.l[40] = b.c[40] = kNaN;
      break;
    case 3:  // an infinite tick
      b.l[25] = -kInf;
      break;
    default: break;
  }
  return b;
}

// A command with a full state: the batch with its state, the continuation,
// and its one-row step, each over bars with the command's period.
struct FullForm {
  std::string name;
  std::function<BatchState(const Bars&, std::size_t)> first;
  std::function<std::optional<ResumeResult>(const Bars&, std::size_t, std::size_t, Span)> next;
  std::function<std::optional<double>(const Bars&, std::size_t, std::size_t, std::span<double>)> step;
  bool reads_back = true;  // reads a row before the first new one
};

std::vector<FullForm> forms() {
  namespace osc = ind::oscillators;
  namespace vol = ind::volatility;
  namespace dm = ind::directional;
  std::vector<FullForm> out{
      {"rsi", [](const Bars& b, std::size_t n) { return osc::rsi_with_full_state(b.c, n); },
       [](const Bars& b, std::size_t n, std::size_t s, Span st) { return osc::rsi_resume_full(b.c, n, s, st); },
       [](const Bars& b, std::size_t n, std::size_t i, std::span<double> st) {
         return osc::rsi_step_full(b.c, n, i, st);
       }},
      {"cmo", [](const Bars& b, std::size_t n) { return osc::cmo_with_full_state(b.c, n); },
       [](const Bars& b, std::size_t n, std::size_t s, Span st) { return osc::cmo_resume_full(b.c, n, s, st); },
       [](const Bars& b, std::size_t n, std::size_t i, std::span<double> st) {
         return osc::cmo_step_full(b.c, n, i, st);
       }},
  };
  for (const bool natr : {false, true}) {
    out.push_back({natr ? "natr" : "atr",
                   [natr](const Bars& b, std::size_t n) { return vol::atr_with_full_state(b.h, b.l, b.c, n, natr); },
                   [natr](const Bars& b, std::size_t n, std::size_t s, Span st) {
                     return vol::atr_resume_full(b.h, b.l, b.c, n, natr, s, st);
                   },
                   [natr](const Bars& b, std::size_t n, std::size_t i, std::span<double> st) {
                     return vol::atr_step_full(b.h, b.l, b.c, n, natr, i, st);
                   }});
  }
  for (int k = 0; k < 7; ++k) {
    const auto line = static_cast<dm::Line>(k);
    out.push_back({"directional " + std::to_string(k),
                   [line](const Bars& b, std::size_t n) { return dm::with_full_state(line, b.h, b.l, b.c, n); },
                   [line](const Bars& b, std::size_t n, std::size_t s, Span st) {
                     return dm::resume_full(line, b.h, b.l, b.c, n, s, st);
                   },
                   [line](const Bars& b, std::size_t n, std::size_t i, std::span<double> st) {
                     return dm::step_full(line, b.h, b.l, b.c, n, i, st);
                   }});
  }
  // The SAR's factors from the period: a small acceleration, a larger cap.
  const auto acc = [](std::size_t n) { return 0.01 * static_cast<double>(n % 5 + 1); };
  out.push_back({"sar",
                 [acc](const Bars& b, std::size_t n) { return ind::sar::sar_with_full_state(b.h, b.l, acc(n), 0.2); },
                 [acc](const Bars& b, std::size_t n, std::size_t s, Span st) {
                   return ind::sar::sar_resume_full(b.h, b.l, acc(n), 0.2, s, st);
                 },
                 [acc](const Bars& b, std::size_t n, std::size_t i, std::span<double> st) {
                   return ind::sar::sar_step_full(b.h, b.l, acc(n), 0.2, i, st);
                 },
                 false});
  const auto ext = [](std::size_t n) {
    ind::sar::SarExtParams p;
    p.start_value = n % 3 == 0 ? 0.0 : n % 3 == 1 ? 95.0 : -105.0;
    p.offset_on_reverse = 0.01;
    return p;
  };
  out.push_back({"sarext",
                 [ext](const Bars& b, std::size_t n) { return ind::sar::sarext_with_full_state(b.h, b.l, ext(n)); },
                 [ext](const Bars& b, std::size_t n, std::size_t s, Span st) {
                   return ind::sar::sarext_resume_full(b.h, b.l, ext(n), s, st);
                 },
                 [ext](const Bars& b, std::size_t n, std::size_t i, std::span<double> st) {
                   return ind::sar::sarext_step_full(b.h, b.l, ext(n), i, st);
                 },
                 false});
  for (const bool direction : {false, true}) {
    out.push_back({direction ? "supertrend.direction" : "supertrend",
                   [direction](const Bars& b, std::size_t n) {
                     return ind::group_b::supertrend_with_full_state(b.h, b.l, b.c, 2.5, n, direction);
                   },
                   [direction](const Bars& b, std::size_t n, std::size_t s, Span st) {
                     return ind::group_b::supertrend_resume_full(b.h, b.l, b.c, 2.5, n, direction, s, st);
                   },
                   [direction](const Bars& b, std::size_t n, std::size_t i, std::span<double> st) {
                     return ind::group_b::supertrend_step_full(b.h, b.l, b.c, 2.5, n, direction, i, st);
                   }});
  }
  return out;
}

Bars head(const Bars& b, std::size_t k) {
  const auto cut = [k](const Vec& v) { return Vec(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k)); };
  return {cut(b.h), cut(b.l), cut(b.c)};
}

TEST(SeedState, SteppedFromTheStateOfNoRowsEachRowIsTheBatchs) {
  constexpr std::size_t kRows = 70;
  for (const FullForm& form : forms()) {
    for (int spoil = 0; spoil < 4; ++spoil) {
      const Bars b = bars(kRows, spoil);
      for (const std::size_t n : {1u, 2u, 3u, 9u}) {
        SCOPED_TRACE(form.name + " period " + std::to_string(n) + " bars " + std::to_string(spoil));
        const BatchState want = form.first(b, n);
        ASSERT_TRUE(want.state.has_value());
        Vec st = *form.first(head(b, 0), n).state;
        Vec got;
        for (std::size_t i = 0; i < kRows; ++i) {
          const auto v = form.step(b, n, i, st);
          ASSERT_TRUE(v.has_value()) << "row " << i;
          got.push_back(*v);
          ASSERT_TRUE(same_bits(st, *form.first(head(b, i + 1), n).state, true)) << "row " << i;
        }
        EXPECT_TRUE(same_bits(got, want.values, true));
      }
    }
  }
}

TEST(SeedState, StatesThatCannotBeReadAreRefused) {
  const Bars b = bars(60, 0);
  constexpr double kBig = 0x1p60;
  for (const FullForm& form : forms()) {
    SCOPED_TRACE(form.name);
    const std::size_t n = 5;
    const Vec good = *form.first(head(b, 30), n).state;
    ASSERT_TRUE(form.next(b, n, 30, good).has_value());
    std::vector<Vec> bad;
    bad.emplace_back(good.begin(), good.end() - 1);
    bad.push_back(good);
    bad.back().push_back(0.0);
    for (const double count : {-2.0, 0.5, kNaN, kInf, kBig}) {
      bad.push_back(good);
      bad.back()[0] = count;
    }
    for (const Vec& st : bad) {
      EXPECT_FALSE(form.next(b, n, 30, st).has_value());
      Vec copy = st;
      EXPECT_FALSE(form.step(b, n, 30, copy).has_value());
      EXPECT_TRUE(same_bits(copy, st, true));
    }
    // A start past the end; a state that has seen rows continued from the
    // frame's first row, where there is no row before it to read.
    EXPECT_FALSE(form.next(b, n, 61, good).has_value());
    if (form.reads_back) {
      EXPECT_FALSE(form.next(b, n, 0, good).has_value());
    }
    // The state of no rows continues from the frame's first row only.
    const Vec none = *form.first(head(b, 0), n).state;
    EXPECT_EQ(none[0], -1.0);
    if (form.reads_back) {
      EXPECT_FALSE(form.next(b, n, 30, none).has_value());
    }
  }
}

TEST(SeedState, TheAdxrsRunBehindReadsOnlyRowsTheFrameHolds) {
  namespace dm = ind::directional;
  const Bars b = bars(60, 0);
  const std::size_t n = 7;
  const BatchState want = dm::with_full_state(dm::Line::Adxr, b.h, b.l, b.c, n);
  const Vec& st = *want.state;
  const Vec at40 = *dm::with_full_state(dm::Line::Adxr, head(b, 40).h, head(b, 40).l, head(b, 40).c, n).state;
  EXPECT_EQ(dm::full_reach(dm::Line::Adxr, n), n);
  const auto from = [&b](std::size_t k) { return Bars{tail(b.h, k), tail(b.l, k), tail(b.c, k)}; };
  // Kept from n rows before the first new one: the batch's bits.
  const Bars kept = from(33);
  const auto r = dm::resume_full(dm::Line::Adxr, kept.h, kept.l, kept.c, n, 7, at40);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(same_bits(r->values, tail(want.values, 40), true));
  EXPECT_TRUE(same_bits(r->state, st, true));
  // One row fewer kept: refused rather than read before the frame.
  const Bars fewer = from(34);
  EXPECT_FALSE(dm::resume_full(dm::Line::Adxr, fewer.h, fewer.l, fewer.c, n, 6, at40).has_value());
}

TEST(SeedState, PeriodsBeyondAnyFrameSeedNothing) {
  const Bars b = bars(50, 0);
  const std::size_t huge = std::size_t{1} << 40;
  for (const FullForm& form : forms()) {
    if (!form.reads_back) continue;  // the SARs have no period
    SCOPED_TRACE(form.name);
    const BatchState r = form.first(b, huge);
    for (const double v : r.values) EXPECT_TRUE(std::isnan(v));
    ASSERT_TRUE(r.state.has_value());
    EXPECT_LT(r.state->size(), 11u);
    const auto more = form.next(b, huge, 50, *r.state);
    ASSERT_TRUE(more.has_value());
    EXPECT_TRUE(same_bits(more->state, *r.state, true));
  }
  // The count as a state slot holds it.
  namespace seed = ind::seed;
  seed::Count c;
  EXPECT_TRUE(seed::read_count(-1.0, 5, c));
  EXPECT_FALSE(c.started);
  EXPECT_TRUE(seed::read_count(5.0, 5, c));
  EXPECT_EQ(c.taken, 5u);
  EXPECT_FALSE(seed::read_count(6.0, 5, c));
  EXPECT_TRUE(seed::read_count(0x1p53, std::numeric_limits<std::uint64_t>::max(), c));
  EXPECT_FALSE(seed::read_count(0x1p53 + 2.0, std::numeric_limits<std::uint64_t>::max(), c));
}

}  // namespace
