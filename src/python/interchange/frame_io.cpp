// DataFrame to Python values, NumPy and pandas, and back from pandas:
// equals, get_column, to_numpy, fill_into, to_pandas, exec, from_pandas.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <span>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/dataframe.h"
#include "core/text.h"
#include "directive/exec.h"
#include "directive/parser.h"
#include "python/convert/convert.h"
#include "python/convert/from_pandas.h"
#include "python/convert/to_python.h"
#include "python/frame/access.h"
#include "python/frame/class.h"
#include "python/frame/columns.h"
#include "python/interchange/numpy_out.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/series/series.h"

// Carries a frame's cells out to NumPy, pandas or a Series, and builds a frame from a pandas one.
// Methods that export visible rows follow one path: bind the arguments, take a FrameShared on
// self, call require_fresh, then read through visible_frame. get_column and exec skip the last two
// steps and read f->frame directly. Matrices and masks are built in a RowVec, handed to NumPy
// through owned_array or owned_bool_array, and patched by fill_na before a requested cast. The
// method table reaches the class through io_block, which is registered while static objects are
// initialised.
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

namespace pelmo::python {

namespace {

bool is_object_name(std::string_view dtype) { return dtype == "object" || dtype == "O"; }

// The object matrix: one Python value per cell, rows then columns.
py::object object_array(const core::DataFrame& frame) {
  const std::size_t rows = frame.height(), cols = frame.width();
  // Both lists start with empty slots, and PyList_SET_ITEM steals the reference it is given, hence
  // release(). If a conversion throws halfway, the py::list destructors drop what was stored and
  // skip the empty slots.
  py::list out(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    py::list row(cols);
    for (std::size_t c = 0; c < cols; ++c) {
      PyList_SET_ITEM(row.ptr(), c, convert::scalar_to_py(frame.column_at(c), r).release().ptr());
    }
    PyList_SET_ITEM(out.ptr(), r, row.release().ptr());
  }
  py::object array = convert::numpy_module().attr("array")(out, py::arg("dtype") = "object");
  // An empty outer list tells NumPy nothing about the column count: 0 rows of 3 columns arrive as
  // shape (0,), and the reshape makes that (0, 3).
  return array.attr("reshape")(py::make_tuple(rows, cols));
}

py::object float_matrix(const core::DataFrame& frame) {
  // The row-major vector itself becomes the array's memory, so the cells are not copied again
  // after the conversion.
  core::RowMajor<double> m = frame.to_row_major_f64();
  return owned_array(std::move(m.data), m.rows, m.cols);
}

py::object int_matrix(const core::DataFrame& frame) {
  core::RowMajor<std::int64_t> m = frame.to_row_major_i64();
  return owned_array(std::move(m.data), m.rows, m.cols);
}

[[noreturn]] void value_error(const std::string& text) {
  // The error must be set before the throw, because error_already_set captures the pending Python
  // error when it is constructed.
  PyErr_SetString(PyExc_ValueError, text.c_str());
  throw py::error_already_set();
}

// Picks one of three channels (object, float64, int64), fills missing cells in that channel, and
// only then casts. The order matters: na_value is written into the float64 or int64 matrix, so it
// is cast to dtype together with the other cells. With dtype "float32" and na_value 0, the 0 goes
// into a float64 matrix that then becomes float32.
py::object frame_to_numpy(const core::DataFrame& frame, const std::optional<std::string>& dtype, py::handle na_value) {
  std::optional<py::array> mask;
  // The mask stays empty without na_value, and also when no cell is missing; fill_na then returns
  // its array unchanged.
  if (na_value) mask = missing_mask_2d(frame);
  const auto is = [&](core::DType d) {
    for (const core::Column& c : frame.columns())
      if (c.dtype() == d) return true;
    return false;
  };
  if (dtype) {
    if (is_object_name(*dtype)) return fill_na(object_array(frame), mask, na_value);
    // Tested after the object branch, so object is the one requested dtype that lets a frame with
    // strings through. The float and int64 channels below need a number in each cell.
    if (is(core::DType::Str)) {
      value_error("cannot convert a string column to " + *dtype + "; use dtype='object' to keep strings");
    }
    if (is_float_name(*dtype)) return fill_na(float_matrix(frame), mask, na_value).attr("astype")(*dtype);
    // Refuses missing cells only when no na_value can replace them. Datetime columns are exempt,
    // so their missing cells do not stop an integer export.
    if (!na_value && convert::is_integer_dtype(*dtype)) {
      for (const core::Column& c : frame.columns()) {
        if (c.dtype() != core::DType::Datetime && c.null_count() != 0) {
          value_error("cannot convert a frame with missing values to integer NumPy dtype '" + *dtype +
                      "' (an NA has no integer representation) \u2014 pass na_value=, or use a float dtype");
        }
      }
    }
    // Whatever is neither object nor a float name goes through int64, not just integer dtypes; an
    // unusable dtype text is reported by astype.
    return fill_na(int_matrix(frame), mask, na_value).attr("astype")(*dtype);
  }
  // A frame without columns must not count as all datetimes: the loop does not run, numeric stays
  // true, and the result is a float64 matrix of shape (rows, 0).
  bool numeric = true, datetimes = frame.width() > 0;
  for (const core::Column& c : frame.columns()) {
    const core::DType d = c.dtype();
    numeric = numeric && d != core::DType::Str && d != core::DType::Datetime;
    datetimes = datetimes && d == core::DType::Datetime;
  }
  // Integer and bool columns join the floats here, so without a dtype a purely int64 frame still
  // comes out as float64.
  if (numeric) return fill_na(float_matrix(frame), mask, na_value);
  // The cast comes before the fill, so na_value is assigned into a datetime64 array and not into
  // raw integers. A datetime column beside a numeric one leaves both flags false and falls through
  // to object.
  if (datetimes) return fill_na(int_matrix(frame).attr("astype")("datetime64[ns]"), mask, na_value);
  return fill_na(object_array(frame), mask, na_value);
}

PyObject* m_to_numpy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const ToNumpyArgs arg = to_numpy_args(args, nargs, kwnames);
    // Arguments are parsed before the frame is held, so a bad call fails without touching it. The
    // hold is declared before the view and therefore outlives it.
    FrameShared f(frame_of(self));
    f->require_fresh();
    const VisibleFrame data = f->visible_frame();
    return frame_to_numpy(*data, arg.dtype, arg.na_value).release().ptr();
  });
}

