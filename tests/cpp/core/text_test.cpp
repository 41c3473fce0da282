#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/fxhash.h"

using namespace pelmo::core;

TEST(FormatFloat, ShortestPositional) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {3.0, "3"},
      {1.5, "1.5"},
      {3e9, "3000000000"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {-2.5e-3, "-0.0025"},
      {123.456, "123.456"},
      {9223372036854775808.0, "9223372036854776000"},
      {1e21, "1000000000000000000000"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
      {6.050000000000001, "6.050000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
}

TEST(FormatFloat, Float32UsesItsOwnWidth) {
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(16777216.0f), "16777216");
  EXPECT_EQ(format_f32(-0.0f), "-0");
  EXPECT_EQ(format_f32(std::nanf("")), "NaN");
  // Widened, the same value needs many more digits.
  EXPECT_EQ(format_f64(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(DebugQuote, Escapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"zw\xe2\x80\x8bsp", "\"zw\\u{200b}sp\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out);
}

TEST(TrimWs, UnicodeWhiteSpaceOnlyAtEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \xc2\x85", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},       // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},  // nor is the byte-order mark
      {"x\xe2\x80\xa8", "x"},              // line separator
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ws(c.in), c.out);
}

TEST(FxHash, KnownValues) {
  EXPECT_EQ(fx_hash_str(""), 0x2b44f56ffae88a6bULL);
  EXPECT_EQ(fx_hash_str("close"), 0xc274291c2283e958ULL);
  EXPECT_EQ(fx_hash_str("macd.signal"), 0x842ab314afa419bULL);
  EXPECT_EQ(fx_hash_str("abcdefghijk"), 0x150f87a4d9fd6ae0ULL);
}

TEST(PelmoError, ColumnNotFoundMessage) {
  auto e = pelmo::PelmoError::column_not_found("close");
  EXPECT_EQ(e.kind(), pelmo::ErrorKind::ColumnNotFound);
  EXPECT_EQ(e.text(), "close");
  EXPECT_EQ(e.message(), "column \"close\" not found");
}
