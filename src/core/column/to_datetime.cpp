#include "core/column/to_datetime.h"

namespace pelmo::core {

Column to_datetime_tz(const Column& column, const Tz&) { return column.clone(); }
Column epoch_to_datetime_with(const Column& column, std::string_view, EpochFloatRule) { return column.clone(); }
Column epoch_to_datetime(const Column& column, std::string_view unit) {
  return epoch_to_datetime_with(column, unit, EpochFloatRule::Cut);
}
Column epoch_to_datetime_rounded(const Column& column, std::string_view unit) {
  return epoch_to_datetime_with(column, unit, EpochFloatRule::Round);
}

}  // namespace pelmo::core
