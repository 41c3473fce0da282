// Element-wise arithmetic and comparison, extremes, running operations and
// the gather by optional positions.
#include "core/column/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>

#include "core/numeric.h"
#include "core/stats.h"

#include "test_util.h"

using namespace pelmo;
using namespace pelmo::core;

using namespace testutil;

namespace {

// The rows only give each dtype a valid two-row column. The tests that use it look at the result's
// dtype and length or at the error, so the values carry no meaning beyond having no missing row.
Column two_of(DType d) {
  switch (d) {
    case DType::F64:
      return Column::f64({1, 2});
    case DType::F32:
      return Column::f32({1, 2});
    case DType::Bool:
      return Column::bool_({1, 0});
    case DType::I64:
      return Column::i64({1, 2});
    case DType::I32:
      return Column::i32({1, 2});
    case DType::Datetime:
      return Column::datetime({1, 2});
    case DType::Str:
      return str_col({"a", "b"});
  }
  // Reached only for a value outside the seven cases above. A dtype added to the enum needs its
  // own case, or tests would run on a default column.
  return {};
}

// Turns a comparison result into plain 0/1 bytes, so that it can be checked against a literal
// list. Missing rows need no place in that list because comparisons give a plain answer for them.
RowVec<std::uint8_t> bools(const Column& c) { return c.as_bool_vec(); }

}  // namespace

TEST(Binary, ResultDtypes) {
  using D = DType;
  // This order is the index for both the rows and the columns of the table below, so a dtype moved
  // or added here must move in both directions there too.
  const D numeric[] = {D::F64, D::F32, D::Bool, D::I64, D::I32};
  // Rows: left; columns: right (bool with bool is its own rule).
  const D want[5][5] = {
      {D::F64, D::F64, D::F64, D::F64, D::F64}, {D::F64, D::F32, D::F64, D::F64, D::F64},
      {D::F64, D::F64, D::Bool, D::I64, D::I32}, {D::F64, D::F64, D::I64, D::I64, D::I64},
      {D::F64, D::F64, D::I32, D::I64, D::I32},
  };
  // Both orders of each pair run. For l = 1 and r = 3, F32 + I64 must give F64. F32 survives only
  // next to another F32; even F32 + Bool widens to F64, while Bool + I32 takes the integer side.
  for (int l = 0; l < 5; ++l)
    for (int r = 0; r < 5; ++r) {
      const Column res = binary(two_of(numeric[l]), two_of(numeric[r]), ArithOp::Add);
      EXPECT_EQ(res.dtype(), want[l][r]) << dtype_name(numeric[l]) << " + " << dtype_name(numeric[r]);
      EXPECT_EQ(res.len(), 2u);
    }
  // Two empty columns give an empty column of the resolved dtype.
  EXPECT_EQ(binary(Column::i32({}), Column::i64({}), ArithOp::Mul).dtype(), D::I64);
}

