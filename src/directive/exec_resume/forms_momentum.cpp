// State forms of the bar oscillators and the windows of prices and volumes.

#include <algorithm>
#include <array>
#include <string_view>

#include "compute/indicators/group_a.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/momentum.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/tools.h"
#include "compute/indicators/volume.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace ind = compute::indicators;
namespace mom = ind::momentum;
using Span = std::span<const double>;
using Resumed = std::optional<compute::ResumeResult>;

// The order of names fixes the order of the columns read returns, and the kernels below take them
// by position: in HLV the volume is at 2, where in OHLCV it is at 4. Reordering a list would hand
// a kernel the wrong series without any compile error, since all are plain spans of doubles.
constexpr std::array<std::string_view, 2> OC{"open", "close"};
constexpr std::array<std::string_view, 3> OHL{"open", "high", "low"};
constexpr std::array<std::string_view, 3> HLV{"high", "low", "volume"};
constexpr std::array<std::string_view, 5> OHLCV{"open", "high", "low", "close", "volume"};

// The pair for mfi is written out in the shape PELMO_FORM generates for the others: read the
// columns in the HLCV order, take the period from argument 0, and let the kernel form values and
// state in one pass.
compute::BatchState mfi_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c, vol] = read(frame, v, HLCV);
  return mom::mfi_with_state(h, l, c, vol, u(v, 0));
}

// The columns are passed whole and start tells the kernel where the new rows begin, so it can
// still look at rows before start. What the kernel returns is passed on unchanged, including an
// empty result.
Resumed mfi_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l, c, vol] = read(frame, v, HLCV);
  return mom::mfi_resume(h, l, c, vol, u(v, 0), start, state);
}

// The first argument as a period, and a reach of it plus `more` rows
// (saturating: a period too large for any frame reads back all there is).
std::size_t period(const CommandView& v) { return static_cast<std::size_t>(u(v, 0)); }
// With a period of 10 and more = 5 this gives 15.
std::size_t back(const CommandView& v, std::size_t more) { return sat_add(period(v), more); }
// A window of 14 rows ending at a new row needs the 13 before it. The max keeps a period of 0 at
// 0: without it the unsigned subtraction would wrap to the largest size.
std::size_t back_less_one(const CommandView& v) { return std::max<std::size_t>(period(v), 1) - 1; }

// The forms of the commands over bars of a few columns: `first` and `next`
// name their kernels' one-pass batch and continuation.
#define PELMO_FORM(name, cols, first, next)                                                               \
  compute::BatchState name##_first(const core::DataFrame& frame, const CommandView& v) {                   \
    [[maybe_unused]] auto in = read(frame, v, cols);                                                       \
    return first;                                                                                          \
  }                                                                                                        \
  Resumed name##_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,   \
                      std::size_t) {                                                                       \
    [[maybe_unused]] auto in = read(frame, v, cols);                                                       \
    return next;                                                                                           \
  }

// Works only inside the arguments of PELMO_FORM, where `in` names the local holding the columns
// just read; i is the place in that form's column list, not in the frame.
#define PELMO_IN(i) std::span<const double>(in[i])

// Both kernel calls are pasted into the generated bodies as text, so v, in, start and state mean
// the parameters and locals there. Commas are fine as long as they sit inside the call's
// parentheses; one outside them would split the macro argument.
PELMO_FORM(cci, HLC, mom::cci_with_state(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v)),
           mom::cci_resume(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v), start, state))
PELMO_FORM(imi, OC, mom::imi_with_state(PELMO_IN(0), PELMO_IN(1), period(v)),
           mom::imi_resume(PELMO_IN(0), PELMO_IN(1), period(v), start, state))
PELMO_FORM(willr, HLC, mom::willr_with_state(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v)),
           mom::willr_resume(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v), start, state))
PELMO_FORM(ultosc, HLC, mom::ultosc_with_state(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), u(v, 0), u(v, 1), u(v, 2)),
           mom::ultosc_resume(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), u(v, 0), u(v, 1), u(v, 2), start, state))
// Both inputs are read whichever line is asked for, as the batch reads them.
PELMO_FORM(aroon_up, HL, mom::aroon_up_with_state(PELMO_IN(0), period(v)),
           mom::aroon_up_resume(PELMO_IN(0), period(v), start, state))
