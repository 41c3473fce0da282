// Text and HTML tables of frames and series: row choice, index label texts,
// widths, justification, ellipsis rows and footers.

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/datetime.h"
#include "core/dtype.h"
#include "core/error.h"
#include "core/overloaded.h"
#include "core/text.h"
#include "core/tz.h"
#include "io/format.h"

namespace pelmo::io::format {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// The longest 64-bit value has 20 characters with its sign, so 24 bytes always suffice and the
// error code of to_chars needs no look.
void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Year, month and day joined by '-', padded to 4, 2 and 2 digits.
std::string local_date(const core::CivilParts& p) {
  char buf[64];
  // The sign is written apart from the digits, so the padding counts digits only: year -5 gives
  // -0005, where %04lld on -5 itself would give -005.
  const long long year = p.year < 0 ? -p.year : p.year;
  const int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02lld-%02lld", p.year < 0 ? "-" : "", year,
                              static_cast<long long>(p.month), static_cast<long long>(p.day));
  return std::string(buf, static_cast<std::size_t>(n));
}

// Measured with char_count, not in bytes, so multibyte text does not inflate a column; an empty
// list gives 0.
std::size_t widest(std::span<const std::string> texts) {
  std::size_t w = 0;
  for (const auto& t : texts) w = std::max(w, char_count(t));
  return w;
}

// Three dots need a width of at least 4: cells of width 3 get two dots, cells of width 4 get
// three.
const char* ellipsis_for(std::size_t width) { return width >= 4 ? "..." : ".."; }

std::string join_index_labels(const core::Index& index) {
  std::string out = "[";
  for (std::size_t p = 0; p < index.len(); ++p) {
    if (p > 0) out += ", ";
    out += index_label_csv(index, p);
  }
  out += ']';
  return out;
}

// Leading characters with the Unicode White_Space property removed.
std::string_view strip_leading_white_space(std::string_view s) {
  // Steps by whole UTF-8 characters, since white space beyond ASCII takes several bytes. The
  // result is a view into `s` and is empty when `s` is all white space.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    const char32_t c = core::decode_utf8(s, i, len);
    if (!core::is_unicode_white_space(c)) break;
    i += len;
  }
  return s.substr(i);
}

}  // namespace

// One text for each entry of `rows`, in that order, so callers can pair it with the cells
// data_cells gives for the same rows. Datetime labels take two passes: the first decides whether
// dates alone are enough, the second writes every label in the one chosen form. Only the requested
// rows are looked at, so a time of day in a row cut from the display does not lengthen the labels.
std::vector<std::string> index_cells(const core::Index& index, std::span<const std::size_t> rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  std::visit(core::overloaded{
                 [&](const core::RangeLabels&) {
                   for (std::size_t r : rows) out.push_back(std::to_string(r));
                 },
                 [&](const core::IntLabels& l) {
                   for (std::size_t r : rows) out.push_back(std::to_string(l.labels[r]));
                 },
                 [&](const core::StrLabels& l) {
                   for (std::size_t r : rows) out.emplace_back(l.labels.get(r));
                 },
                 [&](const core::DatetimeLabels& l) {
                   core::TzCache zone(l.tz);
                   bool date_only = true;
                   for (std::size_t r : rows) {
                     const std::int64_t ns = l.labels[r];
                     // A missing instant has no time of day, so it does not force the long form on
                     // the others.
                     if (ns == core::NaT) continue;
                     // Catches fractions of a second, which the hour, minute and second test below
                     // does not see. The floored remainder also holds before 1970: -1 ns leaves
                     // 999,999,999, not -1.
                     if (core::datetime::floor_mod(ns, kNsPerSecond) != 0) {
                       date_only = false;
                       break;
                     }
                     const core::CivilParts p = zone.civil_parts(ns);
                     // Midnight is judged on the zone's wall clock: 23:00 UTC is a plain date in a
                     // zone one hour ahead, while 00:00 UTC there is not.
                     if (p.hour != 0 || p.minute != 0 || p.second != 0) {
                       date_only = false;
                       break;
                     }
                   }
                   char buf[core::datetime::kMaxNsTextLen];
                   for (std::size_t r : rows) {
                     const std::int64_t ns = l.labels[r];
                     if (ns == core::NaT)
                       out.emplace_back("NaT");
                     else if (date_only)
                       out.push_back(local_date(zone.civil_parts(ns)));
                     else
                       out.emplace_back(buf, core::datetime::write_ns_tz(buf, ns, zone));
                   }
                 }},
             index.kind().data());
  return out;
}

