#pragma once
// CSV text of a frame and the file it is written to. Every field (names,
// index labels, cells) goes through `csv_escape`; lines end in LF.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataframe.h"
#include "core/rowvec.h"
#include "io/format.h"
#include "io/interrupt.h"

namespace pelmo::io {

// `text` as it is, or wrapped in double quotes with inner quotes doubled when
// it holds `sep` (the empty separator is in every text), a quote, LF or CR.
std::string csv_escape(std::string_view text, std::string_view sep);
void append_csv_escaped(std::string& out, std::string_view text, std::string_view sep);

// The shortest text that reads back as the same value of its own width
// (double or float): positional with at least one digit after the point for
// 0 and magnitudes in [1e-4, 1e16), else digits, "e" and the exponent
// ("1e16", "1.5e-5"); "inf" and "-inf". Written at p (room for 64 bytes);
// the end.
template <class F>
char* write_shortest(char* p, F v);

struct CsvWriteOptions {
  std::string sep = ",";
  bool index = true;
  bool header = true;
  std::string na_rep;
  std::optional<format::FloatFormat> float_format;
  // Called between blocks of text; throws to stop the write.
  Interrupt interrupt;
};

// CSV text in parts, in order: the header line, then the rows (large frames
// in several parts, formatted on several threads).
struct CsvText {
  std::vector<core::RowVec<char>> parts;
  std::size_t size() const;
  // The parts joined.
  std::string str() const;
};

// The CSV text of the frame's columns at `columns` (in that order; a position
// may repeat). A zoned datetime index writes each label as its wall time in
// the zone followed by the offset ("2024-11-03 01:30:00-04:00"), so the two
// readings of a repeated hour stay apart; a naive one writes the wall time.
// A line of fields whose text would be empty (one empty field) is written
// as a pair of double quotes, so that readers, which skip empty lines, keep
// its row.
CsvText write_csv(const core::DataFrame& frame, std::span<const std::size_t> columns, const CsvWriteOptions& options);

// Creates or truncates `path` (mode 0666 before the umask, close-on-exec) and
// writes `text` whole: interrupted writes are retried and short ones
// continued; the file is closed before an error is raised. Errors are
// PelmoError (Value): the system's text and " (os error {code})", "file
// name contained an unexpected NUL byte", or "failed to write whole buffer".
// `interrupt` is called between blocks; what it throws stops the write, the
// file closed and holding what was written.
void write_file(std::string_view path, const CsvText& text, const Interrupt& interrupt = {});

}  // namespace pelmo::io
