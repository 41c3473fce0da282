// Frames from pandas: each pandas column becomes data the ordinary column
// conversion understands (a datetime64[ns] array, a (values, mask, dtype)
// triple for the nullable extension dtypes, a list of objects, or a NumPy
// array), and the pandas index a column that becomes the row index.

#include "python/convert/from_pandas.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/tz.h"
#include "python/module/errors.h"
#include "python/frame/class.h"
#include "stream/set_index.h"
#include "python/frame/record.h"
#include "python/module/module.h"
#include "python/convert/to_python.h"

namespace pelmo::python::convert {

namespace {

py::handle pandas_module() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cell;
  return cell.call_once_and_store_result([] { return py::object(py::module_::import("pandas")); }).get_stored();
}

[[noreturn]] void raise_duplicate(const std::string& name) {
  set_error(PyExc_ValueError, "duplicate column name " + core::debug_quote(name) +
                                  " in the pandas frame (labels compared as text); rename the columns first");
  throw py::error_already_set();
}

bool truthy(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The (values, mask, dtype name) triple of a nullable integer, bool or
// string column, or none for any other extension dtype. pandas' missing
// markers never reach the column: a fill value stands under each masked row.
std::optional<py::tuple> masked_triple(const py::object& s, const py::object& dt, const py::object& types) {
  const bool is_int = truthy(types.attr("is_integer_dtype")(dt));
  const bool is_bool = truthy(types.attr("is_bool_dtype")(dt));
  const bool is_str = truthy(types.attr("is_string_dtype")(dt));
  if (!is_int && !is_bool && !is_str) return std::nullopt;
  py::list mask = s.attr("isna")().attr("tolist")();
  py::object fill;
  const char* dtype_name;
  if (is_int) {
    dtype_name = py::str(dt).cast<std::string_view>() == "Int32" ? "int32" : "int64";
    fill = py::int_(0);
  } else if (is_bool) {
    dtype_name = "bool";
    fill = py::bool_(false);
  } else {
    dtype_name = "str";
    fill = py::str("");
  }
  py::list items = s.attr("tolist")();
  const std::size_t n = items.size();
  if (mask.size() != n) throw py::value_error("pandas isna() gave a mask of another length");
  py::list values(n);
  for (std::size_t i = 0; i < n; ++i) {
    py::handle item = truthy(mask[i]) ? py::handle(fill) : py::handle(items[i]);
    PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), item.inc_ref().ptr());
  }
  return py::make_tuple(std::move(values), std::move(mask), py::str(dtype_name));
}

// One pandas column as column data.
py::object column_data(const py::object& s, const py::object& types) {
  py::object dt = s.attr("dtype");
  if (truthy(types.attr("is_datetime64_any_dtype")(dt))) {
    return s.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]");
  }
  if (truthy(types.attr("is_extension_array_dtype")(dt))) {
    if (auto triple = masked_triple(s, dt, types)) return std::move(*triple);
  }
  if (py::str(dt.attr("kind")).cast<std::string_view>() == "O") return s.attr("tolist")();
  return s.attr("to_numpy")();
}

// The zone text of a datetime index, none when it has no zone or the zone
// cannot be read. A fixed offset that pandas writes "UTC+05:30" is given as
// "+05:30".
std::optional<std::string> index_zone(const py::object& idx) {
  PyObject* tz = PyObject_GetAttrString(idx.ptr(), "tz");
  if (tz == nullptr) {
    clear_missing_attribute();
    return std::nullopt;
  }
  py::object zone = py::reinterpret_steal<py::object>(tz);
  if (zone.is_none()) return std::nullopt;
  std::string text = py::str(zone).cast<std::string>();
  if (text.size() > 3 && (text.starts_with("UTC+") || text.starts_with("UTC-"))) text.erase(0, 3);
  return text;
}

}  // namespace

