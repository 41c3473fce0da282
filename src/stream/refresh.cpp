// Refresh of stale cached directive columns and the first read of a
// directive column.
//
// A refresh tries the cheapest road that reproduces the batch values: the
// column's compiled plan (positions resolved once, the state stepped in
// place, the values written straight into the column), a one-row step from
// the saved state, the row formulas of the state-free commands, the
// engine's continuation from the saved state (expressions included, each
// command continuing from its own; commands that read a window and keep no
// state of their own recomputed over the rows their windows read, from where
// the batch's blocks start, with what their columns held before in the
// state: no check of the last covered row is needed). A record without a
// state (a tree of columns and row-wise commands alone, or one whose state
// could not be derived) takes, for a float column whose commands all read a
// bounded window, a recompute of a tail long enough for the warm-up, checked
// against the value already stored at the last covered row; anything else is
// recomputed over the whole frame.
// Every road writes from the first stale row or below, so the core counts
// the written rows as covered.

#include "stream/refresh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "compute/indicators/momentum.h"
#include "compute/indicators/tools.h"
#include "compute/indicators/volatility.h"
#include "directive/exec.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/exec_resume/live_plan.h"
#include "directive/exec_resume/resume.h"
#include "directive/exec_resume/scalar.h"
#include "directive/lookback.h"
#include "directive/parser.h"
#include "directive/stringify.h"

