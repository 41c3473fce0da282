/*
 * Publishes TimeFrame as a class of ready-made constants and turns Python arguments into the
 * core's time frames and aggregation tables. define_timeframe creates one instance per ordinal and
 * then closes the class to changes. resolve_time_frame accepts such an instance or a label text,
 * and build_agg_spec_for lays the caller's choices over the OHLCV defaults. Both raise Python
 * errors for bad input, and the probes at the end expose them through `_testing`.
 */
#include "python/scalar/timeframe.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/stl.h>

#include "core/text.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"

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
  // Python calls the str and repr slots through C, where a C++ exception must not pass, so
  // failures become a pending Python error and a null result.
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
  for (std::uint8_t i = 0; i < time::TimeFrame::kCount; ++i) {
    // The position in kConstantNames is the ordinal, so both must keep one order: "m5" at index 3
    // is bound to ordinal 3. The dereference relies on from_ordinal having a value for each
    // ordinal below kCount.
    cls.attr(kConstantNames[i]) = py::cast(PyTimeFrame{*time::TimeFrame::from_ordinal(i)});
  }
  // The constants are the only instances: the class itself is read-only.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Set last, because assigning a class attribute raises TypeError once this flag is on, and the
  // constants above are assigned that way.
  type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(type);
}

const bool defined = define_item(Item::TimeFrame, &define_timeframe);

[[noreturn]] void raise(PyObject* type, std::string_view text) {
  // Set before the throw, as error_already_set takes over the pending error.
  set_error(type, text);
  throw py::error_already_set();
}

}  // namespace

namespace timeframe {

time::TimeFrame resolve_time_frame(py::handle value) {
  if (py::isinstance<PyTimeFrame>(value)) return value.cast<const PyTimeFrame&>().tf;
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, "time_frame must be a TimeFrame or a label string like '5m'");
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  // Null means the text has no UTF-8 form, for example a lone surrogate; the error is already
  // pending.
  if (data == nullptr) throw py::error_already_set();
  const std::string_view text(data, static_cast<std::size_t>(size));
  if (auto tf = time::TimeFrame::from_label(text)) return *tf;
  std::string message = "\"";
  message += text;
  message += "\" is an invalid time frame";
  raise(PyExc_ValueError, message);
}

time::AggSpec build_agg_spec_for(std::span<const std::string> columns, py::handle cumulators) {
  time::AggSpec spec = time::AggSpec::ohlcv();
  // A null handle and None both mean no overrides; the defaults go back as they are.
  if (!cumulators || cumulators.is_none()) return spec;
  require_dict(cumulators, "build_agg_spec_for", "cumulators");
  // Nothing below runs Python code, so the dict cannot change while it is read.
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next needs pos to start at 0 and only lends key and value, so neither is released here.
  Py_ssize_t pos = 0;
  while (PyDict_Next(cumulators.ptr(), &pos, &key, &value)) {
    const std::string_view name = str_value(key, "cumulators key");
    bool known = false;
    for (const std::string& column : columns) {
      if (column == name) {
        known = true;
        break;
      }
    }
    // The column is checked before the value, so {"x": 5} on a frame without x reports the missing
    // column, not the wrong type.
    if (!known) {
      std::string message = "cumulators: column ";
      core::append_debug_quoted(message, name);
      message += " does not exist in the frame";
      raise(PyExc_ValueError, message);
    }
    if (!PyUnicode_Check(value)) raise(PyExc_TypeError, "cumulator values must be aggregator names like 'sum'");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) throw py::error_already_set();
    const std::string_view agg_text(data, static_cast<std::size_t>(size));
    const auto agg = time::agg_from_name(agg_text);
    if (!agg) raise(PyExc_ValueError, "unknown aggregator '" + std::string(agg_text) + "'");
    // The name is copied because the view does not own its text. An override already present for
    // that column is replaced.
    spec.overrides.insert_or_assign(std::string(name), *agg);
  }
  return spec;
}

}  // namespace timeframe

namespace {

// The label a value resolves to.
std::string resolve_probe(py::handle value) {
  return std::string(timeframe::resolve_time_frame(value).label());
}

// The aggregator names that the table built for `columns` and `cumulators`
// gives to each of `names`.
py::list agg_spec_probe(const std::vector<std::string>& columns, py::handle cumulators,
                        const std::vector<std::string>& names) {
  const time::AggSpec spec = timeframe::build_agg_spec_for(columns, cumulators);
  py::list out;
  // The names are not checked against `columns`, so one without an override or outside the frame
  // can be asked for too.
  for (const std::string& name : names) out.append(py::str(std::string(time::agg_name(spec.agg_for(name)))));
  return out;
}

void timeframe_probes(py::module_& testing) {
  testing.def("resolve_time_frame", &resolve_probe, py::arg("value"));
  testing.def("agg_spec", &agg_spec_probe, py::arg("columns"), py::arg("cumulators"), py::arg("names"));
}

// Testing blocks run after the items, so the TimeFrame class is registered before a probe can be
// called.
const bool probes_defined = define_testing(&timeframe_probes);

}  // namespace

}  // namespace pelmo::python
