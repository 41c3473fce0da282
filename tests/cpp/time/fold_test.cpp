/*
 * Checks how finer bars are folded into a live frame of larger ones. fold_append takes a frame of
 * bars and fold_bar the cells of one bar; TfState carries the forming period's key and raw bars,
 * the aggregators and a reusable plan. A bar of the forming period is combined into the last row
 * in place, a re-sent bar makes that row be rebuilt from the raw bars, and a later period adds a
 * row. Before a row is added, saved states of cached columns are carried over the closing rows
 * through a ContinueFn. A call that is refused or throws must leave both frame and state as they
 * were.
 */
#include "time/fold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.h"
#include "time/tf_state.h"

using pelmo::ErrorKind;
using pelmo::PelmoError;
using pelmo::core::Column;
using pelmo::core::ComputedMeta;
using pelmo::core::DataFrame;
using pelmo::core::DType;
using pelmo::core::Index;
using pelmo::core::RowVec;
using pelmo::core::Tz;
using pelmo::core::Validity;
using pelmo::time::AggSpec;
using pelmo::time::build_fold_plan;
using pelmo::time::Continuation;
using pelmo::time::ContinueFn;
using pelmo::time::fold_append;
using pelmo::time::fold_cell;
using pelmo::time::FoldOp;
using pelmo::time::TfState;
using pelmo::time::TimeFrame;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMin = 60'000'000'000;

// All instants lie on one UTC day, and the unchecked dereference needs an hour and minute that
// exist.
std::int64_t at(unsigned h, unsigned mi) { return *Tz::utc().wall_to_utc_ns(2024, 1, 2, h, mi, 0); }

struct Ohlcv {
  double o, h, l, c, v;
};

// ts and bars must have the same length. Two empty lists give the five columns without rows, which
// is how tests start a fold from nothing.
DataFrame ohlcv(const std::vector<std::int64_t>& ts, const std::vector<Ohlcv>& bars) {
  RowVec<double> o, h, l, c, v;
  for (const auto& b : bars) {
    o.push_back(b.o);
    h.push_back(b.h);
    l.push_back(b.l);
    c.push_back(b.c);
    v.push_back(b.v);
  }
  RowVec<std::int64_t> labels(ts.begin(), ts.end());
  return DataFrame({"open", "high", "low", "close", "volume"},
                   {Column::f64(std::move(o)), Column::f64(std::move(h)), Column::f64(std::move(l)),
                    Column::f64(std::move(c)), Column::f64(std::move(v))},
                   Index::datetime(std::move(labels), Tz::utc()));
}

DataFrame bar(std::int64_t t, Ohlcv b) { return ohlcv({t}, {b}); }

// The state starts with no key, raw bars or plan. A frame paired with it therefore counts its last
// row as closed, not as forming.
TfState state(std::string_view label = "5m") { return TfState{{}, {}, AggSpec::ohlcv(), *TimeFrame::from_label(label)}; }

// The 5m frame of the examples: closed rows at 10:00 and 10:05.
DataFrame five_minute_frame() {
  return ohlcv({at(10, 0), at(10, 5)}, {{1, 2, 0.5, 1.5, 10}, {1.5, 3, 1, 2, 20}});
}

double cell(const DataFrame& f, std::string_view name, std::size_t row) { return f.column(name).get_f64(row); }
std::int64_t label(const DataFrame& f, std::size_t row) { return std::get<std::int64_t>(f.index().label_at(row)); }

// Returning nullopt says the state cannot be continued, and a commit then drops that state so the
// column is recomputed later.
const ContinueFn no_resume = [](const DataFrame&, std::string_view, std::span<const double>, std::size_t,
                                std::size_t) -> std::optional<Continuation> { return std::nullopt; };

template <class Fn>
void expect_error(Fn&& fn, ErrorKind kind, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const PelmoError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.text(), text);
  }
}

// Adds a cached f64 column with a record.
// Its state stands after `stand` rows (a forming row written from it: one
// row before the covered rows' end), by default after the covered rows.
void add_cached(DataFrame& f, const std::string& name, double fill, std::optional<RowVec<double>> st,
                std::size_t covered, std::optional<std::size_t> stand = std::nullopt) {
  RowVec<double> v;
  v.reserve(64);  // room to grow in place, as a live column has
  v.assign(f.height(), fill);
  f.set_column(name, Column::f64(std::move(v)));
  ComputedMeta m;
  m.resume_state = std::move(st);
  // rows_covered counts the rows whose cached values are current, and stand the rows the state has
  // taken in. With 3 and 2, row 2 has a value but the state stops before it, so the row can change
  // and be computed again from that state.
  m.rows_covered = covered;
  m.stand = stand.value_or(covered);
  f.computed_mut()[name] = m;
}

// Records are compared beside the cells, so a call that changed nothing but a column's coverage or
// state would still be noticed.
void expect_same_frame(const DataFrame& a, const DataFrame& b) {
  EXPECT_TRUE(a.equals(b));
  EXPECT_EQ(a.computed(), b.computed());
}

void expect_same_state(const TfState& a, const TfState& b) {
  EXPECT_EQ(a.forming_key, b.forming_key);
  // Both sides must agree on having a base before either is dereferenced. For the plan, presence
  // alone is compared, not its steps.
  ASSERT_EQ(a.base.has_value(), b.base.has_value());
  if (a.base) {
    EXPECT_TRUE(a.base->equals(*b.base));
  }
  EXPECT_EQ(a.plan.has_value(), b.plan.has_value());
}

}  // namespace

// ---- The plan -----------------------------------------------------------------

