// Continuation of expressions (operators over commands, columns and numbers)
// and of commands fed by an @-input that keeps a state. The operators are row
// by row, so the new rows of an expression are the operators applied to the
// new rows of its operands; a crossing also reads its operands at the row
// before, which it keeps as its state. Each operand that keeps a state
// continues from its own, so that an expression over an unbounded-memory
// indicator stays bit-equal to the batch without recomputing that indicator,
// on a frame cut to its last rows too. A command over such an input does the
// same: the input continues from its own state, and the rows of it that the
// command reads again behind the new ones travel in the state.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>

#include "core/overloaded.h"
#include "directive/exec_resume/common.h"
#include "directive/lookback.h"

namespace pelmo::directive::exec_resume {

namespace {

using core::Column;
using core::DataFrame;

// The operand a leaf of the tree reads: a frame column, or a command.
struct Leaf {
  bool column = false;
  std::optional<CommandView> command;
};

// A name is the frame's column when it has one (as the batch evaluation reads
// it), else the argument-less command of that name.
std::optional<Leaf> leaf_of(const DataFrame& frame, const Node& node) {
  if (const auto* n = std::get_if<Name>(&node)) {
    if (n->text.empty()) return std::nullopt;
    if (frame.has_column(n->text)) return Leaf{true, std::nullopt};
  }
  auto v = as_command(node);
  if (!v) return std::nullopt;
  return Leaf{false, std::move(v)};
}

bool has_state_form(const CommandView& v) { return !is_row_wise(v.name) && state_layout(v).has_value(); }

bool is_empty_name(const Node& n) noexcept {
  const auto* name = std::get_if<Name>(&n);
  return name != nullptr && name->text.empty();
}

// The rows of its inputs before the first new one that a command reads again
// when it continues: none for the exponential averages and the flows, whose
// state holds all they carry, one for the commands that step from the row
// before, else its own warm-up and one more.
std::size_t reach(const CommandView& v) {
  static constexpr std::string_view kNone[] = {"ema", "smma", "dema", "tema", "t3", "trix", "macd", "macdfix"};
  if (std::find(std::begin(kNone), std::end(kNone), v.name) != std::end(kNone) || (v.name == "keltner" && !v.sub))
    return 0;
  static constexpr std::string_view kOne[] = {"rsi", "cmo"};
  if (std::find(std::begin(kOne), std::end(kOne), v.name) != std::end(kOne)) return 1;
  const std::uint64_t w = lookback::own_lookback(v.name, v.sub, v.args);
  return static_cast<std::size_t>(std::min<std::uint64_t>(w, std::numeric_limits<std::size_t>::max() - 1)) + 1;
}

// What the missing-value rule of a command can read of an input's rows
// before those it is run over: no rows, present rows only, missing rows
// only, missing rows then present ones only, or a missing row after a
// present one. Kept in a fed command's state as 0 .. 4.
enum class Past : std::uint8_t { None, Present, Missing, Leading, Gap };
constexpr double kPastCodes = 5.0;

Past fold_past(Past p, std::span<const double> x) {
  for (const double v : x) {
    const bool missing = std::isnan(v);
    switch (p) {
      case Past::None: p = missing ? Past::Missing : Past::Present; break;
      case Past::Present: p = missing ? Past::Gap : p; break;
      case Past::Missing: p = missing ? p : Past::Leading; break;
      case Past::Leading: p = missing ? Past::Gap : p; break;
      case Past::Gap: return p;
    }
  }
  return p;
}

// Rows that stand for an input's past before the rows a command is run over:
// a missing row for missing ones (the first-present rule skips it, the
// others hold it for good), a present row then a missing one for a gap after
// present rows (every rule that keeps a missing value keeps it), nothing for
// present rows or none. A window over the kept rows never reaches them.
Vec past_rows(Past p, double present) {
  switch (p) {
    case Past::Missing:
    case Past::Leading: return Vec{kNaN};
    case Past::Gap: return Vec{present, kNaN};
    default: return Vec{};
  }
}

// A name for a column of `frame` that it does not hold.
std::string free_name(const DataFrame& frame, std::size_t i) {
  std::string name = "\x1f@" + std::to_string(i);
  while (frame.has_column(name)) name += '\x1f';
  return name;
}

}  // namespace

bool holds_state(const DataFrame& frame, const Node& node) {
  return std::visit(core::overloaded{
                        [&](const Number&) { return false; },
                        [&](const Unary& u) { return holds_state(frame, *u.operand); },
                        [&](const Binary& b) {
                          return is_crossing(b.op) || holds_state(frame, *b.left) || holds_state(frame, *b.right);
                        },
                        [&](const auto&) {
                          const auto leaf = leaf_of(frame, node);
                          if (!leaf || leaf->column) return false;
                          return has_state_form(*leaf->command) || is_fed(frame, *leaf->command);
                        },
                    },
                    static_cast<const Node::Base&>(node));
}

bool is_fed(const DataFrame& frame, const CommandView& v) {
  return std::any_of(v.inputs.begin(), v.inputs.end(),
                     [&](const Node& in) { return !is_empty_name(in) && holds_state(frame, in); });
}

namespace {

// A numeric column's value at a row as the operators read it (a missing
// row is NaN); NaN past the end.
double value_at(const Column& c, std::size_t row) {
  return row < c.len() && c.is_valid(row) ? c.get_f64(row) : kNaN;
}

// A crossing's state: its two operands at the last row (NaN over no rows).
void put_crossing(Vec& out, const Column& left, const Column& right) {
  const std::size_t n = left.len();
  out.insert(out.end(), {2.0, n == 0 ? kNaN : value_at(left, n - 1), n == 0 ? kNaN : value_at(right, n - 1)});
}

// The walk of a continuation: the saved states read in post-order (a node
// after its operands, as expression_state lays them out), the new
// ones written in the same order. From start 0 it is the first read: every
// row of each node, each stateful command's values and state from one pass
// where its kernel gives both.
class Continuation {
 public:
  Continuation(const DataFrame& frame, std::span<const double> state, std::size_t start, std::size_t rows_cut)
      : frame_(frame), state_(state), start_(start), rows_cut_(rows_cut) {}

