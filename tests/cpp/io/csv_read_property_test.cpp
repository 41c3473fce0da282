// The reader against the reference reader (every text kept, then typed) over
// generated files and their mutations: the same frame bit for bit, or the
// same error text, whatever the options, the size of the source's reads and
// the pieces the text is typed in on several threads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "core/column/to_datetime.h"
#include "core/error.h"
#include "io/csv_read.h"
#include "io/tasks.h"
#include "csv_cases.h"
#include "csv_reference.h"

using namespace pelmo;
using namespace pelmo::io;

namespace {

// Names, dtypes and every cell: validity, then the stored value's bits.
std::string exact(const core::DataFrame& f) {
  std::string out;
  char buf[32];
  for (std::size_t c = 0; c < f.width(); ++c) {
    const core::Column& col = f.column_at(c);
    out += f.names()[c] + ":" + std::string(core::dtype_name(col.dtype())) + "[";
    for (std::size_t r = 0; r < f.height(); ++r) {
      out += col.is_valid(r) ? "|" : "|NA:";
      col.visit([&](const auto& typed) {
        using T = std::decay_t<decltype(typed)>;
        if constexpr (std::is_same_v<T, core::StrCol>) {
          out += std::string(typed.values.get(r));
        } else if constexpr (std::is_same_v<T, core::F64Col>) {
          std::snprintf(buf, sizeof buf, "%016llx",
                        static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(typed.values[r])));
          out += buf;
        } else if constexpr (requires { typed.values[r]; }) {
          out += std::to_string(static_cast<long long>(typed.values[r]));
        }
      });
    }
    out += "]\n";
  }
  return out;
}

template <class Read>
std::string outcome(Read&& read) {
  try {
    return exact(read());
  } catch (const PelmoError& e) {
    return "error: " + e.text();
  }
}

// The reference's frame with the date columns converted as the caller
// would: a str column whose texts all read becomes datetime.
core::DataFrame with_dates(core::DataFrame f, const ReadCsvOptions& o) {
  for (const auto& [name, zone] : o.dates) {
    const auto p = f.position_of(name);
    if (!p || f.column_at(*p).dtype() != core::DType::Str) continue;
    try {
      f.set_column(name, core::to_datetime_tz(f.column_at(*p), zone));
    } catch (const PelmoError&) {
    }
  }
  return f;
}

std::string pick(std::mt19937_64& rng, const std::vector<std::string>& from) { return from[rng() % from.size()]; }

// One cell of a column of the given kind.
std::string cell(std::mt19937_64& rng, int kind, bool odd_ones, std::size_t row, std::size_t rows) {
  static const std::vector<std::string> missing = {"", "NA", "nan", "NULL", "n/a", "-nan", "#N/A", " ", "None"};
  static const std::vector<std::string> odd = {"x", "-999", "0", "1e5", "true", "inf", "-0", "+0", "00012",
                                               "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                               "1.5e-320", "1e400", "0x10", "1,5", "\xc2\xa0" "7" "\xc2\xa0", "\t3 "};
  if (rng() % 12 == 0) return pick(rng, missing);
  if (odd_ones && rng() % 40 == 0) return pick(rng, odd);
  switch (kind) {
    case 0:  // integers, signs and padding
      return (rng() % 5 == 0 ? "+" : rng() % 4 == 0 ? "-" : "") + std::string(rng() % 6 == 0 ? "0" : "") +
             std::to_string(rng() % 100000);
    case 1: {  // decimals, exponents, long mantissas
      char buf[64];
      const double v = (static_cast<double>(rng() % 2000000) - 1e6) / std::pow(10.0, static_cast<double>(rng() % 8));
      const char* fmt[] = {"%.2f", "%.17g", "%g", "%e", "%.0f", "%.15f"};
      std::snprintf(buf, sizeof buf, fmt[rng() % 6], v);
      return buf;
    }
    case 2:
      return pick(rng, {"true", "false", "True", "FALSE", " true ", "tRuE"});
    case 3: {  // texts that need quotes, and plain ones
      static const std::vector<std::string> texts = {"abc", "a,b", "say \"hi\"", "l\nr", "c\r\nd", " pad ", "caf\xc3\xa9",
                                                     "x;y", "\xe2\x80\x83" "em", "", "q\"", "tab\tin"};
      return pick(rng, texts);
    }
    case 4: {  // dates, with an offset now and then
      char buf[64];
      std::snprintf(buf, sizeof buf, "2024-%02d-%02d %02d:%02d:%02d%s", 1 + static_cast<int>(rng() % 12),
                    1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24), static_cast<int>(rng() % 60),
                    static_cast<int>(rng() % 60), rng() % 10 == 0 ? "+08:00" : rng() % 10 == 0 ? ".250" : "");
      return buf;
    }
    default:  // numbers with a text late in the column
      return row + 3 >= rows && rng() % 2 == 0 ? "late" : std::to_string(rng() % 1000);
  }
}

