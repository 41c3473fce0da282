#pragma once
// ComputedMeta: the record a frame keeps for each cached directive column,
// keyed by the column's name (the directive's canonical text).
//
// rows_covered below the frame height means the column is stale; rows_cut
// counts the rows cut from the front since the column was formed from its
// frame's first row (the index-of-extreme continuations turn saved row
// numbers into current rows with it).
//
// A column holds one of two truths: the history it was formed over, which
// began rows_cut rows before the frame's first row, continued; or, with
// rows_cut 0, a fresh frame's values over the frame's own rows (the two are
// one then). What the record says of that (where its state stands, how far
// back its continuation reads, whether anything continues it) is set by the
// events below and by nothing else, and whether a cut carries the record on
// is decided once, by carried(): the refresh, the fold and the frame's cuts
// read the record and never decide it again.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/fxhash.h"
#include "core/rowvec.h"

namespace pelmo::core {

// A cached column's compiled refresh: made and run by the directive engine,
// kept here with the record. Immutable once made, so copies of a record
// share it; it checks itself against the frame it runs on.
class LiveStep {
 public:
  virtual ~LiveStep() = default;
};

struct ComputedMeta {
  // A reach of every row: nothing but the rows from the history's first
  // one forms the column again.
  static constexpr std::size_t kEveryRow = std::numeric_limits<std::size_t>::max();

  // The indicator's state after row stand - 1; none when the column keeps
  // no state (it then goes on from its rows alone, or is formed again).
  std::optional<RowVec<double>> resume_state;
  std::size_t lookback = 0;
  std::size_t rows_covered = 0;
  std::size_t rows_cut = 0;
  // Made at the first refresh that can use it; none until then.
  std::shared_ptr<const LiveStep> live_step;
  // The rows the state has stepped over, at most rows_covered: below it
  // where the last covered rows were written from the state without
  // stepping it (a time-frame period still forming when its row was
  // written). A refresh, a commit or a cut steps the state over those rows
  // again before anything else, which gives them the bits they hold.
  std::size_t stand = 0;
  // The rows before the stand (before rows_covered for a column without a
  // state) that the column's continuation reads again; it may exceed the
  // lookback. kEveryRow where nothing continues the column (a state lost,
  // or a tree without a state that keeps something between rows).
  std::size_t reach = 0;
  // Reset by a write into the frame's columns and not formed again since:
  // what made the column stale, which the stale guard tells the user.
  bool written_over = false;

  // ---- What the record says ---------------------------------------------------

  // Whether the column goes on from the frame's rows: from its state, or
  // from the rows alone for a tree that keeps nothing between rows.
  bool continues() const noexcept { return resume_state.has_value() || reach != kEveryRow; }
  // The first row a continuation writes: the state's stand, or the covered
  // rows of a column that keeps no state.
  std::size_t goes_on_from() const noexcept { return resume_state ? stand : rows_covered; }
  // The rows hold values read from rows a cut took, which nothing
  // continues: the next refresh writes every row from the frame's own.
  bool history_cut() const noexcept { return rows_cut > 0 && !continues(); }

  // ---- Events ------------------------------------------------------------------

  // The first read: values over `covered` rows, the state after `stand`.
  static ComputedMeta first_read(std::optional<RowVec<double>> state, std::size_t lookback, std::size_t stand,
                                 std::size_t covered, std::size_t reach);
  // A refresh or a period's commit stepped the state over the rows up to
  // `end` and wrote them (the state in place, or `state`).
  void stepped_to(std::size_t end) noexcept;
  void stepped_to(std::size_t end, RowVec<double> state) noexcept;
  // The rows up to `end` were written from the state, which stays where it
  // stands (a forming period's row).
  void formed_to(std::size_t end) noexcept;
  // The column was formed again over the frame's rows: the rows up to
  // `covered` written from `from` on (from the first row: every row, the
  // history the frame's own), with `state` after `stand` rows and the
  // continuation's `reach`.
  void formed_again(std::size_t from, std::size_t covered, std::optional<RowVec<double>> state, std::size_t stand,
                    std::size_t reach) noexcept;
  // The state could not go on: nothing but the rows forms the column again.
  void state_lost() noexcept;
  // The rows from `row` on are to be written again (a bar folded into the
  // forming row); the state stays.
  void stale_from(std::size_t row) noexcept;
  // A write into another column of the frame: formed again in full
  // (written_over until then).
  void reset() noexcept;
  // The record of rows start .. end - 1 of its frame (a slice, the trim of
  // a windowed frame, a frame built over another with a window): none when
  // those rows are fewer than the warm-up. The state goes on only where the
  // slice reaches its stand and keeps the `reach` rows before it; else the
  // column keeps no state, and, where rows were cut, is written anew over
  // the slice's rows at its next refresh.
  std::optional<ComputedMeta> carried(std::size_t start, std::size_t end) const;

  // Records are equal by what they say of the column; the compiled step is
  // a cache of it.
  friend bool operator==(const ComputedMeta& a, const ComputedMeta& b) {
    return a.resume_state == b.resume_state && a.lookback == b.lookback && a.rows_covered == b.rows_covered &&
           a.rows_cut == b.rows_cut && a.stand == b.stand && a.reach == b.reach && a.written_over == b.written_over;
  }
};

using ComputedMap = std::unordered_map<std::string, ComputedMeta, FxStrHash, StrEq>;

}  // namespace pelmo::core
