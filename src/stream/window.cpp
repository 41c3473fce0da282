/*
 * Splits a frame statistic into two steps: window_snapshot copies the visible rows and the
 * source's staleness flags once, and frame_window runs one operation over each column of that
 * copy. A stale source can still be copied; the error comes when a statistic is run.
 */
#include "stream/window.h"

#include <string>
#include <utility>
#include <vector>

#include "compute/winspec.h"
#include "core/error.h"

namespace pelmo::stream {

WindowSnapshot window_snapshot(const PyDataFrame& source) {
  VisibleFrame visible = source.visible_frame();
  return WindowSnapshot{visible.is_whole() ? source.frame.clone() : core::DataFrame(*visible),
                        source.frame.has_stale_computed(), source.frame.has_stale_after_write()};
}

PyDataFrame frame_window(const WindowSnapshot& snapshot,
                         const std::function<core::Column(const core::Column&)>& operation) {
  const core::DataFrame& f = snapshot.frame;
  if (snapshot.stale || f.has_stale_computed()) {
    // The snapshot's flags take precedence because they describe the whole source frame; the
    // copy's own records decide only when those flags report nothing stale.
    const bool written = snapshot.stale ? snapshot.stale_after_write : f.has_stale_after_write();
    throw PelmoError::value(std::string(written ? kStaleAfterWriteMessage : kStaleMessage));
  }
  std::vector<core::Column> out;
  out.reserve(f.width());
  for (const core::Column& column : f.columns()) {
    compute::require_window_numeric(column);
    out.push_back(operation(column));
  }
  std::vector<std::string> names(f.names().begin(), f.names().end());
  return PyDataFrame{std::nullopt, std::nullopt, core::DataFrame(std::move(names), std::move(out), f.index().clone())};
}

}  // namespace pelmo::stream
