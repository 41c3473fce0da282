// Core frame: construction and checks, lookup, column replacement, selection,
// renaming, copies, equality, row-major export and the row operations.
#include "core/dataframe.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "core/numeric.h"

#include "test_util.h"

using namespace pelmo;
using namespace pelmo::core;

using namespace testutil;

namespace {

RowVec<double> f64s(const Column& c) { return c.to_f64_vec(); }
// Works for range, integer and datetime labels alike, which lets the tests below compare labels
// without caring how the index stores them.
RowVec<std::int64_t> labels(const DataFrame& f) { return f.index().kind().to_i64_labels(); }

// NaN is unequal to itself, so a plain vector comparison would fail on padded or missing cells.
// Comparing the bit patterns accepts an identical NaN, and it also tells 0.0 from -0.0.
bool same_bits(const RowVec<double>& a, const RowVec<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  return true;
}

// Columns a (float64), b (int64), c (str) over 4 rows.
DataFrame abc() {
  return DataFrame({"a", "b", "c"},
                   {Column::f64({1, 2, 3, 4}), Column::i64({10, 20, 30, 40}),
                    Column::str_with({"w", "x", "y", "z"}, Validity())});
}

DataFrame ten_rows() {
  RowVec<double> v(10);
  for (int i = 0; i < 10; ++i) v[i] = i;
  return DataFrame({"x"}, {Column::f64(v)});
}

}  // namespace

TEST(DataFrame, ConstructionChecksInOrder) {
  DataFrame empty({}, {});
  EXPECT_EQ(empty.height(), 0u);
  EXPECT_EQ(empty.width(), 0u);
  EXPECT_TRUE(empty.index() == Index::range(0));
  EXPECT_TRUE(DataFrame().index() == Index::range(0));

  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<Column> cols;
    std::optional<Index> index;
    std::string message;
  };
  // Some cases break several rules at once, so the message shows which check ran first. Three
  // names over columns of lengths 1 and 2 with nine labels must report the name count, and with
  // the names put right, the column length.
  const Case cases[] = {
      {"no columns, 3 labels", {}, {}, Index::range(3), "index length 3 != frame height 0"},
      {"short second column", {"a", "b"}, {Column::f64({1, 2, 3}), Column::f64({1, 2})}, std::nullopt,
       "column \"b\" has length 2 but frame height is 3"},
      // The count is checked before the lengths, the lengths before the index.
      {"three names, two columns", {"a", "b", "c"}, {Column::f64({1}), Column::f64({1, 2})}, Index::range(9),
       "3 names but 2 columns"},
      {"lengths before index", {"a", "b"}, {Column::f64({1}), Column::f64({1, 2})}, Index::range(9),
       "column \"b\" has length 2 but frame height is 1"},
      {"index length", {"a"}, {Column::f64({1, 2})}, Index::ints({1}), "index length 1 != frame height 2"},
  };
  for (const auto& c : cases) {
    Caught e = caught([&] { DataFrame(c.names, c.cols, c.index); });
    EXPECT_EQ(e.text, c.message) << c.what;
    EXPECT_EQ(e.kind, ErrorKind::Shape) << c.what;
  }

  DataFrame f({"a"}, {Column::f64({1, 2})}, Index::strs({"p", "q"}));
  EXPECT_EQ(f.height(), 2u);
  EXPECT_TRUE(f.index().kind().is_str());
  EXPECT_TRUE(abc().index() == Index::range(4));
}

TEST(DataFrame, RepeatedNamesFindTheLastColumn) {
  // The name map holds one entry per distinct name and the later position wins: "x" stands at 0
  // and 2, so the lookup gives 2 and the map has two entries for three columns.
  DataFrame f({"x", "y", "x"}, {Column::f64({1}), Column::f64({2}), Column::f64({3})});
  EXPECT_EQ(f.width(), 3u);
  EXPECT_EQ(f.names(), (NameList{"x", "y", "x"}));
  EXPECT_EQ(f.column("x").get_f64(0), 3.0);
  EXPECT_TRUE(f.has_column("x"));
  EXPECT_EQ(f.position_of("x"), std::optional<std::size_t>(2));
  EXPECT_EQ(f.name_map().size(), 2u);

  // Lookup is case-sensitive, and the error text is the bare name that was asked for.
  Caught e = caught([&] { f.column("X"); });
  EXPECT_EQ(e.kind, ErrorKind::ColumnNotFound);
  EXPECT_EQ(e.text, "X");
  EXPECT_FALSE(f.has_column("X"));
  EXPECT_FALSE(f.has_column(""));
}

TEST(DataFrame, SetColumn) {
  DataFrame f = abc();
  f.computed_mut()["b"] = record(1, 4, 0, RowVec<double>{1.0});
  const DataFrame before = f.clone();  // shares names, map, index and buffers

  // Replacing a column, even by one of another dtype, leaves the names alone, so the name list
  // stays shared with the clone. Adding "d" below has to change the list, and f then gets a list
  // of its own while the clone's stays at three names.
  f.set_column("b", Column::f64({5, 6, 7, 8}));
  EXPECT_EQ(f.names(), (NameList{"a", "b", "c"}));
  EXPECT_EQ(f.column("b").dtype(), DType::F64);
  EXPECT_TRUE(f.is_computed("b"));  // records are the caller's business
  EXPECT_TRUE(f.shares_names_with(before));

  f.set_column("d", Column::bool_({1, 0, 1, 0}));
  EXPECT_EQ(f.names(), (NameList{"a", "b", "c", "d"}));
  EXPECT_EQ(f.position_of("d"), std::optional<std::size_t>(3));
  EXPECT_FALSE(f.shares_names_with(before));
  EXPECT_EQ(before.names(), (NameList{"a", "b", "c"}));
  EXPECT_FALSE(before.has_column("d"));
  EXPECT_EQ(before.column("b").dtype(), DType::I64);

  // The length is checked before anything is changed: after the refusal the width is still 4 and
  // "e" is not found.
  Caught e = caught([&] { f.set_column("e", Column::f64({1})); });
  EXPECT_EQ(e.kind, ErrorKind::Shape);
  EXPECT_EQ(e.text, "new column \"e\" has length 1 but frame height is 4");
  EXPECT_EQ(f.width(), 4u);
  EXPECT_FALSE(f.has_column("e"));

  // A frame without columns takes the first column's height; an index of
  // another length becomes an unnamed range.
  Index named5 = Index::ints({1, 2, 3, 4, 5});
  named5.set_name("t");
  DataFrame g({"z"}, {Column::f64({0, 0, 0, 0, 0})}, named5);
  // Selecting no columns still keeps the five rows and the index, so the height of such a frame
  // comes from somewhere other than its columns. The first column set afterwards may change that
  // height.
  DataFrame none = g.select(std::vector<std::string>{});
  EXPECT_EQ(none.height(), 5u);
  none.set_column("n", Column::i64({1, 2, 3}));
  EXPECT_EQ(none.height(), 3u);
  EXPECT_TRUE(none.index() == Index::range(3));
  // Same height: the index is kept.
  DataFrame keep = g.select(std::vector<std::string>{});
  keep.set_column("n", Column::i64({1, 2, 3, 4, 5}));
  EXPECT_TRUE(keep.index() == named5);
}

