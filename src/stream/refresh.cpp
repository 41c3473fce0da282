// Refresh of stale cached directive columns and the first read of a
// directive column.
//
// A cached column keeps the state its commands' rules read of the rows it
// covers (state forms, directive/exec_resume/forms.h), so a refresh takes
// one road: it continues the column from that state over the new rows. The
// column's compiled plan does so in place, stepping its commands row by row
// (or continuing the ones it cannot step once per refresh); the engine's
// continuation does the same for a column without a usable plan. On a frame
// whose last row is a forming time-frame period, the closed rows are
// continued and their state kept, and the forming row is continued from it
// without keeping its state: the fold commits it when the period closes. A
// record without a state (reset by a write, or a tree that cannot be
// continued) is recomputed over the whole frame once, which gives it a
// state again where the tree has one. Every road writes from the first
// stale row, so the core counts the written rows as covered; but for a
// column whose record says its rows hold values read from rows a cut took
// that nothing continues (ComputedMeta::history_cut), which is computed
// again with every row written: a column never mixes two histories.
//
// A forming row written from the committed state leaves the state standing
// before it, which the record says (ComputedMeta::stand), so that a copy or
// slice that no longer forms steps the state over it again before its new
// rows.

#include "stream/refresh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "directive/exec.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/exec_resume/live_plan.h"
#include "directive/exec_resume/resume.h"
#include "directive/lookback.h"
#include "directive/parser.h"
#include "directive/stringify.h"

