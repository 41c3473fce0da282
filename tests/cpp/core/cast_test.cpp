// Dtype casts: the cast table, its refusals and messages, the parse grammars
// and the text forms.
#include "core/column/cast.h"

#include <gtest/gtest.h>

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

// The loops below run over this list, and the refusal test over its 49 ordered pairs, so a dtype
// left out here goes unchecked in them.
const DType kAll[] = {DType::F64, DType::F32, DType::Bool, DType::I64, DType::I32, DType::Datetime, DType::Str};

// Two rows for each dtype, the first present and the second missing. Floats mark the gap with NaN
// and datetimes with NaT, while the others need a validity. The tests below count on the length of
// 2.
Column sample_of(DType d) {
  switch (d) {
    case DType::F64:
      return Column::f64({1.5, kNaN});
    case DType::F32:
      return Column::f32({1.5f, kNaN32});
    case DType::Bool:
      return Column::bool_with({1, 0}, valid({1, 0}));
    case DType::I64:
      return Column::i64_with({7, 0}, valid({1, 0}));
    case DType::I32:
      return Column::i32_with({7, 0}, valid({1, 0}));
    case DType::Datetime:
      return Column::datetime({0, NaT});
    case DType::Str:
      return str_col({"a", std::nullopt});
  }
  // Each listed dtype has returned by now; this only gives the function a result on its remaining
  // path.
  return {};
}

// The refusals decided from the dtypes alone.
std::optional<std::string> dtype_refusal(DType from, DType to) {
  // A datetime column may go to int64, to text or to itself. The other targets are refused with a
  // message that depends on the target.
  if (from == DType::Datetime) {
    if (to == DType::F64 || to == DType::F32)
      return "cannot cast a datetime column to float (lossy past 2^53 ns); use astype('int64') for the exact epoch "
             "nanoseconds";
    if (to == DType::I32)
      return "cannot cast a datetime column to int32 (epoch nanoseconds do not fit); use astype('int64') for the "
             "exact epoch nanoseconds";
    if (to == DType::Bool) return "cannot cast a datetime64[ns] column to bool";
  }
  if (from == DType::Str && to == DType::Bool) return "cannot cast a str column to bool";
  // Only text can be parsed into datetimes, and datetime to datetime is let through as a plain
  // share. An int64 source gives "cannot parse a int64 column as datetime".
  if (to == DType::Datetime && from != DType::Str && from != DType::Datetime)
    return "cannot parse a " + std::string(dtype_name(from)) + " column as datetime";
  // Nothing here means only that the dtype pair is allowed; single values can still be refused, as
  // in ValueRefusals.
  return std::nullopt;
}

}  // namespace

TEST(Cast, SameDtypeSharesStorage) {
  for (DType d : kAll) {
    const Column src = sample_of(d);
    const Column r = cast(src, d);
    EXPECT_TRUE(r.equals(src)) << dtype_name(d);
    // The visitor sees the concrete column type, so the same type can be asked of the result. Text
    // keeps its characters in a separate bytes buffer, which is the one compared for str.
    src.visit([&](const auto& c) {
      using T = std::decay_t<decltype(c)>;
      const T& o = *r.get_if<T>();
      if constexpr (std::is_same_v<T, StrCol>)
        EXPECT_TRUE(c.values.bytes.shares_storage_with(o.values.bytes));
      else
        EXPECT_TRUE(c.values.shares_storage_with(o.values));
    });
  }
}

// The counterpart of the sharing test: the result starts on the source's storage, so growing it
// from 2 to 4 rows has to leave the source alone. The source is compared with a freshly built
// sample, which shares nothing with either column.
TEST(Cast, SameDtypeWritesCopyFirst) {
  for (DType d : kAll) {
    const Column src = sample_of(d);
    Column r = cast(src, d);
    r.append(src);
    EXPECT_EQ(r.len(), 4u) << dtype_name(d);
    EXPECT_EQ(src.len(), 2u) << dtype_name(d);
    EXPECT_TRUE(src.equals(sample_of(d))) << dtype_name(d);
  }
}

