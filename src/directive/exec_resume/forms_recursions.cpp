// State forms of the recursive averages and oscillators.

#include "compute/indicators/group_b.h"
#include "compute/indicators/momentum.h"
#include "compute/indicators/trend.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace ind = compute::indicators;
using compute::kernels::kSeededLen;
using Span = std::span<const double>;
using Next = std::optional<compute::ResumeResult>;

// ---- recursions of one input and a period ---------------------------------------

// ema (keltner's line too), smma, dema, tema, t3, trix and kama over their
// input (the close by default), each from its state after any row.
enum class Over : std::uint8_t { Ema, Smma, Dema, Tema, T3, Trix, Kama };

template <Over K>
compute::BatchState over_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  const std::size_t p = u(v, 0);
  if constexpr (K == Over::Ema) return ind::ma::ema_with_state(x, p);
  if constexpr (K == Over::Smma) return ind::ma::smma_with_state(x, p);
  if constexpr (K == Over::Dema) return ind::cascade::dema_with_state(x, p);
  if constexpr (K == Over::Tema) return ind::cascade::tema_with_state(x, p);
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
  return Macd{fix ? 12 : u(v, 0), fix ? 26 : u(v, 1), line ? 0 : fix ? u(v, 0) : u(v, 2), is(v.sub, "histogram")};
}

compute::BatchState macd_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  const Macd m = macd_of(v);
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
  return ind::group_b::keltner_band_with_state(c, h, l, f(v, 2), u(v, 0), u(v, 1), is(v.sub, "upper"));
}

Next band_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l, c] = read(frame, v, HLC);
  return ind::group_b::keltner_band_resume(c, h, l, f(v, 2), u(v, 0), u(v, 1), is(v.sub, "upper"), start, state);
}

}  // namespace

std::optional<Form> recursions_form(const CommandView& v) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  switch (*id) {
    // The recursive averages (ma of types 1, 3, 4, 6 and 8 is viewed as
    // these), MACD, TRIX and the Keltner channel: the state of each seeded
    // recursion after any row, from the first.
    case command_id("ema"): return over<Over::Ema>(kSeededLen, 0);
    case command_id("smma"): return over<Over::Smma>(kSeededLen, 0);
    case command_id("dema"): return over<Over::Dema>(2 * kSeededLen, 0);
    case command_id("tema"): return over<Over::Tema>(3 * kSeededLen, 0);
    case command_id("t3"): return over<Over::T3>(6 * kSeededLen, 0);
    case command_id("trix"): return over<Over::Trix>(ind::momentum::kTrixStateLen, 0);
    case command_id("kama"): return over<Over::Kama>(ind::kama::kStateLen, static_cast<std::size_t>(u(v, 0)));
    case command_id("macd"):
    case command_id("macdfix"):
      if (!v.sub) return Form{2 * kSeededLen, 0, &macd_first, &macd_next};
      if (is(v.sub, "signal") || is(v.sub, "histogram")) return Form{3 * kSeededLen, 0, &macd_first, &macd_next};
      return std::nullopt;
    case command_id("keltner"):
      if (!v.sub) return over<Over::Ema>(kSeededLen, 0);
      return Form{ind::group_b::kKeltnerStateLen, 1, &band_first, &band_next};
    default: return std::nullopt;
  }
}

}  // namespace pelmo::directive::exec_resume
