// DataFrame reshaping, row ranking, de-duplication and counting: head and
// tail, drop, astype, rename, reset_index, sort_index, nlargest and
// nsmallest, duplicated and drop_duplicates, value_counts and mode; and
// cumulate, the visible rows resampled into a coarser time frame as a new
// time-frame frame whose last bar stays open.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/column/to_datetime.h"
#include "core/text.h"
#include "python/convert/coerce.h"
#include "python/convert/to_python.h"
#include "python/frame/class.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/scalar/scalar.h"
#include "python/scalar/timeframe.h"
#include "python/series/series.h"
#include "stream/reshape.h"
#include "time/cumulate.h"

namespace pelmo::python {

namespace {

// Works on the visible rows and returns a new frame object. If cumulate_mode says Copy, the whole
// wrapper is copied. Otherwise the visible data is aggregated into bars, and the result also
// carries the state that the aggregation hands back.
PyObject* m_cumulate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    bind_args("cumulate", {"time_frame", "cumulators"}, 1, args, nargs, kwnames, a);
    // An omitted argument arrives as nullptr and an explicit None as Py_None. Both become a null
    // handle here, so the dict check is skipped and build_agg_spec_for sees one form of "not
    // given".
    const py::handle cumulators = a[1] == Py_None ? nullptr : a[1];
    if (cumulators) require_dict(cumulators, "cumulate", "cumulators");

    // Neither resolver runs Python code, so the frame cannot change under
    // the shared borrow.
    FrameShared f(frame_of(self));
    // New rows of a stale cached column hold padding, so a stale frame is refused before any of
    // its data is read or copied.
    f->require_fresh();
    const time::TimeFrame target = timeframe::resolve_time_frame(a[0]);
    // A frame without time-frame state gives an empty source. cumulate_mode has to decide from the
    // target alone in that case.
    const std::optional<time::TimeFrame> source = f->tf ? std::optional(f->tf->tf) : std::nullopt;
    // This path copies the PyDataFrame itself, so the window, the time-frame state and the cached
    // columns come along. The aggregating path below starts from an empty PyDataFrame and sets
    // just the state and the frame.
    if (time::cumulate_mode(source, target) == time::CumulateMode::Copy) {
      PyDataFrame copy = *f;
      return make_frame(std::move(copy)).release().ptr();
    }
    // Cached directive columns are left out, and so are the columns a cut
    // left behind of them: an indicator over the finer bars is not the
    // indicator over the new ones.
    const core::DataFrame data = f->visible_data();
    // The spec is built from the names in data, after the cached columns are gone, so it must come
    // from the same frame that is passed to time::cumulate on the next line.
    time::AggSpec aggs = timeframe::build_agg_spec_for(data.names(), cumulators);
    time::Cumulated out = time::cumulate(data, std::move(aggs), target);
    PyDataFrame result;
    // State and bars belong together: the state is what lets a later append fold finer rows into
    // the open last bar, so a result holding the frame without it would be an ordinary frame.
    result.tf = std::move(out.state);
    result.frame = std::move(out.frame);
    return make_frame(std::move(result)).release().ptr();
  });
}

// CPython method descriptors keep a pointer to their PyMethodDef instead of a copy, so this table
// needs static storage. It has no terminating null entry, which means its length has to come from
// the array type. reshape_block registers it along with reshape_methods.
std::array<PyMethodDef, 1> methods{
    PyMethodDef{"cumulate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_cumulate)),
                METH_FASTCALL | METH_KEYWORDS,
                "cumulate($self, time_frame, cumulators=None)\n--\n\n"
                "Resample the visible rows into bars of a coarser ``time_frame`` (a\n"
                "``TimeFrame`` or a label such as ``'5m'``). ``cumulators`` maps column\n"
                "names to ``'first'``, ``'max'``, ``'min'``, ``'last'`` or ``'sum'``; by default\n"
                "open first, high max, low min, close last, volume sum, any other column\n"
                "last. Returns a new time-frame DataFrame whose last bar stays open:\n"
                "finer bars appended to it fold into that bar. Cached directive columns\n"
                "are left out, as are the columns a cut left of them as plain data; a\n"
                "read computes them over the new bars."},
};

// ---- Reshaping, row ranking, de-duplication and counting ---------------------

#define EM "\xe2\x80\x94"
// Both arguments must be string literals, since the pieces are joined by literal concatenation.
// CPython splits a docstring at the "--" line and serves the part before it as the text signature,
// which is what inspect.signature reads.
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

