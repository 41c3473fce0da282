/*
 * Finds a command's state form by asking the families' tables in turn, the first answer winning,
 * and turns a form's float values into its column.
 */
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

core::Column form_column(const Form& form, core::RowVec<double> values) {
  if (!form.marks) return core::Column::f64(std::move(values));
  core::RowVec<std::uint8_t> flags(values.size());
  // NaN differs from 0.0 too, so it becomes 1.
  for (std::size_t i = 0; i < values.size(); ++i) flags[i] = values[i] != 0.0 ? 1 : 0;
  return core::Column::bool_(std::move(flags));
}

std::optional<Form> form_of(const CommandView& v) {
  for (const auto table : {&averages_form, &momentum_form, &levels_form, &composites_form, &mavp_form,
                           &recursions_form, &flows_form}) {
    if (auto form = table(v)) return form;
  }
  return std::nullopt;
}

}  // namespace pelmo::directive::exec_resume
