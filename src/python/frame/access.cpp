// Item access of a frame, df[key]: a column by name or directive (computed
// and cached on first read, refreshed when stale), several columns by a list
// of keys, rows by a boolean mask or a slice; and is_computed.
//
// The mask and slice forms neither refresh nor refuse a stale frame: they
// show cached columns as they stand, padding included.

#include "python/frame/access.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/index.h"
#include "core/text.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/frame/class.h"
#include "python/frame/frame_index.h"
#include "python/scalar/scalar.h"
#include "python/series/series.h"
#include "python/series/series_support.h"

namespace pelmo::python {

namespace {

#define PELMO_DOC(sig, text) sig "\n--\n\n" text

using core::Column;
using core::DataFrame;

[[noreturn]] void raise(PyObject* type, const std::string& text) {
  set_error(type, text);
  throw py::error_already_set();
}

template <class Body>
decltype(auto) plain_call(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
}

// A frame of rows or columns read from `source` (no records): a column a
// cut left behind there is one here too.
py::object new_frame(const PyDataFrame& source, DataFrame frame) {
  PyDataFrame out{std::nullopt, std::nullopt, std::move(frame)};
  out.carry_dropped(source);
  return make_frame(std::move(out));
}

// numpy.ndarray (subclasses included), without importing NumPy: a key can't
// be an array when nobody imported it.
bool is_ndarray(PyObject* obj) {
  for (PyTypeObject* t = Py_TYPE(obj); t != nullptr; t = t->tp_base)
    if (std::string_view(t->tp_name) == "numpy.ndarray") return true;
  return false;
}

// A list, tuple or other sequence (not a text) whose items are all str.
std::optional<std::vector<std::string>> text_list(PyObject* obj) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || !PySequence_Check(obj) || is_ndarray(obj))
    return std::nullopt;
  py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(obj, ""));
  if (!fast) {
    clear_refusal();
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyUnicode_Check(items[i])) return std::nullopt;
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(items[i], &len);
    if (text == nullptr) throw py::error_already_set();
    keys.emplace_back(text, static_cast<std::size_t>(len));
  }
  return keys;
}

Materialized materialize(PyDataFrame& f, std::string_view key) {
  return routed_call([&] { return materialize_refresh(f, key); });
}

py::object mask_rows(PyDataFrame& f, PyObject* key, const core::RowMask& mask) {
  const std::size_t n = f.visible_len();
  // A plain list of bools is an index of the rows; an array or Series is a
  // mask whose length the core checks.
  if (!is_series(key) && !is_ndarray(key) && mask.len != n)
    raise(PyExc_IndexError,
          "boolean index has wrong length: " + std::to_string(mask.len) + " instead of " + std::to_string(n));
  const VisibleFrame view = f.visible_frame();
  return new_frame(f, plain_call([&] { return view->filter_mask(mask); }));
}

py::object slice_rows(PyDataFrame& f, PyObject* key) {
  const VisibleFrame view = f.visible_frame();
  auto* s = reinterpret_cast<PySliceObject*>(key);
  if (PyUnicode_Check(s->start) || PyUnicode_Check(s->stop)) {
    const core::IndexKind& kind = view->index().kind();
    std::optional<core::Label> lo, hi;
    if (s->start != Py_None) lo = scalar::parse_label(s->start, kind);
    if (s->stop != Py_None) hi = scalar::parse_label(s->stop, kind);
    const auto [a, b] = view->index().label_slice(lo, hi);
    return make_frame(stream::sliced_frame(f, view->slice(a, b)));
  }
  Py_ssize_t start = 0, stop = 0, step = 0;
  if (PySlice_Unpack(key, &start, &stop, &step) < 0) throw py::error_already_set();
  PySlice_AdjustIndices(static_cast<Py_ssize_t>(view->height()), &start, &stop, step);
  DataFrame rows = frame_index::positional_slice(*view, start, stop, step);
  if (step == 1) return make_frame(stream::sliced_frame(f, std::move(rows)));
  return new_frame(f, std::move(rows));
}

