// State forms of the recursive averages and oscillators.

#include "compute/indicators/directional.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/momentum.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/trend.h"
#include "compute/indicators/volatility.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace ind = compute::indicators;
using Span = std::span<const double>;
using Resumed = std::optional<compute::ResumeResult>;

// ---- oscillators, volatility, directional movement, SAR ----------------------

// RSI and CMO over their input.
template <bool Cmo>
compute::BatchState moves_first(const core::DataFrame& frame, const CommandView& v) {
  namespace osc = ind::oscillators;
  auto [x] = read(frame, v, C);
  // Both kernels are named in a plain conditional, so both calls must compile for either value of
  // Cmo.
  return Cmo ? osc::cmo_with_full_state(x, u(v, 0)) : osc::rsi_with_full_state(x, u(v, 0));
}

// The last size stays unnamed because nothing here reads it; it is kept so that the function fits
// the same slot of Form as the other continuations. The argument is read from v again and must be
// the one the state was formed with.
template <bool Cmo>
Resumed moves_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  namespace osc = ind::oscillators;
  auto [x] = read(frame, v, C);
  return Cmo ? osc::cmo_resume_full(x, u(v, 0), start, state) : osc::rsi_resume_full(x, u(v, 0), start, state);
}

// atr and natr run through one kernel that takes Natr as a flag, so both declare the same layout
// in recursions_form, and atr_next must pass the same flag.
template <bool Natr>
compute::BatchState atr_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c] = read(frame, v, HLC);
  return ind::volatility::atr_with_full_state(h, l, c, u(v, 0), Natr);
}

template <bool Natr>
Resumed atr_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l, c] = read(frame, v, HLC);
  return ind::volatility::atr_resume_full(h, l, c, u(v, 0), Natr, start, state);
}

// The directional lines: the movements read high and low, the others close
// too.
template <ind::directional::Line L>
compute::BatchState dir_first(const core::DataFrame& frame, const CommandView& v) {
  // The comparison leans on the order in which Line declares its values: a line that needs close
  // must come after MinusDm, or it would be given an empty one. dir_next has to split in the same
  // way, so that a state continues over the columns it was formed from.
  if constexpr (L <= ind::directional::Line::MinusDm) {
    auto [h, l] = read(frame, v, HL);
    return ind::directional::with_full_state(L, h, l, {}, u(v, 0));
  } else {
    auto [h, l, c] = read(frame, v, HLC);
    return ind::directional::with_full_state(L, h, l, c, u(v, 0));
  }
}

template <ind::directional::Line L>
Resumed dir_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  if constexpr (L <= ind::directional::Line::MinusDm) {
    auto [h, l] = read(frame, v, HL);
    return ind::directional::resume_full(L, h, l, {}, u(v, 0), start, state);
  } else {
    auto [h, l, c] = read(frame, v, HLC);
    return ind::directional::resume_full(L, h, l, c, u(v, 0), start, state);
  }
}

// Layout and reach are asked of the indicator instead of being written out in recursions_form,
// because they are worked out per line, the reach from argument 0 as well. L is bound into both
// function pointers, so the form needs no field for it.
template <ind::directional::Line L>
Form dir_form(const CommandView& v) {
  const auto n = static_cast<std::size_t>(u(v, 0));
  return Form{ind::directional::full_state_len(L), ind::directional::full_reach(L, n), &dir_first<L>, &dir_next<L>};
}

compute::BatchState sar_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l] = read(frame, v, HL);
  return ind::sar::sar_with_full_state(h, l, f(v, 0), f(v, 1));
}

Resumed sar_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l] = read(frame, v, HL);
  return ind::sar::sar_resume_full(h, l, f(v, 0), f(v, 1), start, state);
}

// The braces fill SarExtParams by position, so its fields must follow the order of the command's
// eight arguments. Building it in one place keeps sarext_first and sarext_next on the same
// settings.
ind::sar::SarExtParams sarext_params(const CommandView& v) {
  return {f(v, 0), f(v, 1), f(v, 2), f(v, 3), f(v, 4), f(v, 5), f(v, 6), f(v, 7)};
}

compute::BatchState sarext_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l] = read(frame, v, HL);
  return ind::sar::sarext_with_full_state(h, l, sarext_params(v));
}

Resumed sarext_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,
                    std::size_t) {
  auto [h, l] = read(frame, v, HL);
  return ind::sar::sarext_resume_full(h, l, sarext_params(v), start, state);
}

