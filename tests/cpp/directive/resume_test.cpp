// Continuation of directive columns: the initial state of a prefix followed by
// the continuation over the rest equals the batch over the whole frame, values
// and state; one row continued from a state, as the forming row of a
// time-frame frame is, equals the batch at that row and leaves the state.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "compute/kernels.h"
#include "directive/exec_resume/forms.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/exec_resume/resume.h"
#include "directive/stringify.h"
#include "resume_test_util.h"

namespace {

using namespace rtest;
namespace dir = pelmo::directive;
using dir::Node;

struct Case {
  const char* text;
  // Continuation equals the batch bit for bit on input with missing values
  // too (else only on input without them).
  bool exact_with_gaps = true;
  // Relative tolerance of the values (0: bit for bit).
  double tol = 0;
  // The continuation may refuse input with missing values (the caller then
  // recomputes).
  bool refuses_with_gaps = false;
};

constexpr double kRounding = 1e-9;

const Case kCases[] = {
    // averages
    {"ema:10", true, 0, false},
    {"smma:10", true, 0, false},
    {"dema:10"},
    {"tema:10"},
    {"trix:10"},
    {"t3:5,0.7"},
    {"kama:10"},
    {"keltner:10"},
    {"keltner.upper:20,10,2"},
    {"keltner.lower:20,10,1.5"},
    // MACD
    {"macd:12,26"},
    {"macd.signal:12,26,9"},
    {"macd.histogram:5,13,4"},
    {"macdfix"},
    {"macdfix.signal:9"},
    {"macdfix.histogram:7"},
    // oscillators
    {"rsi:14"},
    {"cmo:14"},
    {"stochrsi.k:14,5,3", true, 0, true},
    {"stochrsi.d:14,5,3,0", true, 0, true},
    {"stochrsi.d:14,5,3,1", true, 0, true},
    {"stochrsi.d:9,4,5,6", true, 0, true},
    {"kdj.k:9,3,50"},
    {"kdj.d:9,3,3,50"},
    {"kdj.j:9,3,3,50"},
    // volatility and directional movement
    {"atr:14", true, 0, false},
    {"natr:14"},
    {"dx:14"},
    {"adx:14"},
    {"adxr:14"},
    {"plus_di:14"},
    {"minus_di:14"},
    {"plus_dm:14"},
    {"minus_dm:14"},
    {"sar:0.02,0.2"},
    {"sarext:0,0,0.02,0.02,0.2,0.02,0.02,0.2"},
    {"supertrend:10,3"},
    {"supertrend.direction:10,3"},
    // volume and flow
    {"obv"},
    {"obv@close"},
    {"ad"},
    {"adosc:3,10"},
    {"efi:13"},
    {"pvt"},
    {"nvi"},
    {"pvi"},
    {"tsi:25,13"},
    {"mass_index:25"},
    {"asi:3"},
    {"wad"},
    // window positions
    {"maxindex:20"},
    {"minindex:20"},
    {"minmaxindex.max:7"},
    {"minmaxindex.min:7"},
    // cycle
    {"ht_dcperiod"},
    {"ht_dcphase"},
    {"ht_phasor"},
    {"ht_phasor.quadrature"},
    {"ht_sine"},
    {"ht_sine.leadsine"},
    {"ht_trendline"},
    {"ht_trendmode"},
    {"mama:0.5,0.05"},
    {"mama.fama:0.3,0.1"},
    // row-wise
    {"tr"},
    {"bop"},
    {"mom:5"},
    {"roc:5"},
    {"rocp:5"},
    {"rocr:5"},
    {"rocr100:5"},
    {"avgprice"},
    {"medprice"},
    {"typprice"},
    {"wclprice"},
    // an explicit input
    {"ema:10@(high+low)", true, 0, false},
    {"atr:5@(high*2),low", true, 0, false},
    {"mom:3@volume"},
    // typed averages of a recursive type continue as that average
    {"ma:10,1", true, 0, false},
    {"ma:10,3"},
    {"ma:10,4"},
    {"ma:10,6"},
    {"ma:5,8"},
    {"ma:10,7"},
    {"ma:5,7@(ema:5)"},
    {"apo:5,10,1"},
    {"stddev:8,2"},
    // a missing value from row 0 on ends the volume-weighted average, over
    // an @-input's warm-up too
    {"vwma:6"},
    {"vwma:5@(ema:5),volume"},
    {"ppo:5,12,3"},
    // regression and correlation: the phase of their window blocks, or the
    // end of the series
    {"linearreg:14"},
    {"linearreg_slope:5"},
    {"linearreg_intercept:9"},
    {"linearreg_angle:14"},
    {"tsf:2"},
    {"correl:10@close,open"},
    {"beta:7@close,high"},
    // typed averages over series the command computes itself
    {"macdext", true, 0, true},
    {"macdext.signal:12,1,26,1,9,1"},
    {"macdext.histogram:5,3,13,6,4,8", true, 0, true},
    {"macdext.signal:6,2,10,4,5,0", true, 0, true},
    {"macdext:4,8,9,0", true, 0, true},
    {"stoch.k:5,3,1", true, 0, true},
    {"stoch.d:5,3,0,3,0", true, 0, true},
    {"stoch.d:9,3,1,4,6", true, 0, true},
    {"stoch.d:7,3,2,3,8", true, 0, true},
    {"stochf.d:5,3,1", true, 0, true},
    {"stochf.d:6,4,3", true, 0, true},
    {"stochrsi.d:14,5,3,7", true, 0, true},
    {"stochrsi.d:14,5,4,5", true, 0, true},
    {"macdext.histogram:6,5,11,5,5,5", true, 0, true},
    {"stoch.d:5,4,5,3,5", true, 0, true},
    {"macdext.signal:12,7,26,1,9,7", true, 0, true},
    {"mavp:2,6,1@close,high-low", true, 0, true},
    {"mavp:3,9,0@close,volume/1000", true, 0, true},
    {"mavp:2,5,6@close,(high-low)*4", true, 0, true},
    // composites of recursive parts
    {"kcw:20,10,2"},
    {"crsi:3,2,20", true, 0, true},
    {"stoch_momentum:10,3", true, 0, true},
    {"stoch_momentum.signal:10,3,5", true, 0, true},
    // expressions continue node by node
    {"(close > open) * ema:10"},
    {"(rsi:14 > 50) * atr:14"},
    {"obv - wma:5 * 2"},
    {"-macd.signal + tr / ma:10,1"},
    // a crossing continues from its operands at the row before (the bool
    // ones are read here through arithmetic)
    {"(close // open) * 2"},
    {"(rsi:14 >< 50) - 1"},
    {"(close // ema:20) * obv"},
    {"ema:10 + (close \\ open)"},
    {"((ema:5 >< ma:8,1) | (close // wma:5)) * atr:14"},
    // a command over an @-input that keeps a state continues that input
    // from its own state: with one of its own, or over its window
    {"ema:5@(rsi:14)", true, 0, true},
    {"ma:5@(obv)", false, 0, true},
    {"rsi:14@(ema:10)"},
    {"ema:3@(kama:6@(close - ema:10))"},
    {"hhv:5@(close - ema:10)"},
    {"maxindex:5@(atr:14)"},
    {"wma:5@(obv) * 2", false, 0, true},
};

std::size_t first_value(const Vec& v) {
  std::size_t i = 0;
  while (i < v.size() && std::isnan(v[i])) ++i;
  return i;
}

// The bars of row k moved, so a forming row must follow its inputs.
Ohlcv moved(Ohlcv b, std::size_t k) {
  b.o[k] *= 0.997;
  b.h[k] *= 1.004;
  b.l[k] *= 0.993;
  b.c[k] *= 1.002;
  b.v[k] += 777.0;
  return b;
}

// Row k alone continued from the state after row k - 1 (the rows after it
// not yet there), as a forming row is.
std::optional<double> forming(const DataFrame& f, const Node& node, std::span<const double> state, std::size_t k) {
  const auto r = dir::resume::execute_resume(f.slice_data(0, k + 1), node, state, k, 0);
  if (!r || r->values.len() != 1) return std::nullopt;
  return f64_of(r->values)[0];
}

class Continuation : public ::testing::TestWithParam<Case> {};

TEST_P(Continuation, PrefixStateThenResumeEqualsBatch) {
  const Case& tc = GetParam();
  const auto parsed = dir::parser::parse(tc.text);
  const std::string canon = dir::stringify::stringify(*parsed);
  // The canonical text parsed again is the tree the frame continues with.
  const auto tree = dir::parser::parse(canon);
  const Node& node = *tree;
  const std::size_t n = 240;
  for (Gaps gaps : {Gaps::None, Gaps::Leading, Gaps::AfterSeed}) {
    for (std::uint64_t seed : {1u, 2u}) {
      SCOPED_TRACE(std::string(tc.text) + ", " + gaps_name(gaps) + ", seed " + std::to_string(seed));
      const bool exact = gaps == Gaps::None || tc.exact_with_gaps;
      const Ohlcv b = bars(n, seed, gaps);
      const DataFrame f = frame_of(b);
      const Vec want = batch(f, node);
      const auto full = dir::initial_state::initial_state(f, node);
      if (!full) {
        // A missing value held in a running sum for good leaves no state:
        // the column is recomputed.
        EXPECT_TRUE(gaps != Gaps::None && tc.refuses_with_gaps) << "no state";
        continue;
      }
      const std::size_t r0 = first_value(want);
      std::mt19937_64 rng(seed * 977 + n);
      std::set<std::size_t> ks{r0, r0 + 1, n - 1, n};
      for (int i = 0; i < 3; ++i) ks.insert(r0 + 1 + rng() % (n - r0 - 1));
      for (std::size_t k : ks) {
        if (k == 0 || k > n) continue;
        SCOPED_TRACE("split at " + std::to_string(k));
        const auto st = dir::initial_state::initial_state(f.slice_data(0, k), node);
        if (!st) {
          // Only a prefix without a value yet, or without enough rows for the
          // continuation, has no state.
          EXPECT_LE(k, r0 + 1);
          continue;
        }
        const auto r = dir::resume::execute_resume(f, node, *st, k, 0);
        if (!r) {
          EXPECT_TRUE(k < 64 || (gaps != Gaps::None && tc.refuses_with_gaps)) << "no continuation";
          continue;
        }
        const auto got = f64_of(r->values);
        const Vec tail(want.begin() + static_cast<std::ptrdiff_t>(k), want.end());
        if (exact) {
          EXPECT_TRUE(same(got, tail, tc.tol));
          EXPECT_TRUE(same(r->state, *full, tc.tol));
        } else {
          EXPECT_EQ(got.size(), tail.size());
        }
        if (k == n) {
          EXPECT_TRUE(got.empty());
          EXPECT_TRUE(same(r->state, *st));
          continue;
        }
        // One row from the same state, twice, then with its bars moved: the
        // value follows the row, the state stays.
        const Vec kept = *st;
        if (!exact) continue;
        const auto v = forming(f, node, *st, k);
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(same(*v, want[k], tc.tol));
        EXPECT_TRUE(same(*forming(f, node, *st, k), *v));
        EXPECT_TRUE(same(*st, kept));
        const DataFrame f2 = frame_of(moved(b, k));
        const Vec want2 = batch(f2, node);
        const auto v2 = forming(f2, node, *st, k);
        ASSERT_TRUE(v2.has_value());
        EXPECT_TRUE(same(*v2, want2[k], tc.tol));
        const auto r2 = dir::resume::execute_resume(f2, node, *st, k, 0);
        ASSERT_TRUE(r2.has_value());
        EXPECT_TRUE(same(f64_of(r2->values), Vec(want2.begin() + static_cast<std::ptrdiff_t>(k), want2.end()), tc.tol));
      }
    }
  }
}

// The guards: a stateful command refuses start 0 (unless its state holds
// all that its continuation reads: a recursion of reach 0 goes on from it),
// a start past the end and a state shorter than its layout; start at the
// end gives no values and the state unchanged.
TEST_P(Continuation, RefusesWhatItCannotContinue) {
  const Case& tc = GetParam();
  const auto tree = dir::parser::parse(tc.text);
  const Node& node = *tree;
  const std::size_t n = 160;
  const DataFrame f = frame_of(bars(n, 5, Gaps::None));
  const auto st = dir::initial_state::initial_state(f.slice_data(0, 120), node);
  ASSERT_TRUE(st.has_value());
  if (st->empty()) {
    // Row-wise: no state to refuse; start 0 evaluates every row, a start at
    // or past the end nothing.
    const auto all = dir::resume::execute_resume(f, node, {}, 0, 0);
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(same(f64_of(all->values), batch(f, node)));
    for (std::size_t start : {n, n + 3}) {
      const auto r = dir::resume::execute_resume(f, node, {}, start, 0);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->values.len(), 0u);
      EXPECT_TRUE(r->state.empty());
    }
    return;
  }
  // Start 0 with the state after 120 rows: refused where the continuation
  // reads rows before its start; a state form that keeps all it reads of
  // them (the running totals' last inputs) continues from it as from any
  // other.
  const auto v = dir::as_command(node);
  const auto form = v ? dir::exec_resume::form_of(*v) : std::nullopt;
  if (!form || form->reach > 0) {
    EXPECT_FALSE(dir::resume::execute_resume(f, node, *st, 0, 0).has_value());
  }
  EXPECT_FALSE(dir::resume::execute_resume(f, node, *st, n + 1, 0).has_value());
  const std::span<const double> shorter(st->data(), st->size() - 1);
  EXPECT_FALSE(dir::resume::execute_resume(f, node, shorter, 120, 0).has_value());
  EXPECT_FALSE(dir::resume::execute_resume(f, node, {}, 120, 0).has_value());
  const DataFrame head = f.slice_data(0, 120);
  const auto end = dir::resume::execute_resume(head, node, *st, 120, 0);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->values.len(), 0u);
  EXPECT_TRUE(same(end->state, *st));
}