TEST(DataFrame, SelectAndRename) {
  DataFrame f = abc();
  f.computed_mut()["a"] = record(0, 4, 0, RowVec<double>{});
  const std::vector<std::string> aa = {"a", "a"};
  // Selecting a name twice is allowed and yields two columns. The index object is passed on by
  // pointer, not rebuilt, while the records of cached columns are left behind.
  DataFrame s = f.select(aa);
  EXPECT_EQ(s.names(), (NameList{"a", "a"}));
  EXPECT_EQ(s.width(), 2u);
  EXPECT_TRUE(s.computed().empty());
  EXPECT_EQ(s.index_shared(), f.index_shared());

  DataFrame none = f.select(std::vector<std::string>{});
  EXPECT_EQ(none.width(), 0u);
  EXPECT_EQ(none.height(), 4u);
  EXPECT_EQ(none.index_shared(), f.index_shared());

  // Two of the names are unknown, and the error names the first in the order of the request.
  const std::vector<std::string> missing = {"c", "nope", "zz"};
  Caught e = caught([&] { f.select(missing); });
  EXPECT_EQ(e.kind, ErrorKind::ColumnNotFound);
  EXPECT_EQ(e.text, "nope");

  // A rename of a name the frame lacks is no error and changes nothing. Renaming onto a name in
  // use is allowed too: {"a" to "b"} gives "b", "b", "c", after which a lookup of "b" finds the
  // int64 column at position 1, the last of that name.
  EXPECT_EQ(f.rename({{"q", "r"}}).names(), f.names());
  DataFrame r = f.rename({{"a", "b"}});
  EXPECT_EQ(r.names(), (NameList{"b", "b", "c"}));
  EXPECT_EQ(r.column("b").dtype(), DType::I64);  // the second "b"
  EXPECT_TRUE(r.computed().empty());
  EXPECT_EQ(f.names(), (NameList{"a", "b", "c"}));
}

TEST(DataFrame, CloneIsIndependentOfLaterWrites) {
  DataFrame f = abc();
  f.computed_mut()["a"] = record(2, 4, 0, RowVec<double>{7.0});
  DataFrame c = f.clone();
  EXPECT_TRUE(c.shares_names_with(f));
  EXPECT_EQ(c.index_shared(), f.index_shared());

  // The append comes first and takes f to five rows, which is why set_column below passes five
  // values. The clone must come through all three kinds of write, in rows, cells and columns, with
  // its four rows intact.
  f.append(abc().slice(0, 1));
  const std::size_t row0[] = {0};
  f.assign_positions(1, row0, Column::i64({99}));
  f.set_column("new", Column::f64({0, 0, 0, 0, 0}));

  EXPECT_EQ(c.height(), 4u);
  EXPECT_EQ(c.names(), (NameList{"a", "b", "c"}));
  EXPECT_TRUE(c.column("b").equals(Column::i64({10, 20, 30, 40})));
  EXPECT_TRUE(c.index() == Index::range(4));
  EXPECT_EQ(c.computed().at("a"), record(2, 4, 0, RowVec<double>{7.0}));
  EXPECT_EQ(f.computed().at("a").rows_covered, 0u);  // reset by the write
}

TEST(DataFrame, EqualsComparesLabelsOnly) {
  auto with = [](Index ix) { return DataFrame({"v"}, {Column::f64({1, 2, 3})}, std::move(ix)); };
  Index named = Index::ints({0, 1, 2});
  named.set_name("other");
  struct Case {
    const char* what;
    DataFrame a, b;
    bool equal;
  };
  // Labels are compared by value within a kind, so a range equals the same integers spelled out.
  // Datetime labels do not equal integers of the same value, and neither index names nor time
  // zones take part.
  const Case cases[] = {
      {"range vs int labels", with(Index::range(3)), with(Index::ints({0, 1, 2})), true},
      {"index names ignored", with(Index::range(3)), with(named), true},
      {"int labels differ", with(Index::range(3)), with(Index::ints({0, 1, 3})), false},
      {"zones ignored", with(Index::datetime({1, 2, 3}, Tz::utc())), with(Index::datetime({1, 2, 3}, Tz::fixed(60))),
       true},
      {"instants differ", with(Index::datetime({1, 2, 3}, Tz{})), with(Index::datetime({1, 2, 4}, Tz{})), false},
      {"str vs int", with(Index::strs({"0", "1", "2"})), with(Index::ints({0, 1, 2})), false},
      {"datetime vs int", with(Index::datetime({0, 1, 2}, Tz{})), with(Index::ints({0, 1, 2})), false},
      {"str labels", with(Index::strs({"a", "b", "c"})), with(Index::strs({"a", "b", "c"})), true},
      {"column differs", with(Index::range(3)), DataFrame({"v"}, {Column::f64({1, 2, 4})}), false},
      {"names differ", with(Index::range(3)), DataFrame({"w"}, {Column::f64({1, 2, 3})}), false},
      {"dtype differs", with(Index::range(3)), DataFrame({"v"}, {Column::f32({1, 2, 3})}), false},
      {"height differs", with(Index::range(3)), DataFrame({"v"}, {Column::f64({1, 2})}), false},
      {"NaN equals NaN", DataFrame({"v"}, {Column::f64({kNaN})}), DataFrame({"v"}, {Column::f64({kNaN})}), true},
  };
  // Both directions are checked because the two sides may store their labels differently, and
  // equality must not depend on which one is the receiver.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.equals(c.b), c.equal) << c.what;
    EXPECT_EQ(c.b.equals(c.a), c.equal) << c.what;
  }
  DataFrame f = abc();
  f.computed_mut()["a"] = record(0, 0, 0, std::nullopt);
  EXPECT_TRUE(f.equals(abc()));  // records are not compared
}

TEST(DataFrame, RowMajorExport) {
  const double big = 1e300;
  // The int64 export truncates toward zero (1.9 gives 1, -1.9 gives -1), turns NaN into 0 and
  // clamps what does not fit, so 1e300 becomes the largest int64 and -1e300 the smallest. Text has
  // no number and exports as 0.
  DataFrame f({"f", "s"}, {Column::f64({kNaN, 1.9, -1.9, big, -big}), Column::str_with({"a", "b", "c", "d", "e"}, Validity())});
  RowMajor<std::int64_t> m = f.to_row_major_i64();
  EXPECT_EQ(m.rows, 5u);
  EXPECT_EQ(m.cols, 2u);
  const auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  // Cells lie row by row: each pair below is the float of one row followed by the 0 of its text
  // cell.
  EXPECT_EQ(m.data, (RowVec<std::int64_t>{0, 0, 1, 0, -1, 0, hi, 0, lo, 0}));

  // Every variant, placeholders of missing integer cells included.
  DataFrame g({"f32", "b", "i64", "i32", "dt"},
              {Column::f32({2.5f, std::nanf("")}), Column::bool_with({1, 0}, valid({1, 0})),
               Column::i64_with({-7, 0}, valid({1, 0})), Column::i32({-3, 4}), Column::datetime({NaT, 9})});
  // In the second row the missing bool and int64 cells export their stored placeholder 0, and the
  // float32 NaN also becomes 0. NaT in the first row comes out as the smallest int64. The float64
  // export below writes NaN for these missing cells instead, so no placeholder shows through.
  EXPECT_EQ(g.to_row_major_i64().data, (RowVec<std::int64_t>{2, 1, -7, -3, lo, 0, 0, 0, 4, 9}));
  RowMajor<double> d = g.to_row_major_f64();
  EXPECT_TRUE(same_bits(d.data, {2.5, 1, -7, -3, kNaN64, kNaN64, kNaN64, kNaN64, 4, 9}));

  RowMajor<double> none = f.select(std::vector<std::string>{}).to_row_major_f64();
  EXPECT_TRUE(none.data.empty());
  EXPECT_EQ(none.rows, 5u);
  EXPECT_EQ(none.cols, 0u);

  // Across the export's row blocks.
  const std::size_t n = 1500;
  RowVec<double> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = static_cast<double>(i);
    b[i] = -static_cast<double>(i) * 0.5;
  }
  DataFrame big_frame({"a", "b", "c"}, {Column::f64(a), Column::f64(b), Column::i64(RowVec<std::int64_t>(n, 3))});
  RowMajor<double> r = big_frame.to_row_major_f64();
  // Cell (i, c) is expected at i * 3 + c. The size is asserted first because the loop reads up to
  // n * 3 - 1.
  ASSERT_EQ(r.data.size(), n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(r.data[i * 3], a[i]);
    ASSERT_EQ(r.data[i * 3 + 1], b[i]);
    ASSERT_EQ(r.data[i * 3 + 2], 3.0);
  }
}

