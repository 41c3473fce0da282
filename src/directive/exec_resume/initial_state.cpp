#include "directive/exec_resume/initial_state.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "compute/indicators/directional.h"
#include "compute/kernels.h"
#include "compute/indicators/group_a.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/hilbert.h"
#include "compute/indicators/kdj.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/regression.h"
#include "compute/indicators/trend.h"
#include "compute/indicators/volume.h"
#include "directive/bind.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive {

using exec_resume::none_on_error;

namespace {

// A typed average that has a command of its own continues as that command,
// whose batch it equals bit for bit: type 1 is ema, 2 wma, 3 dema, 4 tema,
// 5 trima, 6 kama and 8 t3 with volume factor 0.7. Any other view is
// returned as it is.
CommandView typed_average_form(CommandView v) {
  if (v.name != "ma" || v.args.size() < 2) return v;
  const auto* type = std::get_if<std::uint64_t>(&v.args[1]);
  if (!type) return v;
  std::string_view name;
  switch (*type) {
    case 1: name = "ema"; break;
    case 2: name = "wma"; break;
    case 3: name = "dema"; break;
    case 4: name = "tema"; break;
    case 5: name = "trima"; break;
    case 6: name = "kama"; break;
    case 8: name = "t3"; break;
    default: return v;
  }
  auto owned = std::make_shared<Command>();
  owned->name = std::string(name);
  owned->args.push_back(v.args[0]);
  if (*type == 8) owned->args.emplace_back(0.7);
  CommandView out;
  out.name = owned->name;
  out.args = owned->args;
  out.inputs = v.inputs;
  out.owned = std::move(owned);
  return out;
}

}  // namespace

namespace exec_resume {

CommandView typed_average(const CommandView& v, std::uint64_t period, std::uint64_t type) {
  auto owned = std::make_shared<Command>();
  owned->name = "ma";
  owned->args = {ArgValue(period), ArgValue(type)};
  CommandView out;
  out.name = owned->name;
  out.args = owned->args;
  out.inputs = v.inputs;
  out.owned = std::move(owned);
  return typed_average_form(std::move(out));
}

}  // namespace exec_resume

std::optional<CommandView> as_command(const Node& node) {
  if (const auto* c = std::get_if<Command>(&node)) {
    CommandView v;
    v.name = c->name;
    v.args = c->args;
    if (c->sub) v.sub = *c->sub;
    v.inputs = c->inputs;
    return typed_average_form(v);
  }
  const auto* n = std::get_if<Name>(&node);
  if (!n || n->text.empty()) return std::nullopt;
  return none_on_error([&]() -> std::optional<CommandView> {
    auto owned = std::make_shared<const Command>(bind::bind_command(n->text, std::nullopt, {}, {}));
    CommandView v;
    v.name = owned->name;
    v.args = owned->args;
    if (owned->sub) v.sub = *owned->sub;
    v.owned = std::move(owned);
    return v;
  });
}

}  // namespace pelmo::directive