namespace pelmo::stream {

namespace {

namespace dir = pelmo::directive;
namespace ind = pelmo::compute::indicators;
using core::Column;
using core::DataFrame;
using core::RowVec;
using dir::Node;

// ---- tree shapes ---------------------------------------------------------------

bool is_empty_name(const Node& n) noexcept {
  const auto* name = std::get_if<dir::Name>(&n);
  return name != nullptr && name->text.empty();
}

// ---- inputs of the row formulas ------------------------------------------------

// Rows [from, h) of a numeric frame column as floats: float64 in place, any
// other numeric dtype converted over those rows only.
struct RowInput {
  RowVec<double> owned;
  std::span<const double> view;
};

std::optional<RowInput> row_input(const DataFrame& f, std::string_view name, std::size_t from) {
  const auto pos = f.position_of(name);
  if (!pos) return std::nullopt;
  const Column& col = f.column_at(*pos);
  const std::size_t h = f.height();
  RowInput in;
  if (const auto* x = col.get_if<core::F64Col>()) {
    in.view = x->values.view().subspan(from, h - from);
    return in;
  }
  const core::DType d = col.dtype();
  if (d == core::DType::Str || d == core::DType::Datetime) return std::nullopt;
  in.owned = col.slice(from, h).to_f64_vec();
  in.view = in.owned;
  return in;
}

enum class RowKind : std::uint8_t { Tr, Bop, AvgPrice, MedPrice, TypPrice, WclPrice, Mom, Roc, Rocp, Rocr, Rocr100 };

struct RowCommand {
  RowKind kind;
  std::size_t period = 0;
};

std::optional<RowCommand> row_command(std::string_view name) {
  if (name.find('@') != std::string_view::npos) return std::nullopt;
  struct Fixed {
    std::string_view text;
    RowKind kind;
  };
  static constexpr Fixed fixed[] = {{"tr", RowKind::Tr},           {"bop", RowKind::Bop},
                                    {"avgprice", RowKind::AvgPrice}, {"medprice", RowKind::MedPrice},
                                    {"typprice", RowKind::TypPrice}, {"wclprice", RowKind::WclPrice}};
  for (const auto& x : fixed)
    if (name == x.text) return RowCommand{x.kind};
  static constexpr Fixed periodic[] = {{"mom", RowKind::Mom},   {"roc", RowKind::Roc},        {"rocp", RowKind::Rocp},
                                       {"rocr", RowKind::Rocr}, {"rocr100", RowKind::Rocr100}};
  for (const auto& x : periodic)
    if (auto n = dir::resume::period_of(name, x.text)) return RowCommand{x.kind, static_cast<std::size_t>(*n)};
  return std::nullopt;
}

// Values of rows c .. h - 1 by the batch kernels run over just the rows they
// reach (the true range one row back, the momentum family n rows back), so
// they equal the whole-frame batch bit for bit. None when an input is
// missing or not numeric.
std::optional<RowVec<double>> row_values(const DataFrame& f, const RowCommand& rc, std::size_t c) {
  std::size_t back = 0;
  if (rc.kind == RowKind::Tr) back = std::min<std::size_t>(c, 1);
  if (rc.kind >= RowKind::Mom) back = std::min(c, rc.period);
  const std::size_t from = c - back;
  dir::exec::count_rows(f.height() - from);
  auto get = [&](std::string_view col) { return row_input(f, col, from); };
  RowVec<double> out;
  switch (rc.kind) {
    case RowKind::Tr: {
      auto hi = get("high"), lo = get("low"), cl = get("close");
      if (!hi || !lo || !cl) return std::nullopt;
      out = ind::volatility::tr(hi->view, lo->view, cl->view);
      break;
    }
    case RowKind::Bop:
    case RowKind::AvgPrice: {
      auto op = get("open"), hi = get("high"), lo = get("low"), cl = get("close");
      if (!op || !hi || !lo || !cl) return std::nullopt;
      out = rc.kind == RowKind::Bop ? ind::momentum::bop(op->view, hi->view, lo->view, cl->view)
                                    : ind::transform::avgprice(op->view, hi->view, lo->view, cl->view);
      break;
    }
    case RowKind::MedPrice: {
      auto hi = get("high"), lo = get("low");
      if (!hi || !lo) return std::nullopt;
      out = ind::transform::medprice(hi->view, lo->view);
      break;
    }
    case RowKind::TypPrice:
    case RowKind::WclPrice: {
      auto hi = get("high"), lo = get("low"), cl = get("close");
      if (!hi || !lo || !cl) return std::nullopt;
      out = rc.kind == RowKind::TypPrice ? ind::transform::typprice(hi->view, lo->view, cl->view)
                                         : ind::transform::wclprice(hi->view, lo->view, cl->view);
      break;
    }
    default: {
      auto cl = get("close");
      if (!cl) return std::nullopt;
      using Fn = RowVec<double> (*)(std::span<const double>, std::size_t);
      static constexpr Fn fns[] = {&ind::momentum::mom, &ind::momentum::roc, &ind::momentum::rocp,
                                   &ind::momentum::rocr, &ind::momentum::rocr100};
      // From row c - n on (row 0 when c < n): the kernel's own warm-up NaNs
      // then fall exactly on the batch's.
      out = fns[static_cast<std::size_t>(rc.kind) - static_cast<std::size_t>(RowKind::Mom)](cl->view, rc.period);
      break;
    }
  }
  if (back == 0) return out;
  RowVec<double> tail(out.begin() + static_cast<std::ptrdiff_t>(back), out.end());
  return tail;
}

// ---- the compiled road -------------------------------------------------------------

// The record's plan, made again when the frame's columns or the state's
// shape changed since it was made. Never throws a PelmoError.
const dir::live::Plan& plan_of(const DataFrame& frame, const std::string& name, core::ComputedMeta& meta) {
  const auto* plan = static_cast<const dir::live::Plan*>(meta.live_step.get());
  if (plan == nullptr || !plan->fits(frame, meta)) {
    auto made = dir::live::Plan::compile(frame, name, meta.resume_state);
    plan = made.get();
    meta.live_step = std::move(made);
  }
  return *plan;
}

// Brings the stale record up to date through its plan; false when the plan
// cannot (the other roads then run). On a forming frame only the forming
// row is stale: its value comes from a copy of the committed state.
bool compiled(DataFrame& frame, bool forming, const std::string& name, core::ComputedMeta& meta) {
  const std::size_t h = frame.height(), c = meta.rows_covered;
  if (c == 0 || c >= h) return false;
  if (forming && (c + 1 != h || c < meta.lookback)) return false;
  const dir::live::Plan& plan = plan_of(frame, name, meta);
  if (!plan.usable()) return false;
  return forming ? plan.form(frame, meta) : plan.run(frame, meta);
}

// ---- one call --------------------------------------------------------------------

struct Entry {
  std::string name;
  std::size_t lookback;
  std::size_t covered;
};

class Refresh {
 public:
  Refresh(DataFrame& frame, bool forming) : f_(frame), forming_(forming) {}

