// What a node keeps when it is continued node by node, and the recompute of
// a window subtree over the rows its windows read.
//
// A command that reads a window of rows and keeps no state of its own gives
// the batch's bits over any rows that reach back its window and start where
// the batch's blocks start (a multiple of its block period after the first
// row the batch ran over). What a missing-value rule reads of the rows before
// (a missing value that ended the column for good, the first present row
// that started it) travels in the state as each input column's history: its
// first present row and its first missing row after that. A recompute is led
// by rows laid out from those histories, so that every rule reads them as it
// read the real ones.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

#include "core/overloaded.h"
#include "directive/exec_resume/common.h"

namespace pelmo::directive::exec_resume {

namespace {

using core::Column;
using core::DataFrame;

bool is_empty_name(const Node& n) noexcept {
  const auto* name = std::get_if<Name>(&n);
  return name != nullptr && name->text.empty();
}

bool has_state_form(const CommandView& v) { return !is_row_wise(v.name) && state_layout(v).has_value(); }

Keeps join(Keeps a, Keeps b) noexcept {
  const auto rank = [](Keeps k) {
    switch (k) {
      case Keeps::Nothing: return 0;
      case Keeps::Window: return 1;
      case Keeps::Unbounded: return 2;
      default: return 3;
    }
  };
  return rank(a) >= rank(b) ? a : b;
}

// A command's own part: its inputs' kinds joined with what it adds.
Keeps command_keeps(const DataFrame& frame, const CommandView& v) {
  if (has_state_form(v)) return Keeps::State;
  Keeps in = Keeps::Nothing;
  for (const Node& i : v.inputs)
    if (!is_empty_name(i)) in = join(in, keeps(frame, i));
  if (in == Keeps::State) return Keeps::State;  // a command over an input that keeps a state
  if (!window_reach(v)) return Keeps::Unbounded;
  if (in == Keeps::Unbounded) return Keeps::Unbounded;
  return is_row_wise(v.name) ? in : Keeps::Window;
}

// Column names in order of first use.
void add_column(std::vector<std::string>& out, std::string_view name) {
  if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
}

// The window subtree under `node`: its reach (returned), its period joined
// into t.align and its columns added to t.columns; none where a node is not
// a window's. `windowed` is set where a command reads a window.
std::optional<std::size_t> analyse(const DataFrame& frame, const Node& node, WindowTree& t, bool& windowed) {
  return std::visit(
      core::overloaded{
          [&](const Number&) -> std::optional<std::size_t> { return 0; },
          [&](const Unary& u) { return analyse(frame, *u.operand, t, windowed); },
          [&](const Binary& b) -> std::optional<std::size_t> {
            if (is_crossing(b.op)) return std::nullopt;
            const auto l = analyse(frame, *b.left, t, windowed);
            if (!l) return std::nullopt;
            const auto r = analyse(frame, *b.right, t, windowed);
            if (!r) return std::nullopt;
            return std::max(*l, *r);
          },
          [&](const auto&) -> std::optional<std::size_t> {
            if (const auto* n = std::get_if<Name>(&node); n != nullptr && frame.has_column(n->text)) {
              add_column(t.columns, n->text);
              return 0;
            }
            const auto v = as_command(node);
            if (!v) return std::nullopt;
            const auto r = window_reach(*v);
            if (!r || has_state_form(*v)) return std::nullopt;
            if (!is_row_wise(v->name)) windowed = true;
            const auto align = align_lcm(t.align, r->align);
            if (!align) return std::nullopt;
            t.align = *align;
            const auto table = spec::command_spec(v->name, v->sub);
            const std::size_t defaults = table ? table->series.size() : 0;
            std::size_t inputs = 0;
            for (std::size_t i = 0; i < std::max(v->inputs.size(), defaults); ++i) {
              if (i < v->inputs.size() && !is_empty_name(v->inputs[i])) {
                const auto in = analyse(frame, v->inputs[i], t, windowed);
                if (!in) return std::nullopt;
                inputs = std::max(inputs, *in);
              } else if (i < defaults) {
                add_column(t.columns, table->series[i]);
              }
            }
            return sat_add(r->rows, inputs);
          },
      },
      static_cast<const Node::Base&>(node));
}

// The most rows laid out before a recompute's first row.
constexpr std::int64_t kMaxLead = std::int64_t{1} << 14;

}  // namespace

Keeps keeps(const DataFrame& frame, const Node& node) {
  return std::visit(core::overloaded{
                        [&](const Number&) { return Keeps::Nothing; },
                        [&](const Unary& u) { return keeps(frame, *u.operand); },
                        [&](const Binary& b) {
                          if (is_crossing(b.op)) return Keeps::State;
                          return join(keeps(frame, *b.left), keeps(frame, *b.right));
                        },
                        [&](const auto&) {
                          if (const auto* n = std::get_if<Name>(&node)) {
                            if (n->text.empty()) return Keeps::Unbounded;
                            if (frame.has_column(n->text)) return Keeps::Nothing;
                          }
                          const auto v = as_command(node);
                          return v ? command_keeps(frame, *v) : Keeps::Unbounded;
                        },
                    },
                    static_cast<const Node::Base&>(node));
}

bool holds_state(const DataFrame& frame, const Node& node) {
  const Keeps k = keeps(frame, node);
  return k == Keeps::State || k == Keeps::Window;
}

bool is_fed(const DataFrame& frame, const CommandView& v) {
  return std::any_of(v.inputs.begin(), v.inputs.end(),
                     [&](const Node& in) { return !is_empty_name(in) && holds_state(frame, in); });
}

bool reads_plain_input(const DataFrame& frame, const CommandView& v) {
  return std::any_of(v.inputs.begin(), v.inputs.end(), [&](const Node& in) {
    if (is_empty_name(in) || std::holds_alternative<Number>(in)) return false;
    if (const auto* n = std::get_if<Name>(&in); n != nullptr && frame.has_column(n->text)) return false;
    return keeps(frame, in) == Keeps::Nothing;
  });
}

bool walks(const DataFrame& frame, const Node& node) {
  if (std::holds_alternative<Unary>(node) || std::holds_alternative<Binary>(node)) return true;
  const auto v = as_command(node);
  if (!v) return false;
  return is_fed(frame, *v) || command_keeps(frame, *v) == Keeps::Window;
}

std::optional<WindowTree> window_tree(const DataFrame& frame, const Node& node) {
  return none_on_error([&]() -> std::optional<WindowTree> {
    WindowTree t;
    bool windowed = false;
    // A bare name at the root is the command of that name, whatever the frame
    // holds (the column it names is the one being computed).
    std::optional<std::size_t> rows;
    if (const auto* n = std::get_if<Name>(&node); n != nullptr && frame.has_column(n->text)) {
      const auto v = as_command(node);
      if (!v || v->owned == nullptr) return std::nullopt;
      rows = analyse(frame, Node(Command{v->owned->name, v->owned->args, {}, v->owned->sub}), t, windowed);
    } else {
      rows = analyse(frame, node, t, windowed);
    }
    if (!rows) return std::nullopt;
    t.rows = *rows;
    return t;
  });
}

Vec fold_history(const DataFrame& frame, std::span<const std::string> columns, std::span<const double> past,
                 std::size_t from, std::size_t base, std::size_t reach) {
  Vec out(kHistory * columns.size(), -1.0);
  if (past.size() == out.size()) std::copy(past.begin(), past.end(), out.begin());
  const std::size_t h = frame.height();
  const auto settle = static_cast<double>(std::min<std::size_t>(reach, kMaxLead) + 1);
  for (std::size_t k = 0; k < columns.size(); ++k) {
    double* q = out.data() + kHistory * k;
    double& first = q[0];
    double& gap = q[1];
    double& resume = q[2];
    double& again = q[3];
    double& later = q[4];
    if (later >= 0.0) continue;
    const exec::Series s = exec::col_f64(frame, columns[k]);
    const std::span<const double> x = s;
    for (std::size_t r = from; r < h && r < x.size(); ++r) {
      const bool missing = std::isnan(x[r]);
      const auto at = static_cast<double>(base + r);
      if (first < 0.0) {
        if (!missing) first = at;
      } else if (gap < 0.0) {
        if (missing) gap = at;
      } else if (resume < 0.0) {
        if (!missing) resume = at;
      } else if (missing) {
        if (again < 0.0) again = at;
        if (at > resume + settle) {
          later = at;
          break;
        }
      }
    }
  }
  return out;
}

std::optional<Padded> padded_rows(const DataFrame& src, std::span<const std::string> columns,
                                  std::span<const double> history, std::int64_t e, std::int64_t base,
                                  std::size_t align, std::size_t reach) {
  const auto h = static_cast<std::int64_t>(src.height());
  if (e > h || align == 0) return std::nullopt;
  const auto P = static_cast<std::int64_t>(align);
  const auto R = static_cast<std::int64_t>(std::min<std::size_t>(reach, kMaxLead));
  const bool known = history.size() == kHistory * columns.size();
  if (base + e > 0 && !known) return std::nullopt;
  // A missing row among the rows a recompute from e warms up on, in a column
  // that was present before e: the batch's windows before it had values, so
  // that a rule that a missing value after the first present one ends for
  // good read it so, where the recompute's would not yet. The recompute
  // starts whole blocks earlier, until no such row is left among them.
  for (const std::int64_t e0 = e;;) {
    const std::int64_t E = base + e;
    std::int64_t last = -1;  // the last such row
    for (std::size_t k = 0; k < columns.size() && E > 0; ++k) {
      const auto first = static_cast<std::int64_t>(history[kHistory * k]);
      const auto gap = static_cast<std::int64_t>(history[kHistory * k + 1]);
      if (first < 0 || first >= E) continue;
      const exec::Series s = exec::col_f64(src, columns[k]);
      const std::span<const double> x = s;
      for (std::int64_t a = E; a <= E + R + 1; ++a) {
        const std::int64_t r = a - base;
        if (r >= h || r >= static_cast<std::int64_t>(x.size())) break;
        // Rows cut from src hold the first missing row of the history.
        if (r >= 0 ? std::isnan(x[static_cast<std::size_t>(r)]) : a == gap) last = std::max(last, a);
      }
    }
    if (last < 0) break;
    const std::int64_t to = last - R - 2;  // the latest start that warms up before it
    const std::int64_t moved = to >= 0 ? to - to % P : -((-to + P - 1) / P) * P;
    e = std::min(e - P, moved - base);
    if (base + e <= 0) {
      // From the first row the batch ran over, where the frame still holds it.
      if (base > 0) return std::nullopt;
      e = 0;
      break;
    }
    if (e0 - e > kMaxLead) return std::nullopt;
  }
  const std::int64_t E = base + e;  // the absolute row of e
  // Per column, what it held before e (absolute rows): no present row; its
  // first present row after missing ones, and a run of missing rows soon
  // after that (before every window over it has a value), which the rules
  // read among the rows around them (the events); a missing row later on.
  struct Past {
    std::int64_t first = -1, gap = -1, resume = -1, again = -1, later = -1;
    std::int64_t run_end = -1;  // the first present row after the run (E while the run lasts)
    bool none = false, near = false, far = false;
  };
  std::vector<Past> past(columns.size());
  std::int64_t lo = -1, hi = -1;  // the rows that hold every event
  bool any = false, origin = false, far = false, dense = false;
  const auto hold = [&](std::int64_t a, std::int64_t b) {
    lo = lo < 0 ? a : std::min(lo, a);
    hi = std::max(hi, b);
  };
  for (std::size_t k = 0; k < columns.size() && E > 0; ++k) {
    Past& p = past[k];
    p.first = static_cast<std::int64_t>(history[kHistory * k]);
    p.gap = static_cast<std::int64_t>(history[kHistory * k + 1]);
    p.resume = static_cast<std::int64_t>(history[kHistory * k + 2]);
    p.again = static_cast<std::int64_t>(history[kHistory * k + 3]);
    p.later = static_cast<std::int64_t>(history[kHistory * k + 4]);
    p.none = p.first < 0 || p.first >= E;
    if (p.none) {
      any = true;
      continue;
    }
    if (p.first > 0) {
      hold(p.first - 1, p.first);
      any = true;
    }
    if (p.gap < 0 || p.gap >= E) continue;
    any = true;
    p.run_end = p.resume >= 0 && p.resume < E ? p.resume : E;
    if (p.gap - p.first > R + 1) {
      p.far = true;
    } else {
      // Up to where every window over the column has a value again.
      p.near = true;
      origin = origin || p.first == 0;
      const std::int64_t settled = p.run_end < E ? std::min(p.run_end + R + 1, E - 1) : p.gap;
      hold(p.first > 0 ? p.first - 1 : 0, settled);
      if (p.again >= 0 && p.again < E && p.again <= settled) dense = true;  // more missing rows among the events
      p.far = p.later >= 0 && p.later < E;
    }
    far = far || p.far;
  }
  if (!any && e >= 0) return Padded{src.slice_data(static_cast<std::size_t>(e), static_cast<std::size_t>(h)), E};
  // The events' rows are copied (all columns) and moved by one multiple of
  // the period, so that they keep their distances and their place in the
  // blocks, and every window over them has a value before a later missing
  // row (laid right before e); rows before them hold each column as it was
  // there, rows after them as it is after them. Where src no longer holds
  // the events' rows, the first present rows and the runs are laid out from
  // the histories (not further missing rows among them). The lead takes
  // whole blocks.
  const bool copied = hi >= 0 && lo >= base;
  if (hi >= 0 && !copied && dense) return std::nullopt;
  std::int64_t shift = 0, need = any ? (far ? R + 3 : 1) : 0;
  if (hi >= 0) {
    if (hi - lo > kMaxLead) return std::nullopt;
    const std::int64_t top = E - (far ? R + 3 : 1);
    const std::int64_t d = top - hi;
    shift = (d >= 0 ? d / P : -((-d + P - 1) / P)) * P;
    need = std::max(need, E - (lo + shift) + (origin ? 0 : 1));
  }
  const std::int64_t lead_rows = (need + P - 1) / P * P;
  if (lead_rows > kMaxLead + P) return std::nullopt;
  const std::int64_t start = E - lead_rows;  // the absolute row of the frame's first
  if (origin && start != lo + shift) return std::nullopt;
  const auto n = static_cast<std::size_t>(h - e + lead_rows);
  std::vector<std::string> names(columns.begin(), columns.end());
  std::vector<Column> cols;
  cols.reserve(columns.size());
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const exec::Series s = exec::col_f64(src, columns[k]);
    const std::span<const double> x = s;
    const Past& p = past[k];
    // Present values for the rows that are not src's own: two of them in
    // turn, so that the column moves from row to row there as prices do (a
    // rule may pass over a missing value on a row where nothing moved).
    double fill[2] = {1.0, 2.0};
    const std::int64_t own = std::max<std::int64_t>(e, 0);
    const auto present = [](double v) { return std::isfinite(v); };
    auto it = std::find_if(x.begin() + own, x.end(), present);
    if (it == x.end()) it = std::find_if(x.begin(), x.end(), present);
    if (it != x.end()) {
      fill[0] = *it;
      const auto other = std::find_if(it, x.end(), [&](double v) { return present(v) && v != fill[0]; });
      fill[1] = other != x.end() ? *other : fill[0] + 1.0;
    }
    const auto row = [&](std::int64_t r) { return x[static_cast<std::size_t>(r)]; };
    // Whether the column was missing at the absolute row t of its history.
    const auto missing_at = [&](std::int64_t t) {
      return t < p.first || (p.near && t >= p.gap && t < p.run_end);
    };
    core::RowVec<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t a = start + static_cast<std::int64_t>(i);
      const double filler = fill[a & 1];
      const std::int64_t r = a - base;
      if (a >= E && r >= 0) {
        v[i] = row(r);
      } else if (a >= E) {
        // Rows cut from src: missing before the first present row and at
        // the first missing one after it.
        v[i] = p.first < 0 || a < p.first || a == p.gap ? kNaN : filler;
      } else if (E == 0 || p.none) {
        v[i] = kNaN;
      } else if (hi >= 0 && a >= lo + shift && a <= hi + shift) {
        // The events.
        v[i] = copied ? row(a - shift - base) : missing_at(a - shift) ? kNaN : filler;
      } else if (hi >= 0 && a < lo + shift) {
        v[i] = p.first < lo ? filler : kNaN;
      } else {
        v[i] = missing_at(a - shift) || (p.far && a == E - 1) ? kNaN : filler;
      }
    }
    cols.push_back(Column::f64(std::move(v)));
  }
  return Padded{DataFrame(std::move(names), std::move(cols)), start};
}

}  // namespace pelmo::directive::exec_resume
