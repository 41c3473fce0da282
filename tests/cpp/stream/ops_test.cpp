// Item assignment and the frame-wide helpers on the frame record: window
// fitting, record bookkeeping of writes, mask checks, comparison, cond
// alignment, the where dtype rule, missing masks, fills and the pair matrix.

#include "stream/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/dtype.h"
#include "core/error.h"
#include "core/stats.h"
#include "frame_test_util.h"

namespace pelmo::stream {
namespace {

using core::Column;
using core::DType;
// Stands for a missing value in the float64 columns here. It compares unequal to itself, so the
// tests look for it with std::isnan or null_count, not with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The three builders take plain values without a validity mask. A missing float is written as NaN,
// while a missing integer needs Column::i64_with and a mask.
Column f64s(std::vector<double> v) { return Column::f64(core::RowVec<double>(v.begin(), v.end())); }
Column i64s(std::vector<std::int64_t> v) { return Column::i64(core::RowVec<std::int64_t>(v.begin(), v.end())); }
Column bools(std::vector<std::uint8_t> v) { return Column::bool_(core::RowVec<std::uint8_t>(v.begin(), v.end())); }

// Reads a column as doubles whatever its dtype, with bools as 0 and 1, so one form of EXPECT_EQ
// serves float, integer and bool results. It hides the dtype, which is why tests that care about
// it check dtype() separately.
std::vector<double> values(const Column& c) {
  const auto v = c.to_f64_vec();
  return {v.begin(), v.end()};
}

// A record as a cached column would carry it after covering `covered` rows. The state is a
// placeholder: these tests look at whether it is present, not at its number. A `covered` below the
// frame height makes the record stale.
core::ComputedMeta record(std::size_t covered) {
  core::ComputedMeta meta;
  meta.resume_state = core::RowVec<double>{1.0};
  meta.lookback = 1;
  meta.rows_covered = covered;
  return meta;
}

// Columns "open", "close" and the cached "ema" (up to date), `rows` rows.
PyDataFrame cached_frame(std::size_t rows, std::optional<WindowPair> window = std::nullopt) {
  // The three columns start at 0, 10 and 100, so a value in an expectation tells which column and
  // row it came from. The "ema" values are not an average of anything; only its record makes the
  // column a cached one.
  std::vector<double> a(rows), b(rows), e(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    a[i] = static_cast<double>(i);
    b[i] = 10.0 + static_cast<double>(i);
    e[i] = 100.0 + static_cast<double>(i);
  }
  core::DataFrame f({"open", "close", "ema"}, {f64s(a), f64s(b), f64s(e)});
  // The record covers the full height, hidden rows included, so the frame starts out up to date
  // and passes the stale check.
  f.computed_mut().emplace("ema", record(rows));
  return PyDataFrame{window, std::nullopt, std::move(f)};
}

using frame_test::error_text;

// A reset record stays in place with its lookback but loses its state and its covered rows, so the
// column counts as cached but has to be computed again. The lookup throws when the record is gone,
// so callers check is_computed first where a write may have removed it.
bool is_reset(const PyDataFrame& f, const std::string& name) {
  const auto& m = f.frame.computed().at(name);
  return m.rows_covered == 0 && !m.resume_state.has_value() && m.lookback == 1;
}

// Covers how a value as long as the visible rows becomes a column of full height, and which dtype
// it gets. The visible count is the first number of the WindowPair, and the hidden rows are those
// in front: 5 rows with 3 visible hide rows 0 and 1.
TEST(FrameAssign, FitToWindow) {
  // 5 rows, 3 visible: 2 hidden rows.
  const PyDataFrame windowed = cached_frame(5, WindowPair{3, 5});
  // A new name: the hidden rows are missing.
  const Column fitted = frame_ops::fit_to_window(windowed, "new", f64s({7, 8, 9}));
  ASSERT_EQ(fitted.len(), 5u);
  EXPECT_FALSE(fitted.is_valid(0));
  EXPECT_FALSE(fitted.is_valid(1));
  EXPECT_EQ(values(fitted)[2], 7.0);
  EXPECT_EQ(values(fitted)[4], 9.0);
  // The value keeps its dtype; hidden integer rows are missing.
  const Column ints = frame_ops::fit_to_window(windowed, "new", i64s({1, 2, 3}));
  // Integers have no NaN, so the two hidden rows are marked through validity and the column need
  // not turn into float64.
  EXPECT_EQ(ints.dtype(), DType::I64);
  EXPECT_EQ(ints.null_count(), 2u);
  // A column the frame has keeps its hidden rows, in a dtype that holds
  // them and the written values: ints over float64 make float64.
  const Column kept = frame_ops::fit_to_window(windowed, "close", f64s({7, 8, 9}));
  // "close" held 10 to 14. Rows 0 and 1 keep 10 and 11, and the three written values replace 12,
  // 13 and 14.
  EXPECT_EQ(values(kept), (std::vector<double>{10, 11, 7, 8, 9}));
  // Halves in the hidden rows make the dtype choice visible: 0.5 and 1.5 would be lost if the
  // column took the integer or bool dtype of the written value.
  PyDataFrame halves = cached_frame(5, WindowPair{3, 5});
  halves.frame.set_column("open", f64s({0.5, 1.5, 2.5, 3.5, 4.5}));
  const Column kept_ints = frame_ops::fit_to_window(halves, "open", i64s({1, 2, 3}));
  EXPECT_EQ(kept_ints.dtype(), DType::F64);
  EXPECT_EQ(values(kept_ints), (std::vector<double>{0.5, 1.5, 1, 2, 3}));
  const Column kept_bools = frame_ops::fit_to_window(halves, "open", bools({1, 0, 1}));
  EXPECT_EQ(values(kept_bools), (std::vector<double>{0.5, 1.5, 1, 0, 1}));
  // A scalar's column fills every row and takes the same dtype.
  EXPECT_EQ(frame_ops::fit_to_window(halves, "open", i64s({4, 4, 4, 4, 4}), true).dtype(), DType::F64);
  // No dtype holds text and numbers: refused, unless the hidden rows hold nothing.
  const Column texts = Column::str_with({"a", "b", "c"}, core::Validity());
  // error_text returns the message of what the call throws, or "<no error>" when it returns
  // normally. The full text is compared, so a change of wording in the message has to be made here
  // too.
  EXPECT_EQ(error_text([&] { frame_ops::fit_to_window(halves, "open", texts); }),
            "cannot write a str column over \"open\" (float64): the frame keeps rows of it that the write does not "
            "reach (behind its window, or the raw bars of its forming period), and no dtype holds both their values "
            "and the written ones \xe2\x80\x94 write the values under a new name, or convert them to float64 first");
  // With NaN in both hidden rows there is no number to preserve. The column can then become str,
  // and its two hidden rows stay missing.
  halves.frame.set_column("open", f64s({kNaN, kNaN, 2.5, 3.5, 4.5}));
  const Column over_nothing = frame_ops::fit_to_window(halves, "open", texts);
  EXPECT_EQ(over_nothing.dtype(), DType::Str);
  EXPECT_EQ(over_nothing.null_count(), 2u);
  // int64 rows that float64 would round are refused as well.
  PyDataFrame big = cached_frame(5, WindowPair{3, 5});
  // 2^53 + 1 is the smallest positive integer a double cannot hold; it would round to 2^53. The
  // value sits in hidden row 0, so writing 1.5 would need float64 and silently change a row the
  // write does not reach. Writing integers keeps int64 and passes.
  big.frame.set_column("open", i64s({(std::int64_t{1} << 53) + 1, 0, 0, 0, 0}));
  EXPECT_NE(error_text([&] { frame_ops::fit_to_window(big, "open", f64s({1.5, 2, 3})); }), "<no error>");
  EXPECT_EQ(frame_ops::fit_to_window(big, "open", i64s({1, 2, 3})).dtype(), DType::I64);
  // A frame without window or time frame: the column takes the value's dtype.
  PyDataFrame plain = cached_frame(5);
  EXPECT_EQ(frame_ops::fit_to_window(plain, "open", i64s({1, 2, 3, 4, 5})).dtype(), DType::I64);
  // The value must match the visible rows, not the full height: five values fit the 5-row frame
  // but not its window of 3.
  EXPECT_EQ(error_text([&] { frame_ops::fit_to_window(windowed, "new", f64s({1, 2, 3, 4, 5})); }),
            "length of values (5) does not match the window length (3)");
  // Nothing hidden: the value is taken as it is, whatever its length (the
  // write checks the height).
  const PyDataFrame all_visible = cached_frame(3, WindowPair{4, 6});
  EXPECT_EQ(frame_ops::fit_to_window(all_visible, "close", f64s({1, 2})).len(), 2u);
}

// Checks what a whole-column write does to the cached columns' records. Values cached from an
// overwritten column no longer follow from it, so the records are reset; adding a new name changes
// no existing input, so they stay.
TEST(FrameAssign, ColumnWriteBookkeeping) {
  struct Case {
    const char* name;
    bool ema_kept;   // the cached column's record is still there
    bool ema_reset;  // ... and reset
  };
  const Case cases[] = {
      {"new", true, false},    // a new name resets nothing
      {"open", true, true},    // an existing plain column resets the others
      {"ema", false, false},   // the cached column itself becomes plain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PyDataFrame f = cached_frame(4);
    // A second cached column shows that the effect reaches records other than the written
    // column's. The column is set before its record is added, so the record describes a column
    // that is there.
    f.frame.set_column("rsi", f.frame.column("close"));
    f.frame.computed_mut().emplace("rsi", record(4));
    frame_ops::write_column(f, c.name, f64s({1, 2, 3, 4}));
    EXPECT_EQ(values(f.frame.column(c.name)), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(f.frame.is_computed("ema"), c.ema_kept);
    // When "ema" itself is written its record is removed, and is_reset would throw on the lookup.
    if (c.ema_kept) {
      EXPECT_EQ(is_reset(f, "ema"), c.ema_reset);
    }
    // "rsi" is another cached column in every case.
    EXPECT_EQ(is_reset(f, "rsi"), std::string(c.name) != "new");
  }
}

// The length must be checked before the records are touched. If they were reset first, a refused
// write would leave unchanged data with its cached state thrown away.
TEST(FrameAssign, ColumnWriteRefusalChangesNothing) {
  PyDataFrame f = cached_frame(4);
  f.frame.set_column("rsi", f.frame.column("close"));
  f.frame.computed_mut().emplace("rsi", record(4));
  EXPECT_EQ(error_text([&] { frame_ops::write_column(f, "open", f64s({1, 2})); }),
            "new column \"open\" has length 2 but frame height is 4");
  EXPECT_EQ(values(f.frame.column("open")), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_FALSE(is_reset(f, "ema"));
  EXPECT_FALSE(is_reset(f, "rsi"));
}

// A frame without columns has no height to match, so the first column sets it: three values give
// three rows and an index of three.
TEST(FrameAssign, WriteIntoFrameWithoutColumns) {
  PyDataFrame f{std::nullopt, std::nullopt, core::DataFrame()};
  frame_ops::write_column(f, "x", f64s({1, 2, 3}));
  EXPECT_EQ(f.physical_height(), 3u);
  EXPECT_EQ(f.frame.index().len(), 3u);
}

TEST(FrameAssign, MaskChecks) {
  const PyDataFrame f = cached_frame(5, WindowPair{3, 5});
  // A row mask is measured against the 3 visible rows. A length of 5 equals the physical height
  // and is still refused.
  EXPECT_EQ(error_text([&] { frame_ops::check_row_mask(f, 5); }), "boolean mask length 5 != frame height 3");
  EXPECT_EQ(error_text([&] { frame_ops::check_row_mask(f, 3); }), "<no error>");

  const Column t = bools({1, 0, 1});
  // The cases are a matching mask, one with too few columns, one as tall as the physical frame
  // instead of the window, and one with columns that are not bool. In the last, int64 comes before
  // float64, so the message names int64.
  struct Case {
    core::DataFrame mask;
    const char* error;
  };
  const Case cases[] = {
      // Names and index are not compared: column j masks column j.
      {core::DataFrame({"a", "b", "c"}, {t, t, t}), "<no error>"},
      {core::DataFrame({"a", "b"}, {t, t}), "df[mask] = v: `mask` must have the same shape as the frame"},
      {core::DataFrame({"a", "b", "c"}, {bools({1, 0, 1, 1, 1}), bools({1, 0, 1, 1, 1}), bools({1, 0, 1, 1, 1})}),
       "df[mask] = v: `mask` must have the same shape as the frame"},
      {core::DataFrame({"a", "b", "c"}, {t, i64s({1, 0, 1}), f64s({1, 0, 1})}),
       "df[mask] = v: `mask` must be a boolean frame, got a int64 column"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { frame_ops::check_cell_mask(f, c.mask); }), c.error);
  }
}

// The second argument is the number of hidden rows, added to each set position to give a physical
// row: set entries 1, 2 and 4 with an offset of 3 become 4, 5 and 7. A mask with nothing set gives
// an empty list.
TEST(FrameAssign, MaskPositionsCountFromTheFirstVisibleRow) {
  const std::vector<std::uint8_t> mask{0, 1, 1, 0, 1};
  const auto p = frame_ops::mask_positions(mask, 3);
  EXPECT_EQ(std::vector<std::size_t>(p.begin(), p.end()), (std::vector<std::size_t>{4, 5, 7}));
  EXPECT_TRUE(frame_ops::mask_positions(std::vector<std::uint8_t>{0, 0}, 0).empty());
}

// A batch of cell writes is applied as a whole or not at all. The window is as large as the frame,
// so row numbers in the writes are also physical rows.
TEST(FrameAssign, CellWritesBuildEverythingFirst) {
  PyDataFrame f = cached_frame(4, WindowPair{4, 6});
  const core::DataFrame before = f.frame;  // a copy shares the buffers
  const std::vector<std::size_t> rows{1, 3};
  // The second write cannot take a text value: nothing is written.
  const frame_ops::CellWrite bad[] = {{0, rows, f64s({-1})},
                                      {1, rows, Column::str_with({"x"}, core::Validity())}};
  EXPECT_NE(error_text([&] { frame_ops::write_cells(f, bad); }), "<no error>");
  EXPECT_EQ(values(f.frame.column("open")), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_FALSE(is_reset(f, "ema"));

  // No write at all: the records stay as they were.
  frame_ops::write_cells(f, {});
  EXPECT_FALSE(is_reset(f, "ema"));

  const frame_ops::CellWrite good[] = {{0, rows, f64s({-1})}};
  frame_ops::write_cells(f, good);
  // Rows 1 and 3 both take the single -1, while rows 0 and 2 keep their values. Because "open"
  // changed, the record of "ema" is reset but remains.
  EXPECT_EQ(values(f.frame.column("open")), (std::vector<double>{0, -1, 2, -1}));
  EXPECT_TRUE(is_reset(f, "ema"));
  // The earlier copy keeps its values.
  EXPECT_EQ(values(before.column("open")), (std::vector<double>{0, 1, 2, 3}));

  // Writing the cached column itself removes its record.
  const frame_ops::CellWrite own[] = {{2, rows, f64s({5})}};
  frame_ops::write_cells(f, own);
  EXPECT_FALSE(f.frame.is_computed("ema"));
}

// A rebuild swaps the column data by position under the same names and index. Columns that were
// cached keep their values as plain columns, since their inputs may have been replaced.
TEST(FrameAssign, RebuildDropsRecordsAndKeepsValues) {
  PyDataFrame f = cached_frame(3);
  f.frame.set_column("x", f64s({1, 2, 3}));
  const auto& idx_before = f.frame.index();
  // The length is copied out before the rebuild, so the later check compares against the old index
  // and does not read through a reference into a frame that has changed.
  const std::size_t len = idx_before.len();
  std::vector<Column> cols = f.frame.columns();
  cols[0] = f64s({9, 9, 9});
  f.rebuild_with(std::move(cols));
  EXPECT_FALSE(f.frame.is_computed("ema"));
  EXPECT_EQ(values(f.frame.column("ema")), (std::vector<double>{100, 101, 102}));
  EXPECT_EQ(values(f.frame.column("open")), (std::vector<double>{9, 9, 9}));
  EXPECT_EQ(f.frame.index().len(), len);
  EXPECT_EQ(f.frame.names(), (std::vector<std::string>{"open", "close", "ema", "x"}));

  // A refused rebuild leaves the frame as it was.
  EXPECT_NE(error_text([&] { f.rebuild_with({f64s({1})}); }), "<no error>");
  EXPECT_EQ(f.frame.width(), 4u);
}

// Comparison works column by column and needs the same names in the same order and an equal index.
// NaN follows the float rule: it is not equal even to itself, so row 1 of "x" gives 0 for Eq and 1
// for Ne.
TEST(FrameHelpers, CompareFrames) {
  const core::DataFrame a({"x", "y"}, {f64s({1, kNaN, 3}), i64s({1, 2, 3})});
  const auto eq = frame_ops::compare_frames(a, a, core::CompareOp::Eq);
  EXPECT_EQ(values(eq[0]), (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(values(eq[1]), (std::vector<double>{1, 1, 1}));
  const auto ne = frame_ops::compare_frames(a, a, core::CompareOp::Ne);
  EXPECT_EQ(values(ne[0]), (std::vector<double>{0, 1, 0}));
  // A missing operand still gives a definite true or false, so the result holds no missing rows.
  EXPECT_EQ(eq[0].null_count(), 0u);

  // The same names in another order are refused, unlike in align_cond, which reorders its
  // condition to fit.
  const core::DataFrame swapped({"y", "x"}, {i64s({1, 2, 3}), f64s({1, kNaN, 3})});
  EXPECT_EQ(error_text([&] { frame_ops::compare_frames(a, swapped, core::CompareOp::Eq); }),
            "cannot compare DataFrames with different columns");
  // The labels are the same and only the index name differs, which is enough for the two indexes
  // to count as different.
  core::Index named = a.index();
  named.set_name("t");
  const core::DataFrame renamed({"x", "y"}, {f64s({1, 2, 3}), i64s({1, 2, 3})}, named);
  EXPECT_EQ(error_text([&] { frame_ops::compare_frames(a, renamed, core::CompareOp::Eq); }),
            "operands have different indexes; pelmo aligns by position, not by label \xe2\x80\x94 reindex or slice "
            "them to a common index first");
  // An equal index that is not the same object is accepted.
  const core::DataFrame other({"x", "y"}, {f64s({1, 5, 3}), i64s({0, 2, 3})});
  EXPECT_EQ(values(frame_ops::compare_frames(a, other, core::CompareOp::Eq)[1]), (std::vector<double>{0, 1, 1}));
}

// The condition is matched by name and put into the frame's column order. In `reordered`, "b" is
// all true and "a" all false, so zeros in column 0 prove that the data moved along with the names.
TEST(FrameHelpers, AlignCond) {
  const core::DataFrame v({"a", "b"}, {f64s({1, 2}), f64s({3, 4})});
  const core::DataFrame reordered({"b", "a"}, {bools({1, 1}), bools({0, 0})});
  const core::DataFrame aligned = frame_ops::align_cond(v, reordered);
  EXPECT_EQ(aligned.names(), v.names());
  EXPECT_EQ(values(aligned.column_at(0)), (std::vector<double>{0, 0}));

  core::Index named = v.index();
  named.set_name("t");
  struct Case {
    core::DataFrame cond;
    const char* error;
  };
  // Each case is wrong in one respect, so the message shows which check caught it: width, height,
  // names, index name, then dtype. In the last, the condition lists int64 "b" first, but the
  // frame's order puts "a" first, so float64 is reported.
  const Case cases[] = {
      {core::DataFrame({"a"}, {bools({1, 1})}), "where/mask: `cond` must have the same shape as the frame"},
      {core::DataFrame({"a", "b"}, {bools({1, 1, 1}), bools({1, 1, 1})}),
       "where/mask: `cond` must have the same shape as the frame"},
      {core::DataFrame({"a", "c"}, {bools({1, 1}), bools({1, 1})}),
       "where/mask: `cond` columns must match the frame's columns by name"},
      {core::DataFrame({"a", "b"}, {bools({1, 1}), bools({1, 1})}, named),
       "where/mask: `cond` index must equal the frame's index"},
      // The first non-bool column in the frame's order.
      {core::DataFrame({"b", "a"}, {i64s({1, 1}), f64s({1, 1})}),
       "where/mask: `cond` must be a boolean frame, got a float64 column"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { frame_ops::align_cond(v, c.cond); }), c.error);
  }
}

TEST(FrameHelpers, WhereDtype) {
  struct Case {
    DType column, fill, result;
  };
  // The rows follow these rules: a float column keeps its dtype whatever the fill, even text;
  // equal dtypes stay; bool, int32 and int64 widen to the larger of the two, so bool with int32
  // gives int32. The other mixed pairs give float64, including a str column with an int32 fill.
  const Case cases[] = {
      {DType::F32, DType::F64, DType::F32},  {DType::F64, DType::Str, DType::F64},
      {DType::I64, DType::I64, DType::I64},  {DType::Str, DType::Str, DType::Str},
      {DType::I64, DType::F64, DType::F64},  {DType::Bool, DType::Datetime, DType::F64},
      {DType::Str, DType::I32, DType::F64},  {DType::I32, DType::I64, DType::I64},
      {DType::Bool, DType::I64, DType::I64}, {DType::I32, DType::Bool, DType::I32},
      {DType::Bool, DType::I32, DType::I32}, {DType::Bool, DType::Bool, DType::Bool},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame_ops::where_dtype(c.column, c.fill), c.result)
        << core::dtype_name(c.column) << " / " << core::dtype_name(c.fill);
  }
}

TEST(FrameHelpers, MaskNaAndFillOnTheVisibleRows) {
  // Missing values come in two forms here: NaN in "x" and an invalid row in "n". Row 2 is missing
  // in both and is the first visible row, where a fill that looked past the window would show.
  core::DataFrame f({"x", "n", "s"},
                    {f64s({1, kNaN, kNaN, 4, kNaN}),
                     Column::i64_with(core::RowVec<std::int64_t>{1, 2, 3, 4, 5},
                                      core::Validity::from_valid_iter(5, std::vector<std::uint8_t>{1, 1, 0, 1, 1})),
                     Column::str_with({"a", "b", "c", "d", "e"}, core::Validity())});
  // Rows 0 and 1 hidden.
  PyDataFrame w{WindowPair{3, 5}, std::nullopt, f};
  const PyDataFrame na = w.mask_na(true);
  EXPECT_FALSE(na.window.has_value());
  EXPECT_EQ(na.physical_height(), 3u);
  // The visible rows of "x" are NaN, 4, NaN, and those of "n" are invalid, 4, 5. Both forms of
  // missing count, and passing false gives the opposite mask.
  EXPECT_EQ(values(na.frame.column("x")), (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(values(na.frame.column("n")), (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(values(na.frame.column("s")), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(values(w.mask_na(false).frame.column("x")), (std::vector<double>{0, 1, 0}));

  // The hidden 1.0 does not reach the first visible row.
  const PyDataFrame ff = w.fill_dir(true);
  const auto x = values(ff.frame.column("x"));
  // Forward fill has no earlier visible value for this row, so it stays missing. The last row
  // takes 4.0 from the row before it.
  EXPECT_TRUE(std::isnan(x[0]));
  EXPECT_EQ(x[1], 4.0);
  EXPECT_EQ(x[2], 4.0);
  const PyDataFrame bf = w.fill_dir(false);
  // Backward fill takes the next visible value: "x" begins with 4.0, and the invalid row of "n"
  // becomes 4. The integer column is filled without passing through float64, and its missing row
  // is gone.
  EXPECT_EQ(values(bf.frame.column("x"))[0], 4.0);
  EXPECT_EQ(bf.frame.column("n").dtype(), DType::I64);
  EXPECT_EQ(bf.frame.column("n").null_count(), 0u);
}

TEST(FrameHelpers, StaleGuard) {
  PyDataFrame f = cached_frame(3);
  // The record now covers 2 of 3 rows, which makes "ema" stale. fill_dir and corr_cov refuse such
  // a frame, while mask_na runs on it.
  f.frame.computed_mut().at("ema").rows_covered = 2;
  const std::string stale(kStaleMessage);
  EXPECT_EQ(error_text([&] { f.fill_dir(true); }), stale);
  EXPECT_EQ(error_text([&] { f.corr_cov(&core::stats::corr); }), stale);
  EXPECT_EQ(error_text([&] { f.mask_na(true); }), "<no error>");
}

// Builds the square matrix over the float and integer columns; bool and str are skipped. The frame
// order is kept, and the names serve as both column names and row labels.
TEST(FrameHelpers, CorrCovOverNumericColumns) {
  core::DataFrame f({"open", "flag", "close", "sym", "k", "n"},
                    {f64s({1, 2, 3, 4}), bools({1, 0, 1, 0}), f64s({2, 4, 6, 9}),
                     Column::str_with({"a", "b", "c", "d"}, core::Validity()), f64s({5, 5, 5, 5}),
                     i64s({4, 3, 2, 1})});
  const PyDataFrame p{std::nullopt, std::nullopt, f};
  const PyDataFrame c = p.corr_cov(&core::stats::corr);
  EXPECT_EQ(c.frame.names(), (std::vector<std::string>{"open", "close", "k", "n"}));
  ASSERT_EQ(c.physical_height(), 4u);
  const auto* labels = c.frame.index().kind().get_if<core::StrLabels>();
  ASSERT_NE(labels, nullptr);
  // Label 1 is "close" although "flag" is second in the source, so positions in the matrix count
  // the kept columns.
  EXPECT_EQ(labels->labels.get(1), "close");
  EXPECT_FALSE(c.frame.index().name().has_value());
  for (std::size_t i = 0; i < 4; ++i) {
    const double d = values(c.frame.column_at(i))[i];
    // "k" is 5 in every row. Its variance is zero, so its correlation is undefined, even with
    // itself.
    if (i == 2) {
      EXPECT_TRUE(std::isnan(d));  // a constant column
    } else {
      EXPECT_EQ(d, 1.0);
    }
  }
  const std::vector<double> open_col = values(c.frame.column("open"));
  // "n" falls by one where "open" rises by one, which gives exactly -1. The next check reads the
  // open/close pair from both sides of the diagonal and expects the same number.
  EXPECT_EQ(open_col[3], -1.0);
  EXPECT_EQ(open_col[1], values(c.frame.column("close"))[0]);

  const PyDataFrame v = p.corr_cov(&core::stats::cov);
  // The values 1 to 4 have mean 2.5 and squared deviations 2.25, 0.25, 0.25 and 2.25, which sum to
  // 5. Dividing by 3 instead of 4 shows the sample covariance.
  EXPECT_DOUBLE_EQ(values(v.frame.column("open"))[0], 5.0 / 3.0);

  // With a bool column alone nothing qualifies. The result is an empty frame that still has a
  // string index, so callers find the same kind of labels as in the usual case.
  const PyDataFrame none{std::nullopt, std::nullopt, core::DataFrame({"s"}, {bools({1, 0})})};
  const PyDataFrame empty = none.corr_cov(&core::stats::corr);
  EXPECT_EQ(empty.frame.width(), 0u);
  EXPECT_EQ(empty.frame.index().len(), 0u);
  EXPECT_TRUE(empty.frame.index().kind().is_str());
}

}  // namespace
}  // namespace pelmo::stream

namespace pelmo::stream {
namespace {

// The function is applied to the visible part of each column, and the result is a plain frame with
// neither window nor records. Carrying the window over would be wrong, as the hidden rows are
// already cut off.
TEST(FrameMapCols, GuardWindowAndRecords) {
  PyDataFrame f = cached_frame(6, WindowPair{4, 4});
  std::vector<std::size_t> seen;
  const PyDataFrame out = f.map_cols([&](const Column& c) {
    seen.push_back(c.len());
    return core::Column::f64(c.to_f64_vec());
  });
  // Three columns, each seen with 4 rows: the window cut 6 rows down before the function ran. That
  // leaves rows 2 to 5 of "open", which hold 2, 3, 4 and 5.
  EXPECT_EQ(seen, (std::vector<std::size_t>{4, 4, 4}));
  EXPECT_FALSE(out.window.has_value());
  EXPECT_TRUE(out.frame.computed().empty());
  EXPECT_EQ(out.frame.names(), (std::vector<std::string>{"open", "close", "ema"}));
  EXPECT_EQ(values(out.frame.column_at(0)), (std::vector<double>{2, 3, 4, 5}));
  EXPECT_EQ(out.frame.index().len(), 4u);
  // A stale record refuses the call before any step runs.
  f.frame.computed_mut().at("ema").rows_covered = 5;
  seen.clear();
  EXPECT_EQ(error_text([&] { f.map_cols([&](const Column& c) { seen.push_back(0); return c; }); }),
            std::string(kStaleMessage));
  EXPECT_TRUE(seen.empty());
}

TEST(FrameMapCols, RowsWithoutColumnsKeepTheirIndex) {
  core::DataFrame keyed({"k"}, {i64s({7, 8, 9})});
  // Moving the only column into the index leaves a frame with no columns but three rows. The
  // height must then come from the index; taken from the mapped columns it would be 0.
  const PyDataFrame f{std::nullopt, std::nullopt, keyed.set_index("k")};
  ASSERT_EQ(f.frame.width(), 0u);
  const PyDataFrame out = f.map_cols([](const Column& c) { return c; });
  EXPECT_EQ(out.frame.height(), 3u);
  EXPECT_EQ(out.frame.index().len(), 3u);
  EXPECT_EQ(out.frame.index().name(), std::optional<std::string>("k"));
  // Replacing the columns with an empty list goes the same way: the three rows survive through the
  // index.
  EXPECT_EQ(f.with_columns({}).frame.height(), 3u);
}

}  // namespace
}  // namespace pelmo::stream
