#pragma once
// The Python class "DataFrame" around PyDataFrame: how a frame object comes
// into being, how a call borrows it, and how other files add their methods
// and type slots.
//
// A method file records its block from a static initialiser:
//   const bool added = FrameBlocks::add(&my_block, order);
// and a file that needs a C-level slot (mapping, sequence, comparison)
// records a setter that runs before the type is made ready:
//   const bool slots = add_frame_slots(&my_slots);

#include <pybind11/pybind11.h>

#include <utility>

#include "python/module/borrow.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "stream/frame.h"
#include "python/frame/record.h"

namespace pelmo::python {

namespace py = pybind11;


using FrameClass = py::class_<PyDataFrame>;
using FrameBlocks = ClassBlocks<FrameClass>;

using SlotSetter = void (*)(PyHeapTypeObject* heap);
bool add_frame_slots(SlotSetter setter);

// The constructor's work on Python arguments, for callers that build a frame
// the way DataFrame(...) does (the pandas import).
PyDataFrame construct_frame(const py::args& args, const py::kwargs& kwargs);

// The one way a frame object comes into being.
py::object make_frame(PyDataFrame value);
// Whether the object is a DataFrame (subclasses included).
bool is_frame(py::handle obj);
// The value of a DataFrame object; the caller checked is_frame.
PyDataFrame& frame_of(py::handle obj);

// Borrows of a frame object for the length of a call: shared for reads that
// change nothing, exclusive for anything that changes the frame (append,
// df[key], writes, fulfill). A conflict raises RuntimeError.
class FrameShared : SharedGuard {
 public:
  explicit FrameShared(const PyDataFrame& f) : SharedGuard(f.borrow), frame_(f) {}
  const PyDataFrame& operator*() const noexcept { return frame_; }
  const PyDataFrame* operator->() const noexcept { return &frame_; }

 private:
  const PyDataFrame& frame_;
};

class FrameExclusive : ExclusiveGuard {
 public:
  explicit FrameExclusive(PyDataFrame& f) : ExclusiveGuard(f.borrow), frame_(f) {}
  PyDataFrame& operator*() const noexcept { return frame_; }
  PyDataFrame* operator->() const noexcept { return &frame_; }

 private:
  PyDataFrame& frame_;
};

// The body of a C-level getter, slot or fast-call method: body(const
// PyDataFrame&) runs under a shared borrow of `self`; C++ exceptions become
// the pending Python exception (PelmoError by the plain rule).
template <class Body>
PyObject* with_frame(PyObject* self, Body&& body) noexcept {
  return guarded([&]() -> PyObject* {
    FrameShared f(frame_of(self));
    return std::forward<Body>(body)(*f);
  });
}

// The same under an exclusive borrow: body(PyDataFrame&).
template <class Body>
PyObject* with_frame_mut(PyObject* self, Body&& body) noexcept {
  return guarded([&]() -> PyObject* {
    FrameExclusive f(frame_of(self));
    return std::forward<Body>(body)(*f);
  });
}

// The accessor objects: each holds its parent frame object and nothing else;
// their reads and writes apply the stale guard and visible positions when
// they run.
struct DataFrameILoc {
  py::object parent;
};
struct DataFrameLoc {
  py::object parent;
};
struct DataFrameIat {
  py::object parent;
};
struct DataFrameAt {
  py::object parent;
};

}  // namespace pelmo::python
