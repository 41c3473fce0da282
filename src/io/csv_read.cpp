#include "io/csv_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <bitset>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/column/cast.h"
#include "core/column/to_datetime.h"
#include "core/datetime.h"
#include "core/error.h"
#include "core/numeric.h"
#include "core/strbuf.h"
#include "core/text.h"
#include "io/tasks.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <emmintrin.h>
#define PELMO_CSV_SSE2 1
#endif

namespace pelmo::io {

namespace {

constexpr std::string_view kDefaultNa[] = {"",     "#N/A", "#N/A N/A", "#NA",  "-1.#IND", "-1.#QNAN", "-NaN",
                                           "-nan", "1.#IND", "1.#QNAN", "<NA>", "N/A",     "NA",       "NULL",
                                           "NaN",  "None", "n/a",      "nan",  "null"};

// Records typed per block: enough to keep a block's cells in the cache.
constexpr std::size_t kBlockRows = 512;

std::string os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// 1 for "true", 0 for "false" (any ASCII letter case), -1 otherwise.
int bool_value(std::string_view t) {
  if (t.size() == 4 && core::ascii_iequals(t, "true")) return 1;
  if (t.size() == 5 && core::ascii_iequals(t, "false")) return 0;
  return -1;
}

// Numbers of at most eight bytes are read eight bytes at a time, with no
// branch on their digits: the cells of a block are followed by at least
// eight readable bytes (`padded`).

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The `len` (1..8) bytes at p as digit values (the byte '0' as 0), the
// bytes past them zero.
inline std::uint64_t digit_bytes(const char* p, std::size_t len) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const std::uint64_t keep = len == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * len)) - 1;
  return (w ^ (kOnes * '0')) & keep;
}

// Whether every byte is a digit value (0..9).
inline bool all_digits(std::uint64_t x) { return (((x + kOnes * 0x76) | x) & kHighs) == 0; }

// Up to eight digit values as a number, the first in the lowest byte; `n`
// digits (1..8).
inline std::uint64_t digits_value(std::uint64_t x, std::size_t n) {
  x <<= 8 * (8 - n);  // leading zeros
  x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFull;
  x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFull;
  return (x * 10000 + (x >> 32)) & 0xFFFFFFFFull;
}

// An optional sign and digits within the signed 64-bit range.
std::optional<std::int64_t> read_i64(std::string_view s, bool padded) {
  const char* p = s.data();
  const char* end = p + s.size();
  bool neg = false;
  if (p != end && (*p == '-' || *p == '+')) neg = *p++ == '-';
  if (p == end) return std::nullopt;
  const auto len = static_cast<std::size_t>(end - p);
  if (padded && len <= 8) {
    const std::uint64_t x = digit_bytes(p, len);
    if (!all_digits(x)) return std::nullopt;
    const auto v = static_cast<std::int64_t>(digits_value(x, len));
    return neg ? -v : v;
  }
  while (p + 1 < end && *p == '0') ++p;   // leading zeros
  if (end - p > 19) return std::nullopt;  // past the range, or not digits
  std::uint64_t v = 0;
  for (; p != end; ++p) {
    const auto d = static_cast<unsigned char>(*p - '0');
    if (d > 9) return std::nullopt;
    v = v * 10 + d;  // 19 digits fit 64 unsigned bits
  }
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  return neg ? static_cast<std::int64_t>(std::uint64_t{0} - v) : static_cast<std::int64_t>(v);
}

// A plain decimal ("-123.45": at most 15 digits, no exponent) is the exact
// quotient of two doubles, so one correctly rounded division reads it;
// anything else goes through the full float reader.
std::optional<double> read_f64(std::string_view s, bool padded) {
  static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = s.data();
  const char* end = p + s.size();
  const bool neg = p != end && *p == '-';
  if (p != end && (*p == '-' || *p == '+')) ++p;
  const auto len = static_cast<std::size_t>(end - p);
  if (padded && len != 0 && len <= 8) {
    // The point, if any, is taken out and the digits on both sides joined.
    std::uint64_t x = digit_bytes(p, len);
    const std::uint64_t v = x ^ (kOnes * ('.' ^ '0'));
    const std::uint64_t points = (v - kOnes) & ~v & kHighs;  // the lowest is exact
    std::size_t n = len, frac = 0;
    if (points != 0) {
      const std::size_t k = static_cast<std::size_t>(std::countr_zero(points)) / 8;
      const std::uint64_t low = x & ((std::uint64_t{1} << (8 * k)) - 1);
      const std::uint64_t high = k == 7 ? 0 : (x >> (8 * (k + 1))) << (8 * k);
      x = low | high;
      n = len - 1;
      frac = len - 1 - k;
    }
    if (n != 0 && all_digits(x)) {
      const double d = static_cast<double>(digits_value(x, n)) / kPow10[frac];
      return neg ? -d : d;
    }
    return core::parse_f64(s);
  }
  const char* digits = p;
  std::uint64_t mantissa = 0;
  unsigned d;
  while (p != end && (d = static_cast<unsigned char>(*p - '0')) <= 9) {
    mantissa = mantissa * 10 + d;
    ++p;
  }
  const std::ptrdiff_t whole = p - digits;
  std::ptrdiff_t frac = 0;
  if (p != end && *p == '.') {
    const char* first = ++p;
    while (p != end && (d = static_cast<unsigned char>(*p - '0')) <= 9) {
      mantissa = mantissa * 10 + d;
      ++p;
    }
    frac = p - first;
  }
  const std::ptrdiff_t count = whole + frac;
  if (p == end && count > 0 && count <= 15) {
    const double v = static_cast<double>(mantissa) / kPow10[frac];
    return neg ? -v : v;
  }
  return core::parse_f64(s);
}

// The missing-value tokens, with a length filter in front of the lookup,
// and what the typing needs to know of them: whether a token reads as an
// integer, or as a float other than NaN (only then is a cell that reads as
// one looked up).
class NaSet {
 public:
  explicit NaSet(const ReadCsvOptions& options) {
    if (options.keep_default_na)
      for (std::string_view t : kDefaultNa) add(std::string(t));
    for (const auto& t : options.na_values) add(t);
  }
  bool contains(std::string_view s) const {
    if (s.size() > max_len_) return false;
    if (!s.empty() && (!first_[s.size()][static_cast<unsigned char>(s[0])] ||
                       !last_[s.size()][static_cast<unsigned char>(s.back())]))
      return false;
    return set_.count(s) != 0;
  }
  bool has_int_token() const { return int_token_; }
  bool has_float_token() const { return float_token_; }

