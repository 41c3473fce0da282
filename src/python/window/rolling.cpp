// The classes "Rolling" and "Expanding": eighteen statistics each, every one
// a WinSpec operation over the stored series.

#include <array>
#include <string_view>

#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/window/window.h"

namespace pelmo::python {

namespace {

#define EM "\xe2\x80\x94"
// The "--" line is CPython's divider between a built-in's text signature and its documentation.
// The signature must begin with the method's name, or the whole string is shown as documentation
// and inspect finds no signature.
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

using compute::WinSpec;
using core::Column;
using window::fast;
using window::kFast;
using window::Stat;
using window::stat_name;
using window::run_stat;


// The cast yields a reference into the Python object, so the series and spec are read in place.
// The reference must not outlive the call, during which the caller keeps self alive.
template <class W>
const W& value_of(PyObject* self) {
  return py::handle(self).cast<const W&>();
}

// PyRolling and PyExpanding have the same two members, series and spec, so one body serves both,
// with the spec used as stored. The Stat is fixed at compile time because the C signature cannot
// carry it.
template <class W, Stat S>
PyObject* m_stat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    bind_args(stat_name(S), {}, 0, args, nargs, kwnames, nullptr);
    const W& w = value_of<W>(self);
    // The result is a new Series with the source's name and index object. release() passes its
    // reference to the interpreter, which would otherwise receive a destroyed object.
    return window::wrap(w.series, run_stat(S, w.spec, w.series.column)).release().ptr();
  });
}

enum class Moment { Var, Std, Sem };

template <class W, Moment M>
PyObject* m_moment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // This name appears in argument errors only; the Python method name comes from kMethods, and the
  // two have to be kept equal.
  constexpr const char* name = M == Moment::Var ? "var" : M == Moment::Std ? "std" : "sem";
  return guarded([&] {
    PyObject* a[1];
    bind_args(name, {"ddof"}, 0, args, nargs, kwnames, a);
    // a[0] is null when ddof is omitted, and ddof_arg then returns 1, the default shown in the
    // signature.
    const std::uint64_t ddof = window::ddof_arg(a[0], name);
    const W& w = value_of<W>(self);
    const Column& c = w.series.column;
    Column r = M == Moment::Var ? w.spec.var(c, ddof) : M == Moment::Std ? w.spec.std(c, ddof) : w.spec.sem(c, ddof);
    return window::wrap(w.series, std::move(r)).release().ptr();
  });
}

template <class W>
PyObject* m_quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[2];
    // One argument is required, so q needs no null test. q is also converted first: if both
    // arguments are bad, the error is about q.
    bind_args("quantile", {"q", "interpolation"}, 1, args, nargs, kwnames, a);
    const double q = f64_arg(a[0], "quantile", "q");
    const std::string_view interpolation = a[1] ? str_arg(a[1], "quantile", "interpolation") : "linear";
    const W& w = value_of<W>(self);
    return window::wrap(w.series, w.spec.quantile(w.series.column, q, interpolation)).release().ptr();
  });
}

template <class W>
PyObject* m_rank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // All three arguments are optional. rank(ascending=False) fills only a[1], so method falls back
  // to "average" and pct to false.
  return guarded([&] {
    PyObject* a[3];
    bind_args("rank", {"method", "ascending", "pct"}, 0, args, nargs, kwnames, a);
    const std::string_view method = a[0] ? str_arg(a[0], "rank", "method") : "average";
    const bool ascending = a[1] ? bool_arg(a[1], "rank", "ascending") : true;
    const bool pct = a[2] ? bool_arg(a[2], "rank", "pct") : false;
    const W& w = value_of<W>(self);
    return window::wrap(w.series, w.spec.rank(w.series.column, method, ascending, pct)).release().ptr();
  });
}

// other is required and must be a Series. Only its column is passed on: its name and index are not
// consulted here, and the result carries the name and index of the window's own series.
template <class W>
PyObject* m_corr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("corr", {"other"}, 1, args, nargs, kwnames, a);
    // The Column is copied out of the other Series, so the computation works on a value of its own
    // instead of a reference into that Python object.
    const Column other = window::other_series(a[0], "corr").column;
    const W& w = value_of<W>(self);
    return window::wrap(w.series, w.spec.corr(w.series.column, other)).release().ptr();
  });
}

