#pragma once
// What the compiled refresh shares with the flows' state forms.

#include "compute/indicators/hilbert.h"
#include "directive/exec_resume/initial_state.h"

namespace pelmo::directive::exec_resume {

// The line of a cycle-family command (mama or a Hilbert line) and its
// sub-command.
compute::indicators::hilbert::CycleLine cycle_line(const CommandView& v);

}  // namespace pelmo::directive::exec_resume
