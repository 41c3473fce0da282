/*
 * Checks staleness before the core looks at `key`, so a stale frame is refused whatever the key.
 */
#include "stream/set_index.h"

#include <optional>
#include <utility>

namespace pelmo::stream {

PyDataFrame set_index(const PyDataFrame& frame, std::string_view key) {
  frame.require_fresh();
  const VisibleFrame rows = frame.visible_frame();
  return PyDataFrame{std::nullopt, std::nullopt, rows->set_index(key)};
}

}  // namespace pelmo::stream