namespace pelmo::directive::exec_resume {

namespace {

struct RowWiseName {
  std::string_view name;
  RowWise kind;
};
constexpr RowWiseName kRowWise[] = {
    {"tr", RowWise::Tr},
    {"bop", RowWise::Bop},
    {"mom", RowWise::Mom},
    {"roc", RowWise::Roc},
    {"rocp", RowWise::Rocp},
    {"rocr", RowWise::Rocr},
    {"rocr100", RowWise::Rocr100},
    {"avgprice", RowWise::Avgprice},
    {"medprice", RowWise::Medprice},
    {"typprice", RowWise::Typprice},
    {"wclprice", RowWise::Wclprice},
};

}  // namespace

std::optional<RowWise> row_wise(std::string_view name) noexcept {
  for (const auto& r : kRowWise)
    if (r.name == name) return r.kind;
  return std::nullopt;
}

bool is_row_wise(std::string_view name) noexcept { return row_wise(name).has_value(); }

std::optional<std::size_t> state_layout(const CommandView& v) {
  namespace hil = compute::indicators::hilbert;
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  if (const auto form = form_of(v)) return form->layout;
  if (is_composite(v.name)) return composite_layout(v);
  const auto& sub = v.sub;
  switch (*id) {
    case command_id("ma"):
      // The simple average's phase and the MESA average's recursion; the
      // other windowed types have none (the recursive ones are viewed as
      // their own commands).
      if (u(v, 1) == 7) return exec::kMesaStateLen;
      if (u(v, 1) != 0) return std::nullopt;
      return 1;
    case command_id("vwma"):
    case command_id("wma"):
      // Its phase, or the mark of a missing value that has ended it.
      return 1;
    case command_id("trima"):
      // The phases of its inner and its outer sums, or the marks.
      return 2;
    case command_id("stddev"):
    case command_id("bbw"):
      return 1;
    // The phase of the next row within the windows' blocks, or NaN once a
    // missing value has ended the series.
    case command_id("linearreg"):
    case command_id("linearreg_slope"):
    case command_id("linearreg_intercept"):
    case command_id("linearreg_angle"):
    case command_id("tsf"):
    case command_id("correl"):
    case command_id("beta"):
      return 1;
    case command_id("boll"):
      if (is(sub, "upper") || is(sub, "lower")) return 1;
      return std::nullopt;
    case command_id("apo"):
    case command_id("ppo"): {
      // The fast and the slow average, each after its length.
      const auto fast = state_layout(typed_average(v, u(v, 0), u(v, 2)));
      const auto slow = state_layout(typed_average(v, u(v, 1), u(v, 2)));
      if (!fast || !slow) return std::nullopt;
      return sat_add(2, sat_add(*fast, *slow));
    }
    case command_id("ema"):
    case command_id("smma"):
    case command_id("atr"):
    case command_id("natr"):
    case command_id("plus_dm"):
    case command_id("minus_dm"):
    case command_id("ad"):
      return 1;
    case command_id("dema"):
    case command_id("kama"):
    case command_id("rsi"):
    case command_id("cmo"):
    case command_id("plus_di"):
    case command_id("minus_di"):
    case command_id("efi"):
    case command_id("pvt"):
    case command_id("obv"):
    case command_id("wad"):
    case command_id("maxindex"):
    case command_id("minindex"):
      return 2;
    case command_id("tema"):
    case command_id("trix"):
    case command_id("dx"):
    case command_id("nvi"):
    case command_id("pvi"):
    case command_id("adosc"):
    case command_id("asi"):
      return 3;
    case command_id("adx"): return 4;
    case command_id("tsi"):
    case command_id("supertrend"):
      return 5;
    case command_id("t3"):
    case command_id("sar"):
      return 6;
    case command_id("sarext"): return 7;
    case command_id("adxr"):
    case command_id("mass_index"):
      return sat_add(3, u(v, 0));
    case command_id("macd"):
    case command_id("macdfix"):
      if (!sub) return 2;
      if (*sub == "signal" || *sub == "histogram") return 3;
      return std::nullopt;
    case command_id("keltner"): return sub ? 2 : 1;
    case command_id("kdj"):
      if (is(sub, "k")) return 1;
      if (is(sub, "d") || is(sub, "j")) return 2;
      return std::nullopt;
    case command_id("stochrsi"):
      // The %K: the RSI averages and its window of RSI values.
      if (is(sub, "k")) return sat_add(2, std::max<std::uint64_t>(u(v, 1), 1) - 1);
      return composite_layout(v);
    case command_id("minmaxindex"):
      if (is(sub, "max") || is(sub, "min")) return 2;
      return std::nullopt;
    case command_id("mama"): return hil::kMamaStateLen;
    case command_id("ht_dcperiod"):
    case command_id("ht_phasor"):
      return hil::engine::kCoreStateLen;
    case command_id("ht_dcphase"):
    case command_id("ht_sine"):
      return hil::kPhaseStateLen;
    case command_id("ht_trendline"): return hil::kTrendlineStateLen;
    case command_id("ht_trendmode"): return hil::kTrendmodeStateLen;
    default: return std::nullopt;
  }
}

namespace ind = compute::indicators;
using OptVec = std::optional<Vec>;

OptVec derive(const core::DataFrame& frame, const CommandView& v) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  if (is_row_wise(v.name)) return Vec{};
  if (const auto form = form_of(v)) {
    exec::count_rows(frame.height());
    return std::move(form->with_state(frame, v).state);
  }
  // Commands outside the layouts, and sub-commands they do not accept.
  if (!state_layout(v)) return std::nullopt;
  exec::count_rows(frame.height());
  if (is_composite(v.name)) return derive_composite(frame, v);
  const auto& sub = v.sub;
  switch (*id) {
    case command_id("ma"): {
      auto [x] = read(frame, v, C);
      if (u(v, 1) == 7) return exec::mesa_final_state(x);
      const auto phase = compute::kernels::sma_final_phase(x, u(v, 0));
      if (!phase) return std::nullopt;
      return Vec{*phase};
    }
    case command_id("vwma"): {
      auto [c, vol] = read(frame, v, CV);
      return ind::ma::vwma_final_state(c, vol, u(v, 0));
    }
    case command_id("wma"): {
      auto [x] = read(frame, v, C);
      return ind::ma::wma_final_state(x, u(v, 0));
    }
    case command_id("trima"): {
      auto [x] = read(frame, v, C);
      return ind::cascade::trima_final_state(x, u(v, 0));
    }
    case command_id("stddev"): {
      auto [x] = read(frame, v, C);
      return ind::statistic::stddev_final_state(x, u(v, 0));
    }
    case command_id("linearreg"):
    case command_id("linearreg_slope"):
    case command_id("linearreg_intercept"):
    case command_id("linearreg_angle"):
    case command_id("tsf"): {
      auto [x] = read(frame, v, C);
      return ind::statistic::linreg_final_state(x, u(v, 0));
    }
    case command_id("correl"):
    case command_id("beta"): {
      const exec::Series x = exec::series_f64(frame, v.inputs, 0, "close");
      const exec::Series y = exec::series_f64_required(frame, v.inputs);
      if (*id == command_id("beta")) return ind::statistic::beta_final_state(x, y, u(v, 0));
      return ind::statistic::correl_final_state(x, y, u(v, 0));
    }
    case command_id("bbw"):
    case command_id("boll"): {
      auto [x] = read(frame, v, C);
      return compute::kernels::mean_std_final_state(x, u(v, 0));
    }
    case command_id("apo"):
    case command_id("ppo"): {
      const auto fast = derive(frame, typed_average(v, u(v, 0), u(v, 2)));
      const auto slow = derive(frame, typed_average(v, u(v, 1), u(v, 2)));
      if (!fast || !slow) return std::nullopt;
      Vec out;
      out.reserve(2 + fast->size() + slow->size());
      for (const Vec* part : {&*fast, &*slow}) {
        out.push_back(static_cast<double>(part->size()));
        out.insert(out.end(), part->begin(), part->end());
      }
      return out;
    }
    case command_id("ema"): {
      auto [x] = read(frame, v, C);
      return ind::ma::ema_final_state(x, u(v, 0));
    }
    case command_id("keltner"): {
      if (!sub) {
        auto [x] = read(frame, v, C);
        return ind::ma::ema_final_state(x, u(v, 0));
      }
      auto [h, l, c] = read(frame, v, HLC);
      return ind::group_b::keltner_band_final_state(c, h, l, u(v, 0), u(v, 1));
    }
    case command_id("smma"): {
      auto [x] = read(frame, v, C);
      return ind::ma::smma_final_state(x, u(v, 0));
    }
    case command_id("dema"): {
      auto [x] = read(frame, v, C);
      return ind::cascade::dema_final_state(x, u(v, 0));
    }
    case command_id("tema"): {
      // The cascade's own seeding: it differs from TRIX's where a value is
      // missing while the stages seed.
      auto [x] = read(frame, v, C);
      return ind::cascade::tema_final_state(x, u(v, 0));
    }
    case command_id("trix"): {
      auto [x] = read(frame, v, C);
      return ind::momentum::trix_final_state(x, u(v, 0));
    }
    case command_id("t3"): {
      auto [x] = read(frame, v, C);
      return ind::cascade::t3_final_state(x, u(v, 0));
    }
    case command_id("kama"): {
      auto [x] = read(frame, v, C);
      return ind::kama::kama_final_state(x, u(v, 0));
    }
    case command_id("macd"):
    case command_id("macdfix"): {
      const bool fix = *id == command_id("macdfix");
      const std::size_t fast = fix ? 12 : u(v, 0), slow = fix ? 26 : u(v, 1);
      auto [x] = read(frame, v, C);
      if (!sub) return ind::macd::macd_final_state(x, fast, slow);
      return ind::macd::macd_signal_final_state(x, fast, slow, fix ? u(v, 0) : u(v, 2));
    }
    case command_id("mama"): {
      auto [x] = read(frame, v, C);
      return ind::hilbert::mama_state(x, f(v, 0), f(v, 1));
    }
    case command_id("rsi"): {
      auto [x] = read(frame, v, C);
      return ind::oscillators::rsi_final_state(x, u(v, 0));
    }
    case command_id("cmo"): {
      auto [x] = read(frame, v, C);
      return ind::oscillators::cmo_final_state(x, u(v, 0));
    }
    case command_id("stochrsi"): {
      if (!is(sub, "k")) return derive_composite(frame, v);
      auto [x] = read(frame, v, C);
      return ind::oscillators::stochrsi_final_state(x, u(v, 0), u(v, 1), false, 0);
    }
    case command_id("kdj"): {
      auto [h, l, c] = read(frame, v, HLC);
      if (is(sub, "k")) return ind::kdj::kdj_final_state(h, l, c, f(v, 2), u(v, 0), u(v, 1), 3, false);
      return ind::kdj::kdj_final_state(h, l, c, f(v, 3), u(v, 0), u(v, 1), u(v, 2), true);
    }
    case command_id("atr"):
    case command_id("natr"): {
      auto [h, l, c] = read(frame, v, HLC);
      return ind::volatility::atr_final_state(h, l, c, u(v, 0));
    }
    case command_id("dx"): {
      auto [h, l, c] = read(frame, v, HLC);
      return ind::directional::dx_final_state(h, l, c, u(v, 0));
    }
    case command_id("adx"): {
      auto [h, l, c] = read(frame, v, HLC);
      return ind::directional::adx_final_state(h, l, c, u(v, 0));
    }
    case command_id("adxr"): {
      auto [h, l, c] = read(frame, v, HLC);
      return ind::directional::adxr_final_state(h, l, c, u(v, 0));
    }
    case command_id("plus_di"): {
      auto [h, l, c] = read(frame, v, HLC);
      return ind::directional::plus_di_final_state(h, l, c, u(v, 0));
    }
    case command_id("minus_di"): {
      auto [h, l, c] = read(frame, v, HLC);
      return ind::directional::minus_di_final_state(h, l, c, u(v, 0));
    }
    case command_id("plus_dm"): {
      auto [h, l] = read(frame, v, HL);
      return ind::directional::plus_dm_final_state(h, l, u(v, 0));
    }
    case command_id("minus_dm"): {
      auto [h, l] = read(frame, v, HL);
      return ind::directional::minus_dm_final_state(h, l, u(v, 0));
    }
    case command_id("sar"): {
      auto [h, l] = read(frame, v, HL);
      return ind::sar::sar_final_state(h, l, f(v, 0), f(v, 1));
    }
    case command_id("sarext"): {
      auto [h, l] = read(frame, v, HL);
      const ind::sar::SarExtParams p{f(v, 0), f(v, 1), f(v, 2), f(v, 3), f(v, 4), f(v, 5), f(v, 6), f(v, 7)};
      return ind::sar::sarext_final_state(h, l, p);
    }
    case command_id("supertrend"): {
      auto [h, l, c] = read(frame, v, HLC);
      return ind::group_b::supertrend_final_state(h, l, c, f(v, 1), u(v, 0));
    }
    case command_id("efi"): {
      auto [c, vol] = read(frame, v, CV);
      return ind::group_a::efi_final_state(c, vol, u(v, 0));
    }
    case command_id("pvt"): {
      auto [c, vol] = read(frame, v, CV);
      return ind::group_a::pvt_final_state(c, vol);
    }
    case command_id("nvi"):
    case command_id("pvi"): {
      auto [c, vol] = read(frame, v, CV);
      return ind::group_a::volume_index_final_state(c, vol, *id == command_id("nvi"));
    }
    case command_id("obv"): {
      auto [c, vol] = read(frame, v, CV);
      return ind::volume::obv_final_state(c, vol);
    }
    case command_id("ad"): {
      auto [h, l, c, vol] = read(frame, v, HLCV);
      return ind::volume::ad_final_state(h, l, c, vol);
    }
    case command_id("adosc"): {
      auto [h, l, c, vol] = read(frame, v, HLCV);
      return ind::volume::adosc_final_state(h, l, c, vol, u(v, 0), u(v, 1));
    }
    case command_id("tsi"): {
      auto [x] = read(frame, v, C);
      return ind::group_a::tsi_final_state(x, u(v, 0), u(v, 1));
    }
    case command_id("mass_index"): {
      auto [h, l] = read(frame, v, HL);
      return ind::group_a::mass_index_final_state(h, l, u(v, 0));
    }
    case command_id("asi"): {
      auto [o, h, l, c] = read(frame, v, OHLC);
      return ind::group_b::asi_final_state(o, h, l, c, f(v, 0));
    }
    case command_id("wad"): {
      auto [h, l, c] = read(frame, v, HLC);
      return ind::group_b::wad_final_state(h, l, c);
    }
    case command_id("maxindex"):
    case command_id("minindex"):
    case command_id("minmaxindex"): {
      auto [x] = read(frame, v, C);
      const bool max = *id == command_id("maxindex") || is(sub, "max");
      return max ? ind::math_ops::maxindex_final_state(x, u(v, 0)) : ind::math_ops::minindex_final_state(x, u(v, 0));
    }
    case command_id("ht_dcperiod"):
    case command_id("ht_phasor"): {
      auto [x] = read(frame, v, C);
      return ind::hilbert::ht_core_state(x);
    }
    case command_id("ht_dcphase"):
    case command_id("ht_sine"): {
      auto [x] = read(frame, v, C);
      return ind::hilbert::ht_dcphase_final_state(x);
    }
    case command_id("ht_trendline"): {
      auto [x] = read(frame, v, C);
      return ind::hilbert::ht_trendline_state(x);
    }
    case command_id("ht_trendmode"): {
      auto [x] = read(frame, v, C);
      return ind::hilbert::ht_trendmode_state(x);
    }
    default: return std::nullopt;
  }
}

}  // namespace pelmo::directive::exec_resume

namespace pelmo::directive::initial_state {

std::optional<core::RowVec<double>> initial_state(const core::DataFrame& frame, const Node& node) {
  return exec_resume::none_on_error([&]() -> std::optional<core::RowVec<double>> {
    const auto v = as_command(node);
    if (!v || exec_resume::walks(frame, node)) return exec_resume::expression_state(frame, node);
    return exec_resume::derive(frame, *v);
  });
}

std::optional<core::RowVec<double>> initial_state(const core::DataFrame& frame, const Node& node,
                                                  const core::Column& values) {
  const auto* f = values.get_if<core::F64Col>();
  if (f != nullptr && f->values.size() == frame.height() && frame.height() > 0) {
    const double last = f->values.view().back();
    const auto v = as_command(node);
    // A command with a state form keeps its own layout, which the column
    // does not hold.
    if (v && std::isfinite(last) && (v->name == "ema" || v->name == "smma" || v->name == "atr") &&
        !exec_resume::form_of(*v) && !exec_resume::is_fed(frame, *v))
      return core::RowVec<double>(1, last);
  }
  return initial_state(frame, node);
}

}  // namespace pelmo::directive::initial_state