// Picks the rows to show, in ascending order. When cut, the list holds head_rows from each end, so
// its half is the place where callers insert the ellipsis row. A height of 61 with head_rows 5
// gives rows 0 to 4 and 56 to 60, and the ellipsis goes in at 5. A height of 9 with head_rows 5
// fails the test (5 > 4) and shows all rows.
DisplayedRows displayed_rows(std::size_t height, bool truncate, std::size_t head_rows) {
  DisplayedRows shown;
  // Overlapping head and tail ranges show every row once, uncut.
  if (truncate && head_rows <= height / 2) {
    shown.rows.reserve(2 * head_rows);
    for (std::size_t r = 0; r < head_rows; ++r) shown.rows.push_back(r);
    // The test above keeps head_rows at or below half the height, so this unsigned subtraction
    // cannot wrap.
    for (std::size_t r = height - head_rows; r < height; ++r) shown.rows.push_back(r);
    shown.truncated = true;
    return shown;
  }
  shown.rows.resize(height);
  for (std::size_t r = 0; r < height; ++r) shown.rows[r] = r;
  return shown;
}

// Keeps the order and any repeats of `names`; the first unknown name throws and no positions are
// returned.
std::vector<std::size_t> column_positions(const core::DataFrame& frame, std::span<const std::string> names) {
  std::vector<std::size_t> positions;
  positions.reserve(names.size());
  for (const auto& name : names) {
    const auto p = frame.position_of(name);
    if (!p) throw PelmoError::column_not_found(name);
    positions.push_back(*p);
  }
  return positions;
}

