// Item reads of the series indexers: s.loc / s.at by label (one label or a
// label slice) and s.iloc / s.iat by position (one integer or a slice), over
// the copy of the series taken when the indexer was made.

#include <memory>

#include "core/index.h"
#include "python/convert/to_python.h"
#include "python/frame/frame_index.h"
#include "python/module/errors.h"
#include "python/scalar/scalar.h"
#include "python/series/series.h"
#include "python/series/series_support.h"

namespace pelmo::python {

namespace {

template <class Holder>
const PySeries& held_series(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  auto vh = inst->get_value_and_holder(py::detail::get_type_info(typeid(Holder)), false);
  return vh.template value_ptr<Holder>()->series;
}

}  // namespace

PyObject* series_loc_subscript(PyObject* self, PyObject* key) {
  return guarded([&] {
    const PySeries& s = held_series<PySeriesLoc>(self);
    SharedBorrow borrow(s);
    const core::Index& index = *s.index;
    if (PySlice_Check(key)) {
      const auto [lo, hi] = frame_index::label_bounds(key, index);
      const auto [a, b] = index.label_slice(lo, hi);
      // The rows as one block; a range index's rows keep their positions as
      // integer labels, as a take of them gives.
      return make_series(series_support::range_rows(s, a, b)).release().ptr();
    }
    const auto row = index.position_of(scalar::parse_label(key, index.kind()));
    if (!row) raise_error(PyExc_KeyError, "label not found");
    return convert::np_scalar_to_py(s.column, *row).release().ptr();
  });
}

PyObject* series_iloc_subscript(PyObject* self, PyObject* key) {
  return guarded([&] {
    const PySeries& s = held_series<PySeriesILoc>(self);
    SharedBorrow borrow(s);
    if (PySlice_Check(key)) return make_series(series_support::slice_series(s, key)).release().ptr();
    const auto i = frame_index::integer_key(key);
    if (!i) raise_error(PyExc_IndexError, "iloc key must be an integer or slice");
    return convert::np_scalar_to_py(s.column, frame_index::wrap_position(*i, s.column.len())).release().ptr();
  });
}

}  // namespace pelmo::python
