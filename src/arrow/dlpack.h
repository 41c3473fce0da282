#pragma once
// DLPack tensors of a column's values. A zero-copy export lends the column's
// own memory (pinned, so the core's copy-on-write copies before any later
// write); a copy export holds a new vector. The Manager behind a tensor
// holds only the memory's owner and its shape: the deleters touch no Python
// object and may run on any thread.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "arrow/abi.h"
#include "core/column.h"

namespace pelmo::arrow {

// A column DLPack cannot carry: its text is the refusal users see.
class DlpackRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The manager_ctx of one export.
struct Manager {
  std::shared_ptr<const void> owner;
  std::int64_t shape[1] = {0};
};

// Throws DlpackRefusal for a bool or integer column with missing cells and
// for str and datetime columns. `copy`: an independent copy; else the
// column's own memory.
DLManagedTensorVersioned* dlpack_versioned(const core::Column& column, bool copy);
DLManagedTensor* dlpack_legacy(const core::Column& column);

extern "C" void dlpack_deleter_versioned(DLManagedTensorVersioned* tensor);
extern "C" void dlpack_deleter(DLManagedTensor* tensor);

}  // namespace pelmo::arrow