// Refuses an `out` whose shape is not (rows, k).
void check_fill_shape(const py::array& out, std::size_t rows, std::size_t k) {
  // Reading shape(1) requires two dimensions, which m_fill_into establishes before calling this.
  if (static_cast<std::size_t>(out.shape(0)) == rows && static_cast<std::size_t>(out.shape(1)) == k) return;
  value_error("fill_into: `out` shape [" + std::to_string(out.shape(0)) + ", " + std::to_string(out.shape(1)) +
              "] does not match the frame's (" + std::to_string(rows) + ", " + std::to_string(k) + ")");
}

// Writes one column through the strides of the array, so C order, Fortran order and sliced views
// all work. For a C-contiguous float32 array with 3 columns the strides are (12, 4): column 2
// starts at byte 8 and row r lies at byte 8 + 12r. The caller must have matched T to the array's
// dtype and rows to its height, as nothing is checked here.
template <class T>
void write_column(py::array& out, std::size_t j, const double* values, std::size_t rows) {
  char* base = static_cast<char*>(out.mutable_data()) + static_cast<py::ssize_t>(j) * out.strides(1);
  const py::ssize_t stride = out.strides(0);
  // The remainder is computed unsigned, yet a negative stride is still judged correctly because
  // alignof(T) is a power of two: -8 wraps to 2^64 - 8, which remains a multiple of 8.
  const bool aligned = reinterpret_cast<std::uintptr_t>(base) % alignof(T) == 0 && stride % alignof(T) == 0;
  // Adjacent cells, as in a Fortran-ordered array or one with a single packed column, allow a
  // plain indexed loop.
  if (aligned && stride == sizeof(T)) {
    T* d = reinterpret_cast<T*>(base);
    for (std::size_t r = 0; r < rows; ++r) d[r] = static_cast<T>(values[r]);
    return;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const T v = static_cast<T>(values[r]);
    if (aligned) {
      *reinterpret_cast<T*>(base + static_cast<py::ssize_t>(r) * stride) = v;
    } else {
      // Dereferencing a misaligned T* is undefined behaviour, so such cells are written as bytes.
      std::memcpy(base + static_cast<py::ssize_t>(r) * stride, &v, sizeof(T));
    }
  }
}

