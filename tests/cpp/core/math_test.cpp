// The math transforms: domain edges, dtypes of the float view, refusals, and
// the vector copies of sqrt, ceil and floor against the scalar operations.
#include "core/column/math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/numeric.h"

#include "test_util.h"

using namespace testutil;

namespace {

// Comparing bits separates -0.0 from 0.0, which == treats as equal.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Equal bits, or both NaN.
::testing::AssertionResult same(double got, double want) {
  // The sign and payload of a NaN are left open, as two correct routes to a NaN may differ in
  // them. A wrong sign on zero does fail.
  if (bits(got) == bits(want) || (std::isnan(got) && std::isnan(want))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " (0x" << std::hex << bits(got) << "), want " << want
                                       << " (0x" << bits(want) << ")";
}

// Also checks that the result is stored as float64. EXPECT is used because gtest's fatal ASSERT
// macros need a function returning void; the early return then avoids dereferencing null.
RowVec<double> values_of(const Column& c) {
  const auto* f = c.get_if<F64Col>();
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  return RowVec<double>(f->values.begin(), f->values.end());
}

// Pi/2 written to full double precision, since the results are compared bit by bit.
constexpr double kPi2 = 1.5707963267948966;

struct Case {
  MathFn fn;
  double x;
  double want;
};

}  // namespace

// The domain edges of every member, as the C library and IEEE 754 define them.
TEST(MathTransform, DomainEdges) {
  // Signed zeros are part of the contract: ceil of -0.5 is -0.0, and the odd functions return -0.0
  // unchanged. exp overflows to infinity at 1000 and underflows to 0 at -1000. 1e300 is already
  // whole but far too large for an int64, so ceil cannot go through an integer conversion.
  const Case cases[] = {
      {MathFn::Ln, 1.0, 0.0},          {MathFn::Ln, 0.0, -kInf},         {MathFn::Ln, -0.0, -kInf},
      {MathFn::Ln, -1.0, kNaN},        {MathFn::Ln, kInf, kInf},         {MathFn::Ln, -kInf, kNaN},
      {MathFn::Log10, 100.0, 2.0},     {MathFn::Log10, 0.0, -kInf},      {MathFn::Log10, -2.0, kNaN},
      {MathFn::Log10, kInf, kInf},     {MathFn::Exp, 0.0, 1.0},          {MathFn::Exp, 1000.0, kInf},
      {MathFn::Exp, -kInf, 0.0},       {MathFn::Exp, kInf, kInf},        {MathFn::Exp, -1000.0, 0.0},
      {MathFn::Sqrt, 4.0, 2.0},        {MathFn::Sqrt, -0.0, -0.0},       {MathFn::Sqrt, -1.0, kNaN},
      {MathFn::Sqrt, kInf, kInf},      {MathFn::Sqrt, -kInf, kNaN},      {MathFn::Sin, -0.0, -0.0},
      {MathFn::Sin, kInf, kNaN},       {MathFn::Sin, -kInf, kNaN},       {MathFn::Cos, 0.0, 1.0},
      {MathFn::Cos, kInf, kNaN},       {MathFn::Tan, -0.0, -0.0},        {MathFn::Tan, -kInf, kNaN},
      {MathFn::Asin, 2.0, kNaN},       {MathFn::Asin, -1.0, -kPi2},      {MathFn::Asin, -0.0, -0.0},
      {MathFn::Acos, -1.5, kNaN},      {MathFn::Acos, 1.0, 0.0},         {MathFn::Atan, kInf, kPi2},
      {MathFn::Atan, -kInf, -kPi2},    {MathFn::Atan, -0.0, -0.0},       {MathFn::Sinh, 1000.0, kInf},
      {MathFn::Sinh, -1000.0, -kInf},  {MathFn::Sinh, -0.0, -0.0},       {MathFn::Cosh, -1000.0, kInf},
      {MathFn::Cosh, 0.0, 1.0},        {MathFn::Tanh, kInf, 1.0},        {MathFn::Tanh, -kInf, -1.0},
      {MathFn::Tanh, -0.0, -0.0},      {MathFn::Ceil, -0.5, -0.0},       {MathFn::Ceil, 1.5, 2.0},
      {MathFn::Ceil, -kInf, -kInf},    {MathFn::Ceil, 1e300, 1e300},     {MathFn::Floor, -0.0, -0.0},
      {MathFn::Floor, -1.5, -2.0},     {MathFn::Floor, 0.5, 0.0},        {MathFn::Floor, kInf, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fn " + std::to_string(static_cast<int>(c.fn)) + " x " + std::to_string(c.x));
    const Column out = math_transform(Column::f64({c.x}), c.fn);
    EXPECT_TRUE(same(values_of(out)[0], c.want));
  }
  // NaN in, NaN out, for every member.
  for (int f = 0; f <= static_cast<int>(MathFn::Floor); ++f) {
    // The loop walks the enum by number, so it covers every member only while the values run
    // without gaps from 0 and Floor is the last.
    const Column out = math_transform(Column::f64({kNaN}), static_cast<MathFn>(f));
    EXPECT_TRUE(std::isnan(values_of(out)[0])) << f;
  }
}

// Every member over values of every magnitude equals the scalar function
// value by value: the C library's for the transcendental ones, the exact
// operation for sqrt, ceil and floor, whose copies for every instruction set
// the processor has also cover the unaligned tails of lengths 0 to 19.
TEST(MathTransform, EqualsScalarFunctions) {
  // Indexed by the number of the MathFn member, so the order must follow the enum exactly; a
  // member added there needs its entry at the same place. The lambdas select the double overloads
  // and, capturing nothing, convert to plain function pointers.
  double (*const scalar[])(double) = {
      [](double x) { return std::log(x); },   [](double x) { return std::log10(x); },
      [](double x) { return std::exp(x); },   [](double x) { return std::sqrt(x); },
      [](double x) { return std::sin(x); },   [](double x) { return std::cos(x); },
      [](double x) { return std::tan(x); },   [](double x) { return std::asin(x); },
      [](double x) { return std::acos(x); },  [](double x) { return std::atan(x); },
      [](double x) { return std::sinh(x); },  [](double x) { return std::cosh(x); },
      [](double x) { return std::tanh(x); },  [](double x) { return std::ceil(x); },
      [](double x) { return std::floor(x); },
  };
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(41);
  // 4503599627370495.5 lies just under 2^52, the last stretch where a double can hold a half; from
  // there on every value is whole and ceil and floor must return it unchanged. 1e-310 is
  // subnormal.
  RowVec<double> v = {0.0, -0.0, 0.5, -0.5, 1.5, -2.5, 4503599627370495.5, -4503599627370497.0, 1e-310, -1e-310,
                      kInf, -kInf, kNaN, -kNaN, 1.0, -1.0, 1e308, -1e308};
  for (int i = 0; i < 3000; ++i) {
    // The exponent runs from -60 to 59. Below, the shift keeps 53 random bits, and dividing by
    // 2^53 gives a number in [0, 1), which is moved to [-0.5, 0.5). The values thus reach up to
    // 2^58 in size, on both sides of the 2^52 limit.
    const double mag = std::ldexp(1.0, static_cast<int>(rng() % 120) - 60);
    v.push_back((static_cast<double>(rng() >> 11) / 9007199254740992.0 - 0.5) * mag);
  }
  for (int f = 0; f <= static_cast<int>(MathFn::Floor); ++f) {
    const auto fn = static_cast<MathFn>(f);
    // Stops at best_simd(), because code for an instruction set that the processor lacks could not
    // run here.
    for (int level = 0; level <= static_cast<int>(best_simd()); ++level) {
      const auto simd = static_cast<Simd>(level);
      const RowVec<double> out = values_of(math_transform_on(Column::f64(RowVec<double>(v)), fn, simd));
      ASSERT_EQ(out.size(), v.size());
      for (std::size_t i = 0; i < v.size(); ++i)
        ASSERT_TRUE(same(out[i], scalar[f](v[i]))) << f << " simd " << level << " at " << v[i];
      for (std::size_t n = 0; n < 20; ++n) {
        // Starting at v[3] brings the listed special values into the short columns: at length 19
        // the part ends at v[21] and includes the infinities, the NaNs and 1e308.
        const RowVec<double> part(v.begin() + 3, v.begin() + 3 + static_cast<std::ptrdiff_t>(n));
        const RowVec<double> got = values_of(math_transform_on(Column::f64(RowVec<double>(part)), fn, simd));
        ASSERT_EQ(got.size(), n);
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_TRUE(same(got[i], scalar[f](part[i]))) << f << " simd " << level << " len " << n;
      }
    }
  }
}

// Every numeric dtype is read through its float view, missing rows as NaN,
// into float64 without validity; blocks of rows past the first are widened
// with their own validity bits.
TEST(MathTransform, FloatViewOfEveryDtype) {
  RowVec<std::uint8_t> present = {1, 0, 1};
  // The missing row stores 99, so a result of about 9.95 there would show that its validity bit
  // was ignored.
  const Column sq = math_transform(Column::i64_with({4, 99, 2}, valid(present)), MathFn::Sqrt);
  ASSERT_EQ(sq.dtype(), DType::F64);
  EXPECT_TRUE(same(values_of(sq)[0], 2.0));
  EXPECT_TRUE(std::isnan(values_of(sq)[1]));
  EXPECT_TRUE(same(values_of(sq)[2], 1.4142135623730951));

  const Column e = math_transform(Column::bool_({1, 0}), MathFn::Exp);
  EXPECT_TRUE(same(values_of(e)[0], std::exp(1.0)));
  EXPECT_TRUE(same(values_of(e)[1], 1.0));
  // The missing row stores a 1, which would come out as 1.0 if its bit were not read; the present
  // 0 must stay 0.0 and not turn into NaN.
  const Column c = math_transform(Column::bool_with({1, 0, 1}, valid({1, 1, 0})), MathFn::Ceil);
  EXPECT_TRUE(same(values_of(c)[0], 1.0));
  EXPECT_TRUE(same(values_of(c)[1], 0.0));
  EXPECT_TRUE(std::isnan(values_of(c)[2]));

  const Column fl = math_transform(Column::f32({1.5f, -1.5f, kNaN32}), MathFn::Floor);
  EXPECT_TRUE(same(values_of(fl)[0], 1.0));
  EXPECT_TRUE(same(values_of(fl)[1], -2.0));
  EXPECT_TRUE(std::isnan(values_of(fl)[2]));
  const Column ce = math_transform(Column::f32({1.5f, -1.5f}), MathFn::Ceil);
  EXPECT_TRUE(same(values_of(ce)[0], 2.0));
  EXPECT_TRUE(same(values_of(ce)[1], -1.0));
  // float32 values are widened exactly before the function.
  const Column l32 = math_transform(Column::f32({0.1f}), MathFn::Ln);
  // 0.1f widened is slightly more than the double 0.1, so the expected value is computed from the
  // widened number and not from 0.1.
  EXPECT_TRUE(same(values_of(l32)[0], std::log(static_cast<double>(0.1f))));

  // int32 across several blocks, every third row missing.
  const std::size_t n = 1500;
  RowVec<std::int32_t> iv(n);
  RowVec<std::uint8_t> flags(n);
  for (std::size_t i = 0; i < n; ++i) {
    iv[i] = static_cast<std::int32_t>(i) - 700;
    // Rows 0, 3, 6 and so on are missing. Since 3 divides no power of two, blocks of such a size
    // would each see a shifted pattern, so reusing the first block's bits would show up.
    flags[i] = i % 3 != 0;
  }
  // atan is defined for every integer from -700 to 799, so a NaN in the result can come only from
  // a missing row.
  const RowVec<double> ln = values_of(math_transform(Column::i32_with(iv, valid(flags)), MathFn::Atan));
  for (std::size_t i = 0; i < n; ++i) {
    if (flags[i]) {
      ASSERT_TRUE(same(ln[i], std::atan(static_cast<double>(iv[i])))) << i;
    } else {
      ASSERT_TRUE(std::isnan(ln[i])) << i;
    }
  }
  // int64 beyond 2^53 rounds to the nearest float first.
  const Column big = math_transform(Column::i64({kI64Max}), MathFn::Floor);
  // 2^63 - 1 has no exact double, and the nearest one is 2^63, which floor leaves alone. Returning
  // the integer unchanged is not the rule.
  EXPECT_TRUE(same(values_of(big)[0], 9223372036854775808.0));

  // The result type does not depend on there being rows: an empty column of each numeric dtype
  // still gives an empty float64 column.
  for (DType d : {DType::F64, DType::F32, DType::Bool, DType::I64, DType::I32}) {
    const Column empty = math_transform(Column::na_of(d, 0), MathFn::Cosh);
    EXPECT_EQ(empty.dtype(), DType::F64);
    EXPECT_EQ(empty.len(), 0u);
  }
}

TEST(MathTransform, RefusesStrAndDatetimeEvenEmpty) {
  // The empty columns show that the refusal follows from the dtype, before any row is looked at.
  const Column cols[] = {Column::str_with({"a"}, Validity()), Column::na_of(DType::Str, 0),
                         Column::datetime({0}), Column::na_of(DType::Datetime, 0)};
  for (const Column& c : cols) {
    const auto err = caught([&] { math_transform(c, MathFn::Ln); });
    EXPECT_EQ(err.kind, ErrorKind::Type);
    // The message names the column's dtype but not the function, so the same text serves each
    // member of MathFn.
    EXPECT_EQ(err.text, "a numeric operation is not supported on a " + dtype_str(c.dtype()) + " column");
  }
}
