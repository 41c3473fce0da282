// The type object of "DataFrame": its own items, the recorded method blocks
// and slot setters of every frame file.

#include "python/frame/class.h"

#include <vector>

#include "python/module/instance.h"

namespace pelmo::python {

namespace {

// The list lives inside a function so that it is built on the first call. Other files add setters
// from their own static initialisers, whose order across files is not fixed, and a namespace-scope
// vector might not be constructed yet.
std::vector<SlotSetter>& slot_setters() {
  static std::vector<SlotSetter> setters;
  return setters;
}

// Setters run in the order they were recorded, which between files is unspecified, so no two
// should write the same slot.
void frame_slots(PyHeapTypeObject* heap) {
  for (SlotSetter setter : slot_setters()) setter(heap);
}

// The text up to the `--` line and the blank line after it has the form CPython parses as a
// signature; keep it in step with the constructor's arguments.
constexpr const char* kFrameDoc =
    "DataFrame(data, columns=None, index=None, time_frame=None, cumulators=None, dtype=None, window=None, "
    "max_lookback=None)\n--\n\n"
    "``pelmo.DataFrame`` \xe2\x80\x94 typed columns over a row index, built for live bars.\n"
    "\n"
    "Args:\n"
    "    data (dict | DataFrame): a dict of columns (lists, NumPy arrays,\n"
    "        Series) or another pelmo DataFrame to copy.\n"
    "    columns (list[str], optional): the columns to take, in this order.\n"
    "    index (optional): row labels (datetime, int64 or str values).\n"
    "    time_frame (TimeFrame | str, optional): the bar interval; appended\n"
    "        finer bars are folded into the forming bar.\n"
    "    cumulators (dict, optional): aggregator per column for folding\n"
    "        (``'first'``, ``'max'``, ``'min'``, ``'last'``, ``'sum'``).\n"
    "    dtype (str, optional): cast every column to this dtype.\n"
    "    window (int, optional): show only the last ``window`` rows.\n"
    "    max_lookback (int | list[str], optional): the hidden rows a windowed\n"
    "        frame keeps behind its window, as a number or derived from\n"
    "        indicator directives.\n"
    "\n"
    "Usage::\n"
    "\n"
    "    df = pelmo.DataFrame({'open': o, 'high': h, 'low': l, 'close': c})\n"
    "    live = pelmo.DataFrame(bars, window=100, max_lookback=['macd', 'rsi:14'])";

void define_frame(py::module_& m) { define_class<PyDataFrame>(m, "DataFrame", kFrameDoc, {}, &frame_slots); }

const bool defined = define_item(Item::DataFrame, &define_frame);

}  // namespace

// Returns true only so that a namespace-scope constant can make the call while the library loads,
// as `slots_added` does in assign.cpp. A setter recorded after `frame_slots` has run is not
// applied.
bool add_frame_slots(SlotSetter setter) {
  slot_setters().push_back(setter);
  return true;
}

py::object make_frame(PyDataFrame value) { return py::cast(std::move(value)); }

bool is_frame(py::handle obj) { return is_bound_instance<PyDataFrame>(obj); }

// The reference points into the Python object and takes no borrow: keep `obj` alive and wrap the
// result in FrameShared or FrameExclusive.
PyDataFrame& frame_of(py::handle obj) {
  // An object made by DataFrame.__new__ alone holds no value yet.
  PyDataFrame* value = bound_value<PyDataFrame>(obj);
  if (value == nullptr) {
    // The error must be pending before the throw, because `error_already_set` captures it on
    // construction.
    set_error(PyExc_TypeError, "DataFrame object is not initialised; build one with DataFrame(data)");
    throw py::error_already_set();
  }
  return *value;
}

}  // namespace pelmo::python
