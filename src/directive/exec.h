#pragma once
// Batch evaluation of a bound directive tree over a frame. The frame is only
// read: a float64 column is handed to the kernels in place (a handle keeps it
// alive), any other numeric column is converted once per use. Every result has
// exactly the frame's height.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compute/kernels.h"
#include "core/column.h"
#include "core/dataframe.h"
#include "core/rowvec.h"
#include "directive/types.h"

namespace pelmo::directive::exec {

// A float series: a float64 column read in place (its handle is kept), or a
// vector of its own.
class Series {
 public:
  static Series borrow(const core::Column& column);
  static Series own(core::RowVec<double> values);
  // The column itself when float64, else its values converted.
  static Series of(const core::Column& column);

  std::span<const double> span() const noexcept { return borrowed_ ? view_ : std::span<const double>(owned_); }
  operator std::span<const double>() const noexcept { return span(); }
  std::size_t size() const noexcept { return span().size(); }
  const double* data() const noexcept { return span().data(); }
  double operator[](std::size_t i) const noexcept { return span()[i]; }
  bool borrowed() const noexcept { return borrowed_; }

 private:
  core::Column keep_;
  core::RowVec<double> owned_;
  std::span<const double> view_;
  bool borrowed_ = false;
};

using Args = std::span<const ArgValue>;
using Inputs = std::span<const Node>;
using Sub = std::optional<std::string_view>;

// The column of a bound tree over the frame.
core::Column execute(const core::DataFrame& frame, const Node& node);
// `name` as a command with no sub-command, arguments or inputs (no column
// lookup).
core::Column exec_bare_command(const core::DataFrame& frame, std::string_view name);

// Input `index`, or the frame column `column` when that input is absent or an
// empty name.
Series series_f64(const core::DataFrame& frame, Inputs inputs, std::size_t index, std::string_view column);
// Input 1, which must be given.
Series series_f64_required(const core::DataFrame& frame, Inputs inputs);
// A frame column as floats (float64 in place).
Series col_f64(const core::DataFrame& frame, std::string_view name);

std::uint64_t arg_usize(Args args, std::size_t index);
double arg_f64(Args args, std::size_t index);
std::int64_t arg_i64(Args args, std::size_t index);
// Argument 1 as text.
const std::string& arg_str(Args args);

// Refuses str and datetime columns.
void require_numeric(const core::Column& column);
// A binary operator over two numeric columns; every row present.
core::Column apply_binary(BinOp op, const core::Column& left, const core::Column& right);

// A crossing at a row from its operands at the row before (a0, b0) and at the
// row (a, b): touching counts as the start of a cross, and a NaN makes every
// comparison it enters false.
inline bool crosses_at(BinOp op, double a0, double b0, double a, double b) noexcept {
  const bool up = a0 <= b0 && a > b;
  const bool down = a0 >= b0 && a < b;
  return op == BinOp::CrossAbove ? up : op == BinOp::CrossBelow ? down : (up || down);
}
// A column read as booleans: a bool column's stored bytes, else value != 0.
core::RowVec<std::uint8_t> as_bool(const core::Column& column);

// The moving average selected by a type code 0..8 (7 is the MESA adaptive
// average with limits 0.5 and 0.05, which ignores the period).
core::RowVec<double> ma_typed(std::span<const double> values, std::uint64_t period, std::uint64_t code);
// ma_typed with the average's own saved state after the last row (what the
// state form of that type derives), from one pass where the type allows.
compute::BatchState ma_typed_with_state(std::span<const double> values, std::uint64_t period, std::uint64_t code);
// The continuation of ma_typed_with_state: rows start.. of the whole
// column from the state after row start - 1 (start 0 with the initial state
// is the batch), bit for bit with ma_typed, and the state after the last
// row. It reads the rows from start - ma_typed_reach(period, code) on; the
// state holds ma_typed_layout(period, code) floats. None for a state it
// cannot read or a start without the rows it reads.
std::optional<compute::ResumeResult> ma_typed_continue(std::span<const double> values, std::uint64_t period,
                                                       std::uint64_t code, std::size_t start,
                                                       std::span<const double> state);
std::size_t ma_typed_layout(std::uint64_t period, std::uint64_t code);
std::size_t ma_typed_reach(std::uint64_t period, std::uint64_t code);
// The state form of type 7: its recursion's state after the last row (after
// any number of rows, none included), and the continuation from it over rows
// start.. of the whole column (the 9 rows before start read again once the
// line has 12 bars; start 0 with the initial state is ma_typed), bit for bit
// with ma_typed; none for a state that no final state gave or a start
// without the rows it reads. The state holds kMesaStateLen floats.
inline constexpr std::size_t kMesaStateLen = 44;
std::optional<core::RowVec<double>> mesa_final_state(std::span<const double> values);
std::optional<compute::ResumeResult> mesa_resume(std::span<const double> values, std::size_t start,
                                                 std::span<const double> state);
// One row of mesa_resume in place: the value at `index`, the state then the
// state after it.
std::optional<double> mesa_step_in_place(std::span<const double> values, std::size_t index,
                                         std::span<double> state);

// A bar interval such as "15m", "4h", "1d" in minutes.
std::int64_t tf_to_minutes(std::string_view text);

// Rows that evaluations on this thread have run over: every command and
// operator evaluated over a frame adds the frame's rows, every continuation
// the rows it steps, so that the tests can check that a refresh reads no more
// rows than its warm-up and the new rows need. Counted only in the builds
// that define PELMO_COUNT_ROWS (the test builds); elsewhere it costs nothing.
#ifdef PELMO_COUNT_ROWS
inline thread_local std::size_t rows_counted = 0;
inline void count_rows(std::size_t n) noexcept { rows_counted += n; }
#else
inline void count_rows(std::size_t) noexcept {}
#endif

// Internal faults that no bound tree can reach.
[[noreturn]] void unreachable(std::string_view what);
// The non-numeric operand error.
[[noreturn]] void non_numeric(core::DType dtype);

}  // namespace pelmo::directive::exec

namespace pelmo::directive::exec::overlap {
core::Column dispatch(const core::DataFrame& frame, std::string_view name, Sub sub, Args args, Inputs inputs);
}
namespace pelmo::directive::exec::momentum {
core::Column dispatch(const core::DataFrame& frame, std::string_view name, Sub sub, Args args, Inputs inputs);
}
namespace pelmo::directive::exec::cycle {
core::Column dispatch(const core::DataFrame& frame, std::string_view name, Sub sub, Args args, Inputs inputs);
}