PELMO_FORM(aroon_down, HL, mom::aroon_down_with_state(PELMO_IN(1), period(v)),
           mom::aroon_down_resume(PELMO_IN(1), period(v), start, state))
PELMO_FORM(aroonosc, HL, mom::aroonosc_with_state(PELMO_IN(0), PELMO_IN(1), period(v)),
           mom::aroonosc_resume(PELMO_IN(0), PELMO_IN(1), period(v), start, state))
PELMO_FORM(psy, C, ind::group_a::psy_with_state(PELMO_IN(0), period(v)),
           ind::group_a::psy_resume(PELMO_IN(0), period(v), start, state))
PELMO_FORM(cmf, HLCV,
           ind::group_a::cmf_with_state(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), PELMO_IN(3), period(v)),
           ind::group_a::cmf_resume(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), PELMO_IN(3), period(v), start, state))
PELMO_FORM(chop, HLC, ind::group_a::chop_with_state(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v)),
           ind::group_a::chop_resume(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v), start, state))
PELMO_FORM(emv, HLV, ind::group_a::emv_with_state(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v)),
           ind::group_a::emv_resume(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v), start, state))
PELMO_FORM(vortex, HLC,
           ind::group_b::vortex_with_state(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v), is(v.sub, "plus")),
           ind::group_b::vortex_resume(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v), is(v.sub, "plus"), start,
                                       state))
PELMO_FORM(brar_ar, OHL, ind::group_b::brar_ar_with_state(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v)),
           ind::group_b::brar_ar_resume(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v), start, state))
PELMO_FORM(brar_br, HLC, ind::group_b::brar_br_with_state(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v)),
           ind::group_b::brar_br_resume(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v), start, state))
PELMO_FORM(vr, CV, ind::group_b::vr_with_state(PELMO_IN(0), PELMO_IN(1), period(v)),
           ind::group_b::vr_resume(PELMO_IN(0), PELMO_IN(1), period(v), start, state))
PELMO_FORM(vigor, OHLC,
           ind::group_b::relative_vigor_with_state(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), PELMO_IN(3), period(v),
                                                   is(v.sub, "signal")),
           ind::group_b::relative_vigor_resume(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), PELMO_IN(3), period(v),
                                               is(v.sub, "signal"), start, state))
PELMO_FORM(wvad, OHLCV,
           ind::group_b::wvad_with_state(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), PELMO_IN(3), PELMO_IN(4), period(v)),
           ind::group_b::wvad_resume(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), PELMO_IN(3), PELMO_IN(4), period(v), start,
                                     state))
PELMO_FORM(rsv, HLC, ind::oscillators::rsv_with_state(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v)),
           ind::oscillators::rsv_resume(PELMO_IN(0), PELMO_IN(1), PELMO_IN(2), period(v), start, state))
PELMO_FORM(cog, C, ind::oscillators::cog_with_state(PELMO_IN(0), period(v)),
           ind::oscillators::cog_resume(PELMO_IN(0), period(v), start, state))
PELMO_FORM(change, C, ind::tools::change_with_state(PELMO_IN(0), period(v)),
           ind::tools::change_resume(PELMO_IN(0), period(v), start, state))

// The intraday intensity is a formula of each bar: an empty state, and the
// new rows alone.
compute::BatchState iii_first(const core::DataFrame& frame, const CommandView& v) {
  // The volume is the fourth column of HLCV, and the kernel takes the four in that same order.
  auto [h, l, c, vol] = read(frame, v, HLCV);
  // The state is present but holds no floats, which differs from having no state at all: iii_next
  // accepts exactly this empty one.
  return {ind::volume::iii(h, l, c, vol), core::RowVec<double>{}};
}

// Nothing is carried between calls, so the continuation is the batch formula run over the tail of
// each column.
Resumed iii_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l, c, vol] = read(frame, v, HLCV);
  const std::size_t len = c.size();
  // These checks come before any slicing: start > len would make len - start wrap, and a column
  // shorter than the close could not supply the rows. start == len passes and gives no values.
  if (!state.empty() || start > len || h.size() < len || l.size() < len || vol.size() < len) return std::nullopt;
  // Each column is cut to the same len - start rows, even one longer than the close. With 100
  // closes and start = 98, the formula sees rows 98 and 99 only.
  const auto rows = [&](Span x) { return x.subspan(start, len - start); };
  return compute::ResumeResult{ind::volume::iii(rows(h), rows(l), rows(c), rows(vol)), core::RowVec<double>{}};
}