  // Rows start.. of the node; none where it cannot be continued.
  std::optional<Column> rows(const Node& node) {
    return std::visit(core::overloaded{
                          [&](const Number& x) -> std::optional<Column> {
                            return Column::f64(Vec(frame_.height() - start_, x.value));
                          },
                          [&](const Unary& u) -> std::optional<Column> {
                            auto v = rows(*u.operand);
                            if (!v) return std::nullopt;
                            exec::require_numeric(*v);
                            const exec::Series s = exec::Series::of(*v);
                            const std::span<const double> x = s;
                            if (u.op == UnaryOp::Not) {
                              core::RowVec<std::uint8_t> out(x.size());
                              for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] == 0.0;
                              return Column::bool_(std::move(out));
                            }
                            Vec out(x.size());
                            for (std::size_t i = 0; i < x.size(); ++i) out[i] = -x[i];
                            return Column::f64(std::move(out));
                          },
                          [&](const Binary& b) -> std::optional<Column> {
                            auto l = rows(*b.left);
                            if (!l) return std::nullopt;
                            auto r = rows(*b.right);
                            if (!r) return std::nullopt;
                            exec::require_numeric(*l);
                            exec::require_numeric(*r);
                            if (is_crossing(b.op)) return crossing_rows(b.op, *l, *r);
                            return exec::apply_binary(b.op, *l, *r);
                          },
                          [&](const auto&) { return leaf_rows(node); },
                      },
                      static_cast<const Node::Base&>(node));
  }

  bool all_read() const noexcept { return at_ == state_.size(); }
  std::size_t found() const noexcept { return found_; }
  Vec take_state() { return std::move(next_); }
  // After a first read: the state expression_state would derive.
  std::optional<Vec> first_state() {
    if (!states_derived_ || found_ == 0) return std::nullopt;
    return std::move(next_);
  }

