// Counting, factorizing and row keys under cell identity; the bounded-heap
// selection of the first rows of the sort order; the label sort's fast path.
#include "core/column/count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "core/column/distinct.h"
#include "core/column/order.h"
#include "core/index.h"
#include "test_util.h"

using namespace pelmo;
using namespace pelmo::core;
using namespace testutil;

namespace {

using Pos = RowVec<std::size_t>;
// The copy into a std::vector gives the keys the same type as the expected lists, so EXPECT_EQ can
// compare and print the two sides directly.
std::vector<std::uint64_t> vec(const RowVec<std::uint64_t>& v) { return {v.begin(), v.end()}; }
// Widening to int lets the flags compare with the std::vector<int> literals below, and a failure
// prints plain numbers instead of unsigned char values.
std::vector<int> flags(const RowVec<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Whether two key vectors partition the rows alike.
bool same_partition(const RowVec<std::uint64_t>& a, const std::vector<std::vector<int>>& rows) {
  // Key values are free to differ from the expected row ids; what has to match is which pairs are
  // equal. Keys {7, 7, 2} agree with rows {0}, {0}, {1}, while {7, 2, 2} fails at the pair (0, 1).
  // The loops index rows by the size of a, so rows needs at least that many entries.
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j)
      if ((a[i] == a[j]) != (rows[i] == rows[j])) return false;
  return true;
}

}  // namespace

