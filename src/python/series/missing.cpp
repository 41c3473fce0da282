// Series missing values, selection and conversion: isna, notna, dropna,
// fillna, ffill, bfill, where, mask, between, astype, round and shift.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/column/cast.h"
#include "core/column/missing.h"
#include "core/column/to_datetime.h"
#include "core/column/transform.h"
#include "core/error.h"
#include "core/tz.h"
#include "python/convert/coerce.h"
#include "python/frame/frame_index.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/series/series.h"
#include "python/series/series_support.h"
#include "python/series/transform.h"
#include "stream/ops.h"

namespace pelmo::python {

namespace {

using core::Column;
using core::DType;

// Runs body(series) under a shared borrow of the receiver; a column result
// becomes a new series of the receiver's name and index, a series result is
// wrapped as it is.
template <class Body>
PyObject* method(PyObject* self, Body&& body) {
  // Everything that can throw, argument parsing in the bodies included, sits inside `guarded`,
  // because a C++ exception must not unwind into the interpreter's C frames.
  return guarded([&]() -> PyObject* {
    const PySeries& s = series_of(self);
    SharedBorrow borrow(s);
    auto out = body(s);
    // The choice is made at compile time from the body's return type. The Column branch reuses the
    // receiver's index, so such a body must keep the row count and order; a body that drops rows
    // has to return a series carrying its own index.
    if constexpr (std::is_same_v<decltype(out), Column>)
      return make_series(PySeries{std::move(out), s.name, s.index}).release().ptr();
    else
      return make_series(std::move(out)).release().ptr();
  });
}

template <bool Missing>
PyObject* m_isna(PyObject* self, PyObject*) {
  // `Missing` is the state that is flagged true, so one pass serves both methods: for [1, NaN],
  // isna gives [false, true] and notna [true, false].
  return method(self, [](const PySeries& s) { return Column::bool_(stream::frame_ops::missing_flags(s.column, Missing)); });
}

PyObject* m_dropna(PyObject* self, PyObject*) {
  // The mask is true at the present rows. The filter takes the whole series, not just the column,
  // so labels go with their values: values [1, NaN, 3] labelled a, b, c leave [1, 3] labelled a,
  // c.
  return method(self, [](const PySeries& s) { return series_support::filter_rows(s, core::present_mask(s.column)); });
}

// A scalar fill typed for a float column of dtype `own`, as one float.
double fill_scalar(py::handle value, DType own) {
  // The scalar is typed by building a one-row fill column for dtype `own` and reading it back as
  // float64. Element 0 exists because one row is asked for.
  const series_support::FillColumn one = series_support::scalar_fill_col(value, own, 1);
  return one.column.to_f64_vec()[0];
}

template <bool Forward>
PyObject* m_fill_dir(PyObject* self, PyObject*) {
  // `Forward` selects ffill. A gap with no present value on the source side stays missing: [NaN,
  // 1, NaN] becomes [NaN, 1, 1] forward and [1, 1, NaN] backward.
  return method(self, [](const PySeries& s) { return core::fill_dir(s.column, Forward); });
}

PyObject* m_fillna(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](const PySeries& s) {
    PyObject* a[2];
    // The 1 is the number of required arguments. `a` is not initialised here, so the null tests
    // below depend on the binding storing null for an omitted argument.
    bind_args("fillna", {"value", "limit"}, 1, args, nargs, kwnames, a);
    std::optional<std::uint64_t> limit;
    // An omitted limit and an explicit None both leave `limit` empty, meaning unlimited. That
    // differs from 0, which is passed on as a real limit.
    if (a[1] != nullptr && a[1] != Py_None) {
      const std::int64_t n = i64_arg(a[1], "fillna", "limit");
      // This has to come before the cast: -1 as an unsigned 64-bit number would be
      // 18446744073709551615, in effect no limit at all.
      if (n < 0) raise_error(PyExc_ValueError, "limit must be >= 0");
      limit = static_cast<std::uint64_t>(n);
    }
    const DType own = s.column.dtype();
    // A Series or an NA-like value takes the general path below, since neither can be reduced to
    // the one float that the fast path needs.
    if ((own == DType::F64 || own == DType::F32) && !is_series(a[0]) && !frame_index::is_na_like_py(a[0])) {
      // A scalar fill of a float series keeps its dtype: one pass, typed once.
      if (s.column.null_count() == 0) return PySeries{s.column, s.name, s.index};
      return PySeries{core::fill_float(s.column, fill_scalar(a[0], own), limit), s.name, s.index};
    }
    // The flags mark the rows that keep their own value: the present ones, and the missing ones
    // past the limit. With [NaN, 1, NaN] and limit 1 they are [false, true, true], so only the
    // first row takes the fill. The dtype of the result is settled by the selection, not here.
    return PySeries::select_with(s, core::fill_keep_flags(s.column, limit), a[0]);
  });
}