constexpr const char* kSingleColumn =
    "DataFrame.value_counts needs a single column (pelmo has no MultiIndex); use df[col].value_counts()";

// Wraps a core frame in a PyDataFrame whose other members keep their defaults, so a result made
// here takes over neither the window nor the time-frame state of its source. release() gives the
// new reference to the caller, as a CPython method must return an owned object.
PyObject* frame_out(core::DataFrame frame) {
  PyDataFrame out;
  out.frame = std::move(frame);
  return make_frame(std::move(out)).release().ptr();
}

// Only nullptr, meaning the argument was omitted, selects the default. An explicit None still goes
// to bool_arg like any other object.
bool bool_or(PyObject* obj, bool otherwise, const char* function, const char* parameter) {
  return obj == nullptr ? otherwise : bool_arg(obj, function, parameter);
}

// The count of a negative n as an unsigned magnitude, without negating the
// smallest int64.
std::uint64_t magnitude(std::int64_t n) { return static_cast<std::uint64_t>(-(n + 1)) + 1; }

// head keeps visible rows [0, k), tail the last k, by Python slice rules; the
// core frame is cut at the visible offset, so cached columns keep their
// re-based records.
template <bool Head>
PyObject* m_head_tail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The name is chosen once per instantiation, so argument errors from the shared body name the
  // method that Python called.
  const char* fname = Head ? "head" : "tail";
  return guarded([&] {
    PyObject* a[1];
    bind_args(fname, {"n"}, 0, args, nargs, kwnames, a);
    const std::int64_t n = a[0] == nullptr ? 5 : i64_arg(a[0], fname, "n");
    FrameShared f(frame_of(self));
    f->require_fresh();
    const std::size_t len = f->visible_len();
    const std::size_t start = f->visible_start();
    // k is the number of rows to keep and lies in [0, len]. With len 10, n = 3 keeps 3 and n = 25
    // keeps 10; n = -3 keeps 10 - 3 = 7, and n = -12 is clamped to 10 first and keeps 0. Without
    // that clamp the unsigned subtraction would wrap.
    const std::uint64_t k = n >= 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(n), len)
                                   : len - std::min<std::uint64_t>(magnitude(n), len);
    // The bounds are physical rows, hence the added start. With start 20, len 10 and k = 3, head
    // slices [20, 23) and tail [27, 30). sliced_frame then gets the original wrapper beside the
    // cut rows, unlike frame_out, which sees the rows alone.
    core::DataFrame rows = Head ? f->frame.slice(start, start + k) : f->frame.slice(start + len - k, start + len);
    return make_frame(stream::sliced_frame(*f, std::move(rows))).release().ptr();
  });
}

