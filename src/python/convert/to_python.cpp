/*
 * Turns stored columns, index labels and reduction results into Python objects, either one cell at
 * a time or as whole NumPy arrays. Each conversion picks its branch by the storage type through a
 * visitor, and the small helpers above the public functions wrap every new reference in a
 * `py::object` that owns it. How a missing row looks depends on the path: a single bool, integer,
 * text or datetime cell gives the NA scalar, while arrays use NaN, NaT or None. Arrays are filled
 * by copying, so writing to one leaves the column alone.
 */
#include "python/convert/to_python.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/dtype.h"
#include "core/overloaded.h"
#include "python/convert/convert.h"
#include "python/module/errors.h"
#include "python/scalar/scalar.h"

namespace pelmo::python::convert {

namespace {

// `obj` must be a new reference, because the result takes it over without adding one; a borrowed
// pointer would be released once too often. Null means the Python call failed with its error set,
// which is rethrown as a C++ exception.
template <class T>
py::object steal_or_throw(T* obj) {
  if (obj == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
}

py::object py_text(std::string_view text) {
  // Stored texts are UTF-8; a stray byte is shown replaced rather than
  // failing a read.
  return steal_or_throw(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// `Py_True` and `Py_False` are shared objects, so a reference is added here rather than taken
// over.
py::object py_bool(bool v) { return py::reinterpret_borrow<py::object>(v ? Py_True : Py_False); }

bool missing(const core::Validity& validity, std::size_t row) { return !validity.is_valid(row); }

// A new array of `n` elements of T; the caller writes every element.
template <class T>
py::array_t<T> new_array(std::size_t n) {
  return py::array_t<T>(static_cast<py::ssize_t>(n));
}

template <class T>
py::object copy_array(const T* data, std::size_t n) {
  auto out = new_array<T>(n);
  // An empty vector may give a null `data`, and `memcpy` must not get a null pointer even for zero
  // bytes.
  if (n != 0) std::memcpy(out.mutable_data(), data, n * sizeof(T));
  return std::move(out);
}

// No row is tested for NaT: the int64 counts go over bit for bit, which relies on `core::NaT`
// having the pattern that NumPy reads as NaT.
py::object datetime_array(const std::int64_t* data, std::size_t n) {
  py::array out(py::dtype("datetime64[ns]"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)},
                std::vector<py::ssize_t>{});
  if (n != 0) std::memcpy(out.mutable_data(), data, n * sizeof(std::int64_t));
  return std::move(out);
}

// An object array filled in place by `item(row)` (new references).
template <class Item>
py::object object_array(std::size_t n, Item&& item) {
  auto out = py::reinterpret_borrow<py::array>(
      numpy_module().attr("empty")(static_cast<py::ssize_t>(n), py::arg("dtype") = "O"));
  auto** slots = static_cast<PyObject**>(out.mutable_data());
  for (std::size_t r = 0; r < n; ++r) {
    // If `item` throws, this slot is still untouched and the array frees what was stored so far.
    // `release` hands the reference to the slot, which owns it from then on.
    PyObject* value = item(r).release().ptr();
    PyObject* old = slots[r];  // NULL or None, by NumPy version
    // The slot gets its new value before the old one is released, so the array never holds a
    // pointer to a freed object.
    slots[r] = value;
    Py_XDECREF(old);
  }
  return std::move(out);
}

// NumPy's numeric scalars are an object header followed by the value (the
// layout of its public scalar structs). A cell is boxed by allocating one of
// the cached type and storing the value, as NumPy boxes array elements;
// the type's own call (argument parsing, a temporary Python number) is the
// way for anything else, and the fallback should a layout ever differ.
template <class T>
struct NumpyBox {
  PyObject_HEAD
  T value;
};

// `kind` and `T` must belong together, as the size test cannot tell every pair apart: with a
// 16-byte object header, a double gives 24 bytes, and a float padded to 8-byte alignment gives 24
// as well. `make_py` runs only on the fallback path, so the usual path creates no temporary Python
// number.
template <class T, class Make>
py::object box(NumpyKind kind, T value, Make&& make_py) {
  auto* type = reinterpret_cast<PyTypeObject*>(numpy_types().types[static_cast<std::size_t>(kind)].ptr());
  if (type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(NumpyBox<T>)) && type->tp_itemsize == 0) {
    // `tp_alloc` returns a new reference with the header already set up, so only the value is left
    // to write.
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj == nullptr) throw py::error_already_set();
    reinterpret_cast<NumpyBox<T>*>(obj)->value = value;
    return py::reinterpret_steal<py::object>(obj);
  }
  return numpy_scalar(kind, make_py(value));
}

// NumPy's two bool scalars, which it hands out as singletons: made once,
// then shared.
py::object numpy_bool(bool v) {
  // Raw pointers keep one reference each for the life of the process, with no destructor that
  // could run after the interpreter has gone. If making a scalar throws, its slot stays null and
  // the next call tries again.
  static PyObject* made[2] = {nullptr, nullptr};
  PyObject*& slot = made[v ? 1 : 0];
  if (slot == nullptr) slot = numpy_scalar(NumpyKind::Bool, py_bool(v)).release().ptr();
  return py::reinterpret_borrow<py::object>(slot);
}

py::object box_f64(double v) {
  return box(NumpyKind::Float64, v, [](double x) { return steal_or_throw(PyFloat_FromDouble(x)); });
}
// Widening a float to a double is exact, so the fallback path loses nothing.
py::object box_f32(float v) {
  return box(NumpyKind::Float32, v, [](float x) { return steal_or_throw(PyFloat_FromDouble(x)); });
}
py::object box_i64(std::int64_t v) {
  return box(NumpyKind::Int64, v, [](std::int64_t x) { return steal_or_throw(PyLong_FromLongLong(x)); });
}
py::object box_i32(std::int32_t v) {
  return box(NumpyKind::Int32, v, [](std::int32_t x) { return steal_or_throw(PyLong_FromLong(x)); });
}

}  // namespace

py::object numpy_scalar(NumpyKind kind, py::handle value) {
  const py::object& type = numpy_types().types[static_cast<std::size_t>(kind)];
  PyObject* boxed = PyObject_CallOneArg(type.ptr(), value.ptr());
  if (boxed == nullptr) raise_internal("numpy scalar box");
  return py::reinterpret_steal<py::object>(boxed);
}

py::object scalar_to_py(const core::Column& column, std::size_t row) {
  // The branches below index the values directly, so this test has to come first.
  if (row >= column.len()) raise_internal("cell position out of range");
  // The float branches have no missing test: NaN is itself the missing marker and comes out as a
  // NaN float.
  return column.visit(core::overloaded{
      [&](const core::F64Col& c) -> py::object { return steal_or_throw(PyFloat_FromDouble(c.values[row])); },
      [&](const core::F32Col& c) -> py::object { return steal_or_throw(PyFloat_FromDouble(c.values[row])); },
      [&](const core::BoolCol& c) -> py::object {
        if (missing(c.validity, row)) return scalar::na();
        return py_bool(c.values[row] != 0);
      },
      [&](const core::I64Col& c) -> py::object {
        // Validity is tested before the value is read, since a missing row can be stored as 0 and
        // would otherwise pass for a real zero.
        if (missing(c.validity, row)) return scalar::na();
        return steal_or_throw(PyLong_FromLongLong(c.values[row]));
      },
      [&](const core::I32Col& c) -> py::object {
        if (missing(c.validity, row)) return scalar::na();
        return steal_or_throw(PyLong_FromLong(c.values[row]));
      },
      [&](const core::StrCol& c) -> py::object {
        if (missing(c.validity, row)) return scalar::na();
        return py_text(c.values.get(row));
      },
      [&](const core::DatetimeCol& c) -> py::object {
        if (c.values[row] == core::NaT) return scalar::na();
        // A datetime column stores no zone, so the timestamp is naive; `label_to_py` passes the
        // index's zone instead.
        return scalar::make_timestamp(core::Tz::naive(), c.values[row]);
      },
  });
}

// Keeps the column's width where `scalar_to_py` does not: a float32 cell becomes a NumPy float32
// here but a plain Python float there. Missing cells, texts and datetimes come out the same from
// both.
py::object np_scalar_to_py(const core::Column& column, std::size_t row) {
  if (row >= column.len()) raise_internal("cell position out of range");
  return column.visit(core::overloaded{
      [&](const core::F64Col& c) -> py::object {
        return box_f64(c.values[row]);
      },
      [&](const core::F32Col& c) -> py::object {
        return box_f32(c.values[row]);
      },
      [&](const core::BoolCol& c) -> py::object {
        if (missing(c.validity, row)) return scalar::na();
        return numpy_bool(c.values[row] != 0);
      },
      [&](const core::I64Col& c) -> py::object {
        if (missing(c.validity, row)) return scalar::na();
        return box_i64(c.values[row]);
      },
      [&](const core::I32Col& c) -> py::object {
        if (missing(c.validity, row)) return scalar::na();
        return box_i32(c.values[row]);
      },
      [&](const core::StrCol&) -> py::object { return scalar_to_py(column, row); },
      [&](const core::DatetimeCol&) -> py::object { return scalar_to_py(column, row); },
  });
}

// A row past the end is handled by kind: integer and datetime labels raise, text labels give None,
// and a range label is the position itself with no bound tested. Callers cannot use this as a
// range check.
py::object label_to_py(const core::Index& index, std::size_t row) {
  return std::visit(core::overloaded{
                        [&](const core::RangeLabels&) -> py::object {
                          return steal_or_throw(PyLong_FromSize_t(row));
                        },
                        [&](const core::IntLabels& l) -> py::object {
                          if (row >= l.labels.size()) raise_internal("label position out of range");
                          return steal_or_throw(PyLong_FromLongLong(l.labels[row]));
                        },
                        [&](const core::DatetimeLabels& l) -> py::object {
                          if (row >= l.labels.size()) raise_internal("label position out of range");
                          // A NaT label (read_csv and set_index let one in) is missing, as a NaT cell.
                          if (l.labels[row] == core::NaT) return scalar::na();
                          return scalar::make_timestamp(l.tz, l.labels[row]);
                        },
                        [&](const core::StrLabels& l) -> py::object {
                          if (row >= l.labels.size()) return py::none();
                          return py_text(l.labels.get(row));
                        },
                    },
                    index.kind().data());
}

// Each listed type has an exact overload, so a bool reaches `numpy_bool` and is not promoted to an
// integer. A narrower integer type added to the variant would need its own overload, or it would
// silently widen to int32.
py::object scalar_to_numpy(const ReductionValue& value) {
  return std::visit(core::overloaded{
                        [](double v) { return box_f64(v); },
                        [](float v) { return box_f32(v); },
                        [](std::int64_t v) { return box_i64(v); },
                        [](std::int32_t v) { return box_i32(v); },
                        [](bool v) { return numpy_bool(v); },
                    },
                    value);
}

py::object column_to_numpy(const core::Column& column) {
  return column.visit(core::overloaded{
      [](const core::F64Col& c) { return copy_array(c.values.data(), c.values.size()); },
      [](const core::F32Col& c) { return copy_array(c.values.data(), c.values.size()); },
      [](const core::BoolCol& c) -> py::object {
        const std::size_t n = c.values.size();
        // The array's dtype depends on whether a validity mask is present, not on a count of
        // missing rows. Without one the result is a plain bool array; with one it is an object
        // array, so true, missing, false gives True, nan, False.
        if (c.validity.is_absent()) {
          auto out = new_array<bool>(n);
          bool* dst = out.mutable_data();
          for (std::size_t r = 0; r < n; ++r) dst[r] = c.values[r] != 0;
          return std::move(out);
        }
        // One NaN object serves all the missing rows; each slot holds its own reference to it.
        py::object nan = steal_or_throw(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
        return object_array(n, [&](std::size_t r) -> py::object {
          if (missing(c.validity, r)) return nan;
          return py_bool(c.values[r] != 0);
        });
      },
      [&](const core::I64Col& c) -> py::object {
        if (c.validity.is_absent()) return copy_array(c.values.data(), c.values.size());
        // NumPy's integer arrays have no missing marker, so a masked column goes out as doubles.
        // Those hold whole numbers exactly only up to 2^53: 9007199254740993 would become
        // 9007199254740992.
        const auto values = column.to_f64_vec();
        return copy_array(values.data(), values.size());
      },
      [&](const core::I32Col& c) -> py::object {
        if (c.validity.is_absent()) return copy_array(c.values.data(), c.values.size());
        // Every int32 fits a double exactly, so only the dtype changes here.
        const auto values = column.to_f64_vec();
        return copy_array(values.data(), values.size());
      },
      [](const core::StrCol& c) {
        return object_array(c.values.size(), [&](std::size_t r) -> py::object {
          if (missing(c.validity, r)) return py::none();
          return py_text(c.values.get(r));
        });
      },
      [](const core::DatetimeCol& c) { return datetime_array(c.values.data(), c.values.size()); },
  });
}

// Range labels are not stored, so they are written out: `l.n` of 3 gives 0, 1, 2. Datetime labels
// are copied as their raw counts and the zone is left behind, because datetime64 cannot carry one.
py::object index_to_numpy(const core::Index& index) {
  return std::visit(core::overloaded{
                        [](const core::RangeLabels& l) -> py::object {
                          auto out = new_array<std::int64_t>(l.n);
                          std::int64_t* dst = out.mutable_data();
                          for (std::size_t r = 0; r < l.n; ++r) dst[r] = static_cast<std::int64_t>(r);
                          return std::move(out);
                        },
                        [](const core::IntLabels& l) { return copy_array(l.labels.data(), l.labels.size()); },
                        [](const core::DatetimeLabels& l) { return datetime_array(l.labels.data(), l.labels.size()); },
                        [](const core::StrLabels& l) {
                          return object_array(l.labels.size(),
                                              [&](std::size_t r) { return py_text(l.labels.get(r)); });
                        },
                    },
                    index.kind().data());
}

// NumPy itself resolves the name, so aliases such as "i4" or "uint8" work and an unknown name
// raises NumPy's own error. Kind "i" is signed and "u" unsigned; bool has kind "b" and does not
// count as an integer.
bool is_integer_dtype(std::string_view dtype) {
  py::object kind = numpy_module().attr("dtype")(py::str(dtype.data(), dtype.size())).attr("kind");
  const std::string text = py::str(kind);
  return text == "i" || text == "u";
}

py::object astype_checked(py::handle array, const core::Column& column, std::string_view dtype) {
  py::str name(dtype.data(), dtype.size());
  // Missing rows are counted on the column, because in the array they are already NaN, NaT or
  // None, and casting NaN to an integer gives a meaningless number without failing. The dtype name
  // is looked up only when something is missing.
  if (column.null_count() != 0 && is_integer_dtype(dtype)) {
    throw py::value_error("cannot convert a column with missing values to integer NumPy dtype '" + std::string(dtype) +
                          "' (an NA has no integer representation) \xe2\x80\x94 pass na_value=, or use a float dtype");
  }
  return array.attr("astype")(name);
}

// Covers the half-open range from `start` to `end`, with 1 for missing, the reverse of `is_valid`:
// rows 2 to 5 with row 3 missing give 0, 1, 0. The caller keeps `end` within the column.
core::RowVec<std::uint8_t> missing_mask(const core::Column& column, std::size_t start, std::size_t end) {
  // The sizes are unsigned, so without this exit an `end` below `start` would wrap to a huge
  // length.
  if (end <= start) return {};
  core::RowVec<std::uint8_t> out(end - start, 0);
  const core::Validity* validity = column.validity();
  // Only the mask is consulted, never the values: a column without one gives all zeros, even where
  // a float cell is NaN.
  if (validity == nullptr || validity->is_absent()) return out;
  for (std::size_t r = start; r < end; ++r) out[r - start] = validity->is_valid(r) ? 0 : 1;
  return out;
}

}  // namespace pelmo::python::convert