TEST(DataFrameRows, TakeSliceAndFilter) {
  DataFrame f = abc();
  f.computed_mut()["a"] = record(0, 4, 0, RowVec<double>{1});

  // Positions may repeat and come in any order, and the labels follow the rows. Labels 3, 0, 3 are
  // no longer a range, so the index of the result holds integers.
  const std::size_t pos[] = {3, 0, 3};
  DataFrame t = f.take(pos);
  EXPECT_EQ(f64s(t.column("a")), (RowVec<double>{4, 1, 4}));
  EXPECT_EQ(labels(t), (RowVec<std::int64_t>{3, 0, 3}));
  EXPECT_TRUE(t.index().kind().is_int());
  EXPECT_TRUE(t.shares_names_with(f));
  EXPECT_TRUE(t.computed().empty());
  // New buffers: nothing shared with the source.
  EXPECT_FALSE(t.column("a").get_if<F64Col>()->values.shares_storage_with(f.column("a").get_if<F64Col>()->values));

  DataFrame ten = ten_rows();
  struct Case {
    std::size_t start, end;
    RowVec<double> rows;
  };
  // Bounds are clamped instead of refused: 3..100 stops at row 9, while 20..30 and the reversed
  // 5..2 give no rows. Column and index are both checked, since they have to be cut alike.
  const Case cases[] = {{5, 2, {}}, {20, 30, {}}, {3, 100, {3, 4, 5, 6, 7, 8, 9}}, {0, 2, {0, 1}}, {10, 10, {}}};
  for (const auto& c : cases) {
    DataFrame s = ten.slice(c.start, c.end);
    EXPECT_EQ(f64s(s.column("x")), c.rows) << c.start << ".." << c.end;
    EXPECT_EQ(s.height(), c.rows.size());
    EXPECT_EQ(s.index().len(), c.rows.size());
    EXPECT_TRUE(ten.slice_data(c.start, c.end).equals(s));
  }
  EXPECT_TRUE(ten.slice(0, 4).index().kind().is_range());
  EXPECT_EQ(labels(ten.slice(3, 5)), (RowVec<std::int64_t>{3, 4}));
  // slice_data returns the same rows as slice but drops the records, even when the range covers
  // the whole frame.
  EXPECT_TRUE(f.slice_data(0, 4).computed().empty());

  const RowVec<std::uint8_t> mask = {1, 0, 0, 1};
  DataFrame m = f.filter_mask(mask);
  EXPECT_EQ(f64s(m.column("a")), (RowVec<double>{1, 4}));
  EXPECT_EQ(labels(m), (RowVec<std::int64_t>{0, 3}));
  EXPECT_TRUE(m.computed().empty());

  // This goes through the overload for plain bool. A mask that selects nothing still gives a frame
  // with the names and dtypes of its source.
  const bool none[] = {false, false, false, false};
  DataFrame z = f.filter_mask(std::span<const bool>(none));
  EXPECT_EQ(z.height(), 0u);
  EXPECT_EQ(z.names(), f.names());
  EXPECT_EQ(z.column("c").dtype(), DType::Str);

  // A mask must match the height exactly; a shorter one is refused and not padded with false.
  const RowVec<std::uint8_t> short_mask = {1, 1, 1};
  Caught e = caught([&] { f.filter_mask(short_mask); });
  EXPECT_EQ(e.kind, ErrorKind::Shape);
  EXPECT_EQ(e.text, "boolean mask length 3 != frame height 4");

  // A frame without columns keeps its row count through row operations.
  DataFrame bare = f.select(std::vector<std::string>{});
  EXPECT_EQ(bare.take(pos).height(), 3u);
  EXPECT_EQ(bare.slice(1, 3).height(), 2u);
  EXPECT_EQ(bare.slice(1, 3).index().len(), 2u);
}

