// Directive columns of a frame: the first read that computes and records a
// column, and the refresh roads that bring it up to date after appends.

#include "stream/refresh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "../directive/exec_test_util.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/parser.h"

namespace {

using etest::fcol;
using etest::ohlcv;
using etest::same_bits;
using pelmo::ErrorKind;
using pelmo::core::Column;
using pelmo::core::ComputedMeta;
using pelmo::core::DataFrame;
using pelmo::core::RowVec;
using pelmo::stream::ErrorRoute;
using pelmo::stream::materialize_refresh;
using pelmo::stream::refresh_computed;
using pelmo::stream::RoutedError;

const ComputedMeta& meta(const DataFrame& f, const std::string& name) { return f.computed().at(name); }

std::optional<RowVec<double>> batch_state(const DataFrame& f, const std::string& text) {
  return pelmo::directive::initial_state::initial_state(f, *pelmo::directive::parser::parse(text));
}

// The value of a column as floats (bool as 0/1).
std::vector<double> values(const Column& c) {
  std::vector<double> out(c.len());
  for (std::size_t i = 0; i < c.len(); ++i) out[i] = c.get_f64(i);
  return out;
}

::testing::AssertionResult close_to(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "length " << a.size() << " vs " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (!(std::fabs(a[i] - b[i]) <= 1e-9 * std::max(std::fabs(b[i]), 1.0)))
      return ::testing::AssertionFailure() << "row " << i << ": " << a[i] << " vs " << b[i];
  }
  return ::testing::AssertionSuccess();
}

// Replaces a stored column's values, keeping its record.
void overwrite(DataFrame& f, const std::string& name, std::size_t row, double v) {
  RowVec<double> x(etest::col(f, name.c_str()).begin(), etest::col(f, name.c_str()).end());
  x[row] = v;
  f.set_column(name, Column::f64(std::move(x)));
}

template <class F>
RoutedError routed_error(F&& f) {
  try {
    f();
  } catch (const RoutedError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return RoutedError(pelmo::PelmoError::value(""), ErrorRoute::Plain);
}

// ---- first read ---------------------------------------------------------------

TEST(Materialize, ComputesRecordsOnceUnderTheCanonicalText) {
  DataFrame f = ohlcv(10);
  auto first = materialize_refresh(f, false, "wma:5");
  EXPECT_EQ(first.name, "wma:5");
  EXPECT_EQ(f.width(), 6u);
  EXPECT_TRUE(f.is_computed("wma:5"));
  EXPECT_TRUE(same_bits(etest::f64_of(first.column), etest::f64_of(etest::run(f, "wma:5"))));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(first.column.get_f64(i)));
  // Its state: the weighted average's block phase.
  const auto state = pelmo::directive::initial_state::initial_state(f, *pelmo::directive::parser::parse("wma:5"));
  ASSERT_TRUE(state.has_value());
  // It reads the four rows before a new one again.
  EXPECT_EQ(meta(f, "wma:5"), ComputedMeta::first_read(state, 4, 10, 10, 4));

  auto again = materialize_refresh(f, false, "WMA:5");
  EXPECT_EQ(again.name, "wma:5");
  EXPECT_EQ(f.width(), 6u);
  EXPECT_EQ(etest::f64_of(again.column).data(), etest::f64_of(first.column).data());  // nothing recomputed
}

TEST(Materialize, SpellingsShareOneColumnAndPlainColumnsWin) {
  DataFrame f = ohlcv(60);
  EXPECT_EQ(materialize_refresh(f, false, "MACD:12,26").name, "macd");
  EXPECT_EQ(materialize_refresh(f, false, "macd").name, "macd");
  EXPECT_EQ(f.width(), 6u);
  EXPECT_TRUE(meta(f, "macd").resume_state.has_value());

  f.set_column("ema:3", fcol(std::vector<double>(60, 7.0)));
  auto plain = materialize_refresh(f, false, "ema:3");
  EXPECT_EQ(plain.column.get_f64(59), 7.0);
  EXPECT_FALSE(f.is_computed("ema:3"));
}