// Arguments are checked first, then axis 1 rebuilds the frame from the columns whose names are not
// listed, while the row path turns labels into the positions to keep and takes those. Both paths
// work on the visible rows and return a new frame.
PyObject* m_drop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[3];
    bind_args("drop", {"labels", "axis", "errors"}, 1, args, nargs, kwnames, a);
    // A str passes PySequence_Check, so it needs its own test: otherwise drop("abc") would be read
    // as the three labels 'a', 'b' and 'c'.
    if (PyUnicode_Check(a[0]) || !PySequence_Check(a[0]) || PyDict_Check(a[0])) {
      PyErr_Format(PyExc_TypeError, "drop() argument 'labels' must be a sequence of labels, not %s",
                   Py_TYPE(a[0])->tp_name);
      throw py::error_already_set();
    }
    const std::int64_t axis = a[1] == nullptr ? 0 : i64_arg(a[1], "drop", "axis");
    const std::string_view errors = a[2] == nullptr ? std::string_view("raise") : str_arg(a[2], "drop", "errors");
    FrameShared f(frame_of(self));
    f->require_fresh();
    if (errors != "raise" && errors != "ignore")
      raise_error(PyExc_ValueError, "drop: errors must be 'raise' or 'ignore', got " + core::debug_quote(errors));
    const bool require_all = errors == "raise";
    // PySequence_List builds a new list that holds its own references. The items therefore stay
    // alive and in place even if reading a label runs Python code that changes the caller's
    // sequence. A null result means that iterating failed with a Python exception already set.
    const py::list items = py::reinterpret_steal<py::list>(PySequence_List(a[0]));
    if (!items) throw py::error_already_set();
    if (axis == 1) {
      std::vector<std::string> names;
      for (py::handle item : items) names.emplace_back(str_value(item, "drop() label"));
      const VisibleFrame rows = f->visible_frame();
      if (require_all)
        for (const auto& name : names)
          if (!rows->has_column(name))
            raise_error(PyExc_KeyError, "[" + core::debug_quote(name) + "] not found in axis");
      // By position: a name the frame holds twice keeps each column's own data.
      const std::unordered_set<std::string_view> dropped(names.begin(), names.end());
      std::vector<std::string> kept_names;
      std::vector<core::Column> kept;
      for (std::size_t c = 0; c < rows->width(); ++c) {
        // The set holds views into names, so names must stay unchanged until this loop has
        // finished. Listing a label twice makes no difference, since the set keeps one entry for
        // it.
        if (dropped.contains(rows->names()[c])) continue;
        kept_names.push_back(rows->names()[c]);
        kept.push_back(rows->column_at(c));
      }
      // Without columns the rows and the index stay.
      if (kept.empty()) return frame_out(rows->select(kept_names));
      // The row labels are passed on explicitly; dropping columns must not renumber the rows.
      return frame_out(core::DataFrame(std::move(kept_names), std::move(kept), rows->index()));
    }
    // Labels are read first: reading one may run Python code, and no
    // column is held across it.
    const core::IndexKind kind = f->frame.index().kind();
    // Each label is parsed for the kind of index the frame has, so that it can be compared with
    // the index labels in rows_without.
    std::vector<core::Label> labels;
    labels.reserve(items.size());
    for (py::handle item : items) labels.push_back(scalar::parse_label(item, kind));
    const VisibleFrame rows = f->visible_frame();
    // The result holds positions counted from the first visible row, so the take below must run on
    // rows and not on the physical frame. For index labels 10, 11, 12 and the request [11],
    // positions 0 and 2 are kept. An empty optional reports a missing label under errors='raise'.
    const auto kept = rows_without(rows->index(), labels, require_all);
    if (!kept) raise_error(PyExc_KeyError, "label not found in axis");
    return frame_out(rows->take(*kept));
  });
}

// Conversion has two phases. Datetime targets are applied to the working frame inside the loop,
// and the other dtypes are gathered and cast together afterwards. The order of the dict therefore
// does not decide which of the two kinds runs first.
PyObject* m_astype(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("astype", {"dtypes"}, 1, args, nargs, kwnames, a);
    require_dict(a[0], "astype", "dtypes");
    FrameShared f(frame_of(self));
    f->require_fresh();
    const VisibleFrame rows = f->visible_frame();
    // Results build up in this separate frame, so a bad name or dtype halfway through the dict
    // raises without leaving self partly converted.
    core::DataFrame work = core::DataFrame::same_schema(*rows, rows->columns(), rows->index());
    std::vector<std::pair<std::string, core::DType>> casts;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next hands out borrowed references and needs the dict to keep its size during the
    // loop. The name and dtype views rely on the dict keeping those strings alive.
    while (PyDict_Next(a[0], &pos, &key, &value)) {
      const std::string_view name = str_value(key, "astype() column name");
      const std::string_view dtype = str_value(value, "astype() dtype");
      if (const auto unit = coerce::datetime_unit_of(dtype)) {
        // Datetime targets convert at once: epoch numbers in the unit, texts
        // (and datetimes, unchanged) read as UTC.
        const core::Column& column = work.column(name);
        const core::DType d = column.dtype();
        core::Column made = d == core::DType::Str || d == core::DType::Datetime
                                ? core::to_datetime_tz(column, core::Tz::utc())
                                : core::epoch_to_datetime(column, *unit);
        work.set_column(std::string(name), std::move(made));
      } else {
        // The pair owns a copy of the name because the cast happens after the loop, when the view
        // from this iteration is gone.
        casts.emplace_back(std::string(name), coerce::parse_dtype(dtype));
      }
    }
    // With an empty dict, or one of datetime targets alone, there is nothing left to cast and the
    // working frame is returned as it stands.
    if (!casts.empty()) work = work.astype(casts);
    return frame_out(std::move(work));
  });
}

