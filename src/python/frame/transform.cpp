// DataFrame element-wise transforms: abs, clip, diff, shift, isin, rank, the
// running sums, products and extremes, replace, interpolate and round, each
// run column by column over the visible rows by map_cols.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/column/elementwise.h"
#include "core/column/transform.h"
#include "core/error.h"
#include "python/convert/to_column.h"
#include "python/frame/class.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/series/transform.h"

namespace pelmo::python {

namespace {

namespace st = series_transform;
using core::Column;
using core::DType;

// The frame of `step` run on every visible column (stale guard first).
template <class Step>
PyObject* mapped(const PyDataFrame& f, Step&& step) {
  // The methods below all end in this call: map_cols builds the new frame from the columns the
  // step returns, and release passes the one reference to the interpreter.
  return make_frame(f.map_cols(std::forward<Step>(step))).release().ptr();
}

// The kernel is a template argument, so each use in the table below becomes a separate function
// with the signature the interpreter expects of a method without arguments.
template <Column (*Kernel)(const Column&)>
PyObject* m_plain(PyObject* self, PyObject*) {
  return with_frame(self, [](const PyDataFrame& f) { return mapped(f, [](const Column& c) { return Kernel(c); }); });
}

PyObject* m_clip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_frame(self, [&](const PyDataFrame& f) {
    // The bounds are read once, before the first column; the step refers to them by reference, so
    // they must live until mapped returns.
    const st::ClipBounds b = st::clip_bounds(args, nargs, kwnames);
    return mapped(f, [&](const Column& c) { return core::clip(c, b.lower, b.upper); });
  });
}

// diff and shift: a signed 64-bit count n (default 1).
template <Column (*Kernel)(const Column&, std::int64_t)>
PyObject* m_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One body serves both methods, and the name passed to the argument readers is found by
  // comparing the kernel's address. Anything but core::diff is named "shift", so a third kernel
  // would need a case of its own here.
  const char* name = Kernel == &core::diff ? "diff" : "shift";
  return with_frame(self, [&](const PyDataFrame& f) {
    PyObject* a[1];
    bind_args(name, {"n"}, 0, args, nargs, kwnames, a);
    // A null slot means n was left out; an explicit None is not null and goes on to i64_arg. With
    // the default, the cells 3, 5, 9 give differences 2 and 4 from the second row on, while shift
    // moves them one row down. For shift, n = -1 moves them up and leaves the last row missing.
    const std::int64_t n = a[0] == nullptr ? 1 : i64_arg(a[0], name, "n");
    return mapped(f, [n](const Column& c) { return Kernel(c, n); });
  });
}

PyObject* m_rank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_frame(self, [&](const PyDataFrame& f) {
    const st::RankArgs r = st::rank_args(args, nargs, kwnames);
    // The texts are checked at each column, so a frame without columns
    // checks neither.
    return mapped(f, [&](const Column& c) { return st::rank(c, r); });
  });
}

PyObject* m_isin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_frame(self, [&](const PyDataFrame& f) {
    PyObject* a[1];
    bind_args("isin", {"values"}, 1, args, nargs, kwnames, a);
    // `values` is converted once, at the first column.
    std::optional<core::CellKeySet> keys;
    // The step fills keys on its first run and later runs reuse it. A frame with no visible
    // columns never converts `values`, so a value that cannot be converted raises nothing there.
    // An error from the conversion is not caught here, unlike in m_replace.
    return mapped(f, [&](const Column& c) {
      if (!keys) keys.emplace(coerce::pyany_to_column(a[0]));
      return core::isin(c, *keys);
    });
  });
}

PyObject* m_replace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_frame(self, [&](const PyDataFrame& f) {
    PyObject* a[2];
    bind_args("replace", {"to_replace", "value"}, 2, args, nargs, kwnames, a);
    // A column the replacement fails for is kept as it is. Only a refusal
    // of the values is dropped (the label reader's KeyError too): running out
    // of memory, an interrupt, an exit request or a hook's own error still
    // ends the call.
    return mapped(f, [&](const Column& c) -> Column {
      // The try is inside the step, so each column succeeds or fails alone: if the first of two
      // columns takes the replacement and the second refuses it, the result holds the first
      // changed and the second as it was.
      try {
        return st::replace(c, a[0], a[1]);
      } catch (const PelmoError&) {
        return c;
      } catch (py::error_already_set& e) {
        // An interpreter error can be of any Python type, so it is sorted here: is_refusal is
        // given KeyError as an extra type, and whatever it turns down is rethrown unchanged.
        if (!is_refusal(e, {PyExc_KeyError})) throw;
        return c;  // the caught error is discarded with `e`
      } catch (const py::builtin_exception&) {
        // pybind11's own C++ exceptions, such as py::value_error, do not derive from
        // error_already_set, so they need this separate catch.
        return c;
      }
    });
  });
}

