// Series reshaping, sorting, counting and de-duplication: value and label
// order, largest and smallest values, head and tail, copies and names,
// frames from a series, value counts, modes, unique values and duplicates.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/column/count.h"
#include "core/column/order.h"
#include "core/column/transform.h"
#include "core/dataframe.h"
#include "core/error.h"
#include "core/text.h"
#include "python/frame/class.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/series/series.h"
#include "python/series/series_support.h"

namespace pelmo::python {

using core::Column;
using core::DType;
using core::Index;
using core::RowVec;

namespace {

// Builds new series, frames and flags from an existing series without writing to it. Most methods
// first work out a list of source row numbers by sorting, counting or marking repeats, then gather
// those rows. The gathered rows either carry their old labels through take_rows or stand over a
// new range index through fresh_rows. The Python entry points run inside with_series, which holds
// a shared borrow while arguments are bound and the result is built. The method and property
// tables are attached to the class by reshape_block, registered during static initialisation.
#define EM "\xe2\x80\x94"

constexpr const char* kDropnaUnsupported =
    "value_counts(dropna=False) is unsupported: a pelmo index has no                  missing-label slot; count NA "
    "separately via isna().sum()";
// EM has to be a macro, since adjacent string pieces are joined only when they are literals. Its
// own closing quote also ends the hex escape, which would otherwise take in any hex digits that
// follow.
constexpr const char* kFloatLabels =
    "value_counts needs discrete labels; pelmo has no float index " EM " round or astype the series first";

// Moves the index to the heap as a shared const object, the form in which a PySeries holds it.
std::shared_ptr<const Index> shared(Index index) { return std::make_shared<const Index>(std::move(index)); }

// Copies the index pointer, not the labels, so the result and the source refer to the same Index
// object.
PySeries same_rows(const PySeries& s, std::optional<std::string> name) { return PySeries{s.column, std::move(name), s.index}; }

// A new column over a new unnamed range index.
PySeries fresh_rows(Column column, std::optional<std::string> name) {
  // The length is read before the move: the braces below are evaluated left to right, so asking
  // the column there would query it after it was moved from.
  const std::size_t n = column.len();
  return PySeries{std::move(column), std::move(name), shared(Index::range(n))};
}

// nlargest / nsmallest accept numeric and bool series only.
void require_numeric(const Column& column) {
  // Bool and the integer and float dtypes pass; text and datetimes raise TypeError before any
  // ranking starts.
  const DType d = column.dtype();
  if (d == DType::Str || d == DType::Datetime)
    raise_error(PyExc_TypeError,
                "a numeric operation is not supported on a " + std::string(core::dtype_name(d)) + " column");
}

// The distinct values of `labels` (taken at their first rows) as an index.
Index labels_index(const Column& labels, const Index& source) {
  using core::IndexKind;
  // The visitor sees the concrete column type, so the kind of label follows the dtype of the
  // values. `source` supplies nothing but the time zone for datetime labels.
  return labels.visit([&](const auto& c) -> Index {
    using T = std::decay_t<decltype(c)>;
    // The test must be `if constexpr`: c.values has a different type in each branch, and a plain
    // `if` would have to compile every branch for every column type.
    if constexpr (std::is_same_v<T, core::StrCol>) {
      return Index(std::nullopt, IndexKind(core::StrLabels{c.values}));
    } else if constexpr (std::is_same_v<T, core::DatetimeCol>) {
      // tz() may return null, in which case the labels get a default core::Tz.
      const core::Tz* tz = source.tz();
      return Index(std::nullopt, IndexKind(core::DatetimeLabels{c.values, tz ? *tz : core::Tz()}));
    } else if constexpr (std::is_same_v<T, core::I64Col>) {
      return Index(std::nullopt, IndexKind(core::IntLabels{c.values}));
    } else if constexpr (std::is_same_v<T, core::I32Col> || std::is_same_v<T, core::BoolCol>) {
      // Integer labels are 64-bit, so narrower values are widened one by one; a bool column yields
      // the labels 0 and 1.
      RowVec<std::int64_t> v(c.values.size());
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(c.values[i]);
      return Index::ints(std::move(v));
    } else {
      // The visitor is also compiled for the float columns, so this branch must return some Index
      // even though value_counts refuses those dtypes first.
      return Index::range(0);  // floats never reach here
    }
  });
}

// The count of a negative n taken as an unsigned magnitude, without negating
// the smallest int64.
std::uint64_t magnitude(std::int64_t n) { return static_cast<std::uint64_t>(-(n + 1)) + 1; }

}  // namespace

// Sorts row numbers rather than values, then gathers values and labels together by that order, so
// each label stays with its value.
PySeries PySeries::sort_values(const PySeries& s, bool ascending, std::string_view na_position) {
  // Checked before the sort, so a misspelt position fails even when the series has no missing
  // values.
  if (na_position != "first" && na_position != "last")
    raise_error(PyExc_ValueError,
                "sort_values: na_position must be 'first' or 'last', got " + core::debug_quote(na_position));
  // order[i] is the source row that ends up at position i, with the missing rows at the end in
  // either direction.
  RowVec<std::size_t> order = core::argsort(s.column, ascending);
  if (na_position == "first") {
    // The missing rows close the order; move that block to the front.
    const std::size_t present = s.column.count();
    // Rotation keeps the order inside both blocks. With rows 1 and 3 of five missing, the order
    // 4,0,2,1,3 and present = 3 become 1,3,4,0,2. If no row or every row is missing, nothing
    // moves.
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(present), order.end());
  }
  return series_support::take_rows(s, order);
}