// The final set of names is checked for duplicates before the core rename runs, so a clash raises
// and no frame is made.
PyObject* m_rename(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("rename", {"columns"}, 1, args, nargs, kwnames, a);
    require_dict(a[0], "rename", "columns");
    FrameShared f(frame_of(self));
    f->require_fresh();
    core::RenameMap renames;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a[0], &pos, &key, &value))
      renames.insert_or_assign(std::string(str_value(key, "rename() column name")),
                               std::string(str_value(value, "rename() new name")));
    const VisibleFrame rows = f->visible_frame();
    // Holds the names as they will be after the rename, which is why a swap passes: columns a, b
    // with {'a': 'b', 'b': 'a'} give b, a. With {'a': 'b'} alone both become b and the second
    // insert fails. The views point into the frame's names and into renames, and both outlive the
    // loop.
    std::unordered_set<std::string_view> seen;
    for (const auto& name : rows->names()) {
      const auto it = renames.find(name);
      const std::string_view now = it == renames.end() ? std::string_view(name) : std::string_view(it->second);
      if (!seen.insert(now).second)
        raise_error(PyExc_ValueError, "rename would produce duplicate column " + core::debug_quote(now));
    }
    // A frame of rows without columns has nothing to rename (and keeps its rows).
    if (rows->width() == 0) return frame_out(rows->select(std::vector<std::string>{}));
    return frame_out(rows->rename(renames));
  });
}

// Names and columns are copied out as two parallel lists and put back into a new frame. Without
// drop, the index becomes one more column in front; with drop, its labels are discarded.
PyObject* m_reset_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("reset_index", {"drop"}, 0, args, nargs, kwnames, a);
    const bool drop = bool_or(a[0], false, "reset_index", "drop");
    FrameShared f(frame_of(self));
    f->require_fresh();
    const VisibleFrame rows = f->visible_frame();
    std::vector<std::string> names = rows->names();
    std::vector<core::Column> columns = rows->columns();
    // The range index states the row count itself, so the height does not have to be derived from
    // the columns.
    if (drop) return frame_out(core::DataFrame(std::move(names), std::move(columns), core::Index::range(rows->height())));
    // An unnamed index falls back to "index". The clash test below covers both cases: an index
    // named "time" beside a column "time" raises, as does an unnamed index beside a column
    // "index".
    std::string label = rows->index().name().value_or("index");
    if (rows->has_column(label))
      raise_error(PyExc_ValueError,
                  "reset_index: column name " + core::debug_quote(label) + " already exists (would duplicate)");
    // The label and the index column both go in at position 0. names[i] must describe columns[i],
    // so one insert without the other would shift every name against its data.
    names.insert(names.begin(), std::move(label));
    columns.insert(columns.begin(), rows->index().to_column());
    return frame_out(core::DataFrame(std::move(names), std::move(columns)));
  });
}

PyObject* m_sort_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("sort_index", {"ascending"}, 0, args, nargs, kwnames, a);
    const bool ascending = bool_or(a[0], true, "sort_index", "ascending");
    FrameShared f(frame_of(self));
    f->require_fresh();
    const VisibleFrame rows = f->visible_frame();
    // Labels already in order: the same columns and index, shared.
    if (ascending && rows->index().in_ascending_order())
      return frame_out(core::DataFrame::same_schema(*rows, rows->columns(), rows->index()));
    // argsort returns positions within the visible index, so they are applied to rows. A
    // descending sort comes here even when the labels are already in order, since the shortcut
    // above serves ascending sorts.
    return frame_out(rows->take(rows->index().argsort(ascending)));
  });
}

// nlargest and nsmallest share this body. Both arguments are required, and the selection is left
// to extreme_rows, whose last argument is true for nsmallest and false for nlargest.
template <bool Largest>
PyObject* m_extreme(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const char* fname = Largest ? "nlargest" : "nsmallest";
  return guarded([&] {
    PyObject* a[2];
    bind_args(fname, {"n", "column"}, 2, args, nargs, kwnames, a);
    const std::int64_t n = i64_arg(a[0], fname, "n");
    const std::string_view column = str_arg(a[1], fname, "column");
    PyDataFrame made;
    {
      // The shared borrow covers just the selection. It ends with this block, before make_frame
      // creates the Python object, and this is why made is declared outside.
      FrameShared f(frame_of(self));
      made = extreme_rows(*f, n, column, !Largest);
    }
    return make_frame(std::move(made)).release().ptr();
  });
}