 private:
  void add(std::string t) {
    max_len_ = std::max(max_len_, t.size());
    if (first_.size() <= t.size()) first_.resize(t.size() + 1);
    if (last_.size() <= t.size()) last_.resize(t.size() + 1);
    if (!t.empty()) {
      first_[t.size()][static_cast<unsigned char>(t[0])] = true;
      last_[t.size()][static_cast<unsigned char>(t.back())] = true;
    }
    // Cells are trimmed before the lookup, so only a token without blanks
    // at its ends can match one.
    const std::string_view trimmed = core::trim_ws(t);
    if (trimmed.size() == t.size()) {
      int_token_ = int_token_ || read_i64(trimmed, false).has_value();
      const auto f = read_f64(trimmed, false);
      float_token_ = float_token_ || (f && !std::isnan(*f));
    }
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
  bool int_token_ = false;
  bool float_token_ = false;
};

// ---- records

// The fields of up to kBlockRows records, row-major. A quoted field whose
// text differs from its bytes (doubled quotes, text after the closing quote)
// is decoded into the arena; its view is pointed there once the block is
// complete, as the arena may move while it grows.
struct Block {
  std::vector<std::string_view> cells;
  std::string arena;
  struct Decoded {
    std::size_t cell, offset, size;
  };
  std::vector<Decoded> decoded;
  std::size_t rows = 0;

  void clear() {
    cells.clear();
    arena.clear();
    decoded.clear();
    rows = 0;
  }
  void push_decoded(std::string_view text) {
    decoded.push_back({cells.size(), arena.size(), text.size()});
    arena.append(text);
    cells.emplace_back();
  }
  // Points the decoded cells into the arena, which then ends in eight zero
  // bytes (cells are read eight bytes at a time).
  void settle() {
    arena.append(8, '\0');
    for (const Decoded& d : decoded) cells[d.cell] = std::string_view(arena.data() + d.offset, d.size);
    decoded.clear();
  }
};

// The reader every error is reported by: byte by byte, with line and byte
// positions, checking each field's text as UTF-8 when it ends. `complete`
// is false for the bytes read before a read failure: the last record is
// then left open, its ended fields checked.
class ExactRecords {
 public:
  ExactRecords(std::string_view text, const ReadCsvOptions& options, bool complete = true)
      : text_(text), options_(options), delim_(options.delimiter), complete_(complete) {}

  // Appends the next record's fields to `block`; their count, 0 at the end.
  std::size_t next(Block& block) {
    const char* data = text_.data();
    const std::size_t n = text_.size();
    done_ = false;
    while (i_ < n && !done_) {
      if (state_ == State::Unquoted) {
        // The run up to the next delimiter or line end belongs to the field.
        std::size_t j = i_;
        while (j < n && data[j] != delim_ && data[j] != '\n' && data[j] != '\r') ++j;
        if (j > i_) {
          rec_.append(data + i_, j - i_);
          prev_ = data[j - 1];
          i_ = j;
          continue;
        }
      }
      step(data[i_]);
      ++i_;
    }
    if (!done_ && i_ == n && complete_ && !finished_) {
      finished_ = true;
      switch (state_) {
        case State::RecordStart:
          break;
        case State::Quoted:
          fail("CSV parse error: record " + std::to_string(record_) + " (line " + std::to_string(rec_line_) +
               ", field: " + std::to_string(ends_.size()) + ", byte: " + std::to_string(rec_byte_) +
               "): quoted field not closed before the end of the file");
        default:
          end_field();
          end_record();
      }
    }
    if (!done_) return 0;
    std::size_t start = 0;
    for (std::size_t e : ends_) {
      block.push_decoded(std::string_view(rec_).substr(start, e - start));
      start = e;
    }
    const std::size_t count = ends_.size();
    rec_.clear();
    ends_.clear();
    return count;
  }

  std::size_t consumed() const { return i_; }
  // Records ended so far.
  std::uint64_t records() const { return record_; }

  // A failure under the prefix of the record being read.
  [[noreturn]] void fail(const std::string& text) const {
    const bool in_header = options_.header && record_ == 0;
    throw PelmoError::value((in_header ? "bad CSV header: " : "bad CSV record: ") + text);
  }

 private:
  enum class State : std::uint8_t { RecordStart, FieldStart, Unquoted, Quoted, QuoteInQuoted };

  void count_line(char c) {
    if (c == '\r' || (c == '\n' && prev_ != '\r')) ++line_;
    prev_ = c;
  }

  void step(char c) {
    const std::uint64_t line_before = line_;
    count_line(c);
    switch (state_) {
      case State::RecordStart:
        if (c == '\n' || c == '\r') return;  // an empty line
        rec_byte_ = i_;
        rec_line_ = line_before;
        state_ = State::FieldStart;
        [[fallthrough]];
      case State::FieldStart:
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
          state_ = State::Unquoted;
        }
        return;
    }
  }

  void end_field() {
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
    if (!expected_) {
      expected_ = n;
    } else if (n != *expected_) {
      fail("CSV error: record " + std::to_string(record_) + " (line: " + std::to_string(rec_line_) +
           ", byte: " + std::to_string(rec_byte_) + "): found record with " + std::to_string(n) +
           " fields, but the previous record has " + std::to_string(*expected_) + " fields");
    }
    ++record_;
    state_ = State::RecordStart;
    done_ = true;
  }

  std::string_view text_;
  const ReadCsvOptions& options_;
  const char delim_;
  const bool complete_;
  std::size_t i_ = 0;
  bool done_ = false;
  bool finished_ = false;
  State state_ = State::RecordStart;
  std::string rec_;
  std::vector<std::size_t> ends_;
  std::optional<std::size_t> expected_;
  std::uint64_t line_ = 1;
  char prev_ = 0;
  std::uint64_t record_ = 0;
  std::uint64_t rec_line_ = 1;
  std::uint64_t rec_byte_ = 0;
};

// Thrown by the fast reader at anything the exact reader must report.
struct FastFail {};

