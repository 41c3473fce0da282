/*
 * Exposes a one-row core frame to Python as an immutable-looking record of named cells plus an
 * index label. C++ code enters through make_row, which moves the frame into a PyRow; the
 * Python-facing functions then reach it through row_of and read cells and label at position 0, or
 * convert and render the row as a whole. is_row and row_frame are the way back for C++ code that
 * receives such an object.
 */
#include "python/frame/row.h"

#include <array>
#include <cstdint>
#include <string>

#include "core/dtype.h"
#include "io/format.h"
#include "python/convert/to_python.h"
#include "python/frame/class.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/instance.h"
#include "python/module/module.h"

namespace pelmo::python {

namespace {

#define PELMO_DOC(sig, text) sig "\n--\n\n" text

// Reads the PyRow straight out of the pybind11 instance without checking the type, so self must be
// a Row. CPython's method and getset descriptors check this before they call. The reference points
// into the Python object and is valid while that object lives.
const PyRow& row_of(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  auto vh = inst->get_value_and_holder(py::detail::get_type_info(typeid(PyRow)), false);
  return *vh.value_ptr<PyRow>();
}

// The explicit length keeps embedded null characters. The bytes are decoded as UTF-8, and if that
// fails the result is null with a Python exception set.
PyObject* text_object(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_name(PyObject* self, void*) {
  return guarded([&] { return convert::label_to_py(row_of(self).frame.index(), 0).release().ptr(); });
}

PyObject* m_to_dict(PyObject* self, PyObject*) {
  return guarded([&] {
    const core::DataFrame& f = row_of(self).frame;
    py::dict out;
    // Entries follow column order, but a name that occurs twice keeps just the value of its last
    // column.
    for (std::size_t c = 0; c < f.width(); ++c) out[py::str(f.names()[c])] = convert::scalar_to_py(f.column_at(c), 0);
    return out.release().ptr();
  });
}

PyObject* m_to_numpy(PyObject* self, PyObject*) {
  return guarded([&] {
    const core::DataFrame& f = row_of(self).frame;
    // All dtypes are checked before the conversion starts, so a str or datetime column anywhere in
    // the row raises and no partial array is built.
    for (const core::Column& c : f.columns()) {
      const core::DType d = c.dtype();
      if (d == core::DType::Str || d == core::DType::Datetime)
        raise_error(PyExc_TypeError, "a numeric operation is not supported on a " + std::string(core::dtype_name(d)) +
                                         " column");
    }
    // With a single row, the row-major buffer is simply one double per column in column order, so
    // it can be moved into a column and exported as a flat array.
    core::RowMajor<double> values = f.to_row_major_f64();
    return convert::column_to_numpy(core::Column::f64(std::move(values.data))).release().ptr();
  });
}

PyObject* m_to_string(PyObject* self, PyObject*) {
  return guarded([&] { return text_object(io::format::render_row(row_of(self).frame, false)); });
}

PyObject* row_repr(PyObject* self) {
  return guarded([&] { return text_object(io::format::render_row(row_of(self).frame, true)); });
}

PyObject* row_subscript(PyObject* self, PyObject* key) {
  return guarded([&] {
    const std::string_view name = str_arg(key, "__getitem__", "key");
    // Indexing converts with np_scalar_to_py while to_dict uses scalar_to_py, so the same cell can
    // come back as a different Python type.
    return convert::np_scalar_to_py(row_of(self).frame.column(name), 0).release().ptr();
  });
}

void row_slots(PyHeapTypeObject* heap) {
  heap->as_mapping.mp_subscript = row_subscript;
  heap->ht_type.tp_repr = row_repr;
  // str() shares the repr function, so both include the name line that to_string leaves out.
  heap->ht_type.tp_str = row_repr;
}

std::array<PyGetSetDef, 1> getsets{
    PyGetSetDef{"name", get_name, nullptr, "The row's index label.", nullptr},
};

std::array<PyMethodDef, 3> methods{
    PyMethodDef{"to_dict", m_to_dict, METH_NOARGS,
                PELMO_DOC("to_dict($self)", "The row as a dict from each column name to its cell as a Python value.")},
    PyMethodDef{"to_numpy", m_to_numpy, METH_NOARGS,
                PELMO_DOC("to_numpy($self)",
                          "The row's cells as a one-dimensional float64 NumPy array, one value per column\n"
                          "(bools as 1.0 / 0.0, missing cells as NaN). Raises ``TypeError`` for a row\n"
                          "with a str or datetime column.")},
    PyMethodDef{"to_string", m_to_string, METH_NOARGS,
                PELMO_DOC("to_string($self)", "The row as text, one line per column, without the name line.")},
};

void define_row(py::module_& m) {
  auto cls = define_class<PyRow>(
      m, "Row", "One row of a DataFrame: its cells under the frame's column names, and its label.",
      ClassOptions{false, true}, &row_slots);
  add_getsets(cls, getsets);
  add_methods(cls, methods);
}

const bool defined = define_item(Item::Row, &define_row);

void row_probes(py::module_& testing) {
  testing.def("frame_row", [](py::handle df, std::int64_t position) {
    const PyDataFrame& f = frame_of(df);
    // Negative positions are refused and do not count from the end. The limit is the physical
    // height, not the visible length.
    if (position < 0 || static_cast<std::size_t>(position) >= f.frame.height())
      throw PelmoError::value("row position out of range");
    const auto p = static_cast<std::size_t>(position);
    return make_row(f.frame.slice_data(p, p + 1));
  });
}

const bool probes = define_testing(&row_probes);

}  // namespace

// The frame must hold exactly one row. That is not checked here, and the accessors read position 0
// regardless.
py::object make_row(core::DataFrame one_row) { return py::cast(PyRow{std::move(one_row)}); }

bool is_row(py::handle obj) { return is_bound_instance<PyRow>(obj); }

// The cast throws if obj is not a Row. The returned reference lives inside the Python object, so
// the caller must keep obj alive while using it.
const core::DataFrame& row_frame(py::handle obj) { return obj.cast<const PyRow&>().frame; }

}  // namespace pelmo::python
