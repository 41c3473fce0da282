// DataFrame.append: a bar dict, a Row or a whole DataFrame of rows, appended
// or folded into the forming period, then the windowed trim.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "core/dataframe.h"
#include "core/text.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/frame/access.h"
#include "python/frame/append.h"
#include "python/frame/class.h"
#include "stream/append.h"
#include "python/frame/record.h"
#include "stream/fold.h"
#include "python/module/module.h"
#include "python/frame/row.h"
#include "python/convert/to_column.h"
#include "python/convert/to_python.h"

#define PELMO_DOC(sig, text) sig "\n--\n\n" text

namespace pelmo::python {

namespace {

constexpr const char* kUnnamed =
    "append(dict): the frame's index is unnamed \xe2\x80\x94 name it (set_index) so a bar's timestamp has a key, or "
    "append a Row / DataFrame instead";

[[noreturn]] void value_error(const std::string& text) {
  set_error(PyExc_ValueError, text);
  throw py::error_already_set();
}

py::object dict_get(py::handle dict, const std::string& key) {
  py::str k(key);
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), k.ptr());
  if (v == nullptr && PyErr_Occurred() != nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

// The column names of recent frames as interned Python texts, so that a bar
// dict is read by lookups whose keys carry their hash (and are most often
// the very objects the dict holds). Keyed by the frame's name list, held so
// that its identity stays its own; a few entries serve a few live frames,
// each of names of at most kNameKeysBytes (a frame of longer names reads its
// bars without them).
//
// Each entry also keeps the key order of the last bar dict it read: the
// dict's keys (held) in the dict's order with the value slot each fills, for
// the data positions and index key it was read with. A feed's dicts are
// mostly built alike, from the same key objects in the same order; such a
// dict is then read in one pass over its items, without lookups.
struct NameKeys {
  std::shared_ptr<const core::NameList> names;
  std::vector<py::object> keys;
  // The index's name as a key, and whether it is also a column's name.
  std::optional<std::string> index_name;
  py::object index_key;
  bool index_is_column = false;
  // The last dict's keys in its order, the slot of each (a data column's
  // place among the data columns; the label's after them), and the data
  // positions and labelling they were read with. Empty: none learnt.
  std::vector<py::object> order;
  std::vector<std::size_t> order_slots;
  std::vector<std::size_t> order_data;
  bool order_labelled = false;
};

py::object interned(const std::string& text) {
  PyObject* key = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (key == nullptr) throw py::error_already_set();
  PyUnicode_InternInPlace(&key);
  return py::reinterpret_steal<py::object>(key);
}

NameKeys& fill_name_keys(NameKeys& slot, const std::shared_ptr<const core::NameList>& names) {
  NameKeys fresh{names, {}};
  fresh.keys.reserve(names->size());
  for (const std::string& name : *names) fresh.keys.push_back(interned(name));
  slot = std::move(fresh);
  return slot;
}

constexpr std::size_t kNameKeysBytes = std::size_t{256} << 10;

// The entry of the frame's names; null for names too long to keep.
NameKeys* name_keys(const core::DataFrame& frame) {
  static std::array<NameKeys, 4>* cache = new std::array<NameKeys, 4>();  // outlives the interpreter's teardown
  static std::size_t next = 0;
  const core::NameList* names = &frame.names();
  NameKeys* found = nullptr;
  for (NameKeys& entry : *cache)
    if (entry.names.get() == names) found = &entry;
  const auto& index_name = frame.index().name();
  if (found == nullptr) {
    std::size_t bytes = index_name ? index_name->size() : 0;
    for (const std::string& name : *names) bytes += name.size();
    if (bytes > kNameKeysBytes) return nullptr;
    found = &fill_name_keys((*cache)[next], frame.names_shared());
    next = (next + 1) % cache->size();
  }
  if (index_name && found->index_name != index_name) {
    found->index_key = interned(*index_name);
    found->index_is_column = frame.has_column(*index_name);
    found->index_name = index_name;
    found->order.clear();
  }
  return found;
}

// Takes each value of the dict into its slot when the dict's keys are the
// learnt order's keys in the learnt order (the same objects, or exact texts
// equal to them, as a parsed feed's fresh keys are); else takes nothing and
// answers false. Runs no Python code.
bool fetch_in_order(const NameKeys& names, PyObject* dict, std::span<const std::size_t> data, bool labelled,
                    std::span<PyObject*> values) {
  const std::size_t n = names.order.size();
  if (n == 0 || n != data.size() + (labelled ? 1 : 0) || names.order_labelled != labelled ||
      !std::equal(data.begin(), data.end(), names.order_data.begin(), names.order_data.end()))
    return false;
  // The dict holds n items (the caller checked its size).
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const bool same = PyDict_Next(dict, &pos, &key, &value) &&
                      (key == names.order[i].ptr() ||
                       (PyUnicode_CheckExact(key) && PyUnicode_Compare(key, names.order[i].ptr()) == 0));
    if (!same) {
      for (PyObject*& v : values) Py_CLEAR(v);
      return false;
    }
    values[names.order_slots[i]] = Py_NewRef(value);
  }
  return true;
}

// Learns the key order of a dict whose keys were all found as the data
// columns' names and the index key: each key's slot by its text.
void learn_order(NameKeys& names, PyObject* dict, const core::DataFrame& frame, std::span<const std::size_t> data,
                 bool labelled) {
  names.order.clear();
  names.order_slots.clear();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) break;  // a str subclass may hash and compare as it likes
    const std::string_view name = str_value(key, "append(dict) key");
    std::size_t slot = 0;
    while (slot < data.size() && frame.names()[data[slot]] != name) ++slot;
    if (slot == data.size() && !(labelled && names.index_name == name)) break;
    names.order.push_back(py::reinterpret_borrow<py::object>(key));
    names.order_slots.push_back(slot);
  }
  if (names.order.size() != data.size() + (labelled ? 1 : 0)) {
    names.order.clear();
    return;
  }
  names.order_data.assign(data.begin(), data.end());
  names.order_labelled = labelled;
}

