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

using namespace pelmo;
using namespace pelmo::io;

namespace {

// The frame as text: names with dtypes, then every cell ("NA" when missing).
std::string describe(const core::DataFrame& f) {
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

std::string read_text(std::string_view data, std::size_t block, const ReadCsvOptions& options = {}) {
  MemorySource source(data, block);
  try {
    return describe(read_csv(source, options));
  } catch (const PelmoError& e) {
    return std::string("error: ") + e.text();
  }
}

ReadCsvOptions no_header() {
  ReadCsvOptions o;
  o.header = false;
  return o;
}

ReadCsvOptions no_default_na() {
  ReadCsvOptions o;
  o.keep_default_na = false;
  return o;
}

struct Case {
  const char* name;
  std::string input;
  ReadCsvOptions options;
  std::string want;
};

std::vector<Case> cases() {
  return {
      {"empty", "", {}, ""},
      {"blank lines", "\n\r\n\r", no_header(), ""},
      {"header only", "a,b\n", {}, "a:str[] b:str[] "},
      {"names", "a,,a,a.1\n1,2,3,4\n", {}, "a:int64[1] Unnamed: 1:int64[2] a.1:int64[3] a.1.1:int64[4] "},
      {"blank name kept", " x ,a\n1,2\n", {}, " x :int64[1] a:int64[2] "},
      {"ints", "n\n 12 \n-3\n+4\n", {}, "n:int64[12|-3|4] "},
      {"float", "n\n1\n1.0\n", {}, "n:float64[1.000000|1.000000] "},
      {"past int64", "n\n9223372036854775808\n", {}, "n:float64[9223372036854775808.000000] "},
      {"int with NA", "n\n1\nNA\n3\n", {}, "n:int64[1|NA|3] "},
      {"all missing", "n\n\"\"\n\"\"\n", {}, "n:float64[NA|NA] "},
      {"nan words", "n\nnan\nNAN\ninf\n", {}, "n:float64[NA|NA|inf] "},
      {"bools", "b\nTrue\nFALSE\n", {}, "b:bool[1|0] "},
      {"bool and empty", "b,c\nTrue,1\n,2\n", {}, "b:str[True|NA] c:int64[1|2] "},
      {"no default na", "b,c\nTrue,1\n,2\n", no_default_na(), "b:str[True|] c:int64[1|2] "},
      {"str keeps blanks", "s\n abc \nx\n", {}, "s:str[ abc |x] "},
      {"quotes", "s,t\n\"a,b\",\"say \"\"hi\"\"\"\n", {}, "s:str[a,b] t:str[say \"hi\"] "},
      {"quoted breaks", "s\n\"l\r\nr\"\n", {}, "s:str[l\r\nr] "},
      {"quote inside", "s\na\"b\n\"a\"b\n", {}, "s:str[a\"b|ab] "},
      {"bom", "\xEF\xBB\xBFname\nx\n", {}, "name:str[x] "},
      {"cr lines", "a\r1\r2\r", {}, "a:int64[1|2] "},
      {"crlf lines", "a\r\n1\r\n\r\n2", {}, "a:int64[1|2] "},
      {"nul byte", std::string("s\na\0b\n", 6), {}, std::string("s:str[a\0b] ", 11)},
      {"no header", "1,x\n2,y\n", no_header(), "0:int64[1|2] 1:str[x|y] "},
      {"field count",
       "a,b\n1,2\n\n3\n",
       {},
       "error: bad CSV record: CSV error: record 2 (line: 4, byte: 9): found record with 1 fields, but the previous "
       "record has 2 fields"},
      {"bad utf8 header",
       "a,\xFF\n",
       {},
       "error: bad CSV header: CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: invalid UTF-8 in "
       "field 1 near byte index 0"},
      {"overlong",
       "a\nx\xC0\xAF\n",
       {},
       "error: bad CSV record: CSV parse error: record 1 (line 2, field: 0, byte: 2): invalid utf-8: invalid UTF-8 in "
       "field 0 near byte index 1"},
      {"surrogate",
       "a\n\xED\xA0\x80\n",
       {},
       "error: bad CSV record: CSV parse error: record 1 (line 2, field: 0, byte: 2): invalid utf-8: invalid UTF-8 in "
       "field 0 near byte index 0"},
      {"cut sequence",
       "a\nx\xC3",
       {},
       "error: bad CSV record: CSV parse error: record 1 (line 2, field: 0, byte: 2): invalid utf-8: invalid UTF-8 in "
       "field 0 near byte index 1"},
      {"utf8 kept", "a\n\xC3\xA9\xF0\x9F\x98\x80\n", {}, "a:str[\xC3\xA9\xF0\x9F\x98\x80] "},
      {"unterminated",
       "a,b\n1,\"x\n2,3\n",
       {},
       "error: bad CSV record: CSV parse error: record 1 (line 2, field: 1, byte: 4): quoted field not closed before "
       "the end of the file"},
  };
}

}  // namespace

TEST(CsvRead, CasesAtEveryBlockSize) {
  for (const auto& c : cases()) {
    for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, kCsvBlock})
      EXPECT_EQ(read_text(c.input, block, c.options), c.want) << c.name << " at block " << block;
  }
}

TEST(CsvRead, NaValuesAndDelimiters) {
  ReadCsvOptions o;
  o.na_values = {"x", " y"};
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
  std::mt19937_64 rng(4848);
  const auto corpus = cases();
  const char inserts[] = {'"', ',', ';', '\r', '\n', '\xEF', '\xC3', '\xFF', '\0', '\t'};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int iter = 0; iter < 3000 && std::chrono::steady_clock::now() < deadline; ++iter) {
    std::string s = corpus[rng() % corpus.size()].input;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 6) {
        case 0:
          if (!s.empty() && at < s.size()) s[at] = static_cast<char>(s[at] ^ (1u << (rng() % 8)));
          break;
        case 1:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), inserts[rng() % sizeof inserts]);
          break;
        case 2:
          s.insert(at, "\xEF\xBB\xBF");
          break;
        case 3:
          s.resize(at);
          break;
        case 4:
          if (!s.empty()) s += s.substr(at % s.size(), 1 + rng() % 16);
          break;
        default:
          if (rng() % 50 == 0) s.insert(at, std::string(1 << 20, 'z'));
      }
    }
    ReadCsvOptions o;
    o.header = rng() % 4 != 0;
    o.delimiter = static_cast<char>(rng() % 3 == 0 ? rng() % 256 : ',');
    const std::size_t small = 1 + rng() % 9;
    std::string a, b;
    for (std::size_t block : {kCsvBlock, small}) {
      MemorySource source(s, block);
      std::string& out = block == kCsvBlock ? a : b;
      try {
        const core::DataFrame f = read_csv(source, o);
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
    ASSERT_EQ(std::signbit(col->values[r]), std::signbit(want)) << cells[r];
    ASSERT_EQ(col->values[r], want) << cells[r];
  }
}