// other is checked before ddof, so a call with both wrong reports other. The omitted ddof is null
// in a[1] and becomes 1.
template <class W>
PyObject* m_cov(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[2];
    bind_args("cov", {"other", "ddof"}, 1, args, nargs, kwnames, a);
    const Column other = window::other_series(a[0], "cov").column;
    const std::uint64_t ddof = window::ddof_arg(a[1], "cov");
    const W& w = value_of<W>(self);
    return window::wrap(w.series, w.spec.cov(w.series.column, other, ddof)).release().ptr();
  });
}


// The methods with arguments, by name, for either class.
template <class W>
struct Var {
  // A function template cannot be passed as a template argument, but a class template can. Each of
  // these structs wraps one method template so that method() can take it by name and instantiate
  // it for both classes; call is a plain function pointer.
  static constexpr auto call = m_moment<W, Moment::Var>;
};
template <class W>
struct Std {
  static constexpr auto call = m_moment<W, Moment::Std>;
};
template <class W>
struct Sem {
  static constexpr auto call = m_moment<W, Moment::Sem>;
};
template <class W>
struct Quantile {
  static constexpr auto call = m_quantile<W>;
};
template <class W>
struct Rank {
  static constexpr auto call = m_rank<W>;
};
template <class W>
struct Corr {
  // corr and cov exist only for the series windows, as they need a second series; the frame
  // windows have no such methods.
  static constexpr auto call = m_corr<W>;
};
template <class W>
struct Cov {
  static constexpr auto call = m_cov<W>;
};

// The two classes share every method; only the texts differ.
struct Method {
  const char* name;
  // These hold the results of fast(), so the functions' real signature is no longer visible in the
  // type. They must be registered with kFast, or the interpreter would call them with the wrong
  // arguments.
  PyCFunction rolling;
  PyCFunction expanding;
  // Both texts begin with the same signature, which SIG_DOC puts in front of each.
  const char* rolling_doc;
  const char* expanding_doc;
};

// This is for the statistics without arguments; taking the name from stat_name keeps the table and
// the argument errors of m_stat in step.
template <Stat S>
Method stat_method(const char* rolling_doc, const char* expanding_doc) {
  return {stat_name(S), fast(m_stat<PyRolling, S>), fast(m_stat<PyExpanding, S>), rolling_doc, expanding_doc};
}

// M is one of the structs above: method<Var>("var", ...) stores Var<PyRolling>::call and
// Var<PyExpanding>::call. The name is given separately, so nothing in the compiler ties it to M.
template <template <class> class M>
Method method(const char* name, const char* rolling_doc, const char* expanding_doc) {
  return {name, fast(M<PyRolling>::call), fast(M<PyExpanding>::call), rolling_doc, expanding_doc};
}

// The expansion fills two parameters, rolling_doc and then expanding_doc, although a call to
// stat_method or method seems to pass a single item.
#define SIG_DOC(sig, a, b) PELMO_DOC(sig, a), PELMO_DOC(sig, b)