TEST(FoldPlan, StepsFollowTheAggregatorsAndTheNameList) {
  DataFrame f = five_minute_frame();
  const DataFrame b = bar(at(10, 11), {1, 2, 3, 4, 5});
  auto plan = build_fold_plan(f, b, AggSpec::ohlcv());
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->steps.size(), 5u);
  // First turns into Keep because the row already holds the period's first value. Last turns into
  // Overwrite and Sum into Add, which lets each new bar be combined without going back over the
  // earlier ones.
  const FoldOp ops[] = {FoldOp::Keep, FoldOp::Max, FoldOp::Min, FoldOp::Overwrite, FoldOp::Add};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(plan->steps[i].frame_pos, i);
    EXPECT_EQ(plan->steps[i].bar_pos, i);
    EXPECT_EQ(plan->steps[i].op, ops[i]);
  }
  EXPECT_TRUE(plan->usable_for(f, b));

  // A bar with other columns, or in another order, needs another plan.
  const DataFrame shuffled = b.select(std::vector<std::string>{"close", "open"});
  EXPECT_FALSE(plan->usable_for(f, shuffled));
  auto partial = build_fold_plan(f, shuffled, AggSpec::ohlcv());
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->steps.size(), 2u);  // columns the bar lacks keep their value
  // Steps follow the frame's column order, not the bar's: "open" comes first as frame column 0 and
  // is read from bar column 1.
  EXPECT_EQ(partial->steps[0].frame_pos, 0u);
  EXPECT_EQ(partial->steps[0].bar_pos, 1u);

  // Replacing a column's values under its name keeps the list but not the dtype.
  DataFrame retyped = f;
  // The name list alone is not enough to accept a plan, since a step chosen for a float64 column
  // would be applied to an int64 one.
  retyped.set_column("volume", Column::i64(RowVec<std::int64_t>{1, 2}));
  EXPECT_TRUE(retyped.shares_names_with(f));
  EXPECT_FALSE(plan->usable_for(retyped, b));

  // A new column gives the frame a new list, even one with the same texts.
  DataFrame grown = f;
  grown.set_column("x", Column::f64(RowVec<double>{0, 0}));
  EXPECT_FALSE(plan->usable_for(grown, b));
  // Selecting every column yields the same texts in a new list. Plans are matched on the shared
  // list, so the result is a rebuilt plan, even though the old steps would have had the same
  // positions.
  const DataFrame rebuilt = f.select(f.names());
  EXPECT_FALSE(plan->usable_for(rebuilt, b));
}

TEST(FoldPlan, BoolAndTextColumnsTakeSteps) {
  for (Column extra : {Column::bool_(RowVec<std::uint8_t>{1, 0}), Column::str_with({"a", "b"}, Validity())}) {
    DataFrame f = five_minute_frame();
    f.set_column("flag", extra);
    DataFrame b = bar(at(10, 11), {1, 2, 3, 4, 5});
    // The bar has no "flag" yet, so the plan has just the five OHLCV steps and the frame's extra
    // column is left alone.
    auto plan = build_fold_plan(f, b, AggSpec::ohlcv());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->steps.size(), 5u);
    b.set_column("flag", extra.slice(0, 1));
    plan = build_fold_plan(f, b, AggSpec::ohlcv());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->steps.size(), 6u);
    // "flag" has no aggregator of its own and falls to the default Last. Overwrite suits any dtype
    // because it does no arithmetic or comparison.
    EXPECT_EQ(plan->steps.back().op, FoldOp::Overwrite);
  }
}

// ---- One cell -----------------------------------------------------------------

TEST(FoldCell, FloatOps) {
  struct Case {
    double cur, v;
    FoldOp op;
    double want;
  };
  // NaN is passed over by Max and Min on either side, but Overwrite and Add let it through. A
  // single NaN volume therefore makes the period's sum NaN, and it stays so when later bars are
  // added.
  const Case cases[] = {
      {1, 5, FoldOp::Keep, 1},       {1, 5, FoldOp::Overwrite, 5}, {1, kNaN, FoldOp::Overwrite, kNaN},
      {1, 5, FoldOp::Max, 5},        {7, 5, FoldOp::Max, 7},       {kNaN, 5, FoldOp::Max, 5},
      {7, kNaN, FoldOp::Max, 7},     {1, 5, FoldOp::Min, 1},       {kNaN, 5, FoldOp::Min, 5},
      {7, kNaN, FoldOp::Min, 7},     {1, 5, FoldOp::Add, 6},       {1, kNaN, FoldOp::Add, kNaN},
      {kNaN, 5, FoldOp::Add, kNaN},
  };
  for (const Case& c : cases) {
    // Row 0 is a bystander: the fold is aimed at row 1, and the 0 is checked afterwards to show
    // that no other cell was written.
    Column target = Column::f64(RowVec<double>{0, c.cur});
    fold_cell(target, 1, Column::f64(RowVec<double>{c.v}), 0, c.op);
    const double got = target.get_f64(1);
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << static_cast<int>(c.op);
    else
      EXPECT_EQ(got, c.want) << static_cast<int>(c.op) << " " << c.cur << " " << c.v;
    EXPECT_EQ(target.get_f64(0), 0.0);
  }
}

