#include "directive/exec_resume/resume.h"

#include <algorithm>
#include <cmath>

#include "compute/indicators/directional.h"
#include "compute/indicators/group_a.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/hilbert.h"
#include "compute/indicators/kdj.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/regression.h"
#include "compute/indicators/trend.h"
#include "compute/indicators/volume.h"
#include "compute/kernels.h"
#include "directive/detail.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace ind = compute::indicators;
namespace kern = compute::kernels;
using resume::Continued;
using Span = std::span<const double>;

// ---- row-wise commands ---------------------------------------------------------

// Rows start..len-1 of a row-wise command over whole inputs; nothing past the
// end. `row_value(i)` gives the value of row i.
template <class F>
Continued rows(std::size_t len, std::size_t start, F&& row_value) {
  const std::size_t from = std::min(start, len);
  Vec out(len - from);
  for (std::size_t i = from; i < len; ++i) out[i - from] = row_value(i);
  return {core::Column::f64(std::move(out)), Vec{}};
}

Continued row_wise_rows(const core::DataFrame& frame, const CommandView& v, RowWise kind, std::size_t start) {
  namespace tf = ind::transform;
  switch (kind) {
    case RowWise::Tr: {
      auto [h, l, c] = read(frame, v, HLC);
      return rows(c.size(), start, [&](std::size_t i) {
        return i == 0 ? kNaN : ind::volatility::true_range_at(h[i], l[i], c[i - 1]);
      });
    }
    case RowWise::Bop: {
      auto [o, h, l, c] = read(frame, v, OHLC);
      return rows(c.size(), start, [&](std::size_t i) { return ind::momentum::bop_at(o[i], h[i], l[i], c[i]); });
    }
    case RowWise::Avgprice: {
      auto [o, h, l, c] = read(frame, v, OHLC);
      return rows(c.size(), start, [&](std::size_t i) { return tf::avgprice_at(o[i], h[i], l[i], c[i]); });
    }
    case RowWise::Medprice: {
      auto [h, l] = read(frame, v, HL);
      return rows(h.size(), start, [&](std::size_t i) { return tf::medprice_at(h[i], l[i]); });
    }
    case RowWise::Typprice: {
      auto [h, l, c] = read(frame, v, HLC);
      return rows(c.size(), start, [&](std::size_t i) { return tf::typprice_at(h[i], l[i], c[i]); });
    }
    case RowWise::Wclprice: {
      auto [h, l, c] = read(frame, v, HLC);
      return rows(c.size(), start, [&](std::size_t i) { return tf::wclprice_at(h[i], l[i], c[i]); });
    }
    default: {
      auto [x] = read(frame, v, C);
      const std::uint64_t n = u(v, 0);
      return rows(x.size(), start, [&](std::size_t i) { return i < n ? kNaN : momentum_at(kind, x[i], x[i - n]); });
    }
  }
}

// ---- stateful commands ----------------------------------------------------------

std::optional<Continued> done(compute::ResumeResult r, std::size_t expect) {
  if (r.values.size() != expect) return std::nullopt;
  return Continued{core::Column::f64(std::move(r.values)), std::move(r.state)};
}
std::optional<Continued> done(std::optional<compute::ResumeResult> r, std::size_t expect) {
  if (!r) return std::nullopt;
  return done(std::move(*r), expect);
}

// The guard in front of every resume form: start 0, a start past the end and
// a state shorter than the layout give none (some forms would continue from
// nothing or answer NaN rows), start at the end gives no values and the state
// unchanged. `call(state)` runs the form.
template <class F>
std::optional<Continued> guarded(std::size_t len, std::size_t start, Span state, std::size_t need, F&& call) {
  if (start == 0 || start > len || state.size() < need) return std::nullopt;
  Vec st(state.begin(), state.end());
  if (start == len) return Continued{core::Column::f64(Vec{}), std::move(st)};
  return done(call(st), len - start);
}

