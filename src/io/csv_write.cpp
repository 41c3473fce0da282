#include "io/csv_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/datetime.h"
#include "core/error.h"
#include "core/overloaded.h"
#include "core/tz.h"
#include "io/tasks.h"

namespace pelmo::io {

namespace {

bool needs_quotes(std::string_view text, std::string_view sep) {
  if (sep.empty()) return true;
  for (char c : text)
    if (c == '"' || c == '\n' || c == '\r') return true;
  return text.find(sep) != std::string_view::npos;
}

// Whether a text made only of `alphabet` can hold the separator (and so need
// quotes): only when every byte of the separator is in the alphabet.
bool may_hold(std::string_view sep, std::string_view alphabet) {
  if (sep.empty()) return true;
  for (char c : sep)
    if (alphabet.find(c) == std::string_view::npos) return false;
  return true;
}

// Frames from this many rows on are formatted in parts on several threads.
constexpr std::size_t kRowsPerPart = 32768;

// Text written in place at the end of a part of the output, which grows
// (by doubling, nothing zeroed) when a write needs more room than is left.
class Sink {
 public:
  // The most bytes a number or an instant needs.
  static constexpr std::size_t kCell = 64;

  explicit Sink(core::RowVec<char>& out) : out_(out), size_(out.size()) { out_.resize(out_.capacity()); }
  ~Sink() { out_.resize(size_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // A cursor with room for `n` bytes, to be given back to `done`.
  char* room(std::size_t n) {
    if (out_.size() - size_ < n) out_.resize(std::max({out_.size() * 2, size_ + n, std::size_t{4096}}));
    return out_.data() + size_;
  }
  void done(char* p) { size_ = static_cast<std::size_t>(p - out_.data()); }
  // An empty text puts nothing: it may come without storage (a null data
  // pointer), and an output still without any has no room to point at.
  void put(std::string_view text) {
    if (text.empty()) return;
    char* p = room(text.size());
    std::memcpy(p, text.data(), text.size());
    size_ += text.size();
  }
  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  std::size_t size() const { return size_; }

 private:
  core::RowVec<char>& out_;
  std::size_t size_;
};

// A field's text, quoted when it must be (csv_escape). The text may lie in
// the sink's own room: it is read whole before anything is put.
void put_field(Sink& out, std::string_view text, std::string_view sep) {
  if (!needs_quotes(text, sep)) {
    out.put(text);
    return;
  }
  std::string quoted;
  append_csv_escaped(quoted, text, sep);
  out.put(quoted);
}

// "e+16" as "e16", "e-05" as "e-5".
char* put_plain_exponent(char* p, const char* begin, const char* end) {
  const char* e = static_cast<const char*>(std::memchr(begin, 'e', static_cast<std::size_t>(end - begin)));
  std::memcpy(p, begin, static_cast<std::size_t>(e - begin));
  p += e - begin;
  *p++ = 'e';
  const char* q = e + 1;
  if (*q == '-') *p++ = '-';
  if (*q == '-' || *q == '+') ++q;
  while (q + 1 < end && *q == '0') ++q;
  std::memcpy(p, q, static_cast<std::size_t>(end - q));
  return p + (end - q);
}

// The decimal with the fewest digits after the point that reads back as v,
// when that is found without doubt: for each count k of digits, the one
// k-digit decimal within v's rounding interval (unique while 10^-k is wider
// than twice the gap to the next double) is the nearest integer to v * 10^k
// over 10^k, and it reads back as v exactly when that quotient, rounded, is
// v. Written positionally with at least one digit after the point; false
// (nothing written) when not found that way.
bool put_short_decimal(char*& out, double v) {
  const double a = std::fabs(v);
  if (!(a >= 1e-3 && a < 1e15)) return false;
  const double gap = std::bit_cast<double>(std::bit_cast<std::uint64_t>(a) + 1) - a;
  double scale = 1;
  for (int k = 0; k <= 15; ++k, scale *= 10) {
    if (scale * gap >= 0.5 || a * scale >= 0x1p51) return false;
    // The nearest integer (ties to even) of a value below 2^51, by adding
    // and taking away 1.5 * 2^52.
    const double m = (a * scale + 0x1.8p52) - 0x1.8p52;
    if (m / scale != a) continue;
    char digits[20];
    char* end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(m)).ptr;
    const auto n = static_cast<std::size_t>(end - digits);
    char* p = out;
    if (std::signbit(v)) *p++ = '-';
    const auto frac = static_cast<std::size_t>(k);
    if (n > frac) {
      std::memcpy(p, digits, n - frac);
      p += n - frac;
    } else {
      *p++ = '0';
    }
    *p++ = '.';
    if (frac == 0) {
      *p++ = '0';
    } else {
      for (std::size_t z = n; z < frac; ++z) *p++ = '0';
      const std::size_t take = std::min(n, frac);
      std::memcpy(p, end - take, take);
      p += take;
    }
    out = p;
    return true;
  }
  return false;
}

// The scientific text of a value at least 1 ("d.ddde+x", sign first when
// negative) laid out positionally: the same digits, the point after digit
// x + 1, zeros up to it and one after it when the digits end before it.
char* put_positional(char* p, const char* begin, const char* end) {
  const char* e = static_cast<const char*>(std::memchr(begin, 'e', static_cast<std::size_t>(end - begin)));
  int exp = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  const char* d = begin;
  if (*d == '-') *p++ = *d++;
  char digits[24];
  std::size_t k = 0;
  for (; d < e; ++d)
    if (*d != '.') digits[k++] = *d;
  const auto whole = static_cast<std::size_t>(exp) + 1;
  if (k <= whole) {
    std::memcpy(p, digits, k);
    p += k;
    for (std::size_t z = k; z < whole; ++z) *p++ = '0';
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  std::memcpy(p, digits, whole);
  p += whole;
  *p++ = '.';
  std::memcpy(p, digits + whole, k - whole);
  return p + (k - whole);
}

}  // namespace

// The shortest text that reads back as the same value of its own width:
// positional with a point for 0 and magnitudes in [1e-4, 1e16), else
// scientific; "inf" and "-inf".
template <class F>
char* write_shortest(char* p, F v) {
  if (std::isinf(v)) {
    const std::string_view t = v < 0 ? "-inf" : "inf";
    std::memcpy(p, t.data(), t.size());
    return p + t.size();
  }
  if constexpr (std::is_same_v<F, double>) {
    if (put_short_decimal(p, v)) return p;
  }
  char buf[400];
  const F a = std::fabs(v);
  if constexpr (std::is_same_v<F, float>) {
    // From 2^24 on a float's integer part is no longer exact to the unit: the
    // fixed text would spell out every binary digit (999999986991104 for
    // 1e15), where fewer decimal digits read back as the same float.
    if (a >= 0x1p24f && a < 1e16f) {
      const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
      return put_positional(p, buf, end);
    }
  }
  if (v == 0 || (a >= F(1e-4) && a < F(1e16))) {
    const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
    const auto n = static_cast<std::size_t>(end - buf);
    std::memcpy(p, buf, n);
    p += n;
    if (std::memchr(buf, '.', n) == nullptr) {
      *p++ = '.';
      *p++ = '0';
    }
    return p;
  }
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  return put_plain_exponent(p, buf, end);
}
template char* write_shortest<double>(char*, double);
template char* write_shortest<float>(char*, float);

namespace {

char* put_int(char* p, std::int64_t v) { return std::to_chars(p, p + 24, v).ptr; }

// The offset of a zoned label: "+hh:mm", or "+hh:mm:ss" for an offset with
// seconds.
void append_offset(std::string& out, std::int32_t secs) {
  out += secs < 0 ? '-' : '+';
  const std::int32_t a = secs < 0 ? -secs : secs;
  char buf[16];
  const int n = a % 60 != 0 ? std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", a / 3600, a / 60 % 60, a % 60)
                            : std::snprintf(buf, sizeof buf, "%02d:%02d", a / 3600, a / 60 % 60);
  out.append(buf, static_cast<std::size_t>(n));
}

// Writes one column's cell after another; `escape` is false when no text the
// column writes can need quotes under the separator.
class CellWriter {
 public:
  CellWriter(const core::Column& column, const CsvWriteOptions& options, std::string_view na_escaped)
      : column_(column), options_(options), na_(na_escaped) {
    constexpr std::string_view kNumber = "0123456789.-+einfa";
    const std::string_view sep = options.sep;
    switch (column.dtype()) {
      case core::DType::Str:
        escape_ = true;
        break;
      case core::DType::Bool:
        escape_ = may_hold(sep, "TrueFals");
        break;
      case core::DType::Datetime:
        escape_ = may_hold(sep, "0123456789-:. ");
        break;
      default:
        escape_ = may_hold(sep, kNumber);
    }
  }

