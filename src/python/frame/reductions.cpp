// The reductions of "DataFrame": one value per column of the visible rows
// that takes part (by dtype), as a Series indexed by the column names;
// describe, corr and cov give a new DataFrame. A stale frame is refused
// before any column is read.

#include <pybind11/pybind11.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/column/distinct.h"
#include "core/column/reduce.h"
#include "core/dataframe.h"
#include "core/dtype.h"
#include "core/index.h"
#include "core/stats.h"
#include "python/frame/class.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/series/series.h"
#include "python/series/series_support.h"

// The signature text is what `inspect.signature` shows for these C functions, so a changed
// parameter or default must be changed in it too.
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

namespace pelmo::python {

namespace {

namespace reduce = core::reduce;
using core::Column;
using core::DType;

using Method = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Which columns take part, by dtype.
enum class Columns : std::uint8_t {
  // Used by `sum`, `prod`, `min`, `max`, `sem`, `skew`, `kurt` and `describe`, which pass over
  // bool columns.
  Numeric,        // float64, float32, int64, int32
  // Used by `mean`, `var`, `std`, `median` and `quantile`. A bool column counts as zeros and ones,
  // so the mean of True, False, True, True is 0.75.
  SeriesNumeric,  // the numeric ones and bool
  All,
};

// The two sets are written in opposite ways: `Numeric` lists what it admits, `SeriesNumeric` lists
// what it excludes. A new dtype would therefore stay out of the first and enter the second until
// this function is changed.
bool takes_part(DType d, Columns set) {
  switch (set) {
    case Columns::Numeric:
      return d == DType::F64 || d == DType::F32 || d == DType::I64 || d == DType::I32;
    case Columns::SeriesNumeric:
      return d != DType::Str && d != DType::Datetime;
    case Columns::All:
      return true;
  }
  // Reached just for a value outside the enumerators. Leaving out a `default` lets the compiler
  // warn when a new set has no case.
  return false;
}

// An unnamed series of one value per column, indexed by the column names.
py::object by_name(std::vector<std::string> names, Column values) {
  auto index = std::make_shared<const core::Index>(core::Index::strs(std::move(names)));
  return make_series(PySeries{std::move(values), std::nullopt, std::move(index)});
}

// The body of a method without arguments: the shared borrow, the stale
// guard, then body(frame, visible rows).
template <class Body>
PyObject* guarded_frame(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        Body&& body) {
  // The order matters: arguments are refused before the frame is borrowed, the stale check comes
  // before the visible view is made, and both the borrow and the view last until `body` has
  // returned. `body` must give back an object that owns its data, because the references it
  // receives end with this call.
  return guarded([&]() -> PyObject* {
    bind_args(name, {}, 0, args, nargs, kwnames, nullptr);
    FrameShared f(frame_of(self));
    f->require_fresh();
    const VisibleFrame v = f->visible_frame();
    return body(*f, *v).release().ptr();
  });
}

// A float64 value per column of the set.
template <class Stat>
py::object float_values(const core::DataFrame& v, Columns set, Stat&& stat) {
  // A name and a value are added together or not at all, so the two lists stay aligned. For an
  // int64 column `a`, a text column `b` and a float64 column `c`, the result has two rows,
  // labelled `a` and `c`. A frame with no column of the set gives an empty series, not an error.
  std::vector<std::string> names;
  core::RowVec<double> values;
  for (std::size_t i = 0; i < v.width(); ++i) {
    const Column& c = v.column_at(i);
    if (!takes_part(c.dtype(), set)) continue;
    names.push_back(v.names()[i]);
    values.push_back(stat(c));
  }
  return by_name(std::move(names), Column::f64(std::move(values)));
}

// Capturing `stat` by reference is enough, since `guarded_frame` runs the body before it returns.
template <class Stat>
PyObject* float_method(const char* name, Columns set, PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw,
                       Stat&& stat) {
  return guarded_frame(name, self, a, n, kw,
                       [&](const PyDataFrame&, const core::DataFrame& v) { return float_values(v, set, stat); });
}

// An int64 value per column.
template <class Count>
PyObject* count_method(const char* name, PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw,
                       Count&& count) {
  return guarded_frame(name, self, a, n, kw, [&](const PyDataFrame&, const core::DataFrame& v) {
    core::RowVec<std::int64_t> values;
    // There is no dtype filter here: text and datetime columns are counted too, which is why the
    // full list of names can be used as it is.
    for (const Column& c : v.columns()) values.push_back(static_cast<std::int64_t>(count(c)));
    return by_name(v.names(), Column::i64(std::move(values)));
  });
}

PyObject* m_count(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return count_method("count", self, a, n, kw, [](const Column& c) { return c.count(); });
}
PyObject* m_sum(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return float_method("sum", Columns::Numeric, self, a, n, kw, [](const Column& c) { return reduce::view_sum(c); });
}
PyObject* m_prod(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return float_method("prod", Columns::Numeric, self, a, n, kw, [](const Column& c) { return reduce::view_prod(c); });
}
PyObject* m_mean(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return float_method("mean", Columns::SeriesNumeric, self, a, n, kw,
                      [](const Column& c) { return reduce::mean(c); });
}
PyObject* m_var(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // The variance is computed from the column's moments in a second step. For 1, 2, 3, 4 the mean
  // is 2.5, the squared deviations add up to 5, and 5 / 3 gives about 1.667.
  return float_method("var", Columns::SeriesNumeric, self, a, n, kw,
                      [](const Column& c) { return reduce::var(reduce::moments(c)); });
}
PyObject* m_std(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // Starts from the same moments as `var`; for 1, 2, 3, 4 it gives about 1.291, the square root of
  // 1.667.
  return float_method("std", Columns::SeriesNumeric, self, a, n, kw,
                      [](const Column& c) { return reduce::std_dev(reduce::moments(c)); });
}
PyObject* m_median(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // The median is the quantile at 0.5, so the two methods cannot drift apart: 1, 2, 3, 4 gives
  // 2.5.
  return float_method("median", Columns::SeriesNumeric, self, a, n, kw,
                      [](const Column& c) { return PySeries::quantile_f64(c, 0.5); });
}

// Repeats the steps of `guarded_frame` because that helper accepts no arguments. With q = 0.25,
// the values 10, 20, 30, 40 have the rank 0.25 * 3 = 0.75, which lies between 10 and 20 and gives
// 17.5.
PyObject* m_quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* q_obj = nullptr;
    bind_args("quantile", {"q"}, 0, args, nargs, kwnames, &q_obj);
    FrameShared f(frame_of(self));
    // `q` is converted before the stale check, so a value of the wrong type is reported first,
    // even on a stale frame. The conversion takes place while the shared borrow is held.
    const double q = q_obj == nullptr ? 0.5 : f64_arg(q_obj, "quantile", "q");
    f->require_fresh();
    const VisibleFrame v = f->visible_frame();
    return float_values(*v, Columns::SeriesNumeric, [&](const Column& c) { return PySeries::quantile_f64(c, q); })
        .release()
        .ptr();
  });
}

