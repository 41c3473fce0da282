// The compiled refresh of cached columns: a column first read over a prefix
// and brought up to date row by row (and a few rows at a time) through its
// plan equals the batch over the whole frame, values and saved state, bit
// for bit; a forming row is valued from the committed state, which stays.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../directive/resume_test_util.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/exec_resume/live_plan.h"
#include "directive/parser.h"
#include "stream/refresh.h"

namespace {

using namespace rtest;

using pelmo::core::ComputedMeta;
using pelmo::stream::materialize_refresh;
using pelmo::stream::refresh_computed;
namespace live = pelmo::directive::live;

enum class Road { Native, Generic, None };

struct Case {
  const char* text;
  Road road;  // what the plan of a column over input without gaps is
};

const Case kCases[] = {
    {"ema:10", Road::Native},
    {"smma:5", Road::Native},
    {"ma:20", Road::Native},
    {"boll.upper", Road::Native},
    {"boll.lower:10,1.5", Road::Native},
    {"bbw:20", Road::Native},
    {"atr:14", Road::Native},
    {"natr:7", Road::Native},
    {"obv", Road::Native},
    {"rsi:14", Road::Native},
    {"macd", Road::Native},
    {"macd.signal", Road::Native},
    {"macd.histogram:5,13,4", Road::Native},
    {"macdfix.signal:9", Road::Native},
    {"sar", Road::Native},
    {"tr", Road::Native},
    {"bop", Road::Native},
    {"typprice", Road::Native},
    {"mom:3", Road::Native},
    {"rocr100:4", Road::Native},
    {"close > ema:50", Road::Native},
    {"(close > open) * ema:10", Road::Native},
    {"(rsi:14 > 50) * atr:14", Road::Native},
    {"close >= ma:5", Road::Native},
    {"-(ema:5 - ma:8) / 2", Road::Native},
    {"~(close > open) | (obv < 0)", Road::Native},
    {"(high - low) / tr", Road::Native},
    {"ma:5,1", Road::Native},  // continues as ema:5
    {"close // ema:20", Road::Native},
    {"(close // ema:20) * obv", Road::Native},
    {"ema:10 + (close \\ open)", Road::Native},
    {"rsi:14 >< 50", Road::Native},
    {"close \\ wma:5", Road::Native},  // a crossing over a weighted average
    {"adx:14", Road::Native},
    {"adxr:14", Road::Native},
    {"dx:9", Road::Native},
    {"plus_di:14", Road::Native},
    {"minus_dm:7", Road::Native},
    // The composites continue from their state forms.
    {"stochrsi.k:14,5", Road::Native},
    {"stochrsi.k:3,1", Road::Native},
    {"stochrsi.d", Road::Native},
    {"stochrsi.d:9,4,1,0", Road::Native},
    {"stochrsi.d:14,5,3,1", Road::Native},
    {"stoch.k", Road::Native},
    {"stoch.k:9,4", Road::Native},
    {"stoch.k:2,2", Road::Native},
    {"stoch.k:3,5", Road::Native},    // a %K window shorter than its average
    {"stoch.k:30,17", Road::Native},  // an average longer than the %K values formed together
    {"stochf.d:6,4", Road::Native},
    {"stoch.d", Road::Native},
    {"stoch.d:9,4,0,1", Road::Native},
    {"stoch.d:7,1,0,5", Road::Native},
    {"stoch.d:5,3,1,3,1", Road::Native},
    {"stoch.k:9,4,1", Road::Native},
    {"stoch.d:5,3,1,3,0", Road::Native},  // a simple %D over exponential %K values it carries
    {"stochf.d:6,4,1", Road::Native},
    {"stoch.k:14,3,2", Road::Native},  // a weighted slow %K
    {"stoch.k:9,4,5", Road::Native},
    {"stoch.d:14,3,0,3,5", Road::Native},
    {"stoch.d:7,3,6,4,7", Road::Native},  // a Kaufman slow %K, a MESA %D
    {"stochf.d:5,3,8", Road::Native},
    {"stochrsi.d:14,14,3,2", Road::Native},
    {"stochrsi.d:9,5,4,4", Road::Native},
    {"macdext", Road::Native},
    {"macdext:12,1,26,0", Road::Native},
    {"macdext.signal:12,1,26,1,9,1", Road::Native},
    {"macdext.histogram:5,0,13,1,4,1", Road::Native},
    {"macdext.signal", Road::Native},
    {"macdext.histogram:8,1,17,0,1,0", Road::Native},
    {"macdext.histogram:5,3,13,6,4,8", Road::Native},  // types 3, 6, 8 continued over their rows
    {"macdext:12,7,26,7", Road::Native},
    {"macdext.signal:12,1,26,1,9,3", Road::Native},
    {"macdext.signal:6,2,9,5,4,2", Road::Native},
    {"apo", Road::Native},
    {"ppo", Road::Native},
    {"apo:5,10,1", Road::Native},
    {"ppo:5,12,1", Road::Native},
    {"apo:5,10,3", Road::Native},
    {"apo:4,9,2", Road::Native},
    {"ppo:5,10,6", Road::Native},  // two Kaufman averages
    {"crsi", Road::Native},
    {"crsi:2,1,5", Road::Native},
    {"kcw", Road::Native},
    {"kcw:10,5,1.5", Road::Native},
    {"stoch_momentum", Road::Native},
    {"stoch_momentum:1,1", Road::Native},
    {"stoch_momentum.signal:10,3,5", Road::Native},
    {"(adx:14 > 25) * stoch.k", Road::Native},
    {"mavp:2,8,1@close,volume/500", Road::Generic},  // over explicit inputs, divided
    {"mavp:2,8,1@close,(volume/500)", Road::Generic},  // inputs that keep nothing
    // Over two columns, once every period has started: each stepped in place.
    {"mavp:2,20@close,open", Road::Native},
    {"mavp:2,20,1@close,open", Road::Native},
    {"mavp:2,20,2@close,open", Road::Native},
    {"mavp:3,20,3@close,open", Road::Native},
    {"mavp:2,20,4@close,open", Road::Native},
    {"mavp:1,20,5@close,open", Road::Native},
    {"mavp:2,20,6@close,open", Road::Native},
    {"mavp:2,20,7@close,open", Road::Native},
    {"mavp:2,10,8@close,open", Road::Native},
    {"mavp:1,40,6@,open", Road::Native},  // close by default
    {"sum:5@(close - open)", Road::Generic},
    {"ma:4@(tr * 2)", Road::Generic},  // an input that reads the row before
    {"close - dema:10", Road::Native},
    {"ema:5 * (tema:4 > close)", Road::Native},
    {"t3:5,0.6", Road::Native},
    {"ma:10,3", Road::Native},  // continues as dema:10
    {"trix:10", Road::Native},
    {"cmo:14", Road::Native},
    {"keltner", Road::Native},
    {"keltner.upper", Road::Native},
    {"keltner.lower:10,5,1.5", Road::Native},
    {"kama:10", Road::Native},
    {"close > kama:10", Road::Native},
    {"stddev:8", Road::Native},
    {"stddev:5,2", Road::Native},
    {"linearreg:14", Road::Generic},  // through their continuation
    {"tsf:6 - linearreg_intercept:6", Road::Generic},
    {"linearreg_angle:9 > 0", Road::Generic},
    {"correl:10@close,open", Road::Generic},  // explicit inputs that keep nothing
    {"linearreg:10@(ema:5)", Road::None},
    {"kdj.k", Road::Native},
    {"kdj.d:9,3,4", Road::Native},
    {"kdj.j", Road::Native},
    {"supertrend", Road::Native},
    {"supertrend.direction:7,2", Road::Native},
    {"tsi", Road::Native},
    {"efi:13", Road::Native},
    {"pvt", Road::Native},
    {"nvi", Road::Native},
    {"pvi", Road::Native},
    {"ad", Road::Native},
    {"adosc:3,10", Road::Native},
    {"asi", Road::Native},
    {"wad", Road::Native},
    {"mass_index", Road::Native},
    {"mass_index:1", Road::Native},
    {"mass_index:3", Road::Native},
    {"sarext", Road::Native},
    {"sarext:0,0.01,0.03,0.01,0.25,0.02,0.03,0.15", Road::Native},
    {"(supertrend.direction > 0) * ad - kdj.j", Road::Native},
    {"ht_trendline", Road::Native},
    {"ht_trendmode", Road::Native},
    {"ht_sine.leadsine", Road::Native},
    {"ht_dcperiod * 2", Road::Native},
    {"mama.fama", Road::Native},
    {"ma:9,7", Road::Native},  // the MESA average
    {"close > ma:5,7", Road::Native},
    {"maxindex:5 + ema:3", Road::Native},
    {"minindex:9", Road::Native},
    {"minmaxindex.max:12", Road::Native},
    {"mama", Road::Native},
    {"wma:5", Road::Native},  // from its block phase
    {"wma:1", Road::Native},
    {"trima:7", Road::Native},
    {"trima:2", Road::Native},
    {"ma:6,5", Road::Native},  // continues as trima:6
    {"ma:4,2", Road::Native},
    {"hma:9", Road::Generic},             // from its averages' stands
    // The exponential average of one input, stepped as the input alone.
    {"ema:5@(rsi:14)", Road::Native},
    {"ema:5@(mom:3)", Road::Native},
    {"ema:4@(stoch.d:5,3,0,40)", Road::Native},
    {"ma:5,1@(high - low)", Road::Native},
    {"ema:3@(ema:4@(obv)) > ema:6", Road::Native},
    {"ema:5@(hma:9)", Road::Generic},
    {"ma:5@(rsi:14)", Road::None},  // an average that reads its input's rows again
    {"close > wma:5", Road::Native},
    {"close > cog:5", Road::Generic},     // from its block phase
};

std::string describe(const Case& c, std::uint64_t seed, Gaps g) {
  return std::string(c.text) + " seed " + std::to_string(seed) + " (" + gaps_name(g) + ")";
}

const live::Plan* plan_of(const DataFrame& f, const std::string& name) {
  return static_cast<const live::Plan*>(f.computed().at(name).live_step.get());
}

// Values of a column as floats (bools as 0 and 1).
Vec values_of(const Column& c) {
  Vec out(c.len());
  for (std::size_t i = 0; i < c.len(); ++i) out[i] = c.get_f64(i);
  return out;
}

TEST(LivePlan, SteppedColumnsEqualTheBatch) {
  constexpr std::size_t n = 160;
  for (const Case& c : kCases) {
    for (Gaps g : {Gaps::None, Gaps::AfterSeed}) {
      for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(describe(c, seed, g));
        const DataFrame full = frame_of(bars(n, seed, g));
        std::mt19937_64 rng(seed * 977);
        std::size_t k = 60 + rng() % 60;
        DataFrame f = full.slice_data(0, k);
        const std::string name = materialize_refresh(f, false, c.text).name;
        while (k < n) {
          // One row at a time mostly, now and then a few.
          const std::size_t step = std::min<std::size_t>(n - k, rng() % 4 == 0 ? 1 + rng() % 3 : 1);
          f.append(full.slice_data(k, k + step));
          k += step;
          // Over input without gaps the column's plan, once made, brings it
          // up to date itself.
          const live::Plan* plan = plan_of(f, name);
          ComputedMeta& meta = f.computed_mut().at(name);
          if (g == Gaps::None && plan != nullptr && plan->usable() && plan->fits(f, meta)) {
            ASSERT_TRUE(plan->run(f, meta));
          } else {
            refresh_computed(f, false);
          }
        }
        DataFrame fresh = full;
        materialize_refresh(fresh, false, c.text);
        EXPECT_TRUE(same(values_of(f.column(name)), values_of(fresh.column(name)), 0.0));
        EXPECT_EQ(f.computed().at(name).rows_covered, n);
        const auto& st = f.computed().at(name).resume_state;
        const auto& want = fresh.computed().at(name).resume_state;
        ASSERT_EQ(st.has_value(), want.has_value());
        if (st) {
          EXPECT_TRUE(same(*st, *want, 0.0));
        }
        if (g == Gaps::None) {
          const live::Plan* plan = plan_of(f, name);
          ASSERT_NE(plan, nullptr);
          EXPECT_EQ(plan->usable(), c.road != Road::None);
          EXPECT_EQ(plan->native(), c.road == Road::Native);
        }
      }
    }
  }
}