// One row defines a method for both classes. The name, the signature text and the name inside the
// method's body must agree, and the defaults in the signature repeat those applied in the body.
const Method kMethods[] = {
    stat_method<Stat::Count>(SIG_DOC("count($self)",
                                     "Present-value count per window (pandas `count`); int64, gaps are NA.",
                                     "Expanding present-value count; int64.")),
    stat_method<Stat::Nunique>(SIG_DOC("nunique($self)", "Distinct present values per window (pandas `nunique`); int64.",
                                       "Expanding distinct present values; int64.")),
    stat_method<Stat::Sum>(SIG_DOC("sum($self)", "Rolling sum (pandas `sum`).", "Expanding sum.")),
    stat_method<Stat::Mean>(SIG_DOC("mean($self)", "Rolling mean (pandas `mean`).", "Expanding mean.")),
    stat_method<Stat::Median>(SIG_DOC("median($self)", "Rolling median (pandas `median`).", "Expanding median.")),
    stat_method<Stat::Min>(SIG_DOC("min($self)", "Rolling minimum (pandas `min`).", "Expanding minimum.")),
    stat_method<Stat::Max>(SIG_DOC("max($self)", "Rolling maximum (pandas `max`).", "Expanding maximum.")),
    method<Var>("var", SIG_DOC("var($self, ddof=1)", "Rolling sample variance (pandas `var(ddof=1)`).",
                               "Expanding sample variance (`ddof=1`).")),
    method<Std>("std", SIG_DOC("std($self, ddof=1)", "Rolling sample standard deviation (pandas `std(ddof=1)`).",
                               "Expanding sample standard deviation (`ddof=1`).")),
    method<Sem>("sem", SIG_DOC("sem($self, ddof=1)", "Standard error of the mean (pandas `sem`).",
                               "Expanding standard error of the mean.")),
    stat_method<Stat::Skew>(SIG_DOC("skew($self)",
                                    "Bias-corrected sample skewness (pandas `skew`; >= 3 present values).",
                                    "Expanding skewness.")),
    stat_method<Stat::Kurt>(SIG_DOC("kurt($self)",
                                    "Bias-corrected excess kurtosis (pandas `kurt`; >= 4 present values).",
                                    "Expanding excess kurtosis.")),
    method<Quantile>("quantile", SIG_DOC("quantile($self, q, interpolation=\"linear\")",
                                         "Rolling quantile (pandas `quantile(q, interpolation='linear')`).",
                                         "Expanding quantile.")),
    method<Rank>("rank", SIG_DOC("rank($self, method=\"average\", ascending=True, pct=False)",
                                 "Rank of each row's value within its own window (pandas `rank`).",
                                 "Expanding rank of each row's value within all history so far.")),
    stat_method<Stat::First>(SIG_DOC("first($self)",
                                     "First present value per window (pandas `first`), dtype-preserving.",
                                     "First present value so far, dtype-preserving.")),
    stat_method<Stat::Last>(SIG_DOC("last($self)", "Last present value per window (pandas `last`), dtype-preserving.",
                                    "Last present value so far, dtype-preserving.")),
    method<Corr>("corr", SIG_DOC("corr($self, other)",
                                 "Rolling Pearson correlation against another series (pandas `corr`).",
                                 "Expanding Pearson correlation against another series.")),
    method<Cov>("cov", SIG_DOC("cov($self, other, ddof=1)",
                               "Rolling sample covariance against another series (pandas `cov`).",
                               "Expanding sample covariance against another series.")),
};

// Taking the count from the table means a new row needs no other change: both arrays and both
// loops follow it.
constexpr std::size_t kMethodCount = std::size(kMethods);
// The interpreter's method descriptors keep pointers into these arrays, so they have static
// storage and must not be changed once the methods have been added.
std::array<PyMethodDef, kMethodCount> rolling_methods{};
std::array<PyMethodDef, kMethodCount> expanding_methods{};

// The class texts carry no signature part, since neither class can be constructed from Python.
constexpr const char* kRollingDoc =
    "`s.rolling(window)` " EM " fixed-window aggregation, pandas semantics (NaN\n"
    "skipped, `min_periods` gates each cell, `center=True` labels the window at\n"
    "its center). Compatibility surface " EM " prefer directives in live systems.";
constexpr const char* kExpandingDoc = "`s.expanding()` " EM " the cumulative (all-history) window aggregator.";

// All entries are written before add_methods is given the array; an entry still zeroed would have
// a null name and function.
void rolling_block(py::class_<PyRolling>& cls) {
  for (std::size_t i = 0; i < kMethodCount; ++i)
    rolling_methods[i] = PyMethodDef{kMethods[i].name, kMethods[i].rolling, kFast, kMethods[i].rolling_doc};
  add_methods(cls, rolling_methods);
}
// It uses the same rows in the same order, so both classes list their methods alike.
void expanding_block(py::class_<PyExpanding>& cls) {
  for (std::size_t i = 0; i < kMethodCount; ++i)
    expanding_methods[i] = PyMethodDef{kMethods[i].name, kMethods[i].expanding, kFast, kMethods[i].expanding_doc};
  add_methods(cls, expanding_methods);
}

// Registration happens during static initialization, after kMethods has been built, because it
// stands further up in the same file. The second add runs only if the first returned true.
const bool blocks_added = ClassBlocks<py::class_<PyRolling>>::add(&rolling_block) &&
                          ClassBlocks<py::class_<PyExpanding>>::add(&expanding_block);

// no_constructor leaves the factories as the source of instances, so a spec always comes from
// checked arguments.
void define_rolling(py::module_& m) { define_class<PyRolling>(m, "Rolling", kRollingDoc, {.no_constructor = true}); }
void define_expanding(py::module_& m) {
  define_class<PyExpanding>(m, "Expanding", kExpandingDoc, {.no_constructor = true});
}

// The bool is there for the effect of its initializer; Expanding is registered only if the call
// for Rolling returned true.
const bool defined = define_item(Item::Rolling, &define_rolling) && define_item(Item::Expanding, &define_expanding);

}  // namespace

}  // namespace pelmo::python
