// The module function read_csv: arguments to reader options, the read in
// src/io, then dates, the index column and its zone or epoch unit.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/column/to_datetime.h"
#include "core/error.h"
#include "core/text.h"
#include "core/tz.h"
#include "io/csv_read.h"
#include "python/frame/class.h"
#include "python/io/io_args.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"

namespace pelmo::python {

namespace {

// Turns the arguments into reader options, reads the file into a core frame, then converts the
// parse_dates columns, converts the index column by zone or epoch unit, and sets the index and its
// zone. Dates are handled in two places that have to agree on the zone: date_columns tells the
// reader what it may read as dates while splitting records, and the steps after the read convert
// what is still a string. The order of those later steps also decides which error is raised when
// several arguments are wrong.
constexpr const char* kFn = "read_csv";

// Treats None as omitted. `header` is tested without it, because there None has a meaning of its
// own.
bool given(PyObject* arg) { return arg != nullptr && arg != Py_None; }

// A list or tuple of str (a str itself is refused).
std::vector<std::string> date_names(PyObject* arg) {
  if (!PyList_Check(arg) && !PyTuple_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "read_csv() argument 'parse_dates' must be list, not %s", Py_TYPE(arg)->tp_name);
    throw py::error_already_set();
  }
  auto items = py::reinterpret_borrow<py::sequence>(arg);
  std::vector<std::string> names;
  for (auto item : items) names.emplace_back(str_value(item, "read_csv() argument 'parse_dates' item"));
  return names;
}

std::vector<std::string> na_tokens(PyObject* arg) {
  if (!given(arg)) return {};
  // A lone str is one token: "NA" must not be taken apart into "N" and "A".
  if (PyUnicode_Check(arg)) return {std::string(str_value(arg, "na_values"))};
  // The code after each refuse() relies on it throwing; a null `items` would otherwise be used.
  const auto refuse = [] { raise_error(PyExc_TypeError, "na_values must be a string or a list of strings"); };
  // bytes pass the sequence test, but their items are integers, so they are refused up front.
  if (!PySequence_Check(arg) || PyBytes_Check(arg)) refuse();
  auto items = py::reinterpret_steal<py::object>(PySequence_Fast(arg, "na_values"));
  if (!items) {
    clear_refusal();
    refuse();
  }
  std::vector<std::string> tokens;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.ptr(), i);
    // Tested here so that a wrong item gives the same message as a wrong container.
    if (!PyUnicode_Check(item)) refuse();
    tokens.emplace_back(str_value(item, "na_values"));
  }
  return tokens;
}

// The name of the index column: a name, or a position counted from the end
// when negative.
std::string index_name(PyObject* arg, const core::DataFrame& frame) {
  if (PyUnicode_Check(arg)) return std::string(str_value(arg, "index_col"));
  const auto refuse = [] { raise_error(PyExc_TypeError, "index_col must be a column name or an integer position"); };
  // Accepts int and whatever defines __index__, such as NumPy integers, but not floats. A bool is
  // an int, so True means position 1.
  auto index = py::reinterpret_steal<py::object>(PyNumber_Index(arg));
  if (!index) {
    clear_refusal();
    refuse();
  }
  int overflow = 0;
  const long long p = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is both a valid position and the error value, so only a pending exception tells them apart.
  // An overflow sets no exception and is handled on the next line.
  if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) refuse();
  const auto width = static_cast<long long>(frame.width());
  // With four columns, -1 becomes 3 and -4 becomes 0, while -5 becomes -1 and is refused, as is 4.
  const long long at = p < 0 ? p + width : p;
  if (at < 0 || at >= width) raise_error(PyExc_IndexError, "index out of range");
  return frame.names()[static_cast<std::size_t>(at)];
}