  void write(Sink& out, std::size_t r) {
    if (const auto* s = column_.get_if<core::StrCol>()) {
      if (!s->validity.is_valid(r)) {
        out.put(na_);
        return;
      }
      put_field(out, s->values.get(r), options_.sep);
      return;
    }
    if (options_.float_format && (column_.dtype() == core::DType::F64 || column_.dtype() == core::DType::F32)) {
      // Any length: through a text of its own.
      const double v = column_.dtype() == core::DType::F64
                           ? column_.get_if<core::F64Col>()->values[r]
                           : static_cast<double>(column_.get_if<core::F32Col>()->values[r]);
      if (std::isnan(v)) {
        out.put(na_);
        return;
      }
      const std::string text = format::fmt_f64_with(*options_.float_format, v);
      if (escape_)
        put_field(out, text, options_.sep);
      else
        out.put(text);
      return;
    }
    char* start = out.room(Sink::kCell);
    char* end = put_cell(start, r);
    if (end == nullptr) {
      out.put(na_);
      return;
    }
    const std::string_view text(start, static_cast<std::size_t>(end - start));
    if (escape_ && needs_quotes(text, options_.sep)) {
      put_field(out, text, options_.sep);
      return;
    }
    out.done(end);
  }

 private:
  // The text of a present cell of any dtype but str; null for a missing one.
  char* put_cell(char* p, std::size_t r) {
    return column_.visit(core::overloaded{
        [&](const core::F64Col& c) -> char* {
          const double v = c.values[r];
          return std::isnan(v) ? nullptr : write_shortest(p, v);
        },
        [&](const core::F32Col& c) -> char* {
          const float v = c.values[r];
          return std::isnan(v) ? nullptr : write_shortest(p, v);
        },
        [&](const core::BoolCol& c) -> char* {
          if (!c.validity.is_valid(r)) return nullptr;
          const std::string_view t = c.values[r] ? "True" : "False";
          std::memcpy(p, t.data(), t.size());
          return p + t.size();
        },
        [&](const core::I64Col& c) -> char* {
          if (!c.validity.is_valid(r)) return nullptr;
          return put_int(p, c.values[r]);
        },
        [&](const core::I32Col& c) -> char* {
          if (!c.validity.is_valid(r)) return nullptr;
          return put_int(p, c.values[r]);
        },
        [&](const core::StrCol&) -> char* { return nullptr; },
        [&](const core::DatetimeCol& c) -> char* {
          const std::int64_t ns = c.values[r];
          if (ns == core::NaT) return nullptr;
          return p + dates_.write(p, ns);
        }});
  }

