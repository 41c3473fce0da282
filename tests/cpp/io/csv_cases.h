/*
 * Supplies inputs for checking the CSV reader, both with known results and without. Each table row
 * pairs raw bytes and options with one string, which holds either the printed frame or a message
 * starting with "error: ". The fuzz inputs start from the rows passed in as the corpus, so a new
 * row widens the fuzz run too, but they carry no expected result. Each call advances the caller's
 * generator, so adding, removing or reordering a draw changes what a seed yields from there on.
 */
#pragma once
// The reader's table of cases (inputs, options and the frame or error each
// gives) and the fuzz run's inputs: mutations of those cases under random
// delimiters, drawn from a seeded generator.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "io/csv_read.h"

namespace pelmo::io::csv_cases {

inline ReadCsvOptions no_header() {
  ReadCsvOptions o;
  o.header = false;
  return o;
}

// Empty fields in a text column then stay empty strings: the same input gives "b:str[True|]" here
// and "b:str[True|NA]" with the default options.
inline ReadCsvOptions no_default_na() {
  ReadCsvOptions o;
  o.keep_default_na = false;
  return o;
}

struct Case {
  const char* name;
  std::string input;
  ReadCsvOptions options;
  // Each column is printed as name:type[values] and a space, with values split by "|", missing
  // ones as NA, floats with six decimals and booleans as 1 or 0. A frame without columns is the
  // empty string.
  std::string want;
};

inline std::vector<Case> cases() {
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

struct Fuzzed {
  std::string input;
  ReadCsvOptions options;
};

// The next fuzz input: one to six edits of a corpus input (a flipped bit, an
// inserted byte, a byte-order mark, a cut, a repeat of a stretch, now and
// then a 1 MB field), a header or not, a comma or now and then any byte as
// the delimiter.
inline Fuzzed fuzzed(std::mt19937_64& rng, const std::vector<Case>& corpus) {
  const char inserts[] = {'"', ',', ';', '\r', '\n', '\xEF', '\xC3', '\xFF', '\0', '\t'};
  std::string s = corpus[rng() % corpus.size()].input;
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    // May equal the size, so an insertion can also append; edits that need an existing byte check
    // for that or wrap around.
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
        // The remainder keeps the start inside the text, so at least one byte is repeated. The
        // copy goes to the end, not beside the original.
        if (!s.empty()) s += s.substr(at % s.size(), 1 + rng() % 16);
        break;
      default:
        // The other 49 times this edit changes nothing, which keeps the large inputs rare.
        if (rng() % 50 == 0) s.insert(at, std::string(1 << 20, 'z'));
    }
  }
  ReadCsvOptions o;
  o.header = rng() % 4 != 0;
  o.delimiter = static_cast<char>(rng() % 3 == 0 ? rng() % 256 : ',');
  return {std::move(s), std::move(o)};
}

// The seed of the fuzz run.
inline constexpr std::uint64_t kFuzzSeed = 4848;

}  // namespace pelmo::io::csv_cases
