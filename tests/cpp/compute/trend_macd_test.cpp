/*
 * Checks the MACD line, signal and histogram by rebuilding them from the separately tested EMA and
 * the seeded averaging kernel, then comparing bits. The state is a chain of count and value pairs:
 * fast average, slow average and, for the signal, the average over the line. Later tests cut the
 * input at a row and carry that state on, either over the remaining rows or one row in place, and
 * require the batch's numbers. The last test feeds in states and start rows that must be refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/rowvec.h"

#include "compute/indicators/trend.h"
#include "compute/kernels.h"
#include "indicator_test_util.h"
#include "state_test_util.h"

namespace macd = pelmo::compute::indicators::macd;
namespace ma = pelmo::compute::indicators::ma;
namespace k = pelmo::compute::kernels;
using namespace pelmo::testutil;
using St = pelmo::core::RowVec<double>;

namespace {

// A NaN on either side gives NaN, so the difference starts only where both averages have values. b
// must be at least as long as a.
pelmo::core::RowVec<double> diff(const pelmo::core::RowVec<double>& a, const pelmo::core::RowVec<double>& b) {
  pelmo::core::RowVec<double> r(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) r[i] = a[i] - b[i];
  return r;
}

struct Periods {
  std::size_t fast, slow, signal;
};
// The last two have the fast period longer than the slow one.
const Periods kPeriods[] = {{12, 26, 9}, {3, 5, 2}, {4, 4, 3}, {1, 2, 1}, {26, 12, 9}, {5, 3, 4}};

}  // namespace

TEST(Macd, LineSignalHistogramAreDifferencesOfAverages) {
  for (const auto& x : resume_inputs(walk(200), 150)) {
    for (const auto& p : kPeriods) {
      SCOPED_TRACE(std::to_string(p.fast) + "/" + std::to_string(p.slow) + "/" + std::to_string(p.signal));
      const auto line = diff(ma::ema(x, p.fast), ma::ema(x, p.slow));
      EXPECT_TRUE(same_bits(macd::macd(x, p.fast, p.slow), line, true));
      EXPECT_TRUE(same_bits(macd::macd_line(x, p.fast, p.slow), line, true));
      EXPECT_EQ(first_value(macd::macd(x, p.fast, p.slow)), first_value(line));
      // The signal is seeded from the line's own present values, so its warm-up begins where the
      // line does.
      const auto sig = k::ema_seeded(line, p.signal, k::ema_alpha(p.signal));
      EXPECT_TRUE(same_bits(macd::macd_signal(x, p.fast, p.slow, p.signal), sig, true));
      EXPECT_TRUE(same_bits(macd::macd_histogram(x, p.fast, p.slow, p.signal), diff(line, sig), true));
      // The state: each average's own, then the signal's over the line.
      const auto fs = *macd::macd_with_state(x, p.fast, p.slow).state;
      const auto ef = *ma::ema_with_state(x, p.fast).state, es = *ma::ema_with_state(x, p.slow).state;
      EXPECT_TRUE(same_bits(fs, {ef[0], ef[1], es[0], es[1]}));
      // The kernel advances gs from an empty count and sum over the whole line. scratch only takes
      // the row values it writes and is not compared.
      St gs = {0, 0}, scratch(line.size());
      ASSERT_TRUE(k::sma_seeded_rows(line, p.signal, k::SeededStep::ema(k::ema_alpha(p.signal)), 0, gs, scratch.data()));
      // The signal's pair comes after the four numbers of the line, whose layout stays the same.
      EXPECT_TRUE(same_bits(*macd::macd_signal_with_state(x, p.fast, p.slow, p.signal, false).state,
                            {ef[0], ef[1], es[0], es[1], gs[0], gs[1]}));
    }
  }
}

TEST(Macd, WarmUpOnCompleteInput) {
  const auto x = walk(40);
  // The slow average first has a value at row 25, its 26th. The signal needs nine line values,
  // rows 25 to 33, so it and the histogram start at row 33.
  EXPECT_EQ(first_value(macd::macd(x, 12, 26)), 25u);
  EXPECT_EQ(first_value(macd::macd_signal(x, 12, 26, 9)), 33u);
  EXPECT_EQ(first_value(macd::macd_histogram(x, 12, 26, 9)), 33u);
  // Equal periods: both averages are the same numbers.
  const auto same = macd::macd(x, 7, 7);
  for (std::size_t i = 6; i < x.size(); ++i) EXPECT_TRUE(same_bits(same[i], 0.0)) << i;
  // With no rows taken, both averages have count 0 and sum 0, which is still a valid state.
  EXPECT_TRUE(same_bits(*macd::macd_with_state(std::span(x).first(0), 12, 26).state, {0, 0, 0, 0}));
  // A signal period of 0 yields no state at all, whereas a slow period of 0 in the line below
  // yields a full-length NaN column.
  EXPECT_FALSE(macd::macd_signal_with_state(x, 12, 26, 0, false).state.has_value());
  EXPECT_TRUE(same_bits(macd::macd(x, 12, 0), pelmo::core::RowVec<double>(x.size(), kNaN)));
  // A fast period longer than the input: nothing, and no read past the end.
  EXPECT_TRUE(same_bits(macd::macd(x, 41, 3), pelmo::core::RowVec<double>(x.size(), kNaN)));
}

TEST(Macd, StateAfterAnyRowContinuesWithTheBatchsBits) {
  auto inputs = resume_inputs(walk(60), 45);
  inputs.push_back(with_two_nans(walk(60), 40));
  inputs.push_back(with_leading_nans(walk(60), 30));  // starts late
  inputs.push_back(with_nan_at(walk(60), 2));          // missing while they seed
  for (const auto& x : inputs) {
    for (const auto& p : kPeriods) {
      SCOPED_TRACE(std::to_string(p.fast) + "/" + std::to_string(p.slow) + "/" + std::to_string(p.signal));
      const auto head = [&](std::size_t n) { return std::span<const double>(x).first(n); };
      // The third callback handles a single row and updates the state it is given, so stepping is
      // held to the same results as resuming.
      expect_state_after_any_row(
          x.size(), [&](std::size_t n) { return macd::macd_with_state(head(n), p.fast, p.slow); },
          [&](std::size_t s, const St& st) { return macd::macd_resume(x, p.fast, p.slow, s, st); },
          [&](std::size_t i, std::span<double> st) { return macd::macd_step_in_place(x, p.fast, p.slow, i, st); });
      // The flag must be the same in all three calls, since it is passed separately to each and is
      // not one of the six state numbers.
      for (bool hist : {false, true}) {
        expect_state_after_any_row(
            x.size(), [&](std::size_t n) { return macd::macd_signal_with_state(head(n), p.fast, p.slow, p.signal, hist); },
            [&](std::size_t s, const St& st) { return macd::macd_signal_resume(x, p.fast, p.slow, p.signal, hist, s, st); },
            [&](std::size_t i, std::span<double> st) {
              return macd::macd_signal_step_in_place(x, p.fast, p.slow, p.signal, hist, i, st);
            });
      }
    }
  }
}

TEST(Macd, StatesItCannotReadGiveNone) {
  const auto x = walk(10);
  // A readable state: the fast count 3 has reached its period, and the slow count 4 is one short
  // of 5, so its 2 is still a sum.
  EXPECT_TRUE(macd::macd_resume(x, 3, 5, 4, St{3, 1, 4, 2}).has_value());
  // A slow count of 6 can't occur with period 5.
  EXPECT_FALSE(macd::macd_resume(x, 3, 5, 4, St{3, 1, 6, 2}).has_value());
  // One number short of the two pairs.
  EXPECT_FALSE(macd::macd_resume(x, 3, 5, 4, St{3, 1, 4}).has_value());
  // Start row 11 is past the end of ten rows.
  EXPECT_FALSE(macd::macd_resume(x, 3, 5, 11, St{3, 1, 4, 2}).has_value());
  // The signal needs six numbers, so a state of the line alone is not enough.
  EXPECT_FALSE(macd::macd_signal_resume(x, 3, 5, 2, true, 4, St{3, 1, 4, 2}).has_value());
  // The signal's count of 2.5 is neither a whole number nor within its period of 2.
  EXPECT_FALSE(macd::macd_signal_resume(x, 3, 5, 2, true, 4, St{3, 1, 4, 2, 2.5, 0}).has_value());
  St own = {3, 1, 4, 2, 0, 0};
  // Row 10 is one past the last row, so there is no bar to step over.
  EXPECT_FALSE(macd::macd_signal_step_in_place(x, 3, 5, 2, false, 10, own).has_value());
  // Resuming exactly at the end is allowed, unlike stepping there: no values come out and the
  // state is returned unchanged.
  const auto r = macd::macd_signal_resume(x, 3, 5, 2, true, x.size(), St{3, 1, 5, 2, 1, 3});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->values.empty());
  EXPECT_TRUE(same_bits(r->state, {3, 1, 5, 2, 1, 3}));
}
