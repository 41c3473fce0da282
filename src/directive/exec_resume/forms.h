#pragma once
// The state forms of the commands: for each command that has one, in one
// table, what a cached column of it keeps between refreshes and how it
// continues from that.
//
// A state form gives, over any rows (none included), the batch's values and
// the state after the last row; and, from the state after row start - 1,
// the values of rows start.. with the state after the last. Its state holds
// whatever its rules read of the rows before (the phase of each window's
// blocks, whether a missing value has ended the series or where its inputs
// began, a recursion's values), never an absolute row: rows cut from the
// front of a windowed frame change nothing. The continuation reads the rows
// of its inputs from start - reach on, no earlier, and gives the batch's
// bits. So the first read, a refresh, the forming row of a time-frame
// frame and a windowed frame cut to its margin all give the same values.
//
// Each family of commands keeps its entries in a file of its own
// (forms_<family>.cpp); form_of looks in each.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "compute/kernels.h"
#include "core/dataframe.h"
#include "directive/exec_resume/initial_state.h"

namespace pelmo::directive::exec_resume {

struct Form {
  // The floats its state holds.
  std::size_t layout = 0;
  // The rows of its inputs before the first new one that its continuation
  // reads.
  std::size_t reach = 0;
  // The values over every row of the frame and the state after the last:
  // the state is set, but for a command whose state costs more to form than
  // its batch read where no frame trims (initial_state::TrimmingFrame),
  // which keeps none. Throws the reader's PelmoError.
  compute::BatchState (*with_state)(const core::DataFrame& frame, const CommandView& v) = nullptr;
  // Rows start.. of the frame from `state` (taken rows_cut rows ago): their
  // values and the state after the last; none for a state it cannot read.
  // Throws the reader's PelmoError.
  std::optional<compute::ResumeResult> (*resume)(const core::DataFrame& frame, const CommandView& v,
                                                 std::span<const double> state, std::size_t start,
                                                 std::size_t rows_cut) = nullptr;
  // Whether its values are marks, 1 or 0, which its column holds as bools.
  bool marks = false;
  // Whether its state keeps fewer floats than `layout` (the most it keeps)
  // while it has seen fewer rows than its windows read back.
  bool grows = false;
  // Where set, with_state's values as its column holds them (marks as
  // bools, not formed through floats) and its state, from one pass: what a
  // first read takes. Throws the reader's PelmoError.
  initial_state::FirstRead (*column_with_state)(const core::DataFrame& frame, const CommandView& v) = nullptr;
};

// Whether a state of `size` floats has the form's layout.
inline bool fits_layout(const Form& form, std::size_t size) {
  return form.grows ? size <= form.layout : size == form.layout;
}

// A form's values as its column holds them: floats, or bools for marks.
core::Column form_column(const Form& form, core::RowVec<double> values);

// The continuation of a command whose value at a row reads only that row
// and the `reach` rows before it, and no state (its state is empty): the
// batch over those rows and the new ones, `values(rows)` giving the batch's
// values over a frame of rows. None for a state that is not empty.
template <class Values>
std::optional<compute::ResumeResult> local_rows(const core::DataFrame& frame, std::span<const double> state,
                                                std::size_t reach, std::size_t start, Values&& values) {
  const std::size_t h = frame.height();
  if (!state.empty() || start > h) return std::nullopt;
  const std::size_t lo = start - std::min(start, reach);
  core::RowVec<double> all = values(lo == 0 ? frame : frame.slice_data(lo, h));
  core::RowVec<double> out(all.begin() + static_cast<std::ptrdiff_t>(start - lo), all.end());
  return compute::ResumeResult{std::move(out), {}};
}

// The state form of a command (its sub-command and arguments bound); none
// for a command that has none here.
std::optional<Form> form_of(const CommandView& v);

// The room a carried window keeps for `count` inputs of the `keep` it keeps
// once full: a power of two above the count (16 at least), so that a live
// step adds an input in place until the room is full, and the state grows
// with the rows in a few steps, never past twice them.
inline std::size_t window_room(std::size_t count, std::size_t keep) {
  if (keep == 0) return 0;
  if (count >= keep / 2) return keep;
  return std::min(keep, std::max<std::size_t>(16, std::bit_ceil(count + 1)));
}

// The floats an average of a type code keeps over a series a composite
// carries, having kept `count` inputs: its state, then (if it reads back
// any) the count and the room of its window's inputs (a simple average's by
// block position).
std::size_t carried_len(std::uint64_t period, std::uint64_t code, std::size_t count);
// The count of inputs kept once full.
std::size_t carried_keep(std::uint64_t period, std::uint64_t code);

// The families' tables, which form_of reads in turn.
std::optional<Form> averages_form(const CommandView& v);
std::optional<Form> momentum_form(const CommandView& v);
std::optional<Form> levels_form(const CommandView& v);
std::optional<Form> composites_form(const CommandView& v);
std::optional<Form> recursions_form(const CommandView& v);
std::optional<Form> flows_form(const CommandView& v);
std::optional<Form> mavp_form(const CommandView& v);

// mavp's state once every period of its range has started (the rows before
// its first value seen): its floats; none for a range it cannot keep.
std::optional<std::size_t> mavp_steady_len(std::uint64_t lo, std::uint64_t hi, std::uint64_t code);
// mavp's row i over x and the periods' column, from such a state in place:
// the value; none, the state as it was, where it cannot be stepped.
std::optional<double> mavp_step_in_place(std::span<const double> x, std::span<const double> periods,
                                         std::uint64_t lo, std::uint64_t hi, std::uint64_t code, std::size_t i,
                                         std::span<double> state);

}  // namespace pelmo::directive::exec_resume
