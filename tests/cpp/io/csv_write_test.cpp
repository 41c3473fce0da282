// CSV text of frames: quoting under any separator, float texts, zoned labels.
#include "io/csv_write.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace pelmo;
using namespace pelmo::core;
using namespace pelmo::io;

TEST(CsvEscape, QuotesWhatTheSeparatorOrLineBreaksWouldSplit) {
  struct Case {
    const char* text;
    const char* sep;
    const char* want;
  };
  const Case cases[] = {
      {"plain", ",", "plain"},      {"a,b", ",", "\"a,b\""},     {"a\"b", ",", "\"a\"\"b\""},
      {"l\nr", ";", "\"l\nr\""},    {"c\rd", ";", "\"c\rd\""},   {"a,b", ";", "a,b"},
      {"", "", "\"\""},             {"x", "", "\"x\""},          {"a::b", "::", "\"a::b\""},
      {"a:b", "::", "a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_escape(c.text, c.sep), c.want) << c.text << " / " << c.sep;
}

TEST(CsvWrite, CellsLabelsAndSelections) {
  const double inf = std::numeric_limits<double>::infinity();
  DataFrame frame({"f", "g", "n"},
                  {Column::f64({1.0, 1e-5, -inf}), Column::f32({0.1f, 2.5e20f, 3.0f}),
                   Column::i64_with({7, 0, -1}, Validity::from_fn(3, [](std::size_t r) { return r != 1; }))},
                  Index::strs({"a", "b,c", "d"}));
  CsvWriteOptions options;
  options.na_rep = "-";
  const std::size_t all[] = {0, 1, 2};
  EXPECT_EQ(write_csv(frame, all, options).str(), ",f,g,n\na,1.0,0.1,7\n\"b,c\",1e-5,2.5e20,-\nd,-inf,3.0,-1\n");
  options.sep = "e";
  const std::size_t some[] = {0};
  EXPECT_EQ(write_csv(frame, some, options).str(), "ef\nae1.0\nb,ce\"1e-5\"\nde-inf\n");
}

TEST(CsvWrite, ALineOfOneEmptyFieldIsQuotedNotLeftEmpty) {
  DataFrame frame({""}, {Column::f64({1.0, std::numeric_limits<double>::quiet_NaN()})});
  CsvWriteOptions options;
  options.index = false;
  const std::size_t one[] = {0};
  EXPECT_EQ(write_csv(frame, one, options).str(), "\"\"\n1.0\n\"\"\n");
  options.header = false;
  EXPECT_EQ(write_csv(frame, std::span<const std::size_t>(), options).str(), "\n\n");  // no fields at all
}

namespace {

// The text std::to_chars gives (its shortest digits), laid out as the writer
// lays it out: the reference for the writer's own digit search.
std::string reference_text(double v) {
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  const double a = std::fabs(v);
  if (v == 0 || (a >= 1e-4 && a < 1e16)) {
    std::string s(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  std::string s(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
  const std::size_t e = s.find('e');
  std::string exp = s.substr(e + 1);
  const bool neg = exp[0] == '-';
  exp.erase(0, exp[0] == '-' || exp[0] == '+' ? 1 : 0);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return s.substr(0, e) + "e" + (neg ? "-" : "") + exp;
}

}  // namespace

TEST(CsvWrite, FloatTextsAreTheShortestThatReadBack) {
  std::mt19937_64 rng(60);
  std::vector<double> values = {0.0, -0.0, 0.1, 0.1 + 0.2, 1e-3, 9.999999999999998e-4, 1e-4, 1e15, 1e15 - 0.125,
                                999999999999999.9, 1e16, 123.456, -100.65, 5e-324, 1.7976931348623157e308,
                                0.30000000000000004, 2.5, 1.0 / 3.0};
  for (int i = 0; i < 200000; ++i) {
    switch (i % 4) {
      case 0: {  // prices and other short decimals
        const int decimals = static_cast<int>(rng() % 9);
        const double scale = std::pow(10.0, static_cast<double>(rng() % 12) - 3);
        const double v = std::round(static_cast<double>(rng() % 10'000'000) / 1e7 * scale * std::pow(10.0, decimals)) /
                         std::pow(10.0, decimals);
        values.push_back(rng() % 2 ? -v : v);
        break;
      }
      case 1:  // any magnitude around the positional range
        values.push_back(std::ldexp(static_cast<double>(rng() >> 11) / 0x1p53, static_cast<int>(rng() % 80) - 20));
        break;
      case 2: {  // a neighbour of a short decimal
        const double v = static_cast<double>(rng() % 100000) / 100.0;
        values.push_back(std::nextafter(v, rng() % 2 ? HUGE_VAL : -HUGE_VAL));
        break;
      }
      default: {  // any bits
        const double v = std::bit_cast<double>(rng());
        if (!std::isnan(v)) values.push_back(v);
      }
    }
  }
  char buf[64];
  for (double v : values) {
    const std::string got(buf, write_shortest(buf, v));
    ASSERT_EQ(got, reference_text(v)) << std::bit_cast<std::uint64_t>(v);
  }
}

// A frame large enough to be formatted in parts on several threads gives the
// text of its halves, each formatted whole.
TEST(CsvWrite, PartsJoinAsOneText) {
  const std::size_t n = 70'000;
  RowVec<double> f(n);
  RowVec<std::int64_t> t(n), labels(n);
  std::vector<std::string> s(n);
  for (std::size_t r = 0; r < n; ++r) {
    f[r] = r % 17 == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(r) / 8.0 + 0.01;
    t[r] = static_cast<std::int64_t>(r) * 3'600'000'000'000 + 7;  // across many days
    labels[r] = static_cast<std::int64_t>(r) * 60'000'000'000;
    s[r] = r % 5 == 0 ? "a,\"b\"" : "x" + std::to_string(r);
  }
  const Tz zone = Tz::parse("America/New_York");
  DataFrame frame({"f", "t", "s"}, {Column::f64(std::move(f)), Column::datetime(std::move(t)), Column::str_with(s, Validity())},
                  Index::datetime(std::move(labels), zone));
  const std::size_t all[] = {0, 1, 2};
  CsvWriteOptions options;
  options.na_rep = "-";
  const std::string whole = write_csv(frame, all, options).str();
  std::string halves = write_csv(frame.slice(0, n / 2), all, options).str();
  options.header = false;
  halves += write_csv(frame.slice(n / 2, n), all, options).str();
  EXPECT_EQ(whole.size(), halves.size());
  EXPECT_TRUE(whole == halves);
}

// Empty texts and missing cells with the empty na_rep put no bytes: at the
// start of the output, of a part formatted on its own, of a line, and where a
// column of empty strings holds no bytes at all.
TEST(CsvWrite, EmptyTextsAndMissingFirstCells) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto missing_first = Validity::from_fn(2, [](std::size_t r) { return r != 0; });
  struct Case {
    const char* name;
    DataFrame frame;
    bool index;
    bool header;
    std::string want;
  };
  const Case cases[] = {
      {"empty strings", DataFrame({"s"}, {Column::str_with({"", ""}, Validity())}), true, true, ",s\n0,\n1,\n"},
      {"empty strings, no index", DataFrame({"s"}, {Column::str_with({"", ""}, Validity())}), false, true,
       "s\n\"\"\n\"\"\n"},
      {"missing float first", DataFrame({"f"}, {Column::f64({nan, 1.5})}), false, false, "\"\"\n1.5\n"},
      {"missing text first",
       DataFrame({"s", "f"}, {Column::str_with({"x", "y"}, missing_first), Column::f64({nan, 2.0})}), false, false,
       ",\ny,2.0\n"},
      {"missing int first", DataFrame({"n"}, {Column::i64_with({1, 2}, missing_first)}), false, true, "n\n\"\"\n2\n"},
      {"empty label first", DataFrame({"f"}, {Column::f64({nan, 1.0})}, Index::strs({"", "a"})), true, true,
       ",f\n,\na,1.0\n"},
      {"empty name, no rows", DataFrame({""}, {Column::f64(RowVec<double>())}), false, true, "\"\"\n"},
  };
  for (const auto& c : cases) {
    CsvWriteOptions options;
    options.index = c.index;
    options.header = c.header;
    std::vector<std::size_t> all(c.frame.width());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    EXPECT_EQ(write_csv(c.frame, all, options).str(), c.want) << c.name;
  }
  // Large enough to be written in parts: every part begins with a missing
  // float and an empty string.
  const std::size_t n = 70'000;
  DataFrame wide({"f", "s"},
                 {Column::f64(RowVec<double>(n, nan)), Column::str_with(std::vector<std::string>(n), Validity())});
  CsvWriteOptions options;
  options.index = false;
  options.header = false;
  const std::size_t both[] = {0, 1};
  std::string want;
  for (std::size_t r = 0; r < n; ++r) want += ",\n";
  EXPECT_TRUE(write_csv(wide, both, options).str() == want);
}

// A float32 cell is written with the fewest digits that read back as the same
// float32, laid out by the same rule as a float64 cell.
TEST(CsvWrite, Float32TextsBesideFloat64Texts) {
  struct Case {
    double value;  // written as float64, and rounded to float32
    const char* want64;
    const char* want32;
  };
  const Case cases[] = {
      {0.1, "0.1", "0.1"},
      {1e-4, "0.0001", "0.0001"},
      {1.5e-5, "1.5e-5", "1.5e-5"},
      {2.5, "2.5", "2.5"},
      {16777216.0, "16777216.0", "16777216.0"},
      {16777218.0, "16777218.0", "16777218.0"},
      {123456789.0, "123456789.0", "123456790.0"},
      {1e10, "10000000000.0", "10000000000.0"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {-1e15, "-1000000000000000.0", "-1000000000000000.0"},
      {9.999999e15, "9999999000000000.0", "9999999000000000.0"},
      {1e16, "1e16", "1e16"},
      {3e38, "3e38", "3e38"},
  };
  char buf[64];
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(buf, write_shortest(buf, c.value)), c.want64) << c.value;
    EXPECT_EQ(std::string(buf, write_shortest(buf, static_cast<float>(c.value))), c.want32) << c.value;
  }
  // Any float32 of the positional range from 2^24 on: its text reads back as
  // the same float32 with as many significant digits as the shortest
  // scientific text.
  std::mt19937_64 rng(32);
  for (int i = 0; i < 100'000; ++i) {
    const float v = std::ldexp(1.0f + static_cast<float>(rng() >> 41) / 0x1p23f, 24 + static_cast<int>(rng() % 30));
    if (!(v < 1e16f)) continue;
    const std::string got(buf, write_shortest(buf, v));
    ASSERT_EQ(got.substr(got.size() - 2), ".0") << got;
    float back = 0;
    std::from_chars(got.data(), got.data() + got.size(), back);
    ASSERT_EQ(back, v) << got;
    char sci[64];
    const std::string shortest(sci, std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr);
    const std::size_t digits = shortest.find('e') - (shortest.find('.') == std::string::npos ? 0 : 1);
    const std::string integer = got.substr(0, got.size() - 2);
    ASSERT_EQ(integer.find_last_not_of('0') + 1, digits) << got << " / " << shortest;
  }
}
