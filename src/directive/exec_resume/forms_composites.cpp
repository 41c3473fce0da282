// State forms of the composites: typed averages over derived series and
// channels over recursions.

#include "compute/indicators/stochastic.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace sto = compute::indicators::stochastic;
using Span = std::span<const double>;

// The fast %K: the close within the extremes of its own window.
Vec fastk(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c] = read(frame, v, HLC);
  return sto::stoch_fastk(h, l, c, u(v, 0));
}

compute::BatchState fastk_first(const core::DataFrame& frame, const CommandView& v) { return {fastk(frame, v), Vec{}}; }

std::optional<compute::ResumeResult> fastk_next(const core::DataFrame& frame, const CommandView& v, Span state,
                                                std::size_t start, std::size_t) {
  const std::size_t reach = static_cast<std::size_t>(u(v, 0)) - 1;
  return local_rows(frame, state, reach, start, [&](const core::DataFrame& rows) { return fastk(rows, v); });
}

}  // namespace

std::optional<Form> composites_form(const CommandView& v) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  switch (*id) {
    case command_id("stochf"):
      if (is(v.sub, "k")) return Form{0, static_cast<std::size_t>(u(v, 0)) - 1, &fastk_first, &fastk_next};
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace pelmo::directive::exec_resume