template <bool Invert>
PyObject* m_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const char* name = Invert ? "mask" : "where";
  return method(self, [&](const PySeries& s) {
    PyObject* a[2];
    bind_args(name, {"cond", "other"}, 1, args, nargs, kwnames, a);
    // Only a Series is accepted as the condition; a list or a NumPy array of bools is refused. The
    // Python error must be set before `error_already_set` is constructed, as the exception picks
    // up the pending error.
    if (!is_series(a[0])) {
      PyErr_Format(PyExc_TypeError, "%s() argument 'cond' must be Series, not %s", name, Py_TYPE(a[0])->tp_name);
      throw py::error_already_set();
    }
    const PySeries& cond = series_of(a[0]);
    // The condition is read during the selection, so it is borrowed as well. It may be the
    // receiver itself, in which case two shared borrows of one series are held together.
    SharedBorrow held(cond);
    // An explicit None is folded into null, the same as an omitted `other`, and both mean a
    // missing value. For values [1, 2] and cond [true, false], where gives [1, missing] and mask
    // gives [missing, 2].
    return PySeries::select_where(s, cond.column, a[1] == Py_None ? nullptr : a[1], Invert);
  });
}

PyObject* m_between(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](const PySeries& s) {
    PyObject* a[3];
    bind_args("between", {"left", "right", "inclusive"}, 2, args, nargs, kwnames, a);
    // Both bounds are read as doubles whatever the column's dtype is.
    const double left = f64_arg(a[0], "between", "left");
    const double right = f64_arg(a[1], "between", "right");
    // On [1, 2, 3] with bounds 1 and 3, "both" gives [true, true, true] and "left" gives [true,
    // true, false]. The word is handed on as it is, with no check at this point.
    const std::string_view inclusive = a[2] == nullptr ? "both" : str_arg(a[2], "between", "inclusive");
    return core::between(s.column, left, right, inclusive);
  });
}

PyObject* m_astype(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](const PySeries& s) {
    PyObject* a[1];
    bind_args("astype", {"dtype"}, 1, args, nargs, kwnames, a);
    const std::string_view name = str_arg(a[0], "astype", "dtype");
    // Datetime names are tried first because they carry a unit, which `parse_dtype` would have no
    // way to return beside the dtype. Other names fall through to the plain cast.
    if (const auto unit = coerce::datetime_unit_of(name)) {
      switch (s.column.dtype()) {
        case DType::Datetime:
          // A datetime column is returned unchanged; the unit in the name plays no part here.
          return s.column;
        case DType::Str:
          // Text is parsed with UTC as the time zone argument, and the unit is again not used.
          return core::to_datetime_tz(s.column, core::Tz::utc());
        default:
          // Only here does the unit count: the number 1 becomes one second after the epoch under
          // 'datetime64[s]' but one millisecond after it under 'datetime64[ms]'.
          return core::epoch_to_datetime(s.column, *unit);
      }
    }
    return core::cast(s.column, coerce::parse_dtype(name));
  });
}

