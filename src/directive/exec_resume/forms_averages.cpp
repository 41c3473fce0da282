// State forms of the moving averages, the bands and the averages built on them.

#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

std::optional<Form> averages_form(const CommandView&) { return std::nullopt; }

}  // namespace pelmo::directive::exec_resume
