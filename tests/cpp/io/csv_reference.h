/*
 * Reads a whole CSV source into a DataFrame in two passes. read_csv takes blocks from the source,
 * drops a byte-order mark and feeds the rest to Parser, a state machine that keeps its place
 * between calls, so a block may end anywhere in a field or line end. finish has to follow the last
 * feed, since it closes a final record without a line end, and only then are the names and columns
 * moved out. type_column then tries int64, float64, bool and str in turn on each column, with
 * NaSet deciding which trimmed cells are missing. Malformed input leaves through Parser::fail as a
 * PelmoError.
 */
#pragma once
// The CSV reader as it was before records were typed as they are split:
// every field's text kept per column, then each column typed from its
// texts. The reference the reader is checked against, bit for bit.

#include <algorithm>
#include <bitset>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/column/cast.h"
#include "core/error.h"
#include "core/strbuf.h"
#include "core/text.h"
#include "io/csv_read.h"

namespace pelmo::io::reference {

namespace detail {

// Compared byte for byte, so case counts: "NULL" and "null" are tokens, "Null" is not.
constexpr std::string_view kDefaultNa[] = {"",     "#N/A", "#N/A N/A", "#NA",  "-1.#IND", "-1.#QNAN", "-NaN",
                                           "-nan", "1.#IND", "1.#QNAN", "<NA>", "N/A",     "NA",       "NULL",
                                           "NaN",  "None", "n/a",      "nan",  "null"};


// The missing-value tokens, with a length filter in front of the lookup.
class NaSet {
 public:
  explicit NaSet(const ReadCsvOptions& options) {
    if (options.keep_default_na)
      for (std::string_view t : kDefaultNa) add(std::string(t));
    for (const auto& t : options.na_values) add(t);
  }
  bool contains(std::string_view s) const {
    // This test also keeps the indexing below in range, as both tables reach up to the longest
    // token. With the tokens "NA" and "n/a", the cell "12" is turned away without hashing, because
    // no token of length 2 starts with '1'.
    if (s.size() > max_len_) return false;
    if (!s.empty() && (!first_[s.size()][static_cast<unsigned char>(s[0])] ||
                       !last_[s.size()][static_cast<unsigned char>(s.back())]))
      return false;
    return set_.count(s) != 0;
  }

 private:
  void add(std::string t) {
    max_len_ = std::max(max_len_, t.size());
    if (first_.size() <= t.size()) first_.resize(t.size() + 1);
    if (last_.size() <= t.size()) last_.resize(t.size() + 1);
    if (!t.empty()) {
      first_[t.size()][static_cast<unsigned char>(t[0])] = true;
      last_[t.size()][static_cast<unsigned char>(t.back())] = true;
    }
    // The set holds views, so each string gets an allocation of its own: when owned_ grows only
    // the pointers move, and the characters stay where the views point.
    owned_.push_back(std::make_unique<std::string>(std::move(t)));
    set_.insert(*owned_.back());
  }
  std::vector<std::unique_ptr<std::string>> owned_;
  std::unordered_set<std::string_view> set_;
  std::size_t max_len_ = 0;
  // Per token length, the first and the last bytes that some token of that
  // length has.
  std::vector<std::bitset<256>> first_{1};
  std::vector<std::bitset<256>> last_{1};
};

// Only finished records reach the public members. The record being read stays in rec_ and ends_
// until end_record checks its width and hands it on.
class Parser {
 public:
  Parser(const ReadCsvOptions& options) : options_(options), delim_(options.delimiter) {}

  void feed(const char* data, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      if (state_ == State::Unquoted) {
        // The run up to the next delimiter or line end belongs to the field.
        std::size_t j = i;
        while (j < n && data[j] != delim_ && data[j] != '\n' && data[j] != '\r') ++j;
        // Does for a whole run what step would do byte by byte, so prev_ and pos_ are kept up here
        // as well. The run holds no line end, so line_ stays as it is. An empty run means a
        // delimiter or line end, which step handles.
        if (j > i) {
          rec_.append(data + i, j - i);
          prev_ = data[j - 1];
          pos_ += j - i;
          i = j;
          continue;
        }
      }
      step(data[i]);
      ++i;
      // Raised after step, so that step sees the offset of the byte it is given. Offsets start
      // after a byte-order mark, which read_csv does not feed.
      ++pos_;
    }
  }