// Works on one record per distinct value, holding its count and first row. The records are put in
// their final order first; counts and labels are then both read from them, which keeps the two
// lined up.
PySeries PySeries::value_counts(const PySeries& s, bool normalize, bool sort, bool ascending, bool dropna) {
  if (!dropna) raise_error(PyExc_ValueError, kDropnaUnsupported);
  const DType d = s.column.dtype();
  // The distinct values become index labels, and labels_index has no float form, so floats are
  // refused before counting.
  if (d == DType::F64 || d == DType::F32) raise_error(PyExc_TypeError, kFloatLabels);
  std::vector<core::ValueCount> counts = core::count_values(s.column);
  // Without sort the records stay in order of first appearance, and `ascending` has no effect.
  if (sort) {
    // Stability keeps ties in order of first appearance both ways, so ascending is not the reverse
    // of descending. Counts a:2, b:1, c:2 give a, c, b descending and b, a, c ascending.
    if (ascending)
      std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.count < b.count; });
    else
      std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  }
  // The first row of each value is enough to fetch the value itself later, by taking those rows
  // from the source column.
  RowVec<std::size_t> first(counts.size());
  std::size_t present = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    first[i] = counts[i].first_row;
    // The denominator is the sum of the records' counts, not the series' length, so counts of 3
    // and 1 normalise to 0.75 and 0.25 whatever the number of missing rows.
    present += counts[i].count;
  }
  Column values;
  if (normalize) {
    // With no records `present` is 0, but the loop then has no rows, so the division by it is not
    // reached.
    RowVec<double> v(counts.size());
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<double>(counts[i].count) / static_cast<double>(present);
    values = Column::f64(std::move(v));
  } else {
    RowVec<std::int64_t> v(counts.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(counts[i].count);
    values = Column::i64(std::move(v));
  }
  // The result is unnamed: the source's name is not carried over to the counts. The source index
  // is passed along for its zone.
  return PySeries{std::move(values), std::nullopt, shared(labels_index(s.column.take(first), *s.index))};
}

