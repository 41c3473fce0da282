#pragma once
// Arrow data in: validated C data and C stream structs into columns that
// borrow the producer's memory where the layouts agree.
//
// Producers are not trusted: nothing is read before its check, and a buffer
// only within what the struct states (lengths, offsets, views, keys). A bad
// struct is an ArrowError ("Invalid argument error: {defect}"); a type the
// columns cannot hold is refused naming it ("Not yet implemented: pelmo
// cannot import an Arrow {} column"); text that is not UTF-8 in a present
// row of a string column is refused naming the row. Every struct taken over
// is released exactly once, on every path: at once on a refusal, else when
// the last column (or re-export) borrowing its memory goes.

#include <memory>
#include <string>
#include <vector>

#include "arrow/abi.h"
#include "core/column.h"
#include "core/validity.h"

namespace pelmo::arrow {

// A taken-over array struct: released when the last holder goes.
struct ImportedArray {
  ArrowArray raw{};
  explicit ImportedArray(ArrowArray a) noexcept : raw(a) {}
  ImportedArray(const ImportedArray&) = delete;
  ImportedArray& operator=(const ImportedArray&) = delete;
  ~ImportedArray() {
    if (raw.release != nullptr) raw.release(&raw);
  }
};

// The owner a borrowed buffer keeps: one reference to the imported array.
struct Hold {
  std::shared_ptr<ImportedArray> array;
};

// Moves a struct out of `source` (its release set to null), as the C data
// interface prescribes for a consumer taking it over.
ArrowArray take_over(ArrowArray& source) noexcept;
ArrowArrayStream take_over(ArrowArrayStream& source) noexcept;

// The validity of n rows from an Arrow null bitmap read from `bit_offset`
// (absent when every row is present, or without a bitmap).
core::Validity validity_of(const std::uint8_t* bitmap, std::size_t bit_offset, std::size_t n);

// One array with its schema: the array is taken over (and released at once
// on any refusal); the schema is only read.
core::Column column_from_c_capsules(ArrowArray array, const ArrowSchema& schema);

// A stream of record batches into named columns, batches joined in stream
// order. The stream is taken over and released within the call.
struct ImportedColumns {
  std::vector<std::string> names;
  std::vector<core::Column> columns;
};
ImportedColumns columns_from_stream(ArrowArrayStream stream);

}  // namespace pelmo::arrow