  // At RecordStart the last line was already ended, or there was no record at all. In the other
  // states that do not fail, the last record lacks its line end and is closed here: "a," gives two
  // fields, the second empty.
  void finish() {
    switch (state_) {
      case State::RecordStart:
        return;
      case State::Quoted:
        fail("CSV parse error: record " + std::to_string(record_) + " (line " + std::to_string(rec_line_) +
             ", field: " + std::to_string(ends_.size()) + ", byte: " + std::to_string(rec_byte_) +
             "): quoted field not closed before the end of the file");
      default:
        end_field();
        end_record();
    }
  }

  // A read failure of the source, under the prefix of the record being read.
  [[noreturn]] void fail(const std::string& text) const {
    // record_ counts finished records, so it is 0 until the header has ended. Without a header the
    // prefix is "bad CSV record: " from the first byte on.
    const bool in_header = options_.header && record_ == 0;
    throw PelmoError::value((in_header ? "bad CSV header: " : "bad CSV record: ") + text);
  }

  std::vector<std::string> names;
  std::vector<core::StrBuilder> columns;
  // Set once a header record has ended, so input without any record leaves it false even when a
  // header was asked for.
  bool named = false;
  std::size_t rows = 0;

 private:
  enum class State : std::uint8_t { RecordStart, FieldStart, Unquoted, Quoted, QuoteInQuoted };

  void count_line(char c) {
    // A "\r\n" pair counts once, at the '\r'. Line ends inside quoted fields pass through here
    // too, so line numbers follow the text and not the records.
    if (c == '\r' || (c == '\n' && prev_ != '\r')) ++line_;
    prev_ = c;
  }

  void step(char c) {
    const std::uint64_t line_before = line_;
    count_line(c);
    switch (state_) {
      case State::RecordStart:
        // Also swallows the '\n' of a "\r\n" pair: the '\r' has ended the record, and without this
        // return the '\n' would start a record with one empty field.
        if (c == '\n' || c == '\r') return;  // an empty line
        rec_byte_ = pos_;
        rec_line_ = line_before;
        state_ = State::FieldStart;
        [[fallthrough]];
      case State::FieldStart:
        // A quote has its special meaning only as the first byte of a field; in a"b it is plain
        // text.
        if (c == '"') {
          state_ = State::Quoted;
        } else if (c == delim_) {
          end_field();
        } else if (c == '\n' || c == '\r') {
          end_field();
          end_record();
        } else {
          rec_ += c;
          state_ = State::Unquoted;
        }
        return;
      case State::Unquoted:
        if (c == delim_) {
          end_field();
          state_ = State::FieldStart;
        } else if (c == '\n' || c == '\r') {
          end_field();
          end_record();
        } else {
          rec_ += c;
        }
        return;
      case State::Quoted:
        if (c == '"')
          state_ = State::QuoteInQuoted;
        else
          rec_ += c;
        return;
      // The meaning of a quote inside quotes depends on the next byte, which may come with the
      // next feed, so the wait is a state of its own. For "a""b" the second quote of the pair adds
      // one '"' and returns to Quoted, giving a"b.
      case State::QuoteInQuoted:
        if (c == '"') {
          rec_ += '"';
          state_ = State::Quoted;
        } else if (c == delim_) {
          end_field();
          state_ = State::FieldStart;
        } else if (c == '\n' || c == '\r') {
          end_field();
          end_record();
        } else {
          rec_ += c;  // text after a closing quote stays in the field
          // From here on quotes are plain text: "a"b"c" reads as ab"c".
          state_ = State::Unquoted;
        }
        return;
    }
  }

  void end_field() {
    // The check waits for the whole field, so a character cut by a block boundary is complete by
    // now. The index reported counts from the start of the field's text, with enclosing quotes
    // already removed.
    const std::size_t start = ends_.empty() ? 0 : ends_.back();
    if (auto bad = core::invalid_utf8_at(std::string_view(rec_).substr(start))) {
      const std::string field = std::to_string(ends_.size());
      fail("CSV parse error: record " + std::to_string(record_) + " (line " + std::to_string(rec_line_) +
           ", field: " + field + ", byte: " + std::to_string(rec_byte_) + "): invalid utf-8: invalid UTF-8 in field " +
           field + " near byte index " + std::to_string(*bad));
    }
    ends_.push_back(rec_.size());
    state_ = State::FieldStart;
  }

