// The first read of a cached column whose kernel gives its values and its
// state in one pass: the state form's state is taken as the batch runs
// instead of by a second run over the inputs.

#include <algorithm>
#include <cmath>

#include "compute/indicators/bands.h"
#include "compute/indicators/directional.h"
#include "compute/indicators/group_a.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/hilbert.h"
#include "compute/indicators/kdj.h"
#include "compute/indicators/momentum.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/regression.h"
#include "compute/indicators/tools.h"
#include "compute/indicators/trend.h"
#include "compute/indicators/volatility.h"
#include "compute/indicators/volume.h"
#include "compute/kernels.h"
#include "directive/exec/stage.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::initial_state {

namespace {

namespace ind = compute::indicators;
using exec_resume::C;
using exec_resume::CV;
using exec_resume::f;
using exec_resume::HL;
using exec_resume::HLC;
using exec_resume::HLCV;
using exec_resume::read;
using exec_resume::u;

FirstRead done(compute::BatchState r) { return {core::Column::f64(std::move(r.values)), std::move(r.state)}; }

}  // namespace

std::optional<FirstRead> execute_with_state(const core::DataFrame& frame, const Node& node) {
  if (std::holds_alternative<Unary>(node) || std::holds_alternative<Binary>(node))
    return exec_resume::expression_with_state(frame, node);
  return exec_resume::none_on_error([&]() -> std::optional<FirstRead> {
    const auto v = as_command(node);
    if (!v) return std::nullopt;
    if (exec_resume::walks(frame, node)) return exec_resume::expression_with_state(frame, node);
    if (const auto form = exec_resume::form_of(*v)) {
      compute::BatchState r = form->with_state(frame, *v);
      return FirstRead{exec_resume::form_column(*form, std::move(r.values)), std::move(r.state)};
    }
    const std::string_view name = v->name;
    if (name == "stochrsi" && exec_resume::is(v->sub, "k")) {
      auto [x] = read(frame, *v, C);
      return done(ind::oscillators::stochrsi_k_with_state(x, u(*v, 0), u(*v, 1)));
    }
    if (exec_resume::is_composite(name) || (name == "stochrsi" && exec_resume::is(v->sub, "d"))) {
      auto r = exec_resume::composite_with_state(frame, *v);
      if (!r) return std::nullopt;
      return done(std::move(*r));
    }
    if (name == "ma" && (u(*v, 1) == 0 || u(*v, 1) == 7)) {
      // The simple average and its phase, or the MESA average and its
      // recursion (the other types with a state are viewed as their commands).
      auto [x] = read(frame, *v, C);
      return done(exec::ma_typed_with_state(x, u(*v, 0), u(*v, 1)));
    }
    // The exponential cascades (the typed averages 3, 4 and 8 are viewed
    // as these): the stages after the last row.
    if (name == "dema" || name == "tema") {
      auto [x] = read(frame, *v, C);
      return done(name == "dema" ? ind::cascade::dema_with_state(x, u(*v, 0)) : ind::cascade::tema_with_state(x, u(*v, 0)));
    }
    if (name == "kama") {
      auto [x] = read(frame, *v, C);
      return done(ind::kama::kama_with_state(x, u(*v, 0)));
    }
    if (name == "t3") {
      auto [x] = read(frame, *v, C);
      return done(ind::cascade::t3_with_state(x, u(*v, 0), f(*v, 1)));
    }
    if (name == "natr") {
      // The average true range's state is its last value once seeded and
      // finite (else a second pass decides); NATR divides it by the close.
      auto [h, l, c] = read(frame, *v, HLC);
      const std::size_t p = u(*v, 0);
      compute::BatchState r{ind::volatility::atr(h, l, c, p), std::nullopt};
      const std::size_t n = r.values.size();
      if (n > 0 && std::isfinite(r.values.back()))
        r.state = core::RowVec<double>(1, r.values.back());
      else
        r.state = ind::volatility::atr_final_state(h, l, c, p);
      for (std::size_t i = 0; i < n; ++i) r.values[i] = r.values[i] / c[i] * 100.0;
      return done(std::move(r));
    }
    if (name == "apo" || name == "ppo") {
      // The two typed averages, each with its own state.
      const std::uint64_t type = u(*v, 2);
      auto [x] = read(frame, *v, C);
      compute::BatchState fast = exec::ma_typed_with_state(x, u(*v, 0), type);
      compute::BatchState slow = exec::ma_typed_with_state(x, u(*v, 1), type);
      compute::BatchState r;
      r.values = name == "apo" ? exec::stage::difference(fast.values, slow.values)
                               : exec::stage::percent_difference(fast.values, slow.values);
      if (fast.state && slow.state) {
        core::RowVec<double> st;
        st.reserve(2 + fast.state->size() + slow.state->size());
        for (const auto* part : {&*fast.state, &*slow.state}) {
          st.push_back(static_cast<double>(part->size()));
          st.insert(st.end(), part->begin(), part->end());
        }
        r.state = std::move(st);
      }
      return done(std::move(r));
    }
    if (name == "keltner") {
      if (!v->sub) {
        auto [x] = read(frame, *v, C);
        compute::BatchState r{ind::ma::ema(x, u(*v, 0)), std::nullopt};
        if (!r.values.empty() && std::isfinite(r.values.back()))
          r.state = core::RowVec<double>(1, r.values.back());
        else
          r.state = ind::ma::ema_final_state(x, u(*v, 0));
        return done(std::move(r));
      }
      auto [h, l, c] = read(frame, *v, HLC);
      return done(ind::group_b::keltner_band_with_state(c, h, l, f(*v, 2), u(*v, 0), u(*v, 1), *v->sub == "upper"));
    }
    if (name == "rsi" || name == "cmo") {
      auto [x] = read(frame, *v, C);
      if (name == "cmo") return done(ind::oscillators::cmo_with_state(x, u(*v, 0)));
      return done(ind::oscillators::rsi_with_state(x, u(*v, 0)));
    }
    if (name == "macd" || name == "macdfix") {
      const bool fix = name == "macdfix";
      const std::size_t fast = fix ? 12 : u(*v, 0), slow = fix ? 26 : u(*v, 1);
      auto [x] = read(frame, *v, C);
      if (!v->sub) return done(ind::macd::macd_with_state(x, fast, slow));
      if (*v->sub != "signal" && *v->sub != "histogram") return std::nullopt;
      return done(ind::macd::macd_signal_with_state(x, fast, slow, fix ? u(*v, 0) : u(*v, 2),
                                                    *v->sub == "histogram"));
    }
    if (name == "sar") {
      auto [h, l] = read(frame, *v, HL);
      return done(ind::sar::sar_with_state(h, l, f(*v, 0), f(*v, 1)));
    }
    if (name == "maxindex" || name == "minindex" ||
        (name == "minmaxindex" && (exec_resume::is(v->sub, "max") || exec_resume::is(v->sub, "min")))) {
      auto [x] = read(frame, *v, C);
      const bool max = name == "maxindex" || exec_resume::is(v->sub, "max");
      return done(max ? ind::math_ops::maxindex_with_state(x, u(*v, 0)) : ind::math_ops::minindex_with_state(x, u(*v, 0)));
    }
    if (name == "sarext") {
      auto [h, l] = read(frame, *v, HL);
      const ind::sar::SarExtParams p{f(*v, 0), f(*v, 1), f(*v, 2), f(*v, 3), f(*v, 4), f(*v, 5), f(*v, 6), f(*v, 7)};
      return done(ind::sar::sarext_with_state(h, l, p));
    }
    if (name.starts_with("ht_")) {
      namespace hil = ind::hilbert;
      auto [x] = read(frame, *v, C);
      if (name == "ht_dcperiod") return done(hil::ht_dcperiod_with_state(x));
      if (name == "ht_phasor") return done(hil::ht_phasor_with_state(x, exec_resume::is(v->sub, "quadrature")));
      if (name == "ht_dcphase") return done(hil::ht_dcphase_with_state(x));
      if (name == "ht_sine") return done(hil::ht_sine_with_state(x, exec_resume::is(v->sub, "leadsine")));
      if (name == "ht_trendline") return done(hil::ht_trendline_with_state(x));
      if (name == "ht_trendmode") return done(hil::ht_trendmode_with_state(x));
      return std::nullopt;
    }
    if (name == "mama") {
      auto [x] = read(frame, *v, C);
      return done(ind::hilbert::mama_with_state(x, exec_resume::is(v->sub, "fama"), f(*v, 0), f(*v, 1)));
    }
    if (name == "kdj" && v->sub && (*v->sub == "k" || *v->sub == "d" || *v->sub == "j")) {
      namespace kdj = ind::kdj;
      auto [h, l, c] = read(frame, *v, HLC);
      if (*v->sub == "k") return done(kdj::kdj_with_state(h, l, c, f(*v, 2), u(*v, 0), u(*v, 1), 3, kdj::KdjLine::K));
      return done(kdj::kdj_with_state(h, l, c, f(*v, 3), u(*v, 0), u(*v, 1), u(*v, 2),
                                      *v->sub == "d" ? kdj::KdjLine::D : kdj::KdjLine::J));
    }
    if (name == "supertrend") {
      auto [h, l, c] = read(frame, *v, HLC);
      return done(ind::group_b::supertrend_with_state(h, l, c, f(*v, 1), u(*v, 0), exec_resume::is(v->sub, "direction")));
    }
    if (name == "stddev") {
      auto [x] = read(frame, *v, C);
      return done(ind::statistic::stddev_with_state(x, u(*v, 0), f(*v, 1)));
    }
    if (const auto what = exec_resume::line_output(name)) {
      auto [x] = read(frame, *v, C);
      return done(ind::statistic::linreg_with_state(x, u(*v, 0), *what));
    }
    if (name == "correl" || name == "beta") {
      const exec::Series x = exec::series_f64(frame, v->inputs, 0, "close");
      const exec::Series y = exec::series_f64_required(frame, v->inputs);
      if (name == "beta") return done(ind::statistic::beta_with_state(x, y, u(*v, 0)));
      return done(ind::statistic::correl_with_state(x, y, u(*v, 0)));
    }
    if ((name == "boll" && (exec_resume::is(v->sub, "upper") || exec_resume::is(v->sub, "lower"))) ||
        name == "bbw") {
      auto [x] = read(frame, *v, C);
      if (name == "bbw") return done(ind::bands::bbw_with_state(x, u(*v, 0)));
      return done(ind::bands::boll_with_state(x, u(*v, 0), f(*v, 1), *v->sub == "upper"));
    }
    // Running totals: the state is the last value with the last inputs the
    // next step compares against, read off the column the pass wrote.
    if (name == "obv" || name == "pvt" || name == "nvi" || name == "pvi" || name == "efi") {
      auto [c, vol] = read(frame, *v, CV);
      const std::size_t n = c.size();
      compute::BatchState r;
      if (name == "obv") r.values = ind::volume::obv(c, vol);
      else if (name == "pvt") r.values = ind::group_a::pvt(c, vol);
      else if (name == "efi") r.values = ind::group_a::efi(c, vol, u(*v, 0));
      else r.values = ind::group_a::volume_index(c, vol, name == "nvi");
      if (name == "efi") {
        // The average's state is its last value once it is seeded and finite;
        // otherwise a second pass decides.
        if (n > u(*v, 0) && std::isfinite(r.values.back()))
          r.state = core::RowVec<double>{r.values.back(), c[n - 1]};
        else
          r.state = ind::group_a::efi_final_state(c, vol, u(*v, 0));
      } else if (n > 0) {
        r.state = name == "nvi" || name == "pvi" ? core::RowVec<double>{r.values.back(), c[n - 1], vol[n - 1]}
                                                 : core::RowVec<double>{r.values.back(), c[n - 1]};
      }
      return done(std::move(r));
    }
    if (name == "asi") {
      auto [o, h, l, c] = read(frame, *v, exec_resume::OHLC);
      compute::BatchState r{ind::group_b::asi(o, h, l, c, f(*v, 0)), std::nullopt};
      const std::size_t n = c.size();
      if (n > 0) r.state = core::RowVec<double>{r.values.back(), c[n - 1], o[n - 1]};
      return done(std::move(r));
    }
    if (name == "adosc") {
      auto [h, l, c, vol] = read(frame, *v, HLCV);
      return done(ind::volume::adosc_with_state(h, l, c, vol, u(*v, 0), u(*v, 1)));
    }
    if (name == "mass_index") {
      auto [h, l] = read(frame, *v, HL);
      return done(ind::group_a::mass_index_with_state(h, l, u(*v, 0)));
    }
    if (name == "tsi") {
      auto [x] = read(frame, *v, C);
      return done(ind::group_a::tsi_with_state(x, u(*v, 0), u(*v, 1)));
    }
    if (name == "trix") {
      auto [x] = read(frame, *v, C);
      return done(ind::momentum::trix_with_state(x, u(*v, 0)));
    }
    if (name == "ad") {
      auto [h, l, c, vol] = read(frame, *v, HLCV);
      compute::BatchState r{ind::volume::ad(h, l, c, vol), std::nullopt};
      if (c.size() > 0) r.state = core::RowVec<double>(1, r.values.back());
      return done(std::move(r));
    }
    if (name == "wad") {
      auto [h, l, c] = read(frame, *v, HLC);
      compute::BatchState r{ind::group_b::wad(h, l, c), std::nullopt};
      if (c.size() > 0) r.state = core::RowVec<double>{r.values.back(), c[c.size() - 1]};
      return done(std::move(r));
    }
    if (name == "plus_dm" || name == "minus_dm") {
      auto [h, l] = read(frame, *v, HL);
      return done(name == "plus_dm" ? ind::directional::plus_dm_with_state(h, l, u(*v, 0))
                                    : ind::directional::minus_dm_with_state(h, l, u(*v, 0)));
    }
    if (name == "adx" || name == "adxr" || name == "dx" || name == "plus_di" || name == "minus_di") {
      namespace dir = ind::directional;
      auto [h, l, c] = read(frame, *v, HLC);
      const std::size_t n = u(*v, 0);
      if (name == "adx") return done(dir::adx_with_state(h, l, c, n));
      if (name == "adxr") return done(dir::adxr_with_state(h, l, c, n));
      if (name == "dx") return done(dir::dx_with_state(h, l, c, n));
      return done(name == "plus_di" ? dir::plus_di_with_state(h, l, c, n) : dir::minus_di_with_state(h, l, c, n));
    }
    return std::nullopt;
  });
}

}  // namespace pelmo::directive::initial_state
