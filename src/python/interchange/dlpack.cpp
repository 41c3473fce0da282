// DLPack export of a series: Series.__dlpack__ and __dlpack_device__, and the
// capsule destructors that release an export no consumer took.

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "arrow/dlpack.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/series/series.h"

#define PELMO_DOC(sig, text) sig "\n--\n\n" text

namespace pelmo::python {

namespace {

constexpr const char* kVersioned = "dltensor_versioned";
constexpr const char* kLegacy = "dltensor";

// Leaves a pending exception as found. Only a capsule still under its own
// name holds an untaken tensor: a consumer renames it when it takes it over.
void destroy_versioned(PyObject* cap) {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  // PyCapsule_IsValid answers without raising, so a renamed capsule simply falls through with
  // nothing freed.
  if (PyCapsule_IsValid(cap, kVersioned)) {
    auto* t = static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(cap, kVersioned));
    // DLPack allows a null deleter, meaning there is nothing to call.
    if (t != nullptr && t->deleter != nullptr) t->deleter(t);
  }
  PyErr_Restore(type, value, trace);
}

void destroy_legacy(PyObject* cap) {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  // The same rule under the legacy name. The two structs differ in layout, so each name must go
  // with the cast to its own type.
  if (PyCapsule_IsValid(cap, kLegacy)) {
    auto* t = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(cap, kLegacy));
    if (t != nullptr && t->deleter != nullptr) t->deleter(t);
  }
  PyErr_Restore(type, value, trace);
}

[[noreturn]] void buffer_error(const std::string& text) {
  PyErr_SetString(PyExc_BufferError, text.c_str());
  throw py::error_already_set();
}

// None, or a tuple of two integers of 32 bits.
std::optional<std::pair<std::int32_t, std::int32_t>> int_pair(PyObject* obj, const char* parameter) {
  // A parameter left out and an explicit None read the same: no pair given.
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  if (!PyTuple_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "__dlpack__() argument '%s' must be tuple, not %s", parameter,
                 Py_TYPE(obj)->tp_name);
    throw py::error_already_set();
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  if (n != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", n);
    throw py::error_already_set();
  }
  // A braced list is evaluated left to right, so the first item is checked before the second.
  return std::pair{i32_arg(PyTuple_GET_ITEM(obj, 0), "__dlpack__", parameter),
                   i32_arg(PyTuple_GET_ITEM(obj, 1), "__dlpack__", parameter)};
}

PyObject* s_dlpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    bind_args("__dlpack__", {"stream", "max_version", "dl_device", "copy"}, 0, args, nargs, kwnames, a);
    // The arguments are read, and the refusals that depend on them alone are made, before the
    // series is borrowed.
    const auto max_version = int_pair(a[1], "max_version");
    const auto device = int_pair(a[2], "dl_device");
    std::optional<bool> copy;
    if (a[3] != nullptr && a[3] != Py_None) copy = bool_arg(a[3], "__dlpack__", "copy");
    // The first number is the major version: (1, 0) selects the versioned struct, while (0, 8) or
    // no max_version falls back to the legacy one.
    const bool versioned = max_version && max_version->first > 0;

    // (1, 0) is the CPU, the same pair s_dlpack_device reports. No dl_device passes too, while (2,
    // 0) is refused with both numbers in the text.
    if (device && *device != std::pair<std::int32_t, std::int32_t>{1, 0}) {
      buffer_error("pelmo exports DLPack on CPU ((1, 0)) only; cannot honor device (" +
                   std::to_string(device->first) + ", " + std::to_string(device->second) + ")");
    }
    if (a[0] != nullptr && a[0] != Py_None) buffer_error("pelmo's CPU DLPack export takes no stream (pass stream=None)");
    // Comparing the optional with false holds only for an explicit copy=False. When copy is left
    // out the test passes over it and an older consumer gets a copy.
    if (copy == false && !versioned) {
      buffer_error(
          "cannot lend a zero-copy DLPack view to a pre-1.0 consumer (no read-only flag); negotiate "
          "max_version >= (1, 0), or drop copy=False");
    }

    const PySeries& s = series_of(self);
    SharedBorrow held(s);
    try {
      if (versioned) {
        // Only an explicit copy=True asks for a copy here; unset and False both pass false and
        // lend the series' memory as a read-only view.
        DLManagedTensorVersioned* t = arrow::dlpack_versioned(s.column, copy == true);
        PyObject* cap = PyCapsule_New(t, kVersioned, &destroy_versioned);
        if (cap == nullptr) {
          // Without a capsule no destructor will run, so the tensor is released by hand.
          t->deleter(t);
          throw py::error_already_set();
        }
        return cap;
      }
      // The old struct cannot mark memory read-only, so this path has no copy flag to pass:
      // copy=False was refused above, and the remaining cases get a copy.
      DLManagedTensor* t = arrow::dlpack_legacy(s.column);
      PyObject* cap = PyCapsule_New(t, kLegacy, &destroy_legacy);
      if (cap == nullptr) {
        t->deleter(t);
        throw py::error_already_set();
      }
      return cap;
    } catch (const arrow::DlpackRefusal& e) {
      // Only the exporter's own refusal becomes a BufferError; interpreter errors thrown in the
      // block pass on to guarded.
      buffer_error(e.what());
    }
  });
}

PyObject* s_dlpack_device(PyObject*, PyObject*) {
  // The answer is the same for every series, so self is not read and nothing is borrowed.
  return guarded([] { return py::make_tuple(1, 0).release().ptr(); });
}

std::array<PyMethodDef, 2> methods{
    PyMethodDef{"__dlpack__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(s_dlpack)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("__dlpack__($self, stream=None, max_version=None, dl_device=None, copy=None)",
                          "DLPack export of a numeric or bool series on the CPU. A consumer of DLPack\n"
                          "1.0 or later gets a read-only view of the series' memory; an older one, or\n"
                          "``copy=True``, gets a copy.")},
    PyMethodDef{"__dlpack_device__", reinterpret_cast<PyCFunction>(s_dlpack_device), METH_NOARGS,
                PELMO_DOC("__dlpack_device__($self)", "The DLPack device of the series: (1, 0), the CPU.")},
};

void dlpack_block(py::class_<PySeries>& cls) { add_methods(cls, methods); }

const bool block_added = ClassBlocks<py::class_<PySeries>>::add(&dlpack_block, 81);

}  // namespace

}  // namespace pelmo::python