// All checks on the columns, dtype, shape and writability come before the first write, so a call
// they refuse leaves `out` untouched.
PyObject* m_fill_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    bind_args("fill_into", {"out", "columns"}, 1, args, nargs, kwnames, a);
    const bool all = a[1] == nullptr || a[1] == Py_None;
    // A str is itself a sequence, so without the explicit test "ab" could be taken for the two
    // columns "a" and "b".
    if (!all && (PyUnicode_Check(a[1]) || !PySequence_Check(a[1]))) {
      PyErr_Format(PyExc_TypeError, "fill_into() argument 'columns' must be a sequence of str, not %s",
                   Py_TYPE(a[1])->tp_name);
      throw py::error_already_set();
    }
    FrameShared f(frame_of(self));
    f->require_fresh();
    const VisibleFrame data = f->visible_frame();
    // Positions in the frame, in output order: column k of `out` receives frame column
    // selection[k]. A selection of {2, 0} puts frame column 2 first and needs an `out` of shape
    // (rows, 2).
    std::vector<std::size_t> selection;
    if (all) {
      for (std::size_t j = 0; j < data->width(); ++j) selection.push_back(j);
    } else {
      selection = column_positions(*data, a[1], "fill_into", "columns");
    }
    for (std::size_t j : selection) {
      if (data->column_at(j).dtype() == core::DType::Str) {
        value_error("fill_into: column \"" + data->names()[j] +
                    "\" is a string column (no float value) \u2014 exclude it via columns=");
      }
    }
    py::handle out_obj(a[0]);
    bool f32 = false;
    const bool is_array = py::isinstance<py::array>(out_obj);
    if (is_array) {
      const py::array probe = py::reinterpret_borrow<py::array>(out_obj);
      // The identity test is a shortcut for the shared float32 dtype object; equal() also accepts
      // a distinct but equal one. A float of foreign byte order compares unequal and is refused,
      // which write_column relies on because it stores native values.
      f32 = probe.dtype().is(py::dtype::of<float>()) || probe.dtype().equal(py::dtype::of<float>());
      const bool f64 = !f32 && probe.dtype().equal(py::dtype::of<double>());
      if (probe.ndim() != 2 || (!f32 && !f64)) {
        PyErr_SetString(PyExc_TypeError, "fill_into: `out` must be a float32 or float64 2-D NumPy array");
        throw py::error_already_set();
      }
    } else {
      PyErr_SetString(PyExc_TypeError, "fill_into: `out` must be a float32 or float64 2-D NumPy array");
      throw py::error_already_set();
    }
    py::array out = py::reinterpret_borrow<py::array>(out_obj);
    const std::size_t rows = data->height();
    check_fill_shape(out, rows, selection.size());
    // Checked here to give a clear ValueError; mutable_data() in write_column would otherwise
    // raise pybind11's own error.
    if (!out.writeable()) value_error("fill_into: `out` is read-only");
    for (std::size_t k = 0; k < selection.size(); ++k) {
      const core::Column& c = data->column_at(selection[k]);
      // Declared outside the branch because values may point into it and must stay valid until
      // write_column returns.
      core::RowVec<double> converted;
      const double* values;
      // A float64 column is read straight from its own buffer; any other dtype is first converted
      // into a temporary vector of one column.
      if (const auto* x = c.get_if<core::F64Col>()) {
        values = x->values.data();
      } else {
        converted = c.to_f64_vec();
        values = converted.data();
      }
      if (f32) {
        write_column<float>(out, k, values, rows);
      } else {
        write_column<double>(out, k, values, rows);
      }
    }
    Py_RETURN_NONE;
  });
}

PyObject* m_equals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("equals", {"other"}, 1, args, nargs, kwnames, a);
    if (!is_frame(a[0])) {
      PyErr_Format(PyExc_TypeError, "equals() argument 'other' must be DataFrame, not %s", Py_TYPE(a[0])->tp_name);
      throw py::error_already_set();
    }
    FrameShared f(frame_of(self));
    f->require_fresh();
    // Comparing a frame with itself needs no second hold and no cell comparison. The shortcut
    // comes after require_fresh, so that check applies here too.
    if (a[0] == self) return py::bool_(true).release().ptr();
    FrameShared o(frame_of(a[0]));
    o->require_fresh();
    const VisibleFrame x = f->visible_frame();
    const VisibleFrame y = o->visible_frame();
    return py::bool_(x->equals(*y)).release().ptr();
  });
}

PyObject* m_get_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("get_column", {"key"}, 1, args, nargs, kwnames, a);
    const std::string_view key = str_arg(a[0], "get_column", "key");
    FrameShared f(frame_of(self));
    // Looks the name up in the stored frame, not the visible one. The key views the Python
    // string's text, so the Series is given its own std::string copy.
    core::Column column = f->frame.column(key);
    return present_series(*f, std::string(key), std::move(column)).release().ptr();
  });
}

// Imports pandas on first use, so it is not needed until a pandas export is asked for. The
// call-once cell avoids the deadlock an ordinary static can cause when its initialiser gives up
// the GIL, and it never destroys the module reference at exit.
py::object pandas_module() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cell;
  return cell.call_once_and_store_result([] { return py::module_::import("pandas"); }).get_stored();
}

