#include "time/time_frame.h"

namespace pelmo::time {

static_assert(TimeFrame::from_ordinal(16)->label() == "1y");
static_assert(!TimeFrame::from_ordinal(17).has_value());

}  // namespace pelmo::time