TEST(Materialize, FailuresAreRoutedAndLeaveTheFrameAlone) {
  DataFrame no_close({"open"}, {fcol({1, 2, 3})});
  struct Case {
    const char* key;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"nosuchcolumn", ErrorKind::Value, "unknown command \"nosuchcolumn\""},
      {"ma:5", ErrorKind::ColumnNotFound, "close"},
      {"open >", ErrorKind::Syntax, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    DataFrame f = no_close;
    const RoutedError e = routed_error([&] { materialize_refresh(f, false, c.key); });
    EXPECT_EQ(e.route(), ErrorRoute::Directive);
    EXPECT_EQ(e.error().kind(), c.kind);
    if (c.text) {
      EXPECT_EQ(e.error().text(), c.text);
    }
    EXPECT_EQ(f.width(), 1u);
    EXPECT_TRUE(f.computed().empty());
  }
}

// ---- continuation roads ---------------------------------------------------------

struct Road {
  const char* directive;
  bool exact;  // continued bit for bit; otherwise a checked tail recompute
};
const Road kRoads[] = {
    {"ema:10", true},      {"smma:10", true},  {"atr:14", true}, {"natr:14", true}, {"rsi:14", true},
    {"cmo:14", true},      {"macd.signal", true}, {"obv", true}, {"tr", true},      {"typprice", true},
    {"mom:3", true},       {"roc:3", true},    {"bop", true},    {"ema:10@high", true},
    {"ma:20", true},       {"ma:10,1", true},  {"apo:5,12,1", true}, {"close-ma:5", true},
    {"(close>open)*ema:10", true}, {"(close>open)*obv", true}, {"(rsi:14 > 50)*atr:14", true},
    {"wma:20", false},     {"close>open", false}, {"close-wma:5", false},
};

// One frame grown row by row and refreshed after each row, one grown by all
// rows at once and refreshed once, and the batch over the whole frame agree
// in every value and in the saved state.
TEST(Refresh, RowByRowEqualsManyRowsEqualsBatch) {
  const DataFrame full = ohlcv(120);
  const std::size_t k = 110;
  for (const Road& r : kRoads) {
    SCOPED_TRACE(r.directive);
    DataFrame one = full.slice_data(0, k), many = full.slice_data(0, k);
    const std::string name = materialize_refresh(one, false, r.directive).name;
    materialize_refresh(many, false, r.directive);
    for (std::size_t i = k; i < full.height(); ++i) {
      one.append(full.slice_data(i, i + 1));
      EXPECT_TRUE(one.has_stale_computed());
      refresh_computed(one, false);
      EXPECT_EQ(meta(one, name).rows_covered, i + 1);
      if (r.exact) {
        EXPECT_EQ(meta(one, name).resume_state, batch_state(one, name)) << "after row " << i;
      }
    }
    many.append(full.slice_data(k, full.height()));
    refresh_computed(many, false, name);
    EXPECT_FALSE(many.has_stale_computed());

    const Column batch = etest::run(full, r.directive);
    const auto want = values(batch);
    for (const DataFrame* f : {&one, &many}) {
      if (r.exact) {
        EXPECT_TRUE(same_bits(etest::f64_of(f->column(name)), etest::f64_of(batch)));
        EXPECT_EQ(meta(*f, name).resume_state, batch_state(full, name));
      } else {
        EXPECT_TRUE(close_to(values(f->column(name)), want));
      }
    }
  }
}

// The row formulas keep the batch's degenerate rules: a zero base gives 0,
// a bar without range gives 0, on one new row and on several.
TEST(Refresh, RowFormulasKeepTheDegenerateRules) {
  const DataFrame full({"open", "high", "low", "close"},
                       {fcol({1, 2, 3, 4, 5, 6, 7, 8}), fcol({2, 3, 4, 5, 5, 7, 8, 9}), fcol({0, 1, 2, 3, 5, 5, 6, 7}),
                        fcol({1, 2, 0, 4, 5, 6, 7, 8})});
  for (std::size_t k : {7, 4}) {
    SCOPED_TRACE(k);
    DataFrame f = full.slice_data(0, k);
    materialize_refresh(f, false, "roc:3");
    materialize_refresh(f, false, "bop");
    f.append(full.slice_data(k, 8));
    refresh_computed(f, false);
    EXPECT_EQ(f.column("roc:3").get_f64(5), 0.0);  // close[2] is 0
    EXPECT_EQ(f.column("bop").get_f64(4), 0.0);    // high == low
    EXPECT_TRUE(same_bits(etest::f64_of(f.column("roc:3")), etest::f64_of(etest::run(full, "roc:3"))));
    EXPECT_TRUE(same_bits(etest::f64_of(f.column("bop")), etest::f64_of(etest::run(full, "bop"))));
  }
}

