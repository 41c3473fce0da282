#pragma once
// Reading delimited text into a frame: the whole input is read, split into
// records and typed column by column as it is split (int64, float64, bool
// or str; datetime for the columns asked to be read as dates); large inputs
// in pieces on several threads, joined in text order. Errors are PelmoError
// (Value).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dataframe.h"
#include "core/tz.h"
#include "io/interrupt.h"

namespace pelmo::io {

struct ReadCsvOptions {
  // Extra missing-value tokens, compared exactly (cells are trimmed first).
  std::vector<std::string> na_values;
  // The first record names the columns; else they are "0" .. "n-1".
  bool header = true;
  // The default tokens ("", "NA", "nan", ...) are missing-value tokens too.
  bool keep_default_na = true;
  char delimiter = ',';
  // Columns (by final name) whose texts are read as date-times in the zone,
  // as core::to_datetime_tz reads a str column: such a column that comes out
  // str comes out datetime instead, unless one of its texts does not read
  // (then it stays str, for the caller's conversion to report).
  std::vector<std::pair<std::string, core::Tz>> dates;
  // Called between blocks; throws to stop the read.
  Interrupt interrupt;
  // The smallest piece of text a thread of its own types: inputs of two
  // pieces or more (without quotes) are typed on several threads.
  std::size_t piece_bytes = std::size_t{4} << 20;
};

// Where the reader's bytes come from: fills `buf` with at most `size` bytes
// and returns how many (0 at the end). Failures throw PelmoError (Value)
// with the system's text.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* buf, std::size_t size) = 0;
  // The number of bytes expected, when known (0 otherwise).
  virtual std::size_t size_hint() { return 0; }
  // For a source that reads at any position (a regular file): reads like
  // `read` from `offset`, without moving the position `read` reads from,
  // and may run on several threads at once. False when it cannot.
  virtual bool read_at(char* buf, std::size_t size, std::size_t offset, std::size_t& got) {
    (void)buf, (void)size, (void)offset, (void)got;
    return false;
  }
};

// The bytes of a text, handed out `block` bytes at a time (tests).
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string_view data, std::size_t block) : data_(data), block_(block == 0 ? 1 : block) {}
  std::size_t read(char* buf, std::size_t size) override;
  std::size_t size_hint() override { return data_.size(); }

 private:
  std::string_view data_;
  std::size_t block_;
  std::size_t pos_ = 0;
};

// The size of the reads the reader asks its source for.
inline constexpr std::size_t kCsvBlock = std::size_t{1} << 20;

// Reads and types the records of `source`.
core::DataFrame read_csv(ByteSource& source, const ReadCsvOptions& options);
// Opens the file at `path` ("cannot open CSV {path}: {system text}") and reads it.
core::DataFrame read_csv(std::string_view path, const ReadCsvOptions& options);

}  // namespace pelmo::io