// Without nullable, each dtype takes the standard NumPy conversion. With it, integers and bools
// become a values array plus a mask, strings become a pandas array, and other dtypes, such as
// datetimes, still use the standard conversion.
py::object pandas_column(const core::Column& column, bool nullable) {
  if (!nullable) return convert::column_to_numpy(column);
  const core::DType d = column.dtype();
  if (d == core::DType::I64 || d == core::DType::I32 || d == core::DType::Bool) {
    py::object arrays = pandas_module().attr("arrays");
    py::object values = column.visit([&](const auto& c) -> py::object {
      using C = std::decay_t<decltype(c)>;
      if constexpr (std::is_same_v<C, core::BoolCol>) {
        core::RowVec<std::uint8_t> v(c.values.begin(), c.values.end());
        // NumPy's bool layout expects bytes of exactly 0 or 1, so other nonzero bytes are reduced
        // to 1.
        for (auto& x : v) x = x != 0;
        return owned_bool_array(std::move(v), column.len());
      } else if constexpr (std::is_same_v<C, core::I64Col> || std::is_same_v<C, core::I32Col>) {
        using T = std::decay_t<decltype(c.values[0])>;
        // Copied so that pandas gets memory separate from the column's buffer. Missing cells keep
        // whatever value is stored, and the mask hides it.
        core::RowVec<T> v(c.values.begin(), c.values.end());
        return owned_array(std::move(v), column.len());
      } else {
        // visit compiles this lambda for each column type; the dtype test above keeps the
        // remaining types from getting here.
        return py::none();
      }
    });
    core::RowVec<std::uint8_t> m(column.len());
    // pandas marks missing cells with true, the inverse of validity: valid, missing, valid becomes
    // 0, 1, 0.
    for (std::size_t r = 0; r < m.size(); ++r) m[r] = !column.is_valid(r);
    py::object mask = owned_bool_array(std::move(m), column.len());
    return arrays.attr(d == core::DType::Bool ? "BooleanArray" : "IntegerArray")(values, mask);
  }
  if (d == core::DType::Str) {
    const std::size_t n = column.len();
    py::list values(n);
    const auto& s = *column.get_if<core::StrCol>();
    for (std::size_t r = 0; r < n; ++r) {
      // A missing row becomes None without its stored text being read.
      py::object v = s.validity.is_valid(r) ? py::object(py::str(std::string(s.values.get(r))))
                                            : py::object(py::none());
      PyList_SET_ITEM(values.ptr(), r, v.release().ptr());
    }
    return pandas_module().attr("array")(values, py::arg("dtype") = "str");
  }
  return convert::column_to_numpy(column);
}

PyObject* m_to_pandas(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("to_pandas", {"dtype_backend"}, 0, args, nargs, kwnames, a);
    std::string_view backend = "numpy";
    if (a[0] != nullptr) backend = str_arg(a[0], "to_pandas", "dtype_backend");
    FrameShared f(frame_of(self));
    f->require_fresh();
    const VisibleFrame data = f->visible_frame();
    // Checked before pandas_module(), so a wrong backend name is reported even where pandas cannot
    // be imported.
    if (backend != "numpy" && backend != "numpy_nullable") {
      value_error("dtype_backend must be 'numpy' or 'numpy_nullable', got " + core::debug_quote(backend));
    }
    const bool nullable = backend == "numpy_nullable";
    py::object pd = pandas_module();
    // Columns keyed by position, then named: a name held twice keeps every
    // column (a dict keyed by name would keep only the last).
    py::dict by_position;
    py::list names(data->width());
    for (std::size_t j = 0; j < data->width(); ++j) {
      // The dict keeps insertion order, so the column at position j lines up with names[j]. Two
      // columns both called "a" use keys 0 and 1 here and share the label only after the rename.
      by_position[py::int_(j)] = pandas_column(data->column_at(j), nullable);
      PyList_SET_ITEM(names.ptr(), j, py::str(data->names()[j]).release().ptr());
    }
    py::object index = convert::index_to_numpy(data->index());
    // With copy=False pandas may adopt the arrays made above without copying them again.
    py::object out = pd.attr("DataFrame")(by_position, py::arg("index") = index, py::arg("copy") = false);
    out.attr("columns") = names;
    const core::Tz* tz = data->index().tz();
    // The labels are UTC instants without a zone, so they are first marked as UTC and then
    // converted. A stored 12:00 in a zone one hour ahead shows as 13:00+01:00; localising directly
    // to the zone would treat 12:00 as local time and change the instant.
    if (tz != nullptr && !tz->is_naive()) {
      py::object idx = out.attr("index").attr("tz_localize")("UTC").attr("tz_convert")(tz->name());
      out.attr("index") = idx;
    }
    if (const auto& name = data->index().name()) {
      // rename returns a new index, so the result has to be assigned back; doing this last puts
      // the name on the final, zone-converted index.
      out.attr("index") = out.attr("index").attr("rename")(*name);
    }
    return out.release().ptr();
  });
}