// The reader of text known to be valid UTF-8, with an ASCII delimiter that
// is neither a quote nor a line end: fields are found 64 bytes at a time
// (delimiter and line-end positions as a bit mask), unquoted fields are
// views into the text, and nothing is counted that only an error message
// needs. The text must be followed by 64 readable bytes.
class FastRecords {
 public:
  // `width`: the field count every record must have (0: the first one's).
  FastRecords(std::string_view text, const ReadCsvOptions& options, std::size_t width = 0)
      : text_(text), delim_(options.delimiter), expected_(width) {
    mask_ = scan(text_.data());
  }

  std::size_t next(Block& block) {
    const char* t = text_.data();
    const std::size_t n = text_.size();
    while (pos_ < n && (t[pos_] == '\n' || t[pos_] == '\r')) ++pos_;  // empty lines
    if (pos_ >= n) return 0;
    std::size_t count = 0;
    for (;;) {
      std::size_t end;
      if (t[pos_] == '"') {
        end = quoted(block);
      } else {
        end = find(pos_);
        block.cells.emplace_back(t + pos_, end - pos_);
      }
      ++count;
      if (end >= n) {
        pos_ = n;
        break;
      }
      pos_ = end + 1;
      if (t[end] != delim_) break;  // a line end closes the record
      if (pos_ == n) {              // a delimiter at the end: one more, empty field
        block.cells.emplace_back();
        ++count;
        break;
      }
    }
    if (expected_ == 0) {
      expected_ = count;
    } else if (count != expected_) {
      throw FastFail{};
    }
    return count;
  }

  std::size_t consumed() const { return pos_; }

 private:
  // The position of the first delimiter or line end at or after `pos` (the
  // text's size when there is none).
  std::size_t find(std::size_t pos) {
    const std::size_t n = text_.size();
    while (pos < n) {
      if (pos < window_ || pos >= window_ + 64) {
        window_ = pos & ~std::size_t{63};
        mask_ = scan(text_.data() + window_);
      }
      const std::uint64_t m = mask_ & (~std::uint64_t{0} << (pos - window_));
      if (m != 0) return std::min(window_ + static_cast<std::size_t>(std::countr_zero(m)), n);
      pos = window_ + 64;
    }
    return n;
  }

  std::uint64_t scan(const char* p) const {
#ifdef PELMO_CSV_SSE2
    const __m128i d = _mm_set1_epi8(delim_), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    std::uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, d), _mm_cmpeq_epi8(x, cr)), _mm_cmpeq_epi8(x, lf));
      mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (int k = 0; k < 64; ++k)
      if (p[k] == delim_ || p[k] == '\r' || p[k] == '\n') mask |= std::uint64_t{1} << k;
    return mask;
#endif
  }

  // A field opening with a quote at pos_: its text goes to the block; the
  // position of the delimiter or line end after it is returned.
  std::size_t quoted(Block& block) {
    const char* t = text_.data();
    const std::size_t n = text_.size();
    std::size_t q = pos_ + 1;
    bool doubled = false;
    std::size_t close;
    for (;;) {
      const void* hit = q < n ? std::memchr(t + q, '"', n - q) : nullptr;
      if (hit == nullptr) throw FastFail{};  // not closed before the end
      const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(hit) - t);
      if (k + 1 < n && t[k + 1] == '"') {
        doubled = true;
        q = k + 2;
        continue;
      }
      close = k;
      break;
    }
    const std::size_t after = close + 1;
    const bool ends = after >= n || t[after] == delim_ || t[after] == '\n' || t[after] == '\r';
    const std::size_t end = ends ? std::min(after, n) : find(after);
    if (!doubled && ends) {
      block.cells.emplace_back(t + pos_ + 1, close - pos_ - 1);
      return end;
    }
    // Doubled quotes read as one; text after the closing quote stays in the
    // field as it is.
    std::string& s = scratch_;
    s.clear();
    for (std::size_t k = pos_ + 1; k < close; ++k) {
      s += t[k];
      if (t[k] == '"') ++k;
    }
    s.append(t + after, end - std::min(after, end));
    block.push_decoded(s);
    return end;
  }

  std::string_view text_;
  const char delim_;
  std::size_t pos_ = 0;
  std::size_t expected_ = 0;
  std::size_t window_ = 0;  // the 64 bytes `mask_` covers
  std::uint64_t mask_ = 0;
  std::string scratch_;
};

// ---- typing

// One column's values as its cells arrive, in the type every cell so far
// allows: missing only, int64, float64, bool, str, or (for a date column
// that comes out str) the instants. The rules are those of the whole
// column: int64 when every present cell is an integer (and one is present),
// else float64 when every present cell is a float (all missing included),
// else bool when every cell is true or false, else str.
class ColumnBuilder {
 public:
  enum class Kind : std::uint8_t { Missing, Int, Float, Bool, Str, Dates };

  // `padded`: every cell is followed by eight readable bytes.
  ColumnBuilder(const NaSet& na, const core::Tz* zone, bool padded) : na_(&na), padded_(padded) {
    if (zone != nullptr) zone_.emplace(*zone);
  }

  void reserve(std::size_t rows) {
    reserve_ = rows;
    switch (kind_) {
      case Kind::Int:
        ints_.reserve(rows);
        present_.reserve(rows);
        break;
      case Kind::Float:
        floats_.reserve(rows);
        break;
      case Kind::Dates:
        ints_.reserve(rows);
        break;
      case Kind::Str:
        // Texts as long as those so far.
        texts_.reserve(rows, rows_ == 0 ? 0 : texts_.bytes() / rows_ * rows * 11 / 10);
        present_.reserve(rows);
        break;
      default:
        break;
    }
  }

  // Types `n` cells, cell r at cells[r * stride]. False when the column
  // turns str (or a date text does not read) after rows whose text it did
  // not keep.
  bool feed(const std::string_view* cells, std::size_t stride, std::size_t n) {
    std::size_t r = 0;
    while (r < n) {
      switch (kind_) {
        case Kind::Missing:
          r = feed_missing(cells, stride, r, n);
          break;
        case Kind::Int:
          r = feed_int(cells, stride, r, n);
          break;
        case Kind::Float:
          r = feed_float(cells, stride, r, n);
          break;
        case Kind::Bool:
          r = feed_bool(cells, stride, r, n);
          break;
        case Kind::Str:
          r = feed_str(cells, stride, r, n);
          break;
        case Kind::Dates:
          r = feed_dates(cells, stride, r, n);
          break;
      }
      if (lost_) return false;
    }
    return true;
  }

