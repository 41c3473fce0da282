// Shift, round, selection by mask, directional fill and distinct-value grouping.
#include "core/column/transform.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "core/numeric.h"

#include "test_util.h"

using namespace pelmo;
using namespace pelmo::core;

using namespace testutil;

namespace {

// Runs f and hands back the text of the PelmoError it throws. An empty result means that f
// returned normally, and it compares unequal to an expected text, so a refusal that does not
// happen fails the check. Other exception types pass through and fail the test.
std::optional<std::string> error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const PelmoError& e) {
    return e.text();
  }
  return std::nullopt;
}

// Turns the values into raw bit patterns, because == on doubles is too loose and too strict here:
// it takes -0.0 and 0.0 as equal, and NaN as unequal to itself. Comparing bits checks the sign of
// zero and lets an expected NaN match.
RowVec<std::uint64_t> bits_of(const Column& c) {
  RowVec<std::uint64_t> out;
  for (double v : c.to_f64_vec()) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

}  // namespace

// A positive n moves rows to higher indexes, a negative one to lower. Rows pushed past an end are
// lost and vacated rows become missing: {1, missing, 3} shifted by 1 gives {missing, 1, missing}.
TEST(Shift, MovesRowsAndVacates) {
  const Column ints = Column::i64_with({1, 0, 3}, valid({1, 0, 1}));
  struct Case {
    Column col;
    std::int64_t n;
    Column want;
  };
  // Counts at or beyond the length leave only missing rows. kI64Min has no positive counterpart in
  // 64 bits, so shift must cope with it without negating n. Missing is a cleared validity bit for
  // integers, NaN for floats and NaT for datetimes.
  const Case cases[] = {
      {ints, 1, Column::i64_with({0, 1, 0}, valid({0, 1, 0}))},
      {ints, -1, Column::i64_with({0, 3, 0}, valid({0, 1, 0}))},
      {ints, 3, Column::na_of(DType::I64, 3)},
      {ints, -7, Column::na_of(DType::I64, 3)},
      {ints, kI64Min, Column::na_of(DType::I64, 3)},
      {ints, kI64Max, Column::na_of(DType::I64, 3)},
      {ints, 0, ints},
      {Column::f64({1, 2, 3}), 2, Column::f64({kNaN, kNaN, 1})},
      {Column::f32({1, 2, 3}), -1, Column::f32({2, 3, kNaN32})},
      {Column::datetime({5, 6}), 1, Column::datetime({NaT, 5})},
      {Column::bool_({1, 1}), -1, Column::bool_with({1, 0}, valid({1, 0}))},
      {str_col({"\xc3\xa9t\xc3\xa9", std::nullopt, "c"}), 1, str_col({std::nullopt, "\xc3\xa9t\xc3\xa9", std::nullopt})},
      {str_col({"a", "bc"}), -1, str_col({"bc", std::nullopt})},
      {Column::i32({}), 5, Column::i32({})},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_TRUE(shift(cases[i].col, cases[i].n).equals(cases[i].want)) << "case " << i;
  // A shift by 0 owns new buffers.
  EXPECT_FALSE(shift(ints, 0).get_if<I64Col>()->values.shares_storage_with(ints.get_if<I64Col>()->values));
}

// Ties go to the even neighbour, and a negative d rounds to the left of the decimal point: at -2,
// -1250 lies between -1200 and -1300 and gives -1200, while 1350 gives 1400. Results are compared
// as bits, so -0.5 must become -0.0 and not 0.0.
TEST(Round, Floats) {
  struct Case {
    RowVec<double> in;
    std::int32_t d;
    RowVec<double> want;
  };
  const double tiny = std::numeric_limits<double>::denorm_min();
  // In the second case 2.675 * 100 comes out as the tie 267.5 and goes to 268, while 1.005 * 100
  // falls just below 100.5 and goes to 100. Further down, 1e300 scaled by 10^20 would overflow to
  // infinity, so the value has to come back unchanged.
  const Case cases[] = {
      {{0.5, 1.5, 2.5, -0.5, 3.5, kNaN, kInf, -kInf}, 0, {0.0, 2.0, 2.0, -0.0, 4.0, kNaN, kInf, -kInf}},
      {{0.125, 2.675, 1.005}, 2, {0.12, 2.68, 1.0}},
      {{1234.5, -1250.0, 1350.0}, -2, {1200.0, -1200.0, 1400.0}},
      {{15.0, 25.0}, -1, {20.0, 20.0}},
      // Factors and products out of range keep sound results.
      {{1.5, 0.0, -2.25, 1e300, tiny}, 400, {1.5, 0.0, -2.25, 1e300, tiny}},
      {{1.5, -1.5, kInf}, kI32Max, {1.5, -1.5, kInf}},
      {{1e300, -1e300, 1.25}, 20, {1e300, -1e300, 1.25}},
      {{123.0, -123.0, kInf, 0.0}, -400, {0.0, -0.0, kInf, 0.0}},
      {{123.0, -4e307, -kInf}, kI32Min, {0.0, -0.0, -kInf}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Column got = round(Column::f64(cases[i].in), cases[i].d);
    // bits_of yields doubles, so it could not show a change of column type; the type is checked on
    // its own.
    ASSERT_EQ(got.dtype(), DType::F64);
    EXPECT_EQ(bits_of(got), bits_of(Column::f64(cases[i].want))) << "case " << i;
  }
  // float32: rounded in double with the same factor, then narrowed.
  const Column f = round(Column::f32({2.5f, 0.125f, kNaN32, 1.0f}), 1);
  // ASSERT ends the test on a wrong type before the pointer from get_if is dereferenced.
  ASSERT_EQ(f.dtype(), DType::F32);
  const auto& v = f.get_if<F32Col>()->values;
  EXPECT_EQ(v[0], 2.5f);
  // Worked through, 0.125 * 10 is 1.25, which rounds to 1, and 1 / 10 is then narrowed to the
  // float nearest 0.1.
  EXPECT_EQ(v[1], static_cast<float>(std::nearbyint(static_cast<double>(0.125f) * 10.0) / 10.0));
  EXPECT_TRUE(std::isnan(v[2]));
  EXPECT_EQ(v[3], 1.0f);
}

// Integers also send ties to the even multiple: 15 and 25 both give 20 at -1, and 5 gives 0.
// Digits to the right of the point do not exist, so d = 2 changes nothing, and bools stay as they
// are even for a negative d.
TEST(Round, IntegersBoolAndRefusals) {
  const Column ints = Column::i64_with({15, 25, -15, 149, 7}, valid({1, 1, 1, 1, 0}));
  struct Case {
    Column col;
    std::int32_t d;
    Column want;
  };
  // With d = -19 the unit 10^19 is larger than the int64 range, so the values become 0. In the
  // int32 case 2147483647 rounds up to 2147483650, which wraps by 2^32 to -2147483646.
  const Case cases[] = {
      {ints, -1, Column::i64_with({20, 20, -20, 150, 10}, valid({1, 1, 1, 1, 0}))},
      {ints, -19, Column::i64_with({0, 0, 0, 0, 0}, valid({1, 1, 1, 1, 0}))},
      {ints, kI32Min, Column::i64_with({0, 0, 0, 0, 0}, valid({1, 1, 1, 1, 0}))},
      {ints, 2, ints},
      {Column::i64({25, 35, -25, -35, 5, -5}), -1, Column::i64({20, 40, -20, -40, 0, 0})},
      {Column::i64({kI64Min, kI64Max}), -18, Column::i64({-9'000'000'000'000'000'000, 9'000'000'000'000'000'000})},
      {Column::i32({kI32Max, kI32Min, 149}), -1, Column::i32({-2147483646, 2147483646, 150})},
      {Column::bool_with({1, 0}, valid({1, 0})), -3, Column::bool_with({1, 0}, valid({1, 0}))},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_TRUE(round(cases[i].col, cases[i].d).equals(cases[i].want)) << "case " << i;
  // -9223372036854775808 rounds to -9223372036854775810 and +...807 to
  // +...810: both wrap around the 64-bit range.
  const Column w = round(Column::i64({kI64Min, kI64Max}), -1);
  // The expected value is worked out in unsigned arithmetic, which wraps by definition; the same
  // subtraction on int64 would be undefined overflow.
  EXPECT_EQ(static_cast<std::uint64_t>(w.get_i64(0)), static_cast<std::uint64_t>(kI64Min) - 2);
  EXPECT_EQ(static_cast<std::uint64_t>(w.get_i64(1)), static_cast<std::uint64_t>(kI64Max) + 3);
  // Rounding cannot change which rows are missing, so the result is expected to share the input's
  // bitmap.
  EXPECT_TRUE(round(ints, -1).get_if<I64Col>()->validity.shares_bitmap_with(ints.get_if<I64Col>()->validity));

  // The refusal depends on the column type alone: d = 0 does not excuse a str column, nor does
  // having no rows excuse a datetime column.
  EXPECT_EQ(error_text([] { round(str_col({"a"}), 0); }), "cannot round a str column");
  EXPECT_EQ(error_text([] { round(Column::datetime({}), 1); }), "cannot round a datetime64[ns] column");
}

// A nonzero mask entry takes the row from a and a zero takes it from b; the picked rows come out
// in the requested dtype. Missing rows follow the pick, so one that is not picked leaves no trace
// in the result.
TEST(Select, PicksAndConverts) {
  const RowVec<std::uint8_t> m = {1, 0, 1};
  struct Case {
    Column a, b;
    DType dtype;
    Column want;
  };
  // In the first case rows 0 and 2 come from the integers and row 1 from the floats. The missing
  // integer in row 2 turns into NaN, since the result is float64.
  const Case cases[] = {
      {Column::i64_with({1, 2, 0}, valid({1, 1, 0})), Column::f64({9, 8.5, 7}), DType::F64,
       Column::f64({1, 8.5, kNaN})},
      {Column::i64_with({1, 2, 3}, valid({1, 0, 1})), Column::na_of(DType::I64, 3), DType::I64,
       Column::i64_with({1, 0, 3}, valid({1, 0, 1}))},
      {Column::i32({1, 2, 3}), Column::f64({4, 5, 6}), DType::I64, Column::i64({1, 5, 3})},
      {Column::i32({1, 2, 3}), Column::bool_with({0, 1, 0}, valid({1, 0, 1})), DType::I32,
       Column::i32_with({1, 1, 3}, valid({1, 0, 1}))},
      {Column::bool_({1, 1, 1}), Column::bool_with({0, 0, 0}, valid({1, 1, 0})), DType::Bool, Column::bool_({1, 0, 1})},
      {Column::f32({1, 2, 3}), Column::i64({7, 8, 9}), DType::F32, Column::f32({1, 8, 3})},
      {Column::datetime({1, 2, NaT}), Column::datetime({NaT, NaT, 5}), DType::Datetime, Column::datetime({1, NaT, NaT})},
      {str_col({"a", "b", std::nullopt}), str_col({"x", std::nullopt, "z"}), DType::Str,
       str_col({"a", std::nullopt, std::nullopt})},
      {str_col({"a", "b", "c"}), str_col({"x", "y", "z"}), DType::Str, str_col({"a", "y", "c"})},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_TRUE(select(cases[i].a, m, cases[i].b, cases[i].dtype).equals(cases[i].want)) << "case " << i;
  EXPECT_TRUE(select(Column::str_with({}, Validity()), {}, Column::str_with({}, Validity()), DType::Str)
                  .equals(Column::str_with({}, Validity())));
}

TEST(Select, Refusals) {
  // This mask picks only rows of a, yet the 2.5 and 3000000000 that are refused below stand in b.
  // Values are therefore checked against the target type even where the mask passes them over.
  const RowVec<std::uint8_t> all = {1, 1};
  struct Case {
    Column a, b;
    DType dtype;
    std::string text;
  };
  const Case cases[] = {
      {str_col({"a", "b"}), Column::f64({1, 2}), DType::Str, "cannot select a float64 column as str"},
      {Column::i64({1, 2}), str_col({"a", "b"}), DType::Str, "cannot select a int64 column as str"},
      {Column::bool_({1, 1}), Column::i64({1, 2}), DType::Bool, "expected a bool column, got int64"},
      {Column::i64({1, 2}), Column::f64({1, 2.5}), DType::I64, "value 2.5 does not fit int64"},
      {Column::i32({1, 2}), Column::i64({1, 3'000'000'000}), DType::I32, "value 3000000000 does not fit int32"},
      {Column::datetime({1, 2}), Column::i64({1, 2}), DType::Datetime, "cannot select a int64 column as datetime"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text([&] { select(c.a, all, c.b, c.dtype); }), c.text);
  // A mask shorter than the columns must be refused; the wording of that error is left open.
  EXPECT_TRUE(error_text([] { select(Column::f64({1, 2}), RowVec<std::uint8_t>{1}, Column::f64({1, 2}), DType::F64); }));
}

// Passing true carries the last present value down, false carries the next one up. Gaps are filled
// whatever their length, but missing rows before the first value stay missing going forward, as do
// those after the last value going backward.
TEST(Fill, ForwardAndBackward) {
  struct Case {
    Column col, fwd, bwd;
  };
  const Case cases[] = {
      {Column::f64({kNaN, 1, kNaN, kNaN, 4, kNaN}), Column::f64({kNaN, 1, 1, 1, 4, 4}),
       Column::f64({1, 1, 4, 4, 4, kNaN})},
      {Column::i64_with({0, 2, 9, 3}, valid({0, 1, 0, 1})), Column::i64_with({0, 2, 2, 3}, valid({0, 1, 1, 1})),
       Column::i64({2, 2, 3, 3})},
      {Column::datetime({NaT, 5, NaT}), Column::datetime({NaT, 5, 5}), Column::datetime({5, 5, NaT})},
      {str_col({"a", std::nullopt, std::nullopt}), str_col({"a", "a", "a"}),
       str_col({"a", std::nullopt, std::nullopt})},
      {Column::bool_with({0, 1, 1}, valid({1, 0, 0})), Column::bool_({0, 0, 0}), Column::bool_with({0, 0, 0}, valid({1, 0, 0}))},
      {Column::f32({kNaN32, kNaN32}), Column::f32({kNaN32, kNaN32}), Column::f32({kNaN32, kNaN32})},
      {Column::na_of(DType::Str, 2), Column::na_of(DType::Str, 2), Column::na_of(DType::Str, 2)},
      {Column::i32({}), Column::i32({}), Column::i32({})},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(fill_dir(cases[i].col, true).equals(cases[i].fwd)) << "case " << i;
    EXPECT_TRUE(fill_dir(cases[i].col, false).equals(cases[i].bwd)) << "case " << i;
  }
  // With nothing to fill, the result shares the input's storage, unlike a shift by 0, which has to
  // own new buffers.
  const Column full = Column::f64({1, 2});
  EXPECT_TRUE(fill_dir(full, true).get_if<F64Col>()->values.shares_storage_with(full.get_if<F64Col>()->values));
}

// The expected records read as first row, number of rows, and whether the group is the missing
// one. For {5, missing, 5, 7} they are {0, 2, false}, {1, 1, true} and {3, 1, false}, ordered by
// first row and not by value.
TEST(Group, RecordsInOrderOfFirstAppearance) {
  using R = GroupRecord;
  struct Case {
    Column col;
    std::vector<R> want;
  };
  // A NaN whose sign and payload bits are set, so grouping by raw bits would split it from a plain
  // NaN. Both must land in one missing group, just as -0.0 and 0.0 share one group.
  const double other_nan = std::bit_cast<double>(std::uint64_t{0xfff8000000000123ULL});
  const Case cases[] = {
      {Column::f64({1.0, kNaN, 1.0, -0.0, 0.0, other_nan, 2.0}), {{0, 2, false}, {1, 2, true}, {3, 2, false}, {6, 1, false}}},
      {Column::f32({-0.0f, 0.0f, kNaN32}), {{0, 2, false}, {2, 1, true}}},
      {Column::i64_with({5, 0, 5, 7}, valid({1, 0, 1, 1})), {{0, 2, false}, {1, 1, true}, {3, 1, false}}},
      {Column::i32({-1, 1, -1}), {{0, 2, false}, {1, 1, false}}},
      {str_col({"a", "b", std::nullopt, "a", ""}), {{0, 2, false}, {1, 1, false}, {2, 1, true}, {4, 1, false}}},
      {Column::bool_with({1, 0, 0, 1}, valid({1, 1, 0, 1})), {{0, 2, false}, {1, 1, false}, {2, 1, true}}},
      {Column::datetime({3, NaT, 3, NaT}), {{0, 2, false}, {1, 2, true}}},
      {Column::na_of(DType::I32, 4), {{0, 4, true}}},
      {Column::f64({}), {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(group_records(cases[i].col), cases[i].want) << "case " << i;
}
