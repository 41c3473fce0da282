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
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

using compute::WinSpec;
using core::Column;

enum class Stat { Count, Nunique, Sum, Mean, Median, Min, Max, Skew, Kurt, First, Last };

constexpr const char* stat_name(Stat s) {
  constexpr const char* names[] = {"count", "nunique", "sum",  "mean",  "median", "min",
                                   "max",   "skew",    "kurt", "first", "last"};
  return names[static_cast<int>(s)];
}

Column run_stat(Stat s, const WinSpec& w, const Column& c) {
  switch (s) {
    case Stat::Count: return w.count(c);
    case Stat::Nunique: return w.nunique(c);
    case Stat::Sum: return w.sum(c);
    case Stat::Mean: return w.mean(c);
    case Stat::Median: return w.median(c);
    case Stat::Min: return w.min(c);
    case Stat::Max: return w.max(c);
    case Stat::Skew: return w.skew(c);
    case Stat::Kurt: return w.kurt(c);
    case Stat::First: return w.edge(c, false);
    case Stat::Last: return w.edge(c, true);
  }
  return w.sum(c);
}

template <class W>
const W& value_of(PyObject* self) {
  return py::handle(self).cast<const W&>();
}

template <class W, Stat S>
PyObject* m_stat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    bind_args(stat_name(S), {}, 0, args, nargs, kwnames, nullptr);
    const W& w = value_of<W>(self);
    return window::wrap(w.series, run_stat(S, w.spec, w.series.column)).release().ptr();
  });
}

enum class Moment { Var, Std, Sem };

template <class W, Moment M>
PyObject* m_moment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* name = M == Moment::Var ? "var" : M == Moment::Std ? "std" : "sem";
  return guarded([&] {
    PyObject* a[1];
    bind_args(name, {"ddof"}, 0, args, nargs, kwnames, a);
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
    bind_args("quantile", {"q", "interpolation"}, 1, args, nargs, kwnames, a);
    const double q = f64_arg(a[0], "quantile", "q");
    const std::string_view interpolation = a[1] ? str_arg(a[1], "quantile", "interpolation") : "linear";
    const W& w = value_of<W>(self);
    return window::wrap(w.series, w.spec.quantile(w.series.column, q, interpolation)).release().ptr();
  });
}

template <class W>
PyObject* m_rank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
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

template <class W>
PyObject* m_corr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("corr", {"other"}, 1, args, nargs, kwnames, a);
    const Column other = window::other_series(a[0], "corr").column;
    const W& w = value_of<W>(self);
    return window::wrap(w.series, w.spec.corr(w.series.column, other)).release().ptr();
  });
}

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

