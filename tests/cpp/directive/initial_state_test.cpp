// The resume state a directive column is stored with, and the command view of
// a tree node.

#include <gtest/gtest.h>

#include "compute/indicators/momentum.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/trend.h"
#include "directive/bind.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/exec_resume/resume.h"
#include "resume_test_util.h"

namespace {

using namespace rtest;
namespace dir = pelmo::directive;
namespace ind = pelmo::compute::indicators;

std::optional<Vec> state_of(const DataFrame& f, const char* text) {
  return dir::initial_state::initial_state(f, *dir::parser::parse(text));
}

DataFrame frame(std::size_t n, std::uint64_t seed = 3) { return frame_of(bars(n, seed, Gaps::None)); }

// The frame with its close column replaced.
DataFrame with_close(const DataFrame& f, Column close) {
  std::vector<std::string> names{"open", "high", "low", "close", "volume"};
  std::vector<Column> cols{f.column("open"), f.column("high"), f.column("low"), std::move(close), f.column("volume")};
  return DataFrame(std::move(names), std::move(cols));
}

TEST(AsCommand, NodesAndBareNames) {
  struct Case {
    const char* text;
    bool command;
    const char* name;
  };
  const Case cases[] = {
      {"obv", true, "obv"},            // a bare command with defaults
      {"macdfix", true, "macdfix"},    //
      {"ema:5@(high+low)", true, "ema"},
      {"close", false, ""},            // a plain column
      {"rsi", false, ""},              // a required argument
      {"kdj", false, ""},              // a required sub-command
      {"ema:5 + 1", false, ""},          // an operator
      {"-ema:5", false, ""},
      {"3", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = dir::as_command(*dir::parser::parse(c.text));
    ASSERT_EQ(v.has_value(), c.command);
    if (v) {
      EXPECT_EQ(v->name, c.name);
    }
  }
  EXPECT_FALSE(dir::as_command(dir::Node(dir::Name{""})).has_value());
}

TEST(AsCommand, BoundNameOwnsItsArguments) {
  std::optional<dir::CommandView> kept;
  {
    const dir::Node node(dir::Name{"adosc"});
    auto v = dir::as_command(node);
    ASSERT_TRUE(v.has_value());
    kept = v;  // a copy outlives the node and the first view
  }
  EXPECT_EQ(kept->name, "adosc");
  ASSERT_EQ(kept->args.size(), 2u);
  EXPECT_EQ(std::get<std::uint64_t>(kept->args[0]), 3u);
  EXPECT_EQ(std::get<std::uint64_t>(kept->args[1]), 10u);
  EXPECT_FALSE(kept->sub.has_value());
  EXPECT_TRUE(kept->inputs.empty());
}

TEST(InitialState, AStateInsideTheWarmUpAndAfterIt) {
  // Inside the seed: the moves taken so far and their sums.
  const auto early = state_of(frame(10), "rsi:14");
  ASSERT_TRUE(early.has_value());
  ASSERT_EQ(early->size(), 3u);
  EXPECT_EQ((*early)[0], 9.0);
  // Seeded: every move taken, then the averages.
  const DataFrame f = frame(100);
  const auto st = state_of(f, "rsi:14");
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->size(), 3u);
  EXPECT_EQ((*st)[0], 14.0);
  EXPECT_TRUE(same(*st, *ind::oscillators::rsi_with_full_state(f64_of(f.column("close")), 14).state));
}

TEST(InitialState, RowWiseCommandsHaveTheEmptyStateWithoutReadingInputs) {
  const DataFrame empty;  // not even the input columns
  for (const char* text : {"tr", "bop", "mom:10", "roc:3", "rocp:2", "rocr:1", "rocr100:9", "avgprice", "medprice",
                           "typprice", "wclprice", "mom:3@volume"}) {
    SCOPED_TRACE(text);
    const auto st = state_of(empty, text);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->empty());
  }
}

TEST(InitialState, SameStateForEverySpellingOfOneIndicator) {
  const DataFrame f = frame(120);
  const dir::Node command(dir::bind::bind_command("obv", std::nullopt, {}, {}));
  ASSERT_TRUE(std::holds_alternative<dir::Command>(command));
  const auto bare = state_of(f, "obv");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(same(*bare, *dir::initial_state::initial_state(f, command)));
  EXPECT_TRUE(same(*state_of(f, "macdfix"), *state_of(f, "macd:12,26")));
  EXPECT_TRUE(same(*state_of(f, "macdfix.signal:9"), *state_of(f, "macd.signal:12,26,9")));
  // One state serves every output of a family.
  EXPECT_TRUE(same(*state_of(f, "natr:14"), *state_of(f, "atr:14")));
  EXPECT_TRUE(same(*state_of(f, "ht_sine.leadsine"), *state_of(f, "ht_dcphase")));
  EXPECT_TRUE(same(*state_of(f, "kdj.j:9,3,3,50"), *state_of(f, "kdj.d:9,3,3,50")));
  // The rows seen (up to the window's), then K, or K and D.
  EXPECT_EQ(state_of(f, "kdj.k:9,3,50")->size(), 2u);
  EXPECT_EQ(state_of(f, "kdj.d:9,3,3,50")->size(), 3u);
}

