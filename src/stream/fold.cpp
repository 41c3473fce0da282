/*
 * Carries one cached directive column over newly closed rows from its saved state, without working
 * through the earlier rows again. A compiled plan kept with the column's record is tried first.
 * Failing that, the column's name is parsed as a directive and resumed, over a plain view of the
 * frame where the directive reads names as columns. An empty result means that no continuation
 * could be made.
 */
#include "stream/fold.h"

#include <variant>

#include "core/error.h"
#include "directive/exec_resume/live_plan.h"
#include "directive/exec_resume/resume.h"
#include "directive/parser.h"
#include "stream/refresh.h"

namespace pelmo::stream {

// An input with empty text counts as a default column. A command with no inputs at all passes too,
// as the loop then finds nothing to refuse.
bool commits_from_state(const directive::Node& node) {
  if (const auto* name = std::get_if<directive::Name>(&node)) return !name->text.empty();
  const auto* command = std::get_if<directive::Command>(&node);
  if (command == nullptr) return false;
  for (const directive::Node& input : command->inputs) {
    const auto* name = std::get_if<directive::Name>(&input);
    if (name == nullptr || !name->text.empty()) return false;
  }
  return true;
}

std::optional<time::Continuation> continue_cached_column_beside(const core::DataFrame& frame, std::string_view name,
                                                                std::span<const double> state, std::size_t start,
                                                                std::size_t rows_cut,
                                                                std::span<const PyDataFrame::DroppedRecord> left) {
  // The column's compiled plan, when it was made for this frame: one step
  // over the closing row, no parse.
  if (start + 1 == frame.height()) {
    // Reached only for a single closing row: with a height of 10, start is 9. Whatever fails from
    // here on falls through to the parse below.
    if (auto it = frame.computed().find(name); it != frame.computed().end()) {
      const auto* plan = static_cast<const directive::live::Plan*>(it->second.live_step.get());
      if (plan != nullptr && plan->usable() && plan->fits(frame, it->second)) {
        if (auto r = plan->advance(frame, state, start, rows_cut)) {
          // Any nonzero value becomes true, NaN included, since NaN != 0.0 holds.
          core::Column values = plan->gives_bool()
                                    ? core::Column::bool_(core::RowVec<std::uint8_t>(1, r->value != 0.0 ? 1 : 0))
                                    : core::Column::f64(core::RowVec<double>(1, r->value));
          return time::Continuation{std::move(values), std::move(r->state)};
        }
      }
    }
  }
  directive::NodePtr tree;
  try {
    tree = directive::parser::parse(name);
  } catch (const PelmoError&) {
    return std::nullopt;
  }
  // An expression or a command with an explicit input reads names as
  // columns: over the plain columns, as its first read and refresh do.
  std::optional<core::DataFrame> plain;
  // The view is built only when needed; a refusal while building it is answered as no
  // continuation, not thrown.
  if (!commits_from_state(*tree)) {
    try {
      plain = plain_view(frame, left);
    } catch (const PelmoError&) {
      return std::nullopt;
    }
  }
  auto out = directive::resume::execute_resume(plain ? *plain : frame, *tree, state, start, rows_cut);
  if (!out) return std::nullopt;
  return time::Continuation{std::move(out->values), std::move(out->state)};
}

std::optional<time::Continuation> continue_cached_column(const core::DataFrame& frame, std::string_view name,
                                                         std::span<const double> state, std::size_t start,
                                                         std::size_t rows_cut) {
  return continue_cached_column_beside(frame, name, state, start, rows_cut, {});
}

}  // namespace pelmo::stream