// A written field: quoted when it must be, and now and then when it need not;
// without `quotes`, a text that needs them is written as another text.
std::string field(std::mt19937_64& rng, const std::string& text, char delim, bool quotes) {
  const bool must = text.find_first_of(std::string("\"\r\n") + delim) != std::string::npos ||
                    (!text.empty() && text[0] == '"');
  if (!quotes) return must ? "plain" : text;
  if (!must && rng() % 15 != 0) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  if (rng() % 30 == 0) out += "tail";  // text after the closing quote
  return out;
}

std::string generate(std::mt19937_64& rng, char delim, bool quotes) {
  const std::size_t cols = 1 + rng() % 6;
  const std::size_t rows = rng() % 8 == 0 ? 2000 + rng() % 4000 : rng() % 40;  // past a block now and then
  std::vector<int> kinds(cols);
  std::vector<bool> odd(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    kinds[c] = static_cast<int>(rng() % 6);
    odd[c] = rng() % (quotes ? 4 : 12) == 0;
  }
  const char* ends[] = {"\n", "\r\n", "\r"};
  const std::string end = ends[rng() % 3];
  std::string s = rng() % 10 == 0 ? "\xEF\xBB\xBF" : "";
  for (std::size_t c = 0; c < cols; ++c) s += (c ? std::string(1, delim) : "") + field(rng, "c" + std::to_string(c % 4), delim, quotes);
  s += end;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      if (c) s += delim;
      s += field(rng, cell(rng, kinds[c], odd[c], r, rows), delim, quotes);
    }
    s += end;
    if (rng() % 50 == 0) s += end;  // an empty line
  }
  if (rng() % 4 == 0 && !s.empty()) s.resize(s.size() - end.size());  // no final line end
  return s;
}

// The mutations of the reader's fuzz test.
void mutate(std::mt19937_64& rng, std::string& s) {
  const char inserts[] = {'"', ',', ';', '\r', '\n', '\xEF', '\xC3', '\xFF', '\0', '\t'};
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1u << (rng() % 8)));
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
      default:
        if (!s.empty()) s += s.substr(at % s.size(), 1 + rng() % 16);
    }
  }
}

ReadCsvOptions options(std::mt19937_64& rng, char delim) {
  ReadCsvOptions o;
  o.delimiter = delim;
  o.header = rng() % 4 != 0;
  o.keep_default_na = rng() % 5 != 0;
  static const std::vector<std::string> tokens = {"x", "-999", "0", "1e5", " y", "true", "inf", "NaN", "late", "+0"};
  for (const auto& t : tokens)
    if (rng() % 6 == 0) o.na_values.push_back(t);
  if (rng() % 3 == 0) {
    const core::Tz zones[] = {core::Tz::utc(), core::Tz::parse("America/New_York")};
    for (int c = 0; c < 6; ++c)
      if (rng() % 2 == 0) o.dates.emplace_back(o.header ? "c" + std::to_string(c) : std::to_string(c), zones[rng() % 2]);
  }
  return o;
}

}  // namespace