namespace pelmo::stream {

namespace {

namespace dir = pelmo::directive;
using core::Column;
using core::DataFrame;
using core::RowVec;
using dir::Node;

// ---- tree shapes ---------------------------------------------------------------

bool is_empty_name(const Node& n) noexcept {
  const auto* name = std::get_if<dir::Name>(&n);
  return name != nullptr && name->text.empty();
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

// Brings the stale record up to date through its plan from where it goes
// on (a state standing before its last covered rows, a period that was
// forming when they were written, steps over them again, which gives them
// the bits they hold); false when the plan cannot (the other roads then
// run). On a forming frame only the forming row may be stale: its value
// comes from a copy of the committed state.
bool compiled(DataFrame& frame, bool forming, const std::string& name, core::ComputedMeta& meta, LeftBehind left) {
  const std::size_t h = frame.height(), c = meta.goes_on_from();
  if (c == 0 || c >= h || meta.history_cut()) return false;
  if (forming && (c + 1 != h || c < meta.lookback)) return false;
  // A plan reads a name the frame holds as a column; one a cut left behind
  // is the command's, which the other roads compute over the plain columns.
  if (!left.empty()) {
    try {
      if (names_left_behind(*dir::parser::parse(name), left)) return false;
    } catch (const PelmoError&) {
      return false;  // the other roads report it
    }
  }
  const dir::live::Plan& plan = plan_of(frame, name, meta);
  if (!plan.usable()) return false;
  return forming ? plan.form(frame, meta) : plan.run(frame, meta);
}

// ---- one call --------------------------------------------------------------------

// Rows 0 .. end - 1 of the frame as views into its buffers, without records.
DataFrame rows_view(const DataFrame& frame, std::size_t end) {
  std::vector<Column> columns;
  columns.reserve(frame.width());
  for (const Column& c : frame.columns()) columns.push_back(column_rows_view(c, 0, end));
  return DataFrame::same_schema(frame, std::move(columns), frame.index().view(0, end));
}

struct Entry {
  std::string name;
  // The first row the refresh writes (ComputedMeta::goes_on_from).
  std::size_t from;
};

class Refresh {
 public:
  // `trims`: the frame trims rows from its front, which the states formed
  // here must know (initial_state::TrimmingFrame).
  Refresh(DataFrame& frame, bool forming, bool trims, LeftBehind left)
      : f_(frame), forming_(forming), trims_(trims), left_(left) {}

  void run(const Entry& e) {
    const dir::NodePtr tree = parse(e.name);
    const bool simple = is_simple(*tree);
    // An expression or a command with an explicit input reads names as
    // columns: the plain ones, as its first read did.
    const DataFrame& E = simple ? f_ : plain();
    const std::size_t h = f_.height();
    // The closed rows: all but a forming period's.
    const std::size_t closed = forming_ && h > 0 ? h - 1 : h;
    std::size_t c = e.from;
    if (auto st = f_.computed_resume_state(e.name)) {
      std::optional<RowVec<double>> state(std::in_place, st->first.begin(), st->first.end());
      std::size_t cut = st->second;
      if (c < closed) {
        // The closed rows as views of E's (no copy of the frame), gone
        // before the write: a view still held would make it copy the column.
        std::optional<dir::resume::Continued> r;
        {
          std::optional<DataFrame> closed_rows;
          r = resume(closed == h ? E : closed_rows.emplace(rows_view(E, closed)), *tree, *state, c, cut);
        }
        if (r) {
          // The record's copy of the state made first: once the rows are
          // written, nothing may fail before their state is kept with them.
          RowVec<double> kept(r->state);
          write_tail(e.name, c, r->values);
          record(e.name).stepped_to(closed, std::move(kept));
          state = std::move(r->state);
          c = closed;
          cut = 0;
        } else {
          state.reset();
        }
      }
      if (state && c < h) {
        // The forming row, from the state of the closed rows, which stays.
        if (auto r = resume(E, *tree, *state, c, cut)) {
          write_tail(e.name, c, r->values);
          record(e.name).formed_to(h);
          return;
        }
        state.reset();
      }
      if (state) return;
      record(e.name).state_lost();
    }
    // Where the rows hold values read from rows a cut took, every row is
    // written, counted from the rows the frame has now.
    recompute(e.name, *tree, E, record(e.name).history_cut() ? 0 : c);
  }

  const DataFrame& plain() {
    if (!plain_) plain_ = on_route(ErrorRoute::Plain, [&] { return plain_view(f_, left_); });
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

  static std::optional<dir::resume::Continued> resume(const DataFrame& frame, const Node& tree,
                                                    std::span<const double> state, std::size_t start,
                                                    std::size_t rows_cut) {
    return dir::resume::execute_resume(frame, tree, state, start, rows_cut);
  }

  // The record of a stale entry (the refresh adds and removes none).
  core::ComputedMeta& record(const std::string& name) { return f_.computed_mut().find(name)->second; }

  void write_tail(const std::string& name, std::size_t row, const Column& values) {
    on_route(ErrorRoute::Plain, [&] { f_.update_computed_tail(name, row, values); });
  }
  // The whole frame (its closed rows on a forming frame) with the state
  // after them where the tree has one, then the rows from c on.
  void recompute(const std::string& name, const Node& tree, const DataFrame& E, std::size_t c) {
    const std::size_t h = f_.height();
    const std::size_t closed = forming_ && h > 0 ? h - 1 : h;
    std::optional<DataFrame> closed_rows;
    const DataFrame& rows = closed == h ? E : closed_rows.emplace(E.slice_data(0, closed));
    std::optional<dir::initial_state::FirstRead> once = dir::initial_state::execute_with_state(rows, tree);
    if (once && once->state && closed < h) {
      if (auto r = resume(E, tree, *once->state, closed, 0)) {
        write_from(name, tree, c, concat(once->values, r->values, c), std::move(once->state), closed);
        return;
      }
    } else if (once && closed == h) {
      write_from(name, tree, c, once->values.slice(std::min(c, once->values.len()), once->values.len()),
                 std::move(once->state), closed);
      return;
    }
    const Column full = evaluate(E, tree);
    write_from(name, tree, c, full.slice(std::min(c, full.len()), full.len()),
               closed == h ? dir::initial_state::initial_state(E, tree) : dir::initial_state::initial_state(rows, tree),
               closed);
  }

  // Rows c.. of the closed rows' values followed by the forming row's.
  static Column concat(const Column& head, const Column& tail, std::size_t c) {
    Column a = head.slice(std::min(c, head.len()), head.len());
    if (a.len() == 0) return tail;
    on_route(ErrorRoute::Plain, [&] { a.append(tail); });
    return a;
  }

  // Rows c.. written, with the state standing after the first `stand`
  // rows, and the rows its continuation reads back as the state leaves them.
  void write_from(const std::string& name, const Node& tree, std::size_t c, const Column& values,
                  std::optional<RowVec<double>> state, std::size_t stand) {
    const std::size_t reach = dir::initial_state::refresh_reach(plain(), tree, state.has_value());
    write_tail(name, c, values);
    record(name).formed_again(c, f_.height(), std::move(state), stand, reach);
  }

  DataFrame& f_;
  bool forming_;
  dir::initial_state::TrimmingFrame trims_;
  LeftBehind left_;
  std::optional<DataFrame> plain_;
};

}  // namespace

bool is_simple(const Node& tree) noexcept {
  if (std::holds_alternative<dir::Name>(tree)) return true;
  const auto* c = std::get_if<dir::Command>(&tree);
  return c != nullptr && std::all_of(c->inputs.begin(), c->inputs.end(), is_empty_name);
}

DataFrame plain_view(const DataFrame& frame, LeftBehind left) {
  if (frame.computed().empty() && left.empty()) return frame.clone();
  const auto is_left = [&](const std::string& n) {
    return std::any_of(left.begin(), left.end(), [&](const PyDataFrame::DroppedRecord& d) { return d.name == n; });
  };
  std::vector<std::string> names;
  names.reserve(frame.width());
  for (const auto& n : frame.names())
    if (!frame.is_computed(n) && !is_left(n)) names.push_back(n);
  return frame.select(names);
}

bool names_left_behind(const Node& tree, LeftBehind left) noexcept {
  if (const auto* n = std::get_if<dir::Name>(&tree))
    return std::any_of(left.begin(), left.end(), [&](const PyDataFrame::DroppedRecord& d) { return d.name == n->text; });
  if (const auto* u = std::get_if<dir::Unary>(&tree)) return names_left_behind(*u->operand, left);
  if (const auto* b = std::get_if<dir::Binary>(&tree))
    return names_left_behind(*b->left, left) || names_left_behind(*b->right, left);
  if (const auto* c = std::get_if<dir::Command>(&tree))
    return std::any_of(c->inputs.begin(), c->inputs.end(), [&](const Node& in) { return names_left_behind(in, left); });
  return false;
}

namespace {

// One record, stale or not, through the roads below.
void refresh_one(DataFrame& frame, bool forming, bool trims, core::ComputedMap::value_type& record,
                 LeftBehind left) {
  auto& [name, meta] = record;
  if (meta.rows_covered >= frame.height()) return;
  if (compiled(frame, forming, name, meta, left)) return;
  Refresh call(frame, forming, trims, left);
  call.run(Entry{name, meta.goes_on_from()});
}

}  // namespace

void refresh_computed(DataFrame& frame, bool forming, std::optional<std::string_view> name, bool trims,
                      LeftBehind left) {
  auto& records = frame.computed_mut();
  if (records.empty()) return;
  if (name) {
    if (auto it = records.find(*name); it != records.end()) refresh_one(frame, forming, trims, *it, left);
    return;
  }
  // The compiled road first; the records it cannot bring up to date take the
  // others, in the same order.
  const std::size_t h = frame.height();
  std::vector<Entry> stale;
  for (auto& [n, m] : records) {
    if (m.rows_covered >= h) continue;
    if (!compiled(frame, forming, n, m, left)) stale.push_back({n, m.goes_on_from()});
  }
  if (stale.empty()) return;
  Refresh call(frame, forming, trims, left);
  for (const Entry& e : stale) call.run(e);
}

Resolved resolve_key(const DataFrame& frame, bool forming, std::string_view key, bool trims, LeftBehind left) {
  if (frame.has_column(key)) return {std::string(key), std::nullopt};
  const dir::initial_state::TrimmingFrame scope(trims);
  const dir::NodePtr tree = on_route(ErrorRoute::Directive, [&] { return dir::parser::parse(key); });
  std::string name = dir::stringify::stringify(*tree);
  if (frame.has_column(name)) return {std::move(name), std::nullopt};
  const std::size_t h = frame.height();
  const bool simple = is_simple(*tree);
  // An expression reads names as columns: over the plain columns, as its
  // refresh will, so that no stale cached column's padding is read.
  std::optional<DataFrame> plain;
  if (!simple || forming) plain = on_route(ErrorRoute::Plain, [&] { return plain_view(frame, left); });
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
  Prepared made;
  made.forming_row = closed.has_value();
  made.column = closed ? std::move(*closed)
                : once ? std::move(once->values)
                       : on_route(ErrorRoute::Directive, [&] { return dir::exec::execute(E, *tree); });
  made.lookback = static_cast<std::size_t>(dir::lookback::lookback(*tree));
  if (once)
    made.state = std::move(once->state);
  else if (forming && h > 0)
    made.state = dir::initial_state::initial_state(plain->slice_data(0, h - 1), *tree);
  else
    made.state = dir::initial_state::initial_state(E, *tree);
  made.reach = dir::initial_state::refresh_reach(E, *tree, made.state.has_value());
  made.height = h;
  return {std::move(name), std::move(made)};
}

void store_prepared(DataFrame& frame, bool forming, const std::string& name, Prepared made, bool trims,
                    LeftBehind left) {
  const std::size_t h = made.height;
  on_route(ErrorRoute::Plain, [&] { frame.set_column(name, std::move(made.column)); });
  // The state stands after the closed rows; past them, the forming row,
  // which the refresh below writes, or which the values hold already.
  frame.computed_mut().insert_or_assign(
      name, core::ComputedMeta::first_read(std::move(made.state), made.lookback, forming && h > 0 ? h - 1 : h,
                                           made.forming_row ? h - 1 : h, made.reach));
  if (made.forming_row) refresh_computed(frame, forming, name, trims, left);
}

Materialized materialize_refresh(DataFrame& frame, bool forming, std::string_view key, bool trims,
                                 LeftBehind left) {
  Resolved r = resolve_key(frame, forming, key, trims, left);
  if (r.made)
    store_prepared(frame, forming, r.name, std::move(*r.made), trims, left);
  else
    refresh_computed(frame, forming, r.name, trims, left);
  return {r.name, on_route(ErrorRoute::Plain, [&] { return frame.column(r.name).clone(); })};
}

void refresh_computed(PyDataFrame& frame, std::optional<std::string_view> name) {
  refresh_computed(frame.frame, has_forming_period(frame), name, frame.window.has_value(), frame.dropped_records);
}

void refresh_record(PyDataFrame& frame, core::ComputedMap::value_type& record) {
  refresh_one(frame.frame, has_forming_period(frame), frame.window.has_value(), record, frame.dropped_records);
}

Materialized materialize_refresh(PyDataFrame& frame, std::string_view key) {
  return materialize_refresh(frame.frame, has_forming_period(frame), key, frame.window.has_value(),
                             frame.dropped_records);
}

std::vector<Materialized> materialize_all(PyDataFrame& frame, std::span<const std::string> keys) {
  const bool forming = has_forming_period(frame), trims = frame.window.has_value();
  // Every key resolved first, each new directive computed but not stored:
  // a key refused here leaves the frame as it was.
  std::vector<Resolved> resolved;
  resolved.reserve(keys.size());
  for (const std::string& key : keys) {
    Resolved r = resolve_key(frame.frame, forming, key, trims, frame.dropped_records);
    // Another spelling of a directive an earlier key computes: its column.
    if (r.made && std::any_of(resolved.begin(), resolved.end(),
                              [&](const Resolved& e) { return e.made && e.name == r.name; }))
      r.made.reset();
    resolved.push_back(std::move(r));
  }
  // Then the columns the frame has brought up to date, then the new ones
  // stored in the order of their keys (neither reads the other).
  for (const Resolved& r : resolved)
    if (!r.made) refresh_computed(frame.frame, forming, r.name, trims, frame.dropped_records);
  for (Resolved& r : resolved)
    if (r.made) store_prepared(frame.frame, forming, r.name, std::move(*r.made), trims, frame.dropped_records);
  std::vector<Materialized> out;
  out.reserve(keys.size());
  for (const Resolved& r : resolved)
    out.push_back({r.name, on_route(ErrorRoute::Plain, [&] { return frame.frame.column(r.name).clone(); })});
  return out;
}

}  // namespace pelmo::stream