// A bar dict read into cells, the values held while their cells view them.
struct BarCells {
  static constexpr std::size_t kInline = 8;
  std::array<core::RowCell, kInline> inline_cells;  // each written before it is read
  std::vector<core::RowCell> more;
  std::array<PyObject*, kInline + 1> inline_values{};
  std::vector<PyObject*> more_values;
  std::size_t n = 0;
  core::RowLabel label;

  explicit BarCells(std::size_t count) : n(count) {
    if (n > kInline) {
      more.resize(n);
      more_values.assign(n + 1, nullptr);
    }
  }
  ~BarCells() {
    for (PyObject* v : values()) Py_XDECREF(v);
  }
  BarCells(const BarCells&) = delete;
  BarCells& operator=(const BarCells&) = delete;

  std::span<core::RowCell> cells() { return n > kInline ? std::span(more) : std::span(inline_cells.data(), n); }
  // One slot per cell, then the label's.
  std::span<PyObject*> values() {
    return n > kInline ? std::span(more_values) : std::span(inline_values.data(), n + 1);
  }
};

// The bar of a dict that holds exactly the frame's data columns (`data`, the
// frame's data positions) and its index key where it has one: every value
// taken before any is read, then converted in column order, then the label.
// False when a key is missing or extra, for bar_from_dict to report as it
// does. A value or label that does not convert raises as bar_from_dict would.
bool read_bar(const PyDataFrame& f, py::handle dict, std::span<const std::size_t> data, BarCells& bar) {
  const core::DataFrame& frame = f.frame;
  const bool labelled = !f.numbers_rows();
  if (labelled && !frame.index().name()) return false;
  if (static_cast<std::size_t>(PyDict_GET_SIZE(dict.ptr())) != data.size() + (labelled ? 1 : 0)) return false;
  NameKeys* kept = name_keys(frame);
  if (kept == nullptr) return false;
  NameKeys& names = *kept;
  if (labelled && names.index_is_column) return false;
  const std::span<PyObject*> values = bar.values();
  if (!fetch_in_order(names, dict.ptr(), data, labelled, values)) {
    // A lookup may run a dict key's own comparison: Python code that may
    // read bars of other frames and so refill the entry. The keys are held
    // here for the lookups, and the entry is found again after them.
    const std::size_t count = data.size() + (labelled ? 1 : 0);
    std::array<py::object, BarCells::kInline + 1> inline_wanted;
    std::vector<py::object> more_wanted;
    if (count > inline_wanted.size()) more_wanted.resize(count);
    const std::span<py::object> wanted =
        more_wanted.empty() ? std::span(inline_wanted.data(), count) : std::span(more_wanted);
    for (std::size_t k = 0; k < data.size(); ++k) wanted[k] = names.keys[data[k]];
    if (labelled) wanted[data.size()] = names.index_key;
    auto fetch = [&](PyObject* key, std::size_t slot) {
      PyObject* v = PyDict_GetItemWithError(dict.ptr(), key);
      if (v == nullptr) {
        if (PyErr_Occurred() != nullptr) throw py::error_already_set();
        return false;
      }
      values[slot] = Py_NewRef(v);
      return true;
    };
    for (std::size_t k = 0; k < wanted.size(); ++k)
      if (!fetch(wanted[k].ptr(), k)) return false;
    if (NameKeys* again = name_keys(frame)) learn_order(*again, dict.ptr(), frame, data, labelled);
  }
  // Every key is a column or the index's; none names a cached column, as
  // the data columns are the others.
  const std::span<core::RowCell> cells = bar.cells();
  for (std::size_t k = 0; k < data.size(); ++k)
    cells[k] = coerce::bar_cell(values[k], frame.column_at(data[k]).dtype());
  if (!labelled) return true;
  const auto& kind = frame.index().kind();
  PyObject* v = values[data.size()];
  if (kind.is_datetime()) {
    const core::RowCell label = coerce::bar_instant_cell(v, *frame.index().tz());
    if (!label.present || label.i == core::NaT) return false;  // refused by bar_from_dict's own checks
    bar.label = label.i;
  } else if (kind.is_str()) {
    const core::RowCell label = coerce::bar_cell(v, core::DType::Str);
    if (!label.present) return false;
    bar.label = label.s;
  } else {
    const core::RowCell label = coerce::bar_cell(v, core::DType::I64);
    if (!label.present) return false;
    bar.label = label.i;
  }
  return true;
}

}  // namespace