  void run(const Entry& e) {
    if (forming_) {
      forming_entry(e);
      return;
    }
    const std::size_t h = f_.height();
    if (auto st = f_.computed_resume_state(e.name)) {
      if (e.covered + 1 == h) {
        if (auto v = dir::resume::execute_resume_default_series_one(f_, e.name, e.covered)) {
          write_value(e.name, e.covered, *v);
          return;
        }
        if (fast_step(e, st->first, st->second)) return;
      }
      if (row_wise(e)) return;
    }
    general(e, parse(e.name));
  }

  const DataFrame& plain() {
    if (!plain_) plain_ = on_route(ErrorRoute::Plain, [&] { return plain_view(f_); });
    return *plain_;
  }

 private:
  static dir::NodePtr parse(std::string_view text) {
    return on_route(ErrorRoute::Directive, [&] { return dir::parser::parse(text); });
  }

  // A bare name is a cached column itself: it is computed afresh as a command.
  static Column evaluate(const DataFrame& frame, const Node& tree) {
    return on_route(ErrorRoute::Directive, [&] {
      if (const auto* n = std::get_if<dir::Name>(&tree); n != nullptr && !n->text.empty())
        return dir::exec::exec_bare_command(frame, n->text);
      return dir::exec::execute(frame, tree);
    });
  }

  void write_value(const std::string& name, std::size_t row, double v) {
    on_route(ErrorRoute::Plain, [&] { f_.update_computed_f64_value(name, row, v); });
  }
  void write_tail(const std::string& name, std::size_t row, const Column& values) {
    on_route(ErrorRoute::Plain, [&] { f_.update_computed_tail(name, row, values); });
  }
  void set_state(const std::string& name, std::optional<RowVec<double>> state) {
    if (auto it = f_.computed_mut().find(name); it != f_.computed_mut().end()) it->second.resume_state = std::move(state);
  }

  // Only the forming row is stale: it is computed from the state after the
  // last closed period, which stays as it is. An expression or a command with
  // an explicit input reads the plain columns, as its first read did.
  void forming_entry(const Entry& e) {
    const dir::NodePtr tree = parse(e.name);
    const bool simple = is_simple(*tree);
    const DataFrame& E = simple ? f_ : plain();
    const std::size_t h = f_.height(), c = e.covered;
    if (c + 1 == h && c >= e.lookback) {
      const auto st = f_.computed_resume_state(e.name);
      if (st && simple) {
        if (auto v = dir::resume::execute_resume_one_node(f_, *tree, st->first, c)) return write_value(e.name, c, *v);
        if (auto v = dir::scalar::execute_resume_value(f_, *tree, st->first, c)) return write_value(e.name, c, *v);
      }
      if (simple) {
        if (auto v = dir::resume::execute_resume_default_series_one(f_, e.name, c)) return write_value(e.name, c, *v);
      }
      if (st) {
        if (auto r = dir::resume::execute_resume(E, *tree, st->first, c, st->second))
          return write_tail(e.name, c, r->values);
      }
      // A command reading a bounded window keeps no state: its tail covers
      // the warm-up, so the whole frame is not recomputed on every fine bar.
      if (!st && dir::resume::window_reach_bounded(plain(), *tree)) {
        write_tail(e.name, c, tail_recompute(e, *tree, E));
        return;
      }
    }
    const Column full = evaluate(E, *tree);
    write_tail(e.name, 0, full);
    if (h > 0) {
      const DataFrame closed = plain().slice_data(0, h - 1);
      set_state(e.name, dir::initial_state::initial_state(closed, *tree));
    }
  }