// The recursions whose state counts them through their seeds: a column read
// over the first rows of a frame is stepped natively by its plan from there,
// through the seeds, with the batch's values and state.
TEST(LivePlan, NativeStepsFromTheFirstRowsThroughTheSeeds) {
  constexpr std::size_t n = 70;
  const char* texts[] = {"rsi:14",   "cmo:9",          "atr:5",          "natr:3",  "plus_dm:4",
                         "minus_dm:1", "plus_di:6",    "minus_di:2",     "dx:5",    "adx:4",
                         "adxr:5",   "sar",            "sarext:-95,0.01", "supertrend:7",
                         "supertrend.direction:3,2", "(rsi:6 > 50) * adxr:3"};
  for (const char* text : texts) {
    for (Gaps g : {Gaps::None, Gaps::Leading}) {
      for (std::size_t first : {1u, 2u, 7u}) {
        SCOPED_TRACE(std::string(text) + " from " + std::to_string(first) + " rows (" + gaps_name(g) + ")");
        const DataFrame full = frame_of(bars(n, 3, g));
        DataFrame f = full.slice_data(0, first);
        const std::string name = materialize_refresh(f, false, text).name;
        for (std::size_t k = first; k < n; ++k) {
          f.append(full.slice_data(k, k + 1));
          ComputedMeta& meta = f.computed_mut().at(name);
          const auto plan = live::Plan::compile(f, name, meta.resume_state);
          ASSERT_TRUE(plan->native());
          ASSERT_TRUE(plan->run(f, meta)) << "row " << k;
        }
        DataFrame fresh = full;
        materialize_refresh(fresh, false, text);
        EXPECT_TRUE(same(values_of(f.column(name)), values_of(fresh.column(name))));
        EXPECT_TRUE(same(*f.computed().at(name).resume_state, *fresh.computed().at(name).resume_state));
      }
    }
  }
}

