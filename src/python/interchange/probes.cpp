// Probes of the memory behind a series, for the export tests: per buffer
// (the values; the offsets and bytes of a str column) its address, byte
// length, whether it is borrowed and whether this handle alone holds it.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <type_traits>

#include "python/module/module.h"
#include "python/series/series.h"

namespace pelmo::python {

namespace {

template <class T>
py::tuple describe(const core::Buffer<T>& b) {
  return py::make_tuple(reinterpret_cast<std::uintptr_t>(b.data()), b.size() * sizeof(T), b.is_foreign(),
                        b.is_unique());
}

py::list column_buffers(py::handle series) {
  if (!is_series(series)) throw py::type_error("column_buffers() expects a Series");
  const PySeries& s = series_of(series);
  SharedBorrow held(s);
  py::list out;
  s.column.visit([&](const auto& c) {
    using C = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<C, core::StrCol>) {
      out.append(describe(c.values.offsets));
      out.append(describe(c.values.bytes));
    } else {
      out.append(describe(c.values));
    }
  });
  return out;
}

void probes(py::module_& t) { t.def("column_buffers", &column_buffers, py::arg("series")); }

const bool defined = define_testing(&probes);

}  // namespace

}  // namespace pelmo::python
