// Continuation of directive columns: the initial state of a prefix followed by
// the continuation over the rest equals the batch over the whole frame, values
// and state; the one-row paths equal the batch at their row.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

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
};

constexpr double kRounding = 1e-9;

const Case kCases[] = {
    // averages
    {"ema:10", Path::OneNode},
    {"smma:10", Path::OneNode},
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
    {"cmo:14", Path::OneNode, false},
    {"stochrsi.k:14,5,3", Path::None, true, 0, true},
    {"stochrsi.d:14,5,3,0", Path::None, true, kRounding, true},
    {"kdj.k:9,3,50", Path::None},
    {"kdj.d:9,3,3,50", Path::None},
    {"kdj.j:9,3,3,50", Path::None},
    // volatility and directional movement
    {"atr:14", Path::OneNode},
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
    {"ht_trendline", Path::None, true, kRounding},
    {"ht_trendmode", Path::None, true, kRounding},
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
    {"ema:10@(high+low)", Path::OneNode},
    {"atr:5@(high*2),low", Path::OneNode},
    {"mom:3@volume", Path::None},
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
      ASSERT_TRUE(full.has_value());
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
          if (p != tc.path) EXPECT_FALSE(pick(one, p).has_value()) << "path " << static_cast<int>(p);
        if (tc.path == Path::None) continue;
        const auto v = pick(one, tc.path);
        if (!exact) continue;
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(same(*v, want[k], tc.tol));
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

INSTANTIATE_TEST_SUITE_P(Commands, Continuation, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.text; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name + "_" + std::to_string(info.index);
});

}  // namespace