TEST(LivePlan, FormingRowIsValuedFromTheCommittedState) {
  constexpr std::size_t n = 120;
  const DataFrame full = frame_of(bars(n, 7, Gaps::None));
  for (const Case& c : kCases) {
    if (c.road == Road::None) continue;
    SCOPED_TRACE(c.text);
    DataFrame f = full.slice_data(0, n - 2);
    const std::string name = materialize_refresh(f, false, c.text).name;
    f.append(full.slice_data(n - 2, n - 1));
    refresh_computed(f, false);  // the plan is made on a committed row
    const ComputedMeta committed = f.computed().at(name);
    f.append(full.slice_data(n - 1, n));
    refresh_computed(f, true);
    DataFrame fresh = full;
    materialize_refresh(fresh, false, c.text);
    EXPECT_TRUE(same(f.column(name).get_f64(n - 1), fresh.column(name).get_f64(n - 1)));
    EXPECT_EQ(f.computed().at(name).resume_state, committed.resume_state);
    // The period closes: the same row stepped once more gives the value and
    // the state after it.
    const live::Plan* plan = plan_of(f, name);
    ASSERT_NE(plan, nullptr);
    const auto& st = committed.resume_state;
    const auto closed = plan->advance(f, st ? std::span<const double>(*st) : std::span<const double>(), n - 1, 0);
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(same(closed->value, fresh.column(name).get_f64(n - 1)));
    const auto& want = fresh.computed().at(name).resume_state;
    EXPECT_TRUE(same(closed->state, want ? *want : Vec()));
  }
}

