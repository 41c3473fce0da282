// DataFrame(data, columns=None, index=None, time_frame=None, cumulators=None,
// dtype=None, window=None, max_lookback=None): every argument is converted
// and checked first (conversions may run the caller's code), then the frame
// is built in steps, the first refusal ending the call.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/column/cast.h"
#include "core/dataframe.h"
#include "core/index.h"
#include "python/module/args.h"
#include "python/convert/coerce.h"
#include "python/frame/class.h"
#include "python/scalar/timeframe.h"
#include "python/convert/to_column.h"
#include "time/aggregate.h"

namespace pelmo::python {

namespace {

constexpr const char* kFn = "DataFrame";

[[noreturn]] void raise(PyObject* type, const std::string& text) {
  set_error(type, text);
  throw py::error_already_set();
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// A sequence of str (a list, a tuple, ...); a str itself is not one. On a
// refusal `bad_item` names the type of the first item that is no str, if any.
std::optional<std::vector<std::string>> str_sequence(py::handle obj, std::string* bad_item = nullptr) {
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) return std::nullopt;
  auto items = py::reinterpret_steal<py::object>(PySequence_Fast(obj.ptr(), "not a sequence"));
  if (!items) {
    clear_refusal();
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.ptr(), i);
    if (!PyUnicode_Check(item)) {
      if (bad_item != nullptr) *bad_item = "item " + std::to_string(i) + " is " + type_name(item);
      return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
    if (data == nullptr) throw py::error_already_set();
    out.emplace_back(data, static_cast<std::size_t>(size));
  }
  return out;
}

std::vector<std::string> columns_arg(py::handle obj) {
  std::string bad_item;
  auto names = str_sequence(obj, &bad_item);
  if (!names) {
    raise(PyExc_TypeError, std::string(kFn) + "() argument 'columns' must be a sequence of str (a list or a tuple), " +
                               (bad_item.empty() ? "not " + type_name(obj) : "but " + bad_item));
  }
  return std::move(*names);
}

// A non-negative integer of at most 64 bits through __index__; none for a
// value of another kind (bool included). A negative or too large integer is
// a ValueError naming the argument.
std::optional<std::uint64_t> u64_of(py::handle obj, const char* parameter) {
  if (PyBool_Check(obj.ptr()) || PyFloat_Check(obj.ptr())) return std::nullopt;
  auto index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && value < 0)) {
    raise(PyExc_ValueError, std::string(kFn) + "() argument '" + parameter + "' must not be negative, got " +
                                std::string(py::str(index)));
  }
  if (overflow == 0) return static_cast<std::uint64_t>(value);
  const unsigned long long wide = PyLong_AsUnsignedLongLong(index.ptr());
  if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    clear_refusal();
    raise(PyExc_ValueError, std::string(kFn) + "() argument '" + parameter + "' does not fit in 64 bits, got " +
                                std::string(py::str(index)));
  }
  return wide;
}

std::uint64_t window_arg(py::handle obj) {
  auto value = u64_of(obj, "window");
  if (!value) raise(PyExc_TypeError, std::string(kFn) + "() argument 'window' must be int, not " + type_name(obj));
  return *value;
}

LookbackBound lookback_arg(py::handle obj) {
  if (auto count = u64_of(obj, "max_lookback")) return LookbackBound{LookbackBound::Count{*count}};
  if (auto texts = str_sequence(obj)) return LookbackBound{LookbackBound::Directives{std::move(*texts)}};
  raise(PyExc_TypeError,
        std::string(kFn) + "() argument 'max_lookback' must be a LookbackBound (Count | Directives), not " +
            type_name(obj) +
            ": LookbackBound::Count takes a non-negative int, LookbackBound::Directives a list or tuple of "
            "directive str");
}

// The arguments after conversion.
struct Args {
  py::handle data;
  std::optional<std::vector<std::string>> columns;
  py::handle index;
  py::handle time_frame;
  py::handle cumulators;
  std::optional<std::string> dtype;
  std::optional<std::uint64_t> window;
  std::optional<LookbackBound> max_lookback;
};

