// DataFrame missing values and selection: isna, notna, where, mask, ffill,
// bfill, dropna and fillna over the visible rows.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/column/missing.h"
#include "core/column/transform.h"
#include "core/error.h"
#include "python/frame/class.h"
#include "python/frame/frame_index.h"
#include "python/frame/helpers.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/series/series_support.h"
#include "python/series/transform.h"
#include "stream/ops.h"

namespace pelmo::python {

namespace {

using core::Column;

// One body serves `isna` (`Missing` true) and `notna` (false). The second parameter is the
// argument slot CPython passes to a method without arguments.
template <bool Missing>
PyObject* m_isna(PyObject* self, PyObject*) {
  return with_frame(self, [](const PyDataFrame& f) { return make_frame(f.mask_na(Missing)).release().ptr(); });
}

// `Forward` true is `ffill`, false is `bfill`: a column of 1, missing, 3 becomes 1, 1, 3 forward
// and 1, 3, 3 backward.
template <bool Forward>
PyObject* m_fill_dir(PyObject* self, PyObject*) {
  return with_frame(self, [](const PyDataFrame& f) { return make_frame(f.fill_dir(Forward)).release().ptr(); });
}

template <bool Keep>
PyObject* m_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const char* name = Keep ? "where" : "mask";
  return with_frame(self, [&](const PyDataFrame& f) {
    PyObject* a[2];
    // One argument is required. The array starts uninitialized, so the later null tests rely on
    // `bind_args` writing null for an optional argument that was left out.
    bind_args(name, {"cond", "other"}, 1, args, nargs, kwnames, a);
    // This test has to come before `frame_of`, which is handed the object as a frame.
    if (!is_frame(a[0])) {
      PyErr_Format(PyExc_TypeError, "%s() argument 'cond' must be DataFrame, not %s", name, Py_TYPE(a[0])->tp_name);
      throw py::error_already_set();
    }
    // The condition is a second live frame, so it needs its own borrow for as long as `where_mask`
    // reads it. The borrow is shared, as only reading is done.
    FrameShared cond(frame_of(a[0]));
    // An omitted `other` and an explicit None both become a null pointer, which stands for a
    // missing fill. `Keep` decides which cells survive: with cells 1, 2 and condition True, False,
    // `where` keeps the 1 and `mask` keeps the 2.
    return make_frame(where_mask(f, *cond, a[1] == Py_None ? nullptr : a[1], Keep)).release().ptr();
  });
}

PyObject* m_dropna(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_frame(self, [&](const PyDataFrame& f) {
    PyObject* a[1];
    bind_args("dropna", {"how"}, 0, args, nargs, kwnames, a);
    const std::string_view how = a[0] == nullptr ? "any" : str_arg(a[0], "dropna", "how");
    // The stale check sits between two checks of `how`: a value that is not text is reported
    // before it, an unknown word after it.
    f.require_fresh();
    const bool all = core::parse_dropna_how(how);
    const VisibleFrame v = f.visible_frame();
    // The mask has one flag per visible row, so it must be applied to the same view it was
    // computed from. A row of 1 and missing is dropped under "any" and kept under "all". The two
    // empty optionals leave the result without window and time-frame state.
    PyDataFrame out{std::nullopt, std::nullopt, v->filter(core::dropna_mask(v->columns(), v->height(), all))};
    // The aggregate above does not set `range_origin`, so it is carried over by hand.
    out.range_origin = f.range_origin;
    return make_frame(std::move(out)).release().ptr();
  });
}

PyObject* m_fillna(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_frame(self, [&](const PyDataFrame& f) {
    PyObject* a[2];
    bind_args("fillna", {"value", "limit"}, 1, args, nargs, kwnames, a);
    // An omitted limit and None both mean no limit. Zero is a valid limit that fills no cell.
    std::optional<std::int64_t> limit;
    if (a[1] != nullptr && a[1] != Py_None) limit = i64_arg(a[1], "fillna", "limit");
    f.require_fresh();
    // Negative limits must be refused before the cast to unsigned below: -1 would turn into
    // 18446744073709551615, which is as good as no limit.
    if (limit && *limit < 0) raise_error(PyExc_ValueError, "limit must be >= 0");
    const std::optional<std::uint64_t> budget =
        limit ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*limit)) : std::nullopt;
    const py::handle value = a[0];
    const bool missing_fill = frame_index::is_na_like_py(value);
    const VisibleFrame v = f.visible_frame();
    std::vector<Column> out;
    out.reserve(v->width());
    // Every path through the loop pushes exactly one column, so `out` stays in step with the
    // view's column names. The budget is passed afresh to each column: with a limit of 2, two
    // columns of three missing cells each get two fills and keep one missing.
    for (const Column& c : v->columns()) {
      if (c.null_count() == 0) {
        out.push_back(c);  // nothing to fill: the value is not looked at
        continue;
      }
      if (missing_fill) {
        out.push_back(c);  // missing cells filled with missing values
        continue;
      }
      const core::DType d = c.dtype();
      if (d == core::DType::F64 || d == core::DType::F32) {
        // A float column keeps its dtype whatever the fill: one pass.
        const series_support::FillColumn one = series_support::scalar_fill_col(value, d, 1);
        // A single-row fill column is enough here, since `fill_float` takes the fill as one
        // number.
        out.push_back(core::fill_float(c, one.column.to_f64_vec()[0], budget));
        continue;
      }
      // The fill is typed even when the limit fills nothing: the output
      // dtype never depends on the flags.
      const series_support::FillColumn fill = series_support::scalar_fill_col(value, c.dtype(), c.len());
      const core::RowVec<std::uint8_t> keep = core::fill_keep_flags(c, budget);
      out.push_back(core::select(c, keep, fill.column, frame_ops::where_dtype(c.dtype(), fill.dtype)));
    }
    return make_frame(frame_ops::result_frame(f, *v, std::move(out))).release().ptr();
  });
}