  const core::Column& column_;
  const CsvWriteOptions& options_;
  std::string_view na_;
  bool escape_ = true;
  core::datetime::NsWriter dates_;
};

// The index labels as the file holds them.
class LabelWriter {
 public:
  explicit LabelWriter(const core::Index& index) : index_(index) {
    if (const auto* d = index.kind().get_if<core::DatetimeLabels>()) {
      zone_.emplace(d->tz);
      zoned_ = !d->tz.is_naive();
      // A zone of one offset: the day's text is written once per day.
      if (d->tz.is_naive() || d->tz.is_utc()) {
        fixed_.emplace(0);
        if (zoned_) append_offset(offset_, 0);
      } else if (const auto* f = d->tz.fixed_if()) {
        fixed_.emplace(f->secs);
        append_offset(offset_, f->secs);
      }
    }
  }

  void write(Sink& out, std::size_t r, std::string_view sep) {
    const auto* d = index_.kind().get_if<core::DatetimeLabels>();
    if (d == nullptr) {
      put_field(out, format::index_label_csv(index_, r), sep);
      return;
    }
    const std::int64_t ns = d->labels[r];
    char* buf = out.room(core::datetime::kMaxNsTextLen + 16);
    std::size_t n;
    if (fixed_) {
      n = fixed_->write(buf, ns);
      if (zoned_ && ns != core::NaT) {
        std::memcpy(buf + n, offset_.data(), offset_.size());
        n += offset_.size();
      }
    } else {
      n = core::datetime::write_ns_tz(buf, ns, *zone_);
      if (zoned_ && ns != core::NaT) {
        std::string off;
        append_offset(off, zone_->offset_secs_at(ns));
        std::memcpy(buf + n, off.data(), off.size());
        n += off.size();
      }
    }
    const std::string_view text(buf, n);
    if (!needs_quotes(text, sep))
      out.done(buf + n);
    else
      put_field(out, text, sep);
  }