TEST(CsvReadProperty, SameFrameOrErrorAsTheReference) {
  std::mt19937_64 rng(60);
  const char delims[] = {',', ',', ';', '\t', '|'};
  for (int iter = 0; iter < 1000; ++iter) {
    const char delim = rng() % 20 == 0 ? static_cast<char>(rng() % 256) : delims[rng() % sizeof delims];
    // Now and then without quotes, in small pieces: typed on several threads.
    const bool pieces = rng() % 3 == 0;
    std::string text = generate(rng, delim, !pieces);
    if (rng() % 3 == 0) mutate(rng, text);
    ReadCsvOptions o = options(rng, delim);
    if (pieces) o.piece_bytes = 1 + rng() % 2048;
    const std::string want = outcome([&] {
      MemorySource source(text, 8192);
      return with_dates(reference::read_csv(source, o), o);
    });
    for (std::size_t block : {std::size_t{1} << 20, std::size_t{1} + rng() % 9}) {
      const std::string got = outcome([&] {
        MemorySource source(text, block);
        return read_csv(source, o);
      });
      if (got != want) {
        std::size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
        const std::size_t from = at < 300 ? 0 : at - 300;
        FAIL() << "iteration " << iter << ", block " << block << ", first difference at " << at << "\ngot:  "
               << got.substr(from, 500) << "\nwant: " << want.substr(from, 500) << "\ninput:\n"
               << text.substr(0, 600);
      }
    }
  }
}

// Columns whose kinds differ between the halves of the text, typed in two
// pieces or more: joined as one pass over the whole text types them.
TEST(CsvReadProperty, PiecesJoinAsOnePass) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> halves = {
      {{"", "NA", ""}, {"1", "2", "-0"}},          // missing, then int64
      {{"1", "-0", "7"}, {"2.5", "", "3"}},        // int64, then float64
      {{"2.5", "1e3", ""}, {"4", "-0", "5"}},      // float64, then int64
      {{"", "", "nan"}, {"true", "False", "TRUE"}},  // missing (not bool texts), then bool: str
      {{"true", "false", "true"}, {"False", "true", "false"}},
      {{"a", "", "b"}, {"", "c", "NA"}},           // str
      {{"1", "2", "3"}, {"x", "4", "5"}},          // int64, then a text: str
      {{"", "", ""}, {"", "", ""}},                // all missing: float64
      {{"2024-01-02 09:30:00", "", "2024-01-03"}, {"2024-01-04 10:00:00.5", "NA", "2024-01-05"}},
      {{"", " ", ""}, {"2024-01-04 10:00:00", "", "x"}},  // a date that does not read
  };
  for (const auto& [first, second] : halves) {
    std::string text = "v,w\n";
    std::size_t rows = 0;
    for (const auto* half : {&first, &second})
      for (int rep = 0; rep < 200; ++rep)
        for (const auto& cell : *half) text += cell + "," + std::to_string(rows++ % 7) + "\n";
    for (bool dates : {false, true}) {
      ReadCsvOptions o;
      o.piece_bytes = 64;
      if (dates) o.dates.emplace_back("v", core::Tz::parse("America/New_York"));
      const std::string want = outcome([&] {
        MemorySource source(text, 8192);
        return with_dates(reference::read_csv(source, o), o);
      });
      const std::string got = outcome([&] {
        MemorySource source(text, 8192);
        return read_csv(source, o);
      });
      EXPECT_EQ(got, want) << first[0] << " / " << second[0] << " dates " << dates;
      // From a file: read in slices on the threads too.
      // A name of this process's own: suites of other checkouts may run at once.
      const std::string path = ::testing::TempDir() + "pieces_" + std::to_string(::getpid()) + ".csv";
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      EXPECT_EQ(outcome([&] { return read_csv(std::string_view(path), o); }), want);
      std::remove(path.c_str());
    }
  }
}

// Runs `f` with this thread, and the threads it starts, allowed the first
// `cpus` of the processors it may run on now (the reader splits its work
// over as many threads); false, without running it, when it may run on fewer.
template <class F>
bool on_processors(int cpus, F&& f) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < cpus) return false;
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int c = 0, taken = 0; taken < cpus; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &some);
      ++taken;
    }
  if (sched_setaffinity(0, sizeof some, &some) != 0) return false;
  struct Restore {
    cpu_set_t& set;
    ~Restore() { sched_setaffinity(0, sizeof set, &set); }
  } restore{all};
  f();
  return true;
}