constexpr auto fast = [](const char* name, auto* f, const char* doc) {
  return series_transform::fast_method(name, f, doc);
};
constexpr auto plain = series_transform::noargs_method;

// CPython's method descriptors point to these entries, so the table needs static storage. The
// array size must follow the number of entries: a size too large would leave zeroed entries at the
// end.
std::array<PyMethodDef, 8> methods{
    plain("isna", m_isna<true>,
          "isna($self)\n--\n\n"
          "A bool DataFrame of the visible rows: True where a cell is missing. Runs\n"
          "no stale check: appended padding shows as it is stored."),
    plain("notna", m_isna<false>,
          "notna($self)\n--\n\n"
          "A bool DataFrame of the visible rows: True where a cell is present."),
    fast("where", m_where<true>,
         "where($self, cond, other=None)\n--\n\n"
         "The cells where the bool DataFrame ``cond`` is True, the scalar ``other``\n"
         "(missing by default) elsewhere. ``cond`` has the frame's shape, column\n"
         "names and index."),
    fast("mask", m_where<false>,
         "mask($self, cond, other=None)\n--\n\n"
         "The cells where the bool DataFrame ``cond`` is False, the scalar\n"
         "``other`` (missing by default) elsewhere."),
    plain("ffill", m_fill_dir<true>,
          "ffill($self)\n--\n\n"
          "Missing cells replaced by the nearest present cell above them."),
    plain("bfill", m_fill_dir<false>,
          "bfill($self)\n--\n\n"
          "Missing cells replaced by the nearest present cell below them."),
    fast("dropna", m_dropna,
         "dropna($self, how=\"any\")\n--\n\n"
         "The visible rows without a missing cell (``how='any'``) or with at least\n"
         "one present cell (``how='all'``), with their labels."),
    fast("fillna", m_fillna,
         "fillna($self, value, limit=None)\n--\n\n"
         "Missing cells replaced by the scalar ``value``; with ``limit``, only the\n"
         "first ``limit`` missing cells of each column from the top. An integral\n"
         "fill keeps an integer column integer."),
};

void missing_block(FrameClass& cls) { add_methods(cls, methods); }

// Initializing this constant registers the block, so no other code has to call `missing_block` by
// name.
const bool block_added = FrameBlocks::add(&missing_block, 51);

}  // namespace

}  // namespace pelmo::python
