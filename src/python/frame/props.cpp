// The frame's own small surface: properties, the zone methods, copy, and the
// length, truth, membership and iteration protocols. None of them reads cell
// values, so none applies the stale guard; row counts are those of the
// visible rows.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "core/dtype.h"
#include "core/tz.h"
#include "python/module/args.h"
#include "python/convert/to_python.h"
#include "python/frame/class.h"

namespace pelmo::python {

namespace {

// The dash is a literal of its own because a hex escape takes in every hex digit that follows it;
// text beginning with a to f in the same literal would change the character.
#define EM "\xe2\x80\x94"
// CPython splits a docstring at the "--" line: what precedes it becomes `__text_signature__`, the
// rest `__doc__`. For that, `sig` must begin with the method's own name and its parameter list.
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

// The length is passed because a string view need not end in a null byte. The result is a new
// reference, or null with a Python error set if the text is not valid UTF-8 or memory runs out.
PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_tz(PyObject* self, void*) {
  return with_frame(self, [](const PyDataFrame& f) -> PyObject* {
    const core::Tz* tz = f.frame.index().tz();
    // Two states give None: an index with no zone at all (null pointer) and one whose zone is the
    // naive one. The null test must come first.
    if (tz == nullptr || tz->is_naive()) Py_RETURN_NONE;
    return new_str(tz->name());
  });
}

PyObject* get_columns(PyObject* self, void*) {
  return with_frame(self, [](const PyDataFrame& f) {
    // The list is created at full width and filled by position, so `names()` must yield exactly
    // `width()` entries; a slot left unset would hold a null pointer.
    py::list names(f.frame.width());
    std::size_t i = 0;
    for (const std::string& name : f.frame.names()) names[i++] = py::str(name);
    return names.release().ptr();
  });
}

PyObject* get_shape(PyObject* self, void*) {
  return with_frame(self, [](const PyDataFrame& f) {
    // A windowed frame that holds 120 rows, 20 of them hidden, and 5 columns reports (100, 5).
    return py::make_tuple(f.visible_len(), f.frame.width()).release().ptr();
  });
}

PyObject* get_ready(PyObject* self, void*) {
  return with_frame(self, [](const PyDataFrame& f) { return py::bool_(f.is_ready()).release().ptr(); });
}

PyObject* get_physical_height(PyObject* self, void*) {
  return with_frame(self, [](const PyDataFrame& f) { return py::int_(f.physical_height()).release().ptr(); });
}

PyObject* get_index(PyObject* self, void*) {
  return with_frame(self, [](const PyDataFrame& f) {
    // The visible view's index, without slicing the columns.
    if (!f.window) return convert::index_to_numpy(f.frame.index()).release().ptr();
    // The visible rows are the tail of the held rows, so the slice runs from the first visible row
    // to the physical end. With 120 rows held and 100 visible, it covers positions 20 up to, but
    // not including, 120.
    const core::Index visible = f.frame.index().slice(f.visible_start(), f.physical_height());
    return convert::index_to_numpy(visible).release().ptr();
  });
}

PyObject* get_dtypes(PyObject* self, void*) {
  return with_frame(self, [](const PyDataFrame& f) {
    py::dict out;
    const auto& names = f.frame.names();
    // Names and columns are parallel: position `i` in one belongs to position `i` in the other.
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto dtype = core::dtype_name(f.frame.column_at(i).dtype());
      out[py::str(names[i])] = py::str(dtype.data(), dtype.size());
    }
    return out.release().ptr();
  });
}

// The accessors hold the frame object; making one borrows and checks nothing.
template <class Accessor>
PyObject* get_accessor(PyObject* self, void*) {
  // `reinterpret_borrow` takes a new reference to the frame, so an accessor that outlives every
  // other reference to its frame still has a valid parent.
  return guarded([&] { return py::cast(Accessor{py::reinterpret_borrow<py::object>(self)}).release().ptr(); });
}

enum class Zone { Localize, Convert, Set };

// The zone methods work on every physical row and give an unbounded frame
// without a time frame.
template <Zone Op>
PyObject* m_zone(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The name is chosen at compile time and used in argument errors, so each of the three methods
  // reports under its own Python name.
  constexpr const char* fname = Op == Zone::Localize  ? "tz_localize"
                                : Op == Zone::Convert ? "tz_convert"
                                                      : "_set_index_tz";
  PyObject* tz = nullptr;
  return guarded([&] {
    bind_args(fname, {"tz"}, 1, args, nargs, kwnames, &tz);
    // The argument is read and parsed before the frame is borrowed, so a bad zone fails without
    // touching the frame.
    const core::Tz zone = core::Tz::parse(str_arg(tz, fname, "tz"));
    PyDataFrame out;
    {
      // The inner block ends the borrow before `make_frame` creates a Python object, since such an
      // allocation can start garbage collection and with it other Python code. Everything that
      // reads `f`, `carry_dropped` included, must stay inside the block.
      FrameShared f(frame_of(self));
      out.frame = Op == Zone::Localize  ? f->frame.tz_localize(zone)
                  : Op == Zone::Convert ? f->frame.tz_convert(zone)
                                        : f->frame.set_index_tz(zone);
      out.carry_dropped(*f);
    }
    return make_frame(std::move(out)).release().ptr();
  });
}

// The whole state: window, time-frame state and every physical row with the
// cached-column records. Buffers are shared copy-on-write.
PyObject* m_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // With no parameter names and no output array, `bind_args` serves here just to refuse
    // arguments.
    bind_args("copy", {}, 0, args, nargs, kwnames, nullptr);
    PyDataFrame copy;
    {
      FrameShared f(frame_of(self));
      // The record is copied as a whole under the shared borrow, so a field added to `PyDataFrame`
      // is carried along without a change here.
      copy = *f;
    }
    return make_frame(std::move(copy)).release().ptr();
  });
}