bool given(PyObject* obj) { return obj != nullptr && obj != Py_None; }

Args convert_args(const py::args& args, const py::kwargs& kwargs) {
  // The fast-call layout: positional values, then keyword values.
  std::vector<PyObject*> values;
  values.reserve(args.size() + kwargs.size());
  for (py::handle a : args) values.push_back(a.ptr());
  py::tuple names(kwargs.size());
  std::size_t k = 0;
  for (auto [key, value] : kwargs) {
    names[k++] = key;
    values.push_back(value.ptr());
  }
  PyObject* in[8] = {};
  bind_args(kFn, {"data", "columns", "index", "time_frame", "cumulators", "dtype", "window", "max_lookback"}, 1,
            values.data(), static_cast<Py_ssize_t>(args.size()), kwargs.size() == 0 ? nullptr : names.ptr(), in);
  Args out;
  out.data = in[0];
  if (given(in[1])) out.columns = columns_arg(in[1]);
  if (given(in[4])) {
    require_dict(in[4], kFn, "cumulators");
    out.cumulators = in[4];
  }
  if (given(in[5])) out.dtype = std::string(str_arg(in[5], kFn, "dtype"));
  if (given(in[6])) out.window = window_arg(in[6]);
  if (given(in[7])) out.max_lookback = lookback_arg(in[7]);
  if (given(in[2])) out.index = in[2];
  if (given(in[3])) out.time_frame = in[3];
  return out;
}

// Why a column of a frame whose last period forms cannot be selected, and
// what to do instead.
std::string unfolded_column(const std::string& name, bool cached) {
  const std::string quoted = "\"" + name + "\"";
  return "column " + quoted + " is not in the raw bars of the forming period, which bars appended to the new frame "
         "fold into" + (cached ? std::string(" (a cached directive column is computed, not folded)") : std::string()) +
         " \xe2\x80\x94 leave it out of columns" +
         (cached ? " and read " + quoted + " from the new frame, which computes it," : std::string()) +
         " or copy every column with DataFrame(frame)";
}

// The source of the frame: a copy of another frame, or the columns of a dict.
struct Source {
  core::DataFrame frame;
  std::optional<time::TfState> tf;
  // The frame it copies, whose notes of cuts the new frame carries.
  const PyDataFrame* copied = nullptr;
};

Source from_frame(const PyDataFrame& source, const std::optional<std::vector<std::string>>& columns) {
  FrameShared src(source);
  if (!columns) return Source{src->frame.clone(), src->tf, &source};
  Source out{src->frame.select(*columns), std::nullopt, &source};
  if (src->tf) {
    // The new frame folds later bars into its last row from the raw bars of
    // the forming period, which hold the data columns alone.
    if (src->tf->base)
      for (const std::string& name : *columns)
        if (!src->tf->base->has_column(name)) raise(PyExc_KeyError, unfolded_column(name, src->frame.is_computed(name)));
    out.tf = narrow_tf_state(*src->tf, *columns);
  }
  return out;
}

std::string key_text(py::handle key) { return std::string(str_value(key, "DataFrame(data) column name")); }

Source from_dict(py::handle data, const std::optional<std::vector<std::string>>& columns) {
  std::vector<std::string> names;
  std::vector<core::Column> cols;
  if (!columns) {
    // A snapshot of the items: converting a value may run code that changes the dict.
    auto items = py::reinterpret_steal<py::list>(PyDict_Items(data.ptr()));
    if (!items) throw py::error_already_set();
    names.reserve(items.size());
    cols.reserve(items.size());
    for (py::handle item : items) {
      names.push_back(key_text(PyTuple_GET_ITEM(item.ptr(), 0)));
      cols.push_back(coerce::pyany_to_column(PyTuple_GET_ITEM(item.ptr(), 1)));
    }
  } else {
    names = *columns;
    cols.reserve(names.size());
    for (const std::string& name : names) {
      py::str key(name);
      py::object value = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(data.ptr(), key.ptr()));
      if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw PelmoError::column_not_found(name);
      }
      cols.push_back(coerce::pyany_to_column(value));
    }
  }
  return Source{core::DataFrame(std::move(names), std::move(cols)), std::nullopt};
}