// A record is {first row, count}, and records come in the order in which their values first
// appear. In the first case 2 sits at rows 0 and 2, giving {0, 2}, then 1 at rows 1 and 4, giving
// {1, 2}. A missing cell yields no record at all, so an all-missing column gives an empty list.
TEST(CountValues, RecordsByCellIdentity) {
  using V = ValueCount;
  struct Case {
    const char* what;
    Column column;
    std::vector<V> want;
  };
  // The datetime case shows that skipped cells still count as positions: NaT fills rows 0 and 2,
  // so 5 is first met at row 1 and kI64Max at row 4.
  const Case cases[] = {
      {"ints, missing skipped", Column::i64_with({2, 1, 2, 3, 1, 0}, valid({1, 1, 1, 1, 1, 0})),
       {{0, 2}, {1, 2}, {3, 1}}},
      {"signed zeros differ", Column::f64({0.0, -0.0, 0.0, kNaN}), {{0, 2}, {1, 1}}},
      {"float32 widened", Column::f32({1.5f, -0.0f, 1.5f}), {{0, 2}, {1, 1}}},
      {"bool", Column::bool_with({1, 0, 1, 1}, valid({1, 1, 1, 0})), {{0, 2}, {1, 1}}},
      {"int32 extremes", Column::i32({kI32Min, kI32Max, kI32Min}), {{0, 2}, {1, 1}}},
      {"datetime, NaT skipped", Column::datetime({NaT, 5, NaT, 5, kI64Max}), {{1, 2}, {4, 1}}},
      {"str by bytes", str_col({"a", "", std::nullopt, "a", "A", ""}), {{0, 2}, {1, 2}, {4, 1}}},
      {"all missing", Column::na_of(DType::I64, 3), {}},
      {"empty", Column::f64({}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(count_values(c.column), c.want) << c.what;
}

TEST(CountValues, ManyDistinctKeysAndHashCollisions) {
  // Enough values to grow the table several times; texts of one hash bucket
  // pattern (same length and prefix) must stay apart.
  const std::size_t n = 50000;
  RowVec<std::int64_t> v(2 * n);
  std::vector<std::string> s(2 * n);
  // Writing each value at i and at its mirror 2n - 1 - i makes the expected result simple: value i
  // first appears at row i and occurs twice. The multiplier is odd, so the products stay distinct
  // modulo 2^64 and n different integers result.
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = v[2 * n - 1 - i] = static_cast<std::int64_t>(i * 0x9e3779b97f4a7c15ULL);
    s[i] = s[2 * n - 1 - i] = "key-" + std::to_string(i);
  }
  for (const Column& c : {Column::i64(v), Column::str_with(s, Validity())}) {
    const auto recs = count_values(c);
    // The size has to be asserted first, since the loop below indexes recs up to n - 1.
    ASSERT_EQ(recs.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(recs[i], (ValueCount{i, 2})) << i;
  }
}

TEST(Factorize, DenseCodesWithMissingItsOwn) {
  struct Case {
    const char* what;
    Column column;
    std::vector<std::uint64_t> codes;
    std::uint64_t bound;
  };
  // Codes number the values by first appearance, and the missing cells share one code after them.
  // For {7, NA, 7, 8} the values take 0 and 1, so the missing cell gets 2 although it comes before
  // the 8. The bound is one past the largest code, hence 0 for an empty column and 1 when every
  // cell is missing.
  const Case cases[] = {
      {"missing after the values", Column::i64_with({7, 0, 7, 8}, valid({1, 0, 1, 1})), {0, 2, 0, 1}, 3},
      {"signed zeros differ", Column::f64({-0.0, 0.0, kNaN, -0.0}), {0, 1, 2, 0}, 3},
      {"str", str_col({"x", "y", "x"}), {0, 1, 0}, 2},
      {"all missing", Column::na_of(DType::Str, 2), {0, 0}, 1},
      {"empty", Column::f64({}), {}, 0},
  };
  for (const Case& c : cases) {
    const RowKeys k = factorize(c.column);
    EXPECT_EQ(vec(k.keys), c.codes) << c.what;
    EXPECT_EQ(k.bound, c.bound) << c.what;
  }
  // The overload for raw keys has no notion of a missing cell: ~0 is a value like the others and
  // takes code 0 because it comes first.
  const RowVec<std::uint64_t> raw{~0ULL, 5, ~0ULL, 0};
  const RowKeys k = factorize(raw);
  EXPECT_EQ(vec(k.keys), (std::vector<std::uint64_t>{0, 1, 0, 2}));
  EXPECT_EQ(k.bound, 3u);
}

TEST(RowKeys, RowsEqualCellByCell) {
  // (1, "a", 0.0), (1, "a", 0.0), (2, NA, -0.0), (2, NA, 0.0), (2, NA, -0.0), (1, "b", 0.0)
  const std::vector<Column> cols = {Column::i64({1, 1, 2, 2, 2, 1}),
                                    str_col({"a", "a", std::nullopt, std::nullopt, std::nullopt, "b"}),
                                    Column::f64({0.0, 0.0, -0.0, 0.0, -0.0, 0.0})};
  const RowKeys k = row_keys(cols, 6);
  EXPECT_TRUE(same_partition(k.keys, {{0}, {0}, {1}, {2}, {1}, {3}}));
  for (auto key : k.keys) EXPECT_LT(key, k.bound);
  // With false the first row of a group stays unflagged, with true the last one does. Rows 0 and 1
  // are alike, and so are 2 and 4, so the flags fall on 1 and 4 here and on 0 and 2 below. Row 3
  // stands apart from them through the sign of its zero.
  EXPECT_EQ(flags(duplicated_keys(k, false)), (std::vector<int>{0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(flags(duplicated_keys(k, true)), (std::vector<int>{1, 0, 1, 0, 0, 0}));

  // No columns: every row alike.
  const RowKeys none = row_keys({}, 3);
  EXPECT_EQ(flags(duplicated_keys(none, false)), (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(flags(duplicated_keys(none, true)), (std::vector<int>{1, 1, 0}));
  EXPECT_TRUE(duplicated_keys(row_keys({}, 0), false).empty());
}

TEST(RowKeys, ManyWideColumnsRenumberBeforeOverflow) {
  // 12 columns of ~60 distinct values each: the product of the code counts
  // passes 2^64, so the running key is re-numbered on the way.
  std::mt19937_64 rng(3);
  // With 60 codes a column, 60^10 still fits in 64 bits, but 60^11 is about 3.6e19 and exceeds
  // 2^64, so twelve columns are enough to force the re-numbering.
  const std::size_t rows = 4000, width = 12;
  std::vector<Column> cols;
  std::vector<std::vector<int>> cells(rows, std::vector<int>(width));
  for (std::size_t c = 0; c < width; ++c) {
    RowVec<std::int64_t> v(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      // Repeat an earlier row now and then so that duplicates exist.
      const std::size_t src = r > 0 && r % 7 == 0 ? r / 2 : r;
      // The source r / 2 is smaller than r, so its cell in this column is already filled. Since
      // the choice depends on r alone, the whole row is repeated: row 14 copies row 7, which
      // itself copied row 3.
      v[r] = src == r ? static_cast<std::int64_t>(rng() % 60) : cells[src][c];
      cells[r][c] = static_cast<int>(v[r]);
    }
    cols.push_back(Column::i64(std::move(v)));
  }
  const RowKeys k = row_keys(cols, rows);
  std::map<std::vector<int>, std::size_t> seen;
  RowVec<std::uint8_t> want(rows);
  // emplace reports false when the row's cells were seen before, which gives the expected flags
  // from the cells themselves, independently of the keys under test.
  for (std::size_t r = 0; r < rows; ++r) want[r] = seen.emplace(cells[r], r).second ? 0 : 1;
  EXPECT_EQ(flags(duplicated_keys(k, false)), flags(want));
  for (auto key : k.keys) ASSERT_LT(key, k.bound);
}

TEST(Duplicated, SparseKeysTakeTheHashPath) {
  RowKeys k{RowVec<std::uint64_t>{~0ULL, 1ULL << 40, ~0ULL, 3, 1ULL << 40}, ~0ULL};
  EXPECT_EQ(flags(duplicated_keys(k, false)), (std::vector<int>{0, 0, 1, 0, 1}));
  EXPECT_EQ(flags(duplicated_keys(k, true)), (std::vector<int>{1, 1, 0, 0, 0}));
}

TEST(TopRows, FirstRowsOfTheStableSortOrder) {
  std::mt19937_64 rng(17);
  const std::size_t rows = 3000;
  RowVec<double> f(rows);
  RowVec<std::int64_t> i64(rows);
  RowVec<std::uint8_t> present(rows), b(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // Few distinct values over 3000 rows produce many ties, so the comparison of positions below
    // also checks that tied rows keep their original order.
    f[i] = rng() % 9 == 0 ? kNaN : rng() % 11 == 0 ? (rng() % 2 ? 0.0 : -0.0) : static_cast<double>(rng() % 50);
    // Epoch-like values above 2^53 that differ by less than a float step.
    i64[i] = (std::int64_t{1} << 60) + static_cast<std::int64_t>(rng() % 40);
    present[i] = rng() % 6 != 0;
    b[i] = rng() % 2;
  }
  RowVec<std::int32_t> i32(rows);
  for (std::size_t i = 0; i < rows; ++i) i32[i] = static_cast<std::int32_t>(rng() % 100) - 50;
  const Column cols[] = {Column::f64(f),
                         Column::f32(RowVec<float>(f.begin(), f.end())),
                         Column::i64_with(i64, valid(present)),
                         Column::i64(i64),
                         Column::i32(i32),
                         Column::bool_with(b, valid(present)),
                         Column::datetime(i64),
                         Column::str_with(std::vector<std::string>(rows, "x"), valid(present))};
  for (const Column& c : cols)
    for (bool asc : {true, false})
      for (std::size_t n : {0, 1, 2, 10, 100, 375, 376, 2999, 5000}) {
        // The full argsort serves as the reference, with missing rows at its end in both
        // directions. By default top_rows stops at the present cells, hence the cut at count();
        // with the last argument true it goes on into the missing rows, and the cut moves to
        // len().
        const Pos order = argsort(c, asc);
        Pos want(order.begin(), order.begin() + std::min(n, c.count()));
        EXPECT_EQ(top_rows(c, n, asc), want) << dtype_name(c.dtype()) << " asc " << asc << " n " << n;
        want.assign(order.begin(), order.begin() + std::min(n, c.len()));
        EXPECT_EQ(top_rows(c, n, asc, true), want) << dtype_name(c.dtype()) << " asc " << asc << " n " << n;
      }
}

TEST(TopRows, ExactIntegersBeyondTheFloatGrid) {
  // 2^60 + 1 and 2^60 are one float; the integer order still holds.
  const std::int64_t big = std::int64_t{1} << 60;
  RowVec<std::int64_t> v(100, 0);
  // The smaller value is placed first on purpose. Doubles near 2^60 lie 256 apart, so a comparison
  // through double would see a tie and the stable order would pick row 3 instead of row 70.
  v[3] = big;
  v[70] = big + 1;
  EXPECT_EQ(top_rows(Column::i64(v), 1, false), (Pos{70}));
  EXPECT_EQ(top_rows(Column::i64(v), 2, false), (Pos{70, 3}));
  // A sparse column on the heap path fills up with its missing rows.
  RowVec<std::uint8_t> present(100, 0);
  present[50] = 1;
  EXPECT_EQ(top_rows(Column::i64_with(v, valid(present)), 3, true, true), (Pos{50, 0, 1}));
  EXPECT_EQ(top_rows(Column::i64_with(v, valid(present)), 3, true), (Pos{50}));
  EXPECT_EQ(top_rows(Column::i64(v), ~std::size_t{0}, true).size(), 100u);
}

TEST(IndexArgsort, SortedLabelsSkipTheSort) {
  struct Case {
    const char* what;
    Index index;
    bool in_order;
    Pos asc, desc;
  };
  // Descending order reverses the runs of equal labels but not the rows inside a run: {1, 2, 2, 2,
  // 5, 5} gives 4, 5, then 1, 2, 3, then 0. Reversing the ascending result would therefore be
  // wrong. NaT goes last in both directions.
  const Case cases[] = {
      {"range", Index::range(3), true, {0, 1, 2}, {2, 1, 0}},
      {"ascending runs", Index::ints({1, 2, 2, 2, 5, 5}), true, {0, 1, 2, 3, 4, 5}, {4, 5, 1, 2, 3, 0}},
      {"one run", Index::ints({4, 4}), true, {0, 1}, {0, 1}},
      {"datetime ascending", Index::datetime({-5, 0, 0}, Tz{}), true, {0, 1, 2}, {1, 2, 0}},
      {"NaT in front goes last", Index::datetime({NaT, NaT, 1}, Tz{}), false, {2, 0, 1}, {2, 0, 1}},
      {"unsorted ints", Index::ints({3, 1, 2}), false, {1, 2, 0}, {0, 2, 1}},
      {"str never known sorted", Index::strs({"a", "b"}), false, {0, 1}, {1, 0}},
      {"empty", Index::ints({}), true, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.index.in_ascending_order(), c.in_order) << c.what;
    EXPECT_EQ(c.index.argsort(true), c.asc) << c.what;
    EXPECT_EQ(c.index.argsort(false), c.desc) << c.what;
  }
}

TEST(IndexArgsort, MatchesTheColumnSortOnLongLabels) {
  std::mt19937_64 rng(23);
  const std::size_t rows = 5000;
  RowVec<std::int64_t> v(rows);
  for (auto& x : v) x = static_cast<std::int64_t>(rng() % 1000) - 500;
  v[10] = NaT;
  RowVec<std::int64_t> sorted(v.begin(), v.end());
  std::sort(sorted.begin(), sorted.end());
  // The labels are tried unsorted and sorted, so both ways through argsort are held to the column
  // sort. At most 1001 distinct values over 5000 rows guarantee ties.
  for (const RowVec<std::int64_t>& labels : {v, sorted}) {
    const Index ints = Index::ints(labels);
    const Index times = Index::datetime(labels, Tz{});
    for (bool asc : {true, false}) {
      EXPECT_EQ(ints.argsort(asc), argsort(Column::i64(labels), asc));
      EXPECT_EQ(times.argsort(asc), argsort(Column::datetime(labels), asc));
    }
  }
}