PyObject* m_round(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](const PySeries& s) {
    PyObject* a[1];
    bind_args("round", {"decimals"}, 0, args, nargs, kwnames, a);
    // Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
    return core::round(s.column, a[0] == nullptr ? 0 : i32_arg(a[0], "round", "decimals"));
  });
}

PyObject* m_shift(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](const PySeries& s) {
    PyObject* a[1];
    bind_args("shift", {"n"}, 0, args, nargs, kwnames, a);
    // The result is a column, so the labels stay in place while the values move: [1, 2, 3] becomes
    // [missing, 1, 2] for the default of 1 and [2, 3, missing] for -1.
    return core::shift(s.column, a[0] == nullptr ? 1 : i64_arg(a[0], "shift", "n"));
  });
}

constexpr auto fast = [](const char* name, auto* f, const char* doc) {
  return series_transform::fast_method(name, f, doc);
};
constexpr auto plain = series_transform::noargs_method;

// `plain` entries take handlers with the two-parameter signature and `fast` entries those that
// receive an argument array and keyword names. Giving an existing handler parameters therefore
// means changing its wrapper here as well as its signature.
std::array<PyMethodDef, 12> methods{
    plain("isna", m_isna<true>,
          "isna($self)\n--\n\n"
          "bool: True where the value is missing (NaN, NaT or NA)."),
    plain("notna", m_isna<false>,
          "notna($self)\n--\n\n"
          "bool: True where the value is present."),
    plain("dropna", m_dropna,
          "dropna($self)\n--\n\n"
          "The present values with their labels (a range index becomes the kept\n"
          "positions)."),
    fast("fillna", m_fillna,
         "fillna($self, value, limit=None)\n--\n\n"
         "Missing values replaced by ``value`` (a scalar or a Series on the same\n"
         "index); with ``limit``, only the first ``limit`` missing values from the\n"
         "top. An integral fill keeps an integer series integer."),
    plain("ffill", m_fill_dir<true>,
          "ffill($self)\n--\n\n"
          "Missing values replaced by the nearest present value above them."),
    plain("bfill", m_fill_dir<false>,
          "bfill($self)\n--\n\n"
          "Missing values replaced by the nearest present value below them."),
    fast("where", m_where<false>,
         "where($self, cond, other=None)\n--\n\n"
         "The values where the bool Series ``cond`` is True, ``other`` (missing by\n"
         "default) elsewhere."),
    fast("mask", m_where<true>,
         "mask($self, cond, other=None)\n--\n\n"
         "The values where the bool Series ``cond`` is False, ``other`` (missing by\n"
         "default) elsewhere."),
    fast("between", m_between,
         "between($self, left, right, inclusive=\"both\")\n--\n\n"
         "bool: whether each value lies between ``left`` and ``right`` (ends by\n"
         "``inclusive``: 'both', 'left', 'right', 'neither'); missing is False."),
    fast("astype", m_astype,
         "astype($self, dtype)\n--\n\n"
         "The values converted to ``dtype`` (a name such as 'int64', 'str' or\n"
         "'datetime64[s]', numbers being read as epoch counts in that unit)."),
    fast("round", m_round,
         "round($self, decimals=0)\n--\n\n"
         "Values rounded to ``decimals`` places, halves to even (integers only for\n"
         "negative ``decimals``; bool unchanged)."),
    fast("shift", m_shift,
         "shift($self, n=1)\n--\n\n"
         "Values moved n rows down (n < 0: up); vacated rows are missing."),
};

void missing_block(py::class_<PySeries>& cls) { add_methods(cls, methods); }

// Registration is a side effect of initialising this constant, which is why nothing reads its
// value here.
const bool block_added = ClassBlocks<py::class_<PySeries>>::add(&missing_block, 31);

}  // namespace

}  // namespace pelmo::python