// ---- row-wise continuation -------------------------------------------------------

DataFrame small(Vec o, Vec h, Vec l, Vec c) {
  Vec v(c.size(), 1000.0);
  return frame_of(Ohlcv{std::move(o), std::move(h), std::move(l), std::move(c), std::move(v)});
}

std::optional<Vec> resumed(const DataFrame& f, const char* text, std::size_t start, std::span<const double> state = {},
                           std::size_t rows_cut = 0) {
  const auto r = dir::resume::execute_resume(f, *dir::parser::parse(text), state, start, rows_cut);
  if (!r) return std::nullopt;
  const auto v = f64_of(r->values);
  return Vec(v.begin(), v.end());
}

TEST(RowWise, FormulasAtTheirEdges) {
  // close 0 at row 1 and a flat bar (high == low) at row 2; a NaN range at row 4.
  const DataFrame f = small({5, 6, 7, 8, kNaN}, {6, 7, 7, 9, kNaN}, {4, 5, 7, 7, 3}, {5, 0, 7, 8, 9});
  struct Case {
    const char* text;
    std::size_t start;
    Vec want;
  };
  const Case cases[] = {
      {"mom:3", 2, {kNaN, 8 - 5, 9 - 0}},
      {"roc:1", 2, {0, (8.0 / 7 - 1) * 100, (9.0 / 8 - 1) * 100}},  // previous close 0 gives 0
      {"rocr:1", 2, {0, 8.0 / 7, 9.0 / 8}},
      {"rocp:4", 0, {kNaN, kNaN, kNaN, kNaN, 9.0 / 5 - 1}},
      {"bop", 1, {(0 - 6.0) / 2, 0, 0, kNaN}},  // high == low gives 0, a NaN range NaN
      {"tr", 0, {kNaN, 2, 7, 2, 8 - 3.0}},  // a NaN term is passed over
      {"medprice", 3, {8, kNaN}},
      {"wclprice", 4, {kNaN}},
      {"mom:3", 5, {}},
      {"tr", 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " from " + std::to_string(c.start));
    const auto got = resumed(f, c.text, c.start);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(same(*got, c.want));
  }
}