py::object select_columns(PyDataFrame& f, const std::vector<std::string>& keys) {
  // A key refused leaves the frame as it was: nothing computed for the keys
  // before it is kept.
  std::vector<Materialized> made = routed_call([&] { return materialize_all(f, keys); });
  std::vector<Column> columns;
  columns.reserve(keys.size());
  for (Materialized& m : made) columns.push_back(std::move(m.column));
  DataFrame out = plain_call([&] { return DataFrame(keys, std::move(columns), f.frame.index().clone()); });
  if (f.window) out = out.slice(f.visible_start(), f.physical_height());
  PyDataFrame selected{std::nullopt, std::nullopt, std::move(out)};
  // A column a cut left behind stays one under the key that read it, as in
  // a frame built over this one with some of its columns.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const PyDataFrame::DroppedRecord* left = f.dropped_record(made[i].name);
    if (left != nullptr && selected.dropped_record(keys[i]) == nullptr) {
      selected.dropped_records.push_back(*left);
      selected.dropped_records.back().name = keys[i];
    }
  }
  return make_frame(std::move(selected));
}

// The key caches below keep only keys of at most this many characters: a
// longer text is looked up without being kept.
constexpr Py_ssize_t kMaxKeptKey = 1024;

// Directive spellings read before, each with the canonical text it stands
// for. The canonical text depends on the spelling alone, so a later read by
// that spelling finds its stored column without parsing the text again.
// Bounded in entries and in the bytes of their texts: emptied when an entry
// would pass either bound.
PyObject* canonical_names() {
  static PyObject* names = PyDict_New();
  if (names == nullptr) throw py::error_already_set();
  return names;
}

constexpr Py_ssize_t kMaxSpellings = 4096;
constexpr std::size_t kSpellingBytes = std::size_t{1} << 20;
// The bytes the spellings' texts hold: each entry's key and canonical text,
// and a fixed amount for their objects and the dict's slot.
std::size_t spelling_bytes = 0;

void remember_spelling(PyObject* key, std::string_view spelling, const std::string& canonical) {
  constexpr std::size_t kEntryOverhead = 160;
  const std::size_t cost = kEntryOverhead + spelling.size() + canonical.size();
  if (cost > kSpellingBytes) return;
  PyObject* cache = canonical_names();
  if (PyDict_GET_SIZE(cache) >= kMaxSpellings || spelling_bytes + cost > kSpellingBytes) {
    PyDict_Clear(cache);
    spelling_bytes = 0;
  }
  py::str stored(canonical);
  if (PyDict_SetItem(cache, key, stored.ptr()) < 0) throw py::error_already_set();
  spelling_bytes += cost;
}

// The column positions that text keys found, each under the key object and
// the name list it was found in. A str is immutable, and a frame's name list
// changes in place only by growing (a column added while the frame alone
// holds it; any other change gives the frame a new list, see
// DataFrame::names_shared), so while the key is the very object of a later
// read and the list is the same live list of the same length, the key
// denotes the same position: the read then needs no text, no hash and no
// parse. Most keys are literals of the caller's code, the same object at
// every read. A fixed table, a slot per key and list; a slot holds its key
// and watches its list without keeping it (a share would make the frame
// copy the list at every new column, and keep each copy).
class KnownKeys {
 public:
  std::optional<std::size_t> find(PyObject* key, const core::DataFrame& frame) const {
    const Slot& slot = slots_[slot_of(key, &frame.names())];
    if (slot.key != key || slot.names != &frame.names() || slot.count != frame.names().size() ||
        slot.alive.expired())
      return std::nullopt;
    return slot.position;
  }

  void remember(PyObject* key, const core::DataFrame& frame, std::size_t position) {
    Slot& slot = slots_[slot_of(key, &frame.names())];
    PyObject* old = slot.key;
    slot.key = Py_NewRef(key);
    slot.names = &frame.names();
    slot.alive = frame.names_shared();
    slot.count = frame.names().size();
    slot.position = position;
    Py_XDECREF(old);  // an exact str: its release runs no Python code
  }

 private:
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    PyObject* key = nullptr;
    const core::NameList* names = nullptr;
    std::weak_ptr<const core::NameList> alive;
    std::size_t count = 0;
    std::size_t position = 0;
  };

  static std::size_t slot_of(const void* key, const void* names) noexcept {
    const auto k = reinterpret_cast<std::uintptr_t>(key), n = reinterpret_cast<std::uintptr_t>(names);
    return ((k >> 4) ^ (n >> 4) ^ (n >> 12)) % kSlots;
  }

  std::array<Slot, kSlots> slots_{};
};

KnownKeys& known_keys() {
  static KnownKeys* keys = new KnownKeys();  // outlives the interpreter's teardown
  return *keys;
}

