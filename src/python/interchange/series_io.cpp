// Series to Python values and NumPy: items, equals, to_dict, to_list,
// to_numpy and the array protocol.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/column.h"
#include "python/convert/convert.h"
#include "python/convert/to_python.h"
#include "python/interchange/numpy_out.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/series/series.h"

// Turns a Series into Python lists, pairs, a dict or a NumPy array, and compares two Series. The
// methods take a SharedBorrow on the series and keep it until the result is built, so the column
// is held throughout the conversion. Cells go through scalar_to_py and labels through label_to_py,
// while the array exports delegate to the shared conversion functions. io_block adds the table to
// the class and is registered during static initialisation.
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

namespace pelmo::python {

namespace {

PyObject* m_to_list(PyObject* self, PyObject*) {
  return guarded([&] {
    const PySeries& s = series_of(self);
    SharedBorrow held(s);
    const std::size_t n = s.column.len();
    py::list out(n);
    // PyList_SET_ITEM takes over the released reference and fills a slot that was created empty.
    // If a conversion throws, the list's destructor frees the items already stored.
    for (std::size_t r = 0; r < n; ++r) PyList_SET_ITEM(out.ptr(), r, convert::scalar_to_py(s.column, r).release().ptr());
    return out.release().ptr();
  });
}

PyObject* m_items(PyObject* self, PyObject*) {
  return guarded([&] {
    const PySeries& s = series_of(self);
    SharedBorrow held(s);
    const std::size_t n = s.column.len();
    py::list out(n);
    for (std::size_t r = 0; r < n; ++r) {
      PyObject* pair = PyTuple_New(2);
      if (pair == nullptr) throw py::error_already_set();
      // The pair goes into the list while its own slots are still empty, so the list owns it if a
      // conversion below throws. Nothing else can see the half-built tuple in the meantime.
      PyList_SET_ITEM(out.ptr(), r, pair);
      PyTuple_SET_ITEM(pair, 0, convert::label_to_py(*s.index, r).release().ptr());
      PyTuple_SET_ITEM(pair, 1, convert::scalar_to_py(s.column, r).release().ptr());
    }
    return out.release().ptr();
  });
}

// Labels need not be unique: a repeated one keeps its first position but takes the last value.
// Labels a, b, a with values 1, 2, 3 give {a: 3, b: 2}, so the dict can be shorter than the
// series.
PyObject* m_to_dict(PyObject* self, PyObject*) {
  return guarded([&] {
    const PySeries& s = series_of(self);
    SharedBorrow held(s);
    py::dict out;
    for (std::size_t r = 0; r < s.column.len(); ++r) {
      py::object key = convert::label_to_py(*s.index, r);
      py::object value = convert::scalar_to_py(s.column, r);
      // PyDict_SetItem takes its own references, unlike the SET_ITEM macros, so key and value are
      // passed without release(). It fails, for example, when a label cannot be hashed.
      if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    return out.release().ptr();
  });
}

PyObject* m_equals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("equals", {"other"}, 1, args, nargs, kwnames, a);
    if (!is_series(a[0])) {
      PyErr_Format(PyExc_TypeError, "equals() argument 'other' must be Series, not %s", Py_TYPE(a[0])->tp_name);
      throw py::error_already_set();
    }
    const PySeries& s = series_of(self);
    const PySeries& o = series_of(a[0]);
    SharedBorrow held(s);
    // The cheap answers come first: a series equals itself, and differing dtypes are unequal
    // without comparing cells. The second borrow is therefore taken only when needed, never twice
    // on the same series, and it ends with the lambda.
    const bool same = &s == &o || (s.column.dtype() == o.column.dtype() && [&] {
                        SharedBorrow other(o);
                        return s.column.equals(o.column);
                      }());
    return py::bool_(same).release().ptr();
  });
}

PyObject* m_to_numpy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // Parsed before the borrow, so a bad argument fails early. na_value is a borrowed handle,
    // which stays valid because the caller keeps the arguments alive during the call.
    const ToNumpyArgs arg = to_numpy_args(args, nargs, kwnames);
    const PySeries& s = series_of(self);
    SharedBorrow held(s);
    return series_to_numpy(s.column, arg.dtype, arg.na_value).release().ptr();
  });
}

// NumPy calls this when it converts a series, passing the dtype and copy it wants.
PyObject* m_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[2];
    bind_args("__array__", {"dtype", "copy"}, 0, args, nargs, kwnames, a);
    // Only an explicit false copy is refused, since this path copies and could not honour it. None
    // and true both continue.
    if (a[1] != nullptr && a[1] != Py_None && !bool_arg(a[1], "__array__", "copy")) {
      PyErr_SetString(PyExc_ValueError,
                      "pelmo cannot return a zero-copy NumPy array (to_numpy copies); pass copy=True/None, or use "
                      "__dlpack__ / to_arrow for a borrowed view");
      throw py::error_already_set();
    }
    const PySeries& s = series_of(self);
    SharedBorrow held(s);
    py::object array = convert::column_to_numpy(s.column);
    if (a[0] == nullptr || a[0] == Py_None) return array.release().ptr();
    // NumPy passes a dtype object here, so its text form is used: a float32 dtype becomes
    // "float32". The name below is a view into this string, which must therefore stay alive until
    // the cast is done.
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(a[0]));
    if (!text) throw py::error_already_set();
    const std::string_view name = str_arg(text, "__array__", "dtype");
    return convert::astype_checked(array, s.column, name).release().ptr();
  });
}

// The two-parameter methods use METH_NOARGS and cast directly; the others take fastcall arguments
// and cast through void (*)(). CPython keeps pointers to the entries, so the table must live as
// long as the class, and its size must match the number of entries.
std::array<PyMethodDef, 6> methods{
    PyMethodDef{"items", reinterpret_cast<PyCFunction>(m_items), METH_NOARGS,
                PELMO_DOC("items($self)", "A list of (label, value) pairs in row order.")},
    PyMethodDef{"equals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_equals)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("equals($self, other)",
                          "Whether ``other`` holds the same dtype, the same missing rows and the same\n"
                          "present values (NaN equals NaN, 0.0 equals -0.0); indexes and names are not\n"
                          "compared.")},
    PyMethodDef{"to_dict", reinterpret_cast<PyCFunction>(m_to_dict), METH_NOARGS,
                PELMO_DOC("to_dict($self)", "A dict from each label to its value.")},
    PyMethodDef{"to_list", reinterpret_cast<PyCFunction>(m_to_list), METH_NOARGS,
                PELMO_DOC("to_list($self)", "The values as a list (a missing float is NaN, any other missing cell NA).")},
    PyMethodDef{"to_numpy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_to_numpy)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("to_numpy($self, dtype=None, na_value=None)",
                          "A new NumPy array of the values, optionally cast to ``dtype`` and with\n"
                          "missing cells set to ``na_value``.")},
    PyMethodDef{"__array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_array)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("__array__($self, dtype=None, copy=None)",
                          "The NumPy array protocol: always a new array.")},
};

void io_block(py::class_<PySeries>& cls) { add_methods(cls, methods); }

// The variable exists so that its initialiser runs at load time and registers io_block; methods,
// defined above, is initialised before it.
const bool block_added = ClassBlocks<py::class_<PySeries>>::add(&io_block, 70);

}  // namespace

}  // namespace pelmo::python
