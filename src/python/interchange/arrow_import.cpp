// The Arrow PyCapsule consumer side: DataFrame.from_arrow and
// Series.from_arrow, static methods of their classes.

#include <pybind11/pybind11.h>

#include <array>
#include <span>
#include <optional>
#include <string>
#include <utility>

#include "arrow/import.h"
#include "core/dataframe.h"
#include "core/index.h"
#include "python/frame/class.h"
#include "python/interchange/arrow.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/series/series.h"

#define PELMO_DOC(sig, text) sig "\n--\n\n" text

namespace pelmo::python {

namespace {

// For an int where a capsule is needed the text is "'int' object cannot be converted to
// 'PyCapsule'". The target is only the word shown; the callers do the type test.
[[noreturn]] void not_converted(py::handle obj, const char* target) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(obj.ptr())->tp_name, target);
  throw py::error_already_set();
}

void require_capsule(py::handle obj) {
  // Must come before check_name and PyCapsule_GetPointer, which expect a capsule.
  if (!PyCapsule_CheckExact(obj.ptr())) not_converted(obj, "PyCapsule");
}

PyObject* df_from_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("from_arrow", {"data"}, 1, args, nargs, kwnames, a);
    // The method is called without a requested schema. cap has to stay alive while the stream is
    // taken out, as it owns the struct that source points to.
    py::object cap = py::reinterpret_borrow<py::object>(a[0]).attr("__arrow_c_stream__")();
    require_capsule(cap);
    check_name(cap, "arrow_array_stream");
    auto* source = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(cap.ptr(), "arrow_array_stream"));
    if (source == nullptr) throw py::error_already_set();
    arrow::ImportedColumns imported;
    try {
      // take_over moves the stream out, after which the capsule's struct counts as released and
      // its destructor has only the struct itself to free.
      imported = arrow::columns_from_stream(arrow::take_over(*source));
    } catch (const arrow::ArrowError& e) {
      arrow_err(e);
    }
    PyDataFrame result;
    result.frame = core::DataFrame(std::move(imported.names), std::move(imported.columns));
    return make_frame(std::move(result)).release().ptr();
  });
}

PyObject* s_from_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[2];
    bind_args("from_arrow", {"data", "name"}, 1, args, nargs, kwnames, a);
    std::optional<std::string> name;
    // Left out and None both mean no name, which is not the same as an empty string.
    if (a[1] != nullptr && a[1] != Py_None) name = std::string(str_arg(a[1], "from_arrow", "name"));
    py::object pair = py::reinterpret_borrow<py::object>(a[0]).attr("__arrow_c_array__")();
    // A list of the two capsules is refused, since the reads below use macros that work on tuples
    // only.
    if (!PyTuple_Check(pair.ptr())) not_converted(pair, "PyTuple");
    const Py_ssize_t size = PyTuple_GET_SIZE(pair.ptr());
    // PyTuple_GET_ITEM does no bounds check, so the length is settled first; a tuple of three
    // reports "got tuple of length 3".
    if (size != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", size);
      throw py::error_already_set();
    }
    // Both handles are borrowed from the tuple, so pair must stay in scope until the column is
    // built.
    py::handle schema_cap = PyTuple_GET_ITEM(pair.ptr(), 0);
    py::handle array_cap = PyTuple_GET_ITEM(pair.ptr(), 1);
    require_capsule(schema_cap);
    require_capsule(array_cap);
    check_name(schema_cap, "arrow_schema");
    check_name(array_cap, "arrow_array");
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_cap.ptr(), "arrow_schema"));
    if (schema == nullptr) throw py::error_already_set();
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(array_cap.ptr(), "arrow_array"));
    if (array == nullptr) throw py::error_already_set();
    core::Column column;
    try {
      // The array is taken over because the column may go on using its memory without a copy. The
      // schema is passed without take_over and stays with its capsule, which releases it.
      column = arrow::column_from_c_capsules(arrow::take_over(*array), *schema);
    } catch (const arrow::ArrowError& e) {
      arrow_err(e);
    }
    // The length is read before the column is moved away. It sizes the fresh index, so three cells
    // get the labels 0, 1, 2.
    const std::size_t n = column.len();
    PySeries s;
    s.column = std::move(column);
    s.name = std::move(name);
    s.index = std::make_shared<const core::Index>(core::Index::range(n));
    return make_series(std::move(s)).release().ptr();
  });
}

PyMethodDef frame_def{"from_arrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(df_from_arrow)),
                      METH_FASTCALL | METH_KEYWORDS,
                      PELMO_DOC("from_arrow(data)",
                                "Build a DataFrame from any object exposing the Arrow stream protocol\n"
                                "(`__arrow_c_stream__`) \u2014 a pyarrow `Table`, a polars `DataFrame`, \u2026 \u2014 "
                                "zero-copy\n"
                                "where dtypes match. The result carries a fresh `RangeIndex`.")};

PyMethodDef series_def{"from_arrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(s_from_arrow)),
                       METH_FASTCALL | METH_KEYWORDS,
                       PELMO_DOC("from_arrow(data, name=None)",
                                 "Build a Series from any object implementing the Arrow array protocol\n"
                                 "(`__arrow_c_array__`) \u2014 a pyarrow `Array`, a polars `Series`, \u2026 \u2014 "
                                 "zero-copy where\n"
                                 "the dtypes line up. The result carries a fresh `RangeIndex`; `name` labels it.")};

// A single definition is passed as a span of one. Static methods get no instance, hence the
// unnamed first parameter of the two from_arrow functions.
void frame_block(FrameClass& cls) { add_static_methods(cls, std::span(&frame_def, 1)); }
void series_block(py::class_<PySeries>& cls) { add_static_methods(cls, std::span(&series_def, 1)); }

const bool frame_added = FrameBlocks::add(&frame_block, 81);
const bool series_added = ClassBlocks<py::class_<PySeries>>::add(&series_block, 82);

}  // namespace

}  // namespace pelmo::python