// Bars without range give CMF no money flow: refreshed over one new row at
// a time or many, across flat bars, the column stays finite and equals the
// batch.
TEST(Refresh, CmfOverBarsWithoutRange) {
  DataFrame full = ohlcv(80);
  RowVec<double> high(etest::col(full, "high").begin(), etest::col(full, "high").end());
  RowVec<double> low(etest::col(full, "low").begin(), etest::col(full, "low").end());
  const auto close = etest::col(full, "close");
  for (std::size_t i : {30, 55, 56, 70}) high[i] = low[i] = close[i];
  full.set_column("high", Column::f64(std::move(high)));
  full.set_column("low", Column::f64(std::move(low)));
  const auto want = values(etest::run(full, "cmf:5"));
  for (std::size_t i = 4; i < want.size(); ++i) ASSERT_TRUE(std::isfinite(want[i])) << i;
  for (std::size_t step : {1, 7}) {
    SCOPED_TRACE(step);
    DataFrame f = full.slice_data(0, 25);
    materialize_refresh(f, false, "cmf:5");
    for (std::size_t at = 25; at < full.height(); at += step) {
      f.append(full.slice_data(at, std::min(at + step, full.height())));
      refresh_computed(f, false);
    }
    EXPECT_TRUE(close_to(values(f.column("cmf:5")), want));
  }
}

TEST(Refresh, TailRecomputeWritesOnlyTheNewRows) {
  DataFrame f = ohlcv(50);
  const DataFrame full = ohlcv(53);
  materialize_refresh(f, false, "wma:5");
  overwrite(f, "wma:5", 10, 12345.0);  // outside the checked tail: kept
  f.append(full.slice_data(50, 53));
  refresh_computed(f, false, std::string_view("wma:5"));
  const auto got = values(f.column("wma:5"));
  EXPECT_EQ(got[10], 12345.0);
  const auto want = values(etest::run(full, "wma:5"));
  EXPECT_TRUE(close_to({got.begin() + 50, got.end()}, {want.begin() + 50, want.end()}));
  EXPECT_EQ(meta(f, "wma:5").rows_covered, 53u);
}

TEST(Refresh, TailThatDisagreesWithTheStoredValueFallsBackToTheWholeFrame) {
  DataFrame f = ohlcv(50);
  const DataFrame full = ohlcv(52);
  materialize_refresh(f, false, "wma:5");
  overwrite(f, "wma:5", 49, 1.0);  // the checked row: the tail is refused
  f.append(full.slice_data(50, 52));
  refresh_computed(f, false);
  const auto got = values(f.column("wma:5")), want = values(etest::run(full, "wma:5"));
  EXPECT_TRUE(close_to({got.begin() + 50, got.end()}, {want.begin() + 50, want.end()}));
}

// A missing close ends the sums of the weighted average and the regression
// for good, and a simple average's for its window only. On a frame whose
// front rows, that close among them, were cut, the tail recompute reads a
// value where the stored column is missing: the series has ended, and the
// new rows stay missing, as over the whole history.
TEST(Refresh, TailAfterAMissingValueThatEndedTheSeries) {
  DataFrame full = ohlcv(90);
  RowVec<double> close(etest::col(full, "close").begin(), etest::col(full, "close").end());
  close[12] = std::nan("");
  full.set_column("close", Column::f64(std::move(close)));
  for (const char* text : {"wma:5", "linearreg:8", "close - wma:5 * 2", "ma:5,2", "hhv:5", "cci:10"}) {
    SCOPED_TRACE(text);
    const auto want = values(etest::run(full, text));
    for (std::size_t cut : {0, 40}) {
      DataFrame f = full.slice_data(0, 60);
      const std::string name = materialize_refresh(f, false, text).name;
      f = f.slice(cut, 60);
      for (std::size_t at = 60; at < 90; at += 3) {
        f.append(full.slice_data(at, at + 3));
        refresh_computed(f, false);
      }
      const auto got = values(f.column(name));
      EXPECT_TRUE(close_to(got, {want.begin() + static_cast<std::ptrdiff_t>(cut), want.end()})) << cut << " cut";
    }
  }
}