// The columns whose dates the reader can read as it splits the records,
// each in the zone the steps below would read it in: the parse_dates columns
// in UTC, or in `tz` for the index column, and the index column with `tz`.
// Nothing when the index column is given by position with a zone, as which
// column that is shows only after the read.
std::vector<std::pair<std::string, core::Tz>> date_columns(PyObject* index_col,
                                                           const std::vector<std::string>& parse_dates,
                                                           std::optional<std::string_view> tz,
                                                           std::optional<std::string_view> date_unit) {
  std::optional<std::string> index;
  std::optional<core::Tz> zone;
  // With date_unit the index column holds epoch numbers, so it is not offered to the reader as a
  // date column.
  if (given(index_col) && tz && !date_unit) {
    // The parse_dates columns are held back too: one of them may turn out to be the index column,
    // and reading it in UTC would shift its wall times. The steps after the read convert them
    // instead.
    if (!PyUnicode_Check(index_col)) return {};
    index = std::string(str_value(index_col, "index_col"));
    try {
      zone = core::Tz::parse(*tz);
    } catch (const PelmoError&) {
      index.reset();  // the zone's error comes later, after the dates
    }
  }
  std::vector<std::pair<std::string, core::Tz>> out;
  const auto add = [&](const std::string& name, const core::Tz& in) {
    // The first entry for a name wins, so a repeated name gets a single zone.
    for (const auto& [n, _] : out)
      if (n == name) return;
    out.emplace_back(name, in);
  };
  // With parse_dates ["t", "u"], index_col "t" and a valid tz, this adds t in that zone and u in
  // UTC; the line after the loop then finds t already present. If the zone did not parse, t is
  // added in UTC.
  for (const auto& name : parse_dates) add(name, index && zone && name == *index ? *zone : core::Tz::utc());
  if (index && zone) add(*index, *zone);
  return out;
}

// The result refers into the frame, so it must not be used once that column has been replaced.
const core::Column& column_named(const core::DataFrame& frame, const std::string& name) {
  const auto p = frame.position_of(name);
  if (!p) throw PelmoError::column_not_found(name);
  return frame.column_at(*p);
}

PyObject* read_csv_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* out[10] = {};
    bind_args(kFn,
              {"path", "sep", "delimiter", "header", "parse_dates", "index_col", "na_values", "keep_default_na", "tz",
               "date_unit"},
              1, args, nargs, kwnames, out);
    const std::string path = path_arg(out[0], kFn);
    std::optional<std::string_view> sep, delimiter, tz, date_unit;
    if (given(out[1])) sep = str_arg(out[1], kFn, "sep");
    if (given(out[2])) delimiter = str_arg(out[2], kFn, "delimiter");
    io::ReadCsvOptions options;
    // None and False both mean no header row; when omitted, the default of the options stays.
    if (out[3] != nullptr) options.header = out[3] != Py_None && bool_arg(out[3], kFn, "header");
    std::vector<std::string> parse_dates;
    if (given(out[4])) parse_dates = date_names(out[4]);
    if (out[7] != nullptr) options.keep_default_na = bool_arg(out[7], kFn, "keep_default_na");
    if (given(out[8])) tz = str_arg(out[8], kFn, "tz");
    if (given(out[9])) date_unit = str_arg(out[9], kFn, "date_unit");

    // A given delimiter wins even when it is empty, and is then refused rather than replaced by
    // `sep`. The size counts bytes, so a character outside ASCII is refused as well.
    const std::string_view chosen = delimiter ? *delimiter : sep ? *sep : std::string_view(",");
    if (chosen.size() != 1) raise_error(PyExc_ValueError, "sep / delimiter must be a single-byte character");
    options.delimiter = chosen[0];
    options.na_values = na_tokens(out[6]);
    options.interrupt = signal_check();
    // Has to be filled before the read. Names listed here may come back as Datetime columns, which
    // the loop below accepts as they are.
    options.dates = date_columns(out[5], parse_dates, tz, date_unit);

    core::DataFrame frame = io::read_csv(std::string_view(path), options);

    const bool indexed = given(out[5]);
    // The index column and its zone as far as they can be known now: the
    // index column's dates are read in that zone. Their own errors come
    // after the dates', in the order below.
    std::optional<std::string> local_name;
    std::optional<core::Tz> local_zone;
    // Same condition as in date_columns, but now the width is known, so a position can be resolved
    // to a name as well.
    if (indexed && tz && !date_unit) {
      try {
        local_zone = core::Tz::parse(*tz);
        local_name = index_name(out[5], frame);
      } catch (const PelmoError&) {
        // A zone that does not parse is put aside: the dates are then read in UTC, and the parse
        // is repeated after them to raise the error.
        local_zone.reset();
      } catch (const py::error_already_set& e) {
        // An index position out of range is also put aside until index_name is called again below.
        if (!is_refusal(e, {PyExc_IndexError})) throw;
        local_name.reset();
      }
    }
    for (const auto& name : parse_dates) {
      const core::Column& column = column_named(frame, name);
      // Covers columns the reader has already converted and names that appear twice in
      // parse_dates.
      if (column.dtype() == core::DType::Datetime) continue;
      if (column.dtype() != core::DType::Str)
        throw PelmoError::type("cannot parse a " + std::string(core::dtype_name(column.dtype())) +
                               " column as datetime");
      // The index column must get its zone here already: once it is Datetime, its text is gone and
      // the wall times could not be read in another zone.
      const bool local = local_zone && local_name && name == *local_name;
      // The conversion is finished before set_column replaces the column that `column` refers to.
      frame.set_column(name, core::to_datetime_tz(column, local ? *local_zone : core::Tz::utc()));
    }
    // Stands after the loop, so a bad parse_dates column is reported before this misuse.
    if (!indexed && (tz || date_unit))
      raise_error(PyExc_ValueError, "tz / date_unit require index_col (the column to use as the datetime index)");
    std::string index_col;
    // The second call lets its errors through; the first one only needed the name for the zone of
    // the dates.
    if (indexed) index_col = index_name(out[5], frame);
    std::optional<core::Tz> zone;
    if (indexed && tz) zone = core::Tz::parse(*tz);
    if (!indexed) return make_frame(PyDataFrame{std::nullopt, std::nullopt, std::move(frame)}).release().ptr();

    // With neither argument the index column keeps the type it has from the reader or from
    // parse_dates.
    if (tz || date_unit) {
      const core::Column& column = column_named(frame, index_col);
      // date_unit decides the conversion even when tz is given: epoch numbers are not wall times,
      // so the zone plays no part in reading them and is only set on the index below.
      core::Column converted = date_unit ? core::epoch_to_datetime(column, *date_unit)
                                         : core::to_datetime_tz(column, zone ? *zone : core::Tz::utc());
      frame.set_column(index_col, std::move(converted));
    }
    frame = frame.set_index(index_col);
    if (zone && !zone->is_utc() && !zone->is_naive()) frame = frame.set_index_tz(*zone);
    return make_frame(PyDataFrame{std::nullopt, std::nullopt, std::move(frame)}).release().ptr();
  });
}

