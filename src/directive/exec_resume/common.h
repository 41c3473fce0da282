#pragma once
// What the three continuation modules share (not a public interface): input
// reading in table order, the state layouts, the row formulas of the row-wise
// commands and the catch that turns a PelmoError into none.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compute/indicators/momentum.h"
#include "compute/indicators/regression.h"
#include "compute/indicators/tools.h"
#include "compute/indicators/volatility.h"
#include "compute/kernels.h"
#include "core/error.h"
#include "directive/exec.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/exec_resume/resume.h"
#include "directive/spec.h"

namespace pelmo::directive::exec_resume {

using Vec = core::RowVec<double>;
using spec::command_id;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline constexpr std::array<std::string_view, 1> C{"close"};
inline constexpr std::array<std::string_view, 2> HL{"high", "low"};
inline constexpr std::array<std::string_view, 3> HLC{"high", "low", "close"};
inline constexpr std::array<std::string_view, 4> HLCV{"high", "low", "close", "volume"};
inline constexpr std::array<std::string_view, 2> CV{"close", "volume"};
inline constexpr std::array<std::string_view, 4> OHLC{"open", "high", "low", "close"};

// Inputs #0..#N-1: the @-input when given and not empty, else the default
// column. Throws the reader's PelmoError.
template <std::size_t N>
std::array<exec::Series, N> read(const core::DataFrame& frame, const CommandView& v,
                                 const std::array<std::string_view, N>& defaults) {
  std::array<exec::Series, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = exec::series_f64(frame, v.inputs, i, defaults[i]);
  return out;
}

inline bool is(const std::optional<std::string_view>& sub, std::string_view s) noexcept { return sub && *sub == s; }

// The series of the least-squares line that a command of the line's family
// reads; none for any other command.
inline std::optional<compute::indicators::statistic::LineOutput> line_output(std::string_view name) noexcept {
  using compute::indicators::statistic::LineOutput;
  if (name == "linearreg") return LineOutput::Value;
  if (name == "linearreg_slope") return LineOutput::Slope;
  if (name == "linearreg_intercept") return LineOutput::Intercept;
  if (name == "linearreg_angle") return LineOutput::Angle;
  if (name == "tsf") return LineOutput::Forecast;
  return std::nullopt;
}

inline std::uint64_t u(const CommandView& v, std::size_t i) { return exec::arg_usize(v.args, i); }
inline double f(const CommandView& v, std::size_t i) { return exec::arg_f64(v.args, i); }

// a + b, saturating.
inline std::size_t sat_add(std::size_t a, std::size_t b) noexcept {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// The number of floats the state of a continuable command holds (the least
// the continuation reads); none for a command that has no state. Throws on a
// malformed argument list (which no bound tree has).
std::optional<std::size_t> state_layout(const CommandView& v);

// Whether the command is one of the row-wise ones, whose state is empty.
bool is_row_wise(std::string_view name) noexcept;

// The rows of a row-wise command; none for any other command.
enum class RowWise : std::uint8_t { Tr, Bop, Mom, Roc, Rocp, Rocr, Rocr100, Avgprice, Medprice, Typprice, Wclprice };
std::optional<RowWise> row_wise(std::string_view name) noexcept;

// x[row] against x[row - n] for the momentum family; NaN for row < n.
inline double momentum_at(RowWise kind, double x, double b) {
  namespace m = compute::indicators::momentum;
  switch (kind) {
    case RowWise::Mom: return m::mom_at(x, b);
    case RowWise::Roc: return m::roc_at(x, b);
    case RowWise::Rocp: return m::rocp_at(x, b);
    case RowWise::Rocr: return m::rocr_at(x, b);
    default: return m::rocr100_at(x, b);
  }
}

// The typed moving average of `period` and type code `type` over the inputs
// of `v`, viewed as its state form's command where it has one.
CommandView typed_average(const CommandView& v, std::uint64_t period, std::uint64_t type);

// A typed moving average (period, type code) over a series the
// continuation computes itself: its state is the average's own followed by
// the last inputs it reads again, so that it continues from the series' new
// rows alone. Every type 0..8 has one.
struct Average {
  std::uint64_t period;
  std::uint64_t type;
};
std::optional<std::size_t> average_layout(Average a) noexcept;
// The state after the last row of `x`; none where the batch has no value
// there (or, for the types that carry sums, a missing value has entered one).
// The recursive types (1, 3, 4, 6, 8) have one after any row.
std::optional<Vec> average_state(std::span<const double> x, Average a);
// A typed average's series and the state average_state gives, from one pass
// where the type allows.
struct AverageRun {
  Vec values;
  std::optional<Vec> state;
};
AverageRun average_with_state(std::span<const double> x, Average a);
// The values of the rows `fresh` and the state after them.
std::optional<compute::ResumeResult> average_continue(std::span<const double> state, std::span<const double> fresh,
                                                      Average a);
// One row of average_continue in place: the value at the new input `x`, the
// state then holding the state after it; none where average_continue gives
// none.
std::optional<double> average_step(std::span<double> state, double x, Average a);

// The composites of typed averages over derived series and of recursive
// parts: macdext, stoch, stochf.d, stochrsi.d, mavp, kcw, crsi,
// stoch_momentum. Their layout (none for another command or a type without
// a state form), their state after the frame's last row, and their
// continuation.
bool is_composite(std::string_view name) noexcept;
std::optional<std::size_t> composite_layout(const CommandView& v);
std::optional<Vec> derive_composite(const core::DataFrame& frame, const CommandView& v);
// A composite's batch series and its state from one pass, where that is
// built (every composite with a state form); none otherwise.
std::optional<compute::BatchState> composite_with_state(const core::DataFrame& frame, const CommandView& v);
std::optional<resume::Continued> continue_composite(const core::DataFrame& frame, const CommandView& v,
                                                    std::span<const double> state, std::size_t start);

// The state of a continuable command after the frame's last row (the empty
// state for a row-wise one); none for any other command. Throws the
// reader's PelmoError.
std::optional<Vec> derive(const core::DataFrame& frame, const CommandView& v);

// Rows start.. of a command and its state after the last row, from `state`;
// none where the command has no state form or the state does not fit.
std::optional<resume::Continued> continue_command(const core::DataFrame& frame, const CommandView& v,
                                                  std::span<const double> state, std::size_t start,
                                                  std::size_t rows_cut);

// How a command without a state form reads its rows: the rows before a row
// that its value there reads, and the period of the blocks its window sums
// are formed in (1 where every start gives the same bits). Its values over
// rows that start a multiple of `align` rows after the first row the batch
// ran over, and reach `rows` rows before the first one wanted, are the
// batch's, bit for bit. Row-wise commands have one too; commands with a state
// form and commands whose sums run from the first row have none.
struct Reach {
  std::size_t rows;
  std::size_t align;
};
std::optional<Reach> window_reach(const CommandView& v);
// The least common multiple of two block periods; none when it is too large
// to align a recompute to.
std::optional<std::size_t> align_lcm(std::size_t a, std::size_t b);

// What a node keeps when it is continued node by node, from the least:
// nothing (columns, numbers, row-wise commands and operators over them,
// which any rows recompute alike); a window (commands with a Reach among
// them: recomputed over the rows their windows need, with what their input
// columns held before those rows in the state); a state (a command with a
// state form, a crossing, or a command over such an input); or neither (a
// command whose sums run from the first row: recomputed over the whole
// frame). A name the frame holds is a column. Reads no rows.
enum class Keeps : std::uint8_t { Nothing, Window, State, Unbounded };
Keeps keeps(const core::DataFrame& frame, const Node& node);

// Whether a tree keeps a state when it is continued node by node: a state
// form or a window somewhere in it.
bool holds_state(const core::DataFrame& frame, const Node& node);
// Whether one of the command's @-inputs keeps something (a state or a
// window): the command is then continued node by node like an expression,
// its inputs each over the rows it reads.
bool is_fed(const core::DataFrame& frame, const CommandView& v);
// Whether one of the command's @-inputs is more than a column or a number
// and keeps nothing (operators, row-wise commands over columns): a
// continuation evaluates it over the rows it reads before the new ones.
bool reads_plain_input(const core::DataFrame& frame, const CommandView& v);
// Rows start.. of a command with such inputs and its state after the last
// row, continued from its own state over the rows its continuation reads,
// each input evaluated over those rows only; none as continue_command.
std::optional<resume::Continued> continue_over_inputs(const core::DataFrame& frame, const CommandView& v,
                                                      std::span<const double> state, std::size_t start,
                                                      std::size_t rows_cut);
// Whether a tree is continued node by node: an expression, a fed command, or
// a command (a bare name included) that reads a window and keeps no state of
// its own.
bool walks(const core::DataFrame& frame, const Node& node);

// A window subtree: the rows before a row that its value reads, the period
// its recompute aligns to, and the frame columns it reads (in the order its
// state keeps their histories). None for a tree that is not a window (see
// Keeps). Never throws a PelmoError.
struct WindowTree {
  std::size_t rows = 0;
  std::size_t align = 1;
  std::vector<std::string> columns;
};
std::optional<WindowTree> window_tree(const core::DataFrame& frame, const Node& node);

// What a column held before a row, as far as a missing-value rule can tell:
// the absolute rows (counted from the first row the column was computed
// over) of its first present value, of its first missing value after that,
// of its first present value after that one, of its first missing value
// after that, and of its first missing value more than `reach` + 1 rows
// after that present one (when every window of a subtree of that reach has
// a value again); -1 for none. Five floats per column in a state.
inline constexpr std::size_t kHistory = 5;
// The histories of `columns` of `frame` after its rows [from, height), from
// theirs before `from` (`past`: kHistory floats per column, or empty for
// none); `base` is the absolute row of the frame's row 0. Throws the
// reader's PelmoError.
Vec fold_history(const core::DataFrame& frame, std::span<const std::string> columns, std::span<const double> past,
                 std::size_t from, std::size_t base, std::size_t reach);
// The rows of `columns` of `src` (its row r the absolute row base + r) a
// recompute of a window subtree of reach `reach` and period `align` runs
// over, to give the batch's values from row e + reach on: rows from e (or
// from a whole block earlier, where a column's first present row or a
// missing row soon after it lies there; e may be negative, and rows before
// src's first then stand for rows cut from it), led by whole blocks that
// stand for what the columns held before, laid out from their histories so
// that every missing-value rule reads them as the batch read the real ones.
// The frame and the absolute row of its first; none where the rows before
// cannot be told in few enough rows. Throws the reader's PelmoError.
struct Padded {
  core::DataFrame frame;
  std::int64_t first;
};
std::optional<Padded> padded_rows(const core::DataFrame& src, std::span<const std::string> columns,
                                  std::span<const double> history, std::int64_t e, std::int64_t base,
                                  std::size_t align, std::size_t reach);

// Whether the command is one of the cycle family: mama and the Hilbert lines.
bool is_cycle(std::string_view name) noexcept;
// One row of a cycle-family command in place: its value at `row` of its input
// `x` from `state`, the state after `row - 1` taken `rows_cut` rows ago, the
// state then the state after it; none where the continuation gives none.
std::optional<double> cycle_step(const CommandView& v, std::span<const double> x, std::size_t row,
                                 std::size_t rows_cut, std::span<double> state);

// An expression (operators over commands, columns and numbers), or a command
// fed by an input that keeps a state, continued node by node: each command
// with a state form inside it continues from its own state, each crossing
// from its operands at the row before, row-wise commands and columns are read
// over the new rows, and any other command is evaluated over the whole frame.
// A fed command continues its inputs so, then runs over them from its own
// state, or over its window before the new rows where it has no state form.
// The state is, for each of these nodes in the tree's post-order (a crossing
// after its operands, a fed command's input before the input's rows the
// command reads again, both before its own state), the part's length and the
// part; a crossing's is its two operands at the last row. None for any other
// tree, one without a node that keeps a state, or a state that does not fit.
// Never throws a PelmoError.
std::optional<Vec> expression_state(const core::DataFrame& frame, const Node& node);
// An expression's batch column and the state expression_state derives, each
// stateful command computed once; none for another tree or a tree that
// cannot be continued (the caller computes the two apart). Never throws a
// PelmoError.
std::optional<initial_state::FirstRead> expression_with_state(const core::DataFrame& frame, const Node& node);
std::optional<resume::Continued> continue_expression(const core::DataFrame& frame, const Node& node,
                                                     std::span<const double> state, std::size_t start,
                                                     std::size_t rows_cut);

// Runs `f`, turning a PelmoError (an unreadable input, a name that does not
// bind) into none. Other exceptions, out of memory among them, propagate.
template <class F>
auto none_on_error(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const PelmoError&) {
    return std::nullopt;
  }
}

}  // namespace pelmo::directive::exec_resume
