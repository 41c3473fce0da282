// State forms of the moving averages, the bands and the averages built on them.
//
// Each keeps where its window blocks stand (blocks::Stand, blocks::Lead in
// compute/window_stand.h: the rows taken up to a window and the phase of
// the next row, or the first-present rule's before/ended), after any number
// of rows. An average of a series it computes itself (dma.ama, dkx.ma)
// also keeps that series' state at the first row it reads again, and
// recomputes the series from there.

#include <algorithm>
#include <array>
#include <cmath>

#include "compute/indicators/bands.h"
#include "compute/indicators/group_a.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/regression.h"
#include "compute/indicators/trend.h"
#include "compute/kernels.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace ind = compute::indicators;
namespace kern = compute::kernels;
namespace blk = compute::blocks;
using Span = std::span<const double>;
using Resumed = std::optional<compute::ResumeResult>;
using compute::BatchState;

// The rows before the next one a window of p rows reads.
std::size_t back(std::uint64_t p) { return static_cast<std::size_t>(p - 1); }

// The commands over the close and one period whose kernels give their
// forms: Batch(x, period) and Next(x, period, start, state).
template <BatchState (*Batch)(Span, std::size_t), Resumed (*Next)(Span, std::size_t, std::size_t, Span)>
BatchState period_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  return Batch(x, u(v, 0));
}

// The rows cut go unread: the state tells where a window stands, not at which row, so start in the
// frame as it is now is enough.
template <BatchState (*Batch)(Span, std::size_t), Resumed (*Next)(Span, std::size_t, std::size_t, Span)>
Resumed period_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  return Next(x, u(v, 0), start, state);
}

// The kernels are template arguments because Form holds plain function pointers, which cannot
// carry captured values. The fields not given here keep their defaults, so the values stay floats
// and the state has a fixed size.
template <BatchState (*Batch)(Span, std::size_t), Resumed (*Next)(Span, std::size_t, std::size_t, Span)>
Form period_form(std::size_t layout, std::size_t reach) {
  return Form{layout, reach, &period_first<Batch, Next>, &period_next<Batch, Next>};
}

// ---- the simple average and what is built on it -------------------------------

// (close - the average) / the average * 100, the close as the average of
// one row.
void bias_rows(Span x, std::size_t p, std::size_t start, blk::Stand& at, double* o) {
  core::RowVec<double> one(x.size() - start);
  // The one-row average starts from this same stand in the batch and in a continuation, so it
  // takes no float of the state.
  kern::sma_run(x, 1, start, blk::Stand{1, 0}, one.data());
  at = kern::sma_run(x, p, start, at, o);
  // o holds the average until it is overwritten here: a close of 110 over an average of 100 gives
  // (110 - 100) / 100 * 100 = 10. A NaN average gives NaN, a zero one an infinity or NaN.
  for (std::size_t i = 0; i < one.size(); ++i) o[i] = (one[i] - o[i]) / o[i] * 100.0;
}

BatchState bias_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  const std::size_t p = u(v, 0);
  BatchState r{Vec(x.size()), std::nullopt};
  blk::Stand at;
  bias_rows(x, p, 0, at, r.values.data());
  // Formed after the run, which has moved `at` past the last row. The braces matter: they list one
  // float, where Vec(n) makes n values.
  r.state = Vec{at.saved(p)};
  return r;
}

Resumed bias_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  const std::size_t p = u(v, 0);
  // A start past the end must be refused before x.size() - start is taken, which would wrap to a
  // huge size. A start equal to the size passes and gives no values.
  if (state.size() != 1 || start > x.size()) return std::nullopt;
  auto at = blk::Stand::read(state[0], p);
  // A stand that reads back further than start would need rows before the frame's first, as when
  // it reads 19 rows back and only 10 come before start.
  if (!at || at->back(p) > start) return std::nullopt;
  compute::ResumeResult r{Vec(x.size() - start), {}};
  bias_rows(x, p, start, *at, r.values.data());
  r.state = Vec{at->saved(p)};
  return r;
}