// Both methods use the same marks, one per visible row with nonzero meaning a repeat. duplicated
// returns them as a bool series, while drop_duplicates takes the rows marked 0.
template <bool Drop>
PyObject* m_duplicated(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const char* fname = Drop ? "drop_duplicates" : "duplicated";
  return guarded([&] {
    PyObject* a[1];
    bind_args(fname, {"keep"}, 0, args, nargs, kwnames, a);
    const std::string_view keep = a[0] == nullptr ? std::string_view("first") : str_arg(a[0], fname, "keep");
    FrameShared f(frame_of(self));
    // marks[i] belongs to physical row start + i, so whatever combines the marks with f->frame or
    // its index has to add start first.
    const core::RowVec<std::uint8_t> marks = row_duplicated(*f, keep);
    const std::size_t start = f->visible_start();
    if constexpr (Drop) {
      // The kept visible rows, taken from the physical rows at once.
      core::RowVec<std::size_t> kept;
      kept.reserve(marks.size());
      // With start 20 and marks 0, 1, 0 the kept physical rows are 20 and 22. They are collected
      // in ascending order, so the surviving rows keep their sequence.
      for (std::size_t i = 0; i < marks.size(); ++i)
        if (marks[i] == 0) kept.push_back(start + i);
      return frame_out(f->frame.take(kept));
    } else {
      // The series index must have as many labels as there are marks. When nothing is hidden the
      // frame's index is shared as it is; otherwise the labels from start to the physical end are
      // cut out into an index of their own.
      std::shared_ptr<const core::Index> index =
          start == 0 ? f->frame.index_shared()
                     : std::make_shared<const core::Index>(f->frame.index().slice(start, f->physical_height()));
      return make_series(PySeries{core::Column::bool_(marks), std::nullopt, std::move(index)}).release().ptr();
    }
  });
}

// A temporary series of one visible column: a handle copy, its name and the
// visible index shared.
PySeries column_series(const core::DataFrame& rows, std::size_t c) {
  return PySeries{rows.column_at(c), rows.names()[c], rows.index_shared()};
}

PyObject* m_value_counts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    bind_args("value_counts", {}, 0, args, nargs, kwnames, nullptr);
    FrameShared f(frame_of(self));
    f->require_fresh();
    const VisibleFrame rows = f->visible_frame();
    // A frame without columns is refused as well as one with several, so column 0 is known to
    // exist below.
    if (rows->width() != 1) raise_error(PyExc_TypeError, kSingleColumn);
    return make_series(PySeries::value_counts(column_series(*rows, 0), false, true, false, true)).release().ptr();
  });
}

PyObject* m_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    bind_args("mode", {}, 0, args, nargs, kwnames, nullptr);
    FrameShared f(frame_of(self));
    f->require_fresh();
    const VisibleFrame rows = f->visible_frame();
    std::vector<core::Column> firsts;
    firsts.reserve(rows->width());
    for (std::size_t c = 0; c < rows->width(); ++c) {
      // The mode that appears first in the column, or no row.
      const core::Column modes = PySeries::mode(column_series(*rows, c)).column;
      // A column without a mode has length 0, and the minimum turns the request into slice(0, 0)
      // instead of asking for a row that is not there.
      firsts.push_back(modes.slice(0, std::min<std::size_t>(1, modes.len())));
    }
    return frame_out(core::DataFrame(rows->names(), std::move(firsts)));
  });
}

// The name and doc pointers are stored and not copied, so callers must pass strings that live as
// long as the type, such as literals. The cast goes through void (*)() because the four-argument
// function differs from PyCFunction; METH_FASTCALL | METH_KEYWORDS tells CPython which signature
// to call.
PyMethodDef method(const char* name, PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*),
                   const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

