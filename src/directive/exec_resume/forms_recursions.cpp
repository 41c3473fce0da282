// State forms of the recursive averages and oscillators.

#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

std::optional<Form> recursions_form(const CommandView&) { return std::nullopt; }

}  // namespace pelmo::directive::exec_resume