// Builds all texts and widths first and only then writes lines, because a column's width depends
// on every shown cell. `columns` holds positions in the frame, in display order. Labels and each
// column's cells get their ellipsis at the same place, so entry r of all these lists belongs to
// one line.
std::string render_frame(const core::DataFrame& frame, std::span<const std::size_t> columns,
                         const RenderOptions& options) {
  const auto& names = frame.names();
  const std::size_t height = frame.height();
  if (columns.empty() || height == 0) {
    std::string out = "Empty DataFrame\nColumns: [";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += ", ";
      out += names[columns[i]];
    }
    out += "]\nIndex: ";
    // A frame with rows but no chosen columns still lists all its index labels, uncut by
    // head_rows.
    out += height == 0 ? std::string("[]") : join_index_labels(frame.index());
    return out;
  }

  const DisplayedRows shown = displayed_rows(height, options.truncate, options.head_rows);
  // Taken before any ellipsis is inserted, so it stays right for the labels and for each column;
  // it is used only when rows were cut.
  const std::size_t cut_at = shown.rows.size() / 2;

  std::vector<std::string> labels = index_cells(frame.index(), shown.rows);
  if (shown.truncated) labels.insert(labels.begin() + static_cast<std::ptrdiff_t>(cut_at), ellipsis_for(widest(labels)));

  struct Part {
    std::string header;
    std::vector<std::string> cells;
    std::size_t width;
  };
  std::vector<Part> parts;
  parts.reserve(columns.size());
  for (std::size_t c : columns) {
    const core::Column& column = frame.column_at(c);
    Part part;
    // The leading blank counts towards the width, so with the separator at least two blanks
    // precede such a name, against one for a datetime column.
    part.header = column.dtype() == core::DType::Datetime ? names[c] : " " + names[c];
    part.cells = data_cells(column, shown.rows, options.na_rep, options.float_format);
    part.width = widest(part.cells);
    if (shown.truncated)
      part.cells.insert(part.cells.begin() + static_cast<std::ptrdiff_t>(cut_at), ellipsis_for(part.width));
    // Widened only after the ellipsis was chosen from the cells: cells of width 3 under a
    // ten-character header still get two dots.
    if (options.header) part.width = std::max(part.width, char_count(part.header));
    parts.push_back(std::move(part));
  }

  const auto& index_name = frame.index().name();
  // Measured with the ellipsis already among the labels: one-digit labels give a width of 2 once
  // two dots stand between them.
  const std::size_t index_width = std::max(index_name ? char_count(*index_name) : 0, widest(labels));

  std::string out;
  auto add_line = [&](std::string_view index_part, auto&& column_part) {
    if (options.index) out += ljust(index_part, index_width);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Without the index the first column starts the line, so it gets no separator.
      if (i > 0 || options.index) out += ' ';
      out += column_part(parts[i]);
    }
  };
  bool first_line = true;
  auto next_line = [&] {
    // The break goes before each line except the first, so the text ends without a newline.
    if (!first_line) out += '\n';
    first_line = false;
  };
  if (options.header) {
    next_line();
    add_line("", [](const Part& p) { return rjust(p.header, p.width); });
    if (options.index && index_name && !index_name->empty()) {
      next_line();
      // The index name has a line of its own below the headers, with blanks of full width under
      // each column.
      add_line(*index_name, [](const Part& p) { return std::string(p.width, ' '); });
    }
  }
  for (std::size_t r = 0; r < labels.size(); ++r) {
    next_line();
    add_line(labels[r], [r](const Part& p) { return rjust(p.cells[r], p.width); });
  }

  if (options.show_dimensions == ShowDimensions::Always ||
      (options.show_dimensions == ShowDimensions::WhenTruncated && shown.truncated)) {
    out += "\n\n[";
    // Both counts are those of the whole frame, not of the rows shown or the columns chosen.
    append_int(out, static_cast<std::int64_t>(height));
    out += " rows x ";
    append_int(out, static_cast<std::int64_t>(frame.width()));
    out += " columns]";
  }
  return out;
}

// Puts the index name, the body and the footer together. An empty column returns a one-line form
// before `footer`, the index name or the row cut is considered.
std::string render_series(const core::Column& column, const std::optional<std::string>& name,
                          const core::Index& index, std::string_view na_rep,
                          const std::optional<FloatFormat>& float_format, bool truncate, std::size_t head_rows,
                          bool footer) {
  const std::string_view dtype = core::dtype_name(column.dtype());
  if (column.len() == 0) {
    std::string out = "Series([], ";
    if (name) out += "Name: " + *name + ", ";
    out += "dtype: ";
    out += dtype;
    out += ')';
    return out;
  }

  const DisplayedRows shown = displayed_rows(column.len(), truncate, head_rows);
  std::vector<std::string> labels = index_cells(index, shown.rows);
  std::vector<std::string> values = data_cells(column, shown.rows, na_rep, float_format);
  if (shown.truncated) {
    const std::size_t w = widest(values);
    std::string ellipsis;
    if (w >= 4) {
      // Centres the dots, with an odd blank going to the right: width 8 leaves 5 blanks, 2 before
      // and 3 after.
      const std::size_t before = (w - 3) / 2;
      ellipsis = std::string(before, ' ') + "..." + std::string(w - 3 - before, ' ');
    } else {
      ellipsis = w == 3 ? " .." : "..";
    }
    const auto at = static_cast<std::ptrdiff_t>(shown.rows.size() / 2);
    // The label beside the dots stays empty, but it must be inserted so that labels and values
    // keep equal lengths for vertical_body.
    labels.insert(labels.begin() + at, std::string());
    values.insert(values.begin() + at, std::move(ellipsis));
  }

  std::string out;
  if (const auto& index_name = index.name()) {
    out += *index_name;
    out += '\n';
  }
  out += vertical_body(labels, values);
  if (footer) {
    out += '\n';
    if (name) out += "Name: " + *name + ", ";
    if (shown.truncated) {
      out += "Length: ";
      append_int(out, static_cast<std::int64_t>(column.len()));
      out += ", ";
    }
    out += "dtype: ";
    out += dtype;
  }
  return out;
}