// A slice treats a record in one of three ways. It drops the record when fewer rows remain than
// the lookback. It keeps the state when the rows up to the state's stand are kept, along with
// those the refresh reads back. Otherwise it keeps the record without a state, to be formed again.
TEST(DataFrameRows, SliceCarriesRecordsRebased) {
  const RowVec<double> st = {1.5, 2.5};
  // A record whose refresh reads `r` rows back before its first stale row.
  const auto reaching = [](ComputedMeta m, std::size_t r) {
    // The record is taken by value, so the helpers can be nested around one another to build an
    // expectation without touching the original.
    m.reach = r;
    return m;
  };
  // A record that nothing continues: its next refresh forms it again from
  // the rows it covers, or, where rows were cut, writes every row.
  const auto gone = [](ComputedMeta m) {
    m.resume_state.reset();
    // This replaces a reach set by an inner helper, so gone(reaching(m, 5)) expects kEveryRow and
    // not 5.
    m.reach = ComputedMeta::kEveryRow;
    m.stand = m.rows_covered;
    return m;
  };
  // A record whose last covered row is a period that was forming: its
  // state stands a row before the covered rows' end.
  const auto forming = [](ComputedMeta m) {
    // Needs a record that covers at least one row, since the subtraction is unsigned and would
    // wrap at 0.
    m.stand = m.rows_covered - 1;
    return m;
  };
  // An empty expect means that the slice must drop the record altogether.
  struct Case {
    const char* what;
    ComputedMeta rec;
    std::size_t start, end;
    std::optional<ComputedMeta> expect;
  };
  // Trace of "keeps the end": rows 4..10 leave 10 - 4 = 6 covered rows and add 4 to the rows cut.
  // For a stale record the count starts from its own end, so 8 covered rows sliced from 5 leave 3.
  // With a reach of 4 and a stand at 10 the refresh needs row 6 onward, so a slice from 6 keeps
  // the state; a reach of 5 needs row 5 and loses it.
  const Case cases[] = {
      {"keeps the end", record(5, 10, 0, st), 4, 10, record(5, 6, 4, st)},
      {"shorter than the lookback", record(5, 10, 0, st), 4, 8, std::nullopt},
      {"ends before the covered rows", record(2, 10, 0, st), 0, 5, gone(record(2, 5, 0, std::nullopt))},
      {"stale record keeps its state", record(1, 8, 0, st), 5, 10, record(1, 3, 5, st)},
      {"rows cut add up", record(1, 10, 3, st), 2, 10, record(1, 8, 5, st)},
      {"lookback 0 survives an empty slice", record(0, 10, 0, st), 10, 10, gone(record(0, 0, 10, std::nullopt))},
      {"lookback equal to the rows kept", record(4, 10, 0, st), 6, 10, record(4, 4, 6, st)},
      // The state continues after row 7; a slice from row 8 or later has cut
      // that row off (and from 9, row 8 was never folded in): recompute.
      {"starts at the first stale row", record(1, 8, 0, st), 8, 10, gone(record(1, 0, 8, std::nullopt))},
      {"starts past the first stale row", record(1, 8, 0, st), 9, 10, gone(record(1, 0, 9, std::nullopt))},
      {"no state stays none", record(1, 10, 0, std::nullopt), 5, 10, record(1, 5, 5, std::nullopt)},
      // Nothing cut: a state that covers no rows yet (an empty frame's
      // initial state) is still the state before row 0.
      {"head slice of a record covering no rows", record(0, 0, 0, st), 0, 10, record(0, 0, 0, st)},
      {"later slice of a record covering no rows", record(0, 0, 0, st), 1, 10, gone(record(0, 0, 1, std::nullopt))},
      // The refresh reads rows back past the lookback: a state continues
      // only where the slice keeps all of them before the first stale row.
      {"keeps every row it reads back", reaching(record(2, 10, 0, st), 4), 6, 10,
       reaching(record(2, 4, 6, st), 4)},
      {"cuts a row it reads back", reaching(record(2, 10, 0, st), 5), 6, 10,
       gone(reaching(record(2, 4, 6, std::nullopt), 5))},
      {"a stale frame cut a few rows before the first stale row", reaching(record(1, 8, 0, st), 4), 6, 10,
       gone(reaching(record(1, 2, 6, std::nullopt), 4))},
      {"a head of a stale frame reads back nothing it cut", reaching(record(1, 8, 0, st), 9), 0, 9,
       reaching(record(1, 8, 0, st), 9)},
      {"no state, a row it reads back cut", reaching(record(1, 10, 0, std::nullopt), 3), 8, 10,
       gone(reaching(record(1, 2, 8, std::nullopt), 3))},
      // Values from rows a slice cut, kept without a state: written again.
      {"a head of a frame cut before", record(2, 10, 3, st), 0, 5, gone(record(2, 5, 3, std::nullopt))},
      {"a middle slice", record(2, 10, 0, st), 2, 6, gone(record(2, 4, 2, std::nullopt))},
      // A forming row kept: the state still stands before it. The rows read
      // back count from the state's stand, not from the covered rows' end.
      {"keeps the forming row", forming(reaching(record(2, 10, 0, st), 3)), 4, 10,
       forming(reaching(record(2, 6, 4, st), 3))},
      {"ends where the forming row began", forming(reaching(record(2, 10, 0, st), 3)), 4, 9,
       reaching(record(2, 5, 4, st), 3)},
      {"keeps the rows read back before the stand", forming(reaching(record(2, 10, 0, st), 6)), 3, 10,
       forming(reaching(record(2, 7, 3, st), 6))},
      {"cuts a row read back before the stand", forming(reaching(record(2, 10, 0, st), 6)), 4, 10,
       gone(reaching(record(2, 6, 4, std::nullopt), 6))},
      {"a head of a forming frame", forming(record(2, 10, 0, st)), 0, 10, forming(record(2, 10, 0, st))},
      {"a head ending before the stand", forming(record(2, 10, 0, st)), 0, 8, gone(record(2, 8, 0, std::nullopt))},
  };
  // The forming cases show why the stand matters. With 10 covered rows, a stand at 9 and a reach
  // of 6, the refresh needs row 3 onward. A slice from 3 keeps the state and one from 4 loses it,
  // although counting back from the covered end, 10 - 6 = 4, would have let it pass.
  for (const auto& c : cases) {
    DataFrame f = ten_rows();
    f.computed_mut()["x"] = c.rec;
    DataFrame s = f.slice(c.start, c.end);
    if (!c.expect) {
      EXPECT_FALSE(s.is_computed("x")) << c.what;
    } else {
      ASSERT_TRUE(s.is_computed("x")) << c.what;
      EXPECT_EQ(s.computed().at("x"), *c.expect) << c.what;
    }
    EXPECT_EQ(f.computed().at("x"), c.rec) << c.what;  // the receiver keeps its record
  }
}

// A cut of a cut decides from the record the first cut left: a head that
// ended before the state's stand keeps no state, so a later cut of its
// front writes every row again rather than carrying the values on.
TEST(DataFrameRows, ACutOfACutNeverCarriesWhatTheFirstLeftBehind) {
  const RowVec<double> st = {1.5};
  struct Case {
    const char* what;
    std::size_t first_start, first_end, second_start, second_end;
    bool carries_state, history_cut;
  };
  // The second pair of bounds counts rows of the first slice. In "tail then tail" the first slice
  // holds rows 2..10 of the frame, so 3..8 takes its last five and still ends at the state's
  // stand. In "tail then head" 0..5 ends before the stand, and the state goes.
  const Case cases[] = {
      {"head then tail", 0, 8, 3, 8, false, true},
      {"head then head", 0, 8, 0, 5, false, false},
      {"tail then tail", 2, 10, 3, 8, true, false},
      {"tail then head", 2, 10, 0, 5, false, true},
      {"middle then tail", 2, 8, 1, 6, false, true},
  };
  for (const auto& c : cases) {
    DataFrame f = ten_rows();
    f.computed_mut()["x"] = record(1, 10, 0, st);
    const DataFrame once = f.slice(c.first_start, c.first_end);
    const DataFrame twice = once.slice(c.second_start, c.second_end);
    // Asserted, because the lookup with at() on the next line needs the record to be there.
    ASSERT_TRUE(twice.is_computed("x")) << c.what;
    const ComputedMeta& m = twice.computed().at("x");
    EXPECT_EQ(m.resume_state.has_value(), c.carries_state) << c.what;
    // In these cases history_cut is true where front rows were cut by either slice and no state is
    // left to stand for them. Two heads cut nothing in front, so their values can be formed again
    // from the rows present; a tail that kept its state needs no such rows.
    EXPECT_EQ(m.history_cut(), c.history_cut) << c.what;
  }
}

