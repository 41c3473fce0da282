// The Arrow PyCapsule producer side: DataFrame.__arrow_c_stream__ and
// Series.__arrow_c_array__ / __arrow_c_schema__, with the pyarrow
// conveniences to_arrow.

#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "arrow/export.h"
#include "python/frame/class.h"
#include "python/interchange/arrow.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/series/series.h"

#define PELMO_DOC(sig, text) sig "\n--\n\n" text

namespace pelmo::python {

namespace {

// Owns an exported array until a capsule takes it.
class ArrayHold {
 public:
  explicit ArrayHold(ArrowArray a) : a_(a) {}
  ~ArrayHold() {
    // A null release marks a struct that holds nothing, so only an array that was never taken is
    // released here.
    if (a_.release != nullptr) a_.release(&a_);
  }
  ArrayHold(const ArrayHold&) = delete;
  ArrayHold& operator=(const ArrayHold&) = delete;
  // Leaves a zeroed struct behind, whose null release keeps the destructor from releasing the
  // array a second time.
  ArrowArray take() { return std::exchange(a_, ArrowArray{}); }

 private:
  ArrowArray a_;
};

py::object pyarrow_call(const char* function, py::handle self) {
  // pyarrow is imported on the first to_arrow call, not when this module loads, so the capsule
  // methods do not depend on it. The stored object is never destroyed, which avoids dropping a
  // reference after the interpreter has shut down.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cell;
  py::object& pyarrow = cell.call_once_and_store_result([] { return py::module_::import("pyarrow"); }).get_stored();
  return pyarrow.attr(function)(self);
}

// ---- DataFrame

PyObject* df_arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("__arrow_c_stream__", {"requested_schema"}, 0, args, nargs, kwnames, a);
    // Set inside the block and used after it: the export needs the frame borrowed, making the
    // capsule does not.
    ArrowArrayStream stream{};
    {
      FrameShared f(frame_of(self));
      // The check comes before the visible rows are read, so a stale frame is refused with nothing
      // exported yet.
      f->require_fresh();
      const VisibleFrame data = f->visible_frame();
      std::vector<arrow::ArrayData> columns;
      columns.reserve(data->width());
      // One array per column in the frame's order, which must stay that of names() because
      // export_stream is given the two lists side by side.
      for (const core::Column& column : data->columns()) columns.push_back(arrow::column_to_arrow(column));
      try {
        stream = arrow::export_stream(data->names(), std::move(columns));
      } catch (const arrow::ArrowError& e) {
        // arrow_err does not return, so past the block the stream has been filled.
        arrow_err(e);
      }
    }
    return stream_capsule(stream).release().ptr();
  });
}

PyObject* df_to_arrow(PyObject* self, PyObject*) {
  // No borrow is taken here: pyarrow.table calls back into __arrow_c_stream__ of the same object,
  // which borrows and checks the frame itself.
  return guarded([&] { return pyarrow_call("table", self).release().ptr(); });
}

std::array<PyMethodDef, 2> frame_methods{
    PyMethodDef{"__arrow_c_stream__",
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(df_arrow_c_stream)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("__arrow_c_stream__($self, requested_schema=None)",
                          "Arrow PyCapsule stream protocol \u2014 exposes the whole frame to Arrow consumers\n"
                          "(`pa.table(df)`, `pl.from_dataframe(df)`) as a single zero-copy `RecordBatch`.\n"
                          "`requested_schema` is accepted and ignored (the native dtypes are exported).")},
    PyMethodDef{"to_arrow", reinterpret_cast<PyCFunction>(df_to_arrow), METH_NOARGS,
                PELMO_DOC("to_arrow($self)",
                          "Export as a `pyarrow.Table` (zero-copy where dtypes match; requires pyarrow).")},
};

void frame_block(FrameClass& cls) { add_methods(cls, frame_methods); }

const bool frame_added = FrameBlocks::add(&frame_block, 80);

// ---- Series

PyObject* s_arrow_c_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("__arrow_c_array__", {"requested_schema"}, 0, args, nargs, kwnames, a);
    const PySeries& s = series_of(self);
    SharedBorrow held(s);
    arrow::ArrayData data = arrow::column_to_arrow(s.column);
    // Read before data is moved from on the next line. Taking the schema's format from the same
    // export keeps the two capsules describing one type.
    const char* format = data.format;
    // The hold covers the gap between export and capsule: if making the schema capsule throws, its
    // destructor releases the array. From take() on, array_capsule is responsible, also when it
    // fails.
    ArrayHold array(arrow::export_array(std::move(data)));
    py::object schema = capsule(arrow::export_type(format));
    py::object array_cap = array_capsule(array.take());
    // The protocol fixes the order, schema first and then array; s_from_arrow reads the pair the
    // same way.
    return py::make_tuple(std::move(schema), std::move(array_cap)).release().ptr();
  });
}

PyObject* s_arrow_c_schema(PyObject* self, PyObject*) {
  return guarded([&] {
    const PySeries& s = series_of(self);
    SharedBorrow held(s);
    // The format follows from the dtype alone, so no cell is converted.
    return capsule(arrow::export_type(arrow::arrow_format(s.column.dtype()))).release().ptr();
  });
}

PyObject* s_to_arrow(PyObject* self, PyObject*) {
  return guarded([&] { return pyarrow_call("array", self).release().ptr(); });
}

std::array<PyMethodDef, 3> series_methods{
    PyMethodDef{"__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(s_arrow_c_array)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("__arrow_c_array__($self, requested_schema=None)",
                          "Arrow PyCapsule array protocol \u2014 lets pyarrow / polars consume the series\n"
                          "zero-copy (`pa.array(s)`, `pl.Series(s)`). Returns the `(schema, array)` capsule\n"
                          "pair; `requested_schema` is accepted and ignored (we export the native dtype).")},
    PyMethodDef{"__arrow_c_schema__", reinterpret_cast<PyCFunction>(s_arrow_c_schema), METH_NOARGS,
                PELMO_DOC("__arrow_c_schema__($self)",
                          "Arrow PyCapsule schema protocol: a lone `arrow_schema` capsule (the column's\n"
                          "dtype), so Arrow consumers can read the type without materialising the data.")},
    PyMethodDef{"to_arrow", reinterpret_cast<PyCFunction>(s_to_arrow), METH_NOARGS,
                PELMO_DOC("to_arrow($self)",
                          "Export as a `pyarrow.Array` (zero-copy where dtypes match; requires pyarrow).")},
};

void series_block(py::class_<PySeries>& cls) { add_methods(cls, series_methods); }

// The frame and series blocks are registered apart, each with the list of its own class, while
// static objects are initialised.
const bool series_added = ClassBlocks<py::class_<PySeries>>::add(&series_block, 80);

}  // namespace

}  // namespace pelmo::python