 private:
  const core::Index& index_;
  std::optional<core::TzCache> zone_;
  std::optional<core::datetime::NsWriter> fixed_;
  std::string offset_;
  bool zoned_ = false;
};

[[noreturn]] void os_error(int code) {
  throw PelmoError::value(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

}  // namespace

std::size_t CsvText::size() const {
  std::size_t n = 0;
  for (const auto& p : parts) n += p.size();
  return n;
}

std::string CsvText::str() const {
  std::string out;
  out.reserve(size());
  for (const auto& p : parts) out.append(p.data(), p.size());
  return out;
}

void append_csv_escaped(std::string& out, std::string_view text, std::string_view sep) {
  if (!needs_quotes(text, sep)) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_escape(std::string_view text, std::string_view sep) {
  std::string out;
  append_csv_escaped(out, text, sep);
  return out;
}

CsvText write_csv(const core::DataFrame& frame, std::span<const std::size_t> columns, const CsvWriteOptions& options) {
  const std::string_view sep = options.sep;
  // A line that holds fields but no text would read back as an empty line,
  // which readers skip: its one empty field is written quoted.
  const bool has_fields = options.index || !columns.empty();
  CsvText out;
  std::string head;
  if (options.header) {
    if (options.index) {
      if (const auto& name = frame.index().name()) append_csv_escaped(head, *name, sep);
      head += sep;
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) head += sep;
      append_csv_escaped(head, frame.names()[columns[i]], sep);
    }
    if (has_fields && head.empty()) head += "\"\"";
    head += '\n';
    out.parts.emplace_back(head.begin(), head.end());
  }
  const std::string na = csv_escape(options.na_rep, sep);
  const std::size_t height = frame.height();
  if (height == 0) return out;

  // Rows [begin, end) into `text`, sized once from rows spread over them.
  // Each call has writers of its own (they keep the last day written).
  // `clock` (or null) is told the bytes written; a set `stop` (or null) ends
  // the rows early, their text then unused.
  const auto write_rows = [&](core::RowVec<char>& text, std::size_t begin, std::size_t end, InterruptClock* clock,
                              const std::atomic<bool>* stop) {
    std::vector<CellWriter> writers;
    writers.reserve(columns.size());
    for (std::size_t c : columns) writers.emplace_back(frame.column_at(c), options, na);
    LabelWriter labels(frame.index());
    const auto put_sep = [&](Sink& sink) {
      if (sep.size() == 1)
        sink.put(sep[0]);
      else
        sink.put(sep);
    };
    const auto write_row = [&](Sink& sink, std::size_t r) {
      const std::size_t start = sink.size();
      if (options.index) {
        labels.write(sink, r, sep);
        put_sep(sink);
      }
      for (std::size_t i = 0; i < writers.size(); ++i) {
        if (i > 0) put_sep(sink);
        writers[i].write(sink, r);
      }
      if (has_fields && sink.size() == start) sink.put("\"\"");
      sink.put('\n');
    };
    const std::size_t rows = end - begin;
    {
      core::RowVec<char> sample;
      const std::size_t n = std::min<std::size_t>(rows, 256);
      {
        Sink sink(sample);
        for (std::size_t k = 0; k < n; ++k) write_row(sink, begin + k * rows / n);
      }
      const double per_row = static_cast<double>(sample.size()) / static_cast<double>(n);
      text.reserve(text.size() + static_cast<std::size_t>(per_row * static_cast<double>(rows) * 1.1) + 4096);
    }
    Sink sink(text);
    for (std::size_t r = begin; r < end; ++r) {
      if (clock != nullptr) clock->at(sink.size());
      if (stop != nullptr && (r - begin) % 1024 == 0 && stop->load(std::memory_order_relaxed)) return;
      write_row(sink, r);
    }
  };

  InterruptClock clock(options.interrupt);
  const std::size_t threads = worker_count();
  const std::size_t parts = std::min<std::size_t>(2 * threads, height / kRowsPerPart);
  if (threads < 2 || parts < 2) {
    write_rows(out.parts.emplace_back(), 0, height, &clock, nullptr);
    return out;
  }
  // Large frames in parts formatted on several threads (the calling one
  // among them), joined in row order. The calling thread looks for an
  // interrupt every few MB of its parts, between parts and while it waits;
  // one stops the other threads within a thousand rows.
  const std::size_t first = out.parts.size();
  out.parts.resize(first + parts);
  std::atomic<bool> stop{false};
  const std::thread::id caller = std::this_thread::get_id();
  run_tasks(
      parts, threads,
      [&](std::size_t k) {
        std::optional<InterruptClock> part_clock;
        if (std::this_thread::get_id() == caller) part_clock.emplace(options.interrupt);
        write_rows(out.parts[first + k], height / parts * k, k + 1 == parts ? height : height / parts * (k + 1),
                   part_clock ? &*part_clock : nullptr, &stop);
      },
      [&] {
        if (options.interrupt) options.interrupt();
      },
      stop);
  return out;
}

void write_file(std::string_view path, const CsvText& text, const Interrupt& interrupt) {
  if (path.find('\0') != std::string_view::npos) throw PelmoError::value("file name contained an unexpected NUL byte");
  const std::string name(path);
  struct File {
    int fd = -1;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file;
  do {
    file.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) os_error(errno);
  InterruptClock clock(interrupt);
  std::size_t written = 0;
  const std::size_t total = text.size();
  for (const auto& part : text.parts) {
    std::size_t done = 0;
    while (done < part.size()) {
      // Blocks of kInterruptBytes, so that a stop is seen between them.
      const std::size_t size = std::min(part.size() - done, kInterruptBytes);
      const ssize_t n = ::write(file.fd, part.data() + done, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        os_error(errno);
      }
      if (n == 0) throw PelmoError::value("failed to write whole buffer");
      done += static_cast<std::size_t>(n);
      written += static_cast<std::size_t>(n);
      if (written < total) clock.at(written);
    }
  }
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0 && errno != EINTR) os_error(errno);
}

}  // namespace pelmo::io