template <class F>
PyCFunction fast(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The two classes share every method; only the texts differ.
std::array<PyMethodDef, 18> rolling_methods{
    PyMethodDef{"count", fast(m_stat<PyRolling, Stat::Count>), kFast,
                PELMO_DOC("count($self)", "Present-value count per window (pandas `count`); int64, gaps are NA.")},
    PyMethodDef{"nunique", fast(m_stat<PyRolling, Stat::Nunique>), kFast,
                PELMO_DOC("nunique($self)", "Distinct present values per window (pandas `nunique`); int64.")},
    PyMethodDef{"sum", fast(m_stat<PyRolling, Stat::Sum>), kFast, PELMO_DOC("sum($self)", "Rolling sum (pandas `sum`).")},
    PyMethodDef{"mean", fast(m_stat<PyRolling, Stat::Mean>), kFast,
                PELMO_DOC("mean($self)", "Rolling mean (pandas `mean`).")},
    PyMethodDef{"median", fast(m_stat<PyRolling, Stat::Median>), kFast,
                PELMO_DOC("median($self)", "Rolling median (pandas `median`).")},
    PyMethodDef{"min", fast(m_stat<PyRolling, Stat::Min>), kFast,
                PELMO_DOC("min($self)", "Rolling minimum (pandas `min`).")},
    PyMethodDef{"max", fast(m_stat<PyRolling, Stat::Max>), kFast,
                PELMO_DOC("max($self)", "Rolling maximum (pandas `max`).")},
    PyMethodDef{"var", fast(m_moment<PyRolling, Moment::Var>), kFast,
                PELMO_DOC("var($self, ddof=1)", "Rolling sample variance (pandas `var(ddof=1)`).")},
    PyMethodDef{"std", fast(m_moment<PyRolling, Moment::Std>), kFast,
                PELMO_DOC("std($self, ddof=1)", "Rolling sample standard deviation (pandas `std(ddof=1)`).")},
    PyMethodDef{"sem", fast(m_moment<PyRolling, Moment::Sem>), kFast,
                PELMO_DOC("sem($self, ddof=1)", "Standard error of the mean (pandas `sem`).")},
    PyMethodDef{"skew", fast(m_stat<PyRolling, Stat::Skew>), kFast,
                PELMO_DOC("skew($self)", "Bias-corrected sample skewness (pandas `skew`; >= 3 present values).")},
    PyMethodDef{"kurt", fast(m_stat<PyRolling, Stat::Kurt>), kFast,
                PELMO_DOC("kurt($self)", "Bias-corrected excess kurtosis (pandas `kurt`; >= 4 present values).")},
    PyMethodDef{"quantile", fast(m_quantile<PyRolling>), kFast,
                PELMO_DOC("quantile($self, q, interpolation=\"linear\")",
                          "Rolling quantile (pandas `quantile(q, interpolation='linear')`).")},
    PyMethodDef{"rank", fast(m_rank<PyRolling>), kFast,
                PELMO_DOC("rank($self, method=\"average\", ascending=True, pct=False)",
                          "Rank of each row's value within its own window (pandas `rank`).")},
    PyMethodDef{"first", fast(m_stat<PyRolling, Stat::First>), kFast,
                PELMO_DOC("first($self)", "First present value per window (pandas `first`), dtype-preserving.")},
    PyMethodDef{"last", fast(m_stat<PyRolling, Stat::Last>), kFast,
                PELMO_DOC("last($self)", "Last present value per window (pandas `last`), dtype-preserving.")},
    PyMethodDef{"corr", fast(m_corr<PyRolling>), kFast,
                PELMO_DOC("corr($self, other)", "Rolling Pearson correlation against another series (pandas `corr`).")},
    PyMethodDef{"cov", fast(m_cov<PyRolling>), kFast,
                PELMO_DOC("cov($self, other, ddof=1)",
                          "Rolling sample covariance against another series (pandas `cov`).")},
};

std::array<PyMethodDef, 18> expanding_methods{
    PyMethodDef{"count", fast(m_stat<PyExpanding, Stat::Count>), kFast,
                PELMO_DOC("count($self)", "Expanding present-value count; int64.")},
    PyMethodDef{"nunique", fast(m_stat<PyExpanding, Stat::Nunique>), kFast,
                PELMO_DOC("nunique($self)", "Expanding distinct present values; int64.")},
    PyMethodDef{"sum", fast(m_stat<PyExpanding, Stat::Sum>), kFast, PELMO_DOC("sum($self)", "Expanding sum.")},
    PyMethodDef{"mean", fast(m_stat<PyExpanding, Stat::Mean>), kFast, PELMO_DOC("mean($self)", "Expanding mean.")},
    PyMethodDef{"median", fast(m_stat<PyExpanding, Stat::Median>), kFast,
                PELMO_DOC("median($self)", "Expanding median.")},
    PyMethodDef{"min", fast(m_stat<PyExpanding, Stat::Min>), kFast, PELMO_DOC("min($self)", "Expanding minimum.")},
    PyMethodDef{"max", fast(m_stat<PyExpanding, Stat::Max>), kFast, PELMO_DOC("max($self)", "Expanding maximum.")},
    PyMethodDef{"var", fast(m_moment<PyExpanding, Moment::Var>), kFast,
                PELMO_DOC("var($self, ddof=1)", "Expanding sample variance (`ddof=1`).")},
    PyMethodDef{"std", fast(m_moment<PyExpanding, Moment::Std>), kFast,
                PELMO_DOC("std($self, ddof=1)", "Expanding sample standard deviation (`ddof=1`).")},
    PyMethodDef{"sem", fast(m_moment<PyExpanding, Moment::Sem>), kFast,
                PELMO_DOC("sem($self, ddof=1)", "Expanding standard error of the mean.")},
    PyMethodDef{"skew", fast(m_stat<PyExpanding, Stat::Skew>), kFast, PELMO_DOC("skew($self)", "Expanding skewness.")},
    PyMethodDef{"kurt", fast(m_stat<PyExpanding, Stat::Kurt>), kFast,
                PELMO_DOC("kurt($self)", "Expanding excess kurtosis.")},
    PyMethodDef{"quantile", fast(m_quantile<PyExpanding>), kFast,
                PELMO_DOC("quantile($self, q, interpolation=\"linear\")", "Expanding quantile.")},
    PyMethodDef{"rank", fast(m_rank<PyExpanding>), kFast,
                PELMO_DOC("rank($self, method=\"average\", ascending=True, pct=False)",
                          "Expanding rank of each row's value within all history so far.")},
    PyMethodDef{"first", fast(m_stat<PyExpanding, Stat::First>), kFast,
                PELMO_DOC("first($self)", "First present value so far, dtype-preserving.")},
    PyMethodDef{"last", fast(m_stat<PyExpanding, Stat::Last>), kFast,
                PELMO_DOC("last($self)", "Last present value so far, dtype-preserving.")},
    PyMethodDef{"corr", fast(m_corr<PyExpanding>), kFast,
                PELMO_DOC("corr($self, other)", "Expanding Pearson correlation against another series.")},
    PyMethodDef{"cov", fast(m_cov<PyExpanding>), kFast,
                PELMO_DOC("cov($self, other, ddof=1)", "Expanding sample covariance against another series.")},
};

constexpr const char* kRollingDoc =
    "`s.rolling(window)` " EM " fixed-window aggregation, pandas semantics (NaN\n"
    "skipped, `min_periods` gates each cell, `center=True` labels the window at\n"
    "its center). Compatibility surface " EM " prefer directives in live systems.";
constexpr const char* kExpandingDoc = "`s.expanding()` " EM " the cumulative (all-history) window aggregator.";

void rolling_block(py::class_<PyRolling>& cls) { add_methods(cls, rolling_methods); }
void expanding_block(py::class_<PyExpanding>& cls) { add_methods(cls, expanding_methods); }

const bool blocks_added = ClassBlocks<py::class_<PyRolling>>::add(&rolling_block) &&
                          ClassBlocks<py::class_<PyExpanding>>::add(&expanding_block);

void define_rolling(py::module_& m) { define_class<PyRolling>(m, "Rolling", kRollingDoc, {.no_constructor = true}); }
void define_expanding(py::module_& m) {
  define_class<PyExpanding>(m, "Expanding", kExpandingDoc, {.no_constructor = true});
}

const bool defined = define_item(Item::Rolling, &define_rolling) && define_item(Item::Expanding, &define_expanding);

}  // namespace

}  // namespace pelmo::python
