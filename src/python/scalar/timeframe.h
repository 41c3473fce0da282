#pragma once
// The Python face of the bar interval: the class "TimeFrame" and its
// seventeen class constants, the only instances that exist; and the two
// resolvers that turn the `time_frame` and `cumulators` arguments of the
// frame constructor and of `cumulate` into time-library values.

#include <pybind11/pybind11.h>

#include <span>
#include <string>

#include "time/aggregate.h"
#include "time/time_frame.h"

namespace pelmo::python {

namespace py = pybind11;

struct PyTimeFrame {
  time::TimeFrame tf;
};

namespace timeframe {

// A "TimeFrame" instance or a label text ("5m", "1D", "1M"). Raises
// TypeError for any other kind of value, ValueError for a text that is no
// label.
time::TimeFrame resolve_time_frame(py::handle value);

// The OHLCV default aggregators, overridden by the entries of `cumulators`
// (a dict from column name to aggregator name; a null handle or None means
// no dict; the caller has checked that it is a dict). Every key must name one
// of `columns`. The first bad entry raises and no table is returned.
time::AggSpec build_agg_spec_for(std::span<const std::string> columns, py::handle cumulators);

}  // namespace timeframe

}  // namespace pelmo::python