 private:
  // The next stateful node's saved state; none past the end or at a length
  // that does not fit.
  std::optional<std::span<const double>> own_state() {
    if (at_ >= state_.size()) return std::nullopt;
    const double len = state_[at_];
    if (!(len >= 0.0) || len > static_cast<double>(state_.size() - at_ - 1)) return std::nullopt;
    const auto n = static_cast<std::size_t>(len);
    const std::span<const double> own = state_.subspan(at_ + 1, n);
    at_ += 1 + n;
    return own;
  }

  // A crossing over its operands' new rows, from their values at the row
  // before start (its saved state); on a first read, the batch.
  std::optional<Column> crossing_rows(BinOp op, const Column& l, const Column& r) {
    if (start_ == 0) {
      put_crossing(next_, l, r);
      ++found_;
      return exec::apply_binary(op, l, r);
    }
    const auto own = own_state();
    if (!own || own->size() != 2 || l.len() != r.len()) return std::nullopt;
    const exec::Series sa = exec::Series::of(l), sb = exec::Series::of(r);
    const std::span<const double> a = sa, b = sb;
    double a0 = (*own)[0], b0 = (*own)[1];
    core::RowVec<std::uint8_t> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      out[i] = exec::crosses_at(op, a0, b0, a[i], b[i]);
      a0 = a[i];
      b0 = b[i];
    }
    put(std::array<double, 2>{a0, b0});
    ++found_;
    return Column::bool_(std::move(out));
  }

  // Every row of a command over `frame`, and its state where it has a state
  // form (read off the column where that is exact, else derived again).
  std::optional<Column> first_leaf(const DataFrame& frame, const Node& node, const CommandView& v) {
    if (!has_state_form(v)) return exec::execute(frame, node);
    std::optional<Vec> st;
    std::optional<Column> values;
    if (auto once = initial_state::execute_with_state(frame, node)) {
      values = std::move(once->values);
      st = std::move(once->state);
    } else {
      values = exec::execute(frame, node);
      st = initial_state::initial_state(frame, node, *values);
    }
    if (!st) {
      states_derived_ = false;
    } else {
      put(*st);
      ++found_;
    }
    return values;
  }

  void put(std::span<const double> part) {
    next_.push_back(static_cast<double>(part.size()));
    next_.insert(next_.end(), part.begin(), part.end());
  }