// The frame's names and columns again, over `index`; no records.
core::DataFrame rebuilt(const core::DataFrame& f, std::vector<core::Column> columns, core::Index index) {
  return core::DataFrame(f.names(), std::move(columns), std::move(index));
}

}  // namespace

PyDataFrame construct_frame(const py::args& py_args, const py::kwargs& kwargs) {
  Args a = convert_args(py_args, kwargs);

  if (a.columns) check_column_list(*a.columns);

  Source src;
  if (is_frame(a.data)) {
    src = from_frame(frame_of(a.data), a.columns);
  } else if (PyDict_Check(a.data.ptr())) {
    src = from_dict(a.data, a.columns);
  } else {
    raise(PyExc_TypeError,
          "DataFrame(data): data must be a dict of columns or a pelmo DataFrame (for a pandas DataFrame use "
          "DataFrame.from_pandas)");
  }
  core::DataFrame frame = std::move(src.frame);

  if (a.index) {
    // An empty list reads as a bool column; no labels are an empty integer
    // index, as an empty int64 array gives.
    const core::Column labels = coerce::pyany_to_column(a.index);
    core::Index index = labels.len() == 0 && labels.dtype() == core::DType::Bool
                            ? core::Index::ints({})
                            : core::Index::from_column_tz(labels, core::Tz::naive());
    frame = rebuilt(frame, frame.columns(), std::move(index));
  }

  if (a.dtype) {
    const core::DType dtype = coerce::parse_dtype(*a.dtype);
    std::vector<core::Column> cast;
    cast.reserve(frame.width());
    for (const core::Column& column : frame.columns()) cast.push_back(core::cast(column, dtype));
    frame = rebuilt(frame, std::move(cast), frame.index());
  }

  // Taken before the window may cut a range index down to integer labels.
  const bool range_origin = frame.index().kind().is_range() ||
                            (!a.index && is_frame(a.data) && frame_of(a.data).range_origin &&
                             frame.index().kind().is_int());
  std::optional<core::ComputedMap> uncut;
  if (a.window && !frame.computed().empty()) uncut = frame.computed();
  std::optional<WindowPair> window = apply_window(frame, a.window, a.max_lookback);

  std::optional<time::TfState> tf = std::move(src.tf);
  if (a.time_frame) {
    const time::TimeFrame interval = timeframe::resolve_time_frame(a.time_frame);
    check_time_frame_index(frame);
    time::AggSpec aggs = timeframe::build_agg_spec_for(frame.names(), a.cumulators);
    // A cumulator that can never apply to its column is refused here rather
    // than by every later append.
    if (a.cumulators) {
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t pos = 0;
      while (PyDict_Next(a.cumulators.ptr(), &pos, &key, &value)) {
        const std::string_view name = str_value(key, "cumulators key");
        time::require_aggregable(aggs.agg_for(name), frame.column(name).dtype());
      }
    }
    tf = time::TfState{std::nullopt, std::nullopt, std::move(aggs), interval};
  } else if (a.cumulators) {
    throw PelmoError::value("cumulators requires time_frame");
  }

  PyDataFrame made{window, std::move(tf), std::move(frame)};
  made.range_origin = range_origin;
  if (src.copied != nullptr) made.carry_dropped(*src.copied);
  if (uncut) made.note_dropped(*uncut, std::nullopt);
  return made;
}

namespace {

void construct_block(FrameClass& cls) {
  cls.def(py::init(&construct_frame),
          "__init__(self, data, columns=None, index=None, time_frame=None, cumulators=None, dtype=None, "
          "window=None, max_lookback=None)\n--\n\n"
          "Build a frame from a dict of columns or from another DataFrame; see the class help.");
}

const bool added = FrameBlocks::add(&construct_block, -100);

}  // namespace

}  // namespace pelmo::python