TEST(RowWise, TrueRangeSkipsAMissingTerm) {
  // Previous close missing: high - low alone.
  const DataFrame f = small({1, 1, 1}, {5, 6, 9}, {4, 4, 8}, {4.5, kNaN, 8.5});
  EXPECT_TRUE(same(*resumed(f, "tr", 1), Vec{2, 1}));
}

// ---- continuation paths -----------------------------------------------------------

TEST(Resume, RefusesTreesAndInputsItCannotContinue) {
  const DataFrame f = frame_of(bars(120, 4, Gaps::None));
  const Vec any_state(200, 1.0);
  for (const char* text : {"boll:20", "ema:5 >< close", "close", "3",
                           "stochrsi.d:14,5,3,2", "cci:20", "ema:5@nosuch", "obv@close,nosuch", "ema:5 + nosuch"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(resumed(f, text, 100, any_state).has_value());
  }
  // A missing input column of a row-wise command.
  std::vector<std::string> names{"high", "low"};
  std::vector<Column> cols{Column::f64({2, 3}), Column::f64({1, 2})};
  const DataFrame hl(std::move(names), std::move(cols));
  EXPECT_FALSE(resumed(hl, "tr", 1).has_value());
  EXPECT_TRUE(resumed(hl, "medprice", 1).has_value());
}

TEST(Resume, SarextContinuationIgnoresTheStartValue) {
  const DataFrame f = frame_of(bars(150, 6, Gaps::None));
  const char* a = "sarext:0,0.01,0.02,0.02,0.2,0.03,0.02,0.25";
  const char* b = "sarext:150,0.01,0.02,0.02,0.2,0.03,0.02,0.25";
  const auto sa = dir::initial_state::initial_state(f.slice_data(0, 100), *dir::parser::parse(a));
  ASSERT_TRUE(sa.has_value());
  const auto ra = resumed(f, a, 100, *sa), rb = resumed(f, b, 100, *sa);
  ASSERT_TRUE(ra && rb);
  EXPECT_TRUE(same(*ra, *rb));
}

// A windowed frame cuts rows from its front: the continuation gets the rows
// cut and keeps counting positions from the first row the state saw.
TEST(Resume, WindowPositionsAfterRowsWereCut) {
  const DataFrame f = frame_of(bars(200, 9, Gaps::None));
  for (const char* text : {"maxindex:5", "minmaxindex.min:12"}) {
    const auto node = dir::parser::parse(text);
    const Vec want = batch(f, *node);
    const auto full = dir::initial_state::initial_state(f, *node);
    const auto st = dir::initial_state::initial_state(f.slice_data(0, 150), *node);
    ASSERT_TRUE(full && st);
    // Cut up to the last rows the window needs before the first new row.
    for (std::size_t cut : {100u, 138u}) {
      SCOPED_TRACE(std::string(text) + ", " + std::to_string(cut) + " rows cut");
      const auto r = dir::resume::execute_resume(f.slice_data(cut, 200), *node, *st, 150 - cut, cut);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(same(f64_of(r->values), Vec(want.begin() + 150, want.end())));
      EXPECT_TRUE(same(r->state, *full));
    }
  }
}

::testing::AssertionResult same_column(const Column& got, const Column& want) {
  if (got.dtype() != want.dtype() || got.len() != want.len()) return ::testing::AssertionFailure() << "dtype or length";
  Vec a(got.len()), b(want.len());
  for (std::size_t i = 0; i < got.len(); ++i) {
    a[i] = got.get_f64(i);
    b[i] = want.get_f64(i);
  }
  return same(a, b);
}

// Prefix states continued over the rest of the frame, and over it with rows
// cut from the front while the window's rows stay, equal the batch bit for
// bit, values and state.
void expect_continues_bit_for_bit(const DataFrame& f, const char* text) {
  SCOPED_TRACE(text);
  const std::size_t n = f.height();
  const auto node = dir::parser::parse(text);
  const Column want = dir::exec::execute(f, *node);
  const auto full = dir::initial_state::initial_state(f, *node);
  ASSERT_TRUE(full);
  for (std::size_t k : {30u, 31u, 121u, 199u}) {
    const auto st = dir::initial_state::initial_state(f.slice_data(0, k), *node);
    ASSERT_TRUE(st);
    const auto r = dir::resume::execute_resume(f, *node, *st, k, 0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(same_column(r->values, want.slice(k, n)));
    EXPECT_TRUE(same(r->state, *full));
    const auto cut = dir::resume::execute_resume(f.slice_data(k - 25, n), *node, *st, 25, k - 25);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(same_column(cut->values, want.slice(k, n)));
  }
}

// The simple average and the bands continue from the phase of their window
// blocks: bit for bit, so that a comparison with them flips exactly where
// the batch's does, through missing values too (they reach only the windows
// that hold them).
TEST(Resume, WindowSumsContinueFromTheirPhase) {
  for (Gaps gaps : {Gaps::None, Gaps::Leading, Gaps::AfterSeed}) {
    SCOPED_TRACE(gaps_name(gaps));
    const DataFrame f = frame_of(bars(200, 13, gaps));
    for (const char* text : {"ma:5", "ma:20", "close >= ma:5", "(close - ma:5) * ema:3", "apo:5,10", "ppo:3,8",
                             "boll.upper:7", "bbw:6", "stddev:9"})
      expect_continues_bit_for_bit(f, text);
  }
}

// A command over an @-input that keeps a state, on a frame cut to its last
// rows: the input continues from its state rather than from the rows left,
// and the rows of it the command reads again come from the state. A command
// whose series the input's leading missing values have ended stays ended.
TEST(Resume, FedInputsContinueOnACutFrame) {
  const DataFrame f = frame_of(bars(200, 29, Gaps::None));
  for (const char* text : {"ema:5@(rsi:14)", "ma:5@(obv)", "rsi:14@(ema:10)", "ema:3@(ma:5@(obv))",
                           "hhv:5@(close - ema:10)", "(close // ema:5@(obv)) * 2", "ema:4@(rsi:14) > 50",
                           "maxindex:5@(atr:14)", "ht_sine@(close - ema:10)", "linearreg:10@(ema:5)",
                           "tsf:5@(rsi:5)", "correl:8@(ema:5),open", "beta:6@(obv),close",
                           "linearreg_slope:6@(close - ema:10)"})
    expect_continues_bit_for_bit(f, text);
}

// A command without a state form over an @-input that keeps one runs over
// its window before the new rows; what its inputs held before that window
// travels in its state. Where a missing value ended the command's sums (the
// input's warm-up, or a missing close after it) the continuation is missing
// too, for good; where the rule forgets it (a full window, present rows
// only, the first present row) the values go on. Split before, at and after
// the missing row of the gapped frame, on the whole frame and on one whose
// front rows were cut.
TEST(Resume, FedCommandsEndWhereAMissingValueEndedThem) {
  // The close through a node that keeps a state: missing at its own rows only.
  const std::string via = "(close + 0 * (close // ema:5))";
  const std::vector<std::string> texts = {
      "sum:5@(ema:5)",           "linearreg:10@(ema:5)",   "var:5@(ema:5)",     "cci:10@(ema:5)",
      "tsf:5@(rsi:5)",           "correl:10@(ema:5),close", "wma:5@(ema:5)",     "hhv:5@(ema:5)",
      "sum:5@" + via,            "linearreg:8@" + via,     "wma:5@" + via,      "hhv:5@" + via,
      "mom:3@" + via,            "sum:5@(ema:5) + close",  "ma:3@(wma:4@(ema:5))",   "sum:3@(wma:4@" + via + ")",
  };
  for (Gaps gaps : {Gaps::None, Gaps::Leading, Gaps::AfterSeed}) {
    const DataFrame f = frame_of(bars(200, 31, gaps));
    for (const std::string& text : texts) {
      SCOPED_TRACE(text + ", " + gaps_name(gaps));
      const auto node = dir::parser::parse(text);
      const Vec want = batch(f, *node);
      const auto full = dir::initial_state::initial_state(f, *node);
      ASSERT_TRUE(full);
      for (std::size_t k : {40u, 41u, 132u, 133u, 134u, 140u, 199u}) {
        SCOPED_TRACE(k);
        const auto st = dir::initial_state::initial_state(f.slice_data(0, k), *node);
        ASSERT_TRUE(st);
        const Vec tail(want.begin() + static_cast<std::ptrdiff_t>(k), want.end());
        const auto r = dir::resume::execute_resume(f, *node, *st, k, 0);
        ASSERT_TRUE(r);
        EXPECT_TRUE(same(f64_of(r->values), tail, kRounding));
        EXPECT_TRUE(same(r->state, *full, kRounding));
        const auto cut = dir::resume::execute_resume(f.slice_data(k - 25, 200), *node, *st, 25, k - 25);
        ASSERT_TRUE(cut);
        EXPECT_TRUE(same(f64_of(cut->values), tail, kRounding));
      }
    }
  }
}

// The composites of typed averages over series they compute, and of
// recursive parts, continue each part from its own state, also on a frame
// whose front rows were cut.
TEST(Resume, CompositesContinueEachPart) {
  const DataFrame f = frame_of(bars(200, 19, Gaps::None));
  for (const char* text :
       {"macdext:3,1,7,3", "macdext.signal:3,0,7,2,4,1", "macdext.histogram:3,4,5,8,4,0", "stoch.d:5,3,1,3,6",
        "stoch.k:6,4,2", "stochf.d:5,3,8", "stochrsi.d:6,4,3,1", "mavp:2,6,1@close,volume/2000",
        "kcw:6,4,1.5", "crsi:3,2,10", "stoch_momentum.signal:6,2,3", "(close > stoch.d:5,3,1,3,1) * kcw:5,5,2"})
    expect_continues_bit_for_bit(f, text);
}

// TRIX over a series whose third average is zero: the continuation takes the
// batch's own test of the divisor.
TEST(Resume, TrixOverAZeroThirdAverage) {
  Ohlcv b = bars(200, 23, Gaps::None);
  for (std::size_t i = 0; i < 60; ++i) b.c[i] = 0.0;
  for (std::size_t i = 150; i < 170; ++i) b.c[i] = 0.0;
  const DataFrame f = frame_of(b);
  const Vec want = batch(f, *dir::parser::parse("trix:3"));
  ASSERT_TRUE(std::any_of(want.begin(), want.end(), [](double v) { return v == 0.0; }));
  expect_continues_bit_for_bit(f, "trix:3");
  for (std::size_t k = 10; k < 200; k += 7) {
    SCOPED_TRACE(k);
    const auto node = dir::parser::parse("trix:3");
    const auto st = dir::initial_state::initial_state(f.slice_data(0, k), *node);
    ASSERT_TRUE(st);
    const auto r = dir::resume::execute_resume(f, *node, *st, k, 0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(same(f64_of(r->values), Vec(want.begin() + static_cast<std::ptrdiff_t>(k), want.end())));
  }
}

// The moving moments continue their window blocks, which a recompute over a
// tail would cut (and round) differently.
TEST(Resume, MovingMomentsContinueTheirBlocks) {
  const DataFrame f = frame_of(bars(200, 17, Gaps::None));
  for (const char* text : {"boll.upper:20,2", "boll.lower:10,1.5", "bbw:20", "stddev:8", "stddev:8,2 * close",
                           "close > boll.upper"})
    expect_continues_bit_for_bit(f, text);
}

// Which trees a recompute over a tail may stand in for: bounded windows and
// arithmetic only.
// The cycle family keeps the parity of the rows it saw, whether the rows cut
// since its state was taken are even or odd in number; so does an expression
// over it.
TEST(Resume, CycleParityAfterRowsWereCut) {
  const DataFrame f = frame_of(bars(240, 11, Gaps::None));
  for (const char* text : {"ht_dcperiod", "ht_dcphase", "ht_phasor.quadrature", "ht_sine.leadsine", "ht_trendmode",
                           "mama.fama:0.5,0.05", "(ht_trendmode > 0) * ema:5"}) {
    const auto node = dir::parser::parse(text);
    const Vec want = batch(f, *node);
    const auto st = dir::initial_state::initial_state(f.slice_data(0, 170), *node);
    ASSERT_TRUE(st);
    for (std::size_t cut : {60u, 61u, 100u, 103u}) {
      SCOPED_TRACE(std::string(text) + ", " + std::to_string(cut) + " rows cut");
      const auto r = dir::resume::execute_resume(f.slice_data(cut, 240), *node, *st, 170 - cut, cut);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(same(f64_of(r->values), Vec(want.begin() + 170, want.end())));
    }
  }
}

// A row of CMO and of the Keltner middle line continued from a state rounds
// as their batches do: the Wilder step adds (1/n) * gain, the EMA step is
// fused. A plain gain / n, or an unfused EMA step, differs at some rows.
TEST(Forming, CmoAndKeltnerStepsRoundAsTheirBatches) {
  namespace k = pelmo::compute::kernels;
  // Values around 0, where a product's rounding shows in the sum.
  Ohlcv b = bars(400, 12, Gaps::None);
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (double& c : b.c) c = u(rng);
  const DataFrame f = frame_of(b);
  const std::size_t n = 14;
  struct Line {
    const char* text;
    bool one_node;
  };
  for (const Line line : {Line{"cmo:14", true}, Line{"keltner:14", false}}) {
    SCOPED_TRACE(line.text);
    const auto node = dir::parser::parse(line.text);
    const Vec want = batch(f, *node);
    std::size_t plain_differs = 0;
    for (std::size_t row = n + 1; row < b.c.size(); ++row) {
      const auto st = dir::initial_state::initial_state(f.slice_data(0, row), *node);
      ASSERT_TRUE(st.has_value());
      const auto v = forming(f, *node, *st, row);
      ASSERT_TRUE(v.has_value());
      ASSERT_TRUE(same(*v, want[row])) << "row " << row;
      double plain;
      if (line.one_node) {
        const double d = b.c[row] - b.c[row - 1];
        const double a = (n - 1.0) / n;
        const double g = std::fma(a, (*st)[0], (d > 0 ? d : 0) / n), l = std::fma(a, (*st)[1], (d < 0 ? -d : 0) / n);
        plain = g + l <= 1e-19 * std::fabs(b.c[row]) ? 0.0 : (g - l) * 100.0 / (g + l);
      } else {
        plain = k::ema_alpha(n) * (b.c[row] - (*st)[1]) + (*st)[1];
      }
      plain_differs += bits(plain) != bits(*v);
    }
    EXPECT_GT(plain_differs, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, Continuation, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.text; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name + "_" + std::to_string(info.index);
});

}  // namespace
