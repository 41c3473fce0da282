// State forms of the window statistics, the channels and levels, and the candle patterns.

#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

std::optional<Form> levels_form(const CommandView&) { return std::nullopt; }

}  // namespace pelmo::directive::exec_resume
