// Value identity (duplicated), quantiles and order tests over one column.
#include "core/column/distinct.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_util.h"

using namespace pelmo;
using namespace pelmo::core;
using namespace testutil;

namespace {

// Widens the byte flags to int so that they compare directly with the expected lists.
std::vector<int> flags(const RowVec<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// present holds 1 for a value and 0 for a missing row; what v holds under a 0 must not influence
// any result.
Column with_missing(RowVec<std::int64_t> v, RowVec<std::uint8_t> present) {
  return Column::i64_with(std::move(v), valid(std::move(present)));
}

}  // namespace

// With false, each occurrence after the first is flagged; with true, each one before the last is.
TEST(Duplicated, ByDtypeForwardAndBackward) {
  struct Case {
    const char* what;
    Column column;
    std::vector<int> first, last;
  };
  // Missing rows count as equal to each other but not to a stored value: in the str case the valid
  // empty text and the missing row stay distinct. Zeros of opposite sign are two values, while NaN
  // of either sign is one.
  const Case cases[] = {
      {"ints with missing", with_missing({1, 1, 2, 0, 0}, {1, 1, 1, 0, 0}), {0, 1, 0, 0, 1}, {1, 0, 0, 1, 0}},
      {"signed zeros differ", Column::f64({0.0, -0.0, 0.0}), {0, 0, 1}, {1, 0, 0}},
      {"NaN is one missing value", Column::f64({kNaN, 1.0, -kNaN}), {0, 0, 1}, {1, 0, 0}},
      {"float32", Column::f32({1.5f, 1.5f}), {0, 1}, {1, 0}},
      {"bool", Column::bool_with({1, 0, 1, 0}, valid({1, 1, 1, 0})), {0, 0, 1, 0}, {1, 0, 0, 0}},
      {"int32", Column::i32({kI32Min, kI32Max, kI32Min}), {0, 0, 1}, {1, 0, 0}},
      {"datetime with NaT", Column::datetime({NaT, 5, NaT, 5}), {0, 0, 1, 1}, {1, 1, 0, 0}},
      {"extreme int64 keys", Column::i64({kI64Min, 0, kI64Max, 0, kI64Min}), {0, 0, 0, 1, 1}, {1, 1, 0, 0, 0}},
      {"str", Column::str_with({"a", "", "a", ""}, valid({1, 1, 1, 0})), {0, 0, 1, 0}, {1, 0, 0, 0}},
      {"empty", Column::f64({}), {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flags(duplicated(c.column, false)), c.first) << c.what;
    EXPECT_EQ(flags(duplicated(c.column, true)), c.last) << c.what;
  }
}

TEST(Duplicated, ManyDistinctKeysGrowTheSet) {
  const std::size_t n = 100000;
  RowVec<std::int64_t> v(2 * n);
  // The products stay far below 64 bits, so n different indexes give n different keys, each placed
  // once in either half.
  for (std::size_t i = 0; i < n; ++i) v[i] = v[n + i] = static_cast<std::int64_t>(i * 2654435761u);
  const auto d = duplicated(Column::i64(std::move(v)), false);
  // A key lost while the set grows would leave a 0 in the second half; two keys taken for one
  // would put a 1 in the first.
  for (std::size_t i = 0; i < 2 * n; ++i) ASSERT_EQ(d[i], i >= n ? 1 : 0) << i;
}

TEST(Quantile, InterpolatesBetweenRanks) {
  struct Case {
    Column column;
    double q;
    double want;
  };
  // The rank is q * (n - 1) over the sorted present values: {10, 20} at 0.25 gives rank 0.25 and
  // 10 + 0.25 * 10 = 12.5. The infinite rows guard the interpolation, where inf - inf or 0 * inf
  // would turn the answer into NaN.
  const Case cases[] = {
      {Column::f64({1, 2, 3, 4}), 0.5, 2.5},
      {Column::f64({4, 3, 2, 1}), 0.0, 1.0},
      {Column::f64({1, 2, 3, 4}), 1.0, 4.0},
      {Column::i64({10, 20}), 0.25, 12.5},
      {with_missing({1, 99, 3}, {1, 0, 1}), 0.5, 2.0},
      {Column::bool_({1, 0, 1}), 0.5, 1.0},
      {Column::f64({1.0, kInf}), 1.0, kInf},
      {Column::f64({kInf, kInf}), 0.3, kInf},
      {Column::f64({-kInf, -kInf, 2.0}), 0.5, -kInf},
  };
  for (const Case& c : cases) EXPECT_EQ(quantile(c.column, c.q), c.want) << c.q;
  // NaN equals nothing, itself included, so these results cannot go in the table. No present
  // value, or text, gives NaN and no error.
  EXPECT_TRUE(std::isnan(quantile(Column::f64({kNaN}), 0.5)));
  EXPECT_TRUE(std::isnan(quantile(Column::str_with({"a"}, Validity()), 0.5)));
  // NaN is neither below 0 nor above 1, but must be refused as well.
  for (double q : {-0.5, 1.5, kNaN}) {
    const auto e = error_of([&] { quantile(Column::f64({1.0}), q); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, ErrorKind::Value);
    EXPECT_EQ(e->text, "quantile: q must be in [0, 1]");
  }
}

TEST(Monotonic, ExactForIntegersAndInstants) {
  const std::int64_t now = 1700000000000000000;  // float64 steps are 256 ns here
  struct Case {
    const char* what;
    Column column;
    bool increasing, decreasing;
  };
  // Near 2^62 float64 steps are 1024, so a comparison through double would see a tie and report
  // both orders. A missing row breaks either order, while fewer than two rows hold both. Two texts
  // hold neither, even in alphabetical order.
  const Case cases[] = {
      {"ties", Column::i64({1, 1, 2}), true, false},
      {"falling", Column::f64({3, 3, 1}), false, true},
      {"missing", with_missing({1, 0, 2}, {1, 0, 1}), false, false},
      {"NaN", Column::f64({1.0, kNaN}), false, false},
      {"empty", Column::f64({}), true, true},
      {"one str", Column::str_with({"b"}, Validity()), true, true},
      {"two str", Column::str_with({"a", "b"}, Validity()), false, false},
      {"instants 1 ns apart", Column::datetime({now + 1, now}), false, true},
      {"NaT", Column::datetime({now, NaT}), false, false},
      {"int64 near 2^62", Column::i64({(std::int64_t{1} << 62), (std::int64_t{1} << 62) + 1}), true, false},
      {"int32", Column::i32({5, 4}), false, true},
      {"bool", Column::bool_({0, 1}), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_monotonic(c.column, true), c.increasing) << c.what;
    EXPECT_EQ(is_monotonic(c.column, false), c.decreasing) << c.what;
  }
}