compute::BatchState supertrend_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c] = read(frame, v, HLC);
  // The kernel takes argument 1 as a float ahead of argument 0 as a whole number, the reverse of
  // the command's order. supertrend_next must pass the same flag for "direction".
  return ind::group_b::supertrend_with_full_state(h, l, c, f(v, 1), u(v, 0), is(v.sub, "direction"));
}

Resumed supertrend_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,
                        std::size_t) {
  auto [h, l, c] = read(frame, v, HLC);
  return ind::group_b::supertrend_resume_full(h, l, c, f(v, 1), u(v, 0), is(v.sub, "direction"), start, state);
}

// ---- the recursive averages, MACD, TRIX and the Keltner channel -------------------

using compute::kernels::kSeededLen;
using Next = std::optional<compute::ResumeResult>;

// ---- recursions of one input and a period ---------------------------------------

// ema (keltner's line too), smma, dema, tema, t3, trix and kama over their
// input (the close by default), each from its state after any row.
enum class Over : std::uint8_t { Ema, Smma, Dema, Tema, T3, Trix, Kama };

// Each instantiation returns through the one line its K selects. There is no fallback after the
// last test, so a new value of Over needs a line here and in over_next, or the function would run
// off its end without a result.
template <Over K>
compute::BatchState over_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  const std::size_t p = u(v, 0);
  if constexpr (K == Over::Ema) return ind::ma::ema_with_state(x, p);
  if constexpr (K == Over::Smma) return ind::ma::smma_with_state(x, p);
  if constexpr (K == Over::Dema) return ind::cascade::dema_with_state(x, p);
  if constexpr (K == Over::Tema) return ind::cascade::tema_with_state(x, p);
  // t3 is the one recursion here that reads a second argument. For a typed "ma" of type 8 it is
  // the 0.7 set by typed_average_form.
  if constexpr (K == Over::T3) return ind::cascade::t3_with_state(x, p, f(v, 1));
  if constexpr (K == Over::Trix) return ind::momentum::trix_with_state(x, p);
  if constexpr (K == Over::Kama) return ind::kama::kama_with_state(x, p);
}

template <Over K>
Next over_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  const std::size_t p = u(v, 0);
  if constexpr (K == Over::Ema) return ind::ma::ema_continue(x, p, start, state);
  if constexpr (K == Over::Smma) return ind::ma::smma_continue(x, p, start, state);
  if constexpr (K == Over::Dema) return ind::cascade::dema_resume(x, p, start, state);
  if constexpr (K == Over::Tema) return ind::cascade::tema_resume(x, p, start, state);
  if constexpr (K == Over::T3) return ind::cascade::t3_resume(x, p, f(v, 1), start, state);
  if constexpr (K == Over::Trix) return ind::momentum::trix_resume(x, p, start, state);
  if constexpr (K == Over::Kama) return ind::kama::kama_resume(x, p, start, state);
}

template <Over K>
Form over(std::size_t layout, std::size_t reach) {
  return Form{layout, reach, &over_first<K>, &over_next<K>};
}

// ---- macd and macdfix -------------------------------------------------------------

// The line, or its signal line, or the histogram (macdfix: periods 12 and
// 26, its argument the signal's).
struct Macd {
  std::size_t fast, slow, signal;
  bool histogram;
};

Macd macd_of(const CommandView& v) {
  const bool fix = v.name == "macdfix";
  const bool line = !v.sub;
  // For macdfix with argument 0 at 9 and the sub "signal" this gives 12, 26, 9 and no histogram,
  // the same as macd with 12, 26 and 9. Without a sub the signal is 0 and its argument is not
  // looked up, because line is tested first.
  return Macd{fix ? 12 : u(v, 0), fix ? 26 : u(v, 1), line ? 0 : fix ? u(v, 0) : u(v, 2), is(v.sub, "histogram")};
}

compute::BatchState macd_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  const Macd m = macd_of(v);
  // The line alone needs two averages in its state, the signal and the histogram a third.
  // recursions_form therefore declares 2 * kSeededLen without a sub and 3 * kSeededLen with one,
  // and must split on the same test.
  if (!v.sub) return ind::macd::macd_with_state(x, m.fast, m.slow);
  return ind::macd::macd_signal_with_state(x, m.fast, m.slow, m.signal, m.histogram);
}

