/*
 * Moves Arrow C structs onto the heap and hands them to named capsules whose destructor releases
 * and frees them. The three public makers share one template, wrap, which pairs each struct type
 * with its name and destructor. Ownership passes to the capsule only once it exists; before that,
 * a failure releases the struct on the spot. The other two functions turn a wrong capsule name or
 * an Arrow error into a ValueError.
 */
#include "python/interchange/arrow.h"

#include <cstring>
#include <string>

#include "core/text.h"
#include "python/module/errors.h"

namespace pelmo::python {

namespace {

// Named variables, since the templates below take their addresses as arguments and a string
// literal cannot be one.
constexpr const char* kSchemaName = "arrow_schema";
constexpr const char* kArrayName = "arrow_array";
constexpr const char* kStreamName = "arrow_array_stream";

// Capsule destructors run wherever the interpreter frees the capsule, maybe
// while an exception is pending: leave it as found.
template <class Struct, const char* const* Name>
void destroy(PyObject* cap) {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  auto* s = static_cast<Struct*>(PyCapsule_GetPointer(cap, *Name));
  if (s != nullptr) {
    // A consumer that took the struct over set its release to null.
    if (s->release != nullptr) s->release(s);
    delete s;
  } else {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, trace);
}

template <class Struct, const char* const* Name>
py::object wrap(Struct value) {
  Struct* heap = nullptr;
  try {
    heap = new Struct(value);
  } catch (...) {
    if (value.release != nullptr) value.release(&value);
    throw;
  }
  PyObject* cap = PyCapsule_New(heap, *Name, &destroy<Struct, Name>);
  if (cap == nullptr) {
    // No capsule exists, so its destructor will not run, and both the struct's contents and its
    // heap copy are freed here.
    if (heap->release != nullptr) heap->release(heap);
    delete heap;
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(cap);
}

}  // namespace

py::object capsule(ArrowSchema schema) { return wrap<ArrowSchema, &kSchemaName>(schema); }
py::object array_capsule(ArrowArray array) { return wrap<ArrowArray, &kArrayName>(array); }
py::object stream_capsule(ArrowArrayStream stream) { return wrap<ArrowArrayStream, &kStreamName>(stream); }

void check_name(py::handle capsule, const char* expected) {
  const char* name = PyCapsule_GetName(capsule.ptr());
  // A null name means either an unnamed capsule or a failed call; only a pending error tells them
  // apart.
  if (name == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (name != nullptr && std::strcmp(name, expected) == 0) return;
  std::string got = "None";
  if (name != nullptr) got = "Some(" + core::debug_quote(name) + ")";
  const std::string text = std::string("expected an Arrow '") + expected + "' capsule, got " + got;
  PyErr_SetString(PyExc_ValueError, text.c_str());
  throw py::error_already_set();
}

void arrow_err(const arrow::ArrowError& error) {
  raise_error(PyExc_ValueError, std::string("Arrow C-Data interface error: ") + error.what());
}

}  // namespace pelmo::python
