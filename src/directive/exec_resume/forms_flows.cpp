// State forms of the running totals, the flows, the window positions, the cycle family and the regressions.

#include "compute/indicators/group_a.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/hilbert.h"
#include "compute/indicators/volume.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"
#include "directive/exec_resume/forms_flows.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace ind = compute::indicators;
namespace ga = ind::group_a;
namespace gb = ind::group_b;
namespace hil = ind::hilbert;
using Span = std::span<const double>;
using Resumed = std::optional<compute::ResumeResult>;

// Each command's batch with its state (`first`) and its continuation
// (`next`), over the inputs in table order.

compute::BatchState efi_first(const core::DataFrame& frame, const CommandView& v) {
  // The binding order must match the column list, here the close and then the volume. The
  // continuation reads the same list, so both runs see the same inputs.
  auto [c, vol] = read(frame, v, CV);
  return ga::efi_with_state(c, vol, u(v, 0));
}
// Takes the whole frame and the index of the first new row, not a slice. The unnamed last
// parameter is the count of rows cut from the front; of the continuations here only extreme_next
// uses it, because its values are row positions.
Resumed efi_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [c, vol] = read(frame, v, CV);
  return ga::efi_resume(c, vol, u(v, 0), start, state);
}

compute::BatchState pvt_first(const core::DataFrame& frame, const CommandView& v) {
  auto [c, vol] = read(frame, v, CV);
  return ga::pvt_with_state(c, vol);
}
// The state must come from pvt_first or an earlier continuation over the same inputs, since
// nothing here can tell one command's state from another's.
Resumed pvt_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [c, vol] = read(frame, v, CV);
  return ga::pvt_resume(c, vol, start, state);
}

// True for nvi. flows_form sends just nvi and pvi here, so false means pvi.
bool negative(const CommandView& v) { return v.name == "nvi"; }
compute::BatchState volume_index_first(const core::DataFrame& frame, const CommandView& v) {
  auto [c, vol] = read(frame, v, CV);
  return ga::volume_index_with_state(c, vol, negative(v));
}
// The direction flag is worked out again from the command's name and is not passed on by the batch
// run. Both nvi and pvi use one state length, so the length cannot tell their states apart.
Resumed volume_index_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,
                          std::size_t) {
  auto [c, vol] = read(frame, v, CV);
  return ga::volume_index_resume(c, vol, start, state, negative(v));
}

compute::BatchState tsi_first(const core::DataFrame& frame, const CommandView& v) {
  auto [c] = read(frame, v, C);
  return ga::tsi_with_state(c, u(v, 0), u(v, 1));
}
Resumed tsi_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [c] = read(frame, v, C);
  // Both arguments must be the ones the batch run used, in the same order, or the state would be
  // carried on under other smoothing lengths.
  return ga::tsi_resume(c, u(v, 0), u(v, 1), start, state);
}

// Unlike the running totals around it, this form has a state whose length depends on the argument;
// flows_form works out that length from the same value.
compute::BatchState mass_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l] = read(frame, v, HL);
  return ga::mass_index_with_state(h, l, u(v, 0));
}
Resumed mass_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l] = read(frame, v, HL);
  return ga::mass_index_resume(h, l, u(v, 0), start, state);
}

compute::BatchState obv_first(const core::DataFrame& frame, const CommandView& v) {
  auto [c, vol] = read(frame, v, CV);
  return ind::volume::obv_with_state(c, vol);
}
Resumed obv_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [c, vol] = read(frame, v, CV);
  return ind::volume::obv_resume(c, vol, start, state);
}

compute::BatchState ad_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c, vol] = read(frame, v, HLCV);
  return ind::volume::ad_with_state(h, l, c, vol);
}
Resumed ad_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l, c, vol] = read(frame, v, HLCV);
  return ind::volume::ad_resume(h, l, c, vol, start, state);
}

compute::BatchState adosc_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c, vol] = read(frame, v, HLCV);
  return ind::volume::adosc_with_state(h, l, c, vol, u(v, 0), u(v, 1));
}
Resumed adosc_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l, c, vol] = read(frame, v, HLCV);
  return ind::volume::adosc_resume(h, l, c, vol, u(v, 0), u(v, 1), start, state);
}

compute::BatchState asi_first(const core::DataFrame& frame, const CommandView& v) {
  auto [o, h, l, c] = read(frame, v, OHLC);
  return gb::asi_with_state(o, h, l, c, f(v, 0));
}
Resumed asi_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [o, h, l, c] = read(frame, v, OHLC);
  return gb::asi_resume(o, h, l, c, f(v, 0), start, state);
}