// The difference of the two averages of dma over rows [start, n).
void dma_rows(Span x, std::size_t p0, std::size_t p1, std::size_t start, blk::Stand& a0, blk::Stand& a1, double* o) {
  // The stands move on in place: at entry they belong to row start, on return to the row after x's
  // last. ama_rows relies on this, passing a shortened x to stop them at an inner row.
  core::RowVec<double> slow(x.size() - start);
  a0 = kern::sma_run(x, p0, start, a0, o);
  a1 = kern::sma_run(x, p1, start, a1, slow.data());
  // The p0 average less the p1 average, so swapping the periods flips the sign: 105 and 102 give
  // 3.
  for (std::size_t i = 0; i < slow.size(); ++i) o[i] = o[i] - slow[i];
}

// Stands of the two averages, none unless they read no row before the first.
std::optional<std::array<blk::Stand, 2>> dma_stands(Span state, std::size_t p0, std::size_t p1, std::size_t rows) {
  // At least two, not exactly two: ama's state of four floats begins with the same two stands. The
  // callers check the exact size themselves.
  if (state.size() < 2) return std::nullopt;
  const auto a0 = blk::Stand::read(state[0], p0), a1 = blk::Stand::read(state[1], p1);
  if (!a0 || !a1 || a0->back(p0) > rows || a1->back(p1) > rows) return std::nullopt;
  return std::array<blk::Stand, 2>{*a0, *a1};
}

BatchState dma_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  const std::size_t p0 = u(v, 0), p1 = u(v, 1);
  BatchState r{Vec(x.size()), std::nullopt};
  blk::Stand a0, a1;
  dma_rows(x, p0, p1, 0, a0, a1, r.values.data());
  r.state = Vec{a0.saved(p0), a1.saved(p1)};
  return r;
}

Resumed dma_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  const std::size_t p0 = u(v, 0), p1 = u(v, 1);
  // This may run before the size check below, as dma_stands itself refuses a state too short to
  // read.
  auto at = dma_stands(state, p0, p1, start);
  if (!at || state.size() != 2 || start > x.size()) return std::nullopt;
  compute::ResumeResult r{Vec(x.size() - start), {}};
  // Moves the stands held inside `at`, so those saved next belong after the last row.
  dma_rows(x, p0, p1, start, (*at)[0], (*at)[1], r.values.data());
  r.state = Vec{(*at)[0].saved(p0), (*at)[1].saved(p1)};
  return r;
}

// The average of the difference over rows [start, n): the difference from
// `lag` rows before start (the stands of its averages there in `line`),
// the average from its stand `at`; the state after the last row: the
// difference's stands at the first row the average reads again, the rows
// from there, the average's stand.
Vec ama_rows(Span x, std::size_t p0, std::size_t p1, std::size_t p2, std::size_t start, std::array<blk::Stand, 2> line,
             std::size_t lag, blk::Stand at, double* o) {
  const std::size_t n = x.size(), a = start - lag;
  // With p2 = 10, a batch over 100 rows keeps 9 and cuts at row 91. A step to 101 rows then has
  // start 100 and lag 9: a is 91, d holds rows 91 to 100, and the cut moves to 92. While fewer
  // than p2 - 1 rows are at hand, keep is all of them and cut equals a.
  const std::size_t keep = std::min(lag + (n - start), p2 - 1), cut = n - keep;
  core::RowVec<double> d(n - a);
  // The difference is run in two parts to catch its stands at cut, the row the next continuation
  // restarts from. They are copied before the second part moves them on to the end.
  dma_rows(x.first(cut), p0, p1, a, line[0], line[1], d.data());
  const std::array<blk::Stand, 2> line_cut = line;
  dma_rows(x, p0, p1, cut, line[0], line[1], d.data() + (cut - a));
  // d begins at row a, so the frame's row start is d's row lag. The rows before it only fill the
  // average's window and give no output.
  at = kern::sma_run(d, p2, lag, at, o);
  return Vec{line_cut[0].saved(p0), line_cut[1].saved(p1), static_cast<double>(keep), at.saved(p2)};
}