// The length slot returns a number, so failure is -1 with a Python error set, and no C++ exception
// may pass into CPython. The handler for `error_already_set` has to stand first: it derives from
// `std::exception`, and the general handler would replace the original Python error with a
// RuntimeError.
Py_ssize_t frame_len(PyObject* self) {
  try {
    FrameShared f(frame_of(self));
    return static_cast<Py_ssize_t>(f->visible_len());
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return -1;
}

// Without this slot, Python would fall back to the length slot, and `if df:` would silently test
// for zero rows.
int frame_bool(PyObject*) {
  set_error(PyExc_ValueError,
            "The truth value of a DataFrame is ambiguous " EM " use len(df) or an explicit reduction");
  return -1;
}

// Membership looks at column names, not at cells or labels. Returns 1 or 0, and -1 with an error
// set. The key is converted before the frame is borrowed, and a key that `str_arg` rejects raises
// instead of counting as absent.
int frame_contains(PyObject* self, PyObject* key) {
  try {
    const std::string_view name = str_arg(key, "__contains__", "key");
    FrameShared f(frame_of(self));
    return f->frame.has_column(name) ? 1 : 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return -1;
}

// Iterates over a list of the names taken now.
PyObject* frame_iter(PyObject* self) {
  return guarded([&] {
    // `get_columns` is called as CPython would call it: it returns a new reference, hence the
    // steal, or null with the error set, which is rethrown so that `guarded` passes it on.
    py::object names = py::reinterpret_steal<py::object>(get_columns(self, nullptr));
    if (!names) throw py::error_already_set();
    // The iterator holds its own reference to the list, so the list outlives this function, and
    // columns added during a loop do not disturb it.
    return py::iter(names).release().ptr();
  });
}

void protocol_slots(PyHeapTypeObject* heap) {
  heap->as_mapping.mp_length = frame_len;
  heap->as_number.nb_bool = frame_bool;
  heap->as_sequence.sq_contains = frame_contains;
  heap->ht_type.tp_iter = frame_iter;
}

const bool slots_added = add_frame_slots(&protocol_slots);

// Rows and the index count the visible rows; column lists cover every column.
PyGetSetDef getsets[] = {
    {"tz", get_tz, nullptr,
     "The zone of a tz-aware datetime index (``'UTC'``, ``'+08:00'``, an IANA name), else ``None``.", nullptr},
    {"columns", get_columns, nullptr, "The column names in order, cached directive columns included (a new list).",
     nullptr},
    {"shape", get_shape, nullptr, "``(rows, columns)``, counting the visible rows.", nullptr},
    {"ready", get_ready, nullptr,
     "Whether a windowed frame holds its window and lookback margin (always ``True`` when not windowed).", nullptr},
    {"_physical_height", get_physical_height, nullptr,
     "Rows held, the hidden lookback margin of a windowed frame included.", nullptr},
    {"index", get_index, nullptr, "The labels of the visible rows as a new NumPy array.", nullptr},
    {"iloc", get_accessor<DataFrameILoc>, nullptr, "Positional indexer: ``df.iloc[i]``, ``df.iloc[a:b, cols]``.",
     nullptr},
    {"loc", get_accessor<DataFrameLoc>, nullptr, "Label indexer: ``df.loc[label]``, ``df.loc[a:b, cols]``.", nullptr},
    {"iat", get_accessor<DataFrameIat>, nullptr, "Positional scalar access: ``df.iat[i, j]``.", nullptr},
    {"at", get_accessor<DataFrameAt>, nullptr, "Label scalar access: ``df.at[label, column]``.", nullptr},
    {"dtypes", get_dtypes, nullptr, "A dict from each column name to its dtype name.", nullptr},
};

// The fast-call functions take more parameters than a plain `PyCFunction`; the cast by way of
// `void (*)()` marks the mismatch as intended. The flags tell CPython the real signature, so they
// must be kept in step with the function's parameters.
std::array<PyMethodDef, 4> methods{
    PyMethodDef{"tz_localize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_zone<Zone::Localize>)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("tz_localize($self, tz)",
                          "Anchor a naive datetime index in the zone ``tz`` (each label read as a\n"
                          "wall-clock time there). Returns a new, unbounded DataFrame of every row.")},
    PyMethodDef{"tz_convert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_zone<Zone::Convert>)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("tz_convert($self, tz)",
                          "Restate a tz-aware datetime index in the zone ``tz``; the instants do not\n"
                          "change. Returns a new, unbounded DataFrame of every row.")},
    PyMethodDef{"_set_index_tz", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_zone<Zone::Set>)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("_set_index_tz($self, tz)",
                          "Give a datetime index the zone ``tz`` without moving any instant.")},
    PyMethodDef{"copy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_copy)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("copy($self)",
                          "A new DataFrame with the same window, time-frame state, rows and cached\n"
                          "directive columns. Later changes to either frame are not seen by the other.")},
};

void props_block(FrameClass& cls) {
  // The property table has no null entry at its end, so it cannot stand in for a `tp_getset` table
  // as it is.
  add_getsets(cls, getsets);
  add_methods(cls, methods);
}

const bool block_added = FrameBlocks::add(&props_block, -50);

}  // namespace

}  // namespace pelmo::python
