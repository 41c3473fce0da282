// Probes of the conversions between Python data and columns, in `_testing`:
// a column or index is built from Python data, then read back through the
// conversion under test.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/column.h"
#include "core/dtype.h"
#include "core/error.h"
#include "core/index.h"
#include "core/tz.h"
#include "python/module/args.h"
#include "python/convert/coerce.h"
#include "python/module/errors.h"
#include "python/frame/frame_index.h"
#include "python/module/module.h"
#include "python/convert/to_column.h"
#include "python/convert/to_python.h"

namespace pelmo::python {

namespace {

// A column made by pyany_to_column (or given), read back by the probes.
struct ColumnProbe {
  // The probe owns its column, so the Python object keeps the data alive between calls and the
  // readers below can borrow it by const reference.
  core::Column column;
};

// The dtype that a Python text names. A PelmoError from the parser is rethrown through pyerr, so
// that a test sees the Python exception and not a C++ one.
core::DType dtype_named(py::handle name) {
  try {
    return coerce::parse_dtype(str_arg(name, "bar_scalar", "dtype"));
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
}

// The stored values under every row, validity not consulted: floats, bool
// bytes as ints, ints, texts, epoch nanoseconds.
py::list stored(const ColumnProbe& probe) {
  const core::Column& c = probe.column;
  py::list out;
  for (std::size_t r = 0; r < c.len(); ++r) {
    if (const auto* s = c.get_if<core::StrCol>()) {
      const auto text = s->values.get(r);
      // The length is passed along, so a text holding a NUL character comes back whole instead of
      // ending there.
      out.append(py::str(text.data(), text.size()));
    } else if (c.dtype() == core::DType::F64 || c.dtype() == core::DType::F32) {
      // Both float widths are read as double, so a float32 cell shows its widened value: 0.1
      // stored as float32 comes back as about 0.10000000149.
      out.append(c.get_f64(r));
    } else {
      // Bools, integers and datetimes share the integer reader; a missing row shows whatever
      // number lies under it.
      out.append(c.get_i64(r));
    }
  }
  return out;
}

// None says that the column carries no validity at all, which a list of True would hide: a test
// can tell a column without flags from one whose flags happen to be set throughout.
py::object valid_flags(const ColumnProbe& probe) {
  const core::Validity* v = probe.column.validity();
  if (v == nullptr || v->is_absent()) return py::none();
  py::list out;
  for (std::size_t r = 0; r < probe.column.len(); ++r) out.append(v->is_valid(r));
  return out;
}

// Every cell boxed into a new list, as tolist() builds one.
template <class Box>
py::list boxed_cells(const core::Column& column, Box box) {
  const std::size_t n = column.len();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) throw py::error_already_set();
  // Ownership passes to `out` before the first cell is boxed, so that a throwing `box` still frees
  // the half-filled list.
  auto out = py::reinterpret_steal<py::list>(list);
  // PyList_SET_ITEM takes over the reference, hence release(): with ptr() the temporary would drop
  // its reference and leave the slot pointing at an object that may be gone.
  for (std::size_t r = 0; r < n; ++r) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(r), box(column, r).release().ptr());
  return out;
}

py::list cells(const ColumnProbe& probe) { return boxed_cells(probe.column, convert::scalar_to_py); }

py::list np_cells(const ColumnProbe& probe) { return boxed_cells(probe.column, convert::np_scalar_to_py); }

// The row is checked ahead of the boxing call: for a column of three rows, 0 to 2 pass and 3
// raises IndexError.
py::object cell(const ColumnProbe& probe, std::size_t row, bool numpy) {
  if (row >= probe.column.len()) throw py::index_error("index out of range");
  return numpy ? convert::np_scalar_to_py(probe.column, row) : convert::scalar_to_py(probe.column, row);
}

// `end` is one past the last row, so it may equal the length: (0, 3) covers a column of three
// rows, while an end of 4 raises IndexError.
py::list mask(const ColumnProbe& probe, std::size_t start, std::size_t end) {
  if (end > probe.column.len()) throw py::index_error("index out of range");
  py::list out;
  for (auto flag : convert::missing_mask(probe.column, start, end)) out.append(flag != 0);
  return out;
}

// An index of `kind` ("range", "int", "datetime", "str") from labels (a
// length for "range"), with an optional zone text for "datetime".
core::Index make_index(const std::string& kind, py::handle labels, std::optional<std::string> tz) {
  if (kind == "range") return core::Index::range(labels.cast<std::size_t>());
  if (kind == "int") {
    auto v = labels.cast<std::vector<std::int64_t>>();
    return core::Index::ints(core::RowVec<std::int64_t>(v.begin(), v.end()));
  }
  if (kind == "datetime") {
    auto v = labels.cast<std::vector<std::int64_t>>();
    // Without a zone text the default-constructed Tz is used. The labels are passed on as given,
    // whatever the zone.
    core::Tz zone;
    if (tz) {
      try {
        zone = core::Tz::parse(*tz);
      } catch (const PelmoError& e) {
        throw pyerr(e);
      }
    }
    return core::Index::datetime(core::RowVec<std::int64_t>(v.begin(), v.end()), zone);
  }
  if (kind == "str") return core::Index::strs(labels.cast<std::vector<std::string>>());
  throw py::value_error("unknown index kind");
}

// The C++ type of the argument picks the overload of scalar_to_numpy, so `kind` really chooses a
// cast. For float32 the value is read as a double and then narrowed, so it is rounded to the
// nearest float before it is boxed.
py::object reduction(const std::string& kind, py::handle value) {
  if (kind == "float64") return convert::scalar_to_numpy(value.cast<double>());
  if (kind == "float32") return convert::scalar_to_numpy(static_cast<float>(value.cast<double>()));
  if (kind == "int64") return convert::scalar_to_numpy(value.cast<std::int64_t>());
  if (kind == "int32") return convert::scalar_to_numpy(value.cast<std::int32_t>());
  if (kind == "bool") return convert::scalar_to_numpy(value.cast<bool>());
  throw py::value_error("unknown reduction kind");
}

// Columns built on the C++ side are wrapped in ColumnProbe, so the results of bar_scalar and of
// the option builders can be inspected with the same methods as a column made from Python data.
void convert_probes(py::module_& t) {
  py::class_<ColumnProbe>(t, "Column", "A column made from Python data by pyany_to_column.")
      .def(py::init([](py::handle data) { return ColumnProbe{coerce::pyany_to_column(data)}; }), py::arg("data"))
      .def_property_readonly("dtype", [](const ColumnProbe& p) { return core::dtype_str(p.column.dtype()); })
      .def("__len__", [](const ColumnProbe& p) { return p.column.len(); })
      .def("null_count", [](const ColumnProbe& p) { return p.column.null_count(); })
      .def("stored", &stored)
      .def("valid", &valid_flags)
      .def("cells", &cells)
      .def("np_cells", &np_cells)
      .def("cell", &cell, py::arg("row"), py::arg("numpy") = false)
      .def("to_numpy", [](const ColumnProbe& p) { return convert::column_to_numpy(p.column); })
      .def("astype_checked",
           [](const ColumnProbe& p, std::string dtype) {
             // The conversion takes the NumPy array together with the column it came from, so both
             // are taken from the same probe.
             py::object array = convert::column_to_numpy(p.column);
             return convert::astype_checked(array, p.column, dtype);
           })
      .def("missing_mask", &mask);
  t.def("bar_scalar", [](py::handle value, py::handle dtype) {
    return ColumnProbe{coerce::bar_scalar_to_column(value, dtype_named(dtype))};
  });
  t.def("bar_int", [](py::handle value) { return coerce::bar_int(value); });
  t.def("is_na_like", [](py::handle value) { return frame_index::is_na_like_py(value); });
  // The casters of pybind11/stl.h turn None into an empty optional, which is how a test writes a
  // missing item, as in [True, None].
  t.def("option_bool_column", [](std::vector<std::optional<bool>> items) {
    return ColumnProbe{coerce::option_bool_column(items)};
  });
  t.def("option_i64_column", [](std::vector<std::optional<std::int64_t>> items) {
    return ColumnProbe{coerce::option_i64_column(items)};
  });
  t.def("numpy_scalar", [](int kind, py::handle value) {
    // Checked before the cast, since static_cast would accept a number outside the five kinds
    // without complaint.
    if (kind < 0 || kind > 4) throw py::index_error("index out of range");
    return convert::numpy_scalar(static_cast<convert::NumpyKind>(kind), value);
  });
  t.def("scalar_to_numpy", &reduction);
  t.def("is_integer_dtype", [](std::string dtype) { return convert::is_integer_dtype(dtype); });
  t.def(
      "index_to_numpy",
      [](std::string kind, py::handle labels, std::optional<std::string> tz) {
        return convert::index_to_numpy(make_index(kind, labels, tz));
      },
      py::arg("kind"), py::arg("labels"), py::arg("tz") = py::none());
  // `extra` asks for labels past the end: a range of length 3 with an extra of 2 reads rows 0 to
  // 4.
  t.def(
      "index_labels",
      [](std::string kind, py::handle labels, std::optional<std::string> tz, std::size_t extra) {
        core::Index index = make_index(kind, labels, tz);
        // Refused before a label is read, so int and datetime indexes are read within their
        // length.
        if (extra != 0 && kind != "range" && kind != "str") throw py::value_error("extra needs a range or str index");
        py::list out;
        for (std::size_t r = 0; r < index.len() + extra; ++r) out.append(convert::label_to_py(index, r));
        return out;
      },
      py::arg("kind"), py::arg("labels"), py::arg("tz") = py::none(), py::arg("extra") = 0);
}

// Initialising this constant is what registers the probes: define_testing runs as the binary is
// loaded, without a call from elsewhere.
const bool defined = define_testing(&convert_probes);

}  // namespace

}  // namespace pelmo::python