// The natively stepped windows (the simple average, the bands, the
// deviation) from a first read at any row, inside their first window or
// not, before and after a missing value, a row at a time through the plan
// where it applies: the batch's values and state.
TEST(LivePlan, NativeWindowsStepFromAnyRow) {
  constexpr std::size_t n = 40;
  for (const char* text : {"ma:20", "boll.upper:20,1.5", "boll.lower:7", "bbw:20", "stddev:20,2", "stddev:3",
                           "close > ma:6"}) {
    for (Gaps g : {Gaps::None, Gaps::Leading, Gaps::AfterSeed}) {
      const DataFrame full = frame_of(bars(n, 5, g));
      DataFrame fresh = full;
      const std::string name = materialize_refresh(fresh, false, text).name;
      for (const std::size_t k : {1u, 2u, 6u, 18u, 19u, 20u, 21u, 33u}) {
        SCOPED_TRACE(std::string(text) + " from row " + std::to_string(k) + " (" + gaps_name(g) + ")");
        DataFrame f = full.slice_data(0, k);
        materialize_refresh(f, false, text);
        std::size_t stepped = 0;
        for (std::size_t i = k; i < n; ++i) {
          f.append(full.slice_data(i, i + 1));
          const live::Plan* plan = plan_of(f, name);
          ComputedMeta& meta = f.computed_mut().at(name);
          if (plan != nullptr && plan->usable() && plan->fits(f, meta)) {
            EXPECT_TRUE(plan->native());
            ASSERT_TRUE(plan->run(f, meta));
            ++stepped;
          } else {
            refresh_computed(f, false);
          }
        }
        EXPECT_GT(stepped, 0u);
        EXPECT_TRUE(same(values_of(f.column(name)), values_of(fresh.column(name))));
        const auto& st = f.computed().at(name).resume_state;
        const auto& want = fresh.computed().at(name).resume_state;
        ASSERT_TRUE(st.has_value() && want.has_value());
        EXPECT_TRUE(same(*st, *want));
      }
    }
  }
}