// Results are stored as float64 for integer columns too, so an int64 value beyond 2^53 may come
// back rounded: 9007199254740993 becomes 9007199254740992.
template <bool Maximum>
PyObject* m_extreme(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return float_method(Maximum ? "max" : "min", Columns::Numeric, self, a, n, kw,
                      [](const Column& c) { return reduce::view_extreme(c, Maximum); });
}

PyObject* m_nunique(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // The flag leaves missing cells out of the count: 0.0, -0.0, missing, 0.0 gives 2.
  return count_method("nunique", self, a, n, kw, [](const Column& c) { return core::distinct_count(c, false); });
}

template <bool All>
PyObject* m_truth(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return guarded_frame(All ? "all" : "any", self, a, n, kw, [](const PyDataFrame& f, const core::DataFrame&) {
    // The visible view is passed over: `bool_reduce` works from the record itself and returns
    // names and values together. By the rules in the docstrings, a column with no present cell
    // gives True for `all` and False for `any`.
    ColumnValues r = f.bool_reduce(All);
    return by_name(std::move(r.names), std::move(r.values));
  });
}

template <bool Maximum>
PyObject* m_idx(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // The values here are index labels, so the resulting series need not be float64 as in the other
  // reductions. For 3, 7, 7 under the labels x, y, z, `idxmax` gives y, the first of the equal
  // cells.
  return guarded_frame(Maximum ? "idxmax" : "idxmin", self, a, n, kw, [](const PyDataFrame& f, const core::DataFrame&) {
    ColumnValues r = f.idx_extreme(Maximum);
    return by_name(std::move(r.names), std::move(r.values));
  });
}