TEST(Cast, EmptyColumnsAndDtypeRefusals) {
  for (DType from : kAll) {
    for (DType to : kAll) {
      const auto refusal = dtype_refusal(from, to);
      // The empty column shows that a refusal depends on the dtypes and not on a value; the sample
      // shows that rows do not change it.
      for (const Column& src : {Column::na_of(from, 0), sample_of(from)}) {
        const auto err = error_of([&] {
          const Column r = cast(src, to);
          EXPECT_EQ(r.dtype(), to);
          EXPECT_EQ(r.len(), src.len());
        });
        // A forbidden pair must fail with the exact text for both sources. An allowed pair must
        // succeed only when empty, because the sample may hold a value the target refuses, such as
        // the text "a" for int64 or NaN for int32.
        if (refusal) {
          ASSERT_TRUE(err) << dtype_name(from) << " -> " << dtype_name(to);
          EXPECT_EQ(err->kind, ErrorKind::Type);
          EXPECT_EQ(err->text, *refusal);
        } else if (src.len() == 0) {
          // The streamed err->text is evaluated only when the expectation fails, and then err
          // holds an error.
          EXPECT_FALSE(err) << dtype_name(from) << " -> " << dtype_name(to) << ": " << err->text;
        }
      }
    }
  }
  // Refused even when every row is missing.
  EXPECT_TRUE(error_of([] { cast(Column::na_of(DType::Str, 3), DType::Bool); }));
}

TEST(Cast, FloatSources) {
  struct Case {
    Column src;
    DType to;
    Column want;
  };
  // Float to int64 truncates toward zero and clamps, while int32 takes exact whole values only.
  // Near 2^63 doubles are 1024 apart below and 2048 above, so the neighbour below is
  // 9223372036854774784 and still fits. To bool, both zeros are false, infinity is true and NaN
  // becomes a missing row. Narrowing 1e300 to float32 gives infinity and no refusal.
  const Case cases[] = {
      {Column::f64({1.9, -1.9, 3e30, -3e30}), DType::I64, Column::i64({1, -1, kI64Max, kI64Min})},
      // Saturation at the exact edges: -2^63 fits, 2^63 does not, and the
      // doubles next to them truncate or clamp.
      {Column::f64({-kTwo63, std::nextafter(-kTwo63, -kInf), std::nextafter(kTwo63, 0.0), kTwo63}), DType::I64,
       Column::i64({kI64Min, kI64Min, 9223372036854774784, kI64Max})},
      {Column::f32({3e38f, -3e38f, -0.0f}), DType::I64, Column::i64({kI64Max, kI64Min, 0})},
      {Column::f32({2.9f, -2.9f}), DType::I64, Column::i64({2, -2})},
      {Column::f64({-2147483648.0, 2147483647.0, -0.0}), DType::I32, Column::i32({-2147483647 - 1, 2147483647, 0})},
      {Column::f64({0.0, -0.0, kNaN, kInf}), DType::Bool, Column::bool_with({0, 0, 1, 1}, valid({1, 1, 0, 1}))},
      {Column::f32({0.0f, 2.0f}), DType::Bool, Column::bool_({0, 1})},
      {Column::f32({0.1f, kNaN32}), DType::F64, Column::f64({static_cast<double>(0.1f), kNaN})},
      {Column::f64({0.1, 1e300, kNaN}), DType::F32, Column::f32({0.1f, std::numeric_limits<float>::infinity(), kNaN32})},
  };
  for (const auto& c : cases) {
    const Column r = cast(c.src, c.to);
    EXPECT_TRUE(r.equals(c.want)) << dtype_name(c.src.dtype()) << " -> " << dtype_name(c.to);
  }
  // Missing rows of a float result hold the marker of its width, whatever
  // NaN the source held (an arithmetic NaN has the sign bit set).
  const float neg_nan32 = std::bit_cast<float>(std::uint32_t{0xffc00001U});
  // Both sources have the sign bit and a low payload bit set, so a plain width conversion could
  // carry either into the result. The checks compare bit patterns because NaN never equals NaN.
  const double neg_nan64 = std::bit_cast<double>(std::uint64_t{0xfff8000000000001ULL});
  EXPECT_EQ(std::bit_cast<std::uint64_t>(cast(Column::f32({neg_nan32}), DType::F64).get_f64(0)), 0x7ff8000000000000ULL);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(cast(Column::f64({neg_nan64}), DType::F32).get_if<F32Col>()->values[0]),
            0x7fc00000U);
}