  // The column that pieces of rows make together, the builders of the
  // pieces in row order: its rows copied once into storage sized once, each
  // piece by `copy` (which may run on several threads at once).
  class Join {
   public:
    // None when the pieces' kinds together need texts no piece kept (int64
    // rows with str ones, say).
    static std::optional<Join> plan(std::vector<ColumnBuilder*> parts) {
      Join j;
      j.parts_ = std::move(parts);
      bool kinds[6] = {};
      bool bool_ok = true;
      for (const ColumnBuilder* p : j.parts_) {
        if (p->lost_) return std::nullopt;
        j.starts_.push_back(j.rows_);
        j.byte_starts_.push_back(j.bytes_);
        j.rows_ += p->rows_;
        j.bytes_ += p->texts_.bytes();
        kinds[static_cast<int>(p->kind_)] = kinds[static_cast<int>(p->kind_)] || p->rows_ > 0;
        if (p->kind_ == Kind::Missing) bool_ok = bool_ok && p->bool_ok_;
        j.missing_ = j.missing_ || p->missing_ || (p->kind_ == Kind::Missing && p->rows_ > 0);
      }
      const auto only = [&](std::initializer_list<Kind> allowed) {
        for (int k = 0; k < 6; ++k)
          if (kinds[k] && std::find(allowed.begin(), allowed.end(), static_cast<Kind>(k)) == allowed.end()) return false;
        return true;
      };
      if (j.rows_ == 0) return std::nullopt;  // no rows: as the one pass types them
      if (only({Kind::Missing})) j.kind_ = Kind::Missing;
      else if (only({Kind::Missing, Kind::Int})) j.kind_ = Kind::Int;
      else if (only({Kind::Missing, Kind::Int, Kind::Float})) j.kind_ = Kind::Float;
      else if (only({Kind::Missing, Kind::Bool}) && bool_ok) j.kind_ = Kind::Bool;
      else if (only({Kind::Missing, Kind::Str})) j.kind_ = Kind::Str;
      else if (only({Kind::Missing, Kind::Dates})) j.kind_ = Kind::Dates;
      else return std::nullopt;
      switch (j.kind_) {
        case Kind::Int:
          j.ints_.resize(j.rows_);
          j.present_.resize(j.rows_);
          break;
        case Kind::Float:
          j.floats_.resize(j.rows_);
          break;
        case Kind::Bool:
          j.bools_.resize(j.rows_);
          break;
        case Kind::Str:
          j.offsets_.resize(j.rows_ + 1);
          j.offsets_[0] = 0;
          j.chars_.resize(j.bytes_);
          j.present_.resize(j.rows_);
          break;
        case Kind::Dates:
          j.ints_.resize(j.rows_);
          break;
        case Kind::Missing:
          break;
      }
      return j;
    }

    std::size_t pieces() const { return parts_.size(); }

    // Copies piece k into its rows, converting where the kinds differ.
    void copy(std::size_t k) {
      ColumnBuilder& p = *parts_[k];
      const std::size_t at = starts_[k], n = p.rows_;
      const bool missing = p.kind_ == Kind::Missing;
      const auto copy_rows = [&](auto& to, const auto& from) {
        if (n != 0) std::memcpy(to.data() + at, from.data(), n * sizeof(from[0]));
      };
      switch (kind_) {
        case Kind::Int:
          if (missing) {
            std::fill_n(ints_.data() + at, n, 0);
            std::fill_n(present_.data() + at, n, 0);
          } else {
            copy_rows(ints_, p.ints_);
            copy_rows(present_, p.present_);
          }
          break;
        case Kind::Float:
          if (missing) {
            std::fill_n(floats_.data() + at, n, core::kNaN64);
          } else if (p.kind_ == Kind::Int) {
            for (std::size_t i = 0; i < n; ++i)
              floats_[at + i] = p.present_[i] != 0 ? static_cast<double>(p.ints_[i]) : core::kNaN64;
            for (std::size_t i : p.neg_zero_)
              if (p.present_[i] != 0) floats_[at + i] = -0.0;
          } else {
            copy_rows(floats_, p.floats_);
          }
          break;
        case Kind::Bool:
          copy_rows(bools_, p.bools_);
          break;
        case Kind::Str: {
          const core::StrBuffer texts = std::move(p.texts_).finish();
          const auto shift = static_cast<std::int64_t>(byte_starts_[k]);
          for (std::size_t i = 0; i < n; ++i) offsets_[at + i + 1] = texts.offsets[i + 1] + shift;
          if (texts.bytes.size() != 0)
            std::memcpy(chars_.data() + byte_starts_[k], texts.bytes.data(), texts.bytes.size());
          if (missing)
            std::fill_n(present_.data() + at, n, 0);
          else
            copy_rows(present_, p.present_);
          break;
        }
        case Kind::Dates:
          if (missing)
            std::fill_n(ints_.data() + at, n, core::NaT);
          else
            copy_rows(ints_, p.ints_);
          break;
        case Kind::Missing:
          break;
      }
      p = ColumnBuilder(*p.na_, nullptr, p.padded_);  // the piece's storage released
    }

    core::Column finish() && {
      const auto validity = [&] {
        return missing_ ? core::Validity::from_valid_iter(rows_, present_) : core::Validity();
      };
      switch (kind_) {
        case Kind::Missing:
          return core::Column::f64(core::RowVec<double>(rows_, core::kNaN64));
        case Kind::Int:
          return core::Column::i64_with(std::move(ints_), validity());
        case Kind::Float:
          return core::Column::f64(std::move(floats_));
        case Kind::Bool:
          return core::Column::bool_(std::move(bools_));
        case Kind::Str:
          return core::Column(core::StrCol{
              validity(), core::StrBuffer(core::Buffer<std::int64_t>(std::move(offsets_)),
                                          core::Buffer<std::uint8_t>(std::move(chars_)))});
        case Kind::Dates:
          return core::Column::datetime(std::move(ints_));
      }
      return core::Column::f64({});
    }

   private:
    std::vector<ColumnBuilder*> parts_;
    std::vector<std::size_t> starts_, byte_starts_;
    std::size_t rows_ = 0, bytes_ = 0;
    bool missing_ = false;
    Kind kind_ = Kind::Missing;
    core::RowVec<std::int64_t> ints_, offsets_;
    core::RowVec<std::uint8_t> present_, bools_, chars_;
    core::RowVec<double> floats_;
  };

