#pragma once
// PyDataFrame: the native value of the Python class "DataFrame". A core frame
// plus the two things that make a frame live: a window (the last `visible`
// rows shown, `retain` rows kept once warmed up) and a time-frame state.
//
// The record and its row logic (views, guards, construction steps, refresh,
// append, folding) live in this package, free of Python: errors are
// PelmoError. The Python class "DataFrame" around it is in src/python/frame/.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dataframe.h"
#include "stream/borrow.h"
#include "time/tf_state.h"

namespace pelmo::stream {

// The window of a windowed frame: rows shown and rows kept once warmed up
// (`visible` >= 1, `retain` >= `visible`). Fixed when the frame is made.
struct WindowPair {
  std::size_t visible = 1;
  std::size_t retain = 1;

  friend bool operator==(const WindowPair&, const WindowPair&) = default;
};

// The constructor's `max_lookback`: a margin given as a number, or the
// directives whose largest warm-up is the margin.
struct LookbackBound {
  struct Count {
    std::uint64_t margin = 0;
  };
  struct Directives {
    std::vector<std::string> texts;
  };
  std::variant<Count, Directives> bound;
};

// The rows a bulk or positional read works on. For an unbounded frame it
// refers to the frame itself (no copy) and must not outlive it; for a
// windowed frame it owns the slice of the visible rows.
class VisibleFrame {
 public:
  static VisibleFrame of_whole(const core::DataFrame& whole) noexcept { return VisibleFrame(&whole); }
  static VisibleFrame of_slice(core::DataFrame slice) { return VisibleFrame(std::move(slice)); }
  VisibleFrame(VisibleFrame&& o) noexcept : owned_(std::move(o.owned_)), frame_(owned_ ? &*owned_ : o.frame_) {}
  VisibleFrame(const VisibleFrame&) = delete;
  VisibleFrame& operator=(const VisibleFrame&) = delete;
  VisibleFrame& operator=(VisibleFrame&&) = delete;

  const core::DataFrame& operator*() const noexcept { return *frame_; }
  const core::DataFrame* operator->() const noexcept { return frame_; }
  const core::DataFrame& get() const noexcept { return *frame_; }
  // Whether this is the frame itself rather than a slice of it.
  bool is_whole() const noexcept { return !owned_; }

 private:
  explicit VisibleFrame(const core::DataFrame* whole) noexcept : frame_(whole) {}
  explicit VisibleFrame(core::DataFrame&& slice) : owned_(std::move(slice)), frame_(&*owned_) {}

  std::optional<core::DataFrame> owned_;
  const core::DataFrame* frame_;
};

// One value per column that took part in a reduction, under its name.
struct ColumnValues {
  std::vector<std::string> names;
  core::Column values;
};

inline constexpr std::string_view kStaleMessage =
    "frame has stale computed (directive) columns after append; call fulfill() before a bulk or positional read";
// The same guard where a write into the frame's columns (not an append) left
// the cached columns to be formed again.
inline constexpr std::string_view kStaleAfterWriteMessage =
    "frame has stale computed (directive) columns after a write into its columns; call fulfill() before a bulk or "
    "positional read";

// The stale guard's message for a stale frame: what made its columns stale.
inline std::string_view stale_message(const core::DataFrame& frame) noexcept {
  return frame.has_stale_after_write() ? kStaleAfterWriteMessage : kStaleMessage;
}

struct PyDataFrame {
  // Absent for an unbounded frame.
  std::optional<WindowPair> window;
  // Absent for a frame without a time frame.
  std::optional<time::TfState> tf;
  // Every physical row, the cached directive columns and their records.
  core::DataFrame frame;
  // The borrows of the Python object holding this value (not copied).
  mutable BorrowState borrow{};
  // Whether the index began as a range index (set by the constructor): a
  // range index that a cut left as integer labels still numbers new rows
  // itself, while a user's own integer index never does.
  bool range_origin = false;
  // The visible labels of a range index, which have to be made (the labels
  // of the other kinds are read where they are): kept while the window
  // stands on the same rows, so that the reads of one bar share them.
  mutable std::shared_ptr<const core::Index> visible_range_labels{};
  // The cached directive columns whose records a cut dropped (a slice, or
  // the windowed trim), as their warm-up is longer than the rows it kept:
  // plain data columns since, which a bar must then provide. Slices, copies
  // and frames built over this one carry the notes of the columns they keep.
  struct DroppedRecord {
    std::string name;
    std::size_t warm_up = 0;
    // What cut it: a slice of this many rows, or else the trim of a frame
    // with this window (rows shown and rows kept).
    std::optional<std::size_t> slice_rows;
    std::optional<WindowPair> window;
  };
  std::vector<DroppedRecord> dropped_records{};

  // Whether appended rows are labelled by the frame (one past the last
  // label) rather than by a label of their own.
  bool numbers_rows() const noexcept {
    const auto& kind = frame.index().kind();
    return kind.is_range() || (range_origin && kind.is_int());
  }

