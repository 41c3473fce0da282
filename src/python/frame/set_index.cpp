// DataFrame.set_index: a new frame whose row index is one of its columns.

#include <pybind11/pybind11.h>

#include <array>
#include <string_view>
#include <utility>

#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/frame/class.h"
#include "stream/set_index.h"
#include "python/frame/record.h"
#include "python/module/module.h"

#define PELMO_DOC(sig, text) sig "\n--\n\n" text

namespace pelmo::python {

namespace {

PyObject* m_set_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* out[1] = {nullptr};
    bind_args("set_index", {"keys"}, 1, args, nargs, kwnames, out);
    // The key is read before the frame is borrowed, so a refused argument ends the call with no
    // borrow held.
    const std::string_view key = str_arg(out[0], "set_index", "keys");
    // Declared outside the block so that it outlives the borrow: the shared hold on the frame ends
    // at the closing brace, before make_frame creates the new Python object.
    PyDataFrame made;
    {
      FrameShared f(frame_of(self));
      made = set_index(*f, key);
    }
    return make_frame(std::move(made)).release().ptr();
  });
}

// The interpreter calls m_set_index with four parameters, as the two METH flags tell it, while
// PyCFunction has two, hence the cast through void (*)(). The flags and the function's signature
// must change together.
std::array<PyMethodDef, 1> methods{
    PyMethodDef{"set_index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_set_index)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("set_index($self, keys)",
                          "A new DataFrame of the visible rows whose row index is the column ``keys``\n"
                          "(a datetime, int64 or str column without missing or repeated labels),\n"
                          "named after it. The column leaves the data columns; the result has no\n"
                          "window and no time frame.")},
};

void set_index_block(FrameClass& cls) { add_methods(cls, methods); }

const bool block_added = FrameBlocks::add(&set_index_block, 45);

}  // namespace

}  // namespace pelmo::python