TEST(DataFrameRows, AppendPairwiseAndByName) {
  // This frame starts with the labels 2 and 3, so appending the slice that holds label 1 gives
  // labels out of ascending order, which is allowed as long as they are unique.
  DataFrame f = abc().slice(2, 4);
  // Same shared names; labels the frame lacks.
  f.append(abc().slice(1, 2));
  EXPECT_EQ(f.height(), 3u);
  EXPECT_EQ(f64s(f.column("a")), (RowVec<double>{3, 4, 2}));
  EXPECT_EQ(labels(f), (RowVec<std::int64_t>{2, 3, 1}));
  EXPECT_EQ(f.column("c").get_if<StrCol>()->values.get(2), "x");
  // Labels it holds are refused, also by a range index that takes them.
  EXPECT_THROW(f.append(abc().slice(1, 2)), PelmoError);
  // The slice brings the labels 1 and 2, and r already holds 1. The refusal applies to the whole
  // append: the row labelled 2 is not added either.
  DataFrame r = abc().slice(0, 2);
  EXPECT_THROW(r.append(abc().slice(1, 3)), PelmoError);
  EXPECT_TRUE(r.index() == Index::range(2));
  EXPECT_EQ(r.height(), 2u);

  // By name: other's order differs, it brings an extra column and lacks "b".
  // Its labels continue the numbering past a label the frame holds: refused,
  // then appended under a label of its own.
  DataFrame h({"c", "extra", "a"}, {Column::str_with({"q"}, Validity()), Column::f64({0}), Column::f64({9})});
  // The last label is 1, so numbering on would give 2, which the first row already has.
  EXPECT_THROW(f.append(h), PelmoError);
  EXPECT_EQ(f.height(), 3u);
  h = DataFrame({"c", "extra", "a"}, {Column::str_with({"q"}, Validity()), Column::f64({0}), Column::f64({9})},
                Index::ints({3}));
  EXPECT_THROW(f.append(h), PelmoError);
  h = DataFrame({"c", "extra", "a"}, {Column::str_with({"q"}, Validity()), Column::f64({0}), Column::f64({9})},
                Index::ints({7}));
  // Columns are matched by name, not position: "a" takes 9 from the third column of h, "extra" is
  // ignored, and "b" gets a missing cell because h has none. The column order of f stays as it
  // was.
  f.append(h);
  EXPECT_EQ(f.names(), (NameList{"a", "b", "c"}));
  EXPECT_EQ(f.height(), 4u);
  EXPECT_EQ(f.column("a").get_f64(3), 9.0);
  EXPECT_FALSE(f.column("b").is_valid(3));
  EXPECT_EQ(f.column("b").null_count(), 1u);
  EXPECT_EQ(f.column("c").get_if<StrCol>()->values.get(3), "q");
  EXPECT_EQ(labels(f), (RowVec<std::int64_t>{2, 3, 1, 7}));

  // Appending the frame to itself doubles it.
  DataFrame s = DataFrame({"v"}, {Column::i64({1, 2})});
  // The source grows while it is being read, so the append has to work with the two rows present
  // at the start. The default labels number on to 2 and 3, which keeps the index a range.
  s.append(s);
  EXPECT_TRUE(s.column("v").equals(Column::i64({1, 2, 1, 2})));
  EXPECT_TRUE(s.index() == Index::range(4));

  // Growth reads its source while writing the same storage: a copy of the
  // frame, or the frame itself, with text and missing cells.
  for (bool self : {false, true}) {
    DataFrame t({"s", "b"}, {str_col({"ab", std::nullopt, "c"}), Column::bool_with({1, 0, 1}, valid({1, 0, 1}))},
                Index::datetime({1, 2, 3}, Tz::utc()));  // instants may repeat
    if (self)
      t.append(t);
    else
      t.append(t.clone());
    EXPECT_EQ(texts(t.column("s")), (std::vector<std::string>{"ab", "", "c", "ab", "", "c"})) << self;
    EXPECT_EQ(t.column("s").null_count(), 2u) << self;
    EXPECT_FALSE(t.column("b").is_valid(4)) << self;
    EXPECT_TRUE(t.column("b").is_valid(5)) << self;
    EXPECT_EQ(t.index().label_at(5), Label(std::int64_t{3})) << self;
  }

  // Datetime labels continue; an empty append changes nothing.
  DataFrame d({"v"}, {Column::f64({1})}, Index::datetime({100}, Tz::utc()));
  // Rows whose labels carry no zone are accepted onto a UTC index, and the index keeps its own
  // zone.
  d.append(DataFrame({"v"}, {Column::f64({2})}, Index::datetime({200}, Tz{})));
  d.append(DataFrame({"v"}, {Column::f64({})}, Index::datetime({}, Tz{})));
  EXPECT_EQ(labels(d), (RowVec<std::int64_t>{100, 200}));
  EXPECT_EQ(*d.index().tz(), Tz::utc());
}

TEST(DataFrameRows, AppendPadsCachedColumns) {
  DataFrame f({"close", "ma", "up", "n"},
              {Column::f64({1, 2}), Column::f64({1.5, 2.5}), Column::bool_with({1, 0}, valid({1, 0})),
               Column::i64({1, 2})});
  // The record is what decides the padding in the append below: "ma" and "up" have one and get NaN
  // and a present false, while "n" has none and gets ordinary missing cells.
  f.computed_mut()["ma"] = record(1, 2, 0, RowVec<double>{2.5});
  f.computed_mut()["up"] = record(1, 2, 0, std::nullopt);
  f.append(DataFrame({"close"}, {Column::f64({3, 4})}));
  EXPECT_EQ(f.height(), 4u);
  // Compared by bits because the padded cells are NaN, which would make a plain comparison fail
  // even when the padding is right.
  EXPECT_TRUE(same_bits(f64s(f.column("ma")), {1.5, 2.5, kNaN64, kNaN64}));
  const Column& up = f.column("up");
  EXPECT_TRUE(up.is_valid(2) && up.is_valid(3));  // present false
  EXPECT_FALSE(up.is_valid(1));
  EXPECT_EQ(up.get_f64(2), 0.0);
  EXPECT_EQ(f.column("n").null_count(), 2u);  // an ordinary column gets missing rows
  // Records untouched, now stale.
  EXPECT_EQ(f.computed().at("ma"), record(1, 2, 0, RowVec<double>{2.5}));
  EXPECT_TRUE(f.has_stale_computed());

  // A float32 cached column pads with the float32 NaN.
  DataFrame g({"c", "m"}, {Column::f64({1}), Column::f32({1})});
  g.computed_mut()["m"] = record(0, 1, 0, std::nullopt);
  g.append(DataFrame({"c"}, {Column::f64({2})}));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(g.column("m").get_if<F32Col>()->values[1]), 0x7fc00000u);
}

TEST(DataFrameRows, FailedAppendLeavesTheFrameAsItWas) {
  // A fresh frame is built on each call, so the one used for comparison shares no storage with the
  // frame under test and cannot change along with it.
  auto base = [] {
    DataFrame f({"a", "k", "b"}, {Column::f64({1, 2}), Column::i64({7, 8}), Column::f64({3, 4})});
    f.computed_mut()["k"] = record(0, 2, 0, std::nullopt);
    return f;
  };
  struct Case {
    const char* what;
    DataFrame other;
    ErrorKind kind;
    std::string message;
  };
  // Each case fails later than the last, after more columns have been found to fit, and the final
  // one fails on the labels alone. An append that wrote columns as it went would leave the earlier
  // ones a row longer.
  const Case cases[] = {
      // "a" would append; "k" is a cached int64 column the rows lack.
      {"cached int64 column lacks a placeholder", DataFrame({"a", "b"}, {Column::f64({5}), Column::f64({6})}),
       ErrorKind::Type, "column type int64 has no missing-value placeholder"},
      // "a" and "k" would append; "b" does not fit.
      {"dtype mismatch after good columns",
       DataFrame({"a", "k", "b"}, {Column::f64({5}), Column::i64({1}), Column::i64({6})}), ErrorKind::Type,
       "cannot append a int64 column onto a float64 column"},
      // Every column fits; the labels do not.
      {"labels refused",
       DataFrame({"a", "k", "b"}, {Column::f64({5}), Column::i64({1}), Column::f64({6})}, Index::strs({"x"})),
       ErrorKind::Shape, "cannot append a string index to a non-string index"},
  };
  for (const auto& c : cases) {
    DataFrame f = base();
    Caught e = caught([&] { f.append(c.other); });
    EXPECT_EQ(e.kind, c.kind) << c.what;
    EXPECT_EQ(e.text, c.message) << c.what;
    EXPECT_TRUE(f.equals(base())) << c.what;
    EXPECT_TRUE(f.index() == Index::range(2)) << c.what;
    EXPECT_EQ(f.height(), 2u) << c.what;
    // Lengths are checked column by column, since a half-done append could leave them unequal
    // while the frame still reports the old height.
    for (const auto& col : f.columns()) EXPECT_EQ(col.len(), 2u) << c.what;
    // The frame still appends normally afterwards.
    f.append(DataFrame({"a", "k", "b"}, {Column::f64({5}), Column::i64({1}), Column::f64({6})}));
    EXPECT_EQ(f64s(f.column("b")), (RowVec<double>{3, 4, 6})) << c.what;
  }
}