// Takes two passes over the records, one to find the highest count and one to collect each value
// that reaches it. Float series are accepted here, unlike in value_counts, because the results are
// values and not labels.
PySeries PySeries::mode(const PySeries& s) {
  const std::vector<core::ValueCount> counts = core::count_values(s.column);
  // For a series without present values this stays 0 and the second loop has nothing to visit, so
  // the result has no rows.
  std::size_t top = 0;
  for (const auto& c : counts) top = std::max(top, c.count);
  // Records stand in order of first appearance: their first rows ascend.
  RowVec<std::size_t> rows;
  // For b, a, b, a, c the counts are 2, 2, 1, so top is 2, the rows are 0 and 1, and the result is
  // b, a.
  for (const auto& c : counts)
    if (c.count == top) rows.push_back(c.first_row);
  // A mode stands for many source rows, so the old labels are dropped for a new range index while
  // the name is kept.
  return fresh_rows(s.column.take(rows), s.name);
}

namespace {

// The "--" line after the signature is CPython's marker: what precedes it becomes
// __text_signature__, which inspect.signature reads, and what follows becomes __doc__.
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

using Method = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Runs a method body under a shared borrow of the series.
template <class Body>
PyObject* with_series(PyObject* self, Body&& body) {
  // guarded is the outermost layer, so exceptions from series_of and from taking the borrow go
  // through it as well as those from the body.
  return guarded([&]() -> PyObject* {
    const PySeries& s = series_of(self);
    // Lives until the body has returned, so the result object is also built under the borrow.
    SharedBorrow borrow(s);
    return body(s);
  });
}

// release() hands the reference over to the caller, as a C method must return a new reference;
// without it the temporary would drop the object on return.
PyObject* series_out(PySeries s) { return make_series(std::move(s)).release().ptr(); }

PyObject* frame_out(core::DataFrame frame) {
  PyDataFrame out;
  out.frame = std::move(frame);
  return make_frame(std::move(out)).release().ptr();
}

// A name argument: None (or absent) is no name, a str that name.
std::optional<std::string> name_arg(PyObject* obj, const char* function) {
  // An omitted name and an explicit None are the same here, so rename() with no argument clears
  // the name.
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'name' must be str or None, not %s", function, Py_TYPE(obj)->tp_name);
    // PyErr_Format has already set the Python error; this exception picks it up and carries it
    // through the C++ frames.
    throw py::error_already_set();
  }
  // Copied into an owned string, because the name is stored in a result that can outlive the
  // argument.
  return std::string(str_arg(obj, function, "name"));
}

// A null slot means the caller left the argument out; an explicit None is not null and goes on to
// bool_arg.
bool bool_or(PyObject* obj, bool otherwise, const char* function, const char* parameter) {
  return obj == nullptr ? otherwise : bool_arg(obj, function, parameter);
}

// Supplies the default only; duplicated_mask_keep checks the value. The returned view owns no
// text, so it must be used while the argument is alive.
std::string_view keep_arg(PyObject* obj, const char* function) {
  return obj == nullptr ? std::string_view("first") : str_arg(obj, function, "keep");
}

PyObject* m_sort_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_series(self, [&](const PySeries& s) {
    PyObject* a[2];
    // The array needs one slot per listed name, in the same order. The 0 is the number of required
    // arguments; nlargest passes 1 because its n has no default.
    bind_args("sort_values", {"ascending", "na_position"}, 0, args, nargs, kwnames, a);
    const bool ascending = bool_or(a[0], true, "sort_values", "ascending");
    const std::string_view na = a[1] == nullptr ? std::string_view("last") : str_arg(a[1], "sort_values", "na_position");
    return series_out(PySeries::sort_values(s, ascending, na));
  });
}

PyObject* m_sort_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_series(self, [&](const PySeries& s) {
    PyObject* a[1];
    bind_args("sort_index", {"ascending"}, 0, args, nargs, kwnames, a);
    const bool ascending = bool_or(a[0], true, "sort_index", "ascending");
    // Labels already in order share the column and the index.
    if (ascending && s.index->in_ascending_order()) return series_out(same_rows(s, s.name));
    // A descending sort comes here even if the labels are already ordered, since the shortcut
    // covers ascending order alone.
    return series_out(series_support::take_rows(s, s.index->argsort(ascending)));
  });
}

