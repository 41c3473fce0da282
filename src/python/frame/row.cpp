#include "python/frame/row.h"

#include <cstdint>

#include "python/module/errors.h"
#include "python/frame/class.h"
#include "python/module/module.h"

namespace pelmo::python {

namespace {

void define_row(py::module_& m) {
  define_class<PyRow>(m, "Row", "One row of a DataFrame: its cells under the frame's column names, and its label.",
                      ClassOptions{false, true});
}

const bool defined = define_item(Item::Row, &define_row);

void row_probes(py::module_& testing) {
  testing.def("frame_row", [](py::handle df, std::int64_t position) {
    const PyDataFrame& f = frame_of(df);
    if (position < 0 || static_cast<std::size_t>(position) >= f.frame.height())
      throw PelmoError::value("row position out of range");
    const auto p = static_cast<std::size_t>(position);
    return make_row(f.frame.slice_data(p, p + 1));
  });
}

const bool probes = define_testing(&row_probes);

}  // namespace

py::object make_row(core::DataFrame one_row) { return py::cast(PyRow{std::move(one_row)}); }

bool is_row(py::handle obj) { return py::isinstance<PyRow>(obj); }

const core::DataFrame& row_frame(py::handle obj) { return obj.cast<const PyRow&>().frame; }

}  // namespace pelmo::python