TEST(InitialState, ExplicitInputIsEvaluated) {
  const DataFrame f = frame(80);
  const Vec hl = batch(f, *dir::parser::parse("high+low"));
  const auto st = state_of(f, "ema:10@(high+low)");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(same(*st, *ind::ma::ema_with_state(hl, 10).state));
  EXPECT_FALSE(same(*st, *state_of(f, "ema:10")));
}

TEST(InitialState, NoStateForWhatCannotBeContinued) {
  const DataFrame f = frame(120);
  for (const char* text : {"close", "2", "high - low", "ema:5@nosuch", "obv@close,nosuch"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(state_of(f, text).has_value());
  }
  // A command that reads a window keeps, for each column it reads, its
  // first present row and its first missing row after that.
  // The simple average of the middle band keeps where its blocks stand: the
  // phase of the next row (120 % 20) once its windows have filled.
  EXPECT_TRUE(same(*state_of(f, "boll:20"), Vec{0.0}));
  EXPECT_TRUE(same(*state_of(frame(7), "boll:20"), Vec{-8.0}));  // 7 rows taken
  // One with a state form keeps its own: CCI its block phase and the rows it
  // reads back; the rolling sum the phase of its blocks and the rows taken (up
  // to the period); a candle pattern reads its own bars alone and keeps
  // nothing.
  EXPECT_TRUE(same(*state_of(f, "cci:20"), Vec{0.0, 19.0}));
  EXPECT_TRUE(same(*state_of(f, "sum:5"), Vec{0.0, 5.0}));
  EXPECT_TRUE(same(*state_of(f, "sum:7"), Vec{1.0, 7.0}));
  EXPECT_TRUE(same(*state_of(f, "style.doji"), Vec{}));
  // An operator over such commands keeps each command's own state.
  EXPECT_TRUE(same(*state_of(f, "close > sum:5@(high - low)"), Vec{2.0, 0.0, 5.0}));
  EXPECT_TRUE(same(*state_of(f, "sum:5 - skew:4"), Vec{2.0, 0.0, 5.0, 0.0}));
  EXPECT_TRUE(state_of(f, "ema:5").has_value());
  // A crossing keeps its operands at the last row, after its operands' states.
  const Vec ema5 = batch(f, *dir::parser::parse("ema:5"));
  const auto cross = state_of(f, "ema:5 >< close");
  ASSERT_TRUE(cross.has_value());
  EXPECT_TRUE(same(*cross, Vec{2.0, 5.0, ema5.back(), 2.0, ema5.back(), f.column("close").get_f64(119)}));
  const Vec wma5 = batch(f, *dir::parser::parse("wma:5"));
  const auto wma_cross = state_of(f, "wma:5 // 2");
  ASSERT_TRUE(wma_cross.has_value());
  EXPECT_TRUE(same(*wma_cross, Vec{1.0, (*state_of(f, "wma:5"))[0], 2.0, wma5.back(), 2.0}));
  // The weighted and triangular averages keep their block phases, as the
  // typed averages 2 and 5 do.
  EXPECT_TRUE(same(*state_of(f, "ma:10,2"), *state_of(f, "wma:10")));
  EXPECT_TRUE(same(*state_of(f, "ma:10,5"), *state_of(f, "trima:10")));
  EXPECT_EQ(state_of(f, "trima:10")->size(), 2u);
  // Averages of every type keep a state over the series they smooth.
  for (const char* text : {"stochrsi.d:14,5,3,0", "stochrsi.d:14,5,3,1", "stochrsi.d:14,5,3,2", "stochrsi.d:14,5,3,7", "stochrsi.d:14,5,3,5", "macdext:5,6,9,8"})
    EXPECT_TRUE(state_of(f, text).has_value()) << text;
  // A sub-command the state table does not take.
  dir::Command odd{"macd", {std::uint64_t{12}, std::uint64_t{26}, std::uint64_t{9}}, {}, std::string("other")};
  EXPECT_FALSE(dir::initial_state::initial_state(f, dir::Node(std::move(odd))).has_value());
}

TEST(InitialState, InputColumnsOfEveryNumericDtype) {
  const DataFrame f = frame(60);
  const auto closes = f64_of(f.column("close"));
  // Integral closes, so every dtype holds the same values.
  pelmo::core::RowVec<std::int64_t> i64(closes.size());
  pelmo::core::RowVec<float> f32(closes.size());
  Vec rounded(closes.size());
  for (std::size_t i = 0; i < closes.size(); ++i) {
    i64[i] = static_cast<std::int64_t>(std::llround(closes[i] * 100));
    f32[i] = static_cast<float>(i64[i]);
    rounded[i] = static_cast<double>(i64[i]);
  }
  const auto want = state_of(with_close(f, Column::f64(rounded)), "rsi:14");
  ASSERT_TRUE(want.has_value());
  EXPECT_TRUE(same(*state_of(with_close(f, Column::i64(i64)), "rsi:14"), *want));
  EXPECT_TRUE(same(*state_of(with_close(f, Column::f32(f32)), "rsi:14"), *want));
  std::vector<std::string> texts(closes.size(), "1");
  EXPECT_FALSE(state_of(with_close(f, Column::str_with(texts, {})), "rsi:14").has_value());
  EXPECT_FALSE(state_of(with_close(f, Column::datetime(i64)), "rsi:14").has_value());
}

// The TEMA state is the cascade's own: where a value is missing while the
// stages seed, TRIX's state seeds differently and would not continue the TEMA
// column.
TEST(InitialState, TemaContinuesFromItsOwnCascade) {
  Ohlcv b = bars(90, 8, Gaps::None);
  b.c[2] = kNaN;  // inside the seeding of the first stage
  const DataFrame f = frame_of(b);
  const auto node = dir::parser::parse("tema:5");
  const auto st = dir::initial_state::initial_state(f, *node);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(same(*st, *ind::cascade::tema_with_state(b.c, 5).state));
  EXPECT_FALSE(same(*st, *ind::momentum::trix_with_state(b.c, 5).state));
  const Vec want = batch(f, *node);
  for (std::size_t k : {30u, 60u, 89u}) {
    const auto prefix = dir::initial_state::initial_state(f.slice_data(0, k), *node);
    ASSERT_TRUE(prefix.has_value());
    const auto r = dir::resume::execute_resume(f, *node, *prefix, k, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(same(f64_of(r->values), Vec(want.begin() + k, want.end())));
    EXPECT_TRUE(same(r->state, *st));
  }
}

}  // namespace

namespace {

// The state a first read takes as the batch runs equals the one derived
// again from the inputs, inside the warm-up too.
TEST(InitialState, TheFirstReadsStateIsTheDerivedOne) {
  namespace is = pelmo::directive::initial_state;
  for (const std::size_t rows : {std::size_t{120}, std::size_t{3}}) {
    const DataFrame f = frame(rows);
    for (const char* text : {"ema:5", "smma:7", "atr:14", "ma:10,1", "ema:4@(high+low)", "rsi:14", "obv", "wma:5",
                             "ma:20", "ma:3@(high+low)"}) {
      SCOPED_TRACE(std::string(text) + " over " + std::to_string(rows));
      const auto tree = pelmo::directive::parser::parse(text);
      const auto once = is::execute_with_state(f, *tree);
      ASSERT_TRUE(once.has_value());
      ASSERT_TRUE(once->state.has_value());
      EXPECT_TRUE(same(*once->state, *is::initial_state(f, *tree)));
    }
  }
}

}  // namespace

namespace {

// One pass of the kernel gives the batch's values and the state a second
// pass derives, bit for bit, over short frames, frames with gaps and long
// ones; other trees are left to the two passes.
TEST(InitialState, FirstReadInOnePassEqualsTheTwoPasses) {
  const char* texts[] = {"ma:20",     "ma:1",        "ma:5,0",    "rsi:14",    "rsi:1",       "macd",      "macd.signal",       "macd.histogram:5,13,4",
                         "macdfix",   "macdfix.signal:9", "macd.signal:3,5,1", "sar", "sar:0.05,0.3",
                         "adx:14",    "adx:2",  "mama",  "mama.fama:0.3,0.1", "boll.upper", "boll.lower:5,1.5",
                         "bbw:20", "bbw:1", "obv", "ad", "pvt", "nvi", "pvi", "wad", "efi:13", "efi:1",
                         "dema:10", "dema:1", "tema:5", "t3:5", "t3:3,0.5", "ma:5,3", "ma:4,4", "ma:5,8",
                         "natr:14", "natr:1", "plus_dm:14", "minus_dm:3", "plus_di:14", "minus_di:1", "dx:14",
                         "adxr:14", "adxr:2", "adxr:1", "cmo:14", "cmo:1", "stddev:5", "stddev:8,2", "stddev:2", "kdj.k", "kdj.d", "kdj.j", "kdj.j:5,2,4,30", "kama:10", "kama:1", "ma:6,6", "supertrend", "supertrend.direction", "supertrend:3,2", "asi", "adosc", "adosc:10,3",
                         "mass_index", "mass_index:3", "trix:5", "trix:2", "tsi", "tsi:5,3", "tsi:1,1", "macdext", "macdext.signal", "macdext.histogram:5,3,13,6,4,8",
                         "macdext.signal:12,1,26,1,9,1", "macdext.signal:12,5,26,2,9,5", "macdext:3,7,8,0", "macdext.signal:4,2,9,0,3,7", "stoch.k", "stoch.d:5,3,1,3,1",
                         "stoch.d:5,3,5,3,5", "stoch.k:9,3,8", "stochf.d:5,3,1", "stochf.d:4,2,0", "apo", "ppo", "apo:5,10,1", "ppo:5,10,1",
                         "apo:3,8,3", "ppo:4,9,4", "apo:5,12,6", "ppo:5,12,7", "apo:5,10,8", "apo:5,10,2", "ppo:4,9,5", "ma:5,7", "keltner",
                         "keltner.upper", "keltner.lower:10,5,1.5", "sarext", "sarext:0.01,0.5", "maxindex:10", "minindex:5", "minmaxindex.max:7",
                         "minmaxindex.min:4", "maxindex:1", "ht_dcperiod", "ht_phasor", "ht_phasor.quadrature",
                         "ht_dcphase", "ht_sine", "ht_sine.leadsine", "ht_trendline", "ht_trendmode", "stochrsi.k",
                         "stochrsi.k:5,3", "stochrsi.k:3,1", "stochrsi.d:14,5,3,1",
                         "stochrsi.d:14,5,3,7", "stochrsi.d:6,4,2,0", "crsi", "crsi:3,2,10", "kcw", "kcw:10,5,1.5", "stoch_momentum",
                         "stoch_momentum.signal", "stoch_momentum.signal:5,2,4", "stoch.d", "stochf.d", "stochrsi.d",
                         "close > ema:50", "(close > open) * obv", "(rsi:14 > 50) * atr:14", "-macd.signal + 2",
                         "ema:5@(high+low) - sar", "~(close > ma:10,1)", "wma:5 + rsi:3", "rsi:5@(ema:3)",
                         "close // ema:5", "(ema:5 >< ma:8) * obv", "wma:5 \\ close", "(close // open) // (rsi:3 > 50)",
                         "ma:5@(high+low)", "macd.signal@volume", "natr:5@high,low,open", "stoch.d:5,3,1,3,1@low,high,close", "mavp:2,8@close,volume",
                         "mavp:2,8,1@close,high", "mavp:3,5,7@close,low", "mavp:2,4,2@close,volume",
                         "increase:3", "increase:2,-1", "repeat:3@(close>open)"};
  for (const char* text : texts) {
    for (std::size_t n : {0, 1, 2, 3, 14, 15, 40, 300}) {
      for (Gaps g : {Gaps::None, Gaps::Leading, Gaps::AfterSeed}) {
        SCOPED_TRACE(std::string(text) + " n " + std::to_string(n) + " " + gaps_name(g));
        const DataFrame f = frame_of(bars(n, 11, g));
        const auto tree = dir::parser::parse(text);
        const auto once = dir::initial_state::execute_with_state(f, *tree);
        ASSERT_TRUE(once.has_value());
        const Column want_values = dir::exec::execute(f, *tree);
        ASSERT_EQ(once->values.dtype(), want_values.dtype());
        if (want_values.dtype() == pelmo::core::DType::F64)
          EXPECT_TRUE(same(f64_of(once->values), f64_of(want_values)));
        else
          EXPECT_EQ(dir::exec::as_bool(once->values), dir::exec::as_bool(want_values));
        const auto want = dir::initial_state::initial_state(f, *tree);
        ASSERT_EQ(once->state.has_value(), want.has_value());
        if (want) {
          EXPECT_TRUE(same(*once->state, *want));
        }
      }
    }
  }
  // The weighted, triangular and exponential averages give theirs from
  // their state forms' one pass.
  const DataFrame f = frame(50);
  for (const char* text : {"ma:5,2", "trima:5", "ema:5"})
    EXPECT_TRUE(dir::initial_state::execute_with_state(f, *dir::parser::parse(text)).has_value()) << text;
}

}  // namespace