#undef PELMO_IN
#undef PELMO_FORM

// Marks of runs: a row's mark reads its own run of n steps (increase) or n
// flags (repeat); the state counts the run ending at the last row (and
// keeps that row's value, which the next step is measured from), so a new
// row reads itself alone, however long the run it needs. The batch gives
// the marks as bools with the state, in one pass.
std::int32_t direction(const CommandView& v) { return static_cast<std::int32_t>(exec::arg_i64(v.args, 1)); }

// Marks and state come from one kernel call. The function is a template argument of both
// marks_first and marks_column, so the float batch and the bool column are formed from the same
// marks.
ind::tools::MarksState increase_marks(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  return ind::tools::increase_with_state(x, period(v), direction(v));
}

// Continues the run counted in the state over the rows from start on. Only those rows reach the
// kernel, so the step into the first of them depends on the value the state kept from the row
// before.
Resumed increase_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  // A state of another length is refused rather than read, and start is checked here because
  // subspan must not begin past the end.
  if (state.size() != ind::tools::kIncreaseStateLen || start > x.size()) return std::nullopt;
  // The caller's state is read-only, so the kernel advances this copy, which becomes the state
  // after the last row. The caller's own floats stay as they were.
  Vec next(state.begin(), state.end());
  auto values = ind::tools::increase_resume(x.span().subspan(start), period(v), direction(v), next);
  return compute::ResumeResult{std::move(values), std::move(next)};
}

// The flags of rows from.. of repeat's input.
core::RowVec<std::uint8_t> repeat_flags(const core::DataFrame& frame, const CommandView& v, std::size_t from) {
  // The input is an expression, not just a column name, so it has to be there before it can be
  // executed; a command without one throws instead of giving an empty result.
  if (v.inputs.empty()) throw PelmoError::value("a boolean series argument is required");
  // The expression runs over the whole frame even when only the last rows are wanted, so any part
  // of it that looks back still has its earlier rows. The cut to rows from `from` comes after.
  const core::Column flags = exec::execute(frame, v.inputs[0]);
  // A bool column is taken as it is; any other type must pass the numeric check before it is
  // turned into flags.
  if (!flags.get_if<core::BoolCol>()) exec::require_numeric(flags);
  return exec::as_bool(from == 0 ? flags : flags.slice(from, flags.len()));
}

// The batch takes the flags from row 0, where repeat_next asks for those from start on.
ind::tools::MarksState repeat_marks(const core::DataFrame& frame, const CommandView& v) {
  return ind::tools::repeat_with_state(repeat_flags(frame, v, 0), period(v));
}

// The length and start are checked before repeat_flags runs, so a refused state costs no
// evaluation of the input. The bound is the frame's height, as the flags do not exist yet.
Resumed repeat_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  if (state.size() != ind::tools::kRepeatStateLen || start > frame.height()) return std::nullopt;
  // As in increase_next, the kernel advances a copy and the caller's state is left alone.
  Vec next(state.begin(), state.end());
  auto values = ind::tools::repeat_resume(repeat_flags(frame, v, start), period(v), next);
  return compute::ResumeResult{std::move(values), std::move(next)};
}

// A batch of marks as a first read takes it (its bool column), and as
// floats.
template <ind::tools::MarksState (*Marks)(const core::DataFrame&, const CommandView&)>
initial_state::FirstRead marks_column(const core::DataFrame& frame, const CommandView& v) {
  // Marks is fixed at compile time, so each instantiation is a plain function whose address fits
  // in a Form.
  auto r = Marks(frame, v);
  return {core::Column::bool_(std::move(r.marks)), std::move(r.state)};
}

template <ind::tools::MarksState (*Marks)(const core::DataFrame&, const CommandView&)>
compute::BatchState marks_first(const core::DataFrame& frame, const CommandView& v) {
  auto r = Marks(frame, v);
  // Each mark is converted to a double here, the element type the values of a batch have;
  // marks_column moves the marks into its column instead.
  return {Vec(r.marks.begin(), r.marks.end()), std::move(r.state)};
}

}  // namespace