// The function object keeps a pointer to this entry, so it must have static lifetime. The
// docstring shows header=... because None would suggest a default that in fact means no header
// row.
PyMethodDef read_csv_def{
    "read_csv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_csv_fn)),
    METH_FASTCALL | METH_KEYWORDS,
    "read_csv(path, sep=None, delimiter=None, header=..., parse_dates=None, index_col=None, na_values=None, "
    "keep_default_na=True, tz=None, date_unit=None)\n--\n\n"
    "Read a CSV file into a ``DataFrame``, inferring per-column dtypes.\n"
    "\n"
    "A pandas-subset of ``pandas.read_csv``.\n"
    "\n"
    "Args:\n"
    "    path (str | os.PathLike): the file to read.\n"
    "    sep (str, optional): the field delimiter (one ASCII character; default ``,``).\n"
    "    delimiter (str, optional): the field delimiter; wins over ``sep``.\n"
    "    header (bool | None): omitted: the first row names the columns; None or\n"
    "        False: no header row, columns named ``\"0\"`` to ``\"n-1\"``.\n"
    "    parse_dates (list[str], optional): columns to parse as datetimes (UTC).\n"
    "    index_col (str | int, optional): the column (name or position) to make\n"
    "        the row index.\n"
    "    na_values (str | list[str], optional): extra missing-value tokens.\n"
    "    keep_default_na (bool): also treat the default tokens (``\"\"``, ``NA``,\n"
    "        ``nan``, ...) as missing.\n"
    "    tz (str, optional): the zone of the index column's datetimes: wall\n"
    "        times are read in it and the index takes it.\n"
    "    date_unit (str, optional): read the index column as epoch numbers in\n"
    "        this unit (``s``, ``ms``, ``us``, ``ns``).\n"
    "\n"
    "Usage::\n"
    "\n"
    "    df = pelmo.read_csv('ohlcv.csv')\n"
    "    df = pelmo.read_csv('ohlcv.csv', index_col='time', tz='America/New_York')\n"
    "\n"
    "Returns:\n"
    "    DataFrame"};

void define_read_csv(py::module_& m) {
  // The last argument becomes the function's __module__.
  auto fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&read_csv_def, nullptr, m.attr("__name__").ptr()));
  if (!fn) throw py::error_already_set();
  m.add_object("read_csv", fn);
}

const bool defined = define_item(Item::read_csv, &define_read_csv);

}  // namespace

}  // namespace pelmo::python
