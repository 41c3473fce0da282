// Growing a live frame: the core append or the fold, then the windowed trim.

#include "stream/append.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/tz.h"

namespace pelmo::stream {
namespace {

core::DataFrame counting_frame(std::size_t rows, double from = 0.0) {
  core::RowVec<double> v(rows);
  std::iota(v.begin(), v.end(), from);
  return core::DataFrame({"close"}, {core::Column::f64(std::move(v))});
}

// A cached column "ema:3" (lookback 2) covering every row.
void add_cached(core::DataFrame& f) {
  f.set_column("ema:3", f.column("close"));
  core::ComputedMeta meta;
  meta.resume_state = core::RowVec<double>{1.0};
  meta.lookback = 2;
  meta.rows_covered = f.height();
  meta.stand = f.height();
  f.computed_mut().emplace("ema:3", meta);
}

const time::ContinueFn kNone = [](const core::DataFrame&, std::string_view, std::span<const double>, std::size_t,
                                  std::size_t) -> std::optional<time::Continuation> { return std::nullopt; };

// Marks every cached column current, as a refresh would.
void mark_current(PyDataFrame& f) {
  for (auto& [name, meta] : f.frame.computed_mut()) meta.stepped_to(f.frame.height());
}

TEST(WindowedTrim, CutsToRetainOnceTwiceRetainIsReached) {
  // window 3, margin 0: retain 3. Appends that leave 5 rows cut nothing; the
  // one reaching 6 refreshes, then keeps the last 3.
  PyDataFrame f{WindowPair{3, 3}, std::nullopt, counting_frame(3)};
  f.range_origin = true;
  add_cached(f.frame);
  int refreshes = 0;
  const RefreshAll refresh = [&](PyDataFrame& g) {
    ++refreshes;
    EXPECT_EQ(g.physical_height(), 6u);  // before the cut
    mark_current(g);
  };
  append_rows(f, counting_frame(2, 3.0), kNone, refresh);
  EXPECT_EQ(f.physical_height(), 5u);
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(f.frame.has_stale_computed());
  append_rows(f, counting_frame(1, 5.0), kNone, refresh);
  EXPECT_EQ(refreshes, 1);
  ASSERT_EQ(f.physical_height(), 3u);
  EXPECT_EQ(f.frame.column("close").get_f64(0), 3.0);
  EXPECT_EQ(std::get<std::int64_t>(f.frame.index().label_at(0)), 3);
  const core::ComputedMeta& m = f.frame.computed().at("ema:3");
  EXPECT_EQ(m.rows_covered, 3u);
  EXPECT_EQ(m.rows_cut, 3u);
  EXPECT_FALSE(f.frame.has_stale_computed());
  // The cut range index keeps numbering the rows.
  EXPECT_TRUE(f.numbers_rows());
  append_rows(f, counting_frame(1, 6.0), kNone, refresh);
  EXPECT_EQ(std::get<std::int64_t>(f.frame.index().label_at(3)), 6);
}

TEST(WindowedTrim, ALookbackLongerThanRetainBecomesAPlainColumn) {
  PyDataFrame f{WindowPair{1, 1}, std::nullopt, counting_frame(1)};
  add_cached(f.frame);  // lookback 2 > retain 1
  append_rows(f, counting_frame(1, 1.0), kNone, mark_current);
  EXPECT_EQ(f.physical_height(), 1u);
  EXPECT_FALSE(f.frame.is_computed("ema:3"));
  EXPECT_TRUE(f.frame.has_column("ema:3"));
}

// A refresh failing at the trim undoes the append: rows, labels and records
// as before the call, for a frame that a half-done refresh also wrote to.
TEST(WindowedTrim, FailingRefreshUndoesTheAppend) {
  PyDataFrame f{WindowPair{2, 2}, std::nullopt, counting_frame(2)};
  add_cached(f.frame);
  const core::DataFrame before = f.frame;
  const RefreshAll failing = [](PyDataFrame& g) {
    mark_current(g);
    g.frame.set_column("close", core::Column::f64(core::RowVec<double>(g.frame.height(), -1.0)));
    throw PelmoError::value("cannot refresh");
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(append_rows(f, counting_frame(2, 2.0), kNone, failing), PelmoError);
    EXPECT_EQ(f.physical_height(), 2u);
    EXPECT_TRUE(f.frame.column("close").equals(before.column("close")));
    EXPECT_TRUE(f.frame.index() == before.index());
    EXPECT_EQ(f.frame.computed().at("ema:3").rows_covered, 2u);
  }
  // An append that reaches no trim needs no refresh; the next one that does
  // refreshes and cuts.
  append_rows(f, counting_frame(1, 2.0), kNone, failing);
  EXPECT_EQ(f.physical_height(), 3u);
  append_rows(f, counting_frame(1, 3.0), kNone, mark_current);
  EXPECT_EQ(f.physical_height(), 2u);
  EXPECT_EQ(f.frame.column("close").get_f64(0), 2.0);
  EXPECT_EQ(f.frame.column("close").get_f64(1), 3.0);
}

TEST(WindowedTrim, DueWithoutOverflow) {
  struct Case {
    std::optional<WindowPair> window;
    std::size_t rows;
    bool due;
  };
  constexpr std::size_t kBig = std::numeric_limits<std::size_t>::max() / 2 + 1;  // 2 x kBig overflows
  const Case cases[] = {
      {std::nullopt, 100, false}, {WindowPair{3, 3}, 5, false}, {WindowPair{3, 3}, 6, true},
      {WindowPair{1, 4}, 7, false}, {WindowPair{1, 4}, 8, true}, {WindowPair{1, kBig}, 8, false},
  };
  for (const Case& c : cases) {
    PyDataFrame f{c.window, std::nullopt, counting_frame(c.rows)};
    EXPECT_EQ(trim_due(f), c.due) << c.rows;
  }
}

// A time-frame frame keeps its forming period besides its `retain` closed
// rows, so that the closing of that period still has the row before it; the
// period is not counted for the trim either.
TEST(WindowedTrim, ATimeFrameFrameKeepsItsFormingPeriodBesides) {
  constexpr std::int64_t kMinute = 60'000'000'000;
  const auto frame = [](std::size_t rows) {
    core::RowVec<std::int64_t> ts(rows);
    for (std::size_t i = 0; i < rows; ++i) ts[i] = static_cast<std::int64_t>(i) * 5 * kMinute;
    core::DataFrame f = counting_frame(rows);
    return core::DataFrame({"close"}, {f.column("close")}, core::Index::datetime(std::move(ts), core::Tz::utc()));
  };
  PyDataFrame f{WindowPair{1, 1}, time::TfState{{}, {}, time::AggSpec::ohlcv(), *time::TimeFrame::from_label("5m")},
                frame(1)};
  const auto feed = [&](std::int64_t minute) {
    const core::RowCell cell[1] = {core::RowCell{static_cast<double>(minute)}};
    append_bar(f, cell, core::RowLabel{minute * kMinute}, kNone, mark_current);
  };
  struct Step {
    std::int64_t minute;
    std::size_t rows;    // after the bar
    double first_close;  // of the first row kept
  };
  // Bars of new periods open rows; bars of the forming one fold into it.
  const Step steps[] = {{5, 2, 0.0}, {6, 2, 0.0}, {10, 2, 6.0}, {11, 2, 6.0}, {15, 2, 11.0}};
  for (const Step& s : steps) {
    feed(s.minute);
    ASSERT_EQ(f.physical_height(), s.rows) << s.minute;
    EXPECT_EQ(f.frame.column("close").get_f64(0), s.first_close) << s.minute;
  }
  EXPECT_FALSE(trim_due(f));
  // Without a forming period the same frame holds `retain` rows.
  f.tf->base.reset();
  EXPECT_TRUE(trim_due(f));
}

TEST(AppendRows, NewColumnsAreRefusedByName) {
  const core::DataFrame f = counting_frame(2);
  require_no_new_columns(f.name_map(), std::vector<std::string>{"close"});
  try {
    require_no_new_columns(f.name_map(), std::vector<std::string>{"close", "x\"y"});
    ADD_FAILURE();
  } catch (const PelmoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Value);
    EXPECT_EQ(e.text(),
              "append: column \"x\\\"y\" is not in the target frame \xe2\x80\x94 appended rows must not introduce a new "
              "column (a missing column is NaN-padded; an extra one is rejected so data is never silently dropped)");
  }
}

TEST(AppendRows, RefusedAppendChangesNothing) {
  PyDataFrame f{std::nullopt, std::nullopt, counting_frame(2)};
  core::DataFrame ints({"close"}, {core::Column::i64(core::RowVec<std::int64_t>{1})});
  try {
    append_rows(f, ints, kNone, {});
    ADD_FAILURE();
  } catch (const PelmoError& e) {
    EXPECT_EQ(e.text(), "cannot append a int64 column onto a float64 column");
  }
  EXPECT_EQ(f.physical_height(), 2u);
}

// A bar given by cells grows a windowed frame exactly as its one-row frame
// does, through the trim and its undo.
TEST(AppendBar, WindowedFrameAsWithItsOneRowFrame) {
  const RefreshAll refresh = mark_current;
  PyDataFrame by_bar{WindowPair{2, 3}, std::nullopt, counting_frame(3)};
  by_bar.range_origin = true;
  add_cached(by_bar.frame);
  PyDataFrame by_rows = by_bar;
  for (int i = 0; i < 9; ++i) {
    const core::RowCell cell[1] = {core::RowCell{10.0 + i}};
    append_rows(by_rows, by_rows.frame.row_frame(cell, core::RowLabel{}), kNone, refresh);
    append_bar(by_bar, cell, core::RowLabel{}, kNone, refresh);
    ASSERT_TRUE(by_bar.frame.equals(by_rows.frame)) << i;
    EXPECT_TRUE(by_bar.frame.index() == by_rows.frame.index()) << i;
    EXPECT_EQ(by_bar.frame.computed(), by_rows.frame.computed()) << i;
  }
  // A refresh failing at the trim leaves the frame as it was.
  const RefreshAll failing = [](PyDataFrame&) { throw PelmoError::value("cannot refresh"); };
  const core::RowCell cell[1] = {core::RowCell{1.0}};
  while (by_bar.physical_height() + 1 < 2 * 3) append_bar(by_bar, cell, core::RowLabel{}, kNone, failing);
  const core::DataFrame before = by_bar.frame;
  EXPECT_THROW(append_bar(by_bar, cell, core::RowLabel{}, kNone, failing), PelmoError);
  EXPECT_TRUE(by_bar.frame.equals(before));
  EXPECT_TRUE(by_bar.frame.index() == before.index());
  EXPECT_EQ(by_bar.frame.computed(), before.computed());
}

// A refused bar leaves the frame unchanged (its label is held already).
TEST(AppendBar, RefusedBarChangesNothing) {
  core::DataFrame frame({"close"}, {core::Column::f64(core::RowVec<double>{1, 2})},
                        core::Index::ints(core::RowVec<std::int64_t>{7, 9}));
  PyDataFrame f{std::nullopt, std::nullopt, frame};
  const core::RowCell cell[1] = {core::RowCell{3.0}};
  EXPECT_THROW(append_bar(f, cell, core::RowLabel{std::int64_t{7}}, kNone, {}), PelmoError);
  EXPECT_TRUE(f.frame.equals(frame));
  append_bar(f, cell, core::RowLabel{std::int64_t{8}}, kNone, {});
  EXPECT_EQ(f.physical_height(), 3u);
}

}  // namespace
}  // namespace pelmo::stream
