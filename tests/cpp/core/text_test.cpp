#include "core/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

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
      // Bytes that are not UTF-8 (a file name's) as \x escapes; U+FFFD itself is kept.
      {"a\xff\xc3" "b\xef\xbf\xbd", "\"a\\xff\\xc3b\xef\xbf\xbd\""},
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

// The block validator against the byte-at-a-time one, over texts built from
// characters at the edges of every sequence length, stray and cut bytes,
// long enough to cross several 32-byte blocks.
TEST(Utf8, BlockValidatorAgreesWithTheByteValidator) {
  const std::vector<std::string> pieces = {
      "a", "~", "\x7f", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf",
      "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\xc3\xa9", "\xe2\x82\xac",
      // invalid: overlong, surrogate, past U+10FFFF, stray and cut bytes
      "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
      "\x80", "\xbf", "\xc2", "\xe2\x82", "\xf0\x90\x80", "\xff", "\xfe"};
  std::mt19937_64 rng(58);
  int invalid = 0;
  for (int iter = 0; iter < 100000; ++iter) {
    std::string s;
    const std::size_t len = rng() % 400;
    // Any pieces; valid pieces only; ASCII with a rare other piece.
    const int mode = static_cast<int>(rng() % 3);
    while (s.size() < len) {
      const std::size_t k = mode == 2 && rng() % 200 != 0 ? rng() % 3 : rng() % (mode == 1 ? 13 : pieces.size());
      s += pieces[k];
    }
    if (rng() % 4 == 0 && !s.empty()) s.resize(rng() % s.size());
    const bool want = !invalid_utf8_at(s).has_value();
    invalid += !want;
    bool ascii = false;
    ASSERT_EQ(is_utf8(s, &ascii), want) << ::testing::PrintToString(s);
    if (want) {
      ASSERT_EQ(ascii, std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; }));
    }
  }
  EXPECT_GT(invalid, 15000);
}
