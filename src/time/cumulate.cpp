#include "time/cumulate.h"

#include <string>
#include <utility>

#include "core/error.h"

namespace pelmo::time {

CumulateMode cumulate_mode(std::optional<TimeFrame> source, TimeFrame target) {
  if (!source) return CumulateMode::Aggregate;
  if (*source == target) return CumulateMode::Copy;
  if (!source->can_coarsen(target)) {
    throw PelmoError::value("cannot cumulate " + std::string(source->label()) + " -> " +
                            std::string(target.label()) + ": the target is not a whole multiple of the source frame");
  }
  return CumulateMode::Aggregate;
}

Cumulated cumulate(const core::DataFrame& rows, AggSpec aggs, TimeFrame tf) {
  // Every column is aggregated as plain data, and the open period's raw rows
  // become plain bars too: no cached-column record survives.
  core::DataFrame data = rows;
  data.computed_mut().clear();
  Cumulator cumulator(aggs, tf);
  cumulator.append(data);
  core::DataFrame frame = cumulator.frame();
  return Cumulated{std::move(frame), TfState{std::nullopt, cumulator.forming(), std::move(aggs), tf}};
}

}  // namespace pelmo::time
