// The "Series" class: its state, properties, zone methods, length and truth,
// and the holder classes of its accessors.

#include "python/series/series.h"

#include <array>
#include <memory>
#include <type_traits>
#include <string>
#include <utility>

#include "core/dataframe.h"
#include "core/dtype.h"
#include "core/error.h"
#include "core/tz.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/instance.h"
#include "python/module/module.h"
#include "python/series/series_support.h"
#include "python/convert/to_column.h"
#include "python/convert/to_python.h"

namespace pelmo::python {

namespace {

// Series objects whose values were let go, kept for the next make_series: a
// live loop makes and drops a series per column read, and a fresh instance's
// allocations and pybind11's bookkeeping cost more than the read itself. Each
// keeps its PySeries allocation, emptied; a few suffice for any loop.
struct SpareSeries {
  static constexpr int kMax = 32;
  std::array<PyObject*, kMax> objects{};
  int count = 0;
};

SpareSeries& spare_series() {
  static SpareSeries* spares = new SpareSeries();  // outlives the interpreter's teardown
  return *spares;
}

// An instance of the class itself as make_series makes it: its one value on
// the heap, owned through the holder, never registered, no weak references
// or kept-alive patients.
bool plain_instance(PyObject* obj, const py::detail::type_info* info) {
  auto* inst = reinterpret_cast<py::detail::instance*>(obj);
  return info != nullptr && Py_TYPE(obj) == info->type && !PyType_IS_GC(info->type) && inst->simple_layout &&
         inst->simple_holder_constructed && inst->owned && !inst->simple_instance_registered &&
         !inst->has_patients && inst->weakrefs == nullptr && inst->simple_value_holder[0] != nullptr;
}

extern "C" void series_dealloc(PyObject* self) {
  const auto* info = bound_type<PySeries>();
  if (!plain_instance(self, info)) {
    py::detail::pybind11_object_dealloc(self);
    return;
  }
  auto* value = static_cast<PySeries*>(reinterpret_cast<py::detail::instance*>(self)->simple_value_holder[0]);
  {
    // Let go of the column and index first (the name's text is kept for the
    // next one to overwrite): dropping a borrowed buffer's owner may run
    // Python code, which may make and drop series.
    core::Column column = std::move(value->column);
    std::shared_ptr<const core::Index> index = std::move(value->index);
  }
  SpareSeries& spares = spare_series();
  if (spares.count == SpareSeries::kMax) {
    py::detail::pybind11_object_dealloc(self);
    return;
  }
  spares.objects[static_cast<std::size_t>(spares.count++)] = self;
  Py_DECREF(info->type);  // as a heap type's instance going away does; taken again on reuse
}

// A spare series object made live again, and its value to fill in; none
// when there is no spare.
std::pair<PyObject*, PySeries*> take_spare(const py::detail::type_info* info) {
  SpareSeries& spares = spare_series();
  if (spares.count == 0) return {nullptr, nullptr};
  PyObject* obj = spares.objects[static_cast<std::size_t>(--spares.count)];
  PyObject_Init(obj, info->type);
  return {obj, static_cast<PySeries*>(reinterpret_cast<py::detail::instance*>(obj)->simple_value_holder[0])};
}

}  // namespace

py::object make_series(PySeries value) {
  const auto* info = bound_type<PySeries>();
  if (info == nullptr) return py::cast(std::move(value));
  if (auto [obj, held] = take_spare(info); obj != nullptr) {
    held->column = std::move(value.column);
    held->name = std::move(value.name);
    held->index = std::move(value.index);
    return py::reinterpret_steal<py::object>(obj);
  }
  // The instance pybind11 would make for a returned value (the value on the
  // heap, owned by the class's unique_ptr holder), without the entry in
  // pybind11's registry of instances: that registry maps C++ pointers back
  // to their Python objects for casts of pointers, and a series is never
  // cast from a pointer. Every column read makes one, and the registry's
  // insert and erase were a large part of its cost.
  using Holder = py::class_<PySeries>::holder_type;
  static_assert(std::is_same_v<Holder, std::unique_ptr<PySeries>>);
  auto owned = std::make_unique<PySeries>(std::move(value));
  PyObject* obj = py::detail::make_new_instance(info->type);
  auto* inst = reinterpret_cast<py::detail::instance*>(obj);
  auto v_h = inst->get_value_and_holder(info, true);
  v_h.value_ptr() = owned.get();
  inst->owned = true;
  new (std::addressof(v_h.holder<Holder>())) Holder(owned.release());
  v_h.set_holder_constructed();
  return py::reinterpret_steal<py::object>(obj);
}

py::object make_series(const core::Column& column, const std::string& name,
                       std::shared_ptr<const core::Index> index) {
  const auto* info = bound_type<PySeries>();
  if (info != nullptr) {
    if (auto [obj, held] = take_spare(info); obj != nullptr) {
      held->column = column;
      held->name = name;
      held->index = std::move(index);
      return py::reinterpret_steal<py::object>(obj);
    }
  }
  return make_series(PySeries{column, name, std::move(index)});
}

bool is_series(py::handle obj) { return is_bound_instance<PySeries>(obj); }

PySeries& series_of(py::handle obj) {
  PySeries* value = bound_value<PySeries>(obj);
  if (value == nullptr) throw py::cast_error("Series object holds no value");
  return *value;
}

namespace {

#define EM "\xe2\x80\x94"
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

constexpr const char* kSeriesDoc =
    "``pelmo.Series`` " EM " one typed column with its optional name and the row\n"
    "index it shares with the frame it came from.\n"
    "\n"
    "Series are returned by column reads (``df['close']``) and by operations;\n"
    "they have no constructor. Operators work element-wise by position:\n"
    "series operands must have equal indexes.";

PyObject* str_or_none(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

// Runs a property or method body under a shared borrow of the series.
template <class Body>
PyObject* with_series(PyObject* self, Body&& body) {
  return guarded([&]() -> PyObject* {
    const PySeries& s = series_of(self);
    SharedBorrow borrow(s);
    return body(s);
  });
}

PySeries copy_of(const PySeries& s) { return PySeries{s.column, s.name, s.index}; }

PyObject* get_name(PyObject* self, void*) {
  return with_series(self, [](const PySeries& s) { return str_or_none(s.name); });
}

PyObject* get_dtype(PyObject* self, void*) {
  return with_series(self, [](const PySeries& s) {
    const auto name = core::dtype_name(s.column.dtype());
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  });
}

PyObject* get_index(PyObject* self, void*) {
  return with_series(self, [](const PySeries& s) { return convert::index_to_numpy(*s.index).release().ptr(); });
}

PyObject* get_shape(PyObject* self, void*) {
  return with_series(self, [](const PySeries& s) {
    return py::make_tuple(py::int_(s.column.len())).release().ptr();
  });
}

PyObject* get_tz(PyObject* self, void*) {
  return with_series(self, [](const PySeries& s) -> PyObject* {
    const core::Tz* tz = s.index->tz();
    if (tz == nullptr || tz->is_naive()) Py_RETURN_NONE;
    return str_or_none(tz->name());
  });
}

PyObject* get_loc(PyObject* self, void*) {
  return with_series(self, [](const PySeries& s) { return py::cast(PySeriesLoc{copy_of(s)}).release().ptr(); });
}

PyObject* get_iloc(PyObject* self, void*) {
  return with_series(self, [](const PySeries& s) { return py::cast(PySeriesILoc{copy_of(s)}).release().ptr(); });
}

PyObject* get_dt(PyObject* self, void*) {
  return with_series(self, [](const PySeries& s) -> PyObject* {
    if (s.column.dtype() != core::DType::Datetime) {
      set_error(PyExc_AttributeError, "Can only use .dt accessor with datetimelike values");
      return nullptr;
    }
    return py::cast(PyDt{copy_of(s)}).release().ptr();
  });
}

// tz_localize and tz_convert: a one-column frame over a copy of the index
// runs the frame's zone operation.
template <bool Localize>
PyObject* m_zone(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const char* fname = Localize ? "tz_localize" : "tz_convert";
  return with_series(self, [&](const PySeries& s) {
    PyObject* tz = nullptr;
    bind_args(fname, {"tz"}, 1, args, nargs, kwnames, &tz);
    const std::string_view text = str_arg(tz, fname, "tz");
    try {
      const core::Tz zone = core::Tz::parse(text);
      core::DataFrame frame({s.name.value_or("x")}, {s.column}, s.index->clone());
      core::DataFrame out = Localize ? frame.tz_localize(zone) : frame.tz_convert(zone);
      return make_series(PySeries{out.column_at(0), s.name, out.index_shared()}).release().ptr();
    } catch (const PelmoError& e) {
      throw pyerr(e);
    }
  });
}

Py_ssize_t series_len(PyObject* self) {
  try {
    const PySeries& s = series_of(self);
    SharedBorrow borrow(s);
    return static_cast<Py_ssize_t>(s.column.len());
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return -1;
}

int series_bool(PyObject* self) {
  try {
    const PySeries& s = series_of(self);
    SharedBorrow borrow(s);
    if (s.column.len() != 1) {
      set_error(PyExc_ValueError, "The truth value of a Series is ambiguous " EM " use s.any() or s.all()");
      return -1;
    }
    return series_support::to_bool_vec(s.column)[0] != 0 ? 1 : 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return -1;
}

void series_own_slots(PyHeapTypeObject* heap) {
  heap->ht_type.tp_dealloc = series_dealloc;
  heap->as_mapping.mp_length = series_len;
  heap->as_number.nb_bool = series_bool;
  set_operator_slots(heap);
  set_item_slots(heap);
  set_text_slots(heap);
}

struct Property {
  const char* name;
  getter get;
  const char* doc;
};

const Property kProperties[] = {
    {"name", get_name, "The series' name, or ``None``."},
    {"dtype", get_dtype, "The dtype name as a str: ``'float64'``, ``'int64'``, ``'bool'``, ``'str'`` ..."},
    {"index", get_index, "The index labels as a new NumPy array (datetime64[ns] for a datetime index)."},
    {"tz", get_tz, "The zone name of a tz-aware datetime index, else ``None``."},
    {"iloc", get_iloc, "Positional indexer: ``s.iloc[i]``, ``s.iloc[a:b]``."},
    {"loc", get_loc, "Label indexer: ``s.loc[label]``, ``s.loc[a:b]``."},
    {"shape", get_shape, "``(n,)``, n the number of rows."},
    {"iat", get_iloc, "Positional scalar access, like ``iloc``."},
    {"at", get_loc, "Label scalar access, like ``loc``."},
    {"dt", get_dt, "Datetime accessor of a datetime64[ns] series."},
};

std::array<PyGetSetDef, std::size(kProperties)> getsets{};
std::array<PyMethodDef, 2> methods{
    PyMethodDef{"tz_localize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_zone<true>)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("tz_localize($self, tz)",
                          "Anchor a naive datetime index in the zone ``tz`` (each label read as a\n"
                          "wall-clock time there). Returns a new Series.")},
    PyMethodDef{"tz_convert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_zone<false>)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("tz_convert($self, tz)",
                          "Restate a tz-aware datetime index in the zone ``tz``; the instants do not\n"
                          "change. Returns a new Series.")},
};

void series_block(py::class_<PySeries>& cls) {
  for (std::size_t i = 0; i < std::size(kProperties); ++i) {
    const Property& p = kProperties[i];
    getsets[i] = PyGetSetDef{p.name, p.get, nullptr, p.doc, nullptr};
  }
  add_getsets(cls, getsets);
  add_methods(cls, methods);
}

const bool block_added = ClassBlocks<py::class_<PySeries>>::add(&series_block, 0);

void define_series(py::module_& m) {
  auto cls = define_class<PySeries>(m, "Series", kSeriesDoc, {.no_constructor = true}, &series_own_slots);
  // Above NumPy's, so NumPy scalars on the left hand operators to the series.
  cls.attr("__array_priority__") = 1000.0;
}

void define_dt(py::module_& m) {
  define_class<PyDt>(m, "DatetimeAccessor", "Datetime fields of a datetime64[ns] Series (``s.dt``).",
                     {.no_constructor = true});
}
void series_loc_slots(PyHeapTypeObject* heap) { heap->as_mapping.mp_subscript = series_loc_subscript; }
void series_iloc_slots(PyHeapTypeObject* heap) { heap->as_mapping.mp_subscript = series_iloc_subscript; }

void define_series_loc(py::module_& m) {
  define_class<PySeriesLoc>(m, "SeriesLoc", "Label indexer of a Series (``s.loc`` / ``s.at``).",
                            {.no_constructor = true}, &series_loc_slots);
}
void define_series_iloc(py::module_& m) {
  define_class<PySeriesILoc>(m, "SeriesILoc", "Positional indexer of a Series (``s.iloc`` / ``s.iat``).",
                             {.no_constructor = true}, &series_iloc_slots);
}

const bool defined = define_item(Item::Series, &define_series) && define_item(Item::DatetimeAccessor, &define_dt) &&
                     define_item(Item::SeriesLoc, &define_series_loc) &&
                     define_item(Item::SeriesILoc, &define_series_iloc);

// A series from Python data, for tests before frames exist.
py::object testing_series(py::object values, py::object index, py::object name, py::object index_name) {
  core::Column column = coerce::pyany_to_column(values);
  core::Index idx;
  if (index.is_none()) {
    idx = core::Index::range(column.len());
  } else {
    try {
      idx = core::Index::from_column_tz(coerce::pyany_to_column(index), core::Tz());
    } catch (const PelmoError& e) {
      throw pyerr(e);
    }
  }
  if (!index_name.is_none()) idx.set_name(index_name.cast<std::string>());
  if (idx.len() != column.len()) throw py::value_error("index length differs from the values' length");
  std::optional<std::string> nm;
  if (!name.is_none()) nm = name.cast<std::string>();
  return make_series(PySeries{std::move(column), std::move(nm), std::make_shared<const core::Index>(std::move(idx))});
}

// The values (NumPy) and missing flags of a series, for tests.
py::tuple testing_series_data(py::object series) {
  if (!is_series(series)) throw py::type_error("expected a Series");
  const PySeries& s = series_of(series);
  const auto missing = convert::missing_mask(s.column, 0, s.column.len());
  py::list flags;
  for (auto m : missing) flags.append(py::bool_(m != 0));
  return py::make_tuple(convert::column_to_numpy(s.column), flags);
}

// Calls fn() while the series is held for writing, as an item assignment
// holds it.
py::object testing_series_write_held(py::object series, py::object fn) {
  if (!is_series(series)) throw py::type_error("expected a Series");
  ExclusiveGuard held(series_of(series).borrow);
  return fn();
}

void series_probes(py::module_& t) {
  t.def("series_data", &testing_series_data, py::arg("series"));
  t.def("series_write_held", &testing_series_write_held, py::arg("series"), py::arg("fn"));
  t.def("series", &testing_series, py::arg("values"), py::arg("index") = py::none(), py::arg("name") = py::none(),
        py::arg("index_name") = py::none());
}

const bool probes = define_testing(&series_probes);

}  // namespace

}  // namespace pelmo::python
