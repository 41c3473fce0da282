#pragma once
// Columns out as Arrow arrays, sharing their value memory.
//
// A column becomes an ArrayData: its Arrow format and a list of buffers, each
// a pointer into memory kept alive by an owner handle. Value buffers are the
// column's own memory, pinned (Buffer::pin), so the core's copy-on-write
// copies before any later write and the consumer keeps the values of the
// moment of export. Bit buffers (validity, bool values) are fresh. The C
// structs made from it hold only those owners: their release callbacks touch
// no Python object and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrow/abi.h"
#include "core/buffer.h"
#include "core/column.h"
#include "core/dtype.h"
#include "core/validity.h"

namespace pelmo::arrow {

// Keeps the memory behind one exported buffer alive: the shared vector of an
// owned buffer, or the owner of borrowed memory. Reference counts are atomic.
struct KeepAlive {
  std::shared_ptr<const void> owner;
};

// One Arrow buffer: `size` bytes at `data` (never null, also when empty),
// alive while `keep` is held.
struct ArrowBuffer {
  const void* data = nullptr;
  std::size_t size = 0;
  KeepAlive keep;
};

// A column as an Arrow array: format, length, null count and the buffers in
// the interface's order (validity first; a null validity when no row is
// missing).
struct ArrayData {
  const char* format = "";
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::optional<ArrowBuffer> validity;
  std::vector<ArrowBuffer> buffers;
};

// The column's value memory as an Arrow buffer (its own rows, pinned).
template <class T>
ArrowBuffer arrow_buffer_of(const core::Buffer<T>& buffer);

// A fresh Arrow null bitmap of n rows from a validity (bit i is row i, bits
// past n zero) with its null count: none for an absent validity; present
// (null count possibly 0) for a present one.
struct NullBuffer {
  ArrowBuffer bits;
  std::int64_t null_count = 0;
};
std::optional<NullBuffer> null_buffer_of(const core::Validity& validity, std::size_t n);

// The Arrow array of a column: float64 "g", float32 "f", bool "b", int64
// "l", int32 "i", str "U" (large UTF-8), datetime "tsn:" (nanoseconds, no
// zone). Never fails.
ArrayData column_to_arrow(const core::Column& column);

// The Arrow format of a dtype, as column_to_arrow gives it.
const char* arrow_format(core::DType dtype) noexcept;

// The C structs. Each export is independent and owns what it points at; the
// caller owns the struct and must release it (or hand it to a consumer).
ArrowArray export_array(ArrayData data);
// The schema of one type: its format only, no name, no metadata, flags 0.
ArrowSchema export_type(const char* format);
// A stream of one record batch holding the columns: its schema is a struct
// ("+s") with one nullable field per column, named as given. ArrowError for
// a batch without columns or a name holding a NUL byte (the C interface
// carries names as C strings).
ArrowArrayStream export_stream(std::span<const std::string> names, std::vector<ArrayData> columns);

}  // namespace pelmo::arrow
