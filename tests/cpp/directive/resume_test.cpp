// Continuation of directive columns: the initial state of a prefix followed by
// the continuation over the rest equals the batch over the whole frame, values
// and state; the one-row paths equal the batch at their row.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "compute/kernels.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/exec_resume/resume.h"
#include "directive/exec_resume/scalar.h"
#include "directive/stringify.h"
#include "resume_test_util.h"

namespace {

using namespace rtest;
namespace dir = pelmo::directive;
using dir::Node;

// The one-row path that gives the value of a column (the others give none).
enum class Path { None, OneNode, Value, Series };

struct Case {
  const char* text;
  Path path;
  // Continuation equals the batch bit for bit on input with missing values
  // too (else only on input without them).
  bool exact_with_gaps = true;
  // Relative tolerance of the values (0: bit for bit).
  double tol = 0;
  // The continuation may refuse input with missing values (the caller then
  // recomputes).
  bool refuses_with_gaps = false;
  // The one-row value is also the state after its row (a one-value state).
  bool value_is_state = false;
};

constexpr double kRounding = 1e-9;

const Case kCases[] = {
    // averages
    {"ema:10", Path::OneNode, true, 0, false, true},
    {"smma:10", Path::OneNode, true, 0, false, true},
    {"dema:10", Path::Value},
    {"tema:10", Path::Value},
    {"trix:10", Path::Value},
    {"t3:5,0.7", Path::Value},
    {"kama:10", Path::Value},
    {"keltner:10", Path::Value},
    {"keltner.upper:20,10,2", Path::Value},
    {"keltner.lower:20,10,1.5", Path::Value},
    // MACD
    {"macd:12,26", Path::Value},
    {"macd.signal:12,26,9", Path::Value},
    {"macd.histogram:5,13,4", Path::Value},
    {"macdfix", Path::Value},
    {"macdfix.signal:9", Path::Value},
    {"macdfix.histogram:7", Path::Value},
    // oscillators
    {"rsi:14", Path::OneNode},
    {"cmo:14", Path::OneNode},
    {"stochrsi.k:14,5,3", Path::None, true, 0, true},
    {"stochrsi.d:14,5,3,0", Path::None, true, 0, true},
    {"stochrsi.d:14,5,3,1", Path::None, true, 0, true},
    {"stochrsi.d:9,4,5,6", Path::None, true, 0, true},
    {"kdj.k:9,3,50", Path::None},
    {"kdj.d:9,3,3,50", Path::None},
    {"kdj.j:9,3,3,50", Path::None},
    // volatility and directional movement
    {"atr:14", Path::OneNode, true, 0, false, true},
    {"natr:14", Path::OneNode},
    {"dx:14", Path::Value},
    {"adx:14", Path::Value},
    {"adxr:14", Path::Value},
    {"plus_di:14", Path::Value},
    {"minus_di:14", Path::Value},
    {"plus_dm:14", Path::Value},
    {"minus_dm:14", Path::Value},
    {"sar:0.02,0.2", Path::Value},
    {"sarext:0,0,0.02,0.02,0.2,0.02,0.02,0.2", Path::Value},
    {"supertrend:10,3", Path::Value},
    {"supertrend.direction:10,3", Path::Value},
    // volume and flow
    {"obv", Path::Value},
    {"obv@close", Path::Value},
    {"ad", Path::Value},
    {"adosc:3,10", Path::None},
    {"efi:13", Path::Value},
    {"pvt", Path::Value},
    {"nvi", Path::Value},
    {"pvi", Path::Value},
    {"tsi:25,13", Path::Value},
    {"mass_index:25", Path::Value},
    {"asi:3", Path::None},
    {"wad", Path::Value},
    // window positions
    {"maxindex:20", Path::None},
    {"minindex:20", Path::None},
    {"minmaxindex.max:7", Path::None},
    {"minmaxindex.min:7", Path::None},
    // cycle
    {"ht_dcperiod", Path::None},
    {"ht_dcphase", Path::None},
    {"ht_phasor", Path::None},
    {"ht_phasor.quadrature", Path::None},
    {"ht_sine", Path::None},
    {"ht_sine.leadsine", Path::None},
    {"ht_trendline", Path::None},
    {"ht_trendmode", Path::None},
    {"mama:0.5,0.05", Path::None},
    {"mama.fama:0.3,0.1", Path::None},
    // row-wise
    {"tr", Path::Series},
    {"bop", Path::Series},
    {"mom:5", Path::Series},
    {"roc:5", Path::Series},
    {"rocp:5", Path::Series},
    {"rocr:5", Path::Series},
    {"rocr100:5", Path::Series},
    {"avgprice", Path::Series},
    {"medprice", Path::Series},
    {"typprice", Path::Series},
    {"wclprice", Path::Series},
    // an explicit input
    {"ema:10@(high+low)", Path::OneNode, true, 0, false, true},
    {"atr:5@(high*2),low", Path::OneNode, true, 0, false, true},
    {"mom:3@volume", Path::None},
    // typed averages of a recursive type continue as that average
    {"ma:10,1", Path::OneNode, true, 0, false, true},
    {"ma:10,3", Path::Value},
    {"ma:10,4", Path::Value},
    {"ma:10,6", Path::Value},
    {"ma:5,8", Path::Value},
    {"ma:10,7", Path::None},
    {"ma:5,7@(ema:5)", Path::None},
    {"apo:5,10,1", Path::None},
    {"stddev:8,2", Path::None},
    // a missing value from row 0 on ends the volume-weighted average, over
    // an @-input's warm-up too
    {"vwma:6", Path::None},
    {"vwma:5@(ema:5),volume", Path::None},
    {"ppo:5,12,3", Path::None},
    // regression and correlation: the phase of their window blocks, or the
    // end of the series
    {"linearreg:14", Path::None},
    {"linearreg_slope:5", Path::None},
    {"linearreg_intercept:9", Path::None},
    {"linearreg_angle:14", Path::None},
    {"tsf:2", Path::None},
    {"correl:10@close,open", Path::None},
    {"beta:7@close,high", Path::None},
    // typed averages over series the command computes itself
    {"macdext", Path::None, true, 0, true},
    {"macdext.signal:12,1,26,1,9,1", Path::None},
    {"macdext.histogram:5,3,13,6,4,8", Path::None, true, 0, true},
    {"macdext.signal:6,2,10,4,5,0", Path::None, true, 0, true},
    {"macdext:4,8,9,0", Path::None, true, 0, true},
    {"stoch.k:5,3,1", Path::None, true, 0, true},
    {"stoch.d:5,3,0,3,0", Path::None, true, 0, true},
    {"stoch.d:9,3,1,4,6", Path::None, true, 0, true},
    {"stoch.d:7,3,2,3,8", Path::None, true, 0, true},
    {"stochf.d:5,3,1", Path::None, true, 0, true},
    {"stochf.d:6,4,3", Path::None, true, 0, true},
    {"stochrsi.d:14,5,3,7", Path::None, true, 0, true},
    {"stochrsi.d:14,5,4,5", Path::None, true, 0, true},
    {"macdext.histogram:6,5,11,5,5,5", Path::None, true, 0, true},
    {"stoch.d:5,4,5,3,5", Path::None, true, 0, true},
    {"macdext.signal:12,7,26,1,9,7", Path::None, true, 0, true},
    {"mavp:2,6,1@close,high-low", Path::None, true, 0, true},
    {"mavp:3,9,0@close,volume/1000", Path::None, true, 0, true},
    {"mavp:2,5,6@close,(high-low)*4", Path::None, true, 0, true},
    // composites of recursive parts
    {"kcw:20,10,2", Path::None},
    {"crsi:3,2,20", Path::None, true, 0, true},
    {"stoch_momentum:10,3", Path::None, true, 0, true},
    {"stoch_momentum.signal:10,3,5", Path::None, true, 0, true},
    // expressions continue node by node
    {"(close > open) * ema:10", Path::None},
    {"(rsi:14 > 50) * atr:14", Path::None},
    {"obv - wma:5 * 2", Path::None},
    {"-macd.signal + tr / ma:10,1", Path::None},
    // a crossing continues from its operands at the row before (the bool
    // ones are read here through arithmetic)
    {"(close // open) * 2", Path::None},
    {"(rsi:14 >< 50) - 1", Path::None},
    {"(close // ema:20) * obv", Path::None},
    {"ema:10 + (close \\ open)", Path::None},
    {"((ema:5 >< ma:8,1) | (close // wma:5)) * atr:14", Path::None},
    // a command over an @-input that keeps a state continues that input
    // from its own state: with one of its own, or over its window
    {"ema:5@(rsi:14)", Path::None, true, 0, true},
    {"ma:5@(obv)", Path::None, false, 0, true},
    {"rsi:14@(ema:10)", Path::None},
    {"ema:3@(kama:6@(close - ema:10))", Path::None},
    {"hhv:5@(close - ema:10)", Path::None},
    {"maxindex:5@(atr:14)", Path::None},
    {"wma:5@(obv) * 2", Path::None, false, kRounding},
};

std::size_t first_value(const Vec& v) {
  std::size_t i = 0;
  while (i < v.size() && std::isnan(v[i])) ++i;
  return i;
}

struct OneRow {
  std::optional<double> node, value, series;
};

OneRow one_row(const DataFrame& f, const Node& node, const std::string& name, std::span<const double> state,
               std::size_t row) {
  return {dir::resume::execute_resume_one_node(f, node, state, row), dir::scalar::execute_resume_value(f, node, state, row),
          dir::resume::execute_resume_default_series_one(f, name, row)};
}

std::optional<double> pick(const OneRow& r, Path p) {
  switch (p) {
    case Path::OneNode: return r.node;
    case Path::Value: return r.value;
    case Path::Series: return r.series;
    default: return std::nullopt;
  }
}

// The bars of row k moved, so a one-row value must follow its inputs.
Ohlcv moved(Ohlcv b, std::size_t k) {
  b.o[k] *= 0.997;
  b.h[k] *= 1.004;
  b.l[k] *= 0.993;
  b.c[k] *= 1.002;
  b.v[k] += 777.0;
  return b;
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
        // One row from the same state.
        const Vec kept = *st;
        const OneRow one = one_row(f, node, canon, *st, k);
        EXPECT_TRUE(same(*st, kept));
        for (Path p : {Path::OneNode, Path::Value, Path::Series})
          if (p != tc.path) {
            EXPECT_FALSE(pick(one, p).has_value()) << "path " << static_cast<int>(p);
          }
        if (tc.path == Path::None) continue;
        const auto v = pick(one, tc.path);
        if (!exact) continue;
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(same(*v, want[k], tc.tol));
        if (tc.value_is_state) {
          const auto next = dir::initial_state::initial_state(f.slice_data(0, k + 1), node);
          ASSERT_TRUE(next.has_value());
          EXPECT_TRUE(same(*next, Vec{*v}));
        }
        // Asked twice, the same value.
        EXPECT_TRUE(same(*pick(one_row(f, node, canon, *st, k), tc.path), *v));
        // The forming bar changes: the value follows from the same state.
        const DataFrame f2 = frame_of(moved(b, k));
        const Vec want2 = batch(f2, node);
        const auto v2 = pick(one_row(f2, node, canon, *st, k), tc.path);
        ASSERT_TRUE(v2.has_value());
        EXPECT_TRUE(same(*v2, want2[k], tc.tol));
        const auto r2 = dir::resume::execute_resume(f2, node, *st, k, 0);
        ASSERT_TRUE(r2.has_value());
        EXPECT_TRUE(same(f64_of(r2->values), Vec(want2.begin() + static_cast<std::ptrdiff_t>(k), want2.end()), tc.tol));
      }
    }
  }
}

