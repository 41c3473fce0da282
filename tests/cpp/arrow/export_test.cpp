/*
 * Checks how columns become Arrow C arrays, Arrow C streams and DLPack tensors: the format
 * strings, which buffers keep the column's own address, how missing cells turn into validity bits,
 * and who keeps the storage alive. For Arrow, a column is first converted to an ArrayData, which
 * is then moved into a C struct or a stream. The tests play the consumer by hand, reading raw
 * buffers and calling the release or deleter callback when the reads are done.
 */
#include "arrow/export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arrow/dlpack.h"
#include "arrow/error.h"
#include "core/column.h"

namespace {

using namespace pelmo;
using core::Column;
using core::RowVec;
using core::Validity;

const double kNaN = std::nan("");
// NaN and this smallest int64 mark missing float and datetime cells within the values themselves,
// so the export has to derive null bits from them.
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

Validity valid(RowVec<std::uint8_t> f) { return Validity::from_valid_iter(f.size(), f); }

// Owns an exported array for the length of a test.
struct Exported {
  ArrowArray a;
  // Takes over the duty to release, so an Exported stays where it was built: a copy would release
  // the same storage again.
  explicit Exported(arrow::ArrayData d) : a(arrow::export_array(std::move(d))) {}
  ~Exported() {
    if (a.release != nullptr) a.release(&a);
  }
  // Arrow numbers bits from the least significant one: row 10 is bit 2 of byte 1.
  bool bit(std::size_t b, std::size_t i) const {
    return (static_cast<const std::uint8_t*>(a.buffers[b])[i / 8] >> (i % 8)) & 1;
  }
};

// The address expected in buffer 1. For strings that is the offsets, not the bytes; the choice is
// made at compile time because the other branch's types have no offsets member.
const void* values_of(const Column& c) {
  return c.visit([](const auto& x) -> const void* {
    if constexpr (requires { x.values.offsets; }) {
      return x.values.offsets.data();
    } else {
      return x.values.data();
    }
  });
}

TEST(ArrowExport, FormatsSharingAndNullBuffers) {
  struct Case {
    const char* name;
    Column column;
    const char* format;
    bool shared;  // value buffer at the column's own address
    std::vector<int> nulls;  // rows expected null; empty: no null buffer
  };
  // Bool is the only case that is not shared: its flags are given one byte per row, while Arrow
  // wants one bit.
  const Case cases[] = {
      {"f64", Column::f64({1.0, kNaN, 3.0}), "g", true, {1}},
      {"f64 clean", Column::f64({1.0, 2.0}), "g", true, {}},
      {"f32", Column::f32({1.0f, std::nanf("")}), "f", true, {1}},
      {"i64", Column::i64_with({1, 2, 3}, valid({1, 0, 1})), "l", true, {1}},
      {"i32", Column::i32({4, 5}), "i", true, {}},
      {"bool", Column::bool_with({1, 0, 1}, valid({1, 1, 0})), "b", false, {2}},
      {"dt", Column::datetime({5, kNaT}), "tsn:", true, {1}},
      {"str", Column::str_with({"ab", "", "c"}, valid({1, 0, 1})), "U", true, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrow::ArrayData d = arrow::column_to_arrow(c.column);
    // The format is read now because d is moved from just below.
    EXPECT_STREQ(d.format, c.format);
    EXPECT_STREQ(arrow::arrow_format(c.column.dtype()), c.format);
    Exported e(std::move(d));
    EXPECT_EQ(e.a.length, static_cast<std::int64_t>(c.column.len()));
    EXPECT_EQ(e.a.offset, 0);
    EXPECT_EQ(e.a.n_buffers, c.column.dtype() == core::DType::Str ? 3 : 2);
    EXPECT_EQ(e.a.buffers[1] == values_of(c.column), c.shared);
    EXPECT_EQ(e.a.null_count, static_cast<std::int64_t>(c.nulls.size()));
    if (c.nulls.empty()) {
      EXPECT_EQ(e.a.buffers[0], nullptr);
    } else {
      ASSERT_NE(e.a.buffers[0], nullptr);
      for (std::size_t i = 0; i < c.column.len(); ++i) {
        const bool is_null = std::find(c.nulls.begin(), c.nulls.end(), static_cast<int>(i)) != c.nulls.end();
        EXPECT_EQ(e.bit(0, i), !is_null) << "row " << i;
      }
      // Bits past the length are zero.
      const auto last = static_cast<const std::uint8_t*>(e.a.buffers[0])[(c.column.len() - 1) / 8];
      // Three rows leave bits 3 to 7 of the byte to check; when the length is a multiple of 8, the
      // shift by 8 leaves nothing and the check passes.
      EXPECT_EQ(last >> (c.column.len() % 8 == 0 ? 8 : c.column.len() % 8), 0);
    }
  }
}

TEST(ArrowExport, BoolValuesArePackedBits) {
  // 70 rows fill 8 bytes and 6 bits of a ninth, so the last check covers bits 6 and 7 of byte 8.
  RowVec<std::uint8_t> v(70);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i % 3 == 0) ? 1 : 0;
  Exported e(arrow::column_to_arrow(Column::bool_(v)));
  for (std::size_t i = 0; i < 70; ++i) EXPECT_EQ(e.bit(1, i), i % 3 == 0) << i;
  EXPECT_EQ(static_cast<const std::uint8_t*>(e.a.buffers[1])[8] >> 6, 0);
}

TEST(ArrowExport, NaNFoundLateStillGivesEveryBit) {
  RowVec<double> v(1000, 1.0);
  // The 997 rows before the only NaN must still come out as set bits, though nothing calls for a
  // bitmap until the scan reaches it.
  v[997] = kNaN;
  Exported e(arrow::column_to_arrow(Column::f64(v)));
  EXPECT_EQ(e.a.null_count, 1);
  for (std::size_t i = 0; i < 1000; ++i) EXPECT_EQ(e.bit(0, i), i != 997) << i;
}

TEST(ArrowExport, EmptyColumnsPointAtMemoryAndStrHasOneOffset) {
  for (const Column& c : {Column::f64({}), Column::i64({}), Column::bool_({}), Column::str_with({}, Validity()),
                          Column::datetime({})}) {
    Exported e(arrow::column_to_arrow(c));
    EXPECT_EQ(e.a.length, 0);
    EXPECT_EQ(e.a.null_count, 0);
    EXPECT_EQ(e.a.buffers[0], nullptr);
    // Starts at 1 because the validity buffer is null here; the others must be real addresses even
    // with nothing to read.
    for (std::int64_t b = 1; b < e.a.n_buffers; ++b) EXPECT_NE(e.a.buffers[b], nullptr);
  }
  // Storage of no strings may hold no offsets: the export still has [0].
  core::StrCol empty;
  Exported e(arrow::column_to_arrow(Column(core::ColumnData(empty))));
  ASSERT_EQ(e.a.n_buffers, 3);
  EXPECT_EQ(static_cast<const std::int64_t*>(e.a.buffers[1])[0], 0);
}

TEST(ArrowExport, StorageLivesUntilBothColumnAndReleaseAreGone) {
  for (bool release_first : {false, true}) {
    auto owner = std::make_shared<std::vector<double>>(std::vector<double>{1.0, 2.0, 3.0});
    // Watches the vector without keeping it alive. Data and size are read next, before owner is
    // moved away and the buffer becomes the only holder.
    std::weak_ptr<std::vector<double>> watch = owner;
    const double* data = owner->data();
    const std::size_t size = owner->size();
    auto column =
        std::make_unique<Column>(core::F64Col{core::Buffer<double>::foreign(data, size, std::move(owner))});
    auto array = std::make_unique<Exported>(arrow::column_to_arrow(*column));
    EXPECT_EQ(array->a.buffers[1], column->get_if<core::F64Col>()->values.data());
    if (release_first) {
      array.reset();
      EXPECT_FALSE(watch.expired());
      column.reset();
    } else {
      column.reset();
      EXPECT_FALSE(watch.expired());
      EXPECT_EQ(static_cast<const double*>(array->a.buffers[1])[2], 3.0);
      array.reset();
    }
    EXPECT_TRUE(watch.expired());
  }
}

TEST(ArrowExport, WritesAfterExportLeaveExportedRowsUnchanged) {
  Column c = Column::f64({1.0, 2.0, 3.0});
  Exported e(arrow::column_to_arrow(c));
  // Reads the exported buffer directly, so a write or regrowth that touched the shared storage
  // would show in the checks at the end.
  const auto* seen = static_cast<const double*>(e.a.buffers[1]);
  auto& values = std::get<core::F64Col>(c.data_mut()).values;
  values.make_mut()[0] = 9.0;                 // copy-on-write
  values.make_tail_mut(1)[2] = 8.0;           // rows the export has seen
  for (int i = 0; i < 100; ++i) c.append(Column::f64({7.0}));  // growth past capacity
  EXPECT_EQ(seen[0], 1.0);
  EXPECT_EQ(seen[1], 2.0);
  EXPECT_EQ(seen[2], 3.0);
  EXPECT_EQ(c.get_f64(0), 9.0);
}

TEST(ArrowExport, StreamSchemaBatchAndEnd) {
  const std::vector<std::string> names{"a", "b"};
  std::vector<arrow::ArrayData> cols;
  cols.push_back(arrow::column_to_arrow(Column::f64({1.0, 2.0})));
  cols.push_back(arrow::column_to_arrow(Column::str_with({"x", "y"}, Validity())));
  ArrowArrayStream s = arrow::export_stream(names, std::move(cols));
  for (int round = 0; round < 2; ++round) {  // a new copy per call
    ArrowSchema schema{};
    ASSERT_EQ(s.get_schema(&s, &schema), 0);
    EXPECT_STREQ(schema.format, "+s");
    ASSERT_EQ(schema.n_children, 2);
    EXPECT_STREQ(schema.children[0]->name, "a");
    EXPECT_STREQ(schema.children[1]->format, "U");
    EXPECT_EQ(schema.children[1]->flags, ARROW_FLAG_NULLABLE);
    // Each call hands over a schema of its own, which must be released before the next round asks
    // for another.
    schema.release(&schema);
    EXPECT_EQ(schema.release, nullptr);
  }
  ArrowArray batch{};
  ASSERT_EQ(s.get_next(&s, &batch), 0);
  ASSERT_NE(batch.release, nullptr);
  EXPECT_EQ(batch.length, 2);
  ASSERT_EQ(batch.n_children, 2);
  // A consumer moves child 0 out: the batch must not release it again.
  ArrowArray moved = *batch.children[0];
  // A null release marks the child as moved. The parent's release must then skip it, and moved
  // stays readable until it is released itself.
  batch.children[0]->release = nullptr;
  batch.release(&batch);
  EXPECT_EQ(static_cast<const double*>(moved.buffers[1])[1], 2.0);
  moved.release(&moved);
  ArrowArray end{};
  // The end of a stream is a successful call that leaves release null, not an error code.
  ASSERT_EQ(s.get_next(&s, &end), 0);
  EXPECT_EQ(end.release, nullptr);
  EXPECT_EQ(s.get_last_error(&s), nullptr);
  s.release(&s);
  EXPECT_EQ(s.release, nullptr);
}

TEST(ArrowExport, StreamRefusals) {
  const std::vector<std::string> none;
  try {
    (void)arrow::export_stream(none, {});
    FAIL();
  } catch (const arrow::ArrowError& e) {
    EXPECT_STREQ(e.what(), "Invalid argument error: must either specify a row count or at least one column");
  }
  // The length is given because a plain literal would end at the zero byte, which a C string name
  // cannot carry.
  const std::vector<std::string> nul{std::string("a\0b", 3)};
  std::vector<arrow::ArrayData> cols;
  cols.push_back(arrow::column_to_arrow(Column::f64({1.0})));
  EXPECT_THROW((void)arrow::export_stream(nul, std::move(cols)), arrow::ArrowError);
}

TEST(ArrowExport, TypeSchemaHasNoNameAndNoFlags) {
  ArrowSchema s = arrow::export_type("tsn:");
  EXPECT_STREQ(s.format, "tsn:");
  EXPECT_EQ(s.name, nullptr);
  EXPECT_EQ(s.flags, 0);
  EXPECT_EQ(s.n_children, 0);
  s.release(&s);
}

TEST(Dlpack, ZeroCopyAndCopyForms) {
  const Column c = Column::f64({1.0, kNaN});
  DLManagedTensorVersioned* lent = arrow::dlpack_versioned(c, false);
  // The lent tensor points at the column's memory and is flagged read-only; the copy below has its
  // own and is flagged as copied. NaN passes as an ordinary value.
  EXPECT_EQ(lent->dl_tensor.data, c.get_if<core::F64Col>()->values.data());
  EXPECT_EQ(lent->flags, DLPACK_FLAG_BITMASK_READ_ONLY);
  EXPECT_EQ(lent->version.major, 1u);
  EXPECT_EQ(lent->dl_tensor.shape[0], 2);
  EXPECT_EQ(lent->dl_tensor.dtype.code, kDLFloat);
  lent->deleter(lent);
  DLManagedTensorVersioned* copied = arrow::dlpack_versioned(c, true);
  EXPECT_NE(copied->dl_tensor.data, c.get_if<core::F64Col>()->values.data());
  EXPECT_EQ(copied->flags, DLPACK_FLAG_BITMASK_IS_COPIED);
  copied->deleter(copied);
  // The column is a temporary that is gone after this statement, so the tensor itself must keep
  // the values alive.
  DLManagedTensor* legacy = arrow::dlpack_legacy(Column::i32({1, 2}));
  EXPECT_EQ(legacy->dl_tensor.dtype.bits, 32);
  EXPECT_EQ(static_cast<const std::int32_t*>(legacy->dl_tensor.data)[1], 2);
  legacy->deleter(legacy);
  DLManagedTensor* empty = arrow::dlpack_legacy(Column::f64({}));
  // An empty tensor has a null data pointer, unlike the value buffers of an empty Arrow export.
  EXPECT_EQ(empty->dl_tensor.data, nullptr);
  EXPECT_EQ(empty->dl_tensor.shape[0], 0);
  empty->deleter(empty);
  arrow::dlpack_deleter(nullptr);
  arrow::dlpack_deleter_versioned(nullptr);
}

TEST(Dlpack, Refusals) {
  // DLPack has no validity bitmap, so an integer column with a missing row cannot show it and is
  // refused.
  EXPECT_THROW(arrow::dlpack_legacy(Column::i64_with({1, 2}, valid({1, 0}))), arrow::DlpackRefusal);
  try {
    arrow::dlpack_versioned(Column::datetime({1}), false);
    FAIL();
  } catch (const arrow::DlpackRefusal& e) {
    EXPECT_STREQ(e.what(), "cannot export a datetime64[ns] column via DLPack (only numeric / bool dtypes are supported)");
  }
}

}  // namespace