  // One stale row of ema, smma, rsi, cmo, atr or natr: the value from the
  // saved state, and the state moved past the row.
  bool fast_step(const Entry& e, std::span<const double> state, std::size_t rows_cut) {
    const std::string_view name = e.name;
    if (name.find('@') != std::string_view::npos) return false;
    const std::string_view cmd = name.substr(0, name.find(':'));
    static constexpr std::string_view kSingle[] = {"ema", "smma", "atr"};
    static constexpr std::string_view kPair[] = {"rsi", "cmo", "natr"};
    const bool single = std::find(std::begin(kSingle), std::end(kSingle), cmd) != std::end(kSingle);
    if (!single && std::find(std::begin(kPair), std::end(kPair), cmd) == std::end(kPair)) return false;
    dir::NodePtr tree;
    try {
      tree = dir::parser::parse(name);
    } catch (const PelmoError&) {
      return false;
    }
    const std::size_t c = e.covered;
    const auto v = dir::resume::execute_resume_one_node(f_, *tree, state, c);
    if (!v) return false;
    RowVec<double> next;
    if (single) {
      next = RowVec<double>(1, *v);
    } else {
      // Two averages (or the ATR behind the NATR): the state after the row is
      // the continuation's own.
      auto r = dir::resume::execute_resume(f_, *tree, state, c, rows_cut);
      if (!r) return false;
      next = std::move(r->state);
    }
    write_value(e.name, c, *v);
    set_state(e.name, std::move(next));
    return true;
  }

  bool row_wise(const Entry& e) {
    const auto rc = row_command(e.name);
    if (!rc) return false;
    auto values = row_values(f_, *rc, e.covered);
    if (!values) return false;
    write_tail(e.name, e.covered, Column::f64(std::move(*values)));
    set_state(e.name, RowVec<double>());
    return true;
  }

  void general(const Entry& e, const dir::NodePtr& tree) {
    const bool simple = is_simple(*tree);
    const DataFrame& E = simple ? f_ : plain();
    if (auto st = f_.computed_resume_state(e.name)) {
      if (auto r = dir::resume::execute_resume(E, *tree, st->first, e.covered, st->second)) {
        write_tail(e.name, e.covered, r->values);
        set_state(e.name, std::move(r->state));
        return;
      }
    }
    Column tail = tail_recompute(e, *tree, E);
    auto state = dir::initial_state::initial_state(E, *tree);
    write_tail(e.name, e.covered, tail);
    // A state that could not be derived again is dropped: left as it was, it
    // would stand rows behind the column and a later continuation would skip
    // them.
    set_state(e.name, std::move(state));
  }

  // Whether the stored float column is missing at every row s .. c - 1 where
  // `part` (the recompute from row s) has a value.
  static bool ended(const Column& stored, const Column& part, std::size_t s, std::size_t c) {
    for (std::size_t r = s; r < c; ++r)
      if (std::isfinite(part.get_f64(r - s)) && !std::isnan(stored.get_f64(r))) return false;
    return true;
  }