  void end_record() {
    const std::size_t n = ends_.size();
    // The first record, header or not, fixes the width for the rest of the input. It is what keeps
    // columns[f] below in range.
    if (!expected_) {
      expected_ = n;
    } else if (n != *expected_) {
      fail("CSV error: record " + std::to_string(record_) + " (line: " + std::to_string(rec_line_) +
           ", byte: " + std::to_string(rec_byte_) + "): found record with " + std::to_string(n) +
           " fields, but the previous record has " + std::to_string(*expected_) + " fields");
    }
    std::size_t start = 0;
    if (options_.header && record_ == 0) {
      named = true;
      for (std::size_t e : ends_) {
        names.emplace_back(rec_, start, e - start);
        start = e;
      }
    } else {
      if (columns.empty()) columns.resize(n);
      for (std::size_t f = 0; f < n; ++f) {
        columns[f].push(std::string_view(rec_).substr(start, ends_[f] - start));
        start = ends_[f];
      }
      ++rows;
    }
    // The header counts as record 0, so the first data record after it is number 1 in messages.
    // Empty lines are not counted.
    ++record_;
    rec_.clear();
    ends_.clear();
    state_ = State::RecordStart;
  }

  // A reference, so the options have to outlive the parser.
  const ReadCsvOptions& options_;
  const char delim_;
  State state_ = State::RecordStart;
  // The field texts of the current record, joined without delimiters or enclosing quotes; ends_
  // holds where each one stops. The record ab,"c", gives "abc" with ends 2, 3 and 3.
  std::string rec_;
  std::vector<std::size_t> ends_;
  std::optional<std::size_t> expected_;
  std::uint64_t pos_ = 0;
  std::uint64_t line_ = 1;
  char prev_ = 0;
  std::uint64_t record_ = 0;
  std::uint64_t rec_line_ = 1;
  std::uint64_t rec_byte_ = 0;
};

// Only `a` is folded, so `lower` has to be in lower case already.
bool iequals_ascii(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Unicode white space trimmed, skipping the decoding when both ends are
// printable ASCII.
std::string_view trim_cell(std::string_view s) {
  const auto printable = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F; };
  if (!s.empty() && printable(s.front()) && printable(s.back())) return s;
  return core::trim_ws(s);
}

// A plain decimal ("-123.45": at most 15 digits, no exponent) is the exact
// quotient of two doubles, so one correctly rounded division reads it;
// anything else goes through the full float reader.
std::optional<double> read_f64(std::string_view s) {
  std::size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) i = 1;
  std::uint64_t mantissa = 0;
  int digits = 0, frac = 0;
  bool point = false, simple = i < s.size();
  for (; i < s.size() && simple; ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A long run of digits may wrap around, which is defined for unsigned values and does no
      // harm: past 15 digits, leading zeros included, the mantissa is not used.
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits;
      frac += point;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      simple = false;
    }
  }
  if (simple && digits > 0 && digits <= 15) {
    static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    // For "-123.45" this is 12345 / 100. Both operands are exact, the mantissa being below 2^53.
    // The sign is applied afterwards, so "-0" gives negative zero.
    const double v = static_cast<double>(mantissa) / kPow10[frac];
    return neg ? -v : v;
  }
  return core::parse_f64(s);
}