  core::Column finish() && {
    const std::size_t n = rows_;
    switch (kind_) {
      case Kind::Missing:
        if (n == 0 && zone_) return core::Column::datetime({});
        if (n == 0) return core::Column(core::StrCol{core::Validity(), core::StrBuilder().finish()});
        return core::Column::f64(core::RowVec<double>(n, core::kNaN64));
      case Kind::Int:
        return core::Column::i64_with(std::move(ints_), validity());
      case Kind::Float:
        return core::Column::f64(std::move(floats_));
      case Kind::Bool:
        return core::Column::bool_(std::move(bools_));
      case Kind::Str:
        return core::Column(core::StrCol{validity(), std::move(texts_).finish()});
      case Kind::Dates:
        return core::Column::datetime(std::move(ints_));
    }
    return core::Column::f64({});
  }

 private:
  core::Validity validity() {
    return missing_ ? core::Validity::from_valid_iter(rows_, present_) : core::Validity();
  }

  static std::string_view at(const std::string_view* cells, std::size_t stride, std::size_t r) {
    return cells[r * stride];
  }

  std::size_t feed_missing(const std::string_view* cells, std::size_t stride, std::size_t r, std::size_t n) {
    for (; r < n; ++r) {
      const std::string_view s = at(cells, stride, r);
      const std::string_view t = core::trim_ws(s);
      if (!na_->contains(t)) {
        become_present(s, t);
        return r + 1;
      }
      // Kept for a str column (a missing row keeps its token's text) and a
      // bool one (the NA set plays no part there).
      texts_.push(s);
      if (bool_ok_) {
        const int b = bool_value(t);
        if (b < 0)
          bool_ok_ = false;
        else
          bools_.push_back(static_cast<std::uint8_t>(b));
      }
      ++rows_;
    }
    return r;
  }

  // The first present cell decides the column's kind so far.
  void become_present(std::string_view s, std::string_view t) {
    const std::size_t before = rows_;
    if (const auto v = read_i64(t, padded_)) {
      kind_ = Kind::Int;
      ints_.reserve(std::max(reserve_, before + 1));
      present_.reserve(std::max(reserve_, before + 1));
      ints_.assign(before, 0);
      present_.assign(before, 0);
      missing_ = before > 0;
      push_int(*v, t);
    } else if (const auto f = read_f64(t, padded_)) {
      kind_ = Kind::Float;
      floats_.reserve(std::max(reserve_, before + 1));
      floats_.assign(before, core::kNaN64);
      floats_.push_back(*f);
    } else if (bool_ok_ && bool_value(t) >= 0) {
      kind_ = Kind::Bool;
      bools_.push_back(static_cast<std::uint8_t>(bool_value(t)));
    } else if (zone_) {
      // Every row before was missing: NaT.
      kind_ = Kind::Dates;
      ints_.reserve(std::max(reserve_, before + 1));
      ints_.assign(before, core::NaT);
      push_date(s, t);
      if (lost_) return;
    } else {
      kind_ = Kind::Str;
      present_.assign(before, 0);
      missing_ = before > 0;
      texts_.push(s);
      present_.push_back(1);
    }
    if (kind_ != Kind::Str) texts_ = core::StrBuilder();
    if (kind_ != Kind::Bool) bools_ = {};
    ++rows_;
  }

  void push_int(std::int64_t v, std::string_view t) {
    if (v == 0 && t[0] == '-') neg_zero_.push_back(ints_.size());  // "-0" reads as -0.0 as a float
    ints_.push_back(v);
    present_.push_back(1);
  }

  std::size_t feed_int(const std::string_view* cells, std::size_t stride, std::size_t r, std::size_t n) {
    const bool int_tokens = na_->has_int_token();
    for (; r < n; ++r) {
      const std::string_view t = core::trim_ws(at(cells, stride, r));
      if (const auto v = read_i64(t, padded_); v && !(int_tokens && na_->contains(t))) {
        push_int(*v, t);
      } else if (na_->contains(t)) {
        ints_.push_back(0);
        present_.push_back(0);
        missing_ = true;
      } else if (const auto f = read_f64(t, padded_)) {
        to_float();
        floats_.push_back(*f);
        ++rows_;
        return r + 1;
      } else {
        lost_ = true;
        return n;
      }
      ++rows_;
    }
    return r;
  }

  // Integers so far as floats: exact below 2^53 and rounded to nearest above,
  // as the texts read; "-0" as -0.0.
  void to_float() {
    kind_ = Kind::Float;
    floats_.reserve(std::max(reserve_, ints_.size() + 1));
    floats_.resize(ints_.size());
    for (std::size_t i = 0; i < ints_.size(); ++i)
      floats_[i] = present_[i] != 0 ? static_cast<double>(ints_[i]) : core::kNaN64;
    for (std::size_t i : neg_zero_)
      if (present_[i] != 0) floats_[i] = -0.0;
    ints_ = {};
    present_ = {};
    neg_zero_ = {};
  }

  std::size_t feed_float(const std::string_view* cells, std::size_t stride, std::size_t r, std::size_t n) {
    const bool float_tokens = na_->has_float_token();
    for (; r < n; ++r) {
      const std::string_view t = core::trim_ws(at(cells, stride, r));
      if (const auto f = read_f64(t, padded_)) {
        floats_.push_back(float_tokens && na_->contains(t) ? core::kNaN64 : *f);
      } else if (na_->contains(t)) {
        floats_.push_back(core::kNaN64);
      } else {
        lost_ = true;
        return n;
      }
      ++rows_;
    }
    return r;
  }

  std::size_t feed_bool(const std::string_view* cells, std::size_t stride, std::size_t r, std::size_t n) {
    for (; r < n; ++r) {
      const int b = bool_value(core::trim_ws(at(cells, stride, r)));
      if (b < 0) {
        lost_ = true;
        return n;
      }
      bools_.push_back(static_cast<std::uint8_t>(b));
      ++rows_;
    }
    return r;
  }

  std::size_t feed_str(const std::string_view* cells, std::size_t stride, std::size_t r, std::size_t n) {
    for (; r < n; ++r) {
      const std::string_view s = at(cells, stride, r);
      const bool present = !na_->contains(core::trim_ws(s));
      texts_.push(s);
      present_.push_back(present ? 1 : 0);
      missing_ = missing_ || !present;
      ++rows_;
    }
    return r;
  }