namespace {

// A column the bar lacks; one whose record a cut dropped is told apart, with
// its warm-up and the rows the cut kept, and what takes a bar then.
std::string missing_column_message(const PyDataFrame& f, const std::string& name) {
  std::string msg = "append(dict): missing column " + core::debug_quote(name) + " \xe2\x80\x94 ";
  const PyDataFrame::DroppedRecord* dropped = f.dropped_record(name);
  if (dropped == nullptr || (!dropped->slice_rows && !dropped->window)) return msg + "every data column must be provided";
  msg += "it was a cached directive column, but its warm-up (" + std::to_string(dropped->warm_up) + " rows) is longer ";
  constexpr const char* kPadded = "append a Row or a one-row DataFrame, which pads the plain column";
  if (dropped->slice_rows) {
    return msg + "than the slice's " + std::to_string(*dropped->slice_rows) +
           " rows, so the slice dropped its record and it is plain data now; " + kPadded;
  }
  const std::size_t window = dropped->window->visible, margin = dropped->window->retain - dropped->window->visible;
  // Told on the trimmed frame itself, or on a slice, copy or frame made from it since.
  const bool here = f.window == dropped->window;
  return msg + "than the rows " + (here ? "the frame keeps" : "the windowed frame it came from kept") + " (window " +
         std::to_string(window) + " + max_lookback " + std::to_string(margin) + "), so " +
         (here ? "the window's" : "that frame's") + " trim dropped its record and it is plain data now; build " +
         (here ? "the" : "that") + " frame with max_lookback of at least " + std::to_string(dropped->warm_up) +
         ", or " + kPadded;
}

}  // namespace