  // A command fed by an input that keeps a state. Each such input continues
  // node by node (its states first, then its last `reach` rows, or as many as
  // it has had, which the command reads again); the command then runs
  // over the frame with its inputs as columns: continued from its own state
  // (last in the state) where it has a state form, else evaluated over its
  // window before the new rows.
  std::optional<Column> fed_rows(const Command& c, const CommandView& v) {
    const std::size_t h = frame_.height();
    const std::size_t back = reach(v);
    const bool stateful = has_state_form(v);
    // The rows the command runs over: from its window before the new rows on,
    // and for a continuation at least kLead rows before them (the row a
    // continuation may start at; those past the saved ones are NaN), so that
    // a bar costs the same on a long frame as on a short one.
    constexpr std::size_t kLead = 64;
    const std::size_t lead = stateful ? std::max(back, kLead) : back;
    const std::size_t from = start_ - std::min(lead, start_);
    DataFrame over = from == 0 ? frame_.clone() : frame_.slice_data(from, h);
    Command fed{c.name, c.args, {}, c.sub};
    fed.inputs.reserve(c.inputs.size());
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      const Node& in = c.inputs[i];
      if (is_empty_name(in)) {
        fed.inputs.emplace_back(Name{});
        continue;
      }
      Vec col(h - from, kNaN);
      if (holds_state(frame_, in)) {
        auto now = rows(in);
        if (!now) return std::nullopt;
        exec::require_numeric(*now);
        const exec::Series s = exec::Series::of(*now);
        const std::span<const double> x = s;
        std::span<const double> past;
        if (start_ > 0) {
          const auto own = own_state();
          if (!own || own->size() > back) return std::nullopt;
          past = *own;
          // The rows before the new ones that the frame still holds.
          const std::size_t kept = std::min({back, start_, past.size()});
          std::copy(past.end() - static_cast<std::ptrdiff_t>(kept), past.end(),
                    col.begin() + static_cast<std::ptrdiff_t>(start_ - kept - from));
        }
        std::copy(x.begin(), x.end(), col.begin() + static_cast<std::ptrdiff_t>(start_ - from));
        // The last `back` rows of the input, or as many as it has had.
        const std::size_t fresh = std::min(back, x.size());
        const std::size_t old = std::min(back - fresh, past.size());
        next_.push_back(static_cast<double>(old + fresh));
        next_.insert(next_.end(), past.end() - static_cast<std::ptrdiff_t>(old), past.end());
        next_.insert(next_.end(), x.end() - static_cast<std::ptrdiff_t>(fresh), x.end());
      } else {
        // An input without a state: its batch over the whole frame.
        const Column all = exec::execute(frame_, in);
        exec::require_numeric(all);
        const exec::Series s = exec::Series::of(all);
        const std::span<const double> x = s;
        std::copy(x.begin() + static_cast<std::ptrdiff_t>(from), x.end(), col.begin());
      }
      std::string name = free_name(over, i);
      over.set_column(name, Column::f64(std::move(col)));
      fed.inputs.emplace_back(Name{std::move(name)});
    }
    const Node node(std::move(fed));
    const auto fv = as_command(node);
    if (!fv) return std::nullopt;
    if (!stateful) return windowed_rows(over, node, *fv, from, back);
    if (start_ == 0) return first_leaf(over, node, *fv);
    const auto own = own_state();
    if (!own) return std::nullopt;
    // Positions the command keeps count the rows cut before `over` too.
    auto r = continue_command(over, *fv, *own, start_ - from, rows_cut_ + from);
    if (!r) return std::nullopt;
    put(r->state);
    ++found_;
    return std::move(r->values);
  }

  // A fed command without a state form, over `over` (the frame's rows from
  // `from` on, its inputs as columns): every row on a first read, else the
  // new rows from its window before them. What each column it reads held
  // before `from` travels in its state, one Past code per column, so that it
  // ends where a missing value ended it over the whole history (the rules
  // that keep a missing value in their sums keep it for good), and runs from
  // its window alone elsewhere.
  std::optional<Column> windowed_rows(const DataFrame& over, const Node& node, const CommandView& v,
                                      std::size_t from, std::size_t back) {
    const std::size_t h = frame_.height();
    std::vector<std::string> names;
    const auto add = [&](std::string_view name) {
      if (over.has_column(name) && std::find(names.begin(), names.end(), name) == names.end())
        names.emplace_back(name);
    };
    const auto table = spec::command_spec(v.name, v.sub);
    const std::size_t defaults = table ? table->series.size() : 0;
    for (std::size_t i = 0; i < std::max(v.inputs.size(), defaults); ++i) {
      const auto* in = i < v.inputs.size() ? std::get_if<Name>(&v.inputs[i]) : nullptr;
      if (in != nullptr && !in->text.empty())
        add(in->text);
      else if (i < defaults)
        add(table->series[i]);
    }
    std::vector<exec::Series> xs;
    xs.reserve(names.size());
    for (const std::string& name : names) xs.push_back(exec::col_f64(over, name));
    std::vector<Past> past(names.size(), Past::None);
    if (start_ > 0) {
      const auto own = own_state();
      if (!own || own->size() != names.size()) return std::nullopt;
      for (std::size_t i = 0; i < names.size(); ++i) {
        const double code = (*own)[i];
        if (!(code >= 0.0 && code < kPastCodes) || code != std::floor(code)) return std::nullopt;
        past[i] = static_cast<Past>(static_cast<std::uint8_t>(code));
      }
    }
    std::optional<Column> values;
    if (start_ == 0) {
      values = exec::execute(over, node);
    } else if (std::all_of(past.begin(), past.end(), [](Past p) { return p == Past::None || p == Past::Present; })) {
      const Column all = exec::execute(over, node);
      values = all.slice(start_ - from, all.len());
    } else {
      // The rows standing for the past first, each column's padded at its
      // front with its own first one (a present column with a present row).
      std::vector<double> present(names.size(), 0.0);
      std::vector<Vec> lead(names.size());
      std::size_t len = 0;
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::span<const double> x = xs[i];
        const auto it = std::find_if(x.begin(), x.end(), [](double a) { return !std::isnan(a); });
        if (it != x.end()) present[i] = *it;
        lead[i] = past_rows(past[i], present[i]);
        len = std::max(len, lead[i].size());
      }
      std::vector<Column> cols;
      cols.reserve(names.size());
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::span<const double> x = xs[i];
        Vec col(len + x.size(), lead[i].empty() ? present[i] : lead[i].front());
        std::copy(lead[i].begin(), lead[i].end(), col.begin() + static_cast<std::ptrdiff_t>(len - lead[i].size()));
        std::copy(x.begin(), x.end(), col.begin() + static_cast<std::ptrdiff_t>(len));
        cols.push_back(Column::f64(std::move(col)));
      }
      const DataFrame with(names, std::move(cols));
      const Column all = exec::execute(with, node);
      values = all.slice(len + start_ - from, all.len());
    }
    // The rows before the window of the next call leave the window now.
    const std::size_t leaving = h > from + back ? h - back - from : 0;
    Vec next(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
      next[i] = static_cast<double>(fold_past(past[i], xs[i].span().first(std::min(leaving, xs[i].size()))));
    put(next);
    return values;
  }

  std::optional<Column> leaf_rows(const Node& node) {
    const std::size_t h = frame_.height();
    const auto leaf = leaf_of(frame_, node);
    if (!leaf) return std::nullopt;
    if (leaf->column) {
      const Column& c = frame_.column(std::get<Name>(node).text);
      return start_ == 0 ? c.clone() : c.slice(start_, h);
    }
    const CommandView& v = *leaf->command;
    if (is_fed(frame_, v)) return fed_rows(std::get<Command>(node), v);
    if (start_ == 0) return first_leaf(frame_, node, v);
    if (!has_state_form(v)) {
      if (const auto kind = row_wise(v.name)) {
        auto r = continue_command(frame_, v, {}, start_, rows_cut_);
        if (!r) return std::nullopt;
        return std::move(r->values);
      }
      // A command without a state: its batch over the whole frame.
      const Column all = exec::execute(frame_, node);
      return all.slice(start_, h);
    }
    const auto own = own_state();
    if (!own) return std::nullopt;
    auto r = continue_command(frame_, v, *own, start_, rows_cut_);
    if (!r) return std::nullopt;
    put(r->state);
    ++found_;
    return std::move(r->values);
  }

  const DataFrame& frame_;
  std::span<const double> state_;
  std::size_t start_;
  std::size_t rows_cut_;
  std::size_t at_ = 0;
  std::size_t found_ = 0;
  bool states_derived_ = true;
  Vec next_;
};

