/*
 * Builds the Python class TimeFrame and attaches one instance per ordinal to it as class
 * attributes. A static initialiser registers define_timeframe, which creates the class without a
 * constructor, installs the text slots, adds the constants and then freezes the type. That order
 * matters, because attributes can't be set on an immutable type.
 */
#include "python/timeframe.h"

#include <array>
#include <string>

#include "python/module.h"

namespace pelmo::python {

namespace {

constexpr const char* kTimeFrameDoc =
    "``pelmo.TimeFrame`` \xe2\x80\x94 an OHLCV sampling period.\n"
    "\n"
    "Use the predefined class constants as the ``time_frame`` argument to\n"
    "``df.cumulate`` / ``Cumulator``: ``s1``, ``m1``, ``m3``, ``m5``, ``m15``,\n"
    "``m30``, ``H1``, ``H2``, ``H4``, ``H6``, ``H8``, ``H12``, ``D1``, ``D3``,\n"
    "``W1``, ``M1``, ``Y1`` (label strings like ``'5m'`` / ``'1d'`` also work).\n"
    "\n"
    "Usage::\n"
    "\n"
    "    df.cumulate(pelmo.TimeFrame.D1)   # daily bars\n"
    "    df.cumulate('15m')                # same idea, by label";

// Attribute names of the constants, in ordinal order.
constexpr std::array<const char*, time::TimeFrame::kCount> kConstantNames = {
    "s1", "m1", "m3", "m5", "m15", "m30", "H1", "H2", "H4", "H6", "H8", "H12", "D1", "D3", "W1", "M1", "Y1"};

// The label of an instance after `prefix`, as a new str.
PyObject* label_text(PyObject* self, std::string_view prefix) {
  // The interpreter calls the slots directly, so no exception may leave. error_already_set derives
  // from std::exception and must be caught first, or the original Python error would be replaced
  // by a RuntimeError.
  try {
    std::string text(prefix);
    text += py::handle(self).cast<const PyTimeFrame&>().tf.label();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

extern "C" PyObject* timeframe_str(PyObject* self) { return label_text(self, ""); }
extern "C" PyObject* timeframe_repr(PyObject* self) { return label_text(self, "TimeFrame."); }

void timeframe_slots(PyHeapTypeObject* heap) {
  heap->ht_type.tp_str = timeframe_str;
  heap->ht_type.tp_repr = timeframe_repr;
}

void define_timeframe(py::module_& m) {
  auto cls = define_class<PyTimeFrame>(m, "TimeFrame", kTimeFrameDoc, {.no_constructor = true}, &timeframe_slots);
  // The names are matched to ordinals by position. The loop stays below kCount, which is why
  // from_ordinal's result is dereferenced without a test.
  for (std::uint8_t i = 0; i < time::TimeFrame::kCount; ++i) {
    cls.attr(kConstantNames[i]) = py::cast(PyTimeFrame{*time::TimeFrame::from_ordinal(i)});
  }
  // The constants are the only instances: the class itself is read-only.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  // Discards the interpreter's cached attribute lookups after the direct change to the type
  // object.
  PyType_Modified(type);
}

const bool defined = define_item(Item::TimeFrame, &define_timeframe);

}  // namespace

}  // namespace pelmo::python