// The guards: a stateful command refuses start 0, a start past the end and a
// state shorter than its layout; start at the end gives no values and the
// state unchanged.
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
  EXPECT_FALSE(dir::resume::execute_resume(f, node, *st, 0, 0).has_value());
  EXPECT_FALSE(dir::resume::execute_resume(f, node, *st, n + 1, 0).has_value());
  const std::span<const double> shorter(st->data(), st->size() - 1);
  EXPECT_FALSE(dir::resume::execute_resume(f, node, shorter, 120, 0).has_value());
  EXPECT_FALSE(dir::resume::execute_resume(f, node, {}, 120, 0).has_value());
  for (std::span<const double> s : {shorter, std::span<const double>()}) {
    const OneRow one = one_row(f, node, dir::stringify::stringify(node), s, 120);
    EXPECT_FALSE(one.node || one.value) << s.size() << " floats";
  }
  const OneRow past = one_row(f, node, tc.text, *st, n);
  EXPECT_FALSE(past.node || past.value || past.series);
  const DataFrame head = f.slice_data(0, 120);
  const auto end = dir::resume::execute_resume(head, node, *st, 120, 0);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->values.len(), 0u);
  EXPECT_TRUE(same(end->state, *st));
}

// ---- row-wise continuation and the default-series one-row path ---------------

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
  EXPECT_TRUE(same(*dir::resume::execute_resume_default_series_one(f, "tr", 2), 1.0));
}