// An interrupt raised at the first or the third check stops the read and
// comes out of it, and is not called again; a read without one gives the
// whole frame. On one processor the text is read and typed in one pass,
// checked every few MB of each; on two it is typed in pieces on threads
// (from a file, read in slices first), checked on the calling thread as
// each piece ends, whoever typed it. Either way a text of 7/4 of the check's
// stride is checked three times at least, however the threads are scheduled.
TEST(CsvReadProperty, AnInterruptStopsTheRead) {
  std::string text = "a,b\n";
  std::size_t rows = 0;
  for (; text.size() < kInterruptBytes / 4 * 7; ++rows) text += std::to_string(rows) + "," + std::to_string(rows * 0.5) + "\n";
  const std::string path = ::testing::TempDir() + "interrupt_" + std::to_string(::getpid()) + ".csv";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  struct Stop {};
  const std::thread::id caller = std::this_thread::get_id();
  for (const int cpus : {1, 2}) {
    // Pinned to one processor for the whole run, there is no second one to try.
    const bool ran = on_processors(cpus, [&] {
      ASSERT_EQ(worker_count(), static_cast<std::size_t>(cpus));
      for (const bool file : {false, true}) {
        for (const int after : {1, 3, 0}) {
          int calls = 0;
          ReadCsvOptions o;
          o.piece_bytes = 4096;
          o.interrupt = [&] {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            if (++calls == after) throw Stop{};
          };
          MemorySource source(text, 1 << 20);
          const auto read = [&] { return file ? read_csv(std::string_view(path), o) : read_csv(source, o); };
          const std::string where = std::to_string(cpus) + " processors, " + (file ? "file" : "memory");
          if (after != 0) {
            EXPECT_THROW(read(), Stop) << where << ", stopped at check " << after;
            EXPECT_EQ(calls, after) << where;
          } else {
            EXPECT_EQ(read().height(), rows) << where;
            EXPECT_GE(calls, 3) << where;
          }
        }
      }
    });
    EXPECT_TRUE(ran || cpus > 1);
  }
  std::remove(path.c_str());
}

// The reader's table of cases, then the inputs of its fuzz run (the same
// seed and mutations), each read as the reference reads it: at the full and
// a small block size, and typed in small pieces on several threads, now and
// then with date columns.
TEST(CsvReadProperty, FuzzInputsAsTheReference) {
  using namespace csv_cases;
  const auto corpus = cases();
  std::mt19937_64 rng(kFuzzSeed);
  const std::size_t n = corpus.size() + 3000;
  for (std::size_t iter = 0; iter < n; ++iter) {
    Fuzzed in;
    std::size_t small = 1 + iter % 9;
    if (iter < corpus.size()) {
      in = {corpus[iter].input, corpus[iter].options};
    } else {
      in = fuzzed(rng, corpus);
      small = 1 + rng() % 9;  // the fuzz run's small block
    }
    ReadCsvOptions& o = in.options;
    if (iter % 4 == 3)
      for (const char* name : {"a", "n", "s", "0"}) o.dates.emplace_back(name, core::Tz::parse("America/New_York"));
    const std::string want = outcome([&] {
      MemorySource source(in.input, 8192);
      return with_dates(reference::read_csv(source, o), o);
    });
    for (const std::size_t pieces : {std::size_t{0}, 1 + iter % 64}) {
      if (pieces != 0) o.piece_bytes = pieces;
      for (const std::size_t block : {kCsvBlock, small}) {
        const std::string got = outcome([&] {
          MemorySource source(in.input, block);
          return read_csv(source, o);
        });
        ASSERT_EQ(got.substr(0, 2000), want.substr(0, 2000))
            << "input " << iter << ", block " << block << ", pieces of " << o.piece_bytes << " bytes";
        ASSERT_EQ(got, want) << "input " << iter;
      }
    }
  }
}
