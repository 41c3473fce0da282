#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/rowvec.h"

#include "compute/indicators/trend.h"
#include "compute/kernels.h"
#include "indicator_test_util.h"

namespace macd = pelmo::compute::indicators::macd;
namespace ma = pelmo::compute::indicators::ma;
namespace k = pelmo::compute::kernels;
using namespace pelmo::testutil;
using St = pelmo::core::RowVec<double>;

namespace {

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
      const auto sig = k::ema_seeded(line, p.signal, k::ema_alpha(p.signal));
      EXPECT_TRUE(same_bits(macd::macd_signal(x, p.fast, p.slow, p.signal), sig, true));
      EXPECT_TRUE(same_bits(macd::macd_histogram(x, p.fast, p.slow, p.signal), diff(line, sig), true));
      const auto fs = macd::macd_emas_final(x, p.fast, p.slow);
      ASSERT_TRUE(fs.has_value());
      EXPECT_TRUE(same_bits(pelmo::core::RowVec<double>{fs->first, fs->second},
                            {(*ma::ema_final_state(x, p.fast))[0], (*ma::ema_final_state(x, p.slow))[0]}));
    }
  }
}

TEST(Macd, WarmUpOnCompleteInput) {
  const auto x = walk(40);
  EXPECT_EQ(first_value(macd::macd(x, 12, 26)), 25u);
  EXPECT_EQ(first_value(macd::macd_signal(x, 12, 26, 9)), 33u);
  EXPECT_EQ(first_value(macd::macd_histogram(x, 12, 26, 9)), 33u);
  // Equal periods: both averages are the same numbers.
  const auto same = macd::macd(x, 7, 7);
  for (std::size_t i = 6; i < x.size(); ++i) EXPECT_TRUE(same_bits(same[i], 0.0)) << i;
  EXPECT_FALSE(macd::macd_final_state(std::span(x).first(25), 12, 26).has_value());
  EXPECT_TRUE(macd::macd_final_state(std::span(x).first(26), 12, 26).has_value());
  EXPECT_FALSE(macd::macd_signal_final_state(std::span(x).first(33), 12, 26, 9).has_value());
  EXPECT_TRUE(macd::macd_signal_final_state(std::span(x).first(34), 12, 26, 9).has_value());
  EXPECT_FALSE(macd::macd_final_state(x, 0, 26).has_value());
  EXPECT_FALSE(macd::macd_signal_final_state(x, 12, 26, 0).has_value());
  EXPECT_TRUE(same_bits(macd::macd(x, 12, 0), pelmo::core::RowVec<double>(x.size(), kNaN)));
  // A fast period longer than the input: nothing, and no read past the end.
  EXPECT_TRUE(same_bits(macd::macd(x, 41, 3), pelmo::core::RowVec<double>(x.size(), kNaN)));
  EXPECT_FALSE(macd::macd_final_state(x, 41, 3).has_value());
}

TEST(Macd, ResumeAndOneBarContinueBatchBitForBit) {
  auto inputs = resume_inputs(walk(160), 120);
  inputs.push_back(with_two_nans(walk(160), 110));
  for (const auto& x : inputs) {
    for (const auto& p : kPeriods) {
      SCOPED_TRACE(std::to_string(p.fast) + "/" + std::to_string(p.slow) + "/" + std::to_string(p.signal));
      const auto line = macd::macd(x, p.fast, p.slow);
      const auto lfin = [&](std::size_t n) { return macd::macd_final_state(std::span(x).first(n), p.fast, p.slow); };
      const auto lks = cut_points(first_value(line), x.size());
      expect_resume_matches_batch(line, lks, lfin, [&](std::size_t s, const St& st) {
        return std::optional(macd::macd_resume(x, p.fast, p.slow, s, st));
      });
      expect_one_bar_matches_batch(line, lks, lfin, [&](std::size_t i, const St& st) {
        return macd::macd_resume_one(x, p.fast, p.slow, i, st);
      });
      for (bool hist : {false, true}) {
        const auto out = hist ? macd::macd_histogram(x, p.fast, p.slow, p.signal)
                              : macd::macd_signal(x, p.fast, p.slow, p.signal);
        const auto sfin = [&](std::size_t n) {
          return macd::macd_signal_final_state(std::span(x).first(n), p.fast, p.slow, p.signal);
        };
        const auto ks = cut_points(first_value(out), x.size());
        expect_resume_matches_batch(out, ks, sfin, [&](std::size_t s, const St& st) {
          return std::optional(macd::macd_signal_resume(x, p.fast, p.slow, p.signal, hist, s, st));
        });
        expect_one_bar_matches_batch(out, ks, sfin, [&](std::size_t i, const St& st) {
          return macd::macd_signal_resume_one(x, p.fast, p.slow, p.signal, hist, i, st);
        });
      }
    }
  }
}

TEST(Macd, TwoDifferentNansInOneStepAgreeAcrossForms) {
  // The batch and the one-bar forms meet the two NaNs in the same step at row 111.
  const auto x = with_two_nans(walk(160), 110);
  const std::vector<std::size_t> rows = {111, 112};
  for (const auto& p : kPeriods) {
    SCOPED_TRACE(std::to_string(p.fast) + "/" + std::to_string(p.slow) + "/" + std::to_string(p.signal));
    const auto lfin = [&](std::size_t n) { return macd::macd_final_state(std::span(x).first(n), p.fast, p.slow); };
    expect_one_bar_matches_batch(macd::macd(x, p.fast, p.slow), rows, lfin, [&](std::size_t i, const St& st) {
      return macd::macd_resume_one(x, p.fast, p.slow, i, st);
    });
    const auto sfin = [&](std::size_t n) {
      return macd::macd_signal_final_state(std::span(x).first(n), p.fast, p.slow, p.signal);
    };
    expect_one_bar_matches_batch(macd::macd_signal(x, p.fast, p.slow, p.signal), rows, sfin,
                                 [&](std::size_t i, const St& st) {
                                   return macd::macd_signal_resume_one(x, p.fast, p.slow, p.signal, false, i, st);
                                 });
  }
}

TEST(Macd, OneBarArguments) {
  const auto x = walk(10);
  EXPECT_FALSE(macd::macd_resume_one(x, 3, 5, 0, {1, 2}).has_value());
  EXPECT_FALSE(macd::macd_resume_one(x, 3, 5, 10, {1, 2}).has_value());
  EXPECT_FALSE(macd::macd_resume_one(x, 3, 5, 4, {1}).has_value());
  EXPECT_TRUE(macd::macd_resume_one(x, 3, 5, 4, {1, 2}).has_value());
  EXPECT_FALSE(macd::macd_signal_resume_one(x, 3, 5, 2, false, 0, {1, 2, 3}).has_value());
  EXPECT_FALSE(macd::macd_signal_resume_one(x, 3, 5, 2, true, 4, {1, 2}).has_value());
  const auto r = macd::macd_signal_resume(x, 3, 5, 2, true, x.size(), {1, 2, 3});
  EXPECT_TRUE(r.values.empty());
  EXPECT_TRUE(same_bits(r.state, {1, 2, 3}));
}