TEST(FoldCell, IntegerCellsSkipMissingValues) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t cur;
    bool cur_ok;
    std::int64_t v;
    bool v_ok;
    FoldOp op;
    std::int64_t want;
    bool want_ok;
  };
  // For Max, Min and Add, a missing side gives way to the present one, so missing + 9 is 9 and 3 +
  // missing stays 3. Overwrite copies the bar's cell even when that makes the row missing. The
  // last case adds 1 to the largest int64 and wraps to the smallest.
  const Case cases[] = {
      {3, true, 9, true, FoldOp::Max, 9, true},       {3, true, 9, true, FoldOp::Min, 3, true},
      {3, true, 9, true, FoldOp::Add, 12, true},      {3, true, 9, false, FoldOp::Max, 3, true},
      {3, true, 9, false, FoldOp::Min, 3, true},      {3, true, 9, false, FoldOp::Add, 3, true},
      {0, false, 9, true, FoldOp::Max, 9, true},      {0, false, 9, true, FoldOp::Add, 9, true},
      {0, false, -9, true, FoldOp::Min, -9, true},    {0, false, 9, false, FoldOp::Add, 0, false},
      {3, true, 9, false, FoldOp::Overwrite, 9, false}, {0, false, 9, true, FoldOp::Overwrite, 9, true},
      {kMax, true, 1, true, FoldOp::Add, std::numeric_limits<std::int64_t>::min(), true},
  };
  for (const Case& c : cases) {
    Column target = Column::i64_with(RowVec<std::int64_t>{0, c.cur}, Validity::from_fn(2, [&](std::size_t r) {
                                       return r == 0 || c.cur_ok;
                                     }));
    const Column b = Column::i64_with(RowVec<std::int64_t>{c.v}, Validity::from_fn(1, [&](std::size_t) {
                                        return c.v_ok;
                                      }));
    fold_cell(target, 1, b, 0, c.op);
    EXPECT_EQ(target.is_valid(1), c.want_ok) << static_cast<int>(c.op) << " " << c.cur << " " << c.v;
    // The value behind a missing cell is left unspecified, so it is compared only when the result
    // should be present.
    if (c.want_ok) {
      EXPECT_EQ(target.get_i64(1), c.want) << static_cast<int>(c.op);
    }
    EXPECT_TRUE(target.is_valid(0));
  }

  // int32 sums wrap at 32 bits; NaT takes no part in a datetime max.
  Column i32 = Column::i32(RowVec<std::int32_t>{std::numeric_limits<std::int32_t>::max()});
  fold_cell(i32, 0, Column::i32(RowVec<std::int32_t>{1}), 0, FoldOp::Add);
  EXPECT_EQ(i32.get_i64(0), std::numeric_limits<std::int32_t>::min());
  Column dt = Column::datetime(RowVec<std::int64_t>{pelmo::core::NaT});
  fold_cell(dt, 0, Column::datetime(RowVec<std::int64_t>{42}), 0, FoldOp::Max);
  EXPECT_EQ(dt.get_i64(0), 42);
  // A NaT arriving second must not displace the 42 that the first fold put in place of a NaT.
  fold_cell(dt, 0, Column::datetime(RowVec<std::int64_t>{pelmo::core::NaT}), 0, FoldOp::Max);
  EXPECT_EQ(dt.get_i64(0), 42);
}

TEST(FoldCell, BoolAndTextTakeTheBarsCellAndUnchangedBitsWriteNothing) {
  Column flags = Column::bool_(RowVec<std::uint8_t>{1});
  // The return value tells whether the cell changed, here from 1 to 0.
  EXPECT_TRUE(fold_cell(flags, 0, Column::bool_(RowVec<std::uint8_t>{0}), 0, FoldOp::Overwrite));
  EXPECT_EQ(flags.get_i64(0), 0);
  // The stored value is 0 before and after, but the cell goes from present to missing, and that
  // counts as a change.
  EXPECT_TRUE(fold_cell(flags, 0, Column::bool_with(RowVec<std::uint8_t>{0}, Validity::all_missing(1)), 0,
                        FoldOp::Overwrite));
  EXPECT_FALSE(flags.is_valid(0));
  expect_error([&] { fold_cell(flags, 0, Column::bool_(RowVec<std::uint8_t>{0}), 0, FoldOp::Max); }, ErrorKind::Type,
               "combine_at: only numeric / datetime columns can be folded in place");

  Column texts = Column::str_with({"first", "x"}, Validity());
  // This copy stands for a reader that took the column before the folds. It must still show "x"
  // after the live column has been rewritten twice.
  const Column held_texts = texts;
  // The last text is replaced first by a longer one and then by a shorter one, so its length may
  // change either way without disturbing "first" in the row before.
  EXPECT_TRUE(fold_cell(texts, 1, Column::str_with({"a longer text than before"}, Validity()), 0, FoldOp::Overwrite));
  EXPECT_TRUE(fold_cell(texts, 1, Column::str_with({"y"}, Validity()), 0, FoldOp::Overwrite));
  EXPECT_TRUE(texts.equals(Column::str_with({"first", "y"}, Validity())));
  EXPECT_TRUE(held_texts.equals(Column::str_with({"first", "x"}, Validity())));
  // Writing the same text again reports no change.
  EXPECT_FALSE(fold_cell(texts, 1, Column::str_with({"y"}, Validity()), 0, FoldOp::Overwrite));
  // Only the last row of a text column is written in place.
  expect_error([&] { fold_cell(texts, 0, Column::str_with({"z"}, Validity()), 0, FoldOp::Overwrite); },
               ErrorKind::Type, "combine_at: only numeric / datetime columns can be folded in place");

  Column col = Column::f64(RowVec<double>{1, 5});
  const Column held = col;  // a reader of every row
  // The max of 5 and 3 is 5, so nothing is written. The storage is then still shared with the held
  // copy, which is what spares readers' columns from being duplicated by bars that change nothing.
  EXPECT_FALSE(fold_cell(col, 1, Column::f64(RowVec<double>{3}), 0, FoldOp::Max));
  EXPECT_TRUE(col.get_if<pelmo::core::F64Col>()->values.shares_storage_with(held.get_if<pelmo::core::F64Col>()->values));
  // Here 9 beats 5 and the cell must change while another column shares its storage, so the write
  // has to go to separate storage.
  EXPECT_TRUE(fold_cell(col, 1, Column::f64(RowVec<double>{9}), 0, FoldOp::Max));
  EXPECT_EQ(held.get_f64(1), 5.0);  // the reader's rows never change
  EXPECT_EQ(col.get_f64(1), 9.0);
}

// ---- Folding bars -----------------------------------------------------------