PyObject* m_exec(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("exec", {"directive"}, 1, args, nargs, kwnames, a);
    const std::string_view text = str_arg(a[0], "exec", "directive");
    // Runs over f->frame without require_fresh or a visible view, so the result has one value per
    // stored row, not per visible row.
    FrameShared f(frame_of(self));
    core::Column result = directive_entry([&] {
      auto tree = directive_parse([&] { return directive::parser::parse(text); });
      return directive::exec::execute(f->frame, *tree);
    });
    if (auto* x = std::get_if<core::F64Col>(&result.data_mut())) {
      const std::size_t n = x->values.size();
      // Sole ownership of the buffer lets its vector be moved into the array without a copy. A
      // shared buffer may still belong to a column of the frame, so it is copied below; otherwise
      // writes to the array could reach the frame.
      if (x->values.is_unique()) {
        core::RowVec<double> moved = std::move(x->values.make_mut());
        // The array's shape is taken from n, read before the move, so the vector must hold exactly
        // that many cells.
        moved.resize(n);
        return owned_array(std::move(moved), n).release().ptr();
      }
      core::RowVec<double> copy(x->values.begin(), x->values.end());
      return owned_array(std::move(copy), n).release().ptr();
    }
    // Missing int64 and bool cells are never handed out as their stored
    // placeholders: with missing cells the standard conversion applies.
    return convert::column_to_numpy(result).release().ptr();
  });
}

// Registered as a static method, so the first parameter is unused, and there is no existing frame
// to hold.
PyObject* m_from_pandas(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[1];
    bind_args("from_pandas", {"pdf"}, 1, args, nargs, kwnames, a);
    return make_frame(convert::frame_from_pandas(a[0])).release().ptr();
  });
}

// CPython keeps pointers to these entries, so the table needs static storage. The array size must
// change with the entries: too small does not compile, and too large leaves zeroed entries for
// add_methods. The cast through void (*)() quiets the warning about differing function types, and
// the flags require the four-parameter signature. The "--" line in PELMO_DOC lets CPython split
// the text into a signature and a docstring.
std::array<PyMethodDef, 6> methods{
    PyMethodDef{"equals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_equals)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("equals($self, other)",
                          "Whether ``other`` shows the same visible rows: the same height, column names\n"
                          "in order, index labels and column values (NaN equals NaN).")},
    PyMethodDef{"get_column", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_get_column)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("get_column($self, key)",
                          "The stored column named ``key`` as a Series, never parsed as a directive and\n"
                          "never refreshed.")},
    PyMethodDef{"to_numpy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_to_numpy)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("to_numpy($self, dtype=None, na_value=None)",
                          "A new 2-D NumPy array of the visible rows, optionally cast to ``dtype`` and\n"
                          "with missing cells set to ``na_value``.")},
    PyMethodDef{"fill_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_fill_into)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("fill_into($self, out, columns=None)",
                          "Write the visible rows of the selected columns into ``out``, a float32 or\n"
                          "float64 2-D array of shape (rows, columns), without allocating a matrix.")},
    PyMethodDef{"to_pandas", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_to_pandas)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("to_pandas($self, dtype_backend=\"numpy\")",
                          "A new pandas DataFrame of the visible rows; ``dtype_backend`` is \"numpy\" or\n"
                          "\"numpy_nullable\" (masked integer, bool and string columns).")},
    PyMethodDef{"exec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_exec)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("exec($self, directive)",
                          "Evaluate a directive over every kept row into a new NumPy array, without\n"
                          "caching a column.")},
};

PyMethodDef from_pandas_def{"from_pandas", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_from_pandas)),
                            METH_FASTCALL | METH_KEYWORDS,
                            PELMO_DOC("from_pandas(pdf)", "A new DataFrame from a pandas DataFrame.")};

void io_block(FrameClass& cls) {
  add_methods(cls, methods);
  // The span treats the single definition as an array of one, so it must stay a static object like
  // the table.
  add_static_methods(cls, std::span(&from_pandas_def, 1));
}

// Exists for its initialiser, which registers io_block at load time. The tables it uses are
// defined above it and so are initialised first.
const bool block_added = FrameBlocks::add(&io_block, 70);

}  // namespace

}  // namespace pelmo::python