// One body serves both methods: the template flag picks the name used in messages and the
// direction of the ranking.
template <bool Largest>
PyObject* m_extreme(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const char* fname = Largest ? "nlargest" : "nsmallest";
  return with_series(self, [&](const PySeries& s) {
    PyObject* a[1];
    bind_args(fname, {"n"}, 1, args, nargs, kwnames, a);
    const std::int64_t n = i64_arg(a[0], fname, "n");
    // Must come before the cast to size_t below, where -1 would turn into the largest possible
    // count. Negative n has no slice meaning here, unlike in head and tail.
    if (n < 0) raise_error(PyExc_ValueError, "n must be >= 0");
    require_numeric(s.column);
    // !Largest asks for ascending order, so nlargest passes false and nsmallest true.
    const RowVec<std::size_t> rows = core::top_rows(s.column, static_cast<std::size_t>(n), !Largest, true);
    return series_out(series_support::take_rows(s, rows));
  });
}

// head keeps rows [0, stop), tail rows [start, L), by Python slice rules.
template <bool Head>
PyObject* m_head_tail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const char* fname = Head ? "head" : "tail";
  return with_series(self, [&](const PySeries& s) {
    PyObject* a[1];
    bind_args(fname, {"n"}, 0, args, nargs, kwnames, a);
    const std::int64_t n = a[0] == nullptr ? 5 : i64_arg(a[0], fname, "n");
    // Both limits below are clamped to len, so k lies in 0..len and len - k cannot wrap. The
    // magnitude is computed unsigned, so even the smallest int64 is handled.
    const std::size_t len = s.column.len();
    // k rows kept from the near end; a negative n drops |n| rows from the far end.
    const std::uint64_t k = n >= 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(n), len)
                                   : len - std::min<std::uint64_t>(magnitude(n), len);
    // With 10 rows, n = 3 gives k = 3: head keeps [0, 3) and tail [7, 10). With n = -3, k = 7:
    // head keeps [0, 7) and tail [3, 10). n = 100 keeps all rows, n = -100 none.
    return series_out(Head ? PySeries::sliced(s, 0, k) : PySeries::sliced(s, len - k, len));
  });
}

PyObject* m_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_series(self, [&](const PySeries& s) {
    // Called with no names and no slots just to reject any argument that is passed.
    bind_args("copy", {}, 0, args, nargs, kwnames, nullptr);
    return series_out(same_rows(s, s.name));
  });
}

PyObject* m_rename(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_series(self, [&](const PySeries& s) {
    PyObject* a[1];
    bind_args("rename", {"name"}, 0, args, nargs, kwnames, a);
    return series_out(same_rows(s, name_arg(a[0], "rename")));
  });
}

PyObject* m_to_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_series(self, [&](const PySeries& s) {
    PyObject* a[1];
    bind_args("to_frame", {"name"}, 0, args, nargs, kwnames, a);
    // The argument wins, then the series' own name, then "0". None therefore falls back to the
    // series' name, whereas in rename it clears it; an empty string counts as a given name.
    std::string name = name_arg(a[0], "to_frame").value_or(s.name.value_or("0"));
    // The frame gets its own clone, as the series' index is a shared const object that other
    // series may hold.
    return frame_out(core::DataFrame({std::move(name)}, {s.column}, s.index->clone()));
  });
}

PyObject* m_reset_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_series(self, [&](const PySeries& s) {
    PyObject* a[1];
    bind_args("reset_index", {"drop"}, 0, args, nargs, kwnames, a);
    // Dropping the index discards its labels and its name together; the series' name stays.
    if (bool_or(a[0], false, "reset_index", "drop")) return series_out(fresh_rows(s.column, s.name));
    // Equal names are kept both: the frame's name lookup finds the second.
    std::vector<std::string> names{s.index->name().value_or("index"), s.name.value_or("0")};
    // The columns must follow the order of `names`: labels first, values second. No index is
    // passed, because the old one is now an ordinary column.
    return frame_out(core::DataFrame(std::move(names), {s.index->to_column(), s.column}));
  });
}

