// The first read of a cached column whose kernel gives its values and its
// state in one pass: the state form's state is taken as the batch runs
// instead of by a second run over the inputs.

#include <variant>

#include "directive/exec.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::initial_state {

std::optional<FirstRead> execute_with_state(const core::DataFrame& frame, const Node& node) {
  if (std::holds_alternative<Unary>(node) || std::holds_alternative<Binary>(node))
    return exec_resume::expression_with_state(frame, node);
  return exec_resume::none_on_error([&]() -> std::optional<FirstRead> {
    const auto v = as_command(node);
    if (!v) return std::nullopt;
    if (exec_resume::walks(frame, node)) return exec_resume::expression_with_state(frame, node);
    if (const auto form = exec_resume::form_of(*v)) {
      // Marks that keep no state: the batch's bool column as it is, not
      // formed through floats.
      if (form->marks && form->layout == 0) {
        const auto* n = std::get_if<Name>(&node);
        core::Column values = n != nullptr ? exec::exec_bare_command(frame, n->text) : exec::execute(frame, node);
        return FirstRead{std::move(values), core::RowVec<double>{}};
      }
      if (form->column_with_state != nullptr) return form->column_with_state(frame, *v);
      compute::BatchState r = form->with_state(frame, *v);
      return FirstRead{exec_resume::form_column(*form, std::move(r.values)), std::move(r.state)};
    }
    return std::nullopt;
  });
}

}  // namespace pelmo::directive::initial_state
