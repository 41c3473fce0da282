// The module function "to_datetime": epoch numbers or datetime texts as a
// datetime Series.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/column.h"
#include "core/column/to_datetime.h"
#include "core/dtype.h"
#include "core/error.h"
#include "core/index.h"
#include "core/tz.h"
#include "python/module/args.h"
#include "python/module/module.h"
#include "python/series/series.h"
#include "python/convert/to_column.h"

namespace pelmo::python {

namespace {

constexpr const char* kToDatetimeDoc =
    "to_datetime(obj, unit=\"ns\", format=None)\n--\n\n"
    "Convert epoch numbers or datetime strings to a datetime `Series`, mirroring\n"
    "`pandas.to_datetime` (numeric epochs in `unit`, parsed strings, or a passthrough\n"
    "datetime input). Accepts a pelmo `Series`, a 1-D NumPy array, or a list.";

// The datetime column of `column`; `format` only matters for text.
core::Column convert_column(const core::Column& column, std::string_view unit,
                            std::optional<std::string_view> format) {
  switch (column.dtype()) {
    case core::DType::Datetime:
      // Neither `unit` nor `format` is looked at here, so a datetime column comes back as it is
      // whatever they say.
      return column;
    case core::DType::Str:
      return format ? core::to_datetime_format(column, *format) : core::to_datetime_tz(column, core::Tz::utc());
    case core::DType::I64:
      return core::epoch_to_datetime(column, unit);
    case core::DType::F64:
      return core::epoch_to_datetime_rounded(column, unit);
    default:
      // Bool, int32 and float32 columns end up here along with any other dtype not named above:
      // only the two 64-bit numeric dtypes are read as epochs.
      throw PelmoError::type("cannot read a " + std::string(core::dtype_name(column.dtype())) +
                             " column as an epoch timestamp (need int64 / float64)");
  }
}

py::object to_datetime(py::handle obj, py::handle unit_obj, py::handle format_obj) {
  // Both text arguments are read before `obj` is looked at, and for every input, even a datetime
  // one that goes on to ignore them.
  const std::string_view unit = str_arg(unit_obj, "to_datetime", "unit");
  std::optional<std::string_view> format;
  if (!format_obj.is_none()) format = str_arg(format_obj, "to_datetime", "format");

  if (is_series(obj)) {
    const PySeries& s = series_of(obj);
    PySeries input;
    {
      // The borrow lasts only while the three parts are copied. The conversion then works on the
      // local `input`, so the series is not held during a long or throwing conversion.
      SharedBorrow borrow(s);
      input = PySeries{s.column, s.name, s.index};
    }
    return make_series(PySeries{convert_column(input.column, unit, format), std::move(input.name),
                                std::move(input.index)});
  }
  core::Column column = coerce::pyany_to_column(obj);
  // A bare array or list has no labels, so the result gets fresh ones counted from the column's
  // length: three items are labelled 0, 1 and 2. The length is taken before the conversion, which
  // must therefore keep the row count.
  auto index = std::make_shared<const core::Index>(core::Index::range(column.len()));
  return make_series(PySeries{convert_column(column, unit, format), std::nullopt, std::move(index)});
}

void define_to_datetime(py::module_& m) {
  m.def(item_name(Item::to_datetime), &to_datetime, py::arg("obj"), py::arg("unit") = "ns",
        py::arg("format") = py::none(), kToDatetimeDoc);
}

// The initialiser makes the call while the module's static objects are set up; the bool only gives
// that call a place to stand.
const bool defined = define_item(Item::to_datetime, &define_to_datetime);

// Identities of a series' shared parts, to show what a result shares.
std::uintptr_t series_index_id(py::handle obj) {
  if (!is_series(obj)) throw py::type_error("expected a Series");
  return reinterpret_cast<std::uintptr_t>(series_of(obj).index.get());
}

// The number is the address of the first value, so two live series with equal ids share one
// buffer. Compare ids only while both series are alive, since freed memory can be handed out
// again.
std::uintptr_t series_data_id(py::handle obj) {
  if (!is_series(obj)) throw py::type_error("expected a Series");
  const auto* dc = series_of(obj).column.get_if<core::DatetimeCol>();
  if (dc == nullptr) throw py::type_error("expected a datetime Series");
  return reinterpret_cast<std::uintptr_t>(dc->values.data());
}

void to_datetime_probes(py::module_& t) {
  t.def("series_index_id", &series_index_id, py::arg("series"),
        "series_index_id(series)\n--\n\nThe identity of the index object a series holds.");
  t.def("series_data_id", &series_data_id, py::arg("series"),
        "series_data_id(series)\n--\n\nThe address of a datetime series' values.");
}

const bool probes = define_testing(&to_datetime_probes);

}  // namespace

}  // namespace pelmo::python