  // Rows c .. h - 1 from a recompute of the last rows, accepted when it
  // reproduces the stored value at row c - 1; else from the whole of E.
  Column tail_recompute(const Entry& e, const Node& tree, const DataFrame& E) {
    const std::size_t h = f_.height(), c = e.covered;
    const std::size_t m = std::max<std::size_t>(e.lookback > std::numeric_limits<std::size_t>::max() / 2
                                                    ? std::numeric_limits<std::size_t>::max()
                                                    : 2 * e.lookback,
                                                1);
    if (c > m) {
      const Column& stored = on_route(ErrorRoute::Plain, [&]() -> const Column& { return f_.column(e.name); });
      // A tail stands in for the batch only where the two differ by rounding
      // at most: a float column whose commands all read a bounded window. A
      // recursion seeded inside the tail (an average, a state form) can match
      // the stored value at row c - 1 and still differ after it, and a bool or
      // a mark must read its inputs with the batch's own bits: those are
      // recomputed in full.
      if (stored.dtype() == core::DType::F64) {
        const bool sound = dir::resume::window_bounded(plain(), tree);
        const double old = stored.get_f64(c - 1);
        // A stored missing value is checked against a tail also where the
        // tail's sums round apart from the batch's: whether a missing value
        // before the tail ended the column does not hang on their last bits.
        if (sound || (std::isnan(old) && dir::resume::window_reach_bounded(plain(), tree))) {
          const std::size_t s = c - m;
          // The tail reads the plain columns only (a simple tree reads
          // default columns), never the cached ones.
          const Column part = evaluate(plain().slice_data(s, h), tree);
          const double fresh = part.get_f64(c - 1 - s);
          if (sound && std::isfinite(fresh) && std::fabs(fresh - old) <= 1e-9 * std::max(std::fabs(old), 1.0))
            return part.slice(m, part.len());
          // Missing on every row where the tail's windows give a value: a
          // missing value before the tail entered the sums of a command whose
          // rule keeps it, and the column has ended (the frame may no longer
          // hold that row). The new rows stay missing.
          if (std::isfinite(fresh) && std::isnan(old) && ended(stored, part, s, c))
            return Column::f64(RowVec<double>(h - c, std::numeric_limits<double>::quiet_NaN()));
        }
      }
    }
    const Column full = evaluate(E, tree);
    // So over a frame cut past the missing value that ended the column.
    if (c > 0 && c <= full.len() && full.dtype() == core::DType::F64 && std::isfinite(full.get_f64(c - 1))) {
      const Column& stored = on_route(ErrorRoute::Plain, [&]() -> const Column& { return f_.column(e.name); });
      if (stored.dtype() == core::DType::F64 && std::isnan(stored.get_f64(c - 1)) &&
          dir::resume::window_reach_bounded(plain(), tree) && ended(stored, full, 0, c))
        return Column::f64(RowVec<double>(h - c, std::numeric_limits<double>::quiet_NaN()));
    }
    return full.slice(std::min(c, full.len()), full.len());
  }

