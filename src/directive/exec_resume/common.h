#pragma once
// What the three continuation modules share (not a public interface): input
// reading in table order, the state layouts, the row formulas of the row-wise
// commands and the catch that turns a PelmoError into none.

#include <array>
#include <cmath>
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

// A whole number 0..top held in a state's float; none for anything else.
inline std::optional<std::size_t> whole(double x, std::size_t top) {
  if (!(x >= 0.0) || x > static_cast<double>(top) || x != std::floor(x)) return std::nullopt;
  return static_cast<std::size_t>(x);
}

// a + b, saturating.
inline std::size_t sat_add(std::size_t a, std::size_t b) noexcept {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// a * b, saturating.
inline std::size_t sat_mul(std::size_t a, std::size_t b) noexcept {
  return b != 0 && a > std::numeric_limits<std::size_t>::max() / b ? std::numeric_limits<std::size_t>::max() : a * b;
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

// The state of a continuable command after the frame's last row (the empty
// state for a row-wise one); none for any other command. Throws the
// reader's PelmoError.
std::optional<Vec> derive(const core::DataFrame& frame, const CommandView& v);

// Rows start.. of a command and its state after the last row, from `state`;
// none where the command has no state form or the state does not fit.
std::optional<resume::Continued> continue_command(const core::DataFrame& frame, const CommandView& v,
                                                  std::span<const double> state, std::size_t start,
                                                  std::size_t rows_cut);

// What a node keeps when it is continued node by node, from the least:
// nothing (columns, numbers, row-wise commands and operators over them,
// which any rows recompute alike, reading the rows before that plain_reach
// gives); a state (a command with a state form, a crossing, or a row-wise
// command over such an input); or neither (a name that binds to no command
// with a state form: recomputed over the whole frame). A name the frame
// holds is a column. Reads no rows.
enum class Keeps : std::uint8_t { Nothing, State, Unbounded };
Keeps keeps(const core::DataFrame& frame, const Node& node);

// Whether one of the command's @-inputs keeps a state: the command is then
// continued node by node like an expression, its inputs each over the rows
// it reads.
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
// Whether a tree is continued node by node: an expression or a fed command.
bool walks(const core::DataFrame& frame, const Node& node);
// The rows before a row that a tree keeping nothing reads (a row-wise
// command's own lookback, over its inputs').
std::size_t plain_reach(const core::DataFrame& frame, const Node& node);

// The rows of its inputs before the first new one that a command reads again
// when it continues: its state form's reach; a row-wise command's own
// lookback and one more.
std::size_t input_reach(const CommandView& v);
// The rows before the first new one that a continuation of the tree reads
// from the frame (what it reads before them travels in its states); the
// largest size for a tree it cannot continue. A name the frame holds is a
// column, but for a bare name at the root: the command of that name. Throws
// the binder's PelmoError.
std::size_t continuation_reach(const core::DataFrame& frame, const Node& node);

// Whether the command is one of the cycle family: mama and the Hilbert lines.
bool is_cycle(std::string_view name) noexcept;

// An expression (operators over commands, columns and numbers), or a command
// fed by an input that keeps a state, continued node by node: each command
// with a state form inside it continues from its own state, each crossing
// from its operands at the row before, row-wise commands and columns are read
// over the new rows, and any other command is evaluated over the whole frame.
// A fed command continues its inputs so, then runs over them from its own
// state, or, a row-wise one, over the rows it reads before the new ones.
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