TEST(DefaultSeriesOne, ReadsTheFramesOwnColumnsByCanonicalText) {
  const DataFrame f = small({5, 6, 7, 8, 9}, {6, 7, 7, 9, 10}, {4, 5, 7, 7, 8}, {5, 0, 7, 8, 9});
  struct Case {
    const char* name;
    std::size_t row;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"tr", 0, kNaN},  // a value (NaN), not none
      {"tr", 3, 2.0},
      {"bop", 2, 0.0},
      {"avgprice", 1, (6 + 7 + 5 + 0.0) * 0.25},
      {"typprice", 4, (10 + 8 + 9.0) / 3},
      {"mom:5", 3, kNaN},
      {"mom:+2", 4, 9 - 7.0},
      {"roc:1", 2, 0.0},  // previous close exactly 0
      {"rocr100:003", 4, 0.0},
      {"mom", 3, std::nullopt},          // no explicit period
      {"ema:10", 3, std::nullopt},       // not row-wise
      {"tr@high,low,close", 3, std::nullopt},
      {"ema:10@(high+low)", 3, std::nullopt},
      {"tr", 5, std::nullopt},           // past the end
      {"TR", 3, std::nullopt},           // canonical text only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.row));
    const auto got = dir::resume::execute_resume_default_series_one(f, c.name, c.row);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_TRUE(same(*got, *c.want));
    }
  }
  EXPECT_TRUE(same(*dir::resume::execute_resume_default_series_one(f, "rocr100:3", 3), 8.0 / 5 * 100));
}