PyObject* m_round(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_frame(self, [&](const PyDataFrame& f) {
    PyObject* a[1];
    bind_args("round", {"decimals"}, 0, args, nargs, kwnames, a);
    const std::int32_t decimals = a[0] == nullptr ? 0 : i32_arg(a[0], "round", "decimals");
    return mapped(f, [decimals](const Column& c) {
      // The type is tested before the kernel so that a frame of mixed columns goes through whole:
      // the other types come back unchanged whatever `decimals` is. Halves go to even, so with
      // decimals = -1 the integers 25 and 35 become 20 and 40.
      switch (c.dtype()) {
        case DType::F64:
        case DType::F32:
        case DType::I64:
        case DType::I32:
          return core::round(c, decimals);
        default:
          return c;  // bool, str and datetime are copied
      }
    });
  });
}

constexpr auto fast = [](const char* name, auto* f, const char* doc) { return st::fast_method(name, f, doc); };
constexpr auto plain = st::noargs_method;

// The size is written out and must match the entries: one too small does not compile, one too
// large leaves a zeroed entry with a null name at the end.
std::array<PyMethodDef, 13> methods{
    plain("abs", m_plain<core::abs>,
          "abs($self)\n--\n\n"
          "Absolute values of every column (see ``Series.abs``); a str or datetime\n"
          "column is refused. Returns a new DataFrame of the visible rows."),
    fast("clip", m_clip,
         "clip($self, lower=None, upper=None)\n--\n\n"
         "Every column limited to [lower, upper] (see ``Series.clip``). Returns a\n"
         "new DataFrame of the visible rows."),
    fast("diff", m_count<core::diff>,
         "diff($self, n=1)\n--\n\n"
         "x[i] - x[i - n] column by column (see ``Series.diff``). Returns a new\n"
         "DataFrame of the visible rows."),
    fast("shift", m_count<core::shift>,
         "shift($self, n=1)\n--\n\n"
         "Every column moved n rows down (n < 0: up); vacated rows are missing.\n"
         "Returns a new DataFrame of the visible rows."),
    fast("isin", m_isin,
         "isin($self, values)\n--\n\n"
         "bool per cell: whether it is among ``values`` (see ``Series.isin``).\n"
         "Returns a new DataFrame of the visible rows."),
    fast("rank", m_rank,
         "rank($self, method=\"average\", ascending=True, pct=False, na_option=\"keep\")\n--\n\n"
         "float64 ranks of every column (see ``Series.rank``). Returns a new\n"
         "DataFrame of the visible rows."),
    plain("cummax", m_plain<core::cummax>,
          "cummax($self)\n--\n\n"
          "Running maximum of every column. Returns a new DataFrame of the visible rows."),
    plain("cummin", m_plain<core::cummin>,
          "cummin($self)\n--\n\n"
          "Running minimum of every column. Returns a new DataFrame of the visible rows."),
    plain("cumsum", m_plain<core::cumsum>,
          "cumsum($self)\n--\n\n"
          "Running sum of every column (see ``Series.cumsum``). Returns a new\n"
          "DataFrame of the visible rows."),
    plain("cumprod", m_plain<core::cumprod>,
          "cumprod($self)\n--\n\n"
          "Running product of every column (see ``Series.cumprod``). Returns a new\n"
          "DataFrame of the visible rows."),
    fast("replace", m_replace,
         "replace($self, to_replace, value)\n--\n\n"
         "Cells equal to ``to_replace`` set to ``value`` (see ``Series.replace``);\n"
         "a column that cannot take the replacement is kept as it is. Returns a\n"
         "new DataFrame of the visible rows."),
    plain("interpolate", m_plain<core::interpolate>,
          "interpolate($self)\n--\n\n"
          "Every column as float64 with inner gaps filled linearly (see\n"
          "``Series.interpolate``). Returns a new DataFrame of the visible rows."),
    fast("round", m_round,
         "round($self, decimals=0)\n--\n\n"
         "Numeric columns rounded to ``decimals`` places, halves to even (integers\n"
         "only for negative ``decimals``); bool, str and datetime columns copied.\n"
         "Returns a new DataFrame of the visible rows."),
};

void transform_block(FrameClass& cls) { add_methods(cls, methods); }

// This initialiser runs with the static objects and hands the block to FrameBlocks; nothing else
// in the file refers to transform_block.
const bool block_added = FrameBlocks::add(&transform_block, 50);

}  // namespace

}  // namespace pelmo::python
