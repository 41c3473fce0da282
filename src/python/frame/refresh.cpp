// fulfill(): brings every stale cached directive column of a frame up to
// date, in place and incrementally.

#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/frame/access.h"
#include "python/frame/class.h"

namespace pelmo::python {

namespace {

#define PELMO_DOC(sig, text) sig "\n--\n\n" text

PyObject* m_fulfill(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    bind_args("fulfill", {}, 0, args, nargs, kwnames, nullptr);
    FrameExclusive f(frame_of(self));
    routed_call([&] { refresh_computed(*f); });
    Py_RETURN_NONE;
  });
}

PyMethodDef fulfill_defs[] = {{
    "fulfill", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_fulfill)), METH_FASTCALL | METH_KEYWORDS,
    PELMO_DOC("fulfill($self)",
              "Bring every cached directive column up to date after ``append``.\n"
              "\n"
              "Appending rows leaves the cached directive columns (``df['ma:20']`` and the\n"
              "like) stale: their new rows hold padding. A read of such a column refreshes\n"
              "that column by itself; any other read (positional, bulk, export) refuses a\n"
              "stale frame, so call ``fulfill()`` first. It works in place and incrementally:\n"
              "each stale column is continued from its saved state over the new rows; a\n"
              "column whose state a write dropped is computed again once over the whole frame.\n"
              "Returns ``None``.")}};

void refresh_block(FrameClass& cls) {
  add_methods(cls, fulfill_defs);
}

const bool block_added = FrameBlocks::add(&refresh_block, 11);

// Appends the rows of another frame through the core, which pads the cached
// directive columns and leaves them stale: the refresh's tests run before
// and beside the live append.
void frame_append_rows(py::handle df, py::handle rows) {
  if (!is_frame(df) || !is_frame(rows)) throw py::type_error("expected two DataFrames");
  const core::DataFrame other = frame_of(rows).frame;
  FrameExclusive f(frame_of(df));
  try {
    f->frame.append(other);
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
}

void refresh_probes(py::module_& t) { t.def("frame_append_rows", &frame_append_rows, py::arg("df"), py::arg("rows")); }

const bool probes_added = define_testing(&refresh_probes);

}  // namespace

}  // namespace pelmo::python
