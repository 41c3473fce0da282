// Probes of the frame record for the test suite: its hidden state, and the
// few changes the tests need before the operations that make them exist.

#include <string>

#include "python/frame/class.h"

namespace pelmo::python {

namespace {

PyDataFrame& frame_arg(py::handle obj) {
  if (!is_frame(obj)) throw py::type_error("expected a DataFrame");
  return frame_of(obj);
}

// {"window": (visible, retain) | None, "time_frame": label | None,
//  "forming_key": int | None, "base_columns": [names] | None,
//  "base_height": int | None, "computed": {name: (rows_covered, lookback, rows_cut, has_state)}}
py::dict frame_state(py::handle obj) {
  const PyDataFrame& f = frame_arg(obj);
  py::dict out;
  out["window"] = f.window ? py::object(py::make_tuple(f.window->visible, f.window->retain)) : py::object(py::none());
  py::object label = py::none(), key = py::none(), base_columns = py::none(), base_height = py::none();
  if (f.tf) {
    label = py::str(std::string(f.tf->tf.label()));
    if (f.tf->forming_key) key = py::int_(*f.tf->forming_key);
    if (f.tf->base) {
      py::list names;
      for (const std::string& name : f.tf->base->names()) names.append(py::str(name));
      base_columns = names;
      base_height = py::int_(f.tf->base->height());
    }
  }
  out["time_frame"] = label;
  out["forming_key"] = key;
  out["base_columns"] = base_columns;
  out["base_height"] = base_height;
  py::dict computed;
  for (const auto& [name, m] : f.frame.computed()) {
    computed[py::str(name)] = py::make_tuple(m.rows_covered, m.lookback, m.rows_cut, m.resume_state.has_value());
  }
  out["computed"] = computed;
  return out;
}

// The saved state of the cached column `name` as a list of floats, or None
// when its record keeps none.
py::object frame_computed_state(py::handle obj, const std::string& name) {
  const PyDataFrame& f = frame_arg(obj);
  const auto it = f.frame.computed().find(name);
  if (it == f.frame.computed().end()) throw PelmoError::column_not_found(name);
  if (!it->second.resume_state) return py::none();
  py::list out;
  for (const double x : *it->second.resume_state) out.append(x);
  return out;
}

// The rows before its first stale row that the refresh of the cached column
// `name` reads back.
std::size_t frame_computed_reach(py::handle obj, const std::string& name) {
  const PyDataFrame& f = frame_arg(obj);
  const auto it = f.frame.computed().find(name);
  if (it == f.frame.computed().end()) throw PelmoError::column_not_found(name);
  return it->second.reach;
}

// Records a cached-column record for an existing column.
void frame_mark_cached(py::handle obj, const std::string& name, std::size_t rows_covered, std::size_t lookback) {
  PyDataFrame& f = frame_arg(obj);
  FrameExclusive borrow(f);
  if (!f.frame.has_column(name)) throw PelmoError::column_not_found(name);
  f.frame.computed_mut().insert_or_assign(
      name, core::ComputedMeta::first_read(core::RowVec<double>{}, lookback, rows_covered, rows_covered, 0));
}

// Gives a time-frame frame raw bars of its forming row: the rows of `bars`,
// with a forming key.
void frame_set_base(py::handle obj, py::handle bars, std::int64_t forming_key) {
  PyDataFrame& f = frame_arg(obj);
  const core::DataFrame base = frame_arg(bars).frame;
  FrameExclusive borrow(f);
  if (!f.tf) throw py::value_error("not a time-frame frame");
  f.tf->base = base;
  f.tf->forming_key = forming_key;
}

// Calls fn() while holding a shared or exclusive borrow of the frame, as an
// operation does while it runs the caller's conversion code.
py::object frame_while_borrowed(py::handle obj, bool exclusive, py::handle fn) {
  PyDataFrame& f = frame_arg(obj);
  if (exclusive) {
    FrameExclusive borrow(f);
    return py::reinterpret_borrow<py::object>(fn)();
  }
  FrameShared borrow(f);
  return py::reinterpret_borrow<py::object>(fn)();
}

void frame_probes(py::module_& t) {
  t.def("frame_while_borrowed", &frame_while_borrowed, py::arg("df"), py::arg("exclusive"), py::arg("fn"));
  t.def("frame_state", &frame_state, py::arg("df"));
  t.def("frame_computed_state", &frame_computed_state, py::arg("df"), py::arg("name"));
  t.def("frame_computed_reach", &frame_computed_reach, py::arg("df"), py::arg("name"));
  t.def("frame_mark_cached", &frame_mark_cached, py::arg("df"), py::arg("name"), py::arg("rows_covered"),
        py::arg("lookback") = 0);
  t.def("frame_set_base", &frame_set_base, py::arg("df"), py::arg("bars"), py::arg("forming_key") = 0);
}

const bool probes = define_testing(&frame_probes);

}  // namespace

}  // namespace pelmo::python