TEST(FoldAppend, FormingPeriodInPlaceThenNextPeriod) {
  // The frame's two rows are closed. The 10:10 bar opens a third row by plain appending, which
  // needs no plan; the plan appears when the 10:12 bar is the first to be combined into that row.
  DataFrame f = five_minute_frame();
  TfState tf = state();
  fold_append(f, tf, bar(at(10, 10), {10, 11, 9, 10.5, 100}), no_resume);
  ASSERT_EQ(f.height(), 3u);
  EXPECT_EQ(label(f, 2), at(10, 10));
  EXPECT_FALSE(tf.plan);

  fold_append(f, tf, bar(at(10, 12), {12, 13, 9.5, 12.5, 50}), no_resume);
  ASSERT_EQ(f.height(), 3u);
  // Open keeps 10, high becomes max(11, 13) = 13, low stays min(9, 9.5) = 9, close takes 12.5 and
  // volume is 100 + 50 = 150.
  EXPECT_EQ(cell(f, "open", 2), 10);
  EXPECT_EQ(cell(f, "high", 2), 13);
  EXPECT_EQ(cell(f, "low", 2), 9);
  EXPECT_EQ(cell(f, "close", 2), 12.5);
  EXPECT_EQ(cell(f, "volume", 2), 150);
  EXPECT_TRUE(tf.plan);
  EXPECT_EQ(tf.base->height(), 2u);

  // NaN high keeps the row's high; NaN volume makes the sum NaN.
  fold_append(f, tf, bar(at(10, 13), {0, kNaN, 9.6, 12, kNaN}), no_resume);
  EXPECT_EQ(cell(f, "high", 2), 13);
  EXPECT_TRUE(std::isnan(cell(f, "volume", 2)));

  // 10:15 begins the next period, so a fourth row is added and the base restarts with that one
  // bar. The closed row keeps the 12 it last received as its close.
  fold_append(f, tf, bar(at(10, 15), {20, 21, 19, 20.5, 5}), no_resume);
  ASSERT_EQ(f.height(), 4u);
  EXPECT_EQ(label(f, 3), at(10, 15));
  EXPECT_EQ(cell(f, "close", 2), 12);
  EXPECT_EQ(tf.base->height(), 1u);
}

TEST(FoldAppend, BatchAcrossPeriodsMatchesAggregation) {
  // 23 one-minute bars folded one call per bar, or all in one call, give the
  // bars of aggregating each period at once.
  std::vector<std::int64_t> ts;
  std::vector<Ohlcv> rows;
  for (int i = 0; i < 23; ++i) {
    ts.push_back(at(10, 0) + i * kMin);
    // The modulo terms make highs and lows rise and fall, so a period's extreme need not be at its
    // first or last bar and a wrong Keep or Overwrite would show. The 23 minutes make four full
    // periods and one of three bars.
    rows.push_back({100.0 + i, 101.0 + (i % 7), 99.0 - (i % 5), 100.5 + i, 10.0 * i});
  }
  const DataFrame all = ohlcv(ts, rows);
  DataFrame one_by_one = ohlcv({}, {});
  TfState s1 = state();
  for (std::size_t i = 0; i < all.height(); ++i) fold_append(one_by_one, s1, all.slice_data(i, i + 1), no_resume);
  DataFrame batch = ohlcv({}, {});
  TfState s2 = state();
  fold_append(batch, s2, all, no_resume);
  // The reference groups and aggregates whole periods, a different path from combining cells bar
  // by bar.
  pelmo::time::Cumulator cum(AggSpec::ohlcv(), *TimeFrame::from_label("5m"));
  cum.append(all);
  const DataFrame want = cum.frame();
  EXPECT_TRUE(one_by_one.equals(want));
  EXPECT_TRUE(batch.equals(want));
  // The key must come out the same for one call or 23, since it decides whether the next bar joins
  // the last row.
  EXPECT_EQ(s1.forming_key, s2.forming_key);
}

// A bar with the last raw bar's timestamp replaces it. The row alone cannot undo an earlier max or
// sum, so it is aggregated again from the raw bars: high is max(11, 12.5) = 12.5 and volume 100 +
// 40 = 140, with the old 13 and 50 forgotten.
TEST(FoldAppend, ResentBarIsReaggregatedInPlaceKeepingTheRecords) {
  DataFrame f = five_minute_frame();
  TfState tf = state();
  fold_append(f, tf, bar(at(10, 10), {10, 11, 9, 10.5, 100}), no_resume);
  fold_append(f, tf, bar(at(10, 12), {12, 13, 9.5, 12.5, 50}), no_resume);
  // The cached value of the forming row is current, but the state stands at 2, in front of it.
  add_cached(f, "ema:3", 1.0, RowVec<double>{1.0}, 3, 2);
  fold_append(f, tf, bar(at(10, 12), {12, 12.5, 9.5, 11, 40}), no_resume);
  ASSERT_EQ(f.height(), 3u);
  EXPECT_EQ(tf.base->height(), 2u);
  EXPECT_EQ(cell(f, "high", 2), 12.5);  // the replaced bar's 13 is gone
  EXPECT_EQ(cell(f, "close", 2), 11);
  EXPECT_EQ(cell(f, "volume", 2), 140);
  // Only the forming row is stale; the saved state stays before it.
  const ComputedMeta& m = f.computed().at("ema:3");
  // Coverage falls from 3 to 2 because row 2 changed. The state had not taken that row in, so it
  // remains valid and the value can be computed from it again.
  EXPECT_EQ(m.rows_covered, 2u);
  EXPECT_EQ(m.resume_state, (RowVec<double>{1.0}));
}

TEST(FoldAppend, BoolAndTextColumnsFoldInPlace) {
  DataFrame f = five_minute_frame();
  f.set_column("up", Column::bool_(RowVec<std::uint8_t>{1, 0}));
  f.set_column("tag", Column::str_with({"a", "b"}, Validity()));
  // Adds both columns in the frame's order and with the frame's dtypes, so the bar can be appended
  // as well as folded.
  auto with_flag = [](std::int64_t t, Ohlcv b, bool up, std::string tag) {
    DataFrame d = bar(t, b);
    d.set_column("up", Column::bool_(RowVec<std::uint8_t>{static_cast<std::uint8_t>(up)}));
    d.set_column("tag", Column::str_with({std::move(tag)}, Validity()));
    return d;
  };
  TfState tf = state();
  fold_append(f, tf, with_flag(at(10, 10), {10, 11, 9, 10.5, 100}, false, "opened"), no_resume);
  add_cached(f, "ema:3", 1.0, RowVec<double>{1.0}, 3, 2);
  fold_append(f, tf, with_flag(at(10, 11), {12, 13, 8, 12.5, 50}, true, "later"), no_resume);
  EXPECT_TRUE(tf.plan);
  EXPECT_EQ(cell(f, "high", 2), 13);
  EXPECT_EQ(cell(f, "low", 2), 8);
  EXPECT_EQ(cell(f, "volume", 2), 150);
  // Neither column has an aggregator, so both take the later bar's cell while high, low and volume
  // are combined as usual.
  EXPECT_EQ(f.column("up").get_i64(2), 1);
  EXPECT_EQ(f.column("tag").get_if<pelmo::core::StrCol>()->values.get(2), "later");
  EXPECT_EQ(f.computed().at("ema:3").rows_covered, 2u);
  // The in-place fold makes the forming row's cached value stale but keeps the state, so nothing
  // has to be recomputed from the first row.
  EXPECT_TRUE(f.computed().at("ema:3").resume_state);
}

