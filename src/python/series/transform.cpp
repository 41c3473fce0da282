// Series element-wise transforms: abs, clip, diff, the running sums,
// products and extremes, interpolate, rank, isin and replace.

#include "python/series/transform.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "python/convert/to_column.h"
#include "python/frame/frame_index.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/series/series.h"
#include "python/series/series_support.h"

namespace pelmo::python {

namespace series_transform {

// Converts both bounds before comparing them, so a value of the wrong type in either one is
// reported ahead of a wrong ordering.
ClipBounds clip_bounds(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  bind_args("clip", {"lower", "upper"}, 0, args, nargs, kwnames, a);
  auto bound = [](PyObject* obj, const char* parameter) -> std::optional<double> {
    // A null slot is a parameter the caller did not pass, and None is read the same way.
    // clip(upper=5) therefore yields an empty lower and 5.0 as upper.
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    return f64_arg(obj, "clip", parameter);
  };
  // Braced initialisers run left to right, so lower is converted first and its error wins when
  // both are bad.
  ClipBounds b{bound(a[0], "lower"), bound(a[1], "upper")};
  core::check_clip_bounds(b.lower, b.upper);
  return b;
}

// The defaults live in RankArgs, and a slot is written over them when it was passed. The two texts
// are held as views that own nothing, so the result is for use within the call that supplied the
// arguments.
RankArgs rank_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  bind_args("rank", {"method", "ascending", "pct", "na_option"}, 0, args, nargs, kwnames, a);
  RankArgs r;
  // Unlike in clip, None is no synonym for an omitted argument here: it goes to str_arg like any
  // other object.
  if (a[0] != nullptr) r.method = str_arg(a[0], "rank", "method");
  if (a[1] != nullptr) r.ascending = bool_arg(a[1], "rank", "ascending");
  if (a[2] != nullptr) r.pct = bool_arg(a[2], "rank", "pct");
  if (a[3] != nullptr) r.na_option = str_arg(a[3], "rank", "na_option");
  return r;
}

core::Column rank(const core::Column& column, const RankArgs& a) {
  // Parsed in its own statement because C++ leaves the order of function arguments open. Moved
  // into the call below, either bad text could be the one reported when both method and na_option
  // are wrong.
  const core::NaOption na = core::parse_na_option(a.na_option);
  return core::rank_rows(column, core::parse_rank_method(a.method), a.ascending, a.pct, na);
}

// The two scalars are typed by different rules, one for comparing and one for storing, so they
// must not share a conversion. The kernel receives both as columns.
core::Column replace(const core::Column& column, py::handle to_replace, py::handle value) {
  const core::DType d = column.dtype();
  // One row is enough, as a single scalar is compared with every cell. It is converted before
  // value, so its error comes first.
  const core::Column target = series_support::cmp_scalar_col(to_replace, d, 1);
  const core::Column typed = frame_index::scalar_to_column(value, d);
  return core::replace(column, target, typed);
}

}  // namespace series_transform

namespace {

namespace st = series_transform;

// Runs body(series, args...) under a shared borrow of the receiver; the
// result column becomes a new series of the receiver's name and index.
template <class Body>
PyObject* transform(PyObject* self, Body&& body) {
  // Everything that can throw stays inside guarded, because a C++ exception must not unwind
  // through the interpreter's C frames.
  return guarded([&]() -> PyObject* {
    const PySeries& s = series_of(self);
    // Taken before body runs, so it covers argument conversion, which may execute Python code, as
    // well as the kernel's reading of s.column. It ends after the new series has been built from
    // s.name and s.index.
    SharedBorrow borrow(s);
    core::Column out = body(s.column);
    // release() gives the new reference to the interpreter. Without it the temporary would drop
    // that reference and the returned pointer would dangle.
    return make_series(PySeries{std::move(out), s.name, s.index}).release().ptr();
  });
}

// The kernel is a template argument, not a captured value, so each instantiation is a plain
// function whose address fits a method table. The unnamed parameter is the unused argument slot of
// a METH_NOARGS call.
template <core::Column (*Kernel)(const core::Column&)>
PyObject* m_plain(PyObject* self, PyObject*) {
  return transform(self, [](const core::Column& c) { return Kernel(c); });
}

PyObject* m_clip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return transform(self, [&](const core::Column& c) {
    // Arguments are parsed inside the body so that their errors also pass through guarded.
    const st::ClipBounds b = st::clip_bounds(args, nargs, kwnames);
    return core::clip(c, b.lower, b.upper);
  });
}