compute::BatchState wad_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c] = read(frame, v, HLC);
  return gb::wad_with_state(h, l, c);
}
Resumed wad_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l, c] = read(frame, v, HLC);
  return gb::wad_resume(h, l, c, start, state);
}

// maxindex, minindex and minmaxindex's two lines: the positions given count
// the rows cut from the front since the column was first computed.
bool largest(const CommandView& v) { return v.name == "maxindex" || is(v.sub, "max"); }
// minmaxindex comes here with max or min as its sub-command, because flows_form turns away the
// rest. Without that check, a missing or unknown sub-command would be computed as the minimum.
compute::BatchState extreme_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  return largest(v) ? ind::math_ops::maxindex_with_state(x, u(v, 0)) : ind::math_ops::minindex_with_state(x, u(v, 0));
}
Resumed extreme_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,
                     std::size_t rows_cut) {
  auto [x] = read(frame, v, C);
  // rows_cut keeps new positions on the same count as those already stored. With 100 rows cut, an
  // extreme at row 7 of the present frame is position 107; without the offset the column would
  // jump back to 7.
  return largest(v) ? ind::math_ops::maxindex_resume(x, u(v, 0), start, rows_cut, state)
                    : ind::math_ops::minindex_resume(x, u(v, 0), start, rows_cut, state);
}

// The cycle family, MAMA with its limits.
struct Cycle {
  hil::CycleLine line;
  // These limits stay in force for the Hilbert lines, which take none of their own but go through
  // the same kernel call as mama.
  double fast = 0.5, slow = 0.05;
};
Cycle cycle_of(const CommandView& v) {
  // Aggregate initialisation follows the field order, so argument 0 becomes the fast limit and
  // argument 1 the slow one. Reordering the fields of Cycle would swap them without a compile
  // error.
  if (v.name == "mama") return {cycle_line(v), f(v, 0), f(v, 1)};
  return {cycle_line(v)};
}
compute::BatchState cycle_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  const Cycle c = cycle_of(v);
  return hil::cycle_with_state(x, c.line, c.fast, c.slow);
}
Resumed cycle_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  // Resolved by the same helper as in cycle_first, so the line and the limits cannot differ
  // between the two runs. Note that the resume call takes the limits last, after the state.
  const Cycle c = cycle_of(v);
  return hil::cycle_resume(x, c.line, start, state, c.fast, c.slow);
}

// The MESA average (ma of type 7).
compute::BatchState mesa_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  // The period is passed as a constant 0 and the command's own period is not read: ma with periods
  // 10 and 30, both of type 7, gives the same values here.
  return exec::ma_typed_with_state(x, 0, 7);
}
Resumed mesa_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  return exec::mesa_resume(x, start, state);
}

// The least-squares line's five series.
compute::BatchState line_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  // The dereference relies on line_output knowing the name. flows_form routes five names here, so
  // a new regression command must be added in both places.
  return ind::statistic::linreg_with_state(x, u(v, 0), *line_output(v.name));
}
Resumed line_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  return ind::statistic::linreg_resume(x, u(v, 0), *line_output(v.name), start, state);
}

// correl and beta of the close (or input 0) and input 1.
compute::BatchState pair_first(const core::DataFrame& frame, const CommandView& v) {
  const exec::Series x = exec::series_f64(frame, v.inputs, 0, "close");
  const exec::Series y = exec::series_f64_required(frame, v.inputs);
  // Any name but beta is taken as correl. The order of x and y matters for beta, which is not
  // symmetric in its two series, while a correlation is.
  return v.name == "beta" ? ind::statistic::beta_with_state(x, y, u(v, 0))
                          : ind::statistic::correl_with_state(x, y, u(v, 0));
}
Resumed pair_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  const exec::Series x = exec::series_f64(frame, v.inputs, 0, "close");
  const exec::Series y = exec::series_f64_required(frame, v.inputs);
  return v.name == "beta" ? ind::statistic::beta_resume(x, y, u(v, 0), start, state)
                          : ind::statistic::correl_resume(x, y, u(v, 0), start, state);
}

// A period less one (the rows before a row its window holds), 0 for none.
std::size_t before(std::uint64_t p) { return p == 0 ? 0 : static_cast<std::size_t>(p - 1); }

}  // namespace

