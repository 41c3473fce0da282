// DataFrame.cumulate: the frame's visible rows resampled into a coarser time
// frame, as a new time-frame frame whose last bar stays open.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <string>
#include <optional>
#include <utility>

#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/frame/class.h"
#include "python/scalar/timeframe.h"
#include "python/convert/to_python.h"
#include "time/cumulate.h"

namespace pelmo::python {

namespace {

PyObject* m_cumulate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    bind_args("cumulate", {"time_frame", "cumulators"}, 1, args, nargs, kwnames, a);
    const py::handle cumulators = a[1] == Py_None ? nullptr : a[1];
    if (cumulators) require_dict(cumulators, "cumulate", "cumulators");

    // Neither resolver runs Python code, so the frame cannot change under
    // the shared borrow.
    FrameShared f(frame_of(self));
    f->require_fresh();
    const time::TimeFrame target = timeframe::resolve_time_frame(a[0]);
    const std::optional<time::TimeFrame> source = f->tf ? std::optional(f->tf->tf) : std::nullopt;
    if (time::cumulate_mode(source, target) == time::CumulateMode::Copy) {
      PyDataFrame copy = *f;
      return make_frame(std::move(copy)).release().ptr();
    }
    const VisibleFrame data = f->visible_frame();
    time::AggSpec aggs = timeframe::build_agg_spec_for(data->names(), cumulators);
    time::Cumulated out = time::cumulate(*data, std::move(aggs), target);
    PyDataFrame result;
    result.tf = std::move(out.state);
    result.frame = std::move(out.frame);
    return make_frame(std::move(result)).release().ptr();
  });
}

std::array<PyMethodDef, 1> methods{
    PyMethodDef{"cumulate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_cumulate)),
                METH_FASTCALL | METH_KEYWORDS,
                "cumulate($self, time_frame, cumulators=None)\n--\n\n"
                "Resample the visible rows into bars of a coarser ``time_frame`` (a\n"
                "``TimeFrame`` or a label such as ``'5m'``). ``cumulators`` maps column\n"
                "names to ``'first'``, ``'max'``, ``'min'``, ``'last'`` or ``'sum'``; by default\n"
                "open first, high max, low min, close last, volume sum, any other column\n"
                "last. Returns a new time-frame DataFrame whose last bar stays open:\n"
                "finer bars appended to it fold into that bar."},
};

void reshape_block(FrameClass& cls) { add_methods(cls, methods); }

const bool block_added = FrameBlocks::add(&reshape_block, 40);

// ---- Probes -----------------------------------------------------------------

py::dict frame_dict(const core::DataFrame& f) {
  py::dict columns;
  for (std::size_t c = 0; c < f.width(); ++c) columns[py::str(f.names()[c])] = convert::column_to_numpy(f.column_at(c));
  py::list computed;
  for (const auto& [name, meta] : f.computed()) computed.append(py::str(name));
  computed.attr("sort")();
  py::dict out;
  out["columns"] = columns;
  out["index"] = convert::index_to_numpy(f.index());
  const core::Tz* tz = f.index().tz();
  out["tz"] = tz ? py::object(py::str(tz->name())) : py::none();
  out["computed"] = computed;
  return out;
}

// The data of a frame object: every physical row, the window pair and the
// time-frame state with the rows of its base.
py::dict frame_contents(py::handle obj) {
  if (!is_frame(obj)) throw py::type_error("not a DataFrame");
  FrameShared f(frame_of(obj));
  py::dict out = frame_dict(f->frame);
  out["window"] = f->window ? py::object(py::make_tuple(f->window->visible, f->window->retain)) : py::none();
  if (f->tf) {
    out["tf"] = py::str(std::string(f->tf->tf.label()));
    out["base"] = f->tf->base ? py::object(frame_dict(*f->tf->base)) : py::none();
    py::dict aggs;
    for (const auto& [name, agg] : f->tf->aggs.overrides) aggs[py::str(name)] = py::str(std::string(time::agg_name(agg)));
    out["aggs"] = aggs;
  } else {
    out["tf"] = py::none();
  }
  return out;
}

void reshape_probes(py::module_& testing) {
  testing.def("frame_contents", &frame_contents, py::arg("df"));
}

const bool probes_defined = define_testing(&reshape_probes);

}  // namespace

}  // namespace pelmo::python