// The cycle family (mama and the Hilbert lines) over its input `x`. Its
// filters step by the parity of the absolute row: rows cut from the front
// renumber the frame, and after an odd number of them each row is read as
// the bar one further on, so that every row keeps the parity it had when
// the state was taken.
std::optional<Continued> cycle_rows(const CommandView& v, Span x, Span state, std::size_t start, std::size_t rows_cut,
                                    std::size_t need) {
  namespace hil = ind::hilbert;
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  const auto& sub = v.sub;
  const std::size_t parity = rows_cut & 1U;
  return guarded(x.size(), start, state, need, [&](const Vec& s) -> std::optional<compute::ResumeResult> {
    switch (*id) {
      case command_id("mama"): return hil::mama_resume(x, is(sub, "fama"), start, s, f(v, 0), f(v, 1), parity);
      case command_id("ht_dcperiod"): return hil::ht_dcperiod_resume(x, start, s, parity);
      case command_id("ht_phasor"): return hil::ht_phasor_resume(x, is(sub, "quadrature"), start, s, parity);
      case command_id("ht_dcphase"): return hil::ht_dcphase_resume(x, start, s, parity);
      case command_id("ht_sine"): return hil::ht_sine_resume(x, is(sub, "leadsine"), start, s, parity);
      case command_id("ht_trendline"): return hil::ht_trendline_resume(x, start, s, parity);
      case command_id("ht_trendmode"): return hil::ht_trendmode_resume(x, start, s, parity);
      default: return std::nullopt;
    }
  });
}

}  // namespace

