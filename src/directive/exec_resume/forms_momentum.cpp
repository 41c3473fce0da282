// State forms of the bar oscillators and the windows of prices and volumes.

#include "compute/indicators/momentum.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace mom = compute::indicators::momentum;
using Span = std::span<const double>;

compute::BatchState mfi_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c, vol] = read(frame, v, HLCV);
  return mom::mfi_with_state(h, l, c, vol, u(v, 0));
}

std::optional<compute::ResumeResult> mfi_next(const core::DataFrame& frame, const CommandView& v, Span state,
                                              std::size_t start, std::size_t) {
  auto [h, l, c, vol] = read(frame, v, HLCV);
  return mom::mfi_resume(h, l, c, vol, u(v, 0), start, state);
}

}  // namespace

std::optional<Form> momentum_form(const CommandView& v) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  switch (*id) {
    case command_id("mfi"): return Form{2, static_cast<std::size_t>(u(v, 0)), &mfi_first, &mfi_next};
    default: return std::nullopt;
  }
}

}  // namespace pelmo::directive::exec_resume