// A bar given by cells folds as its one-row frame does, whichever way it
// goes: into the forming row, re-sent, opening a period, refused.
TEST(FoldBar, AsItsOneRowFrame) {
  // Closing rows committed from the saved state, or no state continued.
  const ContinueFn resumes = [](const DataFrame& f, std::string_view, std::span<const double> st, std::size_t start,
                                std::size_t) -> std::optional<Continuation> {
    // Gives one value for each row from start to the end of the frame, and a new state. Each value
    // is the old state plus one, so a skipped or doubled commit would show in the column.
    return Continuation{Column::f64(RowVec<double>(f.height() - start, st[0] + 1.0)), RowVec<double>{st[0] + 1.0}};
  };
  // Every bar runs once with states dropped at a commit and once with them continued, since the
  // two entry points must agree in both cases.
  for (const ContinueFn& resume : {no_resume, resumes}) {
    DataFrame by_cells = five_minute_frame();
    by_cells.set_column("up", Column::bool_(RowVec<std::uint8_t>{1, 0}));
    by_cells.set_column("tag", Column::str_with({"a", "b"}, Validity()));
    add_cached(by_cells, "ema:3", 1.0, RowVec<double>{1.0}, 2);
    // Both frames start from the same columns and records, so a later difference comes from the
    // way the bars were given.
    DataFrame by_rows = by_cells;
    TfState s1 = state(), s2 = state();
    struct Bar {
      int minute;
      Ohlcv v;
      bool up;
      const char* tag;
    };
    // The minutes cover each path in turn: 10 opens a period, 11 and the first 12 fold in, the
    // second 12 is re-sent, 14 folds in, 15 opens the next period and 16 folds into it. A NaN
    // volume and an empty text travel along.
    const Bar bars[] = {{10, {10, 11, 9, 10.5, 100}, false, "a"}, {11, {12, 13, 8, 12.5, 50}, true, "bb"},
                        {12, {11, 14, 9, 11.5, kNaN}, false, "c"}, {12, {11, 12, 9, 11, 5}, true, "re-sent"},
                        {14, {9, 10, 7, 8, 1}, true, "d"},          {15, {20, 21, 19, 20.5, 5}, false, "e"},
                        {16, {21, 22, 18, 21.5, 6}, true, ""}};
    for (const Bar& b : bars) {
      const std::string_view tag(b.tag);
      // Cells come in the frame's column order: numbers in the first field for floats, the second
      // for the bool and the third for the text. The cached "ema:3" gets no cell, since its values
      // are computed rather than fed.
      const pelmo::core::RowCell cells[] = {{b.v.o}, {b.v.h}, {b.v.l}, {b.v.c}, {b.v.v}, {0, b.up ? 1 : 0}, {0, 0, tag}};
      const pelmo::core::RowLabel when{at(10, b.minute)};
      fold_append(by_rows, s2, by_rows.row_frame(cells, when), resume);
      // fold_bar has no using declaration above; it is found through its arguments' namespace.
      fold_bar(by_cells, s1, cells, when, resume);
      expect_same_frame(by_cells, by_rows);
      // The same raw bars and period; the cells keep their own fold ops.
      EXPECT_EQ(s1.forming_key, s2.forming_key);
      ASSERT_TRUE(s1.base && s2.base);
      EXPECT_TRUE(s1.base->equals(*s2.base));
      const std::size_t last = by_cells.height() - 1;
      // Presence is checked cell by cell in the last row as well, so a cell that is missing on one
      // side and present on the other is reported with its minute.
      for (std::size_t c = 0; c < by_cells.width(); ++c)
        EXPECT_EQ(by_cells.column_at(c).is_valid(last), by_rows.column_at(c).is_valid(last)) << b.minute;
    }
    // An out-of-order bar is refused with nothing changed.
    const DataFrame before = by_cells;
    // 10:15 lies inside the forming period but before its latest bar at 10:16. The comparison is
    // with the last raw bar, not with the start of the period.
    const pelmo::core::RowCell cells[] = {{1}, {1}, {1}, {1}, {1}, {0, 1}, {0, 0, "x"}};
    expect_error([&] { fold_bar(by_cells, s1, cells, pelmo::core::RowLabel{at(10, 15)}, resume); }, ErrorKind::Value,
                 "cannot append an out-of-order bar to a time_frame DataFrame (its timestamp precedes the forming "
                 "period's latest bar); handle late / re-ordered feed data before folding so the OHLCV stays monotonic");
    expect_same_frame(by_cells, before);
  }
}