  DataFrame& f_;
  bool forming_;
  std::optional<DataFrame> plain_;
};

}  // namespace

bool is_simple(const Node& tree) noexcept {
  if (std::holds_alternative<dir::Name>(tree)) return true;
  const auto* c = std::get_if<dir::Command>(&tree);
  return c != nullptr && std::all_of(c->inputs.begin(), c->inputs.end(), is_empty_name);
}

DataFrame plain_view(const DataFrame& frame) {
  if (frame.computed().empty()) return frame.clone();
  std::vector<std::string> names;
  names.reserve(frame.width());
  for (const auto& n : frame.names())
    if (!frame.is_computed(n)) names.push_back(n);
  return frame.select(names);
}

namespace {

// One record, stale or not, through the roads below.
void refresh_one(DataFrame& frame, bool forming, core::ComputedMap::value_type& record) {
  auto& [name, meta] = record;
  if (meta.rows_covered >= frame.height() || compiled(frame, forming, name, meta)) return;
  Refresh call(frame, forming);
  call.run(Entry{name, meta.lookback, meta.rows_covered});
}

}  // namespace

void refresh_computed(DataFrame& frame, bool forming, std::optional<std::string_view> name) {
  auto& records = frame.computed_mut();
  if (records.empty()) return;
  if (name) {
    if (auto it = records.find(*name); it != records.end()) refresh_one(frame, forming, *it);
    return;
  }
  // The compiled road first; the records it cannot bring up to date take the
  // others, in the same order.
  const std::size_t h = frame.height();
  std::vector<Entry> stale;
  for (auto& [n, m] : records)
    if (m.rows_covered < h && !compiled(frame, forming, n, m)) stale.push_back({n, m.lookback, m.rows_covered});
  if (stale.empty()) return;
  Refresh call(frame, forming);
  for (const Entry& e : stale) call.run(e);
}

Materialized materialize_refresh(DataFrame& frame, bool forming, std::string_view key) {
  std::string name;
  if (frame.has_column(key)) {
    name = std::string(key);
  } else {
    const dir::NodePtr tree = on_route(ErrorRoute::Directive, [&] { return dir::parser::parse(key); });
    name = dir::stringify::stringify(*tree);
    if (!frame.has_column(name)) {
      const std::size_t h = frame.height();
      const bool simple = is_simple(*tree);
      // An expression reads names as columns: over the plain columns, as its
      // refresh will, so that no stale cached column's padding is read.
      std::optional<DataFrame> plain;
      if (!simple || forming) plain = on_route(ErrorRoute::Plain, [&] { return plain_view(frame); });
      const DataFrame& E = simple ? frame : *plain;
      // Values and state from one pass of the kernel where it gives both. On
      // a forming frame the pass runs over the closed rows, whose state the
      // record keeps; the forming row is then stepped from it as a refresh
      // does after a fold.
      std::optional<dir::initial_state::FirstRead> once;
      std::optional<Column> closed;
      if (!forming) {
        once = dir::initial_state::execute_with_state(E, *tree);
      } else if (h > 1) {
        once = dir::initial_state::execute_with_state(plain->slice_data(0, h - 1), *tree);
        if (once) {
          // The closed rows, and the forming row padded as an append pads it.
          if (const auto* v = once->values.get_if<core::F64Col>(); v != nullptr && v->values.size() == h - 1) {
            RowVec<double> rows(h);
            std::copy(v->values.view().begin(), v->values.view().end(), rows.begin());
            rows[h - 1] = std::numeric_limits<double>::quiet_NaN();
            closed = Column::f64(std::move(rows));
          } else if (const auto* b = once->values.get_if<core::BoolCol>();
                     b != nullptr && b->values.size() == h - 1 && b->validity.null_count() == 0) {
            RowVec<std::uint8_t> rows(h);
            std::copy(b->values.view().begin(), b->values.view().end(), rows.begin());
            rows[h - 1] = 0;
            closed = Column::bool_(std::move(rows));
          } else {
            once.reset();
          }
        }
      }
      Column column = closed ? std::move(*closed)
                      : once ? std::move(once->values)
                             : on_route(ErrorRoute::Directive, [&] { return dir::exec::execute(E, *tree); });
      const std::uint64_t lookback = dir::lookback::lookback(*tree);
      std::optional<RowVec<double>> state;
      if (once)
        state = std::move(once->state);
      else if (forming && h > 0)
        state = dir::initial_state::initial_state(plain->slice_data(0, h - 1), *tree);
      else
        state = dir::initial_state::initial_state(E, *tree, column);
      on_route(ErrorRoute::Plain, [&] { frame.set_column(name, std::move(column)); });
      frame.computed_mut().insert_or_assign(
          name, core::ComputedMeta{std::move(state), static_cast<std::size_t>(lookback), closed ? h - 1 : h, 0,
                                   nullptr});
      if (closed) refresh_computed(frame, forming, name);
      return {name, frame.column(name).clone()};
    }
  }
  refresh_computed(frame, forming, name);
  return {name, on_route(ErrorRoute::Plain, [&] { return frame.column(name).clone(); })};
}

bool has_forming_period(const PyDataFrame& frame) noexcept {
  return frame.tf && frame.tf->base && frame.tf->base->height() > 0;
}

void refresh_computed(PyDataFrame& frame, std::optional<std::string_view> name) {
  refresh_computed(frame.frame, has_forming_period(frame), name);
}

void refresh_record(PyDataFrame& frame, core::ComputedMap::value_type& record) {
  refresh_one(frame.frame, has_forming_period(frame), record);
}

Materialized materialize_refresh(PyDataFrame& frame, std::string_view key) {
  return materialize_refresh(frame.frame, has_forming_period(frame), key);
}

}  // namespace pelmo::stream