// Integer overflow wraps in two's complement and is neither an error nor a missing value. A row is
// missing in the result when it is missing on either side.
TEST(Binary, ValuesWrapAndMissing) {
  struct Case {
    Column l, r;
    ArithOp op;
    Column want;
  };
  // Worked values: kI64Max + 2 wraps to kI64Min + 1, and 65536 * 65536 is 2^32, whose low 32 bits
  // are 0. With a float operand a missing integer comes out as NaN. The 0.1f case widens the float
  // first, so the expected sum uses the double value of 0.1f and not the double literal 0.1.
  const Case cases[] = {
      {Column::i64({kI64Max, kI64Min, kI64Max}), Column::i64({1, 1, 2}), ArithOp::Add,
       Column::i64({kI64Min, kI64Min + 1, kI64Min + 1})},
      {Column::i64({kI64Min}), Column::i64({1}), ArithOp::Sub, Column::i64({kI64Max})},
      {Column::i64({kI64Max, kI64Min}), Column::i64({kI64Max, -1}), ArithOp::Mul, Column::i64({1, kI64Min})},
      {Column::i32({kI32Max, 65536}), Column::i32({1, 65536}), ArithOp::Add, Column::i32({kI32Min, 131072})},
      {Column::i32({65536}), Column::i32({65536}), ArithOp::Mul, Column::i32({0})},
      {Column::i32({kI32Min}), Column::i32({1}), ArithOp::Sub, Column::i32({kI32Max})},
      {Column::i32_with({1, 2, 0}, valid({1, 1, 0})), Column::i64_with({10, 0, 5}, valid({1, 0, 1})), ArithOp::Add,
       Column::i64_with({11, 2, 5}, valid({1, 0, 0}))},
      {Column::bool_({1, 0}), Column::i32({5, 5}), ArithOp::Sub, Column::i32({-4, -5})},
      {Column::i64_with({1, 0}, valid({1, 0})), Column::f64({1.5, 2.0}), ArithOp::Add, Column::f64({2.5, kNaN})},
      {Column::f32({1.5f, kNaN32}), Column::f32({2.0f, 1.0f}), ArithOp::Mul, Column::f32({3.0f, kNaN32})},
      {Column::f32({0.1f}), Column::i32({1}), ArithOp::Add, Column::f64({static_cast<double>(0.1f) + 1.0})},
      {Column::bool_with({1, 0, 0}, valid({1, 1, 0})), Column::bool_({0, 0, 1}), ArithOp::Add,
       Column::bool_with({1, 0, 1}, valid({1, 1, 0}))},
      {Column::bool_with({1, 0, 0}, valid({1, 1, 0})), Column::bool_({0, 0, 1}), ArithOp::Mul,
       Column::bool_with({0, 0, 0}, valid({1, 1, 0}))},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Column got = binary(c.l, c.r, c.op);
    EXPECT_TRUE(got.equals(c.want)) << "case " << i;
    // Validity is also checked row by row, so a mask that differs from the expected one is caught
    // in its own right and not just through equals().
    for (std::size_t row = 0; row < got.len(); ++row) EXPECT_EQ(got.is_valid(row), c.want.is_valid(row)) << i;
  }
}

