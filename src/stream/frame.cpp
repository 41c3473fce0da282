/*
 * Works out which physical rows of a frame are shown, keeps track of cached columns that a cut
 * turned into plain ones, and checks or prepares the parts a frame is built from. The shown rows
 * are the tail, from visible_start() to the physical height, and the views and slices here use
 * that same range. Notes of dropped records are taken by comparing the records from before a cut
 * with the frame after it, and visible_data() leaves the noted columns out.
 */
#include "stream/frame.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/dtype.h"
#include "core/error.h"
#include "core/fxhash.h"
#include "core/overloaded.h"
#include "directive/lookback.h"
#include "directive/parser.h"

namespace pelmo::stream {

// A window not yet filled shows what there is: with visible = 100 and 30 rows held, all 30 are
// shown and visible_start() is 0.
std::size_t PyDataFrame::visible_len() const noexcept {
  const std::size_t h = physical_height();
  return window ? std::min(window->visible, h) : h;
}

VisibleFrame PyDataFrame::visible_frame() const {
  if (!window) return VisibleFrame::of_whole(frame);
  return VisibleFrame::of_slice(frame.slice(visible_start(), physical_height()));
}

core::DataFrame PyDataFrame::visible_data() const {
  const std::size_t start = visible_start(), end = physical_height();
  // Without cached columns or notes each column is a data column, so the selection by name can be
  // skipped.
  if (frame.computed().empty() && dropped_records.empty()) return frame.slice_data(start, end);
  std::vector<std::string> names;
  for (std::size_t pos : frame.data_positions())
    if (!dropped_record(frame.names()[pos])) names.push_back(frame.names()[pos]);
  return frame.select(names).slice_data(start, end);
}

core::Column column_rows_view(const core::Column& column, std::size_t start, std::size_t end) {
  return column.visit(core::overloaded{
      [&](const core::F64Col& c) { return core::Column(core::F64Col{c.values.rows_view(start, end)}); },
      [&](const core::F32Col& c) { return core::Column(core::F32Col{c.values.rows_view(start, end)}); },
      [&](const core::BoolCol& c) {
        // Only columns with validity bits need them cut to the same rows; the float and datetime
        // columns above and below have no separate bits to keep in step.
        return core::Column(core::BoolCol{c.validity.slice(start, end), c.values.rows_view(start, end)});
      },
      [&](const core::I64Col& c) {
        return core::Column(core::I64Col{c.validity.slice(start, end), c.values.rows_view(start, end)});
      },
      [&](const core::I32Col& c) {
        return core::Column(core::I32Col{c.validity.slice(start, end), c.values.rows_view(start, end)});
      },
      [&](const core::StrCol&) { return column.slice(start, end); },
      [&](const core::DatetimeCol& c) {
        return core::Column(core::DatetimeCol{c.values.rows_view(start, end)});
      },
  });
}

core::Column PyDataFrame::visible_column(const core::Column& column) const {
  if (!window) return column;
  return column_rows_view(column, visible_start(), physical_height());
}

std::shared_ptr<const core::Index> PyDataFrame::visible_index() const {
  if (!window) return frame.index_shared();
  const std::size_t start = visible_start(), end = physical_height();
  const core::Index& index = frame.index();
  if (!index.kind().is_range()) return std::make_shared<const core::Index>(index.view(start, end));
  const auto& kept = visible_range_labels;
  // The kept labels are reused only if length, name and first label still match. With 3 visible
  // rows of 10, start is 7 and the first label must be 7; one more row moves start to 8 and new
  // labels are made. At start 0 the slice must still be a range. A new object replaces the old
  // one, so readers holding the earlier labels keep them unchanged.
  if (kept == nullptr || kept->len() != end - start || kept->name() != index.name() ||
      (start == 0 ? !kept->kind().is_range() : kept->label_at(0) != core::Label(static_cast<std::int64_t>(start))))
    visible_range_labels = std::make_shared<const core::Index>(index.slice(start, end));
  return visible_range_labels;
}

// The pointer leads into dropped_records, so it must not be used after that vector changes.
const PyDataFrame::DroppedRecord* PyDataFrame::dropped_record(std::string_view name) const noexcept {
  for (const DroppedRecord& d : dropped_records)
    if (d.name == name) return &d;
  return nullptr;
}

// Call this after the cut, with the records saved from before it. After a cut to 10 rows, a column
// with a warm-up of 20 is noted if it is still there without a record; one with a warm-up of 10 is
// not. A column already noted keeps its first note.
void PyDataFrame::note_dropped(const core::ComputedMap& before, std::optional<std::size_t> slice_rows) {
  for (const auto& [name, meta] : before)
    if (meta.lookback > frame.height() && !frame.is_computed(name) && frame.has_column(name) && !dropped_record(name))
      dropped_records.push_back(
          DroppedRecord{name, meta.lookback, slice_rows, slice_rows ? std::nullopt : window});
}

void PyDataFrame::carry_dropped(const PyDataFrame& source) {
  for (const DroppedRecord& d : source.dropped_records)
    if (frame.has_column(d.name) && !frame.is_computed(d.name) && !dropped_record(d.name)) dropped_records.push_back(d);
}

// The source's notes are carried first, so they win over a new note for the same name.
PyDataFrame sliced_frame(const PyDataFrame& source, core::DataFrame slice) {
  PyDataFrame out;
  out.frame = std::move(slice);
  out.carry_dropped(source);
  out.note_dropped(source.frame.computed(), out.frame.height());
  return out;
}

void PyDataFrame::require_fresh() const {
  if (frame.has_stale_computed()) throw PelmoError::value(std::string(stale_message(frame)));
}

void check_column_list(std::span<const std::string> columns) {
  if (columns.empty()) throw PelmoError::value("columns must not be empty");
  // The set holds views into the caller's strings, which stay put for the length of the call.
  std::unordered_set<std::string_view, core::FxStrHash, core::StrEq> seen;
  seen.reserve(columns.size());
  for (const std::string& name : columns) {
    if (!seen.insert(name).second) throw PelmoError::value("duplicate column \"" + name + "\" in columns");
  }
}

// Only the raw bars are narrowed; aggs and tf are copied as they are.
time::TfState narrow_tf_state(const time::TfState& source, std::span<const std::string> columns) {
  time::TfState out{std::nullopt, std::nullopt, source.aggs, source.tf};
  if (source.base) out.base = source.base->select(columns);
  return out;
}

// The largest warm-up counts, not the sum: directives needing 14 and 26 rows give 26. A text that
// does not parse throws out of the loop.
std::uint64_t lookback_margin(const LookbackBound& bound) {
  if (const auto* count = std::get_if<LookbackBound::Count>(&bound.bound)) return count->margin;
  std::uint64_t margin = 0;
  for (const std::string& text : std::get<LookbackBound::Directives>(bound.bound).texts) {
    const auto tree = directive::parser::parse(text);
    margin = std::max(margin, directive::lookback::indicator_lookback(*tree));
  }
  return margin;
}

// The checks all come before the cut, so a refusal leaves the frame as it was.
std::optional<WindowPair> apply_window(core::DataFrame& frame, std::optional<std::uint64_t> window,
                                       const std::optional<LookbackBound>& max_lookback) {
  if (!window) {
    if (max_lookback) {
      throw PelmoError::value("max_lookback only applies to a windowed frame \xe2\x80\x94 pass window=");
    }
    return std::nullopt;
  }
  if (*window == 0) throw PelmoError::value("window must be a positive integer");
  if (!max_lookback) {
    throw PelmoError::value(
        "a windowed frame needs its lookback bound \xe2\x80\x94 pass max_lookback= (an int, or a list of indicator "
        "directives to derive it from)");
  }
  const std::uint64_t margin = lookback_margin(*max_lookback);
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  // Testing window first keeps kMax - *window from wrapping below zero, and comparing against that
  // difference avoids the overflow that adding the two could cause.
  if (*window > kMax || margin > kMax - *window) {
    throw PelmoError::value("window + max_lookback is too large: the rows kept must fit in 64 bits (window " +
                            std::to_string(*window) + ", lookback margin " + std::to_string(margin) + ")");
  }
  const WindowPair pair{static_cast<std::size_t>(*window), static_cast<std::size_t>(*window + margin)};
  const std::size_t h = frame.height();
  // Window 100 with margin 50 gives retain 150, so a frame of 400 rows keeps rows 250 to 399. A
  // shorter frame is left whole and fills up as rows arrive.
  if (h > pair.retain) frame = frame.slice(h - pair.retain, h);
  return pair;
}

void check_time_frame_index(const core::DataFrame& frame) {
  const auto* labels = frame.index().kind().get_if<core::DatetimeLabels>();
  if (labels == nullptr) {
    throw PelmoError::value(
        "time_frame requires a DatetimeIndex (build one with to_datetime(df[col]) then df.set_index(col))");
  }
  const auto values = labels->labels.view();
  // NaT is looked for before the order is tested, as the comparison below would treat it like any
  // other value.
  if (std::find(values.begin(), values.end(), core::NaT) != values.end()) {
    throw PelmoError::value(
        "time_frame requires a DatetimeIndex without NaT; drop or fill the missing index timestamps first");
  }
  // Finds the first label greater than the one after it, so equal neighbours pass, as does an
  // empty index.
  if (std::adjacent_find(values.begin(), values.end(), std::greater<>()) != values.end()) {
    throw PelmoError::value(
        "time_frame requires a monotonic (time-sorted) DatetimeIndex; sort the bars by time first");
  }
}

}  // namespace pelmo::stream