TEST(DataFrameRows, AppendWhileSharedGrowsInPlaceAndKeepsEarlierViews) {
  // A series holding a column and the index (as a live-bar reader does)
  // must neither see the new rows nor force a copy of the frame's storage.
  DataFrame f({"o", "c"}, {Column::f64({1, 2}), Column::f64({3, 4})}, Index::ints({10, 11}));
  const Column held = f.column("c");
  const std::shared_ptr<const Index> held_index = f.index_shared();
  const DataFrame copy = f.clone();
  // These addresses are taken before the appends, so that the comparison further down can show the
  // readers' storage was neither moved nor replaced.
  const double* held_rows = held.get_if<F64Col>()->values.data();
  const std::int64_t* held_labels = held_index->kind().get_if<IntLabels>()->labels.data();
  // The labels run from 12 to 61, fifty rows on top of the first two, which is enough to outgrow
  // the room the frame began with.
  for (int i = 0; i < 50; ++i) f.append(DataFrame({"o", "c"}, {Column::f64({5}), Column::f64({6})}, Index::ints({12 + i})));
  EXPECT_EQ(f.height(), 52u);
  EXPECT_EQ(f.column("c").get_f64(51), 6.0);
  EXPECT_EQ(labels(f).back(), 61);

  EXPECT_TRUE(held.equals(Column::f64({3, 4})));
  EXPECT_TRUE(*held_index == Index::ints({10, 11}));
  EXPECT_TRUE(copy.equals(DataFrame({"o", "c"}, {Column::f64({1, 2}), Column::f64({3, 4})}, Index::ints({10, 11}))));
  // The readers' rows stayed where they were: growth past the shared
  // blocks' room moved the frame to storage of its own.
  EXPECT_EQ(held.get_if<F64Col>()->values.data(), held_rows);
  EXPECT_EQ(held_index->kind().get_if<IntLabels>()->labels.data(), held_labels);

  // The copy, appended to next, diverges without disturbing either.
  DataFrame c2 = copy;
  c2.append(DataFrame({"o", "c"}, {Column::f64({-1}), Column::f64({-2})}, Index::ints({99})));
  // Both frames grew from the same two rows, so each has its own idea of row 2. A write into
  // storage still shared between them would replace the 6 and the label 12 that f holds there.
  EXPECT_EQ(f64s(c2.column("c")), (RowVec<double>{3, 4, -2}));
  EXPECT_EQ(f.column("c").get_f64(2), 6.0);
  EXPECT_EQ(labels(c2), (RowVec<std::int64_t>{10, 11, 99}));
  EXPECT_EQ(labels(f)[2], 12);
}

TEST(DataFrameRows, AssignPositions) {
  auto make = [] {
    DataFrame f({"a", "ma", "rsi"}, {Column::f64({1, 2, 3}), Column::f64({4, 5, 6}), Column::f64({7, 8, 9})});
    f.computed_mut()["ma"] = record(2, 3, 0, RowVec<double>{1});
    f.computed_mut()["rsi"] = record(3, 3, 1, RowVec<double>{2});
    return f;
  };
  struct Case {
    const char* what;
    std::size_t col;
    RowVec<std::size_t> rows;
    Column values;
    ErrorKind kind;
    std::string message;
  };
  // As in construction, the cases fix the order of the checks. Of the positions 1, 3 and 9 the
  // first one out of range, 3, is reported. The number of values must equal the number of rows or
  // be 1, so two values for three rows are refused.
  const Case cases[] = {
      {"column position", 3, {0}, Column::f64({1}), ErrorKind::Shape, "column position 3 is out of range (width 3)"},
      // Checked before the rows and the column position comes first.
      {"value count", 0, {0, 1, 2}, Column::f64({1, 2}), ErrorKind::Shape, "cannot assign 2 values to 3 selected rows"},
      {"row position", 0, {1, 3, 9}, Column::f64({1}), ErrorKind::Shape, "row position 3 is out of range (height 3)"},
      {"values do not fit", 0, {0}, Column::str_with({"x"}, Validity()), ErrorKind::Type,
       "cannot assign str values into a float64 column"},
  };
  for (const auto& c : cases) {
    // Each case gets its own frame, and both the cells and the records are compared afterwards: a
    // refused write must not reset the records either.
    DataFrame f = make();
    Caught e = caught([&] { f.assign_positions(c.col, c.rows, c.values); });
    EXPECT_EQ(e.kind, c.kind) << c.what;
    EXPECT_EQ(e.text, c.message) << c.what;
    EXPECT_TRUE(f.equals(make())) << c.what;
    EXPECT_EQ(f.computed(), make().computed()) << c.what;
  }

  DataFrame f = make();
  const DataFrame before = f.clone();
  const std::size_t rows[] = {0, 1, 2};
  // A single value is spread over all selected rows. The clone taken above keeps 1, 2, 3, because
  // the write gives f a buffer of its own while the old one is shared.
  f.assign_positions(0, rows, Column::f64({0.5}));
  EXPECT_EQ(f64s(f.column("a")), (RowVec<double>{0.5, 0.5, 0.5}));
  EXPECT_EQ(f64s(before.column("a")), (RowVec<double>{1, 2, 3}));
  // A write into a plain column resets every record.
  EXPECT_EQ(f.computed().at("ma"), reset_record(2, 0));
  EXPECT_EQ(f.computed().at("rsi"), reset_record(3, 1));

  DataFrame g = make();
  const std::size_t r1[] = {1};
  // A write into a cached column drops that column's own record, since its values no longer come
  // from a computation. The other record is only reset: it keeps its lookback of 3 and its count
  // of 1 cut row, but covers nothing.
  g.assign_positions(1, r1, Column::f64({-5}));
  EXPECT_EQ(f64s(g.column("ma")), (RowVec<double>{4, -5, 6}));
  EXPECT_FALSE(g.is_computed("ma"));  // an ordinary column now
  EXPECT_EQ(g.computed().at("rsi"), reset_record(3, 1));
}