core::DataFrame bar_from_dict(const PyDataFrame& f, py::handle dict) {
  const core::DataFrame& frame = f.frame;
  // 1. The index key.
  std::optional<std::string> index_key;
  if (!f.numbers_rows()) {
    if (!frame.index().name()) value_error(kUnnamed);
    index_key = *frame.index().name();
  }
  // 2. Every key names the index or a data column.
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    const std::string_view text = str_value(key, "append(dict) key");
    if (index_key && text == *index_key) continue;
    if (!frame.has_column(text))
      value_error("append(dict): unknown key " + core::debug_quote(text) +
                  " \xe2\x80\x94 not a column of the frame nor its index");
    if (frame.is_computed(text))
      value_error("append(dict): " + core::debug_quote(text) +
                  " is a cached directive column \xe2\x80\x94 recomputed by fulfill, not set per bar");
  }
  // 3. One value per data column, in the frame's order.
  const auto& names = frame.names();
  const bool all_data = frame.computed().empty();
  std::vector<std::string> bar_names;
  std::vector<core::Column> columns;
  columns.reserve(frame.width());
  for (std::size_t c = 0; c < frame.width(); ++c) {
    const std::string& name = names[c];
    if (!all_data && frame.is_computed(name)) continue;
    py::object v = dict_get(dict, name);
    if (!v) value_error(missing_column_message(f, name));
    columns.push_back(coerce::bar_scalar_to_column(v, frame.column_at(c).dtype()));
    if (!all_data) bar_names.push_back(name);
  }
  // 4. The label.
  std::optional<core::Index> index;
  if (index_key) {
    py::object v = dict_get(dict, *index_key);
    if (!v) value_error("append(dict): missing index key " + core::debug_quote(*index_key) + " (the bar's timestamp)");
    const auto& kind = frame.index().kind();
    const core::Tz* tz = frame.index().tz();
    // A datetime label's wall-clock reading is placed in the index's zone.
    const core::DType dtype = tz != nullptr ? core::DType::Datetime : kind.is_str() ? core::DType::Str : core::DType::I64;
    core::Column label = tz != nullptr ? core::column_of_cell(dtype, coerce::bar_instant_cell(v, *tz))
                                       : coerce::bar_scalar_to_column(v, dtype);
    if (dtype == core::DType::Datetime && label.get_i64(0) == core::NaT)
      throw PelmoError::value(
          "cannot use a datetime64[ns] column containing pelmo.NA as an index (a missing label has no "
          "datetime64[ns] representation); drop or fill the NA rows first");
    index = core::Index::from_column_tz(label, tz ? *tz : core::Tz::naive());
    index->set_name(frame.index().name());
  }
  // 5. The one-row frame; it shares the frame's name list when it has every
  // column of the frame.
  if (all_data) {
    core::Index labels = index ? std::move(*index) : core::Index::range(1);
    return core::DataFrame::same_schema(frame, std::move(columns), std::move(labels));
  }
  return core::DataFrame(std::move(bar_names), std::move(columns), std::move(index));
}