BatchState ama_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  BatchState r{Vec(x.size()), std::nullopt};
  // Empty stands and a lag of 0 mean the beginning of the series: nothing is recomputed and the
  // whole frame counts as new.
  r.state = ama_rows(x, u(v, 0), u(v, 1), u(v, 2), 0, {}, 0, {}, r.values.data());
  return r;
}

Resumed ama_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  const std::size_t p0 = u(v, 0), p1 = u(v, 1), p2 = u(v, 2);
  if (state.size() != 4 || start > x.size()) return std::nullopt;
  const double lag = state[2];
  // The test is negated so that NaN is refused too, and the floor refuses a lag such as 4.5. What
  // passes is a whole number no greater than start, so the cast is exact and start - rows cannot
  // wrap.
  if (!(lag >= 0.0 && lag <= static_cast<double>(std::min(p2 - 1, start))) || lag != std::floor(lag))
    return std::nullopt;
  const auto rows = static_cast<std::size_t>(lag);
  // These stands belong to the row the difference restarts from, so they are checked against start
  // - rows, not start.
  const auto line = dma_stands(state, p0, p1, start - rows);
  const auto at = blk::Stand::read(state[3], p2);
  // The average reads only recomputed differences, and there are `rows` of them before start, so
  // its stand may not read back further.
  if (!line || !at || at->back(p2) > rows) return std::nullopt;
  compute::ResumeResult r{Vec(x.size() - start), {}};
  r.state = ama_rows(x, p0, p1, p2, start, *line, rows, *at, r.values.data());
  return r;
}

BatchState bbi_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  return ind::ma::bbi_with_state(x, u(v, 0), u(v, 1), u(v, 2), u(v, 3));
}

Resumed bbi_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  return ind::ma::bbi_continue(x, u(v, 0), u(v, 1), u(v, 2), u(v, 3), start, state);
}

BatchState kst_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  return ind::group_a::kst_with_state(x);
}

Resumed kst_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  return ind::group_a::kst_continue(x, start, state);
}

// ---- the bands and the spread -----------------------------------------------------

BatchState accband_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l] = read(frame, v, HL);
  // Any sub-command but upper passes false. A call without one does not get here, as averages_form
  // gives it the simple average.
  return ind::bands::accband_with_state(h, l, u(v, 0), is(v.sub, "upper"));
}

Resumed accband_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l] = read(frame, v, HL);
  return ind::bands::accband_continue(h, l, u(v, 0), is(v.sub, "upper"), start, state);
}

ind::bands::BandLine band_line(const CommandView& v) {
  using ind::bands::BandLine;
  // The name is tested first because bbw shares these functions with boll and is told apart by
  // name alone. For boll, whatever is not upper is the lower band.
  return v.name == "bbw" ? BandLine::Width : is(v.sub, "upper") ? BandLine::Upper : BandLine::Lower;
}

// For bbw the argument at 1 is not read at all; a fixed 0.0 fills the parameter.
double band_k(const CommandView& v) { return v.name == "bbw" ? 0.0 : f(v, 1); }

BatchState band_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  return ind::bands::band_with_state(x, u(v, 0), band_line(v), band_k(v));
}

Resumed band_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  return ind::bands::band_continue(x, u(v, 0), band_line(v), band_k(v), start, state);
}

BatchState hv_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  // hv_next must derive these arguments in the same way, or its rows would not agree with the
  // batch's.
  return ind::bands::hv_with_state(x, u(v, 0), exec::tf_to_minutes(exec::arg_str(v.args)), exec::arg_i64(v.args, 2));
}

