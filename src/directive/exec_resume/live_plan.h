#pragma once
// The compiled refresh of a cached directive column on a live frame.
//
// A plan is made once per column (again when the frame's columns change)
// from its canonical text: input and output columns resolved to positions,
// each node of the tree turned into a typed one-row step, and each node's
// slice of the saved state located. A refresh then steps the new rows from
// the saved state in place and writes the values straight into the column:
// no parse, no name lookup and, for the commonest indicators and operators,
// no heap allocation per row. Each step is the batch's own recurrence, so
// the values and the state are the continuation's, bit for bit.
//
// Stepped natively: ema, smma, dema, tema, t3 (ma of those types too), ma
// (simple type), trix, keltner (line and bands), boll.upper, boll.lower, bbw,
// atr, natr, obv, rsi, cmo, macd (line, signal, histogram; macdfix too), sar,
// the directional family (dx, adx, adxr, the DI and DM lines), the composites
// (stoch, stochf.d, stochrsi, macdext, apo, ppo, crsi, kcw, stoch_momentum:
// each part of its state stepped in place, a typed average of a type other
// than the simple and exponential one through its continuation over the
// row), stddev, kama, kdj, supertrend, tsi, mass_index, sarext, the flows
// (ad, adosc, efi, pvt, nvi, pvi, asi, wad), maxindex and minindex (and
// minmaxindex's two lines), the MESA average, mama and the Hilbert lines
// (these through their continuation over the row), the row-wise commands, float64
// columns, numbers and every operator (a crossing keeps its operands at the
// row before). Any other command with a
// state form is continued by its own continuation, once per refresh. A tree
// with anything else (a command without a state form, an explicit input, a
// non-float input column) gives a plan that is not usable: its column keeps
// the other roads.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/dataframe.h"
#include "core/rowvec.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/exec_resume/resume.h"
#include "directive/types.h"

namespace pelmo::directive::live {

class Plan final : public core::LiveStep {
 public:
  // The plan of the cached column `name` of `frame` (the text must parse; a
  // syntax fault gives an unusable plan), for its saved state `state`. Never
  // throws a PelmoError.
  static std::shared_ptr<const Plan> compile(const core::DataFrame& frame, std::string_view name,
                                             const std::optional<core::RowVec<double>>& state);

  bool usable() const noexcept { return usable_; }
  // Whether every node steps in place (none is continued as a whole).
  bool native() const noexcept { return usable_ && generic_.empty(); }
  // Whether the column holds bools (a comparison, a logical operator, not).
  bool gives_bool() const noexcept { return out_bool_; }

  // Whether the plan was made for this frame's columns and this record's
  // state shape; else it must be made again.
  bool fits(const core::DataFrame& frame, const core::ComputedMeta& meta) const noexcept;

  // Continues the column over rows meta.goes_on_from() .. height - 1 from the
  // saved state: writes the values into the column in place, saves the state
  // after the last row and counts the rows covered. False, with the frame
  // and the record unchanged, when some row cannot be stepped (a value the
  // continuation refuses, an input column no longer float64): the caller
  // then takes another road.
  bool run(core::DataFrame& frame, core::ComputedMeta& meta) const;

  // The value the next row would get, from a copy of the state: the saved
  // state stays as it is (the forming period of a time-frame frame). `row`
  // must be the one after the last covered row.
  std::optional<double> peek(const core::DataFrame& frame, const core::ComputedMeta& meta, std::size_t row) const;

  // The forming row of a time-frame frame (the one stale row, the last):
  // its value from a copy of the committed state, written into the column
  // and counted as covered; the saved state stays. False, nothing changed,
  // where the row cannot be stepped.
  bool form(core::DataFrame& frame, core::ComputedMeta& meta) const;

  // The value of `row`, the frame's last, and the state after it, from
  // `state` (the state after row - 1, taken `rows_cut` rows ago): the
  // closing row of a time-frame period. None where the row cannot be
  // stepped or the state does not fit the plan.
  struct Advanced {
    double value;
    core::RowVec<double> state;
  };
  std::optional<Advanced> advance(const core::DataFrame& frame, std::span<const double> state, std::size_t row,
                                  std::size_t rows_cut) const;

  enum class Kind : std::uint8_t;
  struct Step;

  Plan();
  ~Plan() override;

 private:
  struct Compiler;
  // `in` holds the plan's input columns, each `len` rows (not zeroed per
  // refresh: a live bar refreshes every column).
  // `rows_cut` rows were cut from the front since the state was taken.
  bool eval(const double* const* in, std::size_t len, std::size_t row, std::span<double> state,
            std::span<const std::span<const double>> generic_values, std::size_t first_row, std::size_t rows_cut,
            double& out) const;
  // One step of a running total, flow or trend over row `i` of its inputs
  // `x(k)`, its slice of the state `own` stepped in place.
  template <class X>
  std::optional<double> flow_step(const Step& s, const X& x, std::size_t i, std::span<double> own) const;
  bool inputs(const core::DataFrame& frame, const double** out) const;
  // Row c of h stepped in place over the record's state, what the steps may
  // change saved first and put back when one fails (then false); none
  // where that would save much of the state.
  std::optional<bool> run_in_place(const double* const* in, std::size_t h, std::size_t c, core::ComputedMeta& meta,
                                   double& value) const;
  // The last row stepped from a copy of `state` into `st` (as long).
  bool step_last(const core::DataFrame& frame, std::span<const double> state, std::size_t row, std::size_t rows_cut,
                 std::span<double> st, double& value) const;
  // The commands continued as a whole over rows start..: their values, their
  // new states written into `st` (read from `state`).
  struct GenericRun {
    std::vector<resume::Continued> runs;
    std::vector<std::span<const double>> values;
  };
  bool continue_generic(const core::DataFrame& frame, std::span<const double> state, std::span<double> st,
                        std::size_t start, std::size_t rows_cut, GenericRun& out) const;

  NodePtr tree_;
  std::vector<Step> steps_;                  // post-order
  std::vector<std::size_t> inputs_;          // positions of the float64 columns read
  std::vector<CommandView> generic_;        // commands continued as a whole
  std::vector<std::size_t> generic_steps_;   // their steps
  std::vector<double> params_;               // parameters of steps that keep more than two
  std::shared_ptr<const core::NameList> names_;
  std::size_t out_pos_ = 0;
  std::size_t state_size_ = 0;
  bool has_state_ = false;
  bool out_bool_ = false;
  bool usable_ = false;
  // One step whose command leaves its state as it was whenever it fails or
  // throws: stepped in place without a copy kept to put back.
  bool one_whole_step_ = false;
};

}  // namespace pelmo::directive::live