// Three rules are kept apart here: str and datetime columns are refused by the arithmetic, some
// operations are refused for two bool columns, and unequal lengths are refused by their own error
// kind.
TEST(Binary, Refusals) {
  struct Case {
    Column l, r;
    std::string text;
  };
  // The message names the leftmost operand that is not numeric. F64 with str blames str, and str
  // with datetime blames str as well, so swapping the two checks inside the operation would change
  // the last text.
  const Case cases[] = {
      {Column::f64({1}), str_col({"a"}), "a numeric operation is not supported on a str column"},
      {Column::datetime({1}), Column::f64({1}), "a numeric operation is not supported on a datetime64[ns] column"},
      {Column::i64({1}), Column::datetime({1}), "a numeric operation is not supported on a datetime64[ns] column"},
      {str_col({"a"}), Column::datetime({1}), "a numeric operation is not supported on a str column"},
  };
  for (const auto& c : cases) {
    for (auto op : {ArithOp::Add, ArithOp::Sub, ArithOp::Mul}) {
      auto e = error_of([&] { binary(c.l, c.r, op); });
      // A fatal assertion, because e is dereferenced right after it. With an EXPECT the test would
      // go on to read an empty result when no error was raised.
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind, ErrorKind::Type);
      EXPECT_EQ(e->text, c.text);
    }
    // Both divisions are functions of their own and not ArithOp values, so they go through
    // pointers. They must refuse the same pairs with the same words as binary().
    for (auto* f : {&floordiv, &true_div}) {
      auto e = error_of([&] { f(c.l, c.r); });
      ASSERT_TRUE(e);
      EXPECT_EQ(e->text, c.text);
    }
  }
  // Only Sub is refused for two bools; Add and Mul of two bool columns give a bool column in the
  // test above. A bool against an integer may be subtracted, since the result is then an integer.
  auto e = error_of([] { binary(Column::bool_({1}), Column::bool_({0}), ArithOp::Sub); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ErrorKind::Type);
  EXPECT_EQ(e->text, "the `-` operator is not supported for bool columns (use `^`)");
  e = error_of([] { floordiv(Column::bool_({1}), Column::bool_({1})); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "floor division is not supported between two bool columns");
  e = error_of([] { true_div(Column::bool_({1}), Column::bool_({1})); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "division is not supported between two bool columns");
  // Different lengths never read past the shorter operand.
  e = error_of([] { binary(Column::i64_with({1, 2, 3}, valid({1, 0, 1})), Column::i64({1}), ArithOp::Add); });
  // The dtypes match here, so the length is the only ground for refusal, and the kind must be
  // Shape and not Type.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ErrorKind::Shape);
}

TEST(TrueDiv, AlwaysFloat64) {
  // The four rows are a plain quotient, 1/0, 0/0 and a missing dividend. They give 0.5, infinity,
  // NaN and NaN, so a zero divisor is not an error, and a missing row looks the same as an
  // undefined quotient.
  const Column got = true_div(Column::i64_with({1, 1, 0, 1}, valid({1, 1, 1, 0})), Column::i64({2, 0, 0, 1}));
  ASSERT_EQ(got.dtype(), DType::F64);
  const auto v = got.to_f64_vec();
  EXPECT_EQ(v[0], 0.5);
  EXPECT_EQ(v[1], std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(v[2]));
  EXPECT_TRUE(std::isnan(v[3]));
  // The operands are widened before the division. Dividing as float32 and widening afterwards
  // would give a rounded third that differs from 1.0 / 3.0 in float64.
  EXPECT_EQ(true_div(Column::f32({1.0f}), Column::f32({3.0f})).to_f64_vec()[0], 1.0 / 3.0);
  // The sign of a zero divisor has to survive the conversion, because it decides which infinity
  // comes out.
  EXPECT_EQ(true_div(Column::bool_({1}), Column::f64({-0.0})).to_f64_vec()[0], -std::numeric_limits<double>::infinity());
}

TEST(TrueDiv, EveryRowOfOddAndEvenLengthsAsTheScalarQuotient) {
  const double special[] = {kNaN, -0.0, 0.0, kInf, -kInf, 1.5, -3.0, 5e-324, 1e308, 7.0, 0.1};
  // The lengths cover no rows, a single row, one pair, a pair with a row left over, and 17 rows,
  // which is enough to run through the eleven special values and start again.
  for (const std::size_t n : {0, 1, 2, 3, 17}) {
    RowVec<double> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = special[i % std::size(special)];
      // A stride of 3 shares no factor with 11, so b also visits each special value before
      // repeating, but out of step with a. Row 1 divides -0.0 by -kInf, which must give +0.0.
      b[i] = special[(3 * i + 1) % std::size(special)];
    }
    // The columns are built from copies, which leaves a and b readable for the scalar quotient
    // below.
    const auto got = true_div(Column::f64(RowVec<double>(a)), Column::f64(RowVec<double>(b))).to_f64_vec();
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      // NaN results are matched only as NaN, since their bit patterns may differ. The other
      // results go through memcmp, because == would take -0.0 for 0.0.
      const double want = a[i] / b[i];
      // Bit for bit: the sign of zeros and infinities counts.
      EXPECT_TRUE(std::isnan(want) ? std::isnan(got[i]) : std::memcmp(&got[i], &want, sizeof want) == 0)
          << "n " << n << " row " << i << ": " << a[i] << " / " << b[i];
    }
  }
}

// The result stays integer as long as no valid row divides by zero. One such row turns the whole
// column into float64, where the quotient can be an infinity or NaN.
TEST(FloorDiv, IntegerAndFloatPaths) {
  struct Case {
    Column l, r;
    Column want;
  };
  // Quotients round toward minus infinity: -7 by 2 is -3.5 and gives -4, where C++ division would
  // give -3. kI64Min by -1 does not fit and wraps back to kI64Min. {1, 2} by {0, 1} becomes
  // float64 {inf, 2.0}, yet a zero under a missing divisor leaves {5, 6} by {missing, 3} as int64.
  // Two float32 columns also give float64, and two empty integer columns keep their integer dtype.
  const Case cases[] = {
      {Column::i64({7, -7, 7, -7, 0, 6}), Column::i64({2, 2, -2, -2, 5, 3}), Column::i64({3, -4, -4, 3, 0, 2})},
      {Column::i64({kI64Min, kI64Min}), Column::i64({-1, 1}), Column::i64({kI64Min, kI64Min})},
      {Column::i32({kI32Min, -7}), Column::i32({-1, 2}), Column::i32({kI32Min, -4})},
      {Column::i32({1, 2}), Column::i32({0, 1}), Column::f64({kInf, 2.0})},
      {Column::i64({5, 6}), Column::i64_with({0, 3}, valid({0, 1})), Column::i64_with({0, 2}, valid({0, 1}))},
      {Column::i32({4}), Column::bool_({0}), Column::f64({kInf})},
      {Column::bool_({1}), Column::i32({2}), Column::i32({0})},
      {Column::i32({-9}), Column::bool_({1}), Column::i32({-9})},
      {Column::i32({7}), Column::i64({-2}), Column::i64({-4})},
      {Column::f32({7.0f}), Column::f32({2.0f}), Column::f64({3.0})},
      {Column::f64({-7.0, 0.0, -1.0, kNaN}), Column::f64({2.0, 0.0, 0.0, 1.0}), Column::f64({-4.0, kNaN, -kInf, kNaN})},
      {Column::i64_with({-1, 0}, valid({1, 0})), Column::i64({0, 1}), Column::f64({-kInf, kNaN})},
      {Column::i64({}), Column::i64({}), Column::i64({})},
      {Column::i32({}), Column::bool_({}), Column::i32({})},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Column got = floordiv(cases[i].l, cases[i].r);
    // The dtype is printed because it depends on the divisor's values and not only on the two
    // input dtypes, which makes it the first thing to look at when a case fails.
    EXPECT_TRUE(got.equals(cases[i].want)) << "case " << i << " got " << dtype_name(got.dtype());
  }
}