// The rows a frame was built with are closed bars: a bar of the last one's
// period is refused (given as a frame, a batch or cells), a later one opens
// a row of its own.
TEST(FoldAppend, ABarInTheLastClosedPeriodIsRefused) {
  const std::string text =
      "append: bar at 2024-01-02 10:07:00 falls in the period 2024-01-02 10:05:00 that the frame holds as a closed "
      "bar; build the frame with cumulate() from finer bars to keep its last period open";
  const pelmo::core::RowCell cells[] = {{1}, {2}, {3}, {4}, {5}};
  // The three routes must give the same message and leave no trace. In the batch, the 10:12 bar
  // would be acceptable alone, but the 10:07 bar before it makes the whole call fail.
  const std::function<void(DataFrame&, TfState&)> appends[] = {
      [](DataFrame& f, TfState& tf) { fold_append(f, tf, bar(at(10, 7), {1, 2, 3, 4, 5}), no_resume); },
      [](DataFrame& f, TfState& tf) {
        fold_append(f, tf, ohlcv({at(10, 7), at(10, 12)}, {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}}), no_resume);
      },
      [&](DataFrame& f, TfState& tf) { fold_bar(f, tf, cells, pelmo::core::RowLabel{at(10, 7)}, no_resume); },
  };
  for (const auto& append : appends) {
    DataFrame f = five_minute_frame();
    // The cached column lets the comparison afterwards show that a refusal did not touch its
    // record either.
    add_cached(f, "ema:3", 1.0, RowVec<double>{1.0}, 2);
    TfState tf = state();
    const DataFrame before = f;
    const TfState before_tf = tf;
    expect_error([&] { append(f, tf); }, ErrorKind::Value, text);
    expect_same_frame(f, before);
    expect_same_state(tf, before_tf);
  }
  DataFrame f = five_minute_frame();
  TfState tf = state();
  fold_append(f, tf, bar(at(10, 10), {1, 2, 3, 4, 5}), no_resume);
  ASSERT_EQ(f.height(), 3u);
  EXPECT_EQ(label(f, 2), at(10, 10));
  // Its period is forming: a later bar of it folds in.
  fold_append(f, tf, bar(at(10, 12), {1, 9, 3, 4, 5}), no_resume);
  // Still three rows: the 10:12 bar joined the row opened at 10:10 and raised its high from 2 to
  // 9.
  EXPECT_EQ(f.height(), 3u);
  EXPECT_EQ(cell(f, "high", 2), 9);
}

TEST(FoldAppend, IntegerVolumeSkipsMissingCells) {
  DataFrame f = five_minute_frame();
  f.set_column("volume", Column::i64(RowVec<std::int64_t>{10, 20}));
  // Builds an int64 volume cell that may be missing; v is still stored behind it, so reading it by
  // mistake would show in the sum.
  auto int_bar = [](std::int64_t t, std::int64_t v, bool present) {
    DataFrame d = bar(t, {1, 2, 0.5, 1, 0});
    d.set_column("volume", Column::i64_with(RowVec<std::int64_t>{v},
                                            Validity::from_fn(1, [&](std::size_t) { return present; })));
    return d;
  };
  TfState tf = state();
  // The period opens with a missing volume, which the row takes over as missing. Then 7 replaces
  // the gap, the missing 99 is passed over and 5 is added, giving 12.
  fold_append(f, tf, int_bar(at(10, 10), 0, false), no_resume);
  EXPECT_FALSE(f.column("volume").is_valid(2));
  fold_append(f, tf, int_bar(at(10, 11), 7, true), no_resume);
  fold_append(f, tf, int_bar(at(10, 12), 99, false), no_resume);
  fold_append(f, tf, int_bar(at(10, 13), 5, true), no_resume);
  ASSERT_TRUE(f.column("volume").is_valid(2));
  EXPECT_EQ(f.column("volume").get_i64(2), 12);
}

TEST(FoldAppend, RefusalsChangeNothing) {
  struct Case {
    const char* what;
    DataFrame rows;
    ErrorKind kind;
    std::string text;
  };
  const std::string order =
      "cannot append an out-of-order bar to a time_frame DataFrame (its timestamp precedes the forming period's "
      "latest bar); handle late / re-ordered feed data before folding so the OHLCV stays monotonic";
  DataFrame float_vol = bar(at(10, 13), {1, 2, 0.5, 1, 3});
  DataFrame range_rows = bar(at(10, 13), {1, 2, 0.5, 1, 3}).slice_data(0, 1);
  // Rebuilding from names and columns alone drops the datetime index.
  range_rows = DataFrame(range_rows.names(), range_rows.columns());
  DataFrame f32_high = bar(at(10, 13), {1, 2, 0.5, 1, 3});
  f32_high.set_column("high", Column::f32(RowVec<float>{2}));
  // The first four inputs also carry a float64 volume that does not fit the int64 column, yet they
  // fail on time, so the index is checked before the dtypes. The last has two unsuitable columns,
  // and "high" is reported because it comes first.
  const Case cases[] = {
      {"range index", range_rows, ErrorKind::Value, "append to a time_frame DataFrame requires a DatetimeIndex"},
      {"NaT", ohlcv({at(10, 13), pelmo::core::NaT}, {{1, 2, 0.5, 1, 3}, {1, 2, 0.5, 1, 3}}), ErrorKind::Value,
       "cannot append a NaT-timestamped bar to a time_frame DataFrame; a missing instant has no period (drop it or "
       "supply a real timestamp)"},
      {"before the last raw bar", bar(at(10, 11), {1, 2, 0.5, 1, 3}), ErrorKind::Value, order},
      {"out of order inside the batch", ohlcv({at(10, 14), at(10, 13)}, {{1, 2, 0.5, 1, 3}, {1, 2, 0.5, 1, 3}}),
       ErrorKind::Value, order},
      {"float onto int", float_vol, ErrorKind::Type, "cannot append a float64 column onto a int64 column"},
      {"max of float32", f32_high, ErrorKind::Type, "cannot append a float32 column onto a float64 column"},
  };
  for (const Case& c : cases) {
    DataFrame f = five_minute_frame();
    f.set_column("volume", Column::i64(RowVec<std::int64_t>{10, 20}));
    TfState tf = state();
    DataFrame b = bar(at(10, 12), {1, 2, 0.5, 1, 3});
    b.set_column("volume", Column::i64(RowVec<std::int64_t>{3}));
    // Puts a raw bar at 10:12 into an open period, so the cases meet a state that has a base and
    // key to lose, and 10:11 is too early.
    fold_append(f, tf, b, no_resume);
    // The snapshots are taken after the setup bar and before the refused call, so they hold
    // exactly what must survive it.
    const DataFrame before = f;
    const TfState before_tf = tf;
    SCOPED_TRACE(c.what);
    expect_error([&] { fold_append(f, tf, c.rows, no_resume); }, c.kind, c.text);
    expect_same_frame(f, before);
    expect_same_state(tf, before_tf);
  }
}

