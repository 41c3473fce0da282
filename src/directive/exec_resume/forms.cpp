#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

std::optional<Form> form_of(const CommandView& v) {
  for (const auto table : {&averages_form, &momentum_form, &levels_form, &composites_form, &recursions_form, &flows_form}) {
    if (auto form = table(v)) return form;
  }
  return std::nullopt;
}

}  // namespace pelmo::directive::exec_resume
