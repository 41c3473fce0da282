#pragma once
// Resampling finer bars into coarser ones: the per-column aggregators, the
// aggregation of one period's rows into one bar, and the incremental
// down-sampler that keeps the last period open for more rows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/dataframe.h"
#include "time/time_frame.h"

namespace pelmo::time {

enum class Agg : std::uint8_t { First = 0, Max = 1, Min = 2, Last = 3, Sum = 4 };

// "first", "max", "min", "last", "sum".
std::string_view agg_name(Agg a) noexcept;
// The aggregator of exactly that lower-case name.
std::optional<Agg> agg_from_name(std::string_view name) noexcept;

// Whether the aggregator applies to a column of that dtype: first and last to
// every dtype, max, min and sum to float64, int64 and datetime64[ns].
bool aggregable(Agg agg, core::DType dtype) noexcept;
// Throws PelmoError (Type) "cannot {agg} a {dtype} column" unless it applies.
void require_aggregable(Agg agg, core::DType dtype);

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The aggregator of each column of one frame or one resampling.
struct AggSpec {
  std::unordered_map<std::string, Agg, TextHash, std::equal_to<>> overrides;
  Agg default_agg = Agg::Last;

  // The OHLCV defaults: open first, high max, low min, close last, volume
  // sum, every other column last.
  static AggSpec ohlcv();
  // The entry for exactly that name, else the default.
  Agg agg_for(std::string_view column) const;
};

// One bar from the rows of one period: a one-row frame with the rows' column
// names, labelled with the period start in the rows' zone. Of rows sharing a
// timestamp only the last counts. Throws PelmoError (Value) for a
// non-datetime index, (Type) for max, min or sum of an unsupported dtype.
core::DataFrame aggregate_period(const core::DataFrame& rows, const AggSpec& aggs, TimeFrame tf);

// The bar of rows [start, end) of a frame with a datetime index (start < end).
core::DataFrame aggregate_rows(const core::DataFrame& rows, std::size_t start, std::size_t end, const AggSpec& aggs,
                               TimeFrame tf);

// Splits consecutive batches of rows into periods: closed periods become bars,
// the last period stays open as raw rows.
class Cumulator {
 public:
  Cumulator(AggSpec aggs, TimeFrame tf) : aggs_(std::move(aggs)), tf_(tf) {}

  // Throws PelmoError (Value) for an empty batch, a non-datetime index, NaT
  // labels or decreasing labels. After an error the open period is lost.
  void append(const core::DataFrame& rows);
  // The bars so far, the open period aggregated as the last bar.
  core::DataFrame frame() const;

  const std::optional<core::DataFrame>& finished() const noexcept { return finished_; }
  const std::optional<core::DataFrame>& forming() const noexcept { return forming_; }
  const AggSpec& aggs() const noexcept { return aggs_; }
  TimeFrame tf() const noexcept { return tf_; }

 private:
  std::optional<core::DataFrame> finished_;
  std::optional<core::DataFrame> forming_;
  AggSpec aggs_;
  TimeFrame tf_;
};

}  // namespace pelmo::time
