// The CSV reader: records, quoting, typing and the malformed inputs, each
// read at several block sizes with identical results; then a seeded fuzz run.
#include "io/csv_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "csv_cases.h"

using namespace pelmo;
using namespace pelmo::io;
using namespace pelmo::io::csv_cases;

namespace {

// The frame as text: names with dtypes, then every cell ("NA" when missing).
std::string describe(const core::DataFrame& f) {
  // A column of no rows prints as "name:dtype[]". A str cell whose own text is "NA" prints like a
  // missing one, and a float prints with six decimals, so values that differ only beyond the sixth
  // look equal here.
  std::string out;
  for (std::size_t c = 0; c < f.width(); ++c) {
    const core::Column& col = f.column_at(c);
    out += f.names()[c] + ":" + std::string(core::dtype_name(col.dtype())) + "[";
    for (std::size_t r = 0; r < f.height(); ++r) {
      if (r > 0) out += "|";
      if (!col.is_valid(r)) {
        out += "NA";
        continue;
      }
      // The chain has no final else: a column type other than str, float64, int64 and bool adds
      // nothing for its valid cells, so a new one has to be given a branch before its values can
      // be compared.
      col.visit([&](const auto& typed) {
        using T = std::decay_t<decltype(typed)>;
        if constexpr (std::is_same_v<T, core::StrCol>)
          out += std::string(typed.values.get(r));
        else if constexpr (std::is_same_v<T, core::F64Col>)
          out += std::to_string(typed.values[r]);
        else if constexpr (std::is_same_v<T, core::I64Col> || std::is_same_v<T, core::BoolCol>)
          out += std::to_string(static_cast<long long>(typed.values[r]));
      });
    }
    out += "] ";
  }
  return out;
}

// Turns a PelmoError into text too, so that a frame and a failure can be checked by the same
// comparison. Any other exception passes through and fails the test.
std::string read_text(std::string_view data, std::size_t block, const ReadCsvOptions& options = {}) {
  MemorySource source(data, block);
  try {
    return describe(read_csv(source, options));
  } catch (const PelmoError& e) {
    return std::string("error: ") + e.text();
  }
}

}  // namespace

TEST(CsvRead, CasesAtEveryBlockSize) {
  for (const auto& c : cases()) {
    // Tiny blocks put a read boundary inside "\r\n" pairs, doubled quotes and multi-byte
    // characters, so state that is lost between reads shows up as a different result.
    for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, kCsvBlock})
      EXPECT_EQ(read_text(c.input, block, c.options), c.want) << c.name << " at block " << block;
  }
}

TEST(CsvRead, NaValuesAndDelimiters) {
  ReadCsvOptions o;
  o.na_values = {"x", " y"};
  // Cells are trimmed before the lookup but tokens are not: the cell " y " is looked up as "y",
  // which is not the token " y", so it stays present. It makes the column str, and a str column
  // keeps the spaces.
  EXPECT_EQ(read_text("n\n1\nx\n y \n", kCsvBlock, o), "n:str[1|NA| y ] ");
  o = {};
  o.delimiter = ';';
  EXPECT_EQ(read_text("a;b\n1,5;x\n", kCsvBlock, o), "a:str[1,5] b:str[x] ");
  o.delimiter = '\t';
  EXPECT_EQ(read_text("a\tb\n1\t2\n", kCsvBlock, o), "a:int64[1] b:int64[2] ");
}

TEST(CsvRead, MissingFile) {
  try {
    read_csv(std::string_view("/nonexistent/dir/x.csv"), ReadCsvOptions{});
    FAIL();
  } catch (const PelmoError& e) {
    EXPECT_EQ(e.text(), "cannot open CSV \"/nonexistent/dir/x.csv\": No such file or directory (os error 2)");
  }
  try {
    // A directory can be opened for reading and fails only at the first read, so the error carries
    // the header prefix and not "cannot open CSV".
    read_csv(std::string_view("/tmp", 4), ReadCsvOptions{});
    FAIL();
  } catch (const PelmoError& e) {
    EXPECT_EQ(e.text().rfind("bad CSV header: Is a directory", 0), 0u) << e.text();
  }
}

// Mutations of the cases above under random delimiters: every input ends in
// a frame of equal-length columns or a Value error with one of the three
// prefixes, the same at a small block size as at the full one.
TEST(CsvRead, FuzzedInputsEndInAFrameOrAnError) {
  std::mt19937_64 rng(kFuzzSeed);
  const auto corpus = cases();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Ends after 3000 inputs or 20 seconds, whichever comes first, so a slow run passes on fewer
  // inputs.
  for (int iter = 0; iter < 3000 && std::chrono::steady_clock::now() < deadline; ++iter) {
    const auto [s, o] = fuzzed(rng, corpus);
    // Drawn right after fuzzed(), in the order FuzzInputsAsTheReference draws it. Another draw
    // from rng in this loop would make the two tests run on different inputs.
    const std::size_t small = 1 + rng() % 9;
    std::string a, b;
    for (std::size_t block : {kCsvBlock, small}) {
      MemorySource source(s, block);
      std::string& out = block == kCsvBlock ? a : b;
      try {
        const core::DataFrame f = read_csv(source, o);
        // Checked before describe(), which reads every column up to the frame's height.
        for (std::size_t c = 0; c < f.width(); ++c) ASSERT_EQ(f.column_at(c).len(), f.height());
        out = describe(f);
      } catch (const PelmoError& e) {
        ASSERT_EQ(e.kind(), ErrorKind::Value);
        const std::string& t = e.text();
        ASSERT_TRUE(t.rfind("bad CSV header: ", 0) == 0 || t.rfind("bad CSV record: ", 0) == 0 ||
                    t.rfind("cannot open CSV ", 0) == 0)
            << t;
        out = "error: " + t;
      }
    }
    ASSERT_EQ(a, b) << "block " << small;
  }
}

// Decimal cells read as the nearest double, as strtod reads them.
TEST(CsvRead, DecimalsAreCorrectlyRounded) {
  std::mt19937_64 rng(48);
  std::string text = "x\n";
  std::vector<std::string> cells;
  for (int i = 0; i < 3000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 17);
    std::string cell = rng() % 2 ? "-" : "";
    // The point may fall before any digit but not after the last: with three digits, 0 gives
    // ".123", while 3 is never reached by the loop and gives the integer "123". Cells with a point
    // make the whole column float64.
    const int point = static_cast<int>(rng() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point) cell += '.';
      cell += static_cast<char>('0' + rng() % 10);
    }
    cells.push_back(cell);
    text += cell + "\n";
  }
  MemorySource source(text, kCsvBlock);
  const core::DataFrame f = read_csv(source, ReadCsvOptions{});
  const auto* col = f.column_at(0).get_if<core::F64Col>();
  ASSERT_NE(col, nullptr);
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const double want = std::strtod(cells[r].c_str(), nullptr);
    // The sign has its own check because -0.0 == 0.0: a cell such as "-.0" read without its sign
    // would pass the comparison of values.
    ASSERT_EQ(std::signbit(col->values[r]), std::signbit(want)) << cells[r];
    ASSERT_EQ(col->values[r], want) << cells[r];
  }
}