TEST(LivePlan, MadeAgainWhenTheColumnsChange) {
  DataFrame f = frame_of(bars(80, 3, Gaps::None));
  const std::string name = materialize_refresh(f, false, "close > ema:20").name;
  const DataFrame more = frame_of(bars(90, 3, Gaps::None));
  f.append(more.slice_data(80, 81));
  refresh_computed(f, false);
  const auto* first = plan_of(f, name);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->usable());
  // A new cached column moves no position but changes the name list: the
  // plan is made again, and still steps the column exactly.
  materialize_refresh(f, false, "rsi:14");
  f.append(more.slice_data(81, 82));
  refresh_computed(f, false);
  EXPECT_NE(plan_of(f, name), first);
  DataFrame fresh = more.slice_data(0, 82);
  materialize_refresh(fresh, false, "close > ema:20");
  EXPECT_TRUE(same(values_of(f.column(name)), values_of(fresh.column(name))));
}

}  // namespace

namespace {

// The first 80 rows of `all` with `text` cached (its stored name into
// `name`), one bar stepped through its plan, then `stale` more rows.
DataFrame stepped_once(const DataFrame& all, const char* text, std::size_t stale, std::string& name) {
  DataFrame f = all.slice_data(0, 80);
  name = materialize_refresh(f, false, text).name;
  f.append(all.slice_data(80, 81));
  refresh_computed(f, false);
  f.append(all.slice_data(81, 81 + stale));
  return f;
}

// A row that cannot be stepped leaves the record as it was, though the steps
// before it in the tree stepped the state in place: here the RSI's count is
// spoiled, and the average beside it has stepped when it is read.
TEST(LivePlan, RowThatCannotBeSteppedLeavesTheRecord) {
  const DataFrame all = frame_of(bars(90, 3, Gaps::None));
  std::string name;
  DataFrame f = stepped_once(all, "ema:5 + rsi:14", 3, name);
  const live::Plan* plan = plan_of(f, name);
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(plan->native());
  ComputedMeta& meta = f.computed_mut().at(name);
  ASSERT_TRUE(meta.resume_state.has_value());
  auto& st = *meta.resume_state;
  const auto rsi_count = std::find(st.begin(), st.end(), 14.0);
  ASSERT_NE(rsi_count, st.end());
  *rsi_count = 0.5;
  const ComputedMeta before = meta;
  const Vec column = values_of(f.column(name));
  ASSERT_TRUE(plan->fits(f, meta));
  EXPECT_FALSE(plan->run(f, meta));
  EXPECT_TRUE(same(*meta.resume_state, *before.resume_state));
  EXPECT_EQ(meta.rows_covered, before.rows_covered);
  EXPECT_TRUE(same(values_of(f.column(name)), column));
}


// Whatever a spoiled state makes of a row, a row that cannot be stepped
// leaves the record and its column as they were: each float of the state in
// turn set to values no step saves, for commands stepped alone in place
// (which keep no copy of their state) and a few trees of them.
TEST(LivePlan, SpoiledStateEitherStepsOrLeavesTheRecord) {
  const DataFrame all = frame_of(bars(90, 7, Gaps::None));
  const char* texts[] = {"ema:10",  "smma:5",     "ma:20",      "boll.upper", "atr:14",     "natr:14",
                         "obv",     "rsi:14",     "macd",       "macd.signal", "adx:14",    "adxr:14",
                         "plus_di:14", "dx:14",   "minus_dm:14", "tsi",       "mass_index:10", "tsi - rsi:14",
                         "close > ma:20", "ema:5 + adx:14"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string name;
    DataFrame f = stepped_once(all, text, 1, name);
    const live::Plan* plan = plan_of(f, name);
    ASSERT_NE(plan, nullptr);
    ASSERT_TRUE(plan->native());
    const ComputedMeta clean = f.computed().at(name);
    ASSERT_TRUE(clean.resume_state.has_value());
    std::size_t refused = 0;
    for (std::size_t k = 0; k < clean.resume_state->size(); ++k) {
      for (const double bad : {0.5, -1.0, kNaN, 1e300, 3.0}) {
        ComputedMeta& meta = f.computed_mut().at(name);
        meta = clean;
        (*meta.resume_state)[k] = bad;
        const ComputedMeta before = meta;
        const Vec column = values_of(f.column(name));
        ASSERT_TRUE(plan->fits(f, meta));
        if (!plan->run(f, meta)) {
          ++refused;
          EXPECT_TRUE(same(*meta.resume_state, *before.resume_state)) << "float " << k << " set to " << bad;
          EXPECT_EQ(meta.rows_covered, before.rows_covered);
          EXPECT_TRUE(same(values_of(f.column(name)), column));
        }
      }
    }
    EXPECT_GT(refused, 0u);
  }
}

}  // namespace