TEST(Compare, DtypePairsAndMissing) {
  // Row 1 is missing on the left only and has a 0 stored beneath it. The lists below show that the
  // stored 0 is not compared: 0 < 2 would be true, but Lt answers 0.
  const Column l = Column::i64_with({1, 0, 3}, valid({1, 0, 1}));
  const Column r = Column::i64({1, 2, 4});
  struct OpCase {
    CompareOp op;
    RowVec<std::uint8_t> want;
  };
  // For the missing row Ne is the one operator that answers 1; the other five answer 0. This is
  // how NaN behaves in IEEE comparison, extended to the other dtypes.
  const OpCase ops[] = {
      {CompareOp::Eq, {1, 0, 0}}, {CompareOp::Ne, {0, 1, 1}}, {CompareOp::Lt, {0, 0, 1}},
      {CompareOp::Le, {1, 0, 1}}, {CompareOp::Gt, {0, 0, 0}}, {CompareOp::Ge, {1, 0, 0}},
  };
  for (const auto& c : ops) {
    const Column got = compare(l, r, c.op);
    EXPECT_EQ(bools(got), c.want) << static_cast<int>(c.op);
    // A comparison never passes missingness on in these cases: the result is a full bool column,
    // and a missing input becomes a definite 0 or 1.
    EXPECT_EQ(got.null_count(), 0u);
  }

  struct Case {
    Column l, r;
    CompareOp op;
    RowVec<std::uint8_t> want;
  };
  // The next integer, 2^53 + 1, is the first one that float64 cannot hold. It rounds to 2^53,
  // which tells an exact integer comparison from one made through float64.
  const std::int64_t two53 = std::int64_t{1} << 53;
  // Two missing cells are not equal to each other either: NaN with NaN and NaT with NaT give 1 for
  // Ne and 0 for Eq or Le. Strings go by bytes, so "ab" comes before its extension "abc", and "B"
  // (0x42) before "a" (0x61). The accented letter starts with 0xC3, which is above "z" as an
  // unsigned byte but would be negative as a signed one.
  const Case cases[] = {
      {Column::f64({kNaN, 1.0}), Column::f64({kNaN, 1.0}), CompareOp::Eq, {0, 1}},
      {Column::f64({kNaN, 1.0}), Column::f64({kNaN, 1.0}), CompareOp::Ne, {1, 0}},
      // Integer pairs compare exactly; against a float they go through float64.
      {Column::i64({two53 + 1}), Column::i64({two53}), CompareOp::Eq, {0}},
      {Column::i64({two53 + 1}), Column::i64({two53}), CompareOp::Gt, {1}},
      {Column::i64({two53 + 1}), Column::f64({9007199254740992.0}), CompareOp::Eq, {1}},
      {Column::i64({std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}), Column::i32({-1, -1}), CompareOp::Lt, {0, 1}},
      {Column::i64_with({7, 7}, valid({0, 1})), Column::i32({7, 7}), CompareOp::Eq, {0, 1}},
      {Column::i64_with({7, 7}, valid({0, 1})), Column::i32({7, 7}), CompareOp::Ne, {1, 0}},
      {Column::i32({1, 0}), Column::bool_with({1, 0}, valid({1, 0})), CompareOp::Ge, {1, 0}},
      {Column::bool_with({1, 1}, valid({0, 1})), Column::i64({1, 1}), CompareOp::Ne, {1, 0}},
      {Column::bool_({1}), Column::i64({1}), CompareOp::Eq, {1}},
      {Column::f32({0.5f}), Column::bool_({0}), CompareOp::Gt, {1}},
      {Column::bool_with({1, 1, 0}, valid({1, 0, 1})), Column::bool_({0, 1, 0}), CompareOp::Gt, {1, 0, 0}},
      {Column::bool_with({1, 1, 0}, valid({1, 0, 1})), Column::bool_({0, 1, 0}), CompareOp::Ne, {1, 1, 0}},
      {str_col({"b", "ab", "B", std::nullopt}), str_col({"a", "abc", "a", "x"}), CompareOp::Gt, {1, 0, 0, 0}},
      {str_col({"b", "ab", "B", std::nullopt}), str_col({"a", "abc", "a", "x"}), CompareOp::Lt, {0, 1, 1, 0}},
      {str_col({"b", "ab", "B", std::nullopt}), str_col({"a", "abc", "a", "x"}), CompareOp::Ne, {1, 1, 1, 1}},
      {str_col({"\xc3\xa9"}), str_col({"z"}), CompareOp::Gt, {1}},  // bytes compare unsigned
      {Column::datetime({NaT, 5, -5}), Column::datetime({NaT, 5, 0}), CompareOp::Le, {0, 1, 1}},
      {Column::datetime({NaT, 5, -5}), Column::datetime({NaT, 5, 0}), CompareOp::Ne, {1, 0, 1}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(bools(compare(cases[i].l, cases[i].r, cases[i].op)), cases[i].want) << "case " << i;
}

TEST(Compare, Float64RowsOverEveryLaneAndTheTail) {
  // Values that IEEE comparison treats specially, cycled so that every one
  // meets every other in every lane position of the eight-row steps.
  const double special[] = {kNaN, -0.0, 0.0, kInf, -kInf, 1.5, -1.5, 5e-324, 1e308};
  const CompareOp all[] = {CompareOp::Eq, CompareOp::Ne, CompareOp::Lt,
                           CompareOp::Le, CompareOp::Gt, CompareOp::Ge};
  // The expected answer comes from the plain scalar operators, one row at a time, so it shares no
  // code with the functions under test.
  auto reference = [](double x, double y, CompareOp op) -> std::uint8_t {
    switch (op) {
      case CompareOp::Eq: return x == y;
      case CompareOp::Ne: return x != y;
      case CompareOp::Lt: return x < y;
      case CompareOp::Le: return x <= y;
      case CompareOp::Gt: return x > y;
      case CompareOp::Ge: return x >= y;
    }
    // Neither a true nor a false answer, so an operator left out of the switch would fail the
    // comparison instead of passing by chance.
    return 2;
  };
  // Lengths below, at and just above one eight-row step, then two full steps. The last one, 81, is
  // 9 * 9: one row for each ordered pair of the nine special values.
  for (const std::size_t n : {0, 1, 7, 8, 9, 16, 81}) {
    RowVec<double> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = special[i % std::size(special)];
      // Writing i as 9q + r, this index equals (q + 2r) mod 9. For a fixed r, and so a fixed a[i],
      // the nine values of q give nine different partners. Row 1 pairs -0.0 with 0.0, and row 10
      // pairs -0.0 with kInf.
      b[i] = special[(i / std::size(special) + 2 * i) % std::size(special)];
    }
    for (const CompareOp op : all) {
      const auto rows = column::compare_f64(a, b, op);
      // The same rows go through the dtype dispatch of compare(), which must agree with the direct
      // call on raw rows.
      const auto via_column = bools(compare(Column::f64(RowVec<double>(a)), Column::f64(RowVec<double>(b)), op));
      ASSERT_EQ(rows.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(rows[i], reference(a[i], b[i], op)) << "n " << n << " row " << i << " op " << int(op);
        ASSERT_EQ(via_column[i], rows[i]);
      }
      // Now the right side is one fixed value. Nine values cycling through eight lanes share no
      // factor, so in the 81-row run each special value of a reaches each lane.
      for (const double v : special) {
        const auto against = column::compare_f64_value(a, v, op);
        ASSERT_EQ(against.size(), n);
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(against[i], reference(a[i], v, op)) << "n " << n << " row " << i << " value " << v;
      }
    }
  }
}

TEST(Compare, Refusals) {
  const DType all[] = {DType::F64, DType::F32, DType::Bool, DType::I64, DType::I32, DType::Datetime, DType::Str};
  // Groups the dtypes that may be compared with each other: numbers and bool are 1, str is 2 and
  // datetime is 3. A new dtype would fall into group 1 unless it is named here.
  auto kind = [](DType d) { return d == DType::Str ? 2 : d == DType::Datetime ? 3 : 1; };
  for (DType a : all)
    for (DType b : all) {
      // Ordered pairs are tried, so each refusal is seen from both sides, and the message must
      // name the left dtype first.
      const auto e = error_of([&] { compare(two_of(a), two_of(b), CompareOp::Eq); });
      if (kind(a) == kind(b)) {
        EXPECT_FALSE(e) << dtype_name(a) << " vs " << dtype_name(b);
      } else {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, ErrorKind::Type);
        EXPECT_EQ(e->text, "cannot compare a " + std::string(dtype_name(a)) + " column with a " +
                               std::string(dtype_name(b)) + " column");
      }
    }
}