  std::size_t physical_height() const noexcept { return frame.height(); }
  // The note of a column whose record a cut dropped; null for any other.
  const DroppedRecord* dropped_record(std::string_view name) const noexcept;
  // Notes each column of `before` (this frame's records before a cut) whose
  // record the cut to this frame's rows dropped, as its warm-up is longer
  // than those rows: cut by a slice of `slice_rows` rows, or else by this
  // frame's window.
  void note_dropped(const core::ComputedMap& before, std::optional<std::size_t> slice_rows);
  // Takes on the notes of `source` for the columns this frame has.
  void carry_dropped(const PyDataFrame& source);
  // min(visible, height) for a windowed frame, the height otherwise.
  std::size_t visible_len() const noexcept;
  // The physical position of the first visible row.
  std::size_t visible_start() const noexcept { return physical_height() - visible_len(); }
  // The visible rows: the frame itself when unbounded, else a slice whose
  // records the core re-bases. Carries neither window nor time-frame state.
  VisibleFrame visible_frame() const;
  // The visible rows of the data columns alone: every cached directive
  // column left out, whether or not its record survives the cut to the
  // visible rows, and every column a cut left behind of one (a dropped
  // record's): its values are the indicator's over other rows. No records.
  core::DataFrame visible_data() const;
  // The visible rows of a column of the frame (all its physical rows), and
  // their labels: for a windowed frame views into the frame's buffers, not
  // copies (see column_rows_view); the frame's own for an unbounded one.
  core::Column visible_column(const core::Column& column) const;
  std::shared_ptr<const core::Index> visible_index() const;
  // The stale guard of bulk and positional reads: throws PelmoError (Value)
  // when any cached directive column covers fewer rows than the frame.
  void require_fresh() const;
  // False exactly when windowed and holding fewer than `retain` rows.
  bool is_ready() const noexcept { return !window || physical_height() >= window->retain; }

  // ---- Writes and frame-wide helpers (ops.cpp) ---------------
  // Replaces the core frame by one of the same names and index over
  // `columns`; the new frame has no cached-column records. On a refusal the
  // frame is unchanged.
  void rebuild_with(std::vector<core::Column> columns);
  // A plain frame (no window, no time frame, no records) of the visible
  // names and index over `columns`, one per visible column.
  PyDataFrame with_columns(std::vector<core::Column> columns) const;
  // The column-by-column transform of the visible rows: the stale guard,
  // then step(column) on every visible column in order, the results under
  // the same names and a copy of the visible index (as with_columns). The
  // first step that throws ends the call.
  using ColumnStep = std::function<core::Column(const core::Column&)>;
  PyDataFrame map_cols(const ColumnStep& step) const;
  // Per visible column, true where a cell is missing (isna) or present.
  PyDataFrame mask_na(bool isna) const;
  // Missing cells of the visible rows filled from the nearest earlier
  // (forward) or later present cell. Applies the stale guard.
  PyDataFrame fill_dir(bool forward) const;
  // The square matrix of `stat` over the numeric visible columns, indexed by
  // their names. Applies the stale guard.
  using PairStat = double (*)(std::span<const double>, std::span<const double>);
  PyDataFrame corr_cov(PairStat stat) const;

  // ---- Reductions over every visible column (reduce.cpp) -----------------
  // Neither applies the stale guard: the calling method does, first.
  // Per column, whether every (all) or some (any) present row is true: a
  // bool its value, a number or an instant when not 0, every present text.
  ColumnValues bool_reduce(bool all) const;
  // Per column, the index label of the first largest (smallest) present row,
  // as a column of labels (int64, datetime64[ns] or str by the index kind).
  // A column without a present row fails the whole call (Value "Encountered
  // all NA values").
  ColumnValues idx_extreme(bool maximum) const;
};

// Rows start .. end - 1 of a column (start <= end <= length), reading the
// values where they are: a view that keeps them alive and unchanged, as
// Buffer::pin does, so later writes to the column copy instead of showing
// through. The missing-value bits are copied and text columns sliced.
core::Column column_rows_view(const core::Column& column, std::size_t start, std::size_t end);

// ---- Construction steps (the constructor runs them in this order) ---------

// A column list: not empty, no name twice. Throws PelmoError (Value).
void check_column_list(std::span<const std::string> columns);

// The time-frame state of a frame built from some of a source's columns:
// the raw bars narrowed to those columns, the forming key and plan cleared.
// A name the raw bars lack is ColumnNotFound.
time::TfState narrow_tf_state(const time::TfState& source, std::span<const std::string> columns);

// The lookback margin: the count itself, or the largest warm-up of the
// directives (each must parse, bind and name an indicator; 0 for none).
std::uint64_t lookback_margin(const LookbackBound& bound);

// Checks `window` and `max_lookback` together, computes the window pair and
// cuts `frame` to its last `retain` rows when it holds more. None when
// neither is given. Throws PelmoError (Value) on a refusal.
std::optional<WindowPair> apply_window(core::DataFrame& frame, std::optional<std::uint64_t> window,
                                       const std::optional<LookbackBound>& max_lookback);

// A frame without window or time frame over `slice`, a slice of `source`'s
// rows (DataFrame::slice): the records the slice dropped noted, with those
// the source's own cuts dropped.
PyDataFrame sliced_frame(const PyDataFrame& source, core::DataFrame slice);

// The index of a time-frame frame: datetime, no NaT, labels non-decreasing.
// Throws PelmoError (Value).
void check_time_frame_index(const core::DataFrame& frame);

}  // namespace pelmo::stream