TEST(Cast, ValueRefusals) {
  struct Case {
    Column src;
    DType to;
    std::string text;
  };
  // The cases also fix which value and which type a message names. For text to int32, an
  // unparsable cell is reported against int64 even when an earlier row is out of int32 range:
  // "4294967296" in row 0 yields to " x\t" in row 1. Text to float32 likewise names float64. A
  // float32 0.1 is printed at double width, hence the long digits, and a tab in the text is
  // escaped.
  const Case cases[] = {
      {Column::f64({1.0, kNaN}), DType::I64,
       "cannot convert non-finite value (NaN) to int64 (NaN / inf); fill or drop it first"},
      {Column::f32({-std::numeric_limits<float>::infinity()}), DType::I64,
       "cannot convert non-finite value (-inf) to int64 (NaN / inf); fill or drop it first"},
      {Column::f64({1.5}), DType::I32, "cannot convert 1.5 to int32 (non-finite / non-integral / out of range)"},
      {Column::f64({kNaN}), DType::I32, "cannot convert NaN to int32 (non-finite / non-integral / out of range)"},
      {Column::f64({2147483648.0}), DType::I32,
       "cannot convert 2147483648 to int32 (non-finite / non-integral / out of range)"},
      {Column::f32({0.1f}), DType::I32,
       "cannot convert 0.10000000149011612 to int32 (non-finite / non-integral / out of range)"},
      {Column::i64_with({1, 0, std::int64_t{1} << 40}, valid({1, 0, 1})), DType::I32,
       "cannot convert 1099511627776 to int32 (out of range)"},
      {str_col({"4 2"}), DType::I64, "cannot convert string \"4 2\" to int64 (astype)"},
      {str_col({"4.0"}), DType::I32, "cannot convert string \"4.0\" to int64 (astype)"},
      {str_col({"4294967296", " x\t"}), DType::I32, "cannot convert string \" x\\t\" to int64 (astype)"},
      {str_col({"1", "4294967296"}), DType::I32, "cannot convert string \"4294967296\" to int32 (astype)"},
      {str_col({" 1e3", "."}), DType::F64, "cannot convert string \".\" to float64 (astype)"},
      {str_col({" 1e3", "."}), DType::F32, "cannot convert string \".\" to float64 (astype)"},
  };
  for (const auto& c : cases) {
    const auto err = error_of([&] { cast(c.src, c.to); });
    // ASSERT stops the test here, since the next two lines dereference err.
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->kind, ErrorKind::Value);
    EXPECT_EQ(err->text, c.text);
  }
}