std::optional<Continued> continue_command(const core::DataFrame& frame, const CommandView& v, Span state,
                                          std::size_t start, std::size_t rows_cut) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  if (start > 0 && reads_plain_input(frame, v)) return continue_over_inputs(frame, v, state, start, rows_cut);
  exec::count_rows(frame.height() - std::min(start, frame.height()));
  if (const auto kind = row_wise(v.name)) return row_wise_rows(frame, v, *kind, start);
  if (const auto form = form_of(v)) {
    if (state.size() != form->layout || start > frame.height()) return std::nullopt;
    auto r = form->resume(frame, v, state, start, rows_cut);
    if (!r || r->values.size() != frame.height() - start) return std::nullopt;
    return Continued{form_column(*form, std::move(r->values)), std::move(r->state)};
  }
  if (is_composite(v.name)) return continue_composite(frame, v, state, start);
  const auto need = state_layout(v);
  if (!need) return std::nullopt;
  const auto& sub = v.sub;
  switch (*id) {
    case command_id("ma"): {
      auto [x] = read(frame, v, C);
      if (u(v, 1) == 7)
        return guarded(x.size(), start, state, *need, [&](const Vec& s) { return exec::mesa_resume(x, start, s); });
      return guarded(x.size(), start, state, *need,
                     [&](const Vec& s) { return kern::sma_resume(x, u(v, 0), start, s[0]); });
    }
    case command_id("vwma"): {
      auto [c, vol] = read(frame, v, CV);
      return guarded(c.size(), start, state, *need,
                     [&](const Vec& s) { return ind::ma::vwma_resume(c, vol, u(v, 0), start, s); });
    }
    case command_id("wma"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need,
                     [&](const Vec& s) { return ind::ma::wma_resume(x, u(v, 0), start, s); });
    }
    case command_id("trima"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need,
                     [&](const Vec& s) { return ind::cascade::trima_resume(x, u(v, 0), start, s); });
    }
    case command_id("stddev"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need, [&](const Vec& s) {
        return ind::statistic::stddev_resume(x, u(v, 0), f(v, 1), start, s);
      });
    }
    case command_id("linearreg"):
    case command_id("linearreg_slope"):
    case command_id("linearreg_intercept"):
    case command_id("linearreg_angle"):
    case command_id("tsf"): {
      auto [x] = read(frame, v, C);
      const auto what = line_output(v.name);
      if (!what) return std::nullopt;
      return guarded(x.size(), start, state, *need, [&](const Vec& s) {
        return ind::statistic::linreg_resume(x, u(v, 0), *what, start, s);
      });
    }
    case command_id("correl"):
    case command_id("beta"): {
      const exec::Series x = exec::series_f64(frame, v.inputs, 0, "close");
      const exec::Series y = exec::series_f64_required(frame, v.inputs);
      const bool beta = *id == command_id("beta");
      return guarded(x.size(), start, state, *need, [&](const Vec& s) {
        return beta ? ind::statistic::beta_resume(x, y, u(v, 0), start, s)
                    : ind::statistic::correl_resume(x, y, u(v, 0), start, s);
      });
    }
    case command_id("bbw"):
    case command_id("boll"): {
      auto [x] = read(frame, v, C);
      const double k = *id == command_id("bbw") ? 0.0 : f(v, 1);
      const int kind = *id == command_id("bbw") ? 0 : is(sub, "upper") ? 1 : 2;
      return guarded(x.size(), start, state, *need, [&](const Vec& s) {
        return kern::mean_std_resume_map(x, u(v, 0), start, s, [&](double mean, double sd) {
          if (kind == 0) return (sd * 4.0) / mean;
          return kind == 1 ? mean + sd * k : mean - sd * k;
        });
      });
    }
    case command_id("apo"):
    case command_id("ppo"): {
      // Each average continues from its own state; the difference is the
      // batch's, row by row.
      if (start == 0 || state.size() < *need) return std::nullopt;
      const auto part = [&](std::size_t at) -> std::optional<Span> {
        if (at >= state.size() || !(state[at] >= 0.0) || state[at] > static_cast<double>(state.size() - at - 1))
          return std::nullopt;
        return state.subspan(at + 1, static_cast<std::size_t>(state[at]));
      };
      const auto fs = part(0);
      if (!fs) return std::nullopt;
      const auto ss = part(1 + fs->size());
      if (!ss) return std::nullopt;
      const auto fast = continue_command(frame, typed_average(v, u(v, 0), u(v, 2)), *fs, start, rows_cut);
      const auto slow = continue_command(frame, typed_average(v, u(v, 1), u(v, 2)), *ss, start, rows_cut);
      if (!fast || !slow) return std::nullopt;
      const auto a = fast->values.get_if<core::F64Col>(), b = slow->values.get_if<core::F64Col>();
      if (!a || !b || a->values.size() != b->values.size()) return std::nullopt;
      const std::span<const double> fa = a->values.view(), sb = b->values.view();
      const bool apo = *id == command_id("apo");
      Vec out(fa.size());
      for (std::size_t i = 0; i < fa.size(); ++i) out[i] = apo ? fa[i] - sb[i] : (fa[i] - sb[i]) / sb[i] * 100.0;
      Vec next;
      for (const Vec* p : {&fast->state, &slow->state}) {
        next.push_back(static_cast<double>(p->size()));
        next.insert(next.end(), p->begin(), p->end());
      }
      return Continued{core::Column::f64(std::move(out)), std::move(next)};
    }
    case command_id("ema"):
    case command_id("keltner"): {
      if (*id == command_id("keltner") && sub) {
        auto [h, l, c] = read(frame, v, HLC);
        return guarded(c.size(), start, state, *need, [&](const Vec& s) {
          return ind::group_b::keltner_band_resume(c, h, l, f(v, 2), u(v, 0), u(v, 1), *sub == "upper", start, s);
        });
      }
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need,
                     [&](const Vec& s) { return ind::ma::ema_resume(x, u(v, 0), start, s); });
    }
    case command_id("smma"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need,
                     [&](const Vec& s) { return ind::ma::smma_resume(x, u(v, 0), start, s); });
    }
    case command_id("dema"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need,
                     [&](const Vec& s) { return ind::cascade::dema_resume(x, u(v, 0), start, s); });
    }
    case command_id("tema"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need,
                     [&](const Vec& s) { return ind::cascade::tema_resume(x, u(v, 0), start, s); });
    }
    case command_id("t3"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need,
                     [&](const Vec& s) { return ind::cascade::t3_resume(x, u(v, 0), f(v, 1), start, s); });
    }
    case command_id("trix"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need,
                     [&](const Vec& s) { return ind::momentum::trix_resume(x, u(v, 0), start, s); });
    }
    case command_id("kama"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need,
                     [&](const Vec& s) { return ind::kama::kama_resume(x, u(v, 0), start, s); });
    }
    case command_id("macd"):
    case command_id("macdfix"): {
      const bool fix = *id == command_id("macdfix");
      const std::size_t fast = fix ? 12 : u(v, 0), slow = fix ? 26 : u(v, 1);
      auto [x] = read(frame, v, C);
      if (!sub)
        return guarded(x.size(), start, state, *need,
                       [&](const Vec& s) { return ind::macd::macd_resume(x, fast, slow, start, s); });
      const std::size_t signal = fix ? u(v, 0) : u(v, 2);
      const bool hist = *sub == "histogram";
      return guarded(x.size(), start, state, *need, [&](const Vec& s) {
        return ind::macd::macd_signal_resume(x, fast, slow, signal, hist, start, s);
      });
    }
    case command_id("rsi"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need,
                     [&](const Vec& s) { return ind::oscillators::rsi_resume(x, u(v, 0), start, s); });
    }
    case command_id("cmo"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need,
                     [&](const Vec& s) { return ind::oscillators::cmo_resume(x, u(v, 0), start, s); });
    }
    case command_id("stochrsi"): {
      if (!is(sub, "k")) return continue_composite(frame, v, state, start);
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need, [&](const Vec& s) {
        return ind::oscillators::stochrsi_resume(x, u(v, 0), u(v, 1), false, 0, start, s);
      });
    }
    case command_id("kdj"): {
      auto [h, l, c] = read(frame, v, HLC);
      using ind::kdj::KdjLine;
      const bool k = is(sub, "k");
      const KdjLine line = k ? KdjLine::K : is(sub, "d") ? KdjLine::D : KdjLine::J;
      const std::size_t m2 = k ? 3 : u(v, 2);
      return guarded(c.size(), start, state, *need, [&](const Vec& s) {
        return ind::kdj::kdj_resume(h, l, c, u(v, 0), u(v, 1), m2, line, start, s);
      });
    }
    case command_id("atr"):
    case command_id("natr"): {
      auto [h, l, c] = read(frame, v, HLC);
      const bool natr = *id == command_id("natr");
      return guarded(c.size(), start, state, *need, [&](const Vec& s) {
        return natr ? ind::volatility::natr_resume(h, l, c, u(v, 0), start, s)
                    : ind::volatility::atr_resume(h, l, c, u(v, 0), start, s);
      });
    }