Next macd_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  const Macd m = macd_of(v);
  if (!v.sub) return ind::macd::macd_resume(x, m.fast, m.slow, start, state);
  return ind::macd::macd_signal_resume(x, m.fast, m.slow, m.signal, m.histogram, start, state);
}

// ---- keltner's bands -----------------------------------------------------------------

compute::BatchState band_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c] = read(frame, v, HLC);
  // The kernel wants close first and then high and low, while read hands them out as high, low,
  // close. band_next has to keep this order too.
  return ind::group_b::keltner_band_with_state(c, h, l, f(v, 2), u(v, 0), u(v, 1), is(v.sub, "upper"));
}

Next band_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l, c] = read(frame, v, HLC);
  return ind::group_b::keltner_band_resume(c, h, l, f(v, 2), u(v, 0), u(v, 1), is(v.sub, "upper"), start, state);
}

}  // namespace

// Gives a command the length of its state, the rows read back before the first new one, the batch
// pass and the continuation. The length must equal that of the state the two functions exchange.
// The result is none when the name is no known command or has no case here.
std::optional<Form> recursions_form(const CommandView& v) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  using Line = ind::directional::Line;
  switch (*id) {
    // Oscillators, volatility, directional movement, SAR
    case command_id("rsi"): return Form{3, 1, &moves_first<false>, &moves_next<false>};
    // A reach of 1 lets the continuation see the row before the first new one, from which the
    // first change of the input is formed.
    case command_id("cmo"): return Form{3, 1, &moves_first<true>, &moves_next<true>};
    case command_id("atr"): return Form{2, 1, &atr_first<false>, &atr_next<false>};
    case command_id("natr"): return Form{2, 1, &atr_first<true>, &atr_next<true>};
    case command_id("plus_dm"): return dir_form<Line::PlusDm>(v);
    case command_id("minus_dm"): return dir_form<Line::MinusDm>(v);
    case command_id("plus_di"): return dir_form<Line::PlusDi>(v);
    case command_id("minus_di"): return dir_form<Line::MinusDi>(v);
    case command_id("dx"): return dir_form<Line::Dx>(v);
    case command_id("adx"): return dir_form<Line::Adx>(v);
    case command_id("adxr"): return dir_form<Line::Adxr>(v);
    // With a reach of 0 the state alone has to carry all that the continuation needs from earlier
    // rows.
    case command_id("sar"): return Form{7, 0, &sar_first, &sar_next};
    case command_id("sarext"): return Form{8, 0, &sarext_first, &sarext_next};
    case command_id("supertrend"): return Form{6, 1, &supertrend_first, &supertrend_next};
    // The recursive averages (ma of types 1, 3, 4, 6 and 8 is viewed as
    // these), MACD, TRIX and the Keltner channel: the state of each seeded
    // recursion after any row, from the first.
    case command_id("ema"): return over<Over::Ema>(kSeededLen, 0);
    case command_id("smma"): return over<Over::Smma>(kSeededLen, 0);
    case command_id("dema"): return over<Over::Dema>(2 * kSeededLen, 0);
    case command_id("tema"): return over<Over::Tema>(3 * kSeededLen, 0);
    // t3 chains six averages, each with a seeded state of its own, as dema chains two and tema
    // three.
    case command_id("t3"): return over<Over::T3>(6 * kSeededLen, 0);
    case command_id("trix"): return over<Over::Trix>(ind::momentum::kTrixStateLen, 0);
    // kama compares its input with the value one period earlier, so the reach follows the period:
    // argument 0 of 10 gives a reach of 10.
    case command_id("kama"): return over<Over::Kama>(ind::kama::kStateLen, static_cast<std::size_t>(u(v, 0)));
    case command_id("macd"):
    case command_id("macdfix"):
      if (!v.sub) return Form{2 * kSeededLen, 0, &macd_first, &macd_next};
      if (is(v.sub, "signal") || is(v.sub, "histogram")) return Form{3 * kSeededLen, 0, &macd_first, &macd_next};
      return std::nullopt;
    case command_id("keltner"):
      // Without a sub the column is an ema over argument 0, and over_first and over_next read no
      // other argument.
      if (!v.sub) return over<Over::Ema>(kSeededLen, 0);
      return Form{ind::group_b::kKeltnerStateLen, 1, &band_first, &band_next};
    default: return std::nullopt;
  }
}

}  // namespace pelmo::directive::exec_resume