// The size must match the number of entries. One entry too many does not compile, but a size set
// too large leaves zeroed entries with a null name at the end.
std::array<PyMethodDef, 13> reshape_methods{
    method("head", m_head_tail<true>,
           PELMO_DOC("head($self, n=5)",
                     "The first ``n`` visible rows; a negative ``n`` drops the last ``-n``.")),
    method("tail", m_head_tail<false>,
           PELMO_DOC("tail($self, n=5)",
                     "The last ``n`` visible rows; a negative ``n`` drops the first ``-n``.")),
    method("drop", m_drop,
           PELMO_DOC("drop($self, labels, axis=0, errors=\"raise\")",
                     "Without the rows of the given labels (``axis=1``: the columns of the given\n"
                     "names). ``errors='ignore'`` skips labels that are not there.")),
    method("astype", m_astype,
           PELMO_DOC("astype($self, dtypes)",
                     "Columns converted by a dict of column name to dtype name; datetime\n"
                     "dtypes read numbers as epochs in their unit and texts as UTC.")),
    method("rename", m_rename,
           PELMO_DOC("rename($self, columns)", "Columns renamed by a dict of old to new names.")),
    method("reset_index", m_reset_index,
           PELMO_DOC("reset_index($self, drop=False)",
                     "The index labels as the first column (named after the index, else\n"
                     "``'index'``) over a new range index; ``drop=True`` discards them.")),
    method("sort_index", m_sort_index,
           PELMO_DOC("sort_index($self, ascending=True)",
                     "The rows ordered by index label; equal labels keep their order.")),
    method("nlargest", m_extreme<true>,
           PELMO_DOC("nlargest($self, n, column)",
                     "The at most ``n`` rows with the largest present values of ``column``,\n"
                     "largest first, ties in row order.")),
    method("nsmallest", m_extreme<false>,
           PELMO_DOC("nsmallest($self, n, column)",
                     "The at most ``n`` rows with the smallest present values of ``column``,\n"
                     "smallest first, ties in row order.")),
    method("duplicated", m_duplicated<false>,
           PELMO_DOC("duplicated($self, keep=\"first\")",
                     "True for every repeat of an earlier row (``keep='last'``: of a later row),\n"
                     "cell by cell with missing equal to missing.")),
    method("drop_duplicates", m_duplicated<true>,
           PELMO_DOC("drop_duplicates($self, keep=\"first\")",
                     "The rows that ``duplicated(keep)`` does not mark, labels kept.")),
    method("value_counts", m_value_counts,
           PELMO_DOC("value_counts($self)",
                     "The counts of a one-column frame's values, as ``df[col].value_counts()``.")),
    method("mode", m_mode,
           PELMO_DOC("mode($self)",
                     "One row of each column's first mode (in order of first appearance); no\n"
                     "row when no column has a value.")),
};

void reshape_block(FrameClass& cls) {
  add_methods(cls, reshape_methods);
  add_methods(cls, methods);
}

// The initializer runs during static initialization and hands the block over. The constant exists
// so that the call has a place to run, and nothing in this namespace reads it.
const bool block_added = FrameBlocks::add(&reshape_block, 40);

// ---- Probes -----------------------------------------------------------------

py::dict frame_dict(const core::DataFrame& f) {
  // Keyed by name, so if a frame holds a name twice the later column replaces the earlier one in
  // this dict.
  py::dict columns;
  for (std::size_t c = 0; c < f.width(); ++c) columns[py::str(f.names()[c])] = convert::column_to_numpy(f.column_at(c));
  py::list computed;
  for (const auto& [name, meta] : f.computed()) computed.append(py::str(name));
  // Sorting makes the list independent of the order in which the computed records are iterated.
  computed.attr("sort")();
  py::dict out;
  out["columns"] = columns;
  out["index"] = convert::index_to_numpy(f.index());
  const core::Tz* tz = f.index().tz();
  out["tz"] = tz ? py::object(py::str(tz->name())) : py::none();
  out["computed"] = computed;
  return out;
}

// The data of a frame object: every physical row, the window pair and the
// time-frame state with the rows of its base.
py::dict frame_contents(py::handle obj) {
  if (!is_frame(obj)) throw py::type_error("not a DataFrame");
  FrameShared f(frame_of(obj));
  py::dict out = frame_dict(f->frame);
  // Wrapping one branch in py::object gives both sides of the conditional a common type, as tuple
  // and none do not convert to each other. The tz and base entries use the same form.
  out["window"] = f->window ? py::object(py::make_tuple(f->window->visible, f->window->retain)) : py::none();
  if (f->tf) {
    out["tf"] = py::str(std::string(f->tf->tf.label()));
    out["base"] = f->tf->base ? py::object(frame_dict(*f->tf->base)) : py::none();
    py::dict aggs;
    // Just the overrides stored in the state are listed, so a column without one has no entry
    // here.
    for (const auto& [name, agg] : f->tf->aggs.overrides) aggs[py::str(name)] = py::str(std::string(time::agg_name(agg)));
    out["aggs"] = aggs;
  } else {
    // Without time-frame state "tf" is None and the keys "base" and "aggs" are absent, so a reader
    // has to test "tf" first.
    out["tf"] = py::none();
  }
  return out;
}

void reshape_probes(py::module_& testing) {
  testing.def("frame_contents", &frame_contents, py::arg("df"));
}

const bool probes_defined = define_testing(&reshape_probes);

}  // namespace

}  // namespace pelmo::python