#define PELMO_DIRECTIONAL(cmd)                                                                        \
  case command_id(#cmd): {                                                                            \
    auto [h, l, c] = read(frame, v, HLC);                                                             \
    return guarded(c.size(), start, state, *need,                                                     \
                   [&](const Vec& s) { return ind::directional::cmd##_resume(h, l, c, u(v, 0), start, s); }); \
  }
      PELMO_DIRECTIONAL(dx)
      PELMO_DIRECTIONAL(adx)
      PELMO_DIRECTIONAL(adxr)
      PELMO_DIRECTIONAL(plus_di)
      PELMO_DIRECTIONAL(minus_di)
#undef PELMO_DIRECTIONAL
    case command_id("plus_dm"):
    case command_id("minus_dm"): {
      auto [h, l] = read(frame, v, HL);
      const bool plus = *id == command_id("plus_dm");
      return guarded(h.size(), start, state, *need, [&](const Vec& s) {
        return plus ? ind::directional::plus_dm_resume(h, l, u(v, 0), start, s)
                    : ind::directional::minus_dm_resume(h, l, u(v, 0), start, s);
      });
    }
    case command_id("sar"): {
      auto [h, l] = read(frame, v, HL);
      return guarded(h.size(), start, state, *need,
                     [&](const Vec& s) { return ind::sar::sar_resume(h, l, start, f(v, 0), f(v, 1), s); });
    }
    case command_id("sarext"): {
      auto [h, l] = read(frame, v, HL);
      // The start value is not a parameter of the continuation.
      const ind::sar::SarExtParams p{0.0, f(v, 1), f(v, 2), f(v, 3), f(v, 4), f(v, 5), f(v, 6), f(v, 7)};
      return guarded(h.size(), start, state, *need,
                     [&](const Vec& s) { return ind::sar::sarext_resume(h, l, start, p, s); });
    }
    case command_id("supertrend"): {
      auto [h, l, c] = read(frame, v, HLC);
      return guarded(c.size(), start, state, *need, [&](const Vec& s) {
        return ind::group_b::supertrend_resume(h, l, c, f(v, 1), u(v, 0), is(sub, "direction"), start, s);
      });
    }
    case command_id("efi"): {
      auto [c, vol] = read(frame, v, CV);
      return guarded(c.size(), start, state, *need,
                     [&](const Vec& s) { return ind::group_a::efi_resume(c, vol, u(v, 0), start, s); });
    }
    case command_id("pvt"): {
      auto [c, vol] = read(frame, v, CV);
      return guarded(c.size(), start, state, *need,
                     [&](const Vec& s) { return ind::group_a::pvt_resume(c, vol, start, s); });
    }
    case command_id("nvi"):
    case command_id("pvi"): {
      auto [c, vol] = read(frame, v, CV);
      const bool negative = *id == command_id("nvi");
      return guarded(c.size(), start, state, *need,
                     [&](const Vec& s) { return ind::group_a::volume_index_resume(c, vol, start, s, negative); });
    }
    case command_id("obv"): {
      auto [c, vol] = read(frame, v, CV);
      return guarded(c.size(), start, state, *need,
                     [&](const Vec& s) { return ind::volume::obv_resume(c, vol, start, s); });
    }
    case command_id("ad"): {
      auto [h, l, c, vol] = read(frame, v, HLCV);
      return guarded(c.size(), start, state, *need,
                     [&](const Vec& s) { return ind::volume::ad_resume(h, l, c, vol, start, s); });
    }
    case command_id("adosc"): {
      auto [h, l, c, vol] = read(frame, v, HLCV);
      return guarded(c.size(), start, state, *need, [&](const Vec& s) {
        return ind::volume::adosc_resume(h, l, c, vol, u(v, 0), u(v, 1), start, s);
      });
    }
    case command_id("tsi"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), start, state, *need,
                     [&](const Vec& s) { return ind::group_a::tsi_resume(x, u(v, 0), u(v, 1), start, s); });
    }
    case command_id("mass_index"): {
      auto [h, l] = read(frame, v, HL);
      return guarded(h.size(), start, state, *need,
                     [&](const Vec& s) { return ind::group_a::mass_index_resume(h, l, u(v, 0), start, s); });
    }
    case command_id("asi"): {
      auto [o, h, l, c] = read(frame, v, OHLC);
      return guarded(c.size(), start, state, *need,
                     [&](const Vec& s) { return ind::group_b::asi_resume(o, h, l, c, f(v, 0), start, s); });
    }
    case command_id("wad"): {
      auto [h, l, c] = read(frame, v, HLC);
      return guarded(c.size(), start, state, *need,
                     [&](const Vec& s) { return ind::group_b::wad_resume(h, l, c, start, s); });
    }
    case command_id("maxindex"):
    case command_id("minindex"):
    case command_id("minmaxindex"): {
      auto [x] = read(frame, v, C);
      const bool max = *id == command_id("maxindex") || is(sub, "max");
      return guarded(x.size(), start, state, *need, [&](const Vec& s) {
        return max ? ind::math_ops::maxindex_resume(x, u(v, 0), start, rows_cut, s)
                   : ind::math_ops::minindex_resume(x, u(v, 0), start, rows_cut, s);
      });
    }
    case command_id("mama"):
    case command_id("ht_dcperiod"):
    case command_id("ht_phasor"):
    case command_id("ht_dcphase"):
    case command_id("ht_sine"):
    case command_id("ht_trendline"):
    case command_id("ht_trendmode"): {
      auto [x] = read(frame, v, C);
      return cycle_rows(v, x, state, start, rows_cut, *need);
    }
    default: return std::nullopt;
  }
}

