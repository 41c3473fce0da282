#include "io/csv_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/datetime.h"
#include "core/error.h"
#include "core/overloaded.h"
#include "core/tz.h"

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

// "e+16" as "e16", "e-05" as "e-5".
void append_plain_exponent(std::string& out, const char* begin, const char* end) {
  const char* e = static_cast<const char*>(std::memchr(begin, 'e', static_cast<std::size_t>(end - begin)));
  out.append(begin, static_cast<std::size_t>(e - begin));
  out += 'e';
  const char* p = e + 1;
  if (*p == '-') out += '-';
  if (*p == '-' || *p == '+') ++p;
  while (p + 1 < end && *p == '0') ++p;
  out.append(p, static_cast<std::size_t>(end - p));
}

// The shortest text that reads back as the same value of its own width:
// positional with a point for 0 and magnitudes in [1e-4, 1e16), else
// scientific; "inf" and "-inf".
template <class F>
void append_shortest(std::string& out, F v) {
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[400];
  const F a = std::fabs(v);
  if (v == 0 || (a >= F(1e-4) && a < F(1e16))) {
    const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
    if (std::memchr(buf, '.', static_cast<std::size_t>(end - buf)) == nullptr) out += ".0";
    return;
  }
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  append_plain_exponent(out, buf, end);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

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

  void write(std::string& out, std::size_t r) const {
    const std::size_t start = out.size();
    if (!append_cell(out, r)) {
      out += na_;
      return;
    }
    if (escape_ && needs_quotes(std::string_view(out).substr(start), options_.sep)) {
      const std::string text = out.substr(start);
      out.resize(start);
      append_csv_escaped(out, text, options_.sep);
    }
  }

 private:
  // False for a missing cell (nothing written).
  bool append_cell(std::string& out, std::size_t r) const {
    return column_.visit(core::overloaded{
        [&](const core::F64Col& c) {
          const double v = c.values[r];
          if (std::isnan(v)) return false;
          if (options_.float_format)
            out += format::fmt_f64_with(*options_.float_format, v);
          else
            append_shortest(out, v);
          return true;
        },
        [&](const core::F32Col& c) {
          const float v = c.values[r];
          if (std::isnan(v)) return false;
          if (options_.float_format)
            out += format::fmt_f64_with(*options_.float_format, static_cast<double>(v));
          else
            append_shortest(out, v);
          return true;
        },
        [&](const core::BoolCol& c) {
          if (!c.validity.is_valid(r)) return false;
          out += c.values[r] ? "True" : "False";
          return true;
        },
        [&](const core::I64Col& c) {
          if (!c.validity.is_valid(r)) return false;
          append_int(out, c.values[r]);
          return true;
        },
        [&](const core::I32Col& c) {
          if (!c.validity.is_valid(r)) return false;
          append_int(out, c.values[r]);
          return true;
        },
        [&](const core::StrCol& c) {
          if (!c.validity.is_valid(r)) return false;
          out += c.values.get(r);
          return true;
        },
        [&](const core::DatetimeCol& c) {
          const std::int64_t ns = c.values[r];
          if (ns == core::NaT) return false;
          char buf[core::datetime::kMaxNsTextLen];
          out.append(buf, core::datetime::write_ns(buf, ns));
          return true;
        }});
  }

  const core::Column& column_;
  const CsvWriteOptions& options_;
  std::string_view na_;
  bool escape_ = true;
};

// The index labels as the file holds them.
class LabelWriter {
 public:
  explicit LabelWriter(const core::Index& index) : index_(index) {
    if (const auto* d = index.kind().get_if<core::DatetimeLabels>()) {
      zone_.emplace(d->tz);
      zoned_ = !d->tz.is_naive();
    }
  }

  void write(std::string& out, std::size_t r, std::string_view sep) {
    const auto* d = index_.kind().get_if<core::DatetimeLabels>();
    if (d == nullptr) {
      append_csv_escaped(out, format::index_label_csv(index_, r), sep);
      return;
    }
    const std::int64_t ns = d->labels[r];
    std::string text;
    char buf[core::datetime::kMaxNsTextLen];
    text.append(buf, core::datetime::write_ns_tz(buf, ns, *zone_));
    if (zoned_ && ns != core::NaT) append_offset(text, zone_->offset_secs_at(ns));
    append_csv_escaped(out, text, sep);
  }

 private:
  const core::Index& index_;
  std::optional<core::TzCache> zone_;
  bool zoned_ = false;
};

[[noreturn]] void os_error(int code) {
  throw PelmoError::value(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

}  // namespace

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

std::string write_csv(const core::DataFrame& frame, std::span<const std::size_t> columns,
                      const CsvWriteOptions& options) {
  const std::string_view sep = options.sep;
  // A line that holds fields but no text would read back as an empty line,
  // which readers skip: its one empty field is written quoted.
  const bool has_fields = options.index || !columns.empty();
  const auto end_line = [&](std::string& out, std::size_t start) {
    if (has_fields && out.size() == start) out += "\"\"";
    out += '\n';
  };
  std::string out;
  if (options.header) {
    if (options.index) {
      if (const auto& name = frame.index().name()) append_csv_escaped(out, *name, sep);
      out += sep;
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += sep;
      append_csv_escaped(out, frame.names()[columns[i]], sep);
    }
    end_line(out, 0);
  }
  const std::string na = csv_escape(options.na_rep, sep);
  std::vector<CellWriter> writers;
  writers.reserve(columns.size());
  for (std::size_t c : columns) writers.emplace_back(frame.column_at(c), options, na);
  LabelWriter labels(frame.index());
  InterruptClock clock(options.interrupt);
  const std::size_t height = frame.height();
  out.reserve(out.size() + height * (columns.size() + 1) * 12);
  for (std::size_t r = 0; r < height; ++r) {
    const std::size_t start = out.size();
    clock.at(start);
    if (options.index) {
      labels.write(out, r, sep);
      out += sep;
    }
    for (std::size_t i = 0; i < writers.size(); ++i) {
      if (i > 0) out += sep;
      writers[i].write(out, r);
    }
    end_line(out, start);
  }
  return out;
}

void write_file(std::string_view path, std::string_view text, const Interrupt& interrupt) {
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
  std::size_t done = 0;
  while (done < text.size()) {
    // Blocks of kInterruptBytes, so that a stop is seen between them.
    const std::size_t size = std::min(text.size() - done, kInterruptBytes);
    const ssize_t n = ::write(file.fd, text.data() + done, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      os_error(errno);
    }
    if (n == 0) throw PelmoError::value("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
    if (done < text.size()) clock.at(done);
  }
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0 && errno != EINTR) os_error(errno);
}

}  // namespace pelmo::io