PyObject* m_sem(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return float_method("sem", Columns::Numeric, self, a, n, kw,
                      [](const Column& c) { return reduce::sem(reduce::moments(c)); });
}
PyObject* m_skew(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return float_method("skew", Columns::Numeric, self, a, n, kw, [](const Column& c) { return reduce::skew(c); });
}
PyObject* m_kurt(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return float_method("kurt", Columns::Numeric, self, a, n, kw, [](const Column& c) { return reduce::kurt(c); });
}

// Turns each numeric column into a column of eight statistics. For 1, 2, 3, 4 they are 4, 2.5,
// about 1.291, 1, 1.75, 2.5, 3.25 and 4.
PyObject* m_describe(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return guarded_frame("describe", self, a, n, kw, [](const PyDataFrame&, const core::DataFrame& v) {
    std::vector<std::string> names;
    std::vector<Column> columns;
    for (std::size_t i = 0; i < v.width(); ++i) {
      const Column& c = v.column_at(i);
      if (!takes_part(c.dtype(), Columns::Numeric)) continue;
      // The order of these eight values must match the order of `describe_labels`, as nothing but
      // position ties a number to its label.
      const std::array<double, 8> d = reduce::describe(c);
      names.push_back(v.names()[i]);
      columns.push_back(Column::f64(core::RowVec<double>(d.begin(), d.end())));
    }
    // With no numeric column there are no rows to label, so the index must be empty as well; eight
    // labels would not fit a frame without columns.
    core::Index index = core::Index::strs(columns.empty() ? std::vector<std::string>{}
                                                          : series_support::describe_labels());
    // The result is a plain table of statistics, so it takes neither window nor time-frame state
    // from its source.
    return make_frame(
        PyDataFrame{std::nullopt, std::nullopt, core::DataFrame(std::move(names), std::move(columns), std::move(index))});
  });
}

// The pair function is chosen at compile time and handed to `corr_cov`, which builds the square
// result. For columns 1, 2, 3 and 2, 4, 6 the covariance is (2 + 0 + 2) / 2 = 2 and the
// correlation is 1. With missing cells, two entries of one matrix may rest on different numbers of
// rows.
template <bool Corr>
PyObject* m_pair(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    bind_args(Corr ? "corr" : "cov", {}, 0, a, n, kw, nullptr);
    FrameShared f(frame_of(self));
    return make_frame(f->corr_cov(Corr ? &core::stats::corr : &core::stats::cov)).release().ptr();
  });
}