// A frame that alone holds a column writes it in place; a holder sharing its
// buffers (a copy, a series) keeps the old values. Refusals, an empty
// selection included, change nothing; an empty selection still resets the
// records.
TEST(DataFrameRows, AssignPositionsInPlace) {
  DataFrame f({"a", "i", "s", "ma"},
              {Column::f64({1, 2, 3}), Column::i64({4, 5, 6}), Column::str_with({"x", "y", "z"}, Validity()),
               Column::f64({7, 8, 9})});
  f.computed_mut()["ma"] = record(2, 3, 0, RowVec<double>{1});
  // Taken before the write, so that an equal address afterwards proves the cell was changed where
  // it stood.
  const double* before = f.column("a").get_if<F64Col>()->values.data();
  const std::size_t r1[] = {1};
  f.assign_positions(0, r1, Column::f64({-1}));
  EXPECT_EQ(f.column("a").get_if<F64Col>()->values.data(), before);  // no copy
  EXPECT_EQ(f64s(f.column("a")), (RowVec<double>{1, -1, 3}));

  const Column held = f.column("a");  // shares the buffer
  // Now that held shares the buffer, the same write must leave it alone: held still reads -1 at
  // row 1 while the frame reads -2.
  f.assign_positions(0, r1, Column::f64({-2}));
  EXPECT_EQ(f64s(held), (RowVec<double>{1, -1, 3}));
  EXPECT_EQ(f64s(f.column("a")), (RowVec<double>{1, -2, 3}));

  const std::size_t r02[] = {0, 2};
  // The second value is missing, so the assignment has to carry validity as well as numbers: row 0
  // becomes 7 and row 2 becomes missing.
  f.assign_positions(1, r02, Column::i64_with({7, 0}, Validity::from_fn(2, [](auto r) { return r == 0; })));
  EXPECT_EQ(f.column("i").get_i64(0), 7);
  EXPECT_FALSE(f.column("i").is_valid(2));
  f.assign_positions(2, r02, Column::str_with({"q"}, Validity()));
  EXPECT_EQ(f.column("s").get_if<StrCol>()->values.get(2), "q");

  // Nothing selected: the same refusals, then the records are reset.
  const DataFrame kept = f.clone();
  // The writes above have reset this record. It is put back so that the loop can show a refusal
  // leaves it untouched, and the last write can show that an accepted one resets it.
  f.computed_mut()["ma"] = record(2, 3, 0, RowVec<double>{1});
  const std::span<const std::size_t> none;
  struct Case {
    std::size_t col;
    Column values;
    std::string message;
  };
  // With no rows selected no cell could be written, yet the value is still checked against the
  // column's dtype. The same mistake is thus refused whatever the selection holds, and 2.5 into
  // int64 fails here too.
  const Case cases[] = {
      {1, Column::f64({2.5}), "value 2.5 does not fit int64"},
      {0, Column::str_with({"x"}, Validity()), "cannot assign str values into a float64 column"},
      {2, Column::f64({1}), "cannot select a float64 column as str"},
  };
  for (const auto& c : cases) {
    Caught e = caught([&] { f.assign_positions(c.col, none, c.values); });
    EXPECT_EQ(e.kind, ErrorKind::Type) << c.message;
    EXPECT_EQ(e.text, c.message);
    EXPECT_TRUE(f.equals(kept));
    EXPECT_EQ(f.computed().at("ma"), record(2, 3, 0, RowVec<double>{1}));
  }
  // The value fits, so the write is accepted: the cells stay as they were, but the record is reset
  // as for a write that changed something.
  f.assign_positions(0, none, Column::f64({0}));
  EXPECT_TRUE(f.equals(kept));
  EXPECT_EQ(f.computed().at("ma"), reset_record(2, 0));
}

// ---- One row pushed in place ------------------------------------------------

namespace {

// Every dtype, a cached float and a cached bool column among the data.
DataFrame every_dtype(Index index) {
  // Two of the nine columns are cached, "ma" and "up", and a pushed row brings no cells for them.
  // A row for this frame therefore has seven cells, in the order f, g, b, i, j, s, t.
  DataFrame f({"f", "ma", "g", "b", "i", "up", "j", "s", "t"},
              {Column::f64({1}), Column::f64({1.5}), Column::f32({2}), Column::bool_({1}), Column::i64({3}),
               Column::bool_({0}), Column::i32({4}), Column::str_with({"x"}, Validity()), Column::datetime({5})},
              std::move(index));
  f.computed_mut()["ma"] = record(0, 1, 0, RowVec<double>{1.5});
  f.computed_mut()["up"] = record(0, 1, 0, std::nullopt);
  return f;
}

// A cell carries a float, an integer, a text and a presence flag, and the column's dtype decides
// which one is read. The float columns f and g take 2.5 and 0.5; b, i, j and t take the integers
// 1, -7, 9 and 123; s takes the text.
const RowCell kCells[] = {RowCell{2.5}, RowCell{0.5}, RowCell{0, 1}, RowCell{0, -7}, RowCell{0, 9},
                          RowCell{0, 0, "hello, a longer text"}, RowCell{0, 123}};
// The presence flag is the last member, so the members before it have to be spelled out to set it
// to false.
const RowCell kMissing[] = {RowCell{0, 0, {}, false}, RowCell{0, 0, {}, false}, RowCell{0, 0, {}, false},
                            RowCell{0, 0, {}, false}, RowCell{0, 0, {}, false}, RowCell{0, 0, {}, false},
                            RowCell{0, 0, {}, false}};

}  // namespace

TEST(DataFramePushRow, EqualsTheAppendOfItsOneRowFrame) {
  struct Case {
    const char* what;
    Index index;
    RowLabel label;
  };
  Index named = Index::datetime({10}, Tz::utc());
  named.set_name("ts");
  // An empty RowLabel asks for the next number. The explicit label 2 after 4 shows that a label
  // may go backwards, provided it is not held yet.
  const Case cases[] = {{"range", Index::range(1), RowLabel{}},
                        {"int, next number", Index::ints({4}), RowLabel{}},
                        {"int", Index::ints({4}), RowLabel{std::int64_t{2}}},
                        {"datetime", named, RowLabel{std::int64_t{20}}},
                        {"str", Index::strs({"a"}), RowLabel{std::string_view("b")}}};
  for (const auto& c : cases)
    for (const auto* cells : {kCells, kMissing}) {
      DataFrame pushed = every_dtype(c.index);
      DataFrame appended = every_dtype(c.index);
      // The one-row frame is made from pushed before the row goes in. Made afterwards, it would be
      // built from a frame that already holds the row and its label.
      appended.append(pushed.row_frame(std::span(cells, 7), c.label));
      pushed.push_row(std::span(cells, 7), c.label);
      EXPECT_TRUE(pushed.equals(appended)) << c.what;
      EXPECT_TRUE(pushed.index() == appended.index()) << c.what;
      EXPECT_EQ(pushed.computed(), appended.computed()) << c.what;
      // Presence is compared apart from equals, for the new row at position 1 and for each column,
      // the padded cached ones included.
      for (std::size_t k = 0; k < pushed.width(); ++k)
        EXPECT_EQ(pushed.column_at(k).is_valid(1), appended.column_at(k).is_valid(1)) << c.what << " " << k;
    }
  // The cells as stored: the cached columns padded, a missing float NaN.
  DataFrame f = every_dtype(Index::range(1));
  f.push_row(kCells, RowLabel{});
  EXPECT_TRUE(std::isnan(f.column("ma").get_f64(1)));
  EXPECT_TRUE(f.column("up").is_valid(1));
  EXPECT_EQ(f.column("s").get_if<StrCol>()->values.get(1), "hello, a longer text");
  EXPECT_EQ(f.column("j").get_i64(1), 9);
  // How a missing cell is stored depends on the dtype: a float becomes NaN, a datetime NaT, and
  // text is marked missing. The int64 column counts one missing cell, since the row pushed before
  // this one had a value there.
  f.push_row(kMissing, RowLabel{});
  EXPECT_TRUE(std::isnan(f.column("f").get_f64(2)));
  EXPECT_EQ(f.column("t").get_i64(2), NaT);
  EXPECT_FALSE(f.column("s").is_valid(2));
  EXPECT_EQ(f.column("i").null_count(), 1u);
}