bool is_cycle(std::string_view name) noexcept {
  return name == "mama" || name == "ht_dcperiod" || name == "ht_phasor" || name == "ht_dcphase" ||
         name == "ht_sine" || name == "ht_trendline" || name == "ht_trendmode";
}

std::optional<double> cycle_step(const CommandView& v, Span x, std::size_t row, std::size_t rows_cut,
                                 std::span<double> state) {
  if (row >= x.size()) return std::nullopt;
  return none_on_error([&]() -> std::optional<double> {
    const auto need = state_layout(v);
    if (!need) return std::nullopt;
    const auto r = cycle_rows(v, x.first(row + 1), state, row, rows_cut, *need);
    if (!r || r->state.size() != state.size()) return std::nullopt;
    const auto* values = r->values.get_if<core::F64Col>();
    if (values == nullptr || values->values.size() != 1) return std::nullopt;
    std::copy(r->state.begin(), r->state.end(), state.begin());
    return values->values.view()[0];
  });
}

}  // namespace pelmo::directive::exec_resume

namespace pelmo::directive::resume {

using exec_resume::none_on_error;

std::optional<Continued> execute_resume(const core::DataFrame& frame, const Node& node,
                                        std::span<const double> state, std::size_t start, std::size_t rows_cut) {
  return none_on_error([&]() -> std::optional<Continued> {
    const auto v = as_command(node);
    if (!v || exec_resume::walks(frame, node))
      return exec_resume::continue_expression(frame, node, state, start, rows_cut);
    return exec_resume::continue_command(frame, *v, state, start, rows_cut);
  });
}

}  // namespace pelmo::directive::resume