Resumed hv_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  return ind::bands::hv_continue(x, u(v, 0), exec::tf_to_minutes(exec::arg_str(v.args)), exec::arg_i64(v.args, 2),
                                 start, state);
}

BatchState stddev_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  return ind::statistic::stddev_with_state(x, u(v, 0), f(v, 1));
}

Resumed stddev_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  return ind::statistic::stddev_continue(x, u(v, 0), f(v, 1), start, state);
}

// ---- the weighted averages ----------------------------------------------------------

BatchState alma_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  return ind::ma::alma_with_state(x, u(v, 0), f(v, 1), f(v, 2));
}

Resumed alma_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  return ind::ma::alma_continue(x, u(v, 0), f(v, 1), f(v, 2), start, state);
}

BatchState swma_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  return ind::ma::swma_with_state(x);
}

Resumed swma_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  return ind::ma::swma_continue(x, start, state);
}

BatchState vwma_first(const core::DataFrame& frame, const CommandView& v) {
  auto [c, vol] = read(frame, v, CV);
  return ind::ma::vwma_with_state(c, vol, u(v, 0));
}

Resumed vwma_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [c, vol] = read(frame, v, CV);
  return ind::ma::vwma_continue(c, vol, u(v, 0), start, state);
}

BatchState coppock_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  return ind::group_b::coppock_with_state(x, u(v, 0), u(v, 1), u(v, 2));
}

Resumed coppock_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  return ind::group_b::coppock_continue(x, u(v, 0), u(v, 1), u(v, 2), start, state);
}

BatchState dkx_first(const core::DataFrame& frame, const CommandView& v) {
  auto [o, h, l, c] = read(frame, v, OHLC);
  // The same test picks the kernel here, the continuation in dkx_next and the layout in
  // averages_form. The three must agree, since the state is 3 floats for ma and 1 otherwise.
  if (is(v.sub, "ma")) return ind::group_b::dkx_ma_with_state(o, h, l, c, u(v, 0));
  return ind::group_b::dkx_with_state(o, h, l, c);
}

Resumed dkx_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [o, h, l, c] = read(frame, v, OHLC);
  if (is(v.sub, "ma")) return ind::group_b::dkx_ma_continue(o, h, l, c, u(v, 0), start, state);
  return ind::group_b::dkx_continue(o, h, l, c, start, state);
}

// The form of a window of p rows and one float of state.
Form one(std::size_t reach, decltype(Form::with_state) first, decltype(Form::resume) next) {
  // grows stays false, so fits_layout takes a state of exactly one float.
  return Form{1, reach, first, next};
}

// A period of 20 gives a reach of 19, the new row itself being the window's twentieth.
Form sma(const CommandView& v) { return period_form<&kern::sma_with_state, &kern::sma_continue>(1, back(u(v, 0))); }
Form wma(const CommandView& v) {
  return period_form<&ind::ma::wma_with_state, &ind::ma::wma_continue>(1, back(u(v, 0)));
}
Form trima(const CommandView& v) {
  return period_form<&ind::cascade::trima_with_state, &ind::cascade::trima_continue>(2, back(u(v, 0)));
}

}  // namespace