TEST(DataFramePushRow, RefusalsLeaveTheFrameAsItWas) {
  struct Case {
    const char* what;
    DataFrame frame;
    std::size_t cells;
    RowLabel label;
    ErrorKind kind;
    std::string message;
  };
  DataFrame cached_int({"a", "k"}, {Column::f64({1, 2}), Column::i64({7, 8})});
  cached_int.computed_mut()["k"] = record(0, 2, 0, std::nullopt);
  // The cell count is checked against the data columns alone: the frame with the cached "k" takes
  // one cell, not two. For the labels {4, 3} the next number follows the last label and not the
  // largest, giving 4, which is already held.
  const Case cases[] = {
      {"cached int64 column lacks a placeholder", cached_int, 1, RowLabel{}, ErrorKind::Type,
       "column type int64 has no missing-value placeholder"},
      {"one cell too many", DataFrame({"a"}, {Column::f64({1, 2})}), 2, RowLabel{}, ErrorKind::Shape,
       "2 cells for 1 data columns"},
      {"int label held", DataFrame({"a"}, {Column::f64({1, 2})}, Index::ints({5, 3})), 1, RowLabel{std::int64_t{5}},
       ErrorKind::Value, "cannot append label 5: the index already holds it (label access assumes unique labels)"},
      {"next number held", DataFrame({"a"}, {Column::f64({1, 2})}, Index::ints({4, 3})), 1, RowLabel{},
       ErrorKind::Value, "cannot append label 4: the index already holds it (label access assumes unique labels)"},
      {"int label on a range", DataFrame({"a"}, {Column::f64({1, 2})}), 1, RowLabel{std::int64_t{1}},
       ErrorKind::Value, "cannot append label 1: the index already holds it (label access assumes unique labels)"},
      {"str label held", DataFrame({"a"}, {Column::f64({1, 2})}, Index::strs({"x", "y"})), 1,
       RowLabel{std::string_view("x")}, ErrorKind::Value,
       "cannot append label \"x\": the index already holds it (label access assumes unique labels)"},
      {"str label on int labels", DataFrame({"a"}, {Column::f64({1, 2})}, Index::ints({1, 2})), 1,
       RowLabel{std::string_view("x")}, ErrorKind::Shape, "cannot append a string index to a non-string index"},
  };
  const RowCell cells[2] = {RowCell{9}, RowCell{9}};
  for (const auto& c : cases) {
    // Both copies come from the same case frame, so a refused row written into storage they share
    // would show in the comparison. The column lengths are checked as well, in case some columns
    // took their cell before the refusal.
    DataFrame f = c.frame;
    const DataFrame before = c.frame;
    Caught e = caught([&] { f.push_row(std::span(cells, c.cells), c.label); });
    EXPECT_EQ(e.kind, c.kind) << c.what;
    EXPECT_EQ(e.text, c.message) << c.what;
    EXPECT_TRUE(f.equals(before)) << c.what;
    EXPECT_TRUE(f.index() == before.index()) << c.what;
    for (const auto& col : f.columns()) EXPECT_EQ(col.len(), 2u) << c.what;
  }
}

TEST(DataFramePushRow, LabelsStayUniqueWhetherOrNotTheyAscend) {
  DataFrame f({"a"}, {Column::f64({1})}, Index::ints({10}));
  const RowCell cell[1] = {RowCell{1}};
  // Label 5 breaks the ascending order, so from here on a new label can no longer be judged by
  // comparing it with the last one: 13 after 5 is larger than the last, but so would be 10 or 12,
  // which are held.
  for (std::int64_t v : {11, 12, 5, 13}) f.push_row(cell, RowLabel{v});
  EXPECT_EQ(labels(f), (RowVec<std::int64_t>{10, 11, 12, 5, 13}));
  EXPECT_FALSE(f.index().labels_ascend());
  // The refused labels include the one the frame was built with and those pushed before and after
  // the order broke. None of these calls adds a row, so the height below is 1 + 4 + 1 = 6.
  for (std::int64_t v : {12, 5, 13, 10}) EXPECT_THROW(f.push_row(cell, RowLabel{v}), PelmoError) << v;
  f.push_row(cell, RowLabel{});  // one past the last label
  EXPECT_EQ(labels(f).back(), 14);
  EXPECT_EQ(f.height(), 6u);
  // Label lookups agree with the labels pushed.
  EXPECT_EQ(f.index().position_of(Label{std::int64_t{5}}), 3u);
  DataFrame g({"a"}, {Column::f64({1})}, Index::ints({1}));
  // The labels 1 to 39 stay in ascending order, so label v sits at position v - 1: 30 is found at
  // 29, and pushing it again is refused.
  for (std::int64_t v = 2; v < 40; ++v) g.push_row(cell, RowLabel{v});
  EXPECT_TRUE(g.index().labels_ascend());
  EXPECT_EQ(g.index().position_of(Label{std::int64_t{30}}), 29u);
  EXPECT_THROW(g.push_row(cell, RowLabel{std::int64_t{30}}), PelmoError);
}

TEST(DataFramePushRow, EarlierCopiesAndViewsKeepTheirRows) {
  DataFrame f({"o", "c"}, {Column::f64({1, 2}), Column::f64({3, 4})}, Index::ints({10, 11}));
  const Column held = f.column("c");
  const std::shared_ptr<const Index> held_index = f.index_shared();
  const DataFrame copy = f.clone();
  const RowCell cells[2] = {RowCell{5}, RowCell{6}};
  // Pushing without a label numbers on from 11, so the labels run from 12 to 61 as in the append
  // test above. The column, index and clone taken before the loop must still show two rows.
  for (int i = 0; i < 50; ++i) f.push_row(cells, RowLabel{});
  EXPECT_EQ(f.height(), 52u);
  EXPECT_EQ(labels(f).back(), 61);
  EXPECT_TRUE(held.equals(Column::f64({3, 4})));
  EXPECT_TRUE(*held_index == Index::ints({10, 11}));
  EXPECT_TRUE(copy.equals(DataFrame({"o", "c"}, {Column::f64({1, 2}), Column::f64({3, 4})}, Index::ints({10, 11}))));
}

TEST(DataFramePushRow, DataPositionsFollowTheRecords) {
  DataFrame f({"a", "m", "b"}, {Column::f64({1}), Column::f64({2}), Column::f64({3})});
  EXPECT_EQ(std::vector<std::size_t>(f.data_positions().begin(), f.data_positions().end()),
            (std::vector<std::size_t>{0, 1, 2}));
  // The positions were already asked for once above, so this also checks that a record added
  // afterwards takes its column out of the answer: "m" at position 1 disappears.
  f.computed_mut()["m"] = record(0, 1, 0, std::nullopt);
  EXPECT_EQ(std::vector<std::size_t>(f.data_positions().begin(), f.data_positions().end()),
            (std::vector<std::size_t>{0, 2}));
  f.set_column("n", Column::f64({4}));
  f.computed_mut()["n"] = record(0, 1, 0, std::nullopt);
  // With a record on "n" at position 3 and none left on "m", the answer becomes 0, 1, 2. It has
  // the same length as the very first answer but comes from a frame of four columns.
  f.computed_mut().erase("m");
  EXPECT_EQ(std::vector<std::size_t>(f.data_positions().begin(), f.data_positions().end()),
            (std::vector<std::size_t>{0, 1, 2}));
  // A copy answers for itself.
  DataFrame g = f;
  // Clearing the records of the copy makes all four of its columns data columns, while f still
  // leaves out "n" and answers three.
  g.computed_mut().clear();
  EXPECT_EQ(g.data_positions().size(), 4u);
  EXPECT_EQ(f.data_positions().size(), 3u);
}
