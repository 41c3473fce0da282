#pragma once
// The frame-wide helpers that take Python operands: comparison with a frame
// or a scalar, and where / mask. The frame methods wrap their results.

#include <pybind11/pybind11.h>

#include <optional>

#include "core/column/ops.h"
#include "stream/frame.h"
#include "python/frame/record.h"
#include "python/frame/class.h"

namespace pelmo::python {

namespace py = pybind11;

// Takes a shared hold of `obj` in `slot` when it is a frame that can be read
// now; false for any other object and for a frame held for writing.
bool hold_readable_frame(std::optional<FrameShared>& slot, py::handle obj);

// `self op other` for op Eq or Ne: against a readable frame column by column,
// else against other as a scalar typed for each column. Borrows self (and a
// frame operand) shared; applies the stale guard to self only.
PyDataFrame frame_compare(py::handle self, py::handle other, core::CompareOp op);

// where (keep) / mask (!keep) of the visible rows of `self` under `cond`
// (its physical rows). `other` is the fill: null, None or a missing-like
// value make replaced cells missing. The caller holds both frames shared.
PyDataFrame where_mask(const PyDataFrame& self, const PyDataFrame& cond, py::handle other, bool keep);

}  // namespace pelmo::python