// Unmatched input falls to a default instead of failing: a sub-command other than fama gives Mama,
// an unknown one of ht_phasor gives InPhase, and an unknown name gives TrendMode. Callers must
// therefore know already that the command belongs to the cycle family, as flows_form does through
// is_cycle.
hil::CycleLine cycle_line(const CommandView& v) {
  using L = hil::CycleLine;
  const std::string_view n = v.name;
  if (n == "mama") return is(v.sub, "fama") ? L::Fama : L::Mama;
  if (n == "ht_dcperiod") return L::DcPeriod;
  if (n == "ht_phasor") return is(v.sub, "quadrature") ? L::Quadrature : L::InPhase;
  if (n == "ht_dcphase") return L::DcPhase;
  if (n == "ht_sine") return is(v.sub, "leadsine") ? L::LeadSine : L::Sine;
  if (n == "ht_trendline") return L::TrendLine;
  return L::TrendMode;
}

// Picks the state length, the reach in earlier rows and the pair of functions for a command, or
// nullopt if this group has no form for it. The state length and reach must agree with what the
// chosen pair writes and reads.
std::optional<Form> flows_form(const CommandView& v) {
  const auto id = spec::command_index(v.name);
  // A name missing from the command table ends here, before the id is dereferenced.
  if (!id) return std::nullopt;
  switch (*id) {
    case command_id("efi"): return Form{ga::kEfiStateLen, 0, &efi_first, &efi_next};
    case command_id("pvt"): return Form{ga::kPvtStateLen, 0, &pvt_first, &pvt_next};
    case command_id("nvi"):
    case command_id("pvi"): return Form{ga::kVolumeIndexStateLen, 0, &volume_index_first, &volume_index_next};
    case command_id("tsi"): return Form{ga::kTsiStateLen, 0, &tsi_first, &tsi_next};
    case command_id("mass_index"):
      // Both numbers come from the period: 25 gives a reach of 24. A period of 0 gives 0, where a
      // plain subtraction would wrap round to a huge unsigned value.
      return Form{ga::mass_index_state_len(static_cast<std::size_t>(u(v, 0))), before(u(v, 0)), &mass_first, &mass_next};
    case command_id("obv"): return Form{ind::volume::kObvStateLen, 0, &obv_first, &obv_next};
    case command_id("ad"): return Form{ind::volume::kAdStateLen, 0, &ad_first, &ad_next};
    case command_id("adosc"): return Form{ind::volume::kAdoscStateLen, 0, &adosc_first, &adosc_next};
    case command_id("asi"): return Form{gb::kAsiStateLen, 0, &asi_first, &asi_next};
    case command_id("wad"): return Form{gb::kWadStateLen, 0, &wad_first, &wad_next};
    case command_id("minmaxindex"):
      // Checked before the fall through, because the shared form below cannot reject a sub-command
      // later.
      if (!is(v.sub, "max") && !is(v.sub, "min")) return std::nullopt;
      [[fallthrough]];
    case command_id("maxindex"):
    case command_id("minindex"):
      return Form{ind::math_ops::kExtremeIndexStateLen, before(u(v, 0)), &extreme_first, &extreme_next};
    case command_id("ma"):
      // The argument count is tested before argument 1 is looked at. An ma with no type, or with a
      // type other than 7, gets no form from this function.
      if (v.args.size() < 2 || u(v, 1) != 7) return std::nullopt;
      // The reach is fixed and does not follow the period argument, which mesa_first ignores as
      // well.
      return Form{exec::kMesaStateLen, 9, &mesa_first, &mesa_next};
    case command_id("linearreg"):
    case command_id("linearreg_slope"):
    case command_id("linearreg_intercept"):
    case command_id("linearreg_angle"):
    case command_id("tsf"):
      return Form{ind::statistic::kLineStateLen, before(u(v, 0)), &line_first, &line_next};
    case command_id("correl"):
      return Form{ind::statistic::kLineStateLen, before(u(v, 0)), &pair_first, &pair_next};
    case command_id("beta"):
      // The reach is the full period, one row more than correl has: a period of 5 reaches back 5
      // rows here and 4 there.
      return Form{ind::statistic::kLineStateLen, static_cast<std::size_t>(u(v, 0)), &pair_first, &pair_next};
    default: break;
  }
  // Reached by the names that have no case above. The family is tested as a whole, so its members
  // need no labels of their own.
  if (is_cycle(v.name)) {
    const auto line = cycle_line(v);
    // Length and reach are asked for by line, not by command, so two sub-commands of one name may
    // differ in both. cycle_of resolves the line in the same way when the functions run.
    return Form{hil::cycle_state_len(line), hil::cycle_reach(line), &cycle_first, &cycle_next};
  }
  return std::nullopt;
}

}  // namespace pelmo::directive::exec_resume
