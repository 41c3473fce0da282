#pragma once
// The frame-wide helpers that take Python operands: comparison with a frame
// or a scalar, and where / mask. The frame methods wrap their results.

#include <pybind11/pybind11.h>

#include "core/column/ops.h"
#include "python/frame.h"

namespace pelmo::python {

namespace py = pybind11;

// `self op other` for op Eq or Ne: against a readable frame column by column,
// else against other as a scalar typed for each column. Borrows self (and a
// frame operand) shared; applies the stale guard to self only.
PyDataFrame frame_compare(py::handle self, py::handle other, core::CompareOp op);

// where (keep) / mask (!keep) of the visible rows of `self` under `cond`
// (its physical rows). `other` is the fill: null, None or a missing-like
// value make replaced cells missing. The caller holds both frames shared.
PyDataFrame where_mask(const PyDataFrame& self, const PyDataFrame& cond, py::handle other, bool keep);

}  // namespace pelmo::python