  // As core::to_datetime_tz reads the str column: missing and blank rows
  // NaT, the others read in the zone.
  void push_date(std::string_view s, std::string_view t) {
    if (t.empty() || na_->contains(t)) {
      ints_.push_back(core::NaT);
      return;
    }
    const auto ns = core::datetime::parse_ns_in_tz(s, *zone_);
    if (!ns) {
      lost_ = true;
      return;
    }
    ints_.push_back(*ns);
  }

  std::size_t feed_dates(const std::string_view* cells, std::size_t stride, std::size_t r, std::size_t n) {
    for (; r < n; ++r) {
      const std::string_view s = at(cells, stride, r);
      push_date(s, core::trim_ws(s));
      if (lost_) return n;
      ++rows_;
    }
    return r;
  }

  const NaSet* na_;
  bool padded_;
  std::optional<core::TzCache> zone_;
  Kind kind_ = Kind::Missing;
  std::size_t rows_ = 0;
  std::size_t reserve_ = 0;
  bool missing_ = false;  // a row of an int64 or str column is missing
  bool bool_ok_ = true;   // every cell so far reads true or false
  bool lost_ = false;
  core::RowVec<std::int64_t> ints_;  // int64 values, or the instants of a date column
  core::RowVec<std::uint8_t> present_;
  std::vector<std::size_t> neg_zero_;
  core::RowVec<double> floats_;
  core::RowVec<std::uint8_t> bools_;
  core::StrBuilder texts_;
};

// Header names made unique: a repeat of a name becomes "{name}.{n}" with the
// first n after the last one used for it that is not taken.
void dedupe(std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, std::uint64_t> counts;
  for (auto& name : names) {
    if (seen.count(name) != 0) {
      std::uint64_t k = counts.count(name) != 0 ? counts[name] : 0;
      std::string candidate;
      do {
        ++k;
        candidate = name + "." + std::to_string(k);
      } while (seen.count(candidate) != 0);
      counts[name] = k;
      name = std::move(candidate);
    }
    seen.insert(name);
  }
}

// The names a header record gives: "Unnamed: {i}" for an empty field, then
// repeats made unique.
std::vector<std::string> header_names(const std::vector<std::string_view>& cells, std::size_t width) {
  std::vector<std::string> names;
  names.reserve(width);
  for (std::size_t i = 0; i < width; ++i)
    names.push_back(cells[i].empty() ? "Unnamed: " + std::to_string(i) : std::string(cells[i]));
  dedupe(names);
  return names;
}

// Per column, the zone its dates are read in, or none.
std::vector<const core::Tz*> date_zones(const std::vector<std::string>& names, const ReadCsvOptions& options) {
  std::vector<const core::Tz*> zones(names.size(), nullptr);
  for (std::size_t i = 0; i < names.size(); ++i)
    for (const auto& [name, tz] : options.dates)
      if (name == names[i]) {
        zones[i] = &tz;
        break;
      }
  return zones;
}

// A column typed after a read that lost texts: from all of them at once.
core::Column type_texts(core::StrBuffer texts, const NaSet& na, const core::Tz* zone) {
  const std::size_t n = texts.size();
  std::vector<std::string_view> cells(n);
  for (std::size_t r = 0; r < n; ++r) cells[r] = texts.get(r);
  ColumnBuilder b(na, zone, false);
  if (b.feed(cells.data(), 1, n)) return std::move(b).finish();
  core::Validity validity = core::Validity::from_fn(n, [&](std::size_t r) { return !na.contains(core::trim_ws(cells[r])); });
  core::Column str(core::StrCol{std::move(validity), std::move(texts)});
  if (zone == nullptr) return str;
  try {
    return core::to_datetime_tz(str, *zone);
  } catch (const PelmoError&) {
    return str;  // the caller's conversion reports the text
  }
}

// Thrown when a column needs the texts of rows it typed without keeping
// them: the read starts again, keeping every text.
struct KeepTexts {};

// Splits `text` into records with `Records` and types them: in one pass
// (column builders fed block by block), or, with `keep_texts`, by keeping
// every column's texts first.
template <class Records>
core::DataFrame parse(std::string_view text, const ReadCsvOptions& options, const NaSet& na, InterruptClock& clock,
                      std::size_t clock_base, bool keep_texts) {
  Records records(text, options);
  Block block;
  std::vector<std::string> names;
  bool named = false;
  std::size_t width = 0;
  if (options.header) {
    if ((width = records.next(block)) != 0) {
      block.settle();
      named = true;
      names = header_names(block.cells, width);
    }
    block.clear();
  }

  std::vector<ColumnBuilder> builders;
  std::vector<core::StrBuilder> texts;
  std::vector<const core::Tz*> zones;
  const auto start_columns = [&] {
    if (!named)
      for (std::size_t i = 0; i < width; ++i) names.push_back(std::to_string(i));
    zones = date_zones(names, options);
    if (keep_texts)
      texts.resize(width);
    else
      for (std::size_t i = 0; i < width; ++i) builders.emplace_back(na, zones[i], true);
  };
  if (named) start_columns();

  bool sized = false;
  for (;;) {
    std::size_t got = 0;
    while (block.rows < kBlockRows && (got = records.next(block)) != 0) {
      if (width == 0) {
        width = got;
        start_columns();
      }
      ++block.rows;
    }
    if (block.rows == 0) break;
    block.settle();
    if (!sized && !keep_texts) {
      // The row count as the first block's record size predicts it.
      const double per_row = static_cast<double>(std::max<std::size_t>(records.consumed(), 1)) / block.rows;
      const auto expect = static_cast<std::size_t>(static_cast<double>(text.size()) / per_row * 1.05) + 16;
      for (auto& b : builders) b.reserve(expect);
      sized = true;
    }
    for (std::size_t c = 0; c < width; ++c) {
      if (keep_texts) {
        for (std::size_t r = 0; r < block.rows; ++r) texts[c].push(block.cells[r * width + c]);
      } else if (!builders[c].feed(block.cells.data() + c, width, block.rows)) {
        throw KeepTexts{};
      }
    }
    block.clear();
    clock.at(clock_base + records.consumed());
    if (got == 0) break;
  }

  std::vector<core::Column> columns;
  columns.reserve(width);
  for (std::size_t c = 0; c < width; ++c) {
    if (keep_texts)
      columns.push_back(type_texts(std::move(texts[c]).finish(), na, zones[c]));
    else
      columns.push_back(std::move(builders[c]).finish());
  }
  return core::DataFrame(std::move(names), std::move(columns));
}

