// State forms of the composites: typed averages over derived series and channels over recursions.

#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

std::optional<Form> composites_form(const CommandView&) { return std::nullopt; }

}  // namespace pelmo::directive::exec_resume
