#include "time/cumulate.h"

#include <string>
#include <utility>
#include <vector>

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
  // Only the data columns are aggregated: an indicator over finer bars is not
  // the indicator over the new ones, which a later read computes. The open
  // period's raw rows are plain bars: no cached-column record survives.
  if (rows.height() == 0) throw PelmoError::value("cannot cumulate an empty frame: it has no rows to resample (append bars first)");
  core::DataFrame data = rows;
  if (!rows.computed().empty()) {
    std::vector<std::string> names;
    for (std::size_t pos : rows.data_positions()) names.push_back(rows.names()[pos]);
    data = rows.select(names);
  }
  Cumulator cumulator(aggs, tf);
  cumulator.append(data);
  core::DataFrame frame = cumulator.frame();
  return Cumulated{std::move(frame), TfState{std::nullopt, cumulator.forming(), std::move(aggs), tf}};
}

}  // namespace pelmo::time