// A slice that ends before the rows a column covers keeps values it cannot
// continue; one that cuts rows from the front too keeps values read from rows
// it no longer has. After bars are appended, either holds a fresh frame's
// values over its own rows, every row written; a slice that keeps the last
// row continues the whole frame's history.
TEST(Refresh, SliceEndingEarlyIsComputedAgainOverItsRows) {
  const DataFrame full = ohlcv(66);
  DataFrame f = full.slice_data(0, 60);
  std::vector<std::string> names;
  for (const char* text : {"obv", "rsi:5", "tr", "tr * 2", "mom:3", "maxindex:4", "close > open"})
    names.push_back(materialize_refresh(f, false, text).name);
  struct Cut {
    std::size_t lo, hi;
    bool history_cut;
  };
  for (const Cut c : {Cut{20, 40, true}, Cut{0, 40, false}, Cut{20, 60, false}}) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    DataFrame s = f.slice(c.lo, c.hi);
    DataFrame rows = full.slice_data(c.hi == 60 ? 0 : c.lo, c.hi);
    for (const auto& name : names) EXPECT_EQ(meta(s, name).history_cut(), c.history_cut) << name;
    for (std::size_t at = 60; at < 66; at += 3) {
      s.append(full.slice_data(at, at + 3));
      rows.append(full.slice_data(at, at + 3));
      refresh_computed(s, false);
      for (const auto& name : names) {
        auto want = values(etest::run(rows, name));
        if (c.hi == 60) want.erase(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(c.lo));
        EXPECT_TRUE(same_bits(values(s.column(name)), want)) << name << " after " << at + 3;
        EXPECT_FALSE(meta(s, name).history_cut()) << name;
      }
    }
  }
}

// A comparison against an unbounded average: the tail's re-seeded average
// agrees with the stored 0 at row c - 1 but not at the new row.
TEST(Refresh, SignalOverAnUnboundedAverageIsRecomputedInFull) {
  std::vector<double> close(401, 1000.0);
  for (std::size_t i = 300; i < 400; ++i) close[i] = 10.0;
  close[400] = 15.0;
  const DataFrame full({"close"}, {fcol(close)});
  DataFrame f = full.slice_data(0, 400);
  const std::string name = materialize_refresh(f, false, "close>ema:50").name;
  f.append(full.slice_data(400, 401));
  refresh_computed(f, false);
  EXPECT_EQ(etest::bools(f.column(name)), etest::bools(etest::run(full, "close>ema:50")));
  EXPECT_EQ(f.column(name).get_f64(400), 0.0);
}

// An expression reads names as columns: a stale cached column's padding must
// not leak into a new or refreshed expression.
TEST(Refresh, ExpressionsReadThePlainColumnsOnly) {
  const DataFrame full = ohlcv(80);
  DataFrame f = full.slice_data(0, 79);
  materialize_refresh(f, false, "macd");
  f.append(full.slice_data(79, 80));  // "macd" now stale, NaN in row 79
  auto fresh = materialize_refresh(f, false, "macd-1");
  EXPECT_TRUE(same_bits(etest::f64_of(fresh.column), etest::f64_of(etest::run(full, "macd-1"))));
  EXPECT_TRUE(f.has_stale_computed());  // the read refreshed nothing else
}

TEST(Refresh, NamedRefreshOfPlainOrCurrentColumnsDoesNothing) {
  DataFrame f = ohlcv(30);
  refresh_computed(f, false);  // no records
  materialize_refresh(f, false, "ema:5");
  const double* before = etest::col(f, "ema:5").data();
  refresh_computed(f, false, std::string_view("close"));
  refresh_computed(f, false, std::string_view("ema:5"));
  refresh_computed(f, false, std::string_view("nothing"));
  EXPECT_EQ(etest::col(f, "ema:5").data(), before);
}

TEST(Refresh, ErrorsNameTheirRoute) {
  {
    DataFrame f = ohlcv(30);
    f.computed_mut().insert_or_assign("ema:5", ComputedMeta{std::nullopt, 4, 0, 0, nullptr});  // record without a column
    const RoutedError e = routed_error([&] { refresh_computed(f, false); });
    EXPECT_EQ(e.route(), ErrorRoute::Plain);
    EXPECT_EQ(e.error().kind(), ErrorKind::ColumnNotFound);
  }
  {
    DataFrame f = ohlcv(30);
    materialize_refresh(f, false, "ma:5");
    f.set_column("close", Column::str_with(std::vector<std::string>(30, "x"), {}));
    DataFrame bar = ohlcv(31).slice_data(30, 31);
    bar.set_column("close", Column::str_with({"y"}, {}));
    f.append(bar);
    const RoutedError e = routed_error([&] { refresh_computed(f, false); });
    EXPECT_EQ(e.route(), ErrorRoute::Directive);
    EXPECT_EQ(e.error().text(), "directive operand must be a numeric column, got str");
    EXPECT_EQ(meta(f, "ma:5").rows_covered, 30u);  // still stale
  }
}

