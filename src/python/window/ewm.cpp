// The class "Ewm": the exponentially weighted statistics of the stored series.

#include <array>

#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/window/window.h"

namespace pelmo::python {

namespace {

// The UTF-8 bytes of an em dash, kept as a macro so that it joins neighbouring literals at compile
// time.
#define EM "\xe2\x80\x94"
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

using core::Column;
using window::fast;
using window::kFast;

// Returns a reference into the object behind self, not a copy. The cast throws for another type,
// so it is called from inside guarded.
const PyEwm& ewm_of(PyObject* self) { return py::handle(self).cast<const PyEwm&>(); }

bool bias_arg(PyObject* obj, const char* function) {
  // An omitted bias is false without any conversion; an explicit None still goes to bool_arg.
  return obj != nullptr && bool_arg(obj, function, "bias");
}

// One body serves mean and sum. The template flag picks both the kernel and the name given to
// bind_args, so the two can't drift apart.
template <bool Sum>
PyObject* m_level(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // The method takes no parameters, so there is no slot array to fill and null is passed for it.
    bind_args(Sum ? "sum" : "mean", {}, 0, args, nargs, kwnames, nullptr);
    const PyEwm& e = ewm_of(self);
    Column r = Sum ? e.spec.sum(e.series.column) : e.spec.mean(e.series.column);
    return window::wrap(e.series, std::move(r)).release().ptr();
  });
}

template <bool Std>
PyObject* m_spread(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* name = Std ? "std" : "var";
  return guarded([&] {
    PyObject* a[1];
    bind_args(name, {"bias"}, 0, args, nargs, kwnames, a);
    // Converted before the kernel runs, so a bad bias costs no computation.
    const bool bias = bias_arg(a[0], name);
    const PyEwm& e = ewm_of(self);
    Column r = Std ? e.spec.std(e.series.column, bias) : e.spec.var(e.series.column, bias);
    return window::wrap(e.series, std::move(r)).release().ptr();
  });
}

PyObject* m_cov(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[2];
    bind_args("cov", {"other", "bias"}, 1, args, nargs, kwnames, a);
    // Held as a Column of its own, so the later conversion of bias and the kernel do not work
    // through a reference into the caller's series. Just the column is taken: the index and name
    // of other play no part here.
    const Column other = window::other_series(a[0], "cov").column;
    const bool bias = bias_arg(a[1], "cov");
    const PyEwm& e = ewm_of(self);
    // The result carries the name and index of the stored series, which is also the first operand.
    return window::wrap(e.series, e.spec.cov(e.series.column, other, bias)).release().ptr();
  });
}

PyObject* m_corr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("corr", {"other"}, 1, args, nargs, kwnames, a);
    const Column other = window::other_series(a[0], "corr").column;
    const PyEwm& e = ewm_of(self);
    return window::wrap(e.series, e.spec.corr(e.series.column, other)).release().ptr();
  });
}


// Static storage is needed because CPython's method descriptors point at these entries. All six
// use the keyword fast-call form, including the two without parameters.
std::array<PyMethodDef, 6> methods{
    PyMethodDef{"mean", fast(m_level<false>), kFast,
                PELMO_DOC("mean($self)", "Exponentially-weighted mean (pandas `ewm(...).mean()`).")},
    PyMethodDef{"sum", fast(m_level<true>), kFast,
                PELMO_DOC("sum($self)",
                          "Exponentially-weighted (un-normalized) sum; like pandas, only defined\n"
                          "for `adjust=True`.")},
    PyMethodDef{"var", fast(m_spread<false>), kFast,
                PELMO_DOC("var($self, bias=False)", "Exponentially-weighted variance (pandas `var(bias=False)`).")},
    PyMethodDef{"std", fast(m_spread<true>), kFast,
                PELMO_DOC("std($self, bias=False)", "Exponentially-weighted standard deviation.")},
    PyMethodDef{"cov", fast(m_cov), kFast,
                PELMO_DOC("cov($self, other, bias=False)", "Exponentially-weighted covariance against another series.")},
    PyMethodDef{"corr", fast(m_corr), kFast,
                PELMO_DOC("corr($self, other)", "Exponentially-weighted correlation against another series.")},
};

constexpr const char* kEwmDoc =
    "`s.ewm(...)` " EM " the exponentially-weighted aggregator (pandas `ewm`):\n"
    "exactly one of `com` / `span` / `halflife` / `alpha`, both `adjust` modes,\n"
    "both `ignore_na` modes.";

void ewm_block(py::class_<PyEwm>& cls) { add_methods(cls, methods); }

const bool block_added = ClassBlocks<py::class_<PyEwm>>::add(&ewm_block);

// Names no methods itself: they are supplied by ewm_block, which is registered separately above.
// Both registrations happen during static initialisation.
void define_ewm(py::module_& m) { define_class<PyEwm>(m, "Ewm", kEwmDoc, {.no_constructor = true}); }

const bool defined = define_item(Item::Ewm, &define_ewm);

}  // namespace

}  // namespace pelmo::python