TEST(Extreme, ValuesPerDtype) {
  struct Case {
    Column col;
    ScalarValue min, max;
  };
  // The result keeps the column's own type, except that datetime comes back as double: {NaT, 30,
  // -10} gives -10.0 and 30.0. Missing rows are skipped, so the -100 stored under one in the int64
  // case is not the minimum.
  const Case cases[] = {
      {Column::f64({kNaN, 2.0, 1.0, kNaN}), 1.0, 2.0},
      {Column::f64({-0.0, 0.0}), -0.0, -0.0},  // first of equals
      {Column::f32({3.0f, kNaN32, -1.0f}), -1.0f, 3.0f},
      {Column::i64_with({9, -100, 4}, valid({1, 0, 1})), std::int64_t{4}, std::int64_t{9}},
      {Column::i32({5, -2}), std::int32_t{-2}, std::int32_t{5}},
      {Column::bool_with({1, 0, 1}, valid({0, 1, 1})), false, true},
      {Column::bool_({1, 1}), true, true},
      {Column::datetime({NaT, 30, -10}), -10.0, 30.0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const ScalarValue mn = extreme(cases[i].col, false), mx = extreme(cases[i].col, true);
    // The active alternative is checked first, because it is part of the contract: an int32 column
    // must answer with an int32 and not with a wider number.
    EXPECT_EQ(mn.index(), cases[i].min.index()) << i;
    EXPECT_EQ(mx.index(), cases[i].max.index()) << i;
    EXPECT_TRUE(mn == cases[i].min) << i;
    EXPECT_TRUE(mx == cases[i].max) << i;
  }
  // The == above cannot tell -0.0 from 0.0, so the sign bit is what proves that the first of two
  // equal zeros is returned.
  EXPECT_TRUE(std::signbit(std::get<double>(extreme(Column::f64({-0.0, 0.0}), true))));
  // Nothing to compare: NaN of the column's float width, else float64.
  struct Empty {
    Column col;
    std::size_t index;
  };
  // Alternative 0 of the scalar is double and 1 is float. Integer, bool and datetime results have
  // no NaN of their own here, so they use the double; only a float32 column answers with a float
  // NaN.
  const Empty empties[] = {
      {Column::f64({}), 0},           {Column::f32({}), 1},         {Column::f32({kNaN32}), 1},
      {Column::na_of(DType::I64, 3), 0}, {Column::na_of(DType::Bool, 1), 0}, {Column::i32({}), 0},
      {Column::datetime({NaT}), 0},   {Column::str_with({"a"}, Validity()), 0},
  };
  for (const auto& e : empties)
    for (bool m : {false, true}) {
      const ScalarValue v = extreme(e.col, m);
      EXPECT_EQ(v.index(), e.index);
      std::visit([](auto x) { EXPECT_TRUE(std::isnan(static_cast<double>(x))); }, v);
    }
}

TEST(Extreme, PositionsAndRunning) {
  // Both extremes occur twice. The first one wins in either direction: 5 at row 1 rather than 2,
  // and 1 at row 3 rather than 4.
  const Column ints = Column::i64({3, 5, 5, 1, 1});
  EXPECT_EQ(arg_extreme(ints, true), std::optional<std::size_t>(1));
  EXPECT_EQ(arg_extreme(ints, false), std::optional<std::size_t>(3));
  // With no valid row there is no position to give, so the answer is empty instead of 0, which
  // would name a real row.
  EXPECT_EQ(arg_extreme(Column::na_of(DType::Str, 2), true), std::nullopt);
  EXPECT_EQ(arg_extreme(Column::f64({}), true), std::nullopt);
  // Positions count the missing rows too: "c" is the second valid string but sits at row 2.
  EXPECT_EQ(arg_extreme(str_col({"b", std::nullopt, "c", "a"}), true), std::optional<std::size_t>(2));
  EXPECT_EQ(arg_extreme(Column::datetime({NaT, 4, -4}), false), std::optional<std::size_t>(2));
  EXPECT_EQ(arg_extreme(Column::f64({kNaN, 1.0, kNaN, 7.0}), true), std::optional<std::size_t>(3));
  EXPECT_EQ(arg_extreme(Column::bool_with({1, 0, 1}, valid({0, 1, 1})), true), std::optional<std::size_t>(2));
  EXPECT_EQ(arg_extreme(Column::f32({kNaN32, -2.0f, 5.0f, -2.0f}), false), std::optional<std::size_t>(1));
  EXPECT_EQ(arg_extreme(Column::i32_with({-9, 4, 4}, valid({0, 1, 1})), false), std::optional<std::size_t>(1));
  // Two zeros tie, so the first one stays the extreme in both directions.
  EXPECT_EQ(arg_extreme(Column::f64({-0.0, 0.0}), true), std::optional<std::size_t>(0));

  struct Case {
    Column col;
    bool maximum;
    Column want;
  };
  // A missing row stays missing in its place and does not restart the run. The maximum over {3,
  // missing, 8, 1} is {3, missing, 8, 8}, and the 99 stored under the gap never enters it. A
  // leading NaN stays NaN, and the run begins at the first valid row.
  const Case cases[] = {
      {str_col({"b", std::nullopt, "a", "c"}), true, str_col({"b", std::nullopt, "b", "c"})},
      {str_col({"b", std::nullopt, "a", "c"}), false, str_col({"b", std::nullopt, "a", "a"})},
      {Column::f64({kNaN, 2.0, 1.0, 3.0}), false, Column::f64({kNaN, 2.0, 1.0, 1.0})},
      {Column::datetime({5, NaT, 9, 7}), true, Column::datetime({5, NaT, 9, 9})},
      {Column::i32_with({4, 0, 2}, valid({1, 0, 1})), false, Column::i32_with({4, 0, 2}, valid({1, 0, 1}))},
      {Column::na_of(DType::I64, 2), true, Column::na_of(DType::I64, 2)},
      {Column::i64_with({3, 99, 8, 1}, valid({1, 0, 1, 1})), true, Column::i64_with({3, 99, 8, 8}, valid({1, 0, 1, 1}))},
      {Column::f32({2.0f, kNaN32, -1.0f, 0.5f}), false, Column::f32({2.0f, kNaN32, -1.0f, -1.0f})},
      {Column::bool_with({0, 1, 1, 0}, valid({1, 0, 1, 1})), true, Column::bool_with({0, 1, 1, 1}, valid({1, 0, 1, 1}))},
      {Column::bool_with({1, 0, 0, 1}, valid({1, 1, 0, 1})), false, Column::bool_with({1, 0, 0, 0}, valid({1, 1, 0, 1}))},
      {Column::f64({}), true, Column::f64({})},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_TRUE(cum_extreme(cases[i].col, cases[i].maximum).equals(cases[i].want)) << "case " << i;
}

TEST(Cum, SumsAndProductsCarryAcrossMissing) {
  // cum() is handed two forms of the same sum, a kernel for a whole slice and a step for one row,
  // so both must wrap alike. The helper dereferences get_if, so it accepts int64 columns only.
  auto sum64 = [](const Column& c) {
    const auto& x = *c.get_if<I64Col>();
    return column::cum(x.values.view(), x.validity, stats::cumsum<std::int64_t>,
                       column::wrapping_add<std::int64_t>);
  };
  auto prod32 = [](const Column& c) {
    const auto& x = *c.get_if<I32Col>();
    return column::cum(x.values.view(), x.validity, stats::cumprod<std::int32_t>,
                       column::wrapping_mul<std::int32_t>);
  };
  // The total is carried over the gap: 1, missing, 1 + 2 = 3, missing.
  EXPECT_TRUE(sum64(Column::i64_with({1, 0, 2, 0}, valid({1, 0, 1, 0})))
                  .equals(Column::i64_with({1, 0, 3, 0}, valid({1, 0, 1, 0}))));
  // With the first row missing, the sum starts at the first valid value, so the 9 beneath the gap
  // is left out and the rest is 5, 6.
  EXPECT_TRUE(sum64(Column::i64_with({9, 5, 1}, valid({0, 1, 1}))).equals(Column::i64_with({0, 5, 6}, valid({0, 1, 1}))));
  EXPECT_TRUE(sum64(Column::i64({kI64Max, 1})).equals(Column::i64({kI64Max, kI64Min})));
  EXPECT_TRUE(prod32(Column::i32_with({2, 7, 3}, valid({1, 0, 1}))).equals(Column::i32_with({2, 0, 6}, valid({1, 0, 1}))));
  // The product of the first two rows is 2^32, which is 0 in 32 bits, and the total stays 0 from
  // there on.
  EXPECT_TRUE(prod32(Column::i32({65536, 65536, 3})).equals(Column::i32({65536, 0, 0})));
  const Column with_missing = Column::i64_with({1, 2}, valid({1, 0}));
  // The missing rows of the result are those of the input, so the bitmap is shared rather than
  // copied. The input is a named column so that both bitmaps can be compared here.
  EXPECT_TRUE(sum64(with_missing).get_if<I64Col>()->validity.shares_bitmap_with(with_missing.get_if<I64Col>()->validity));

  // The whole-slice kernel and the per-row step agree on valid rows.
  std::mt19937_64 rng(7);
  RowVec<std::int32_t> v(300);
  for (auto& x : v) x = static_cast<std::int32_t>(rng());
  RowVec<std::uint8_t> none(v.size(), 1);
  // One missing row at the front gives the column a gap, which calls for the row-by-row step. The
  // rows after it are the same ones that the whole-slice kernel gets through subspan(1), hence the
  // shift by one in the final comparison.
  none[0] = 0;
  const auto whole = stats::cumprod<std::int32_t>(std::span<const std::int32_t>(v).subspan(1));
  const Column stepped = prod32(Column::i32_with(v, valid(none)));
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_EQ(stepped.get_i64(i), whole[i - 1]);
}

TEST(TakeOptional, AbsentEntriesAreMissing) {
  using P = std::optional<std::size_t>;
  // The positions reverse the rows and put an absent entry between them, so order, gaps and values
  // are tested in one go.
  const std::vector<P> pos = {P(1), std::nullopt, P(0)};
  struct Case {
    Column col, want;
  };
  // Missing cells come from two sources, an absent position and a missing source row: {10,
  // missing} becomes {missing, missing, 10}. A bool column without gaps has to gain a validity
  // mask, while float and datetime mark the gap by NaN and NaT.
  const Case cases[] = {
      {Column::i64_with({10, 0}, valid({1, 0})), Column::i64_with({0, 0, 10}, valid({0, 0, 1}))},
      {Column::f64({1.5, 2.5}), Column::f64({2.5, kNaN, 1.5})},
      {Column::datetime({1, 2}), Column::datetime({2, NaT, 1})},
      {Column::bool_({1, 1}), Column::bool_with({1, 0, 1}, valid({1, 0, 1}))},
      {str_col({"x", "yz"}), str_col({"yz", std::nullopt, "x"})},
      {Column::f32({0.5f, kNaN32}), Column::f32({kNaN32, kNaN32, 0.5f})},
      {Column::i32_with({4, 0}, valid({1, 0})), Column::i32_with({0, 0, 4}, valid({0, 0, 1}))},
      {str_col({"x", std::nullopt}), str_col({std::nullopt, std::nullopt, "x"})},
  };
  for (const auto& c : cases) EXPECT_TRUE(take_optional(c.col, pos).equals(c.want)) << dtype_name(c.col.dtype());
  // A position may be repeated, and when none is absent the result equals a column built without a
  // mask.
  EXPECT_TRUE(take_optional(Column::i32({1}), std::vector<P>{P(0), P(0)}).equals(Column::i32({1, 1})));
}
