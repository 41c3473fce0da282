#pragma once
// Column: the one typed column value of the system. It carries values and
// missing-value marks only (no name, no zone). Copying a column shares its
// storage; every write goes through copy-on-write, so an earlier copy never
// sees a later write.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/buffer.h"
#include "core/dtype.h"
#include "core/error.h"
#include "core/strbuf.h"
#include "core/validity.h"

namespace pelmo::core {

struct F64Col {
  Buffer<double> values;
};
struct F32Col {
  Buffer<float> values;
};
struct BoolCol {
  Validity validity;
  Buffer<std::uint8_t> values;  // 0 false, 1 true
};
struct I64Col {
  Validity validity;
  Buffer<std::int64_t> values;
};
struct I32Col {
  Validity validity;
  Buffer<std::int32_t> values;
};
struct StrCol {
  Validity validity;
  StrBuffer values;
};
struct DatetimeCol {
  Buffer<std::int64_t> values;  // UTC epoch nanoseconds; NaT is missing
};

// The variants in their fixed order (note: Str before Datetime).
using ColumnData = std::variant<F64Col, F32Col, BoolCol, I64Col, I32Col, StrCol, DatetimeCol>;

class Column {
 public:
  Column() : data_(F64Col{}) {}
  explicit Column(ColumnData d) : data_(std::move(d)) {}

  // Constructors: each takes the vector without copying.
  static Column f64(RowVec<double> v) { return Column(F64Col{Buffer<double>(std::move(v))}); }
  static Column f32(RowVec<float> v) { return Column(F32Col{Buffer<float>(std::move(v))}); }
  static Column bool_(RowVec<std::uint8_t> v) { return bool_with(std::move(v), Validity()); }
  static Column i64(RowVec<std::int64_t> v) { return i64_with(std::move(v), Validity()); }
  static Column i32(RowVec<std::int32_t> v) { return i32_with(std::move(v), Validity()); }
  static Column datetime(RowVec<std::int64_t> v) {
    return Column(DatetimeCol{Buffer<std::int64_t>(std::move(v))});
  }
  static Column bool_with(RowVec<std::uint8_t> v, Validity val) {
    return Column(BoolCol{std::move(val), Buffer<std::uint8_t>(std::move(v))});
  }
  static Column i64_with(RowVec<std::int64_t> v, Validity val) {
    return Column(I64Col{std::move(val), Buffer<std::int64_t>(std::move(v))});
  }
  static Column i32_with(RowVec<std::int32_t> v, Validity val) {
    return Column(I32Col{std::move(val), Buffer<std::int32_t>(std::move(v))});
  }
  static Column str_with(std::vector<std::string> v, Validity val) {
    return Column(StrCol{std::move(val), StrBuffer::from_iter(std::move(v))});
  }
  // n missing rows of the dtype.
  static Column na_of(DType dtype, std::size_t n);

  std::size_t len() const noexcept;
  DType dtype() const noexcept;
  bool is_valid(std::size_t row) const noexcept;
  std::size_t null_count() const noexcept;
  std::size_t count() const noexcept { return len() - null_count(); }
  Column clone() const { return *this; }

  const ColumnData& data() const noexcept { return data_; }
  ColumnData& data_mut() noexcept { return data_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data_);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), data_);
  }
  // The validity of a bool, integer or str column; null for the others.
  const Validity* validity() const noexcept;

  // Single cells: the stored value, missing or not.
  double get_f64(std::size_t row) const noexcept;
  std::int64_t get_i64(std::size_t row) const noexcept;

  // Whole-column conversions.
  RowVec<double> to_f64_vec() const;
  RowVec<float> to_f32_vec() const;
  RowVec<std::uint8_t> as_bool_vec() const;
  RowVec<std::int64_t> as_i64_vec() const;
  RowVec<std::int32_t> as_i32_vec() const;
  RowVec<std::int64_t> as_datetime_vec() const;

  // Growth in place (copy-on-write).
  void append(const Column& other);
  void append_na(std::size_t n);
  // Cuts this handle back to its first n rows (n <= len()) in place, without
  // allocating: the undo of a growth that failed part way.
  void truncate(std::size_t n) noexcept;

  bool equals(const Column& other) const;

  // Row selection; positions below len(), start <= end <= len().
  Column take(std::span<const std::size_t> positions) const;
  // The rows offset + r kept by the mask (offset + mask.len <= len()), in
  // order: take() of those rows, by compaction.
  Column filter(const RowMask& mask, std::size_t offset = 0) const;
  Column slice(std::size_t start, std::size_t end) const;
  Column scatter(std::span<const std::size_t> positions, const Column& values) const;
  // scatter() written into this handle: in place when no other holder shares
  // its buffers, else into copies made for this handle alone. Throws before
  // changing anything.
  void scatter_in_place(std::span<const std::size_t> positions, const Column& values);
  // scatter_in_place() of the rows start .. start + count - 1, written as one
  // block.
  void scatter_block_in_place(std::size_t start, std::size_t count, const Column& values);

 private:
  template <class Rows>
  void scatter_rows_in_place(const Rows& rows, const Column& values);
  ColumnData data_;
};

}  // namespace pelmo::core