TEST(Cast, IntBoolKeepsValidity) {
  // The middle value does not fit int32, but its row is missing, so the cast must neither refuse
  // it nor keep it.
  const Column i64 = Column::i64_with({1, 5'000'000'000, -3}, valid({1, 0, 1}));
  const Column r = cast(i64, DType::I32);
  // A missing row stores 0 instead of its out-of-range filler.
  EXPECT_TRUE(r.equals(Column::i32_with({1, 0, -3}, valid({1, 0, 1}))));
  // The missing rows are the same before and after, so the result holds the source's bitmap itself
  // and not a copy.
  EXPECT_TRUE(r.get_if<I32Col>()->validity.shares_bitmap_with(i64.get_if<I64Col>()->validity));

  struct Case {
    Column src;
    DType to;
    Column want;
  };
  // A bool or integer cast to float has its missing rows turned into NaN. To bool, any non-zero
  // value such as -4 is true. The last case rounds: 2^53 + 1 has no float32 form and lands on
  // 2^53.
  const Case cases[] = {
      {Column::bool_with({1, 0, 1}, valid({1, 1, 0})), DType::I32, Column::i32_with({1, 0, 1}, valid({1, 1, 0}))},
      {Column::bool_({1, 0}), DType::I64, Column::i64({1, 0})},
      {Column::i32_with({0, -4, 9}, valid({1, 1, 0})), DType::Bool, Column::bool_with({0, 1, 1}, valid({1, 1, 0}))},
      {Column::i32({-2147483647 - 1}), DType::I64, Column::i64({-2147483648LL})},
      {Column::bool_with({1, 0}, valid({1, 0})), DType::F64, Column::f64({1.0, kNaN})},
      {Column::i64({(std::int64_t{1} << 53) + 1}), DType::F32, Column::f32({9007199254740992.0f})},
  };
  for (const auto& c : cases) EXPECT_TRUE(cast(c.src, c.to).equals(c.want)) << dtype_name(c.to);
}

TEST(Cast, StrToNumbers) {
  // Surrounding white space is dropped, including the no-break space U+00A0 and the ideographic
  // space U+3000. Empty text counts as missing, just like an absent cell, and leading zeros stay
  // decimal: 007 is 7.
  const Column ints = str_col({" 42 ", "", std::nullopt, "+7", "-0", "\u00a0007\u3000"});
  EXPECT_TRUE(cast(ints, DType::I64).equals(Column::i64_with({42, 0, 0, 7, 0, 7}, valid({1, 0, 0, 1, 1, 1}))));
  EXPECT_TRUE(cast(ints, DType::I32).equals(Column::i32_with({42, 0, 0, 7, 0, 7}, valid({1, 0, 0, 1, 1, 1}))));
  const Column floats = str_col({" 1e3", "nan", "INF", "", std::nullopt});
  const Column f = cast(floats, DType::F64);
  ASSERT_EQ(f.dtype(), DType::F64);
  const auto v = f.to_f64_vec();
  EXPECT_EQ(v[0], 1000.0);
  // Three different inputs end as NaN: the word nan, the empty text and the missing cell.
  EXPECT_TRUE(std::isnan(v[1]) && std::isnan(v[3]) && std::isnan(v[4]));
  EXPECT_EQ(v[2], kInf);
  // The int32 range is inclusive at both ends.
  EXPECT_TRUE(cast(str_col({"2147483647", "-2147483648"}), DType::I32).equals(Column::i32({kI32Max, kI32Min})));
  // One below the int32 minimum is refused, not clamped.
  EXPECT_TRUE(error_of([] { cast(str_col({"-2147483649"}), DType::I32); }));
  // 1e39 is beyond the float32 range and becomes infinity, where an integer target would refuse.
  EXPECT_TRUE(cast(str_col({"1e39", "0.1"}), DType::F32)
                  .equals(Column::f32({std::numeric_limits<float>::infinity(), 0.1f})));
}

TEST(Cast, ParseGrammars) {
  struct FloatCase {
    const char* text;
    std::optional<double> want;  // nothing: refused
  };
  // Digits may be absent on one side of the point but not on both. Too large an exponent gives
  // infinity and too small a one a zero with its sign kept, while a zero mantissa stays zero under
  // a huge exponent. The last case is a non-ASCII digit and is refused.
  const FloatCase floats[] = {
      {"1", 1.0},         {"1.", 1.0},        {".5", 0.5},          {"+.5e+2", 50.0},   {"-1.25E-2", -0.0125},
      {"-0", -0.0},       {"+inf", kInf},     {"-Infinity", -kInf}, {"iNf", kInf},      {"1e400", kInf},
      {"-1e400", -kInf},  {"1e-400", 0.0},    {"-1e-400", -0.0},    {"0.1", 0.1},       {"007.50", 7.5},
      {"1e99999999999999999999", kInf},       {"0e99999999999", 0.0},
      {".", std::nullopt}, {"1e", std::nullopt}, {"e5", std::nullopt}, {"1,5", std::nullopt},
      {"1_000", std::nullopt}, {"0x10", std::nullopt}, {"1 5", std::nullopt}, {"+-1", std::nullopt},
      {"infinit", std::nullopt}, {"nan(1)", std::nullopt}, {"1e+", std::nullopt}, {"1..2", std::nullopt},
      {"\u0661", std::nullopt},
  };
  for (const auto& c : floats) {
    // A failed ASSERT leaves only this lambda, not the test. If the cast throws, the checks inside
    // are skipped and the comparison after the lambda decides whether the refusal was wanted.
    const auto err = error_of([&] {
      const double got = cast(str_col({c.text}), DType::F64).get_f64(0);
      ASSERT_TRUE(c.want) << c.text;
      // Comparing bits tells -0.0 from 0.0, which == would treat as equal.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(*c.want)) << c.text;
    });
    EXPECT_EQ(err.has_value(), !c.want.has_value()) << c.text;
  }
  struct IntCase {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // Both int64 limits parse, and the values one past them are refused instead of wrapping or
  // clamping. A sign needs at least one digit after it, and an exponent is not accepted even when
  // the value would be whole.
  const IntCase ints[] = {
      {"007", 7},
      {"9223372036854775807", kI64Max},
      {"-9223372036854775808", kI64Min},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1e3", std::nullopt},
      {"--1", std::nullopt},
      {"1 000", std::nullopt},
      {"\u0661", std::nullopt},
  };
  for (const auto& c : ints) {
    const auto err = error_of([&] {
      const Column r = cast(str_col({c.text}), DType::I64);
      ASSERT_TRUE(c.want) << c.text;
      EXPECT_EQ(r.get_i64(0), *c.want);
    });
    EXPECT_EQ(err.has_value(), !c.want.has_value()) << c.text;
  }
}

TEST(Cast, ToStr) {
  struct Case {
    Column src;
    std::vector<std::string> want;
    RowVec<std::uint8_t> present;
  };
  // Floats print in plain decimal without an exponent, even 1e21, and a float32 0.1 prints as
  // "0.1", not with its double-width digits. A missing integer or bool row still stores the text
  // of the value beneath it, so "12" is there but masked.
  const Case cases[] = {
      {Column::f64({0.1, 100.0, 1e-7, -0.0, kNaN, 1e21, 2.5, -kInf}),
       {"0.1", "100", "0.0000001", "-0", "NaN", "1000000000000000000000", "2.5", "-inf"},
       {1, 1, 1, 1, 0, 1, 1, 1}},
      {Column::f32({0.1f, kNaN32}), {"0.1", "NaN"}, {1, 0}},
      {Column::i32({-5, 0}), {"-5", "0"}, {1, 1}},
      {Column::i64_with({kI64Min, 12}, valid({1, 0})), {"-9223372036854775808", "12"}, {1, 0}},
      {Column::bool_with({1, 0, 0}, valid({1, 1, 0})), {"True", "False", "False"}, {1, 1, 0}},
  };
  for (const auto& c : cases) {
    const Column r = cast(c.src, DType::Str);
    EXPECT_EQ(texts(r), c.want);
    // Validity is checked row by row because the text alone does not reveal a missing row.
    for (std::size_t i = 0; i < c.present.size(); ++i) EXPECT_EQ(r.is_valid(i), c.present[i] != 0) << c.want[i];
  }
}

TEST(Cast, DatetimeToInt64) {
  // NaT turns into a missing row. The kI64Min wanted there is not compared, since equals skips
  // values beneath missing rows; the -1 beside it is an ordinary present value.
  const Column r = cast(Column::datetime({0, NaT, -1}), DType::I64);
  EXPECT_TRUE(r.equals(Column::i64_with({0, kI64Min, -1}, valid({1, 0, 1}))));
}

TEST(Cast, DatetimeText) {
  // The fraction appears only when needed: none for a whole second, three digits for 1.5 s and
  // nine for a single nanosecond. The value -1 counts back from the epoch into 1969.
  const Column r = cast(Column::datetime({0, NaT, 1'500'000'000, -1}), DType::Str);
  EXPECT_EQ(texts(r), (std::vector<std::string>{"1970-01-01 00:00:00", "NaT", "1970-01-01 00:00:01.500",
                                                "1969-12-31 23:59:59.999999999"}));
  EXPECT_TRUE(r.is_valid(0));
  EXPECT_FALSE(r.is_valid(1));

  // Blank and missing cells both give NaT. An offset is subtracted to reach UTC: 00:00:01+01:00 is
  // 1 - 3600 = -3599 seconds.
  const Column d = cast(str_col({" 1970-01-02 ", "   ", std::nullopt, "1970-01-01T00:00:01+01:00"}), DType::Datetime);
  EXPECT_TRUE(d.equals(Column::datetime({86'400'000'000'000, NaT, NaT, -3'599'000'000'000})));
  // The message quotes the cell with its surrounding spaces, although they are ignored when
  // parsing.
  const auto err = error_of([] { cast(str_col({"2024-01-01", " soon "}), DType::Datetime); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ErrorKind::Value);
  EXPECT_EQ(err->text, "could not parse datetime \" soon \"");
}