// Each input character is replaced once and the output is not scanned again, so the ampersand of a
// new entity stays as it is. Bytes of multibyte UTF-8 characters match no case and pass through
// whole. Quotes are replaced too, not only the tag characters.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string render_html(const core::DataFrame& frame) {
  static constexpr std::string_view kOpening =
      "<div>\n<style scoped>\n    .dataframe tbody tr th:only-of-type {\n        vertical-align: middle;\n    }\n\n"
      "    .dataframe tbody tr th {\n        vertical-align: top;\n    }\n\n    .dataframe thead th {\n"
      "        text-align: right;\n    }\n</style>\n<table border=\"1\" class=\"dataframe\">\n  <thead>\n"
      "    <tr style=\"text-align: right;\">\n      <th></th>\n";
  // Pins the length of the opening markup at compile time; a deliberate edit of the text must
  // change this number too.
  static_assert(kOpening.size() == 334);

  const std::size_t height = frame.height();
  const std::size_t width = frame.width();
  // Up to 60 rows are shown whole; 61 rows become the first 5, an ellipsis row and the last 5.
  const DisplayedRows shown = displayed_rows(height, height > 60, 5);
  const std::size_t cut_at = shown.rows.size() / 2;
  std::vector<std::string> labels = index_cells(frame.index(), shown.rows);
  std::vector<std::vector<std::string>> cells;
  cells.reserve(width);
  for (std::size_t c = 0; c < width; ++c) {
    std::vector<std::string> column = data_cells(frame.column_at(c), shown.rows, "<NA>", std::nullopt);
    for (auto& cell : column) {
      const std::string_view kept = strip_leading_white_space(cell);
      // `kept` points into `cell`, so a separate string is built before the cell is overwritten.
      if (kept.size() != cell.size()) cell = std::string(kept);
    }
    cells.push_back(std::move(column));
  }
  if (shown.truncated) {
    labels.insert(labels.begin() + static_cast<std::ptrdiff_t>(cut_at), "...");
    for (auto& column : cells) column.insert(column.begin() + static_cast<std::ptrdiff_t>(cut_at), "...");
  }

  std::string out(kOpening);
  const auto& names = frame.names();
  for (std::size_t c = 0; c < width; ++c) {
    out += "      <th>";
    out += html_escape(names[c]);
    out += "</th>\n";
  }
  out += "    </tr>\n";
  // The name goes under the empty corner cell, followed by one empty header cell per column, so
  // this row has as many cells as the others.
  if (const auto& index_name = frame.index().name()) {
    out += "    <tr>\n      <th>";
    out += html_escape(*index_name);
    out += "</th>\n";
    for (std::size_t c = 0; c < width; ++c) out += "      <th></th>\n";
    out += "    </tr>\n";
  }
  out += "  </thead>\n  <tbody>\n";
  for (std::size_t r = 0; r < labels.size(); ++r) {
    out += "    <tr>\n      <th>";
    out += html_escape(labels[r]);
    out += "</th>\n";
    for (const auto& column : cells) {
      out += "      <td>";
      out += html_escape(column[r]);
      out += "</td>\n";
    }
    out += "    </tr>\n";
  }
  out += "  </tbody>\n</table>\n";
  if (shown.truncated) {
    out += "<p>";
    append_int(out, static_cast<std::int64_t>(height));
    out += " rows \xc3\x97 ";
    append_int(out, static_cast<std::int64_t>(width));
    out += " columns</p>\n";
  }
  out += "</div>";
  return out;
}

}  // namespace pelmo::io::format