// The parameter type `Method` makes the compiler check each function's signature before the cast
// discards it. The table must therefore pair `fn` with `kFast`, the flags that describe this
// signature.
PyCFunction fn(Method m) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m)); }
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The entries need static storage, as the method descriptors made from them keep pointers into
// this array.
std::array<PyMethodDef, 21> methods{
    PyMethodDef{"count", fn(m_count), kFast,
                PELMO_DOC("count($self)", "The number of present rows per column, as an int64 Series by column name.")},
    PyMethodDef{"sum", fn(m_sum), kFast,
                PELMO_DOC("sum($self)",
                          "The sum of the present values of each numeric column, as float64 (integers\n"
                          "add as floats: no wrap-around); -0.0 for a column with no present value.")},
    PyMethodDef{"prod", fn(m_prod), kFast,
                PELMO_DOC("prod($self)", "The product of the present values of each numeric column, as float64.")},
    PyMethodDef{"mean", fn(m_mean), kFast,
                PELMO_DOC("mean($self)", "The mean of each numeric or bool column, as float64.")},
    PyMethodDef{"var", fn(m_var), kFast,
                PELMO_DOC("var($self)", "The sample variance of each numeric or bool column (divisor n - 1).")},
    PyMethodDef{"std", fn(m_std), kFast,
                PELMO_DOC("std($self)",
                          "The sample standard deviation of each numeric or bool column (divisor n - 1).")},
    PyMethodDef{"median", fn(m_median), kFast,
                PELMO_DOC("median($self)", "The 0.5-quantile of each numeric or bool column.")},
    PyMethodDef{"quantile", fn(m_quantile), kFast,
                PELMO_DOC("quantile($self, q=0.5)",
                          "The q-quantile of each numeric or bool column, interpolated linearly between\n"
                          "the two nearest ranks; q must be in [0, 1].")},
    PyMethodDef{"min", fn(m_extreme<false>), kFast,
                PELMO_DOC("min($self)", "The smallest present value of each numeric column, as float64.")},
    PyMethodDef{"max", fn(m_extreme<true>), kFast,
                PELMO_DOC("max($self)", "The largest present value of each numeric column, as float64.")},
    PyMethodDef{"nunique", fn(m_nunique), kFast,
                PELMO_DOC("nunique($self)",
                          "The number of distinct present cells per column (0.0 and -0.0 count as two).")},
    PyMethodDef{"any", fn(m_truth<false>), kFast,
                PELMO_DOC("any($self)",
                          "Per column, whether some present cell is true: a bool its value, a number or\n"
                          "an instant when not 0, every text.")},
    PyMethodDef{"all", fn(m_truth<true>), kFast,
                PELMO_DOC("all($self)", "Per column, whether no present cell is false (as ``any`` reads them).")},
    PyMethodDef{"idxmax", fn(m_idx<true>), kFast,
                PELMO_DOC("idxmax($self)",
                          "Per column, the index label of the first largest present cell; ValueError\n"
                          "when some column has no present cell.")},
    PyMethodDef{"idxmin", fn(m_idx<false>), kFast,
                PELMO_DOC("idxmin($self)",
                          "Per column, the index label of the first smallest present cell; ValueError\n"
                          "when some column has no present cell.")},
    PyMethodDef{"sem", fn(m_sem), kFast,
                PELMO_DOC("sem($self)", "The standard error of the mean of each numeric column.")},
    PyMethodDef{"skew", fn(m_skew), kFast,
                PELMO_DOC("skew($self)", "The adjusted sample skewness of each numeric column.")},
    PyMethodDef{"kurt", fn(m_kurt), kFast,
                PELMO_DOC("kurt($self)", "The bias-corrected excess kurtosis of each numeric column.")},
    PyMethodDef{"describe", fn(m_describe), kFast,
                PELMO_DOC("describe($self)",
                          "A DataFrame of count, mean, std, min, 25%, 50%, 75% and max (rows) of each\n"
                          "numeric column.")},
    PyMethodDef{"corr", fn(m_pair<true>), kFast,
                PELMO_DOC("corr($self)",
                          "The Pearson correlation matrix of the numeric columns, each pair over the rows\n"
                          "where both are present, as a square DataFrame indexed by the column names.")},
    PyMethodDef{"cov", fn(m_pair<false>), kFast,
                PELMO_DOC("cov($self)",
                          "The sample covariance matrix of the numeric columns, paired as ``corr``.")},
};

void reductions_block(FrameClass& cls) { add_methods(cls, methods); }

// Registration happens as a side effect of this initializer; `reductions_block` runs later, when
// it is given the class to add its methods to.
const bool block_added = FrameBlocks::add(&reductions_block, 50);

}  // namespace

}  // namespace pelmo::python
