#pragma once
// Continuation of cached directive columns, part one: the view of a tree node
// as a command, from which every continuation starts, and the resume state a
// freshly computed column is stored with.
//
// A resume state is an optional float vector: none when the column cannot be
// continued (it is recomputed instead), empty for a row-wise command whose
// continuation reads only input rows (tr, bop, mom, roc, rocp, rocr, rocr100
// and the four price transforms), otherwise the indicator's state after the
// last row, read back only by the continuation of the same canonical text.

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/column.h"
#include "core/dataframe.h"
#include "core/rowvec.h"
#include "directive/types.h"

namespace pelmo::directive {

// A command node, or a bare name bound as the argument-less command of that
// name. The views borrow from the node, or from `owned` for a bound name (a
// copy of the view shares it, so the views stay valid). Its inputs are those
// the command reads: a surplus @-input is left out.
struct CommandView {
  std::string_view name;
  std::span<const ArgValue> args;
  std::optional<std::string_view> sub;
  std::span<const Node> inputs;
  std::shared_ptr<const Command> owned;
};

// A typed average "ma" of a recursive type is viewed as the average it
// equals (ema, dema, tema, kama or t3), so it continues from that state form.
// None for numbers, operators, the empty name and a name that does not bind
// as a command without arguments (a plain column, "rsi", "kdj"). Never throws
// a PelmoError.
std::optional<CommandView> as_command(const Node& node);

}  // namespace pelmo::directive

namespace pelmo::directive::initial_state {

// The state after the frame's last row of the column that `node` computes over
// `frame`, derived from the inputs again (the batch values are not read).
// None for a tree that cannot be continued, an input that cannot be read, or
// an input too short for the indicator's warm-up. Never throws a PelmoError.
std::optional<core::RowVec<double>> initial_state(const core::DataFrame& frame, const Node& node);

// The rows before the first stale row that a refresh of the column `node`
// computes over `frame` reads: with its state (`stated`), those its
// continuation reads, past which all it reads of the rows before travels in
// the state; without one, those a tree that keeps nothing between rows
// reads, and the largest size for any other tree, which only the rows from
// the first one form again. A slice that cuts any of them cannot carry the
// column on. `frame` holds the tree's inputs but not its own column. Never
// throws a PelmoError.
std::size_t refresh_reach(const core::DataFrame& frame, const Node& node, bool stated);

// Set while a frame that trims rows from its front (a windowed one) reads or
// refreshes its columns: the rows before its margin are gone once cut, so a
// column there keeps the state of everything its continuation may read,
// however wide its arguments. Elsewhere a command whose whole state would
// cost more to form than its batch may keep none, and is recomputed from the
// rows the frame still holds. Scopes nest; each restores the one before.
class TrimmingFrame {
 public:
  explicit TrimmingFrame(bool trims) noexcept;
  ~TrimmingFrame();
  TrimmingFrame(const TrimmingFrame&) = delete;
  TrimmingFrame& operator=(const TrimmingFrame&) = delete;
  // Whether the innermost scope of this thread trims.
  static bool active() noexcept;

 private:
  bool before_;
};

// The column `node` computes over `frame` and its state after the last row
// from one pass of the kernel: a command with a state form over the frame's
// own columns, or an expression whose stateful commands are computed so;
// none for any other tree or an input that cannot be read (the caller then
// computes the two apart). Never throws a PelmoError.
struct FirstRead {
  core::Column values;
  std::optional<core::RowVec<double>> state;
};
std::optional<FirstRead> execute_with_state(const core::DataFrame& frame, const Node& node);

}  // namespace pelmo::directive::initial_state