namespace {

// What append hands the stream package: the continuation of cached columns
// at a period's close, and the refresh before a windowed trim.
const time::ContinueFn& resume_cached() {
  static const time::ContinueFn fn = &continue_cached_column;
  return fn;
}

// The continuation for this frame: one that knows the columns a cut left
// behind (not columns to a directive) where the frame has any. `own` holds
// it for the call.
const time::ContinueFn& resume_for(const PyDataFrame& f, std::optional<time::ContinueFn>& own) {
  if (f.dropped_records.empty()) return resume_cached();
  return own.emplace([&f](const core::DataFrame& frame, std::string_view name, std::span<const double> state,
                          std::size_t start, std::size_t rows_cut) {
    return continue_cached_column_beside(frame, name, state, start, rows_cut, f.dropped_records);
  });
}

const RefreshAll& refresh_all() {
  static const RefreshAll fn = [](PyDataFrame& x) { routed_call([&] { refresh_computed(x); }); };
  return fn;
}

// A bar dict: read straight into cells when it holds exactly the frame's
// keys, else through bar_from_dict's checks and messages.
void append_dict(PyDataFrame& target, py::handle dict) {
  std::optional<BarCells> bar;
  std::optional<core::DataFrame> rows;
  {
    FrameShared f(target);
    const std::span<const std::size_t> data = f->frame.data_positions();
    bar.emplace(data.size());
    if (!read_bar(*f, dict, data, *bar)) {
      bar.reset();
      rows = bar_from_dict(*f, dict);
    }
  }
  FrameExclusive f(target);
  std::optional<time::ContinueFn> own;
  if (bar)
    append_bar(*f, bar->cells(), bar->label, resume_for(*f, own), refresh_all());
  else
    append_rows(*f, *rows, resume_for(*f, own), refresh_all());
}

PyObject* m_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* out[1] = {nullptr};
    if (nargs == 1 && kwnames == nullptr)
      out[0] = args[0];  // the live loop's call: one positional argument
    else
      bind_args("append", {"other"}, 1, args, nargs, kwnames, out);
    const py::handle other(out[0]);
    // A bar dict first, the live loop's: no object is both a dict and a
    // DataFrame or Row.
    if (PyDict_Check(other.ptr())) {
      append_dict(frame_of(self), other);
      return Py_NewRef(self);
    }
    core::DataFrame rows;
    if (is_frame(other)) {
      FrameShared src(frame_of(other));
      rows = src->frame;
    } else if (is_row(other)) {
      rows = row_frame(other);
    } else {
      set_error(PyExc_TypeError, "append expects a DataFrame, a Row, or a bar dict");
      throw py::error_already_set();
    }
    FrameExclusive f(frame_of(self));
    require_no_new_columns(f->frame.name_map(), rows.names());
    std::optional<time::ContinueFn> own;
    append_rows(*f, rows, resume_for(*f, own), refresh_all());
    return Py_NewRef(self);
  });
}

std::array<PyMethodDef, 1> methods{
    PyMethodDef{"append", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_append)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("append($self, other)",
                          "Append rows in place and return the frame itself.\n"
                          "\n"
                          "``other`` is a bar dict (one value per data column, plus the index\n"
                          "name's timestamp unless the frame numbers its rows), a Row, or a\n"
                          "DataFrame. A time-frame frame folds finer bars into its forming bar.\n"
                          "Cached directive columns are left stale until ``fulfill()`` or a read;\n"
                          "a windowed frame that reaches twice its kept rows refreshes them and\n"
                          "drops its oldest rows. A refused append leaves the frame unchanged.")},
};

void append_block(FrameClass& cls) { add_methods(cls, methods); }

const bool block_added = FrameBlocks::add(&append_block, 40);

// Every physical cell and label of a frame, as Python values, for the tests
// of append until columns are read from Python: {name: [cells], "__index__": [labels]}.
py::dict frame_cells(py::handle df) {
  FrameShared f(frame_of(df));
  py::dict out;
  const core::DataFrame& frame = f->frame;
  for (std::size_t c = 0; c < frame.width(); ++c) {
    py::list cells;
    for (std::size_t r = 0; r < frame.height(); ++r) cells.append(convert::scalar_to_py(frame.column_at(c), r));
    out[py::str(frame.names()[c])] = cells;
  }
  py::list labels;
  for (std::size_t r = 0; r < frame.height(); ++r) labels.append(convert::label_to_py(frame.index(), r));
  out["__index__"] = labels;
  return out;
}

void append_probes(py::module_& t) {
  t.def("frame_cells", &frame_cells, py::arg("df"));
  t.def("bar_from_dict", [](py::handle df, py::handle bar) {
    core::DataFrame row;
    {
      FrameShared f(frame_of(df));
      row = bar_from_dict(*f, bar);
    }
    return make_frame(PyDataFrame{std::nullopt, std::nullopt, std::move(row)});
  });
}

const bool probes_added = define_testing(&append_probes);

}  // namespace

}  // namespace pelmo::python