// ---- parallel reading

// The rows of one piece of the text, typed column by column.
struct Piece {
  std::string_view text;
  std::vector<ColumnBuilder> columns;
  bool failed = false;        // something the exact reader must report
  bool texts_needed = false;  // a column turned str after rows it did not keep
};

// Types the records of a piece; `progress` (or null) gets the bytes typed
// after each block. `stop` ends the work early.
void parse_piece(Piece& piece, std::size_t width, const ReadCsvOptions& options, const NaSet& na,
                 const std::vector<const core::Tz*>& zones, std::atomic<bool>& stop,
                 const std::function<void(std::size_t)>* progress) {
  FastRecords records(piece.text, options, width);
  for (std::size_t c = 0; c < width; ++c) piece.columns.emplace_back(na, zones[c], true);
  Block block;
  bool sized = false;
  std::size_t reported = 0;
  try {
    for (;;) {
      std::size_t got = 0;
      while (block.rows < kBlockRows && (got = records.next(block)) != 0) ++block.rows;
      if (block.rows == 0) break;
      block.settle();
      if (!sized) {
        const double per_row = static_cast<double>(std::max<std::size_t>(records.consumed(), 1)) / block.rows;
        const auto expect = static_cast<std::size_t>(static_cast<double>(piece.text.size()) / per_row * 1.05) + 16;
        for (auto& b : piece.columns) b.reserve(expect);
        sized = true;
      }
      for (std::size_t c = 0; c < width; ++c) {
        if (!piece.columns[c].feed(block.cells.data() + c, width, block.rows)) {
          piece.texts_needed = true;
          stop.store(true);  // the pieces are read again keeping texts: the others' work is lost
          return;
        }
      }
      block.clear();
      if (progress != nullptr) {
        (*progress)(records.consumed() - reported);
        reported = records.consumed();
      }
      if (got == 0 || stop.load(std::memory_order_relaxed)) break;
    }
  } catch (const FastFail&) {
    piece.failed = true;
    stop.store(true);
  }
}


// Reads quote-free text of known-good bytes in pieces typed on several
// threads (the calling one among them); the pieces' columns are then joined
// in text order, so the result is the one-pass reading's, whatever the
// timing. None when the text is not worth splitting, or a column needs texts
// that no piece kept (the caller reads keeping every text). Throws FastFail
// for an error the exact reader must report. The threads touch no Python
// object; the caller's interrupt check runs on the calling thread, every few
// MB of its own blocks, at each piece that ends (whoever typed it) and while
// it waits, and stops the others.
std::optional<core::DataFrame> parse_parallel(std::string_view text, const ReadCsvOptions& options, const NaSet& na,
                                              InterruptClock& clock, std::size_t clock_base, bool& keep_texts) {
  const std::size_t threads = worker_count();
  // Two pieces per thread, so that a thread slowed down holds up little.
  const std::size_t parts =
      std::min<std::size_t>(2 * threads, text.size() / std::max<std::size_t>(options.piece_bytes, 1));
  if (threads < 2 || parts < 2 || std::memchr(text.data(), '"', text.size()) != nullptr) return std::nullopt;

  // The first record: the names, or the width of the unnamed columns.
  FastRecords head(text, options);
  Block block;
  const std::size_t width = head.next(block);
  if (width == 0) return std::nullopt;
  block.settle();
  std::vector<std::string> names;
  std::size_t start = 0;
  if (options.header) {
    names = header_names(block.cells, width);
    start = head.consumed();
  } else {
    for (std::size_t i = 0; i < width; ++i) names.push_back(std::to_string(i));
  }
  const std::vector<const core::Tz*> zones = date_zones(names, options);

  // Pieces cut just after a line end: without quotes, every line end ends a
  // record (or an empty line).
  std::vector<Piece> pieces;
  std::size_t from = start;
  for (std::size_t k = 1; k <= parts && from < text.size(); ++k) {
    std::size_t to = text.size();
    if (k < parts) {
      to = std::max(from, start + (text.size() - start) / parts * k);
      while (to < text.size() && text[to] != '\n' && text[to] != '\r') ++to;
      to = std::min(to + 1, text.size());
    }
    if (to > from) pieces.push_back(Piece{text.substr(from, to - from), {}, false, false});
    from = to;
  }
  if (pieces.size() < 2) return std::nullopt;

  std::atomic<bool> stop{false};
  std::size_t main_done = clock_base;
  const std::function<void(std::size_t)> progress = [&](std::size_t bytes) { clock.at(main_done += bytes); };
  const std::function<void()> check = [&] {
    if (options.interrupt) options.interrupt();
  };
  const std::thread::id main_thread = std::this_thread::get_id();
  run_tasks(
      pieces.size(), threads,
      [&](std::size_t k) {
        const bool main = std::this_thread::get_id() == main_thread;
        parse_piece(pieces[k], width, options, na, zones, stop, main ? &progress : nullptr);
      },
      check, stop);

  for (const Piece& p : pieces)
    if (p.failed) throw FastFail{};
  for (const Piece& p : pieces)
    if (p.texts_needed) {
      keep_texts = true;
      return std::nullopt;
    }
  // Each column planned from its pieces' kinds, then every piece copied
  // into place on the threads.
  std::vector<ColumnBuilder::Join> joins;
  joins.reserve(width);
  for (std::size_t c = 0; c < width; ++c) {
    std::vector<ColumnBuilder*> parts_of_column;
    for (Piece& p : pieces) parts_of_column.push_back(&p.columns[c]);
    auto j = ColumnBuilder::Join::plan(std::move(parts_of_column));
    if (!j) {
      keep_texts = true;
      return std::nullopt;
    }
    joins.push_back(std::move(*j));
  }
  stop.store(false);
  run_tasks(
      pieces.size(), threads,
      [&](std::size_t k) {
        for (auto& j : joins) j.copy(k);
      },
      check, stop);
  std::vector<core::Column> columns;
  columns.reserve(width);
  for (auto& j : joins) columns.push_back(std::move(j).finish());
  clock.at(clock_base + text.size());
  return core::DataFrame(std::move(names), std::move(columns));
}

