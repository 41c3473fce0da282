// State forms of the running totals, the flows, the window positions, the cycle family and the regressions.

#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

std::optional<Form> flows_form(const CommandView&) { return std::nullopt; }

}  // namespace pelmo::directive::exec_resume