TEST(DefaultSeriesOne, NonFloatColumnsCellByCell) {
  using pelmo::core::Validity;
  pelmo::core::RowVec<std::int64_t> c{10, 0, 12, 15};
  const std::uint8_t present[] = {1, 1, 0, 1};
  std::vector<std::string> names{"open", "high", "low", "close"};
  std::vector<Column> cols{Column::f32({1.5f, 2.5f, 3.5f, 4.5f}), Column::bool_({1, 1, 0, 1}),
                           Column::f64({0.0, 0.5, -1.0, 0.25}), Column::i64_with(c, Validity::from_valid_iter(4, present))};
  const DataFrame f(std::move(names), std::move(cols));
  // A missing cell reads NaN, whatever value is stored under it.
  EXPECT_TRUE(same(*dir::resume::execute_resume_default_series_one(f, "mom:1", 2), kNaN));
  EXPECT_TRUE(same(*dir::resume::execute_resume_default_series_one(f, "mom:1", 3), kNaN));
  EXPECT_TRUE(same(*dir::resume::execute_resume_default_series_one(f, "mom:2", 3), 15.0));
  EXPECT_TRUE(same(*dir::resume::execute_resume_default_series_one(f, "avgprice", 3), (4.5 + 1 + 0.25 + 15) * 0.25));
  EXPECT_TRUE(same(*dir::resume::execute_resume_default_series_one(f, "medprice", 2), (0 + -1.0) * 0.5));
  // No volume column is needed; a str or missing column gives none.
  std::vector<std::string> n2{"high", "low", "close"};
  std::vector<Column> c2{Column::f64({1, 2}), Column::f64({0, 1}), Column::str_with({"a", "b"}, {})};
  const DataFrame g(std::move(n2), std::move(c2));
  EXPECT_TRUE(dir::resume::execute_resume_default_series_one(g, "medprice", 1).has_value());
  EXPECT_FALSE(dir::resume::execute_resume_default_series_one(g, "tr", 1).has_value());
  EXPECT_FALSE(dir::resume::execute_resume_default_series_one(g, "bop", 1).has_value());
}

TEST(PeriodOf, UnsignedDecimalAfterTheColon) {
  struct Case {
    const char* name;
    const char* prefix;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"mom:10", "mom", 10},
      {"mom:+7", "mom", 7},
      {"mom:007", "mom", 7},
      {"rocr100:18446744073709551615", "rocr100", 18446744073709551615ull},
      {"mom", "mom", std::nullopt},
      {"mom:", "mom", std::nullopt},
      {"mom:+", "mom", std::nullopt},
      {"mom:-3", "mom", std::nullopt},
      {"mom:1,2", "mom", std::nullopt},
      {"mom:3@close", "mom", std::nullopt},
      {"mom:3:4", "mom", std::nullopt},
      {"mom: 3", "mom", std::nullopt},
      {"rocp:5", "roc", std::nullopt},
      {"roc:5", "rocp", std::nullopt},
      {"mom:18446744073709551616", "mom", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dir::resume::period_of(c.name, c.prefix), c.want);
  }
}

