// Row ranking, de-duplication and label drops over a frame's visible rows.

#include "stream/reshape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "frame_test_util.h"

namespace pelmo::stream {
namespace {

using core::Column;
using core::Index;
using core::Label;
using core::RowVec;
using frame_test::error_text;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Column f64s(std::vector<double> v) { return Column::f64(RowVec<double>(v.begin(), v.end())); }
Column i64s(std::vector<std::int64_t> v) { return Column::i64(RowVec<std::int64_t>(v.begin(), v.end())); }
// A missing entry still pushes a placeholder text, so text and presence flags stay the same
// length; only the 0 flag marks the row as missing.
Column strs(std::vector<std::optional<std::string>> v) {
  std::vector<std::string> text;
  RowVec<std::uint8_t> present;
  for (auto& x : v) {
    text.push_back(x.value_or(""));
    present.push_back(x ? 1 : 0);
  }
  return Column::str_with(std::move(text), core::Validity::from_valid_iter(present.size(), present));
}

// Reads the index of the whole stored frame and takes no account of a window, so it suits results
// whose rows have already been picked out.
std::vector<std::int64_t> labels(const PyDataFrame& f) {
  const auto v = f.frame.index().kind().to_i64_labels();
  return {v.begin(), v.end()};
}
std::vector<int> flags(const RowVec<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Rows labelled 10, 11, ...; optionally windowed or stale.
PyDataFrame frame_of(std::vector<std::string> names, std::vector<Column> cols, std::optional<WindowPair> w = {}) {
  const std::size_t n = cols.empty() ? 0 : cols[0].len();
  RowVec<std::int64_t> idx(n);
  // Labels are offset from positions, so a result can't pass by returning row numbers: label 12
  // means source row 2.
  for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<std::int64_t>(10 + i);
  return PyDataFrame{w, std::nullopt, core::DataFrame(std::move(names), std::move(cols), Index::ints(std::move(idx)))};
}

// Adds a record that covers 0 rows under the first column's name, which makes any frame with rows
// stale. The frame needs at least one column, and emplace leaves a record already under that name
// as it is.
void make_stale(PyDataFrame& f) {
  core::ComputedMeta meta;
  meta.rows_covered = 0;
  f.frame.computed_mut().emplace(f.frame.names()[0], meta);
}

TEST(ExtremeRows, PresentRowsByValueTiesInRowOrder) {
  const PyDataFrame f = frame_of({"close", "sym"}, {f64s({3.0, kNaN, 5.0, 3.0}), strs({"a", "b", "c", "d"})});
  struct Case {
    std::int64_t n;
    bool ascending;
    std::vector<std::int64_t> want;
  };
  // Descending, 5.0 (label 12) leads and the two 3.0 rows follow as 10, 13. Ascending keeps that
  // same order for the tie. The NaN row 11 is left out, so asking for 10 rows yields three.
  const Case cases[] = {{2, false, {12, 10}}, {10, false, {12, 10, 13}}, {2, true, {10, 13}}, {0, true, {}}};
  for (const Case& c : cases) {
    const PyDataFrame got = extreme_rows(f, c.n, "close", c.ascending);
    EXPECT_EQ(labels(got), c.want) << c.n << " " << c.ascending;
    EXPECT_EQ(got.frame.names(), f.frame.names());
    EXPECT_FALSE(got.window.has_value());
  }
}

TEST(ExtremeRows, CheckOrderAndExactIntegers) {
  // The larger integer sits in the second row, so a comparison through floats would see a tie and
  // return label 10 by row order.
  PyDataFrame f = frame_of({"t", "sym"}, {i64s({std::int64_t{1} << 60, (std::int64_t{1} << 60) + 1, 5}),
                                          strs({"a", std::nullopt, "c"})});
  // 2^60 + 1 rounds to the float of 2^60; the larger one still comes first.
  EXPECT_EQ(labels(extreme_rows(f, 1, "t", false)), (std::vector<std::int64_t>{11}));
  // These calls break several rules at once, and the message shows which check runs first:
  // staleness, then n, then the column's existence. The frame is made stale last because that
  // error would hide the others.
  EXPECT_EQ(error_text([&] { extreme_rows(f, -1, "zz", false); }), "n must be >= 0");
  EXPECT_EQ(error_text([&] { extreme_rows(f, 1, "zz", false); }), "column \"zz\" not found");
  EXPECT_EQ(error_text([&] { extreme_rows(f, 1, "sym", true); }), "a numeric operation is not supported on a str column");
  make_stale(f);
  EXPECT_EQ(error_text([&] { extreme_rows(f, -1, "zz", false); }), std::string(kStaleMessage));
}

TEST(ExtremeRows, WindowedFrameSeesItsVisibleRowsOnly) {
  // The window is half-open: rows 2 and 3 are visible, labelled 12 and 13. The 9 in row 0 would
  // rank first if hidden rows were read.
  const PyDataFrame f = frame_of({"v"}, {f64s({9, 1, 2, 3})}, WindowPair{2, 4});
  EXPECT_EQ(labels(extreme_rows(f, 5, "v", false)), (std::vector<std::int64_t>{13, 12}));
}

TEST(RowDuplicated, RowsCompareCellByCell) {
  // Rows 0 and 1 match, and so do rows 2 and 3, since two missing cells count as equal. Row 4
  // shares only its first cell with them. Keeping the first flags rows 1 and 3; keeping the last
  // flags 0 and 2.
  PyDataFrame f = frame_of({"a", "b"}, {i64s({1, 1, 2, 2, 2}), strs({"a", "a", std::nullopt, std::nullopt, "x"})});
  EXPECT_EQ(flags(row_duplicated(f, "first")), (std::vector<int>{0, 1, 0, 1, 0}));
  EXPECT_EQ(flags(row_duplicated(f, "last")), (std::vector<int>{1, 0, 1, 0, 0}));
  EXPECT_EQ(error_text([&] { row_duplicated(f, "First"); }), "keep must be 'first' or 'last', got \"First\"");
  // Signed zeros are two values.
  EXPECT_EQ(flags(row_duplicated(frame_of({"z"}, {f64s({0.0, -0.0, 0.0})}), "first")), (std::vector<int>{0, 0, 1}));
  // Without columns every row equals every other.
  PyDataFrame empty{std::nullopt, std::nullopt, core::DataFrame().take(std::vector<std::size_t>{})};
  EXPECT_TRUE(row_duplicated(empty, "first").empty());
  // Selecting no columns must keep the row count, or taking rows 0 to 2 would have nothing to pick
  // from.
  const PyDataFrame no_columns{std::nullopt, std::nullopt, f.frame.select(std::vector<std::string>{}).take(std::vector<std::size_t>{0, 1, 2})};
  EXPECT_EQ(flags(row_duplicated(no_columns, "last")), (std::vector<int>{1, 1, 0}));
  // Windowed: the visible rows only.
  const PyDataFrame w = frame_of({"a"}, {i64s({1, 2, 1, 3})}, WindowPair{2, 4});
  // Row 2 repeats the 1 of row 0, but that row lies outside the window, so neither visible row is
  // flagged and the result has two entries.
  EXPECT_EQ(flags(row_duplicated(w, "first")), (std::vector<int>{0, 0}));
  make_stale(f);
  EXPECT_EQ(error_text([&] { row_duplicated(f, "bad"); }), std::string(kStaleMessage));
}

TEST(RowsWithout, OnePassOverTheLabels) {
  using Labels = std::vector<Label>;
  using Rows = std::optional<std::vector<std::size_t>>;
  // Copies the result into a plain vector so it compares with the table, passing an empty optional
  // through unchanged.
  auto run = [](const Index& ix, const Labels& l, bool all) -> Rows {
    auto got = rows_without(ix, l, all);
    if (!got) return std::nullopt;
    return std::vector<std::size_t>(got->begin(), got->end());
  };
  struct Case {
    const char* what;
    Index index;
    Labels drop;
    // Expected row positions, not labels, with the last argument false and true. An empty optional
    // in the second means that a label to drop was not found.
    Rows ignore, raise;
  };
  // Dropping 5 from {5, 7, 5} removes both copies and leaves position 1. An integer label never
  // matches a string index, even when it is a valid position, so it counts as absent. A datetime
  // index is matched by its integer value.
  const Case cases[] = {
      {"ints", Index::ints({5, 7, 5}), {Label{std::int64_t{5}}}, std::vector<std::size_t>{1}, std::vector<std::size_t>{1}},
      {"absent int", Index::ints({5, 7}), {Label{std::int64_t{6}}}, std::vector<std::size_t>{0, 1}, std::nullopt},
      {"range", Index::range(3), {Label{std::int64_t{2}}, Label{std::int64_t{0}}}, std::vector<std::size_t>{1},
       std::vector<std::size_t>{1}},
      {"str", Index::strs({"a", "b"}), {Label{std::string("b")}}, std::vector<std::size_t>{0}, std::vector<std::size_t>{0}},
      {"other type", Index::strs({"a"}), {Label{std::int64_t{0}}}, std::vector<std::size_t>{0}, std::nullopt},
      {"datetime", Index::datetime({100, 200}, core::Tz{}), {Label{std::int64_t{200}}}, std::vector<std::size_t>{0},
       std::vector<std::size_t>{0}},
      {"nothing", Index::ints({1}), {}, std::vector<std::size_t>{0}, std::vector<std::size_t>{0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.index, c.drop, false), c.ignore) << c.what;
    EXPECT_EQ(run(c.index, c.drop, true), c.raise) << c.what;
  }
}

}  // namespace
}  // namespace pelmo::stream
