// The reductions of "Series": sums and products in the column's own kind,
// extremes, moments, order statistics, pair statistics, counts, truth and the
// labels of the extremes. Each reads the receiver (and `other`) and returns
// one Python value, or for describe a short float64 series.

#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/column/distinct.h"
#include "core/column/ops.h"
#include "core/column/reduce.h"
#include "core/dtype.h"
#include "core/error.h"
#include "core/index.h"
#include "core/stats.h"
#include "python/convert/to_python.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/scalar/scalar.h"
#include "python/series/series.h"
#include "python/series/series_support.h"

// `text` may be several adjacent literals, which lets the entries below wrap long descriptions,
// but neither argument can be a runtime string.
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

namespace pelmo::python {

namespace {

namespace reduce = core::reduce;
using core::Column;
using core::DType;

using Method = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The body of a method without arguments, under a shared borrow.
template <class Body>
PyObject* no_args(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Body&& body) {
  // Methods without parameters still come through the fastcall convention, so surplus arguments
  // reach this code. Binding against an empty name list turns them away under the method's own
  // name, and the output pointer can be null because there is nothing to store. It runs before the
  // borrow is taken.
  return guarded([&]() -> PyObject* {
    bind_args(name, {}, 0, args, nargs, kwnames, nullptr);
    const PySeries& s = series_of(self);
    SharedBorrow borrow(s);
    // The body returns an owning pybind11 object; its reference passes to the caller here.
    return body(s).release().ptr();
  });
}

// Only str and datetime are refused, so a bool column passes and is reduced as zeros and ones.
// Callers run this before the kernel, which keeps the error the same for each statistic.
void require_numeric(const Column& c) {
  const DType d = c.dtype();
  if (d == DType::Str || d == DType::Datetime)
    throw PelmoError::type("a numeric operation is not supported on a " + core::dtype_str(d) + " column");
}

// A numeric statistic in float64, boxed as float32 for a float32 series.
template <class Stat>
PyObject* float_stat(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Stat&& stat) {
  // The dtype check precedes `stat`, so the kernels passed in need not handle str or datetime. The
  // result is boxed by the column's dtype: the mean of [1, 2] is a float32 1.5 for a float32
  // series and a float64 1.5 for an int64 one.
  return no_args(name, self, args, nargs, kwnames, [&](const PySeries& s) {
    require_numeric(s.column);
    return PySeries::box_float(s.column.dtype(), stat(s.column));
  });
}

PyObject* m_mean(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return float_stat("mean", self, a, n, kw, [](const Column& c) { return reduce::mean(c); });
}

template <bool Product>
PyObject* m_sum(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // The kernels return a scalar in the column's accumulation kind, and boxing follows that kind
  // rather than going through double. A large int64 sum therefore keeps its low digits, and a bool
  // series [true, true] sums to the int64 2.
  return no_args(Product ? "prod" : "sum", self, a, n, kw, [](const PySeries& s) {
    require_numeric(s.column);
    return convert::scalar_to_numpy(Product ? reduce::typed_prod(s.column) : reduce::typed_sum(s.column));
  });
}

template <bool Maximum>
PyObject* m_extreme(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // The return type is spelled out because the branches produce different Python object types,
  // which a deduced lambda return could not reconcile.
  return no_args(Maximum ? "max" : "min", self, a, n, kw, [](const PySeries& s) -> py::object {
    const DType d = s.column.dtype();
    if (d == DType::Str || d == DType::Datetime) {
      // Text and timestamps are found by position and the cell is then converted from the column,
      // so no numeric scalar stands in between. An empty position means that no value is present,
      // and the result is NA instead of NaN.
      const auto pos = reduce::arg_extreme(s.column, Maximum);
      return pos ? convert::scalar_to_py(s.column, *pos) : scalar::na();
    }
    // The value comes back in the column's own type. NaN counts as missing, so a float32 NaN here
    // can only mean that nothing was present; the rewrite that follows cannot hide a real extreme,
    // and infinities pass through untouched.
    core::ScalarValue v = reduce::extreme(s.column, Maximum);
    // No present value is a float64 NaN whatever the dtype.
    if (const float* f = std::get_if<float>(&v); f != nullptr && std::isnan(*f)) v = core::kNaN64;
    return convert::scalar_to_numpy(v);
  });
}

PyObject* m_var(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // var, std and sem are computed from the same moments, so they agree with each other. For [1, 3]
  // the squared deviations from the mean 2 add up to 2; divided by n - 1 = 1 that is a variance of
  // 2, a deviation of about 1.414 and a standard error of 1.
  return float_stat("var", self, a, n, kw, [](const Column& c) { return reduce::var(reduce::moments(c)); });
}
PyObject* m_std(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return float_stat("std", self, a, n, kw, [](const Column& c) { return reduce::std_dev(reduce::moments(c)); });
}
PyObject* m_median(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // With an even count the two middle values are averaged: [10, 1, 4, 2] has 2 and 4 in the middle
  // and gives 3.
  return float_stat("median", self, a, n, kw, [](const Column& c) { return reduce::median(c); });
}
PyObject* m_sem(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return float_stat("sem", self, a, n, kw, [](const Column& c) { return reduce::sem(reduce::moments(c)); });
}
PyObject* m_skew(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // Unlike var, this kernel, like the one for kurt, takes the column itself and not the shared
  // moments.
  return float_stat("skew", self, a, n, kw, [](const Column& c) { return reduce::skew(c); });
}
PyObject* m_kurt(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return float_stat("kurt", self, a, n, kw, [](const Column& c) { return reduce::kurt(c); });
}

// The float view of a column: float64 values in place, others converted.
struct FloatView {
  // The view points either into the column or into `owned`, so the column must outlive this
  // object. Build it in place and do not copy it: a copied `view` would still refer to the source
  // object's buffer.
  explicit FloatView(const Column& c) {
    if (const auto* f = c.get_if<core::F64Col>()) {
      view = f->values.view();
    } else {
      // The view is set after the assignment because assigning replaces the buffer that `owned`
      // holds.
      owned = c.to_f64_vec();
      view = owned;
    }
  }
  // Stays empty when the column is float64 already; otherwise it owns the converted values behind
  // `view`.
  core::RowVec<double> owned;
  std::span<const double> view;
};

template <bool Corr>
PyObject* m_pair(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const char* name = Corr ? "corr" : "cov";
  return guarded([&]() -> PyObject* {
    PyObject* other_obj = nullptr;
    // `other` is required, so the pointer can be used without a null test once binding has
    // succeeded.
    bind_args(name, {"other"}, 1, args, nargs, kwnames, &other_obj);
    const PySeries& s = series_of(self);
    SharedBorrow borrow(s);
    if (!is_series(other_obj))
      raise_error(PyExc_TypeError, std::string(name) + "() argument 'other' must be Series, not " +
                                       Py_TYPE(other_obj)->tp_name);
    const PySeries& o = series_of(other_obj);
    // Both series are read by the kernel, so both are borrowed. `s.corr(s)` is possible and takes
    // two shared borrows of the same series.
    SharedBorrow other_borrow(o);
    // Both columns are checked before either is converted to floats, so a str or datetime operand
    // is refused on whichever side it stands.
    require_numeric(s.column);
    require_numeric(o.column);
    // Declared after the borrows and so destroyed before them, which keeps the spans from
    // outliving the protection of the columns they point into.
    const FloatView x(s.column), y(o.column);
    // The spans may differ in length; only rows present on both sides form a pair. For [1, 2, 3]
    // with [2, 4, NaN] the pairs are (1, 2) and (2, 4), giving a covariance of 0.5 + 0.5 = 1 and a
    // correlation of 1.
    const double r = Corr ? core::stats::corr(x.view, y.view) : core::stats::cov(x.view, y.view);
    // A plain Python float is returned whatever the dtypes are, since two columns of different
    // dtypes offer no single one to box by.
    return PyFloat_FromDouble(r);
  });
}

PyObject* m_describe(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return no_args("describe", self, a, n, kw, [](const PySeries& s) {
    require_numeric(s.column);
    // The eight statistics are matched to their labels by position alone, so their order and
    // number must stay in step with `describe_labels()`.
    const std::array<double, 8> v = reduce::describe(s.column);
    // A fresh string index is needed because the result has eight rows whatever the receiver's
    // length; only the name is carried over.
    auto index = std::make_shared<const core::Index>(core::Index::strs(series_support::describe_labels()));
    return make_series(PySeries{Column::f64(core::RowVec<double>(v.begin(), v.end())), s.name, std::move(index)});
  });
}

PyObject* m_count(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // There is no dtype check, so str and datetime series are counted too.
  return no_args("count", self, a, n, kw, [](const PySeries& s) { return py::int_(s.column.count()); });
}

PyObject* m_nunique(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // Distinctness needs no arithmetic, so this also runs without the numeric check.
  return no_args("nunique", self, a, n, kw,
                 [](const PySeries& s) { return py::int_(core::distinct_count(s.column, true)); });
}

template <bool All>
PyObject* m_truth(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // With no present value the two differ: any gives False and all gives True, the usual results
  // for an empty set. Missing values are skipped, so [0, NaN] gives False for both and [1, NaN]
  // gives True for both.
  return no_args(All ? "all" : "any", self, a, n, kw, [](const PySeries& s) {
    require_numeric(s.column);
    return convert::scalar_to_numpy(reduce::truth(s.column, All));
  });
}

PyObject* m_quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Written out instead of using `no_args` because of the optional `q`. Its null initial value is
  // what marks the argument as omitted.
  return guarded([&]() -> PyObject* {
    PyObject* q_obj = nullptr;
    bind_args("quantile", {"q"}, 0, args, nargs, kwnames, &q_obj);
    const PySeries& s = series_of(self);
    SharedBorrow borrow(s);
    // The default of 0.5 asks for the median. A given `q` is converted before the dtype check, so
    // a wrong argument type is reported ahead of an unsupported column.
    const double q = q_obj == nullptr ? 0.5 : f64_arg(q_obj, "quantile", "q");
    require_numeric(s.column);
    return PySeries::box_float(s.column.dtype(), PySeries::quantile_f64(s.column, q)).release().ptr();
  });
}

template <bool Maximum>
PyObject* m_idx(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return no_args(Maximum ? "idxmax" : "idxmin", self, a, n, kw, [](const PySeries& s) {
    // Ordering is enough here, so there is no numeric check and str and datetime series work. The
    // row position is then looked up in the index: for values [3, 7, 7] labelled a, b, c, idxmax
    // returns b, the first of the equal ones.
    const auto pos = reduce::arg_extreme(s.column, Maximum);
    // With nothing present there is no row whose label could be returned, so this raises where max
    // would give a missing value.
    if (!pos) throw PelmoError::value("Encountered all NA values");
    return convert::label_to_py(*s.index, *pos);
  });
}

// `Method` has four parameters and PyCFunction two, so the pointer passes through a generic
// function type to avoid a mismatched-cast warning. CPython casts it back according to the flags.
// Taking a `Method` parameter makes the compiler check each handler's signature before that
// information is lost.
PyCFunction fn(Method m) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m)); }
// These flags must go with the `Method` signature: positional and keyword values arrive in one C
// array, `nargs` counts only the positional ones, and the names of the rest come in a tuple that
// may be null. Other flags would make CPython call the handlers with the wrong arguments.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The entries differ only in handler and text, as they share one calling convention. Paired
// methods are instances of one template, so the bool argument must match the name:
// `m_extreme<true>` is max, and the handler also uses that argument to choose the name shown in
// its errors.
std::array<PyMethodDef, 21> methods{
    PyMethodDef{"mean", fn(m_mean), kFast,
                PELMO_DOC("mean($self)", "The mean of the present values (float32 for a float32 series); NaN\n"
                                         "when none is present. str and datetime series are refused.")},
    PyMethodDef{"sum", fn(m_sum<false>), kFast,
                PELMO_DOC("sum($self)",
                          "The sum of the present values in row order: float64, float32 (in 32-bit\n"
                          "arithmetic), or int64 for bool, int32 and int64 series (wrapping on\n"
                          "overflow). 0 when no value is present.")},
    PyMethodDef{"prod", fn(m_sum<true>), kFast,
                PELMO_DOC("prod($self)", "The product of the present values, typed as ``sum``; 1 when no value\n"
                                         "is present.")},
    PyMethodDef{"min", fn(m_extreme<false>), kFast,
                PELMO_DOC("min($self)",
                          "The smallest present value in the series' own kind (a NumPy scalar; a\n"
                          "float64 NaN when none is present); for str and datetime series the\n"
                          "first smallest cell as a str or Timestamp, NA when none is present.")},
    PyMethodDef{"max", fn(m_extreme<true>), kFast,
                PELMO_DOC("max($self)", "The largest present value, as ``min`` gives the smallest.")},
    PyMethodDef{"var", fn(m_var), kFast,
                PELMO_DOC("var($self)", "The sample variance (divisor n - 1); NaN below two present values.")},
    PyMethodDef{"std", fn(m_std), kFast,
                PELMO_DOC("std($self)",
                          "The sample standard deviation (divisor n - 1); NaN below two present values.")},
    PyMethodDef{"median", fn(m_median), kFast,
                PELMO_DOC("median($self)",
                          "The middle present value, or the mean of the two middle values; NaN when\n"
                          "none is present.")},
    PyMethodDef{"sem", fn(m_sem), kFast,
                PELMO_DOC("sem($self)", "The standard error of the mean; NaN below two present values.")},
    PyMethodDef{"skew", fn(m_skew), kFast,
                PELMO_DOC("skew($self)",
                          "The adjusted sample skewness; NaN below three present values, 0.0 when all\n"
                          "are equal.")},
    PyMethodDef{"kurt", fn(m_kurt), kFast,
                PELMO_DOC("kurt($self)",
                          "The bias-corrected excess kurtosis; NaN below four present values, 0.0 when\n"
                          "all are equal.")},
    PyMethodDef{"corr", fn(m_pair<true>), kFast,
                PELMO_DOC("corr($self, other)",
                          "The Pearson correlation with the Series ``other``, pairing rows by position\n"
                          "over the shorter length where both values are present (indexes are not\n"
                          "compared). A Python float; NaN below two pairs or without spread.")},
    PyMethodDef{"cov", fn(m_pair<false>), kFast,
                PELMO_DOC("cov($self, other)",
                          "The sample covariance with the Series ``other``, paired as ``corr``. A\n"
                          "Python float; NaN below two pairs.")},
    PyMethodDef{"describe", fn(m_describe), kFast,
                PELMO_DOC("describe($self)",
                          "A float64 Series of count, mean, std, min, 25%, 50%, 75% and max of the\n"
                          "present values, named as this series.")},
    PyMethodDef{"count", fn(m_count), kFast, PELMO_DOC("count($self)", "The number of present rows.")},
    PyMethodDef{"nunique", fn(m_nunique), kFast,
                PELMO_DOC("nunique($self)",
                          "The number of distinct present values (0.0 and -0.0 are one value).")},
    PyMethodDef{"any", fn(m_truth<false>), kFast,
                PELMO_DOC("any($self)", "Whether some present value is true (not 0); False when none is present.")},
    PyMethodDef{"all", fn(m_truth<true>), kFast,
                PELMO_DOC("all($self)", "Whether no present value is false (0); True when none is present.")},
    PyMethodDef{"quantile", fn(m_quantile), kFast,
                PELMO_DOC("quantile($self, q=0.5)",
                          "The q-quantile of the present values, interpolated linearly between the\n"
                          "two nearest ranks; q must be in [0, 1]. NaN when none is present.")},
    PyMethodDef{"idxmax", fn(m_idx<true>), kFast,
                PELMO_DOC("idxmax($self)",
                          "The index label of the first largest present value; ValueError when none\n"
                          "is present.")},
    PyMethodDef{"idxmin", fn(m_idx<false>), kFast,
                PELMO_DOC("idxmin($self)",
                          "The index label of the first smallest present value; ValueError when none\n"
                          "is present.")},
};

void reductions_block(py::class_<PySeries>& cls) { add_methods(cls, methods); }

// Evaluated while the module's static objects are initialised, so `add` must not depend on the
// Python class existing yet; it is given a function pointer, and the class arrives later as the
// argument `cls`.
const bool block_added = ClassBlocks<py::class_<PySeries>>::add(&reductions_block, 20);

}  // namespace

}  // namespace pelmo::python