// Picks the form for a command: the floats its state holds, the rows before a new one its
// continuation reads, and its two kernels. An empty result means there is no form here, either
// because the name is unknown or because its variant is not one listed.
std::optional<Form> momentum_form(const CommandView& v) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  // layout, rows read back, the two kernels
#define PELMO_ENTRY(layout, reach, name) Form{layout, reach, &name##_first, &name##_next}
  // The case labels must be constants, so command_id is evaluated at compile time and two entries
  // for one command would not compile.
  switch (*id) {
    // A reach of period(v) is one row further than back_less_one: for a period of 14, 14 rows
    // before the new one instead of 13. Too small a reach would leave the continuation short of
    // rows.
    case command_id("mfi"): return PELMO_ENTRY(2, period(v), mfi);
    case command_id("cci"): return PELMO_ENTRY(2, back_less_one(v), cci);
    case command_id("imi"): return PELMO_ENTRY(2, back_less_one(v), imi);
    case command_id("willr"): return PELMO_ENTRY(5, back_less_one(v), willr);
    case command_id("ultosc"):
      // The three windows end at the same row, so the longest decides: periods of 7, 14 and 28
      // give 28, in whatever order they are passed.
      return PELMO_ENTRY(10, static_cast<std::size_t>(std::max({u(v, 0), u(v, 1), u(v, 2)})), ultosc);
    case command_id("aroon"):
      // Each line has its own kernels and a state of 3 floats, while aroonosc below, which needs
      // both the high and the low, keeps 5.
      if (is(v.sub, "up")) return PELMO_ENTRY(3, period(v), aroon_up);
      if (is(v.sub, "down")) return PELMO_ENTRY(3, period(v), aroon_down);
      return std::nullopt;
    case command_id("aroonosc"): return PELMO_ENTRY(5, period(v), aroonosc);
    case command_id("psy"): return PELMO_ENTRY(2, period(v), psy);
    case command_id("cmf"): return PELMO_ENTRY(2, back_less_one(v), cmf);
    case command_id("chop"): return PELMO_ENTRY(2, period(v), chop);
    case command_id("emv"): return PELMO_ENTRY(2, period(v), emv);
    case command_id("vortex"):
      // The kernels receive only whether the variant is "plus", so any other word would be
      // computed as the minus line. This check is what turns unknown variants away.
      if (!is(v.sub, "plus") && !is(v.sub, "minus")) return std::nullopt;
      return PELMO_ENTRY(2, period(v), vortex);
    case command_id("brar"):
      // The two variants differ in reach as well as in kernels: with a period of 26, "ar" reads 25
      // rows back and "br" 26.
      if (is(v.sub, "ar")) return PELMO_ENTRY(2, back_less_one(v), brar_ar);
      if (is(v.sub, "br")) return PELMO_ENTRY(2, period(v), brar_br);
      return std::nullopt;
    case command_id("vr"): return PELMO_ENTRY(2, period(v), vr);
    case command_id("relative_vigor"): return PELMO_ENTRY(2, back(v, is(v.sub, "signal") ? 5 : 2), vigor);
    case command_id("wvad"): return PELMO_ENTRY(2, back_less_one(v), wvad);
    // Zero floats and zero rows back match iii_next, which refuses a state that is not empty and
    // reads the new rows alone.
    case command_id("iii"): return PELMO_ENTRY(0, 0, iii);
    case command_id("rsv"): return PELMO_ENTRY(2, back_less_one(v), rsv);
    case command_id("cog"): return PELMO_ENTRY(2, back_less_one(v), cog);
    case command_id("change"): return PELMO_ENTRY(2, back_less_one(v), change);
    case command_id("increase"):
      // The reach is 0 because the state already holds the run and the last value. The last member
      // gives a first read its bool column directly, without passing through floats.
      return Form{ind::tools::kIncreaseStateLen, 0, &marks_first<&increase_marks>, &increase_next, true, false,
                  &marks_column<&increase_marks>};
    case command_id("repeat"):
      // The count of flags in the state replaces any rows read back, so this reach is 0 too,
      // however long the run asked for.
      return Form{ind::tools::kRepeatStateLen, 0, &marks_first<&repeat_marks>, &repeat_next, true, false,
                  &marks_column<&repeat_marks>};
    // A known command that has no entry above ends here, with the same empty result as an unknown
    // name.
    default: return std::nullopt;
  }
#undef PELMO_ENTRY
}

}  // namespace pelmo::directive::exec_resume
