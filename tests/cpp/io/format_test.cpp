// Display texts: float forms, shared decimals, cell texts by dtype, index
// labels as files write them, the two-column listing and rows.
#include "io/format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <limits>

#include "core/datetime.h"

using namespace pelmo;
using namespace pelmo::core;
using namespace pelmo::io::format;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Passes the row numbers 0 to len-1 to data_cells, so every row of the column counts as shown.
// That matters for datetimes, whose form depends on the shown rows; the tests of a partial
// selection call data_cells directly.
std::vector<std::string> all_cells(const Column& c, const char* na = "<NA>",
                                   std::optional<FloatFormat> ff = std::nullopt) {
  std::vector<std::size_t> rows(c.len());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  return data_cells(c, rows, na, ff);
}

using Texts = std::vector<std::string>;

}  // namespace

// Each got text is computed while the table is built, then compared in one loop. The last check
// pins the cap on precision: asking for 50 places more than kMaxFloatPrecision still gives "0."
// and kMaxFloatPrecision digits.
TEST(FloatText, Forms) {
  struct Case {
    std::string got, want;
  };
  // A precision with 'g' counts decimals, not significant digits: {'g', 3} turns 1234.5678 into
  // "1234.568". Without one, 'g' gives the shortest text, with an exponent for 1e16 and 1.5e-5,
  // while 'f' falls back to six decimals. The size 304 for 1e300 is 301 integer digits, the point
  // and two decimals.
  const Case cases[] = {
      {fmt_fixed(0.125, 2), "0.12"},  // exact tie: to even
      {fmt_fixed(0.375, 2), "0.38"},
      {fmt_fixed(2.5, 0), "2"},
      {fmt_fixed(3.5, 0), "4"},
      {fmt_fixed(-0.0, 1), "-0.0"},
      {fmt_fixed(0.1, 20), "0.10000000000000000555"},
      {fmt_fixed(1e300, 0).substr(0, 5), "10000"},
      {std::to_string(fmt_fixed(1e300, 2).size()), "304"},
      {fmt_fixed(kNaN, 3), "NaN"},
      {fmt_fixed(-kInf, 3), "-inf"},
      {fmt_shortest(1.0), "1.0"},
      {fmt_shortest(0.1), "0.1"},
      {fmt_shortest(123.456), "123.456"},
      {fmt_shortest(-2.0), "-2.0"},
      {fmt_scientific(1.0, std::nullopt), "1e0"},
      {fmt_scientific(1234.5, std::nullopt), "1.2345e3"},
      {fmt_scientific(0.00012, std::nullopt), "1.2e-4"},
      {fmt_scientific(1234.5, 2), "1.23e3"},
      {fmt_scientific(1e-300, std::nullopt), "1e-300"},
      {fmt_scientific(kInf, 2), "inf"},
      {fmt_f64_with({'g', 3}, 1234.5678), "1234.568"},
      {fmt_f64_with({'g', std::nullopt}, 1e16), "1e16"},
      {fmt_f64_with({'g', std::nullopt}, 1.5e-5), "1.5e-5"},
      {fmt_f64_with({'g', std::nullopt}, 0.0), "0.0"},
      {fmt_f64_with({'g', std::nullopt}, 0.5), "0.5"},
      {fmt_f64_with({'g', std::nullopt}, 1e20), "1e20"},
      {fmt_f64_with({'f', std::nullopt}, 1.5), "1.500000"},
      {fmt_f64_with({'f', 1}, 1.25), "1.2"},
      {fmt_f64_with({'e', std::nullopt}, kNaN), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Precisions past every float's exact digits still write, with zeros.
  EXPECT_EQ(fmt_fixed(0.5, kMaxFloatPrecision + 50).size(), 2 + kMaxFloatPrecision);
}

TEST(FloatText, SharedDecimals) {
  struct Case {
    std::vector<double> values;
    std::size_t want;
  };
  // The count is the most decimals a value still needs once rounded to six places, and at least 1.
  // So 0.1234567 becomes 0.123457 and needs 6, while 1e-7 rounds to 0.000000 and needs only the
  // minimum, as do NaN, infinity and an empty list.
  const Case cases[] = {
      {{}, 1},          {{1.5, 2.25}, 2}, {{1.0, 2.0}, 1},      {{0.1234567}, 6},
      {{1e-7}, 1},      {{kNaN, kInf}, 1}, {{-0.001, 3.0}, 3}, {{1e300, 0.5}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(float_decimals(c.values), c.want);
}

TEST(Cells, ByDtype) {
  // Both values share one decimal, so 1e-7 shows as 0.0. The leading blank stands where a negative
  // number has its minus.
  EXPECT_EQ(all_cells(Column::f64({1e-7, 2.0})), (Texts{" 0.0", " 2.0"}));
  // Negative zero gets the blank as well as its own minus, unlike -1.5 and -inf. The NaN takes the
  // missing text, which has no blank before it.
  EXPECT_EQ(all_cells(Column::f64({-0.0, -kInf, kInf, kNaN, -1.5})),
            (Texts{" -0.0", "-inf", " inf", "<NA>", "-1.5"}));
  EXPECT_EQ(all_cells(Column::f64({kNaN}), "NaN!"), (Texts{"NaN!"}));
  // A given format replaces the decimals shared by the column: 1234.5678 would need four, but is
  // cut to two.
  EXPECT_EQ(all_cells(Column::f64({1234.5678, -2.0}), "", FloatFormat{'g', 2}), (Texts{" 1234.57", "-2.00"}));
  EXPECT_EQ(all_cells(Column::f64({1234.5}), "", FloatFormat{'e', std::nullopt}), (Texts{" 1.2345e3"}));
  // Widened to double, 0.1f is about 0.1000000015; its excess lies past the sixth decimal, so one
  // decimal is enough.
  EXPECT_EQ(all_cells(Column::f32({0.1f})), (Texts{" 0.1"}));
  EXPECT_EQ(all_cells(Column::i64_with({5, -3, 0}, Validity::from_fn(3, [](std::size_t r) { return r != 2; }))),
            (Texts{" 5", "-3", "<NA>"}));
  // The smallest int32 is written as a difference because 2147483648 by itself does not fit a
  // 32-bit int.
  EXPECT_EQ(all_cells(Column::i32({-2147483647 - 1})), (Texts{"-2147483648"}));
  EXPECT_EQ(all_cells(Column::bool_with({1, 0, 1}, Validity::from_fn(3, [](std::size_t r) { return r != 2; }))),
            (Texts{" True", " False", "<NA>"}));
  EXPECT_EQ(all_cells(Column::str_with({"x", "", "é"}, Validity::from_fn(3, [](std::size_t r) { return r != 1; }))),
            (Texts{" x", "<NA>", " é"}));
  const std::int64_t day = 86'400'000'000'000;
  // Day 19,727 after 1970-01-01 is 2024-01-05. A missing value does not prevent the date-only
  // form, but one time off midnight, as in the last of these cases, gives every cell its time.
  EXPECT_EQ(all_cells(Column::datetime({NaT, 19'727 * day})), (Texts{"<NA>", "2024-01-05"}));
  EXPECT_EQ(all_cells(Column::datetime({NaT})), (Texts{"<NA>"}));
  EXPECT_EQ(all_cells(Column::datetime({19'727 * day, 19'727 * day + 1'000'000'000})),
            (Texts{"2024-01-05 00:00:00", "2024-01-05 00:00:01"}));
  // Only the shown rows decide the date-only form; the decimals are the whole column's.
  const std::size_t first[] = {0};
  // The hidden second row is 1 ns past midnight and leaves the date-only form alone, whereas the
  // hidden 1.125 below forces three decimals on 1.0.
  EXPECT_EQ(data_cells(Column::datetime({0, 1}), first, "", std::nullopt), (Texts{"1970-01-01"}));
  EXPECT_EQ(data_cells(Column::f64({1.0, 1.125}), first, "", std::nullopt), (Texts{" 1.000"}));
}

TEST(IndexLabels, CsvText) {
  EXPECT_EQ(index_label_csv(Index::range(5), 3), "3");
  EXPECT_EQ(index_label_csv(Index::ints({-4, 9}), 0), "-4");
  EXPECT_EQ(index_label_csv(Index::strs({"a b"}), 0), "a b");
  const auto ny = Tz::named("America/New_York");
  // Must stop the test here on failure, since the zone is dereferenced next.
  ASSERT_TRUE(ny);
  // Midnight UTC is 19:00 the day before in New York; never the date-only form.
  EXPECT_EQ(index_label_csv(Index::datetime({0}, *ny), 0), "1969-12-31 19:00:00");
  EXPECT_EQ(index_label_csv(Index::datetime({0}, Tz::utc()), 0), "1970-01-01 00:00:00");
}

TEST(Listing, VerticalBodyAndRows) {
  const std::vector<std::string> labels = {"a", "long", "é"};
  const std::vector<std::string> values = {"1", "22", "333"};
  // Labels are padded to the widest, values are right-aligned, and three blanks separate the two:
  // 4 + 3 + 3 gives lines of 10 characters. The two-byte "é" has to count as one character for its
  // line to match.
  EXPECT_EQ(vertical_body(labels, values), "a        1\nlong    22\né      333");
  EXPECT_EQ(vertical_body({}, {}), "");
  // With fewer values than labels only the paired rows are listed, and "long" no longer widens the
  // label column.
  EXPECT_EQ(vertical_body(labels, std::span(values).first(1)), "a   1");

  DataFrame floats({"open", "close", "gap"}, {Column::f64({1.5}), Column::f64({-2.25}), Column::f64({kNaN})},
                   Index::datetime({0}, Tz::utc()));
  // In a row of floats only, the cells share their decimals across columns: -2.25 needs two, so
  // 1.5 is written 1.50.
  EXPECT_EQ(render_row(floats, false), "open     1.50\nclose   -2.25\ngap      <NA>");
  EXPECT_EQ(render_row(floats, true), "open     1.50\nclose   -2.25\ngap      <NA>\nName: 1970-01-01 00:00:00");

  // Mixed dtypes: each cell as its column writes it, floats with their own decimals.
  DataFrame mixed({"x", "n", "s"},
                  {Column::f64({2.0}), Column::i64_with({0}, Validity::all_missing(1)), Column::str_with({"hi"}, {})},
                  Index::ints({42}));
  EXPECT_EQ(render_row(mixed, true), "x    2.0\nn   <NA>\ns     hi\nName: 42");
  // No columns (and so no rows): the empty text, and a footer without a label.
  DataFrame none({}, {}, Index::strs({}));
  EXPECT_EQ(render_row(none, false), "");
  EXPECT_EQ(render_row(none, true), "\nName: ");
}

// The decimals decided in float arithmetic agree with the six-decimal text
// of every value: prices, ties at the sixth decimal, large and tiny values.
TEST(FloatText, SharedDecimalsMatchTheText) {
  // The reference count: write six decimals, then drop trailing zeros down to a minimum of one.
  // For 1.25 the text is 1.250000 and the count 2.
  auto text_decimals = [](double v) -> std::size_t {
    if (!std::isfinite(v)) return 1;
    // The longest finite double takes a sign, 309 integer digits, the point and six decimals, 317
    // characters, so 400 is enough.
    char buf[400];
    const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6).ptr;
    // With d decimals left, the last of them sits 7 - d places before the end: d = 6 looks at the
    // final digit, d = 1 at the first one after the point.
    std::size_t d = 6;
    while (d > 0 && end[-static_cast<std::ptrdiff_t>(7 - d)] == '0') --d;
    return std::max<std::size_t>(d, 1);
  };
  std::mt19937_64 rng(47);
  std::uniform_int_distribution<int> pick(0, 6);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 5000; ++trial) {
    double v = 0;
    switch (pick(rng)) {
      case 0: v = std::round(unit(rng) * 1e7) / 100; break;                   // two decimals
      case 1: v = (std::floor(unit(rng) * 1e6) + 0.5) / 1e6; break;           // near a tie
      case 2: v = std::ldexp(unit(rng), static_cast<int>(unit(rng) * 80) - 20); break;
      case 3: v = std::round(unit(rng) * 1e12) / 1e3; break;                  // past the fast range
      // One step above a value of at most four decimals; the excess must vanish in the rounding to
      // six.
      case 4: v = std::nextafter(std::round(unit(rng) * 1e8) / 1e4, kInf); break;
      case 5: v = -std::round(unit(rng) * 1e9) / 1e5; break;
      default: v = unit(rng) < 0.5 ? kNaN : 1e-7 * unit(rng); break;
    }
    const std::vector<double> one(520, v);  // a whole block of the same value
    ASSERT_EQ(float_decimals(one), text_decimals(v)) << v;
  }
  // The largest count wins wherever it sits; float32 values are widened.
  std::vector<double> many(5000, 1.25);
  // 1.125 needs three decimals against two for 1.25, and sits deep in the list, so a scan that
  // ended early would answer 2.
  many[4321] = 1.125;
  EXPECT_EQ(float_decimals(many), 3u);
  const std::vector<float> narrow = {0.1f, 2.5f};
  EXPECT_EQ(float_decimals(std::span<const float>(narrow)), 1u);
}