PandasFrameData read_pandas_frame(py::handle pdf) {
  py::handle pandas = pandas_module();
  py::object types = pandas.attr("api").attr("types");
  py::object df = py::reinterpret_borrow<py::object>(pdf);

  // Names first, so that a repeated name is refused before any column is
  // read (and before pandas' label lookup could return a frame for it).
  py::list labels = py::list(df.attr("columns"));
  std::vector<std::string> names;
  names.reserve(labels.size());
  std::unordered_set<std::string_view> seen;
  for (py::handle label : labels) names.push_back(py::str(label).cast<std::string>());
  for (const std::string& name : names) {
    if (!seen.insert(name).second) raise_duplicate(name);
  }

  // The index's name, checked against the column names before anything is
  // read: a clash would drop one of the two without a word.
  py::object idx = df.attr("index");
  const bool ranged = py::isinstance(idx, pandas.attr("RangeIndex"));
  std::string index_name;
  if (!ranged) {
    py::object idx_name = idx.attr("name");
    index_name = idx_name.is_none() ? std::string("index") : py::str(idx_name).cast<std::string>();
    if (seen.count(index_name) != 0) {
      set_error(PyExc_ValueError, "cannot import a pandas frame whose index name " + core::debug_quote(index_name) +
                                      " is also a column name; rename one of them");
      throw py::error_already_set();
    }
  }

  PandasFrameData out;
  py::dict cols;
  py::object items = df.attr("items")();
  std::size_t i = 0;
  for (py::handle pair : items) {
    if (i >= names.size()) throw py::value_error("pandas items() gave more columns than the frame has");
    py::object s = py::reinterpret_borrow<py::object>(pair)[py::int_(1)];
    cols[py::str(names[i])] = column_data(s, types);
    ++i;
  }

  if (ranged) {
    out.columns = std::move(cols);
    return out;
  }
  const bool is_datetime = truthy(types.attr("is_datetime64_any_dtype")(idx.attr("dtype")));
  py::object index_data =
      is_datetime ? idx.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]") : idx.attr("to_numpy")();
  py::dict with_index;
  with_index[py::str(index_name)] = index_data;
  for (auto [name, data] : cols) with_index[name] = data;
  out.columns = std::move(with_index);
  out.index_name = std::move(index_name);
  if (is_datetime) out.index_tz = index_zone(idx);
  return out;
}

PyDataFrame frame_from_pandas(py::handle pdf) {
  PandasFrameData data = read_pandas_frame(pdf);
  py::object built = py::type::of<PyDataFrame>()(data.columns);
  PyDataFrame frame = std::move(frame_of(built));
  if (!data.index_name) return frame;
  frame = set_index(frame, *data.index_name);
  if (!data.index_tz) return frame;
  return PyDataFrame{std::nullopt, std::nullopt, frame.frame.set_index_tz(core::Tz::parse(*data.index_tz))};
}

}  // namespace pelmo::python::convert

namespace pelmo::python {

namespace {

py::object optional_str(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return py::str(*text);
}

// (columns, index name or None, index zone or None) of a pandas frame.
py::tuple pandas_frame_data(py::handle pdf) {
  convert::PandasFrameData data = convert::read_pandas_frame(pdf);
  return py::make_tuple(data.columns, optional_str(data.index_name), optional_str(data.index_tz));
}

py::object frame_from_pandas(py::handle pdf) { return make_frame(convert::frame_from_pandas(pdf)); }

const PyDataFrame& frame_arg(py::handle obj) {
  if (!is_frame(obj)) throw py::type_error("expected a DataFrame");
  return frame_of(obj);
}

// (values as NumPy, missing flags) of one column of a frame.
py::tuple frame_column_data(py::handle df, const std::string& name) {
  const PyDataFrame& f = frame_arg(df);
  FrameShared borrow(f);
  const core::Column& column = f.frame.column(name);
  const auto missing = convert::missing_mask(column, 0, column.len());
  py::list flags;
  for (auto m : missing) flags.append(py::bool_(m != 0));
  return py::make_tuple(convert::column_to_numpy(column), flags);
}

py::object frame_index_name(py::handle df) {
  const PyDataFrame& f = frame_arg(df);
  FrameShared borrow(f);
  return optional_str(f.frame.index().name());
}

void from_pandas_probes(py::module_& t) {
  t.def("frame_from_pandas", &frame_from_pandas, py::arg("pdf"),
        "frame_from_pandas(pdf)\n--\n\nA DataFrame from a pandas frame.");
  t.def("frame_column_data", &frame_column_data, py::arg("df"), py::arg("name"),
        "frame_column_data(df, name)\n--\n\nThe values (NumPy) and missing flags of a frame's column.");
  t.def("frame_index_name", &frame_index_name, py::arg("df"),
        "frame_index_name(df)\n--\n\nThe name of a frame's row index, or None.");
  t.def("pandas_frame_data", &pandas_frame_data, py::arg("pdf"),
        "pandas_frame_data(pdf)\n--\n\n"
        "The column data, index column name and index zone read from a pandas frame.");
}

const bool probes = define_testing(&from_pandas_probes);

}  // namespace

}  // namespace pelmo::python