// The bytes a pass over the text counts for the interrupt clock start after
// those of the passes before it (`clock_base`), so that a pass made again
// keeping every text still looks for interrupts every few MB.
template <class Records>
core::DataFrame parse_any(std::string_view text, const ReadCsvOptions& options, const NaSet& na,
                          InterruptClock& clock, std::size_t clock_base) {
  try {
    return parse<Records>(text, options, na, clock, clock_base, false);
  } catch (const KeepTexts&) {
    return parse<Records>(text, options, na, clock, clock_base + text.size(), true);
  }
}

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::size_t read(char* buf, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw PelmoError::value(os_text(errno));
    }
  }

  std::size_t size_hint() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
    regular_ = true;
    return static_cast<std::size_t>(st.st_size);
  }

  bool read_at(char* buf, std::size_t size, std::size_t offset, std::size_t& got) override {
    if (!regular_) return false;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
      if (n >= 0) {
        got = static_cast<std::size_t>(n);
        return true;
      }
      if (errno != EINTR) throw PelmoError::value(os_text(errno));
    }
  }

 private:
  int fd_;
  bool regular_ = false;
};

// The bytes of a source whose read failed: the records read before are
// checked as the reader goes (an error among them comes first), then the
// failure is raised under the prefix of the record it interrupted.
[[noreturn]] void read_failed(std::string_view text, const ReadCsvOptions& options, const std::string& error) {
  const std::size_t skip = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  ExactRecords records(text.substr(skip), options, false);
  Block block;
  while (records.next(block) != 0) block.clear();
  records.fail(error);
}

// A large file of known size read in slices on several threads, when the
// source reads at positions: the bytes read, all of them when nothing went
// wrong (the caller then reads on from there, in case the file grew). A read
// that fails is raised as `read_failed` raises it, over the bytes before it.
std::size_t read_slices(ByteSource& source, char* text, std::size_t hint, const ReadCsvOptions& options) {
  const std::size_t threads = worker_count();
  std::size_t parts = std::min<std::size_t>(threads, hint / std::max<std::size_t>(options.piece_bytes, 1));
  std::size_t probe = 0;
  if (threads < 2 || parts < 2 || !source.read_at(text, 0, 0, probe)) return 0;
  // Slices of a few MB at most: the calling thread checks for an interrupt
  // as each one ends, as often as a read in one pass does.
  parts = std::max(parts, (hint + kInterruptBytes - 1) / kInterruptBytes);
  struct Slice {
    std::size_t got = 0;
    std::optional<std::string> error;
  };
  std::vector<Slice> slices(parts);
  const auto bounds = [&](std::size_t k) { return hint / parts * k; };
  std::atomic<bool> stop{false};
  run_tasks(
      parts, threads,
      [&](std::size_t k) {
        const std::size_t from = bounds(k), to = k + 1 == parts ? hint : bounds(k + 1);
        Slice& s = slices[k];
        try {
          for (std::size_t n = 1; n != 0 && from + s.got < to;) {
            const std::size_t size = std::min(to - (from + s.got), kCsvBlock);
            source.read_at(text + from + s.got, size, from + s.got, n);
            s.got += n;
          }
        } catch (const PelmoError& e) {
          s.error = e.text();
        }
      },
      [&] {
        if (options.interrupt) options.interrupt();
      },
      stop);
  // The bytes up to the first slice that failed or came up short.
  std::size_t size = 0;
  for (std::size_t k = 0; k < parts; ++k) {
    size += slices[k].got;
    if (slices[k].error) read_failed(std::string_view(text, size), options, *slices[k].error);
    if (slices[k].got != (k + 1 == parts ? hint : bounds(k + 1)) - bounds(k)) return size;
  }
  return size;
}

}  // namespace

std::size_t MemorySource::read(char* buf, std::size_t size) {
  const std::size_t n = std::min({size, block_, data_.size() - pos_});
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

core::DataFrame read_csv(ByteSource& source, const ReadCsvOptions& options) {
  const NaSet na(options);
  InterruptClock clock(options.interrupt);

  // The whole input first, with room for the fast reader's last loads.
  constexpr std::size_t kPad = 64;
  const std::size_t hint = source.size_hint();
  core::RowVec<char> text(hint != 0 ? hint + kPad + 1 : std::size_t{1} << 16);
  std::size_t size = read_slices(source, text.data(), hint, options);
  const bool positional = size != 0;  // read on at positions, after the slices
  for (;;) {
    if (text.size() - size <= kPad) text.resize(text.size() * 2);
    std::size_t got = 0;
    try {
      const std::size_t room = std::min(kCsvBlock, text.size() - size - kPad);
      if (positional)
        source.read_at(text.data() + size, room, size, got);
      else
        got = source.read(text.data() + size, room);
    } catch (const PelmoError& e) {
      read_failed(std::string_view(text.data(), size), options, e.text());
    }
    if (got == 0) break;
    size += got;
    clock.at(size);
  }
  std::memset(text.data() + size, 0, kPad);

  // A byte-order mark at the very start is skipped.
  const std::size_t skip = std::string_view(text.data(), size).starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const std::string_view body(text.data() + skip, size - skip);
  const auto d = static_cast<unsigned char>(options.delimiter);
  const bool fast = d < 0x80 && d != '"' && d != '\r' && d != '\n' && core::is_utf8(body);
  const std::size_t pass = body.size();
  if (fast) {
    try {
      bool keep_texts = false;
      if (auto frame = parse_parallel(body, options, na, clock, size, keep_texts)) return std::move(*frame);
      if (keep_texts) return parse<FastRecords>(body, options, na, clock, size + pass, true);
      return parse_any<FastRecords>(body, options, na, clock, size + pass);
    } catch (const FastFail&) {
      // An error: the exact reader reports it.
    }
  }
  return parse_any<ExactRecords>(body, options, na, clock, size + 3 * pass);
}

core::DataFrame read_csv(std::string_view path, const ReadCsvOptions& options) {
  const std::string quoted = core::debug_quote(path);
  if (path.find('\0') != std::string_view::npos)
    throw PelmoError::value("cannot open CSV " + quoted + ": file name contained an unexpected NUL byte");
  const std::string name(path);
  int fd = -1;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw PelmoError::value("cannot open CSV " + quoted + ": " + os_text(errno));
  FileSource source(fd);
  return read_csv(source, options);
}

}  // namespace pelmo::io
