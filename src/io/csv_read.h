#pragma once
// Reading delimited text into a frame: a CSV reader over a byte source read
// in blocks, then the typing of each column from its text (int64, float64,
// bool or str). Errors are PelmoError (Value).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataframe.h"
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
  // Called between blocks; throws to stop the read.
  Interrupt interrupt;
};

// Where the reader's bytes come from: fills `buf` with at most `size` bytes
// and returns how many (0 at the end). Failures throw PelmoError (Value)
// with the system's text.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* buf, std::size_t size) = 0;
};

// The bytes of a text, handed out `block` bytes at a time (tests).
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string_view data, std::size_t block) : data_(data), block_(block == 0 ? 1 : block) {}
  std::size_t read(char* buf, std::size_t size) override;

 private:
  std::string_view data_;
  std::size_t block_;
  std::size_t pos_ = 0;
};

// The reader block size.
inline constexpr std::size_t kCsvBlock = 8192;

// Reads and types the records of `source`.
core::DataFrame read_csv(ByteSource& source, const ReadCsvOptions& options);
// Opens the file at `path` ("cannot open CSV {path}: {system text}") and reads it.
core::DataFrame read_csv(std::string_view path, const ReadCsvOptions& options);

}  // namespace pelmo::io