PyObject* m_value_counts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_series(self, [&](const PySeries& s) {
    PyObject* a[4];
    bind_args("value_counts", {"normalize", "sort", "ascending", "dropna"}, 0, args, nargs, kwnames, a);
    const bool normalize = bool_or(a[0], false, "value_counts", "normalize");
    const bool sort = bool_or(a[1], true, "value_counts", "sort");
    const bool ascending = bool_or(a[2], false, "value_counts", "ascending");
    const bool dropna = bool_or(a[3], true, "value_counts", "dropna");
    // Four adjacent bools are passed by position, so a swapped pair would still compile; keep this
    // order in step with the declaration.
    return series_out(PySeries::value_counts(s, normalize, sort, ascending, dropna));
  });
}

PyObject* m_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_series(self, [&](const PySeries& s) {
    bind_args("mode", {}, 0, args, nargs, kwnames, nullptr);
    return series_out(PySeries::mode(s));
  });
}

PyObject* m_unique(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_series(self, [&](const PySeries& s) {
    bind_args("unique", {}, 0, args, nargs, kwnames, nullptr);
    // Unlike the records used by mode, these include one for the missing values. For 3, NA, 3, NA,
    // 1 the first rows are 0, 1 and 4, giving 3, NA, 1.
    const std::vector<core::GroupRecord> records = core::group_records(s.column);
    RowVec<std::size_t> rows(records.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = records[i].first_row;
    return series_out(fresh_rows(s.column.take(rows), s.name));
  });
}

PyObject* m_duplicated(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_series(self, [&](const PySeries& s) {
    PyObject* a[1];
    bind_args("duplicated", {"keep"}, 0, args, nargs, kwnames, a);
    // For a, b, a the marks are 0, 0, 1 with keep='first' and 1, 0, 0 with keep='last'.
    RowVec<std::uint8_t> marks = series::duplicated_mask_keep(s.column, keep_arg(a[0], "duplicated"));
    // There is one mark per source row, so the result can share the source's index and keep its
    // name.
    return series_out(PySeries{Column::bool_(std::move(marks)), s.name, s.index});
  });
}

PyObject* m_drop_duplicates(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_series(self, [&](const PySeries& s) {
    PyObject* a[1];
    bind_args("drop_duplicates", {"keep"}, 0, args, nargs, kwnames, a);
    const RowVec<std::uint8_t> marks = series::duplicated_mask_keep(s.column, keep_arg(a[0], "drop_duplicates"));
    RowVec<std::size_t> rows;
    rows.reserve(marks.size());
    // Rows are collected in ascending order, so the survivors keep their relative order whichever
    // repeat is kept.
    for (std::size_t i = 0; i < marks.size(); ++i)
      if (marks[i] == 0) rows.push_back(i);
    return series_out(series_support::take_rows(s, rows));
  });
}

template <bool Increasing>
PyObject* get_monotonic(PyObject* self, void*) {
  return with_series(self, [](const PySeries& s) { return PyBool_FromLong(series::monotonic(s.column, Increasing)); });
}

PyObject* get_is_unique(PyObject* self, void*) {
  return with_series(self, [](const PySeries& s) {
    // Either keep value would do, since a repeated value leaves a mark in both cases.
    const RowVec<std::uint8_t> marks = series::duplicated_mask_keep(s.column, "first");
    // A series without rows has no marks, so it counts as unique.
    return PyBool_FromLong(std::find(marks.begin(), marks.end(), 1) == marks.end());
  });
}

PyMethodDef method(const char* name, Method fn, const char* doc) {
  // The detour through void (*)() avoids compiler warnings about casting between unlike function
  // types. The flags below must match the real signature, because CPython picks the calling
  // convention from them.
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

// Static storage is needed because CPython's descriptors point at these entries instead of copying
// them. Change the array size with the list: a size too large would leave null entries at the end.
std::array<PyMethodDef, 15> methods{
    method("sort_values", m_sort_values,
           PELMO_DOC("sort_values($self, ascending=True, na_position=\"last\")",
                     "The rows ordered by value; equal values keep their order in either\n"
                     "direction, missing values go last (or first with ``na_position='first'``).")),
    method("sort_index", m_sort_index,
           PELMO_DOC("sort_index($self, ascending=True)",
                     "The rows ordered by index label; equal labels keep their order.")),
    method("nlargest", m_extreme<true>,
           PELMO_DOC("nlargest($self, n)",
                     "The first ``n`` rows of the descending value order (missing rows last).")),
    method("nsmallest", m_extreme<false>,
           PELMO_DOC("nsmallest($self, n)",
                     "The first ``n`` rows of the ascending value order (missing rows last).")),
    method("head", m_head_tail<true>,
           PELMO_DOC("head($self, n=5)", "The first ``n`` rows; a negative ``n`` drops the last ``-n`` rows.")),
    method("tail", m_head_tail<false>,
           PELMO_DOC("tail($self, n=5)", "The last ``n`` rows; a negative ``n`` drops the first ``-n`` rows.")),
    method("copy", m_copy,
           PELMO_DOC("copy($self)", "A copy; later writes to either are not seen by the other.")),
    method("rename", m_rename, PELMO_DOC("rename($self, name=None)", "The same rows under a new name (or none).")),
    method("to_frame", m_to_frame,
           PELMO_DOC("to_frame($self, name=None)",
                     "A one-column DataFrame over a copy of the index, the column named\n"
                     "``name``, else the series' name, else ``'0'``.")),
    method("reset_index", m_reset_index,
           PELMO_DOC("reset_index($self, drop=False)",
                     "A DataFrame of the index labels and the values over a new range index;\n"
                     "with ``drop=True`` the series itself over a new range index.")),
    method("value_counts", m_value_counts,
           PELMO_DOC("value_counts($self, normalize=False, sort=True, ascending=False, dropna=True)",
                     "The count of each present value, indexed by the values, most frequent\n"
                     "first (ties in order of first appearance); shares with ``normalize``.")),
    method("mode", m_mode,
           PELMO_DOC("mode($self)", "The most frequent values, in order of first appearance.")),
    method("unique", m_unique,
           PELMO_DOC("unique($self)",
                     "Each distinct value once, in order of first appearance (one missing\n"
                     "value where the first one stands).")),
    method("duplicated", m_duplicated,
           PELMO_DOC("duplicated($self, keep=\"first\")",
                     "True for every repeat of an earlier row (``keep='last'``: of a later row);\n"
                     "missing values equal one another.")),
    method("drop_duplicates", m_drop_duplicates,
           PELMO_DOC("drop_duplicates($self, keep=\"first\")",
                     "The rows that ``duplicated(keep)`` does not mark, labels kept.")),
};

// The null after each getter is the setter slot, which makes the properties read-only.
std::array<PyGetSetDef, 3> getsets{
    PyGetSetDef{"is_monotonic_increasing", get_monotonic<true>, nullptr,
                "True when no value is missing and each is >= the one before.", nullptr},
    PyGetSetDef{"is_monotonic_decreasing", get_monotonic<false>, nullptr,
                "True when no value is missing and each is <= the one before.", nullptr},
    PyGetSetDef{"is_unique", get_is_unique, nullptr,
                "True when no value repeats (two missing values are a repeat).", nullptr},
};

void reshape_block(py::class_<PySeries>& cls) {
  add_getsets(cls, getsets);
  add_methods(cls, methods);
}

// The bool exists for its initialiser, which registers the block as a side effect when the module
// is loaded.
const bool block_added = ClassBlocks<py::class_<PySeries>>::add(&reshape_block, 30);

}  // namespace

}  // namespace pelmo::python