// ---- forming period -------------------------------------------------------------

// A frame whose last row is a forming period: the read stores the state
// before that row; each change of the row is recomputed from that state.
TEST(RefreshForming, FormingRowComesFromTheClosedState) {
  const DataFrame base = ohlcv(60);
  for (const char* d : {"rsi:14", "ema:10", "atr:14", "macd.signal", "typprice"}) {
    SCOPED_TRACE(d);
    DataFrame f = base;
    const std::string name = materialize_refresh(f, true, d).name;
    const auto closed = batch_state(base.slice_data(0, 59), name);
    EXPECT_EQ(meta(f, name).resume_state, closed);
    // The closed rows from one pass, the forming row stepped from their state:
    // the batch's bits.
    EXPECT_TRUE(same_bits(etest::f64_of(f.column(name)), etest::f64_of(etest::run(pelmo::stream::plain_view(f), name))));
    EXPECT_EQ(meta(f, name).rows_covered, 60u);
    for (double last : {103.0, 97.5}) {
      overwrite(f, "close", 59, last);  // another fine bar folded into the row
      f.computed_mut().at(name).rows_covered = 59;
      refresh_computed(f, true);
      EXPECT_TRUE(same_bits(etest::f64_of(f.column(name)), etest::f64_of(etest::run(pelmo::stream::plain_view(f), name))));
      EXPECT_EQ(meta(f, name).resume_state, closed);
      EXPECT_EQ(meta(f, name).rows_covered, 60u);
    }
  }
}

// A tree that reads more than the default columns reads the plain columns:
// one with a state continues from the state saved before the forming row,
// which stays; one without is recomputed.
TEST(RefreshForming, ExpressionsReadThePlainColumns) {
  const DataFrame base = ohlcv(40);
  for (const char* d : {"ema:5@high", "close>open", "(close>open)*ema:5", "close > ema:5"}) {
    SCOPED_TRACE(d);
    DataFrame f = base;
    const std::string name = materialize_refresh(f, true, d).name;
    // The first read: the batch's values over the plain columns.
    const Column batch = etest::run(pelmo::stream::plain_view(f), d);
    EXPECT_EQ(f.column(name).dtype(), batch.dtype());
    EXPECT_TRUE(close_to(values(f.column(name)), values(batch)));
    overwrite(f, "high", 39, 150.0);
    overwrite(f, "close", 39, 99.0);
    f.computed_mut().at(name).rows_covered = 39;
    refresh_computed(f, true);
    EXPECT_TRUE(close_to(values(f.column(name)), values(etest::run(pelmo::stream::plain_view(f), d))));
    EXPECT_EQ(meta(f, name).resume_state, batch_state(pelmo::stream::plain_view(f).slice_data(0, 39), name));
    EXPECT_EQ(meta(f, name).rows_covered, 40u);
  }
}

// On a forming frame, stale closed rows continue from the state and keep
// theirs, and the forming row follows from it. A record without a state is
// recomputed over the whole frame once and gets the state of the closed
// rows. Either way the rows it covered stay as they were.
TEST(RefreshForming, ClosedRowsContinueThenTheFormingRow) {
  const DataFrame base = ohlcv(40);
  struct Case {
    const char* directive;
    std::size_t covered;
    bool stateless;
  };
  const Case cases[] = {{"wma:5", 39, false}, {"ma:5", 38, false}, {"ema:5", 36, false},
                        {"mfi:5", 37, false}, {"ema:5", 36, true},  {"ema:5 - close", 38, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directive) + " covering " + std::to_string(c.covered) +
                 (c.stateless ? ", no state" : ""));
    DataFrame f = base.slice_data(0, c.covered);
    const std::string name = materialize_refresh(f, false, c.directive).name;
    overwrite(f, name, 0, 12345.0);
    f.append(base.slice_data(c.covered, 40));
    if (c.stateless) f.computed_mut().at(name).resume_state.reset();
    refresh_computed(f, true);
    const auto got = values(f.column(name)), want = values(etest::run(pelmo::stream::plain_view(f), c.directive));
    EXPECT_EQ(got[0], 12345.0);
    EXPECT_TRUE(same_bits(std::vector<double>(got.begin() + 1, got.end()), std::vector<double>(want.begin() + 1, want.end())));
    EXPECT_EQ(meta(f, name).resume_state, batch_state(pelmo::stream::plain_view(f).slice_data(0, 39), name));
    EXPECT_EQ(meta(f, name).rows_covered, 40u);
  }
}

}  // namespace
