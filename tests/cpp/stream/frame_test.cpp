// The frame record: row counts of windowed and unbounded frames, the visible
// view, readiness, the stale guard and the construction steps.

#include "stream/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "core/dtype.h"
#include "core/error.h"
#include "frame_test_util.h"

namespace pelmo::stream {
namespace {

// A frame of one float column "close" = 0, 1, ..., rows - 1.
core::DataFrame counting_frame(std::size_t rows) {
  // Each value equals its row number, so a single cell read after a slice or trim tells which
  // original row ended up there.
  core::RowVec<double> v(rows);
  std::iota(v.begin(), v.end(), 0.0);
  return core::DataFrame({"close"}, {core::Column::f64(std::move(v))});
}

// The same frame with a cached column "ema:3" whose record covers `covered` rows.
core::DataFrame with_cached(std::size_t rows, std::size_t covered, std::size_t lookback = 2) {
  core::DataFrame f = counting_frame(rows);
  // The column holds the values of "close", not a real average. The tests that use it look at the
  // record's coverage and lookback, so the numbers in the column don't matter.
  f.set_column("ema:3", f.column("close"));
  core::ComputedMeta meta;
  meta.resume_state = core::RowVec<double>{1.0};
  meta.lookback = lookback;
  // Coverage is set independently of the row count: covered == rows gives a current column, a
  // smaller value gives one that lags behind the frame.
  meta.rows_covered = covered;
  meta.stand = covered;
  f.computed_mut().emplace("ema:3", meta);
  return f;
}

// Fills the record directly instead of going through apply_window, so nothing is trimmed and the
// frame may hold fewer or more rows than `retain`.
PyDataFrame windowed(std::size_t rows, std::size_t visible, std::size_t retain) {
  return PyDataFrame{WindowPair{visible, retain}, std::nullopt, counting_frame(rows)};
}

double cell(const core::DataFrame& f, std::size_t row) { return f.column("close").get_f64(row); }

using frame_test::error_text;

// In a windowed frame the visible length is min(rows, visible), the start is rows minus that
// length, and readiness needs rows >= retain. With {3, 7} and 5 rows this gives length 3, start 2
// and not ready; at 7 rows the start is 4 and the frame is ready. An unbounded frame shows all its
// rows and is ready even when empty.
TEST(FrameRows, CountsOfUnboundedAndWindowedFrames) {
  struct Case {
    std::size_t rows;
    std::optional<WindowPair> window;
    std::size_t len, start;
    bool ready;
  };
  const Case cases[] = {
      {5, std::nullopt, 5, 0, true},
      {0, std::nullopt, 0, 0, true},
      {2, WindowPair{3, 7}, 2, 0, false},  // fewer rows than shown: all visible
      {5, WindowPair{3, 7}, 3, 2, false},
      {7, WindowPair{3, 7}, 3, 4, true},
      {13, WindowPair{3, 7}, 3, 10, true},
      {0, WindowPair{1, 1}, 0, 0, false},
      {1, WindowPair{1, 1}, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rows " << c.rows << " windowed " << c.window.has_value());
    const PyDataFrame df{c.window, std::nullopt, counting_frame(c.rows)};
    EXPECT_EQ(df.physical_height(), c.rows);
    EXPECT_EQ(df.visible_len(), c.len);
    EXPECT_EQ(df.visible_start(), c.start);
    EXPECT_EQ(df.is_ready(), c.ready);
    const VisibleFrame view = df.visible_frame();
    ASSERT_EQ(view->height(), c.len);
    // An empty view has no cell to read, and c.len - 1 would wrap around on an unsigned zero.
    if (c.len > 0) {
      EXPECT_EQ(cell(*view, 0), static_cast<double>(c.start));
      EXPECT_EQ(cell(*view, c.len - 1), static_cast<double>(c.rows - 1));
    }
  }
}

TEST(FrameRows, UnboundedViewIsTheFrameItself) {
  const PyDataFrame df{std::nullopt, std::nullopt, counting_frame(4)};
  const VisibleFrame view = df.visible_frame();
  EXPECT_TRUE(view.is_whole());
  // Compares addresses, not contents: without a window the view must refer to the record's own
  // frame rather than a slice or copy of it.
  EXPECT_EQ(&*view, &df.frame);

  const PyDataFrame w = windowed(4, 2, 3);
  const VisibleFrame wview = w.visible_frame();
  EXPECT_FALSE(wview.is_whole());
  EXPECT_NE(&*wview, &w.frame);
}

// A windowed view carries its own slice, so a pointer to that slice kept across a move would go on
// referring to the moved-from object. The unbounded view has the opposite duty: it must keep
// pointing at the record's frame after the move.
TEST(FrameRows, MovedViewStillPointsAtItsRows) {
  const PyDataFrame w = windowed(6, 2, 4);
  VisibleFrame a = w.visible_frame();
  // Taken before the move, because afterwards `a` is moved from and should not be dereferenced.
  const core::DataFrame* before = &*a;
  VisibleFrame b(std::move(a));
  EXPECT_NE(&*b, before);  // the slice moved with the view
  // Six rows with two visible start at row 4, hence the value 4.0.
  EXPECT_EQ(cell(*b, 0), 4.0);

  const PyDataFrame u{std::nullopt, std::nullopt, counting_frame(3)};
  VisibleFrame c = u.visible_frame();
  VisibleFrame d(std::move(c));
  EXPECT_EQ(&*d, &u.frame);
}

// Five rows with three visible hide the first two. The record is restated relative to the view:
// coverage drops from 5 to 3, and the 2 hidden rows are recorded as cut.
TEST(FrameRows, WindowedViewRebasesCachedRecords) {
  PyDataFrame df{WindowPair{3, 5}, std::nullopt, with_cached(5, 5)};
  const VisibleFrame view = df.visible_frame();
  ASSERT_TRUE(view->is_computed("ema:3"));
  const auto& meta = view->computed().at("ema:3");
  EXPECT_EQ(meta.rows_covered, 3u);
  EXPECT_EQ(meta.rows_cut, 2u);
}

// A cached column is stale when its record covers fewer rows than the frame holds, such as 3 of 4.
// One such column is enough to refuse the frame, and a frame without records passes.
TEST(StaleGuard, RefusesAnyStaleCachedColumn) {
  const std::string stale(kStaleMessage);
  struct Case {
    const char* what;
    core::DataFrame frame;
    bool fails;
  };
  const Case cases[] = {
      {"no cached columns", counting_frame(4), false},
      {"cached and current", with_cached(4, 4), false},
      {"cached and stale", with_cached(4, 3), true},
      {"stale record, nothing else read", with_cached(4, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PyDataFrame df{std::nullopt, std::nullopt, c.frame};
    EXPECT_EQ(error_text([&] { df.require_fresh(); }), c.fails ? stale : "<no error>");
  }
}

TEST(StaleGuard, CountsPhysicalRowsNotVisibleOnes) {
  // Only the hidden margin is behind, the visible rows are covered: still stale.
  PyDataFrame df{WindowPair{2, 4}, std::nullopt, with_cached(4, 3)};
  EXPECT_THROW(df.require_fresh(), PelmoError);
  // The guard leaves the frame as it was.
  EXPECT_EQ(df.frame.computed().at("ema:3").rows_covered, 3u);
}

TEST(StaleGuard, FreshAfterAppendWithoutCachedColumns) {
  PyDataFrame df{std::nullopt, std::nullopt, counting_frame(3)};
  df.frame.append(counting_frame(2));
  EXPECT_NO_THROW(df.require_fresh());

  PyDataFrame cached{std::nullopt, std::nullopt, with_cached(3, 3)};
  // Appending adds a row but does not advance the record, which now covers 3 rows of 4. The
  // uncached frame above has no record that could fall behind, so the same operation leaves it
  // fresh.
  cached.frame.append(counting_frame(1));
  EXPECT_THROW(cached.require_fresh(), PelmoError);
}

// Names are compared exactly, so "a" and "A" count as different columns. In {"a", "b", "b", "a"}
// the second "b" is met before the second "a", which is why the message names "b".
TEST(ColumnList, EmptyAndRepeatedNamesAreRefused) {
  struct Case {
    std::vector<std::string> names;
    const char* error;
  };
  const Case cases[] = {
      {{}, "columns must not be empty"},
      {{"b", "a", "b"}, "duplicate column \"b\" in columns"},
      {{"a", "b", "b", "a"}, "duplicate column \"b\" in columns"},  // the first repeat in list order
      {{"a", "A"}, "<no error>"},
      {{"close"}, "<no error>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { check_column_list(c.names); }), c.error);
  }
}

// An explicit count is taken as it is; a list of directives gives the largest lookback among them.
// "ma:50" needs 49 rows before its first full value, and that outweighs "atr:14". An empty list
// needs no margin and gives 0.
TEST(LookbackMargin, CountOrLargestWarmUp) {
  using LB = LookbackBound;
  EXPECT_EQ(lookback_margin(LB{LB::Count{7}}), 7u);
  EXPECT_EQ(lookback_margin(LB{LB::Directives{{"atr:14", "ma:50"}}}), 49u);
  EXPECT_EQ(lookback_margin(LB{LB::Directives{{}}}), 0u);
  // A bare name that is no command, and a text that does not parse.
  EXPECT_THROW(lookback_margin(LB{LB::Directives{{"ma:5", "ma50"}}}), PelmoError);
  EXPECT_THROW(lookback_margin(LB{LB::Directives{{"ma:("}}}), PelmoError);
}

// The retained row count is the window plus the lookback margin: 3 + 2 = 5, or 1 + 49 = 50 for
// "ma:50". Rows are cut only when the frame holds more than that, so 4 rows stay 4. A zero window
// is reported ahead of a missing bound and ahead of a bad directive in the bound.
TEST(ApplyWindow, ChecksInOrderAndTrimsToRetain) {
  using LB = LookbackBound;
  const std::optional<LB> none;
  const std::string needs_bound =
      "a windowed frame needs its lookback bound \xe2\x80\x94 pass max_lookback= (an int, or a list of indicator "
      "directives to derive it from)";
  struct Case {
    std::size_t rows;
    std::optional<std::uint64_t> window;
    std::optional<LB> bound;
    std::string error;
    std::optional<WindowPair> pair;
    std::size_t height_after;
  };
  const Case cases[] = {
      {10, std::nullopt, none, "", std::nullopt, 10},
      {10, 0, none, "window must be a positive integer", std::nullopt, 10},
      {10, 0, LB{LB::Directives{{"ma50"}}}, "window must be a positive integer", std::nullopt, 10},
      {10, 3, none, needs_bound, std::nullopt, 10},
      {10, std::nullopt, LB{LB::Count{5}}, "max_lookback only applies to a windowed frame \xe2\x80\x94 pass window=",
       std::nullopt, 10},
      {10, 3, LB{LB::Count{2}}, "", WindowPair{3, 5}, 5},
      {4, 3, LB{LB::Count{2}}, "", WindowPair{3, 5}, 4},
      {5, 3, LB{LB::Count{2}}, "", WindowPair{3, 5}, 5},
      {10, 3, LB{LB::Directives{{}}}, "", WindowPair{3, 3}, 3},
      {100, 1, LB{LB::Directives{{"ma:50"}}}, "", WindowPair{1, 50}, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rows " << c.rows << " expecting '" << c.error << "'");
    core::DataFrame f = counting_frame(c.rows);
    if (!c.error.empty()) {
      EXPECT_EQ(error_text([&] { apply_window(f, c.window, c.bound); }), c.error);
      // A refused call must leave the frame untrimmed, so checking comes before cutting.
      EXPECT_EQ(f.height(), c.rows);
      continue;
    }
    // The returned pair keeps the full retain count even if the frame is still shorter, as with 4
    // rows and {3, 5}; it is a limit, not the current height.
    EXPECT_EQ(apply_window(f, c.window, c.bound), c.pair);
    ASSERT_EQ(f.height(), c.height_after);
    EXPECT_EQ(cell(f, c.height_after - 1), static_cast<double>(c.rows - 1));  // the last rows are kept
  }
}

// The sum of window and margin must fit in 64 bits. With big the largest value, big + 1 and 2 +
// (big - 1) overflow and are refused, while big + 0 and 1 + (big - 1) land exactly on big and
// pass. None of the accepted limits is below 3 rows, so the one frame serves all four calls.
TEST(ApplyWindow, RowsKeptBeyondSixtyFourBitsAreRefused) {
  using LB = LookbackBound;
  core::DataFrame f = counting_frame(3);
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THROW(apply_window(f, big, LB{LB::Count{1}}), PelmoError);
  EXPECT_THROW(apply_window(f, 2, LB{LB::Count{big - 1}}), PelmoError);
  EXPECT_EQ(apply_window(f, big, LB{LB::Count{0}}), (WindowPair{big, big}));
  EXPECT_EQ(apply_window(f, 1, LB{LB::Count{big - 1}}), (WindowPair{1, big}));
  EXPECT_EQ(f.height(), 3u);
}

// Both calls keep 2 + 1 = 3 of 10 rows. A lookback of 2 fits in them, so the record survives with
// its coverage restated from 10 to 3. A lookback of 4 does not fit, so the record goes while the
// column's values stay.
TEST(ApplyWindow, TrimDropsRecordsWhoseWarmUpNoLongerFits) {
  using LB = LookbackBound;
  core::DataFrame f = with_cached(10, 10, /*lookback=*/2);
  apply_window(f, 2, LB{LB::Count{1}});
  ASSERT_EQ(f.height(), 3u);
  EXPECT_TRUE(f.is_computed("ema:3"));
  EXPECT_EQ(f.computed().at("ema:3").rows_covered, 3u);

  core::DataFrame g = with_cached(10, 10, /*lookback=*/4);
  apply_window(g, 2, LB{LB::Count{1}});
  EXPECT_FALSE(g.is_computed("ema:3"));
  EXPECT_TRUE(g.has_column("ema:3"));  // kept as a plain column
}

core::DataFrame with_datetime_index(core::RowVec<std::int64_t> labels) {
  // The length has to be read before `labels` is moved into the index below.
  const std::size_t n = labels.size();
  core::DataFrame f = counting_frame(n);
  return core::DataFrame({"close"}, {f.column("close")}, core::Index::datetime(std::move(labels), core::Tz::utc()));
}

// The checks run in the order index kind, NaT, sorting. An integer index is refused although it is
// sorted, and an empty datetime index passes.
TEST(TimeFrameIndex, DatetimeSortedWithoutNaT) {
  const std::string not_datetime =
      "time_frame requires a DatetimeIndex (build one with to_datetime(df[col]) then df.set_index(col))";
  const std::string nat =
      "time_frame requires a DatetimeIndex without NaT; drop or fill the missing index timestamps first";
  const std::string unsorted =
      "time_frame requires a monotonic (time-sorted) DatetimeIndex; sort the bars by time first";
  EXPECT_EQ(error_text([&] { check_time_frame_index(counting_frame(3)); }), not_datetime);
  const core::DataFrame ints({"close"}, {core::Column::f64({1.0, 2.0})}, core::Index::ints({1, 2}));
  EXPECT_EQ(error_text([&] { check_time_frame_index(ints); }), not_datetime);
  struct Case {
    core::RowVec<std::int64_t> labels;
    std::string error;
  };
  const Case cases[] = {
      {{}, "<no error>"},
      {{5}, "<no error>"},
      {{1, 2, 2, 3}, "<no error>"},  // equal neighbours pass
      {{1, 3, 2}, unsorted},
      {{1, core::NaT, 3}, nat},
      {{core::NaT}, nat},
      {{3, 2, core::NaT}, nat},  // NaT is looked for first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { check_time_frame_index(with_datetime_index(c.labels)); }), c.error);
  }
}

TEST(NarrowTfState, KeepsAggregatorsNarrowsRawBarsClearsKey) {
  const auto tf = *time::TimeFrame::from_label("5m");
  core::DataFrame base({"open", "close"}, {core::Column::f64({1.0}), core::Column::f64({2.0})},
                       core::Index::datetime({60'000'000'000}, core::Tz::utc()));
  time::AggSpec aggs = time::AggSpec::ohlcv();
  // An override set on top of the preset, so that narrowing has a per-column choice to carry over.
  aggs.overrides["close"] = time::Agg::First;
  const time::TfState source{123, base, aggs, tf};

  const std::vector<std::string> close{"close"};
  const time::TfState out = narrow_tf_state(source, close);
  // The source was built with the key 123, and narrowing must not pass it on.
  EXPECT_FALSE(out.forming_key.has_value());
  ASSERT_TRUE(out.base.has_value());
  EXPECT_EQ(out.base->names(), close);
  EXPECT_EQ(out.base->index(), base.index());
  EXPECT_EQ(out.aggs.agg_for("close"), time::Agg::First);
  EXPECT_EQ(out.tf, tf);

  const std::vector<std::string> missing{"close", "volume"};
  // The first name exists in the raw bars and the second does not; a missing name is an error
  // rather than being skipped.
  EXPECT_EQ(error_text([&] { narrow_tf_state(source, missing); }), "column \"volume\" not found");

  const time::TfState no_bars{std::nullopt, std::nullopt, aggs, tf};
  // Without raw bars there is nothing to narrow, so the same list that failed above is accepted
  // and the base stays empty.
  EXPECT_FALSE(narrow_tf_state(no_bars, missing).base.has_value());
}

TEST(VisibleReads, ColumnViewReadsTheFrameRowsWithoutCopying) {
  core::RowVec<std::int32_t> ints{1, 2, 3, 4, 5, 6};
  core::DataFrame f({"close", "flag", "n", "s"},
                    {core::Column::f64(core::RowVec<double>{0, 1, 2, 3, 4, 5}),
                     core::Column::bool_with(core::RowVec<std::uint8_t>{1, 0, 1, 0, 1, 1},
                                             core::Validity::from_valid_iter(6, std::vector<std::uint8_t>{1, 1, 1, 1, 0, 1})),
                     core::Column::i32(ints), core::Column::str_with({"a", "b", "c", "d", "e", "f"}, core::Validity())});
  // Row bounds are half-open. The bool column has its null at row 4, inside 2..6, so a view that
  // shifted the values but not the validity would differ from the slice here.
  for (std::size_t c = 0; c < f.width(); ++c) {
    const core::Column view = column_rows_view(f.column_at(c), 2, 6);
    EXPECT_TRUE(view.equals(f.column_at(c).slice(2, 6))) << c;
  }
  const core::Column view = column_rows_view(f.column("close"), 2, 6);
  // Equal contents would not rule out a copy; the view's data must begin two elements into the
  // column's own buffer.
  EXPECT_EQ(view.get_if<core::F64Col>()->values.data(), f.column("close").get_if<core::F64Col>()->values.data() + 2);
  EXPECT_EQ(column_rows_view(f.column("close"), 6, 6).len(), 0u);
}

// With 6 rows and 3 visible, the view reads rows 3 to 5. It must keep those values and labels even
// when the frame later grows or is written to.
TEST(VisibleReads, ViewsStayUnchangedThroughWritesAndAppends) {
  PyDataFrame w = windowed(6, 3, 5);
  const core::Column view = w.visible_column(w.frame.column("close"));
  const auto labels = w.visible_index();
  // Deep copies serve as the reference: comparing against something that shares the frame's buffer
  // would miss a write that reached the view as well.
  const core::Column before = view.clone();
  const core::Index labels_before = labels->clone();
  // Growth past any capacity, and a write into a row the view reads.
  for (int i = 0; i < 40; ++i) w.frame.append(counting_frame(1));
  // The height is now 46, so this is 46 - 1 - 40 = 5, the last row the old view reads.
  const std::size_t rows[1] = {w.physical_height() - 1 - 40};
  w.frame.assign_positions(0, rows, core::Column::f64(core::RowVec<double>{-7.0}));
  EXPECT_TRUE(view.equals(before));
  EXPECT_EQ(*labels, labels_before);
  // The visible rows follow the frame; the labels of a range index are
  // made once per window position.
  EXPECT_EQ(w.visible_column(w.frame.column("close")).get_f64(2), 0.0);
  EXPECT_EQ(w.visible_index(), w.visible_index());
  EXPECT_EQ(w.visible_index()->label_at(0), core::Label(std::int64_t{43}));
}

TEST(VisibleReads, DatetimeLabelsAreViewedKeepingTheirZoneAndName) {
  core::Index idx = core::Index::datetime(core::RowVec<std::int64_t>{10, 20, 30, 40}, core::Tz::utc());
  idx.set_name("ts");
  core::DataFrame f({"close"}, {core::Column::f64(core::RowVec<double>{1, 2, 3, 4})}, std::move(idx));
  PyDataFrame w{WindowPair{2, 4}, std::nullopt, std::move(f)};
  const auto labels = w.visible_index();
  // Index equality is checked against an ordinary slice, while the next check compares addresses
  // to show that the labels are read in place, two elements in.
  EXPECT_EQ(*labels, w.frame.index().slice(2, 4));
  EXPECT_EQ(labels->kind().get_if<core::DatetimeLabels>()->labels.data(),
            w.frame.index().kind().get_if<core::DatetimeLabels>()->labels.data() + 2);
  // The view must still answer the sort-order query for its own rows, here 30 and 40.
  EXPECT_TRUE(labels->labels_ascend());
}

}  // namespace
}  // namespace pelmo::stream