// ---- continuation paths -----------------------------------------------------------

TEST(Resume, RefusesTreesAndInputsItCannotContinue) {
  const DataFrame f = frame_of(bars(120, 4, Gaps::None));
  const Vec any_state(200, 1.0);
  for (const char* text : {"wma:5", "ma:10,2", "boll:20", "wma:5 + 1", "ema:5 >< close", "close", "3",
                           "stochrsi.d:14,5,3,2", "cci:20", "ema:5@nosuch", "obv@close,nosuch", "ema:5 + nosuch"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(resumed(f, text, 100, any_state).has_value());
    EXPECT_FALSE(dir::resume::execute_resume_one_node(f, *dir::parser::parse(text), any_state, 100).has_value());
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
TEST(WindowBounded, BoundedWindowsAndArithmeticOnly) {
  const DataFrame f = frame_of(bars(40, 3, Gaps::None));
  struct Case {
    const char* text;
    bool bounded;
  };
  const Case cases[] = {
      {"wma:5", true},          {"close - wma:5 * 2", true}, {"-willr:14", true},         {"ma:5", true},
      {"ma:5,2", true},         {"apo:5,10", true},          {"stoch.k:5,3,0,3,0", true}, {"close", true},
      {"ma:5,1", false},        {"apo:5,10,1", false},       {"stoch.k:5,3,1,3,0", false}, {"ema:5", false},
      {"close > wma:5", false}, {"(close > open) * 5", false}, {"wma:5 >< close", false}, {"stddev:5", false},
      {"style.doji * close", false}, {"wma:5@(ema:3)", false},   {"obv", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dir::resume::window_bounded(f, *dir::parser::parse(c.text)), c.bounded) << c.text;
}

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

TEST(OneNode, RowsAndStatesItRefuses) {
  const DataFrame f = frame_of(bars(60, 2, Gaps::None));
  const Vec two{0.5, 0.25};
  struct Case {
    const char* text;
    std::size_t row;
    Vec state;
    bool value;
  };
  const Case cases[] = {
      {"cmo:14", 0, two, false},   // no previous row
      {"cmo:14", 1, two, true},
      {"rsi:14", 0, two, false},
      {"rsi:14", 5, {0.5}, false},
      {"ema:10", 0, {}, false},    // empty state
      {"ema:10", 0, {3.0}, true},
      {"smma:10", 60, {3.0}, false},
      {"atr:14", 0, {1.0}, false},
      {"natr:14", 9, {}, false},
      {"dema:10", 9, two, false},  // another path's command
      {"obv", 9, two, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.row));
    EXPECT_EQ(dir::resume::execute_resume_one_node(f, *dir::parser::parse(c.text), c.state, c.row).has_value(), c.value);
  }
}

TEST(OneNode, NatrIsTheAtrOverTheClose) {
  const DataFrame f = frame_of(bars(60, 2, Gaps::None));
  const Vec st{1.25};
  const double atr = *dir::resume::execute_resume_one_node(f, *dir::parser::parse("atr:14"), st, 30);
  const double natr = *dir::resume::execute_resume_one_node(f, *dir::parser::parse("natr:14"), st, 30);
  EXPECT_TRUE(same(natr, atr / f64_of(f.column("close"))[30] * 100.0));
}

// The one-row steps of CMO and of the Keltner middle line round as their
// batches do: the Wilder step adds (1/n) * gain, the EMA step is fused. A
// plain gain / n, or an unfused EMA step, differs at some rows.
TEST(OneNode, CmoAndKeltnerStepsRoundAsTheirBatches) {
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
      const auto v = line.one_node ? dir::resume::execute_resume_one_node(f, *node, *st, row)
                                   : dir::scalar::execute_resume_value(f, *node, *st, row);
      ASSERT_TRUE(v.has_value());
      ASSERT_TRUE(same(*v, want[row])) << "row " << row;
      double plain;
      if (line.one_node) {
        const double d = b.c[row] - b.c[row - 1];
        const double a = (n - 1.0) / n;
        const double g = std::fma(a, (*st)[0], (d > 0 ? d : 0) / n), l = std::fma(a, (*st)[1], (d < 0 ? -d : 0) / n);
        plain = g + l <= 1e-19 * std::fabs(b.c[row]) ? 0.0 : (g - l) * 100.0 / (g + l);
      } else {
        plain = k::ema_alpha(n) * (b.c[row] - (*st)[0]) + (*st)[0];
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