core::Column type_column(core::StrBuffer cells, const NaSet& na) {
  const std::size_t n = cells.size();
  // A file with a header and no data rows gets str columns.
  if (n == 0) return core::Column(core::StrCol{core::Validity(), std::move(cells)});
  // These views point into `cells`, so `cells` may be moved only in the last return, once the
  // trimmed texts are no longer needed.
  std::vector<std::string_view> trimmed(n);
  core::RowVec<std::uint8_t> present(n);
  bool any_missing = false, any_present = false;
  for (std::size_t r = 0; r < n; ++r) {
    trimmed[r] = trim_cell(cells.get(r));
    present[r] = !na.contains(trimmed[r]);
    any_missing |= !present[r];
    any_present |= present[r] != 0;
  }
  auto validity = [&] {
    return any_missing ? core::Validity::from_valid_iter(n, present) : core::Validity();
  };

  // With no present cell the integer loop would meet nothing to refuse and return int64. Skipping
  // it lets an all-missing column become float64, filled with NaN.
  if (any_present) {
    core::RowVec<std::int64_t> ints(n);
    bool ok = true;
    for (std::size_t r = 0; r < n && ok; ++r) {
      ints[r] = 0;  // what a missing row holds
      if (!present[r]) continue;
      const auto v = core::parse_i64(trimmed[r]);
      if (v)
        ints[r] = *v;
      else
        ok = false;
    }
    if (ok) return core::Column::i64_with(std::move(ints), validity());
  }
  {
    core::RowVec<double> floats(n);
    bool ok = true;
    for (std::size_t r = 0; r < n && ok; ++r) {
      if (!present[r]) {
        floats[r] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      const auto v = read_f64(trimmed[r]);
      if (v)
        floats[r] = *v;
      else
        ok = false;
    }
    if (ok) return core::Column::f64(std::move(floats));
  }
  {
    // Unlike the two attempts above, this one reads missing cells as well: "true" next to "NA"
    // fails and the column becomes str, while a "true" that is itself a missing token still reads
    // as true.
    core::RowVec<std::uint8_t> bools(n);
    bool ok = true;
    for (std::size_t r = 0; r < n && ok; ++r) {
      bools[r] = iequals_ascii(trimmed[r], "true") ? 1 : 0;
      if (bools[r] == 0 && !iequals_ascii(trimmed[r], "false")) ok = false;
    }
    if (ok) return core::Column::bool_(std::move(bools));
  }
  // The texts go in untrimmed, those of missing rows included; only the validity marks them.
  return core::Column(core::StrCol{validity(), std::move(cells)});
}

// Header names made unique: a repeat of a name becomes "{name}.{n}" with the
// first n after the last one used for it that is not taken.
void dedupe(std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, std::uint64_t> counts;
  for (auto& name : names) {
    if (seen.count(name) != 0) {
      // The names a, a, a.1, a become a, a.1, a.1.1, a.2: the third collides with a name just
      // made, and the fourth goes on from the count kept for "a".
      std::uint64_t k = counts.count(name) != 0 ? counts[name] : 0;
      std::string candidate;
      do {
        ++k;
        candidate = name + "." + std::to_string(k);
      } while (seen.count(candidate) != 0);
      // Stored before `name` is replaced, since the count belongs to the original name.
      counts[name] = k;
      name = std::move(candidate);
    }
    seen.insert(name);
  }
}

}  // namespace detail

inline core::DataFrame read_csv(ByteSource& source, const ReadCsvOptions& options) {
  using namespace detail;
  const NaSet na(options);
  Parser parser(options);
  std::vector<char> block(8192);
  auto next = [&]() -> std::size_t {
    try {
      return source.read(block.data(), block.size());
    } catch (const PelmoError& e) {
      parser.fail(e.text());
    }
  };
  // A byte-order mark is looked for in the first three bytes, however they arrive.
  std::string head;
  std::size_t got = 0;
  while (head.size() < 3 && (got = next()) > 0) head.append(block.data(), got);
  std::size_t skip = head.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  parser.feed(head.data() + skip, head.size() - skip);
  // got is 0 only when the source ended while the first three bytes were being gathered, and then
  // it is not read again.
  if (got > 0)
    while ((got = next()) > 0) parser.feed(block.data(), got);
  parser.finish();

  std::vector<std::string> names = std::move(parser.names);
  std::vector<core::Column> columns;
  if (parser.named) {
    // Filled in before dedupe, so a made-up name that matches a real header is made unique too.
    // The header "a,," gives a, Unnamed: 1 and Unnamed: 2.
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i].empty()) names[i] = "Unnamed: " + std::to_string(i);
    dedupe(names);
    // Matters when no data record followed the header: there are no columns yet, and each name
    // needs one. Otherwise the sizes already agree.
    parser.columns.resize(names.size());
  } else {
    for (std::size_t i = 0; i < parser.columns.size(); ++i) names.push_back(std::to_string(i));
  }
  columns.reserve(parser.columns.size());
  for (auto& cells : parser.columns) columns.push_back(type_column(std::move(cells).finish(), na));
  return core::DataFrame(std::move(names), std::move(columns));
}

}  // namespace pelmo::io::reference
