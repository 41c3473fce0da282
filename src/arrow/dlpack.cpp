/*
 * Exports a column as a one-dimensional CPU tensor. take_column picks the element type and either
 * copies the values or pins the column's buffer; the export function moves the resulting owner
 * into a heap Manager, and fill_tensor points the tensor at the data and at the Manager's shape.
 * The consumer ends the export by calling the deleter, which frees the Manager and then the
 * tensor.
 */
#include "arrow/dlpack.h"

#include <type_traits>
#include <vector>

#include "core/dtype.h"

namespace pelmo::arrow {

namespace {

// data points into memory that owner keeps alive, so the two must travel together.
struct Taken {
  void* data = nullptr;
  DLDataType dtype{};
  std::shared_ptr<const void> owner;
  std::int64_t length = 0;
};

template <class T>
Taken take(const core::Buffer<T>& values, DLDataType dtype, bool copy) {
  Taken t;
  t.dtype = dtype;
  t.length = static_cast<std::int64_t>(values.size());
  if (copy) {
    auto vec = std::make_shared<std::vector<T>>(values.begin(), values.end());
    // Read before vec is moved; moving the shared_ptr leaves the elements in place. An empty
    // column gives a null pointer.
    t.data = vec->empty() ? nullptr : vec->data();
    t.owner = std::move(vec);
  } else {
    auto pinned = values.pin();
    // DLPack has no const data pointer, hence the cast; dlpack_versioned sets the read-only flag
    // on such shared memory.
    t.data = pinned.values.empty() ? nullptr : const_cast<T*>(pinned.values.data());
    t.owner = std::move(pinned.owner);
  }
  return t;
}

[[noreturn]] void refuse_missing() {
  throw DlpackRefusal(
      "cannot export a column with missing values via DLPack (DLPack has no null mask) \u2014 fill the NA first");
}

Taken take_column(const core::Column& column, bool copy) {
  return column.visit([&](const auto& c) -> Taken {
    using C = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<C, core::F64Col>) {
      return take(c.values, DLDataType{kDLFloat, 64, 1}, copy);
    } else if constexpr (std::is_same_v<C, core::F32Col>) {
      return take(c.values, DLDataType{kDLFloat, 32, 1}, copy);
    } else if constexpr (std::is_same_v<C, core::BoolCol> || std::is_same_v<C, core::I64Col> ||
                         std::is_same_v<C, core::I32Col>) {
      // Tested before any values are taken, as an integer or bool buffer alone cannot show which
      // rows are missing. The floating types skip this test.
      if (column.null_count() != 0) refuse_missing();
      if constexpr (std::is_same_v<C, core::BoolCol>) return take(c.values, DLDataType{kDLBool, 8, 1}, copy);
      if constexpr (std::is_same_v<C, core::I64Col>) return take(c.values, DLDataType{kDLInt, 64, 1}, copy);
      if constexpr (std::is_same_v<C, core::I32Col>) return take(c.values, DLDataType{kDLInt, 32, 1}, copy);
    } else {
      throw DlpackRefusal("cannot export a " + std::string(core::dtype_name(column.dtype())) +
                          " column via DLPack (only numeric / bool dtypes are supported)");
    }
  });
}

void fill_tensor(DLTensor& t, Taken& taken, Manager& m) {
  m.shape[0] = taken.length;
  t.data = taken.data;
  t.device = DLDevice{kDLCPU, 0};
  t.ndim = 1;
  t.dtype = taken.dtype;
  // Points into the Manager, which must therefore stay at its heap address as long as the tensor
  // lives.
  t.shape = m.shape;
  t.strides = nullptr;
  t.byte_offset = 0;
}

}  // namespace

DLManagedTensorVersioned* dlpack_versioned(const core::Column& column, bool copy) {
  Taken taken = take_column(column, copy);
  auto manager = std::make_unique<Manager>();
  manager->owner = std::move(taken.owner);
  auto tensor = std::make_unique<DLManagedTensorVersioned>();
  tensor->version = DLPackVersion{1, 0};
  fill_tensor(tensor->dl_tensor, taken, *manager);
  tensor->flags = copy ? DLPACK_FLAG_BITMASK_IS_COPIED : DLPACK_FLAG_BITMASK_READ_ONLY;
  tensor->deleter = &dlpack_deleter_versioned;
  // Both unique_ptrs hold their objects until the tensor is filled, so an exception on the way
  // frees them; the two releases come last and cannot throw.
  tensor->manager_ctx = manager.release();
  return tensor.release();
}

DLManagedTensor* dlpack_legacy(const core::Column& column) {
  // Always a copy: DLManagedTensor has no flags field to say that shared memory is read-only.
  Taken taken = take_column(column, true);
  auto manager = std::make_unique<Manager>();
  manager->owner = std::move(taken.owner);
  auto tensor = std::make_unique<DLManagedTensor>();
  fill_tensor(tensor->dl_tensor, taken, *manager);
  tensor->deleter = &dlpack_deleter;
  tensor->manager_ctx = manager.release();
  return tensor.release();
}

extern "C" void dlpack_deleter_versioned(DLManagedTensorVersioned* tensor) {
  if (tensor == nullptr) return;
  // The Manager is reached through the tensor, so it has to go first.
  delete static_cast<Manager*>(tensor->manager_ctx);
  delete tensor;
}

extern "C" void dlpack_deleter(DLManagedTensor* tensor) {
  if (tensor == nullptr) return;
  delete static_cast<Manager*>(tensor->manager_ctx);
  delete tensor;
}

}  // namespace pelmo::arrow