// Picks the form by command, then by type code or sub-command where these change the kernel. None,
// for an unknown name or one of another family, lets form_of go on to the next table.
std::optional<Form> averages_form(const CommandView& v) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  const auto& sub = v.sub;
  switch (*id) {
    case command_id("ma"):
      // ma has its period at 0, as wma and trima do, so the same view serves their forms
      // unchanged. Other type codes get none from this table.
      switch (u(v, 1)) {
        case 0: return sma(v);
        case 2: return wma(v);
        case 5: return trima(v);
        default: return std::nullopt;
      }
    case command_id("wma"): return wma(v);
    case command_id("trima"): return trima(v);
    case command_id("hma"): {
      const std::uint64_t p = u(v, 0);
      // Two windows in a row add their reaches: p = 16 has a root of 4, so 15 + 3 = 18 rows. For p
      // = 14 the root, 3.74, rounds to 4 and the reach is 16.
      const auto root = static_cast<std::uint64_t>(std::round(std::sqrt(static_cast<double>(p))));
      return period_form<&ind::ma::hma_with_state, &ind::ma::hma_continue>(4, p == 1 ? 0 : sat_add(back(p), back(root)));
    }
    case command_id("alma"): return one(back(u(v, 0)), &alma_first, &alma_next);
    case command_id("swma"): return one(3, &swma_first, &swma_next);
    case command_id("vwma"): return one(back(u(v, 0)), &vwma_first, &vwma_next);
    case command_id("bbi"):
      // The longest of the four periods sets the reach, whichever place it is given in: 3, 6, 12
      // and 24 give 23.
      return Form{4, back(std::max({u(v, 0), u(v, 1), u(v, 2), u(v, 3)})), &bbi_first, &bbi_next};
    case command_id("accbands"):
      // Without a sub-command the value is the plain average of the close, so it needs neither
      // high nor low. boll does the same below.
      if (!sub) return sma(v);
      return one(back(u(v, 0)), &accband_first, &accband_next);
    case command_id("boll"):
      if (!sub) return sma(v);
      return one(back(u(v, 0)), &band_first, &band_next);
    case command_id("bbw"): return one(back(u(v, 0)), &band_first, &band_next);
    // The reach is the whole period, one row more than a plain window's: 20 rows for a period of
    // 20, not 19.
    case command_id("hv"): return one(static_cast<std::size_t>(u(v, 0)), &hv_first, &hv_next);
    case command_id("stddev"): return one(back(u(v, 0)), &stddev_first, &stddev_next);
    case command_id("var"):
      return period_form<&ind::statistic::rolling_var_with_state, &ind::statistic::rolling_var_continue>(1, back(u(v, 0)));
    case command_id("dpo"): {
      const std::uint64_t n = u(v, 0);
      // The larger of two look-backs: n = 20 gives max(19, 11) = 19. The second decides only for
      // the shortest periods, as n = 2 gives max(1, 2) = 2.
      return period_form<&ind::group_a::dpo_with_state, &ind::group_a::dpo_continue>(
          1, std::max(back(n), static_cast<std::size_t>(n / 2 + 1)));
    }
    case command_id("bias"): return one(back(u(v, 0)), &bias_first, &bias_next);
    case command_id("dma"): {
      const std::size_t line = back(std::max(u(v, 0), u(v, 1)));
      // The difference is recomputed from up to p2 - 1 rows before start, and its averages read
      // `line` rows before that: 10, 50 and 10 give 49 + 9 = 58.
      if (is(sub, "ama")) return Form{4, sat_add(line, back(u(v, 2))), &ama_first, &ama_next};
      return Form{2, line, &dma_first, &dma_next};
    }
    case command_id("coppock"):
      // The arguments at 1 and 2 count in full, while the window at 0 counts less one: 10, 14 and
      // 11 give 9 + 14 = 23.
      return Form{2, sat_add(back(u(v, 0)), static_cast<std::size_t>(std::max(u(v, 1), u(v, 2)))), &coppock_first,
                  &coppock_next};
    case command_id("dkx"):
      // The average's window comes on top of the 19 rows the line itself reads back, so a period
      // of 10 reaches 9 + 19 = 28.
      if (is(sub, "ma")) return Form{3, sat_add(back(u(v, 0)), 19), &dkx_first, &dkx_next};
      return one(19, &dkx_first, &dkx_next);
    // kst is given no arguments, so its layout and reach are constants and must change together
    // with its kernels.
    case command_id("kst"): return Form{3, 44, &kst_first, &kst_next};
    default: return std::nullopt;
  }
}

}  // namespace pelmo::directive::exec_resume