// Both sides are float32, so the dtypes agree; what fails is Max on that dtype. The 10:10 bar
// would open a new row with nothing to combine, and it is refused all the same, before the frame
// could hold a period that no later bar can update.
TEST(FoldAppend, AggregatorMustSuitTheDtype) {
  DataFrame f = five_minute_frame();
  f.set_column("high", Column::f32(RowVec<float>{2, 3}));
  DataFrame b = bar(at(10, 10), {1, 2, 0.5, 1, 3});
  b.set_column("high", Column::f32(RowVec<float>{2}));
  TfState tf = state();
  const DataFrame before = f;
  expect_error([&] { fold_append(f, tf, b, no_resume); }, ErrorKind::Type, "cannot max a float32 column");
  expect_same_frame(f, before);
}

TEST(FoldAppend, EmptyBatchChangesNothing) {
  DataFrame f = five_minute_frame();
  TfState tf = state();
  // An empty batch is accepted without error, unlike in Cumulator, and leaves the state without a
  // base, so the last row still counts as closed.
  fold_append(f, tf, ohlcv({}, {}), no_resume);
  EXPECT_EQ(f.height(), 2u);
  EXPECT_FALSE(tf.base);
}

// ---- Cached columns ---------------------------------------------------------------

TEST(FoldAppend, ClosingRowIsCommittedFromTheSavedState) {
  DataFrame f = five_minute_frame();
  TfState tf = state();
  fold_append(f, tf, bar(at(10, 10), {10, 11, 9, 10.5, 100}), no_resume);
  // Refreshed while forming: the forming row covered, states stop before it.
  add_cached(f, "ema:3", 1.0, RowVec<double>{1.0}, 3, 2);
  // This column has a record without a state, so there is nothing to continue and the function is
  // not asked about it.
  add_cached(f, "ma:3", 1.0, std::nullopt, 3, 2);
  add_cached(f, "odd", 1.0, RowVec<double>{5.0}, 3, 2);
  // The fold changes row 2, so every cached column's coverage falls back to 2 while the states,
  // which stop before that row, are kept.
  fold_append(f, tf, bar(at(10, 12), {12, 13, 9.5, 12.5, 50}), no_resume);
  EXPECT_EQ(f.computed().at("ema:3").rows_covered, 2u);  // forming row stale, state kept
  EXPECT_EQ(*f.computed().at("ema:3").resume_state, RowVec<double>{1.0});
  EXPECT_EQ(f.computed().at("ma:3").rows_covered, 2u);

  std::vector<std::string> asked;
  const ContinueFn resume = [&](const DataFrame& frame, std::string_view name, std::span<const double> st,
                                std::size_t start, std::size_t) -> std::optional<Continuation> {
    asked.emplace_back(name);
    // The commit starts at the closing row and runs while the frame still has three rows. It must
    // come before the new row is added and after the last fold into the closing one, or the state
    // would take in the wrong values.
    EXPECT_EQ(start, 2u);
    EXPECT_EQ(frame.height(), 3u);
    if (name != "ema:3") return std::nullopt;
    // The saved state 1.0 plus the closing row's close of 12.5 gives the 13.5 expected below.
    return Continuation{Column::f64(RowVec<double>{st[0] + frame.column("close").get_f64(start)}),
                        RowVec<double>{42.0}};
  };
  fold_append(f, tf, bar(at(10, 15), {20, 21, 19, 20.5, 5}), resume);
  ASSERT_EQ(f.height(), 4u);
  // Sorting leaves the order in which columns are asked open, so the test pins which ones are
  // asked and not when.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"ema:3", "odd"}));  // only columns with a state
  const ComputedMeta& ema = f.computed().at("ema:3");
  EXPECT_EQ(cell(f, "ema:3", 2), 13.5);
  EXPECT_EQ(ema.rows_covered, 3u);
  EXPECT_EQ(*ema.resume_state, RowVec<double>{42.0});
  EXPECT_TRUE(std::isnan(cell(f, "ema:3", 3)));  // the new forming row is stale
  // A state the commit cannot continue is dropped, so the column is recomputed.
  EXPECT_FALSE(f.computed().at("odd").resume_state);
  // Without a state this column cannot move forward at the commit, so row 2 stays uncovered and is
  // left for a later recomputation.
  EXPECT_EQ(f.computed().at("ma:3").rows_covered, 2u);
  EXPECT_FALSE(f.computed().at("ma:3").resume_state);
}

// A frame built with a time frame over one whose period was forming holds
// no raw bars, and its states stand before its last row, which it now holds
// as a closed bar: the bar that opens the next period first steps each
// state over every row from its stand, or drops a state that cannot go on.
TEST(FoldAppend, AStateLeftBehindStepsOverEveryRowFromItsStandBeforeANewRow) {
  DataFrame f = five_minute_frame();
  TfState tf = state();  // no raw bars: the last row is a closed bar
  // Two rows are covered but the state has taken in just row 0. Adding a row now would leave row 1
  // out of the state for good unless it is stepped over first.
  add_cached(f, "ema:3", 1.0, RowVec<double>{1.0}, 2, 1);
  add_cached(f, "odd", 1.0, RowVec<double>{5.0}, 2, 1);
  add_cached(f, "rsi:3", 1.0, RowVec<double>{2.0}, 2, 2);  // stands at the end: nothing to step
  std::vector<std::pair<std::string, std::size_t>> asked;
  const ContinueFn resume = [&](const DataFrame& frame, std::string_view name, std::span<const double> st,
                                std::size_t start, std::size_t) -> std::optional<Continuation> {
    asked.emplace_back(name, start);
    if (name != "ema:3") return std::nullopt;
    // Row 1 closes at 2, so the state 1.0 gives 3.0, which replaces the 1.0 cached there.
    return Continuation{Column::f64(RowVec<double>{st[0] + frame.column("close").get_f64(start)}),
                        RowVec<double>{42.0}};
  };
  fold_append(f, tf, bar(at(10, 10), {20, 21, 19, 20.5, 5}), resume);
  ASSERT_EQ(f.height(), 3u);
  std::sort(asked.begin(), asked.end());
  // Each call starts at row 1, the column's stand. "rsi:3" stands at 2, the end of the closed
  // rows, and is not asked.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::size_t>>{{"ema:3", 1}, {"odd", 1}}));
  const ComputedMeta& ema = f.computed().at("ema:3");
  EXPECT_EQ(cell(f, "ema:3", 1), 3.0);  // stepped over row 1 from the state before it
  // Stand and coverage are now both 2: every closed row is in the state, and the row just added is
  // not.
  EXPECT_EQ(ema.stand, 2u);
  EXPECT_EQ(ema.rows_covered, 2u);
  EXPECT_EQ(*ema.resume_state, RowVec<double>{42.0});
  // A state that cannot take in row 1 would give wrong values from there on, so it is removed,
  // while the one already at the end keeps its 2.0.
  EXPECT_FALSE(f.computed().at("odd").resume_state);
  EXPECT_EQ(*f.computed().at("rsi:3").resume_state, RowVec<double>{2.0});
}