// The stored column at a position read where it stands, brought up to date
// first when it is a stale cached one.
py::object read_stored(PyDataFrame& f, std::size_t position) {
  auto& records = f.frame.computed_mut();
  if (!records.empty()) {
    const auto it = records.find(f.frame.names()[position]);
    if (it != records.end() && it->second.rows_covered < f.physical_height())
      routed_call([&] { refresh_record(f, *it); });
  }
  const std::string& name = f.frame.names()[position];
  const Column& column = f.frame.column_at(position);
  if (!f.window) return make_series(column, name, f.frame.index_shared());
  return present_series(f, name, column);
}

py::object read_column(PyDataFrame& f, PyObject* key) {
  const bool cacheable = PyUnicode_CheckExact(key) && PyUnicode_GET_LENGTH(key) <= kMaxKeptKey;
  if (cacheable) {
    if (const auto pos = known_keys().find(key, f.frame)) return read_stored(f, *pos);
  }
  const std::string_view text = str_arg(key, "__getitem__", "key");
  // A column of exactly that name wins; else a known spelling of a stored
  // directive column reads that column; else the directive is computed.
  std::optional<std::size_t> pos = f.frame.position_of(text);
  if (!pos && cacheable) {
    PyObject* canonical = PyDict_GetItemWithError(canonical_names(), key);
    if (canonical == nullptr && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (canonical != nullptr) pos = f.frame.position_of(str_arg(canonical, "__getitem__", "key"));
  }
  if (pos) {
    if (cacheable) known_keys().remember(key, f.frame, *pos);
    return read_stored(f, *pos);
  }
  Materialized m = materialize(f, text);
  if (cacheable) {
    if (m.name != text) remember_spelling(key, text, m.name);
    if (const auto stored = f.frame.position_of(m.name)) known_keys().remember(key, f.frame, *stored);
  }
  return present_series(f, std::move(m.name), std::move(m.column));
}

py::object getitem(PyDataFrame& f, PyObject* key) {
  // A text is never a mask: the column read comes first, as it is the
  // common one and the mask forms' type tests would cost more than it.
  if (PyUnicode_Check(key)) return read_column(f, key);
  if (auto mask = series_support::bool_mask_rows(key)) return mask_rows(f, key, *mask);
  if (PySlice_Check(key)) return slice_rows(f, key);
  if (auto keys = text_list(key)) return select_columns(f, *keys);
  raise(PyExc_KeyError, "key must be a column name, directive, list, boolean mask, or slice");
}

PyObject* frame_subscript(PyObject* self, PyObject* key) {
  return with_frame_mut(self, [&](PyDataFrame& f) { return getitem(f, key).release().ptr(); });
}

PyObject* m_is_computed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* name_obj = nullptr;
  return guarded([&] {
    bind_args("is_computed", {"name"}, 1, args, nargs, kwnames, &name_obj);
    const std::string_view name = str_arg(name_obj, "is_computed", "name");
    FrameShared f(frame_of(self));
    if (!f->frame.has_column(name)) raise(PyExc_KeyError, "column " + core::debug_quote(name) + " not found");
    return py::bool_(f->frame.is_computed(name)).release().ptr();
  });
}

void access_slots(PyHeapTypeObject* heap) { heap->as_mapping.mp_subscript = frame_subscript; }

const bool slots_added = add_frame_slots(&access_slots);

PyMethodDef is_computed_defs[] = {{
    "is_computed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_is_computed)),
    METH_FASTCALL | METH_KEYWORDS,
    PELMO_DOC("is_computed($self, name)",
              "Whether the column ``name`` is a cached directive column (computed from a\n"
              "directive such as ``'ma:5'``) rather than a plain data column. ``name`` is the\n"
              "stored name, the directive's canonical text; it is not parsed. Raises\n"
              "``KeyError`` when the frame has no column of that name.")}};

void access_block(FrameClass& cls) {
  add_methods(cls, is_computed_defs);
}

const bool block_added = FrameBlocks::add(&access_block, 10);

}  // namespace

py::object present_series(const PyDataFrame& f, std::optional<std::string> name, Column column) {
  if (!f.window) return make_series(PySeries{std::move(column), std::move(name), f.frame.index_shared()});
  return make_series(PySeries{f.visible_column(column), std::move(name), f.visible_index()});
}

py::error_already_set routed_err(const RoutedError& e) {
  if (e.route() == ErrorRoute::Plain) return pyerr(e.error());
  if (e.error().kind() == ErrorKind::Syntax) return directive_syntax_err(e.error());
  return value_err(e.error());
}

}  // namespace pelmo::python
