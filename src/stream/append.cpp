#include "stream/append.h"

#include <string>

#include "core/error.h"
#include "core/text.h"
#include "stream/refresh.h"

namespace pelmo::stream {

void require_no_new_columns(const core::NameMap& columns, std::span<const std::string> names) {
  for (const std::string& name : names)
    if (columns.find(name) == columns.end())
      throw PelmoError::value("append: column " + core::debug_quote(name) +
                              " is not in the target frame \xe2\x80\x94 appended rows must not introduce a new column "
                              "(a missing column is NaN-padded; an extra one is rejected so data is never silently "
                              "dropped)");
}

namespace {

bool trim_due_at(std::size_t height, std::size_t retain) noexcept {
  return height >= retain && height - retain >= retain;
}

}  // namespace

// A time-frame frame keeps its forming period besides the `retain` closed
// rows: that row is stepped from the state after the closed row before it,
// and committed from there when its period closes, over what the state steps
// past, as a row appended to any other frame is.
std::size_t forming_rows(const PyDataFrame& f) noexcept { return has_forming_period(f) ? 1 : 0; }

bool trim_due(const PyDataFrame& f) noexcept {
  return f.window && trim_due_at(f.physical_height() - forming_rows(f), f.window->retain);
}

namespace {

// Grows the frame by at most `added` rows with grow(), then makes the
// windowed trim when it is due.
template <class Grow>
void grow_then_trim(PyDataFrame& f, std::size_t added, Grow&& grow, const RefreshAll& refresh) {
  if (!f.window) {  // never cut
    grow();
    return;
  }
  // A call that may reach the trim keeps the frame as it was, so that a
  // refresh failing there undoes the append: otherwise a column that can no
  // longer be computed would keep every later row and the frame would never
  // be cut again. The copy shares the column and label buffers; growth at
  // their tip stays in place.
  std::optional<core::DataFrame> frame_before;
  std::optional<time::TfState> tf_before;
  if (f.physical_height() + added >= f.physical_height() &&
      trim_due_at(f.physical_height() + added, f.window->retain)) {
    frame_before = f.frame;
    tf_before = f.tf;
  }
  grow();
  if (!trim_due(f)) return;
  if (refresh) {
    try {
      refresh(f);
    } catch (...) {
      if (frame_before) {
        f.frame = std::move(*frame_before);
        f.tf = std::move(tf_before);
      }
      throw;
    }
  }
  const std::size_t h = f.physical_height();
  const std::size_t kept = f.window->retain + forming_rows(f);
  core::DataFrame cut = f.frame.slice(h - kept, h);
  std::swap(f.frame, cut);
  // The cut drops the record of a column that cannot warm up in the rows
  // kept; a bar that later lacks the column is told so.
  f.note_dropped(cut.computed(), std::nullopt);
}

}  // namespace

void append_rows(PyDataFrame& f, const core::DataFrame& rows, const time::ContinueFn& resume,
                 const RefreshAll& refresh) {
  grow_then_trim(
      f, rows.height(),
      [&] {
        if (f.tf)
          time::fold_append(f.frame, *f.tf, rows, resume);
        else
          f.frame.append(rows);
      },
      refresh);
}

void append_bar(PyDataFrame& f, std::span<const core::RowCell> cells, const core::RowLabel& label,
                const time::ContinueFn& resume, const RefreshAll& refresh) {
  grow_then_trim(
      f, 1,
      [&] {
        if (f.tf)
          time::fold_bar(f.frame, *f.tf, cells, label, resume);
        else
          f.frame.push_row(cells, label);
      },
      refresh);
}

}  // namespace pelmo::stream