TEST(FoldAppend, CommitOfUnchangedValuesCopiesNothing) {
  DataFrame f = five_minute_frame();
  TfState tf = state();
  fold_append(f, tf, bar(at(10, 10), {10, 11, 9, 10.5, 100}), no_resume);
  // The fill of 7.0 equals the value the continuation will return for the closing row, so
  // committing it changes no bits.
  add_cached(f, "ema:3", 7.0, RowVec<double>{1.0}, 3, 2);
  const Column held = f.column("ema:3");  // a Series read after the last bar
  const ContinueFn resume = [](const DataFrame&, std::string_view, std::span<const double>, std::size_t,
                               std::size_t) -> std::optional<Continuation> {
    return Continuation{Column::f64(RowVec<double>{7.0}), RowVec<double>{2.0}};
  };
  fold_append(f, tf, bar(at(10, 15), {20, 21, 19, 20.5, 5}), resume);
  EXPECT_EQ(f.computed().at("ema:3").rows_covered, 3u);
  // The state moves on to 2.0 even though the column's value did not need writing.
  EXPECT_EQ(*f.computed().at("ema:3").resume_state, RowVec<double>{2.0});
  // Sharing with the earlier reader survives both the commit and the added row. A write of the
  // equal value would have forced a copy of the column.
  EXPECT_TRUE(f.column("ema:3").get_if<pelmo::core::F64Col>()->values.shares_storage_with(
      held.get_if<pelmo::core::F64Col>()->values));
}

TEST(FoldAppend, FailureWhileFoldingRestoresEverything) {
  // The first bar folds in place into the forming row, the next two each
  // close a period; a commit fails at one of its continuations: the call
  // leaves no trace, and a retry folds every bar once.
  const DataFrame rows = ohlcv({at(10, 12), at(10, 15), at(10, 16), at(10, 20)},
                               {{12, 13, 8, 12.5, 50}, {20, 21, 19, 20.5, 5}, {20, 22, 19, 21, 6}, {3, 4, 2, 3, 1}});
  // Two cached columns with states are committed at each of two period ends, when 10:15 and 10:20
  // arrive, which makes four continuations. Each turn of the loop fails at a different one, so
  // both half-done commits and a finished first period have to be undone.
  for (int fail_at : {1, 2, 3, 4}) {
    SCOPED_TRACE(fail_at);
    DataFrame f = five_minute_frame();
    TfState tf = state();
    fold_append(f, tf, bar(at(10, 10), {10, 11, 9, 10.5, 100}), no_resume);
    add_cached(f, "ema:3", 1.0, RowVec<double>{1.0}, 3, 2);
    // An empty state is still a state: the optional is engaged, so this column is asked as well
    // and counts towards the four calls.
    add_cached(f, "tr", 2.0, RowVec<double>{}, 3, 2);
    const DataFrame before = f;
    const TfState before_tf = tf;
    // A reader's copy of a column that the first bar is about to change; it must still read 10.5
    // after the rollback.
    const Column close_before = f.column("close");
    int calls = 0;
    const ContinueFn failing = [&](const DataFrame&, std::string_view, std::span<const double>, std::size_t,
                                   std::size_t) -> std::optional<Continuation> {
      if (++calls == fail_at) throw std::bad_alloc();
      return Continuation{Column::f64(RowVec<double>{5.0}), RowVec<double>{9.0}};
    };
    EXPECT_THROW(fold_append(f, tf, rows, failing), std::bad_alloc);
    expect_same_frame(f, before);
    expect_same_state(tf, before_tf);
    EXPECT_EQ(tf.base->height(), 1u);
    // The 10:12 bar had already raised this high to 13 before the exception, so 11 shows that the
    // in-place fold was undone and not just the added rows.
    EXPECT_EQ(cell(f, "high", 2), 11);
    EXPECT_EQ(cell(f, "ema:3", 2), 1.0);
    EXPECT_EQ(close_before.get_f64(2), 10.5);

    // The retry starts from the restored state. Volume is 100 + 50 = 150 in the first period and 5
    // + 6 = 11 in the second; a bar left over from the failed call would have been counted twice.
    fold_append(f, tf, rows, no_resume);
    ASSERT_EQ(f.height(), 5u);
    EXPECT_EQ(cell(f, "volume", 2), 150);
    EXPECT_EQ(cell(f, "volume", 3), 11);
    // The base has been restarted twice and ends with the 10:20 bar alone.
    EXPECT_EQ(tf.base->height(), 1u);
  }
}

TEST(FoldAppend, ABarSharingTheFramesNamesIsCheckedColumnByColumn) {
  DataFrame f = five_minute_frame();
  TfState tf = state();
  std::vector<Column> cols;
  for (double v : {1.0, 2.0, 0.5, 1.5}) cols.push_back(Column::f64(RowVec<double>{v}));
  // Volume is int64 here, while the frame's own volume column is float64.
  cols.push_back(Column::i64(RowVec<std::int64_t>{3}));
  const DataFrame b = DataFrame::same_schema(f, std::move(cols), Index::datetime(RowVec<std::int64_t>{at(10, 10)}, Tz::utc()));
  // The bar shares the very name list of the frame, so a check that stopped at the names would let
  // the int64 column through.
  ASSERT_TRUE(b.shares_names_with(f));
  expect_error([&] { fold_append(f, tf, b, no_resume); }, ErrorKind::Type,
               "cannot append a int64 column onto a float64 column");
  EXPECT_EQ(f.height(), 2u);
}