PyObject* m_diff(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return transform(self, [&](const core::Column& c) {
    PyObject* a[1];
    bind_args("diff", {"n"}, 0, args, nargs, kwnames, a);
    // Omitting n means 1: [3, 5, 9] gives [missing, 2, 4]. With n = -1 the same cells give [-2,
    // -4, missing].
    return core::diff(c, a[0] == nullptr ? 1 : i64_arg(a[0], "diff", "n"));
  });
}

PyObject* m_rank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // All four arguments are converted before either text is checked, so a wrong type for pct is
  // reported ahead of an unknown method.
  return transform(self, [&](const core::Column& c) { return st::rank(c, st::rank_args(args, nargs, kwnames)); });
}

PyObject* m_isin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return transform(self, [&](const core::Column& c) {
    PyObject* a[1];
    bind_args("isin", {"values"}, 1, args, nargs, kwnames, a);
    // The lookup set is built once per call, and the temporary lives until core::isin has
    // returned. The required count of 1 means a[0] is filled in by this point.
    return core::isin(c, core::CellKeySet(coerce::pyany_to_column(a[0])));
  });
}

PyObject* m_replace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return transform(self, [&](const core::Column& c) {
    PyObject* a[2];
    bind_args("replace", {"to_replace", "value"}, 2, args, nargs, kwnames, a);
    return st::replace(c, a[0], a[1]);
  });
}

// fast_method is a template, so a generic lambda is needed to deduce the function type at each
// use. noargs_method is an ordinary function and can be aliased directly.
constexpr auto fast = [](const char* name, auto* f, const char* doc) { return st::fast_method(name, f, doc); };
constexpr auto plain = st::noargs_method;

// CPython's method descriptors keep pointers to their PyMethodDef entries, so the table needs
// static storage. In each doc, the part up to the "--" line is what CPython exposes as the text
// signature; the rest is the visible help.
std::array<PyMethodDef, 11> methods{
    plain("abs", m_plain<core::abs>,
          "abs($self)\n--\n\n"
          "Absolute values in the same dtype (integers wrap: the most negative\n"
          "value stays itself; bool unchanged). Refuses str and datetime."),
    fast("clip", m_clip,
         "clip($self, lower=None, upper=None)\n--\n\n"
         "Values limited to [lower, upper] (None: no bound; a NaN bound limits\n"
         "nothing). Integer series stay integer when each bound is a whole number\n"
         "within their range, else become float64. Refuses str and datetime."),
    fast("diff", m_diff,
         "diff($self, n=1)\n--\n\n"
         "x[i] - x[i - n] in the same dtype (n < 0: x[i] - x[i + |n|]); rows\n"
         "without a partner are missing. Numeric series only."),
    plain("cumsum", m_plain<core::cumsum>,
          "cumsum($self)\n--\n\n"
          "Running sum over the present values (missing rows stay missing);\n"
          "integers wrap in their width, bool counts into int64."),
    plain("cumprod", m_plain<core::cumprod>,
          "cumprod($self)\n--\n\n"
          "Running product over the present values (missing rows stay missing);\n"
          "integers wrap in their width, bool counts into int64."),
    plain("cummax", m_plain<core::cummax>,
          "cummax($self)\n--\n\n"
          "Running maximum of the present values, any dtype; missing rows stay missing."),
    plain("cummin", m_plain<core::cummin>,
          "cummin($self)\n--\n\n"
          "Running minimum of the present values, any dtype; missing rows stay missing."),
    plain("interpolate", m_plain<core::interpolate>,
          "interpolate($self)\n--\n\n"
          "float64 values with every gap between two present values filled linearly\n"
          "by row position; leading and trailing gaps stay missing."),
    fast("rank", m_rank,
         "rank($self, method=\"average\", ascending=True, pct=False, na_option=\"keep\")\n--\n\n"
         "float64 ranks: ties by ``method`` ('average', 'min', 'max', 'first',\n"
         "'dense'); ``pct`` divides by the count of present values (of groups for\n"
         "'dense'); missing rows NaN, or numbered first ('top') or last ('bottom')."),
    fast("isin", m_isin,
         "isin($self, values)\n--\n\n"
         "bool: whether each value is among ``values`` (a list, array or Series).\n"
         "Cells match by kind and value: 1 never matches 1.0; missing never matches."),
    fast("replace", m_replace,
         "replace($self, to_replace, value)\n--\n\n"
         "Cells equal to the scalar ``to_replace`` (NaN: the missing cells) set to\n"
         "``value``, in the series' dtype."),
};

void transform_block(py::class_<PySeries>& cls) { add_methods(cls, methods); }

// Initialising this constant performs the registration during static initialisation; its value is
// not read here.
const bool block_added = ClassBlocks<py::class_<PySeries>>::add(&transform_block, 30);

}  // namespace

}  // namespace pelmo::python
