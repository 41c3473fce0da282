/*
 * Continues one node over appended rows and returns the new values together with the state after
 * the last row. execute_resume sends a tree that is not a bare command, or one for which walks
 * holds, to continue_expression, and a bare command to continue_command. There the order of the
 * tests matters: the plain-input road comes first, then the row-wise commands, which need no
 * state, then the commands with a state form. A failed check gives none, and none_on_error wraps
 * the whole call, so the caller has one result to test before it recomputes.
 */
#include "directive/exec_resume/resume.h"

#include <algorithm>

#include "compute/indicators/volume.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace ind = compute::indicators;
using resume::Continued;
using Span = std::span<const double>;

// ---- row-wise commands ---------------------------------------------------------

// Rows start..len-1 of a row-wise command over whole inputs; nothing past the
// end. `row_value(i)` gives the value of row i.
template <class F>
Continued rows(std::size_t len, std::size_t start, F&& row_value) {
  // A start past the end is clamped, since len - from is unsigned and would wrap to a huge size.
  // With len 5, start 3 puts rows 3 and 4 at out[0] and out[1], and start 7 gives no values.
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
        // Row 0 has no close before it, so it is NaN. At the first continued row c[i - 1] lies
        // before start, which is why whole columns are passed and not just the new rows.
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
      // The test i < n must come before x[i - n], as the unsigned index would wrap. With n = 3,
      // rows 0 to 2 are NaN and row 3 pairs x[3] with x[0].
      return rows(x.size(), start, [&](std::size_t i) { return i < n ? kNaN : momentum_at(kind, x[i], x[i - n]); });
    }
  }
}

}  // namespace

std::optional<Continued> continue_command(const core::DataFrame& frame, const CommandView& v, Span state,
                                          std::size_t start, std::size_t rows_cut) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  if (start > 0 && reads_plain_input(frame, v)) return continue_over_inputs(frame, v, state, start, rows_cut);
  // The clamp keeps the count from wrapping: height 100 with start 98 counts 2 rows, start 120
  // counts 0. Rows are counted before the form is tried, so they stay counted even if it gives
  // none.
  exec::count_rows(frame.height() - std::min(start, frame.height()));
  if (const auto kind = row_wise(v.name)) return row_wise_rows(frame, v, *kind, start);
  if (const auto form = form_of(v)) {
    // A start equal to the height passes and must yield zero values. Refusing anything larger also
    // keeps the subtraction below from wrapping.
    if (!fits_layout(*form, state.size()) || start > frame.height()) return std::nullopt;
    auto r = form->resume(frame, v, state, start, rows_cut);
    // A form that returns more or fewer values than there are rows to fill is refused, so that the
    // values cannot end up beside the wrong rows.
    if (!r || r->values.size() != frame.height() - start) return std::nullopt;
    return Continued{form_column(*form, std::move(r->values)), std::move(r->state)};
  }
  return std::nullopt;
}

bool is_cycle(std::string_view name) noexcept {
  return name == "mama" || name == "ht_dcperiod" || name == "ht_phasor" || name == "ht_dcphase" ||
         name == "ht_sine" || name == "ht_trendline" || name == "ht_trendmode";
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
