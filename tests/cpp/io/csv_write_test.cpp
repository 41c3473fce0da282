// CSV text of frames: quoting under any separator, float texts, zoned labels.
#include "io/csv_write.h"

#include <gtest/gtest.h>

#include <limits>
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
  EXPECT_EQ(write_csv(frame, all, options), ",f,g,n\na,1.0,0.1,7\n\"b,c\",1e-5,2.5e20,-\nd,-inf,3.0,-1\n");
  options.sep = "e";
  const std::size_t some[] = {0};
  EXPECT_EQ(write_csv(frame, some, options), "ef\nae1.0\nb,ce\"1e-5\"\nde-inf\n");
}

TEST(CsvWrite, ALineOfOneEmptyFieldIsQuotedNotLeftEmpty) {
  DataFrame frame({""}, {Column::f64({1.0, std::numeric_limits<double>::quiet_NaN()})});
  CsvWriteOptions options;
  options.index = false;
  const std::size_t one[] = {0};
  EXPECT_EQ(write_csv(frame, one, options), "\"\"\n1.0\n\"\"\n");
  options.header = false;
  EXPECT_EQ(write_csv(frame, std::span<const std::size_t>(), options), "\n\n");  // no fields at all
}