// An expression, or a command fed by an input that keeps a state.
bool walks(const DataFrame& frame, const Node& node) {
  if (std::holds_alternative<Unary>(node) || std::holds_alternative<Binary>(node)) return true;
  const auto* c = std::get_if<Command>(&node);
  if (c == nullptr) return false;
  const auto v = as_command(node);
  return v && is_fed(frame, *v);
}

}  // namespace

std::optional<Vec> expression_state(const DataFrame& frame, const Node& node) {
  auto r = expression_with_state(frame, node);
  if (!r) return std::nullopt;
  return std::move(r->state);
}

std::optional<initial_state::FirstRead> expression_with_state(const DataFrame& frame, const Node& node) {
  if (!walks(frame, node)) return std::nullopt;
  return none_on_error([&]() -> std::optional<initial_state::FirstRead> {
    Continuation walk(frame, {}, 0, 0);
    auto values = walk.rows(node);
    if (!values) return std::nullopt;
    return initial_state::FirstRead{std::move(*values), walk.first_state()};
  });
}

std::optional<resume::Continued> continue_expression(const DataFrame& frame, const Node& node,
                                                     std::span<const double> state, std::size_t start,
                                                     std::size_t rows_cut) {
  if (start == 0 || start > frame.height() || !walks(frame, node)) return std::nullopt;
  Continuation walk(frame, state, start, rows_cut);
  auto values = walk.rows(node);
  if (!values || !walk.all_read() || walk.found() == 0) return std::nullopt;
  return resume::Continued{std::move(*values), walk.take_state()};
}

}  // namespace pelmo::directive::exec_resume
