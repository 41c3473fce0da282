// Continuation of expressions: operators over commands, columns and numbers.
// The operators are row by row, so the new rows of an expression are the
// operators applied to the new rows of its operands; a crossing also reads
// its operands at the row before, which it keeps as its state. Each operand
// that keeps a state continues from its own, so that an expression over an
// unbounded-memory indicator stays bit-equal to the batch without
// recomputing that indicator, on a frame cut to its last rows too.

#include <cstdint>
#include <variant>

#include "core/overloaded.h"
#include "directive/exec_resume/common.h"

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

// Appends the states of the tree's stateful nodes (the commands with a state
// form and the crossings) in post-order, a crossing after its operands; false
// when a node cannot be continued (an unreadable leaf, a command whose state
// cannot be derived). `found` counts those nodes.
bool collect(const DataFrame& frame, const Node& node, Vec& out, std::size_t& found) {
  return std::visit(core::overloaded{
                        [&](const Number&) { return true; },
                        [&](const Unary& u) { return collect(frame, *u.operand, out, found); },
                        [&](const Binary& b) {
                          if (!collect(frame, *b.left, out, found) || !collect(frame, *b.right, out, found))
                            return false;
                          if (!is_crossing(b.op)) return true;
                          const Column l = exec::execute(frame, *b.left), r = exec::execute(frame, *b.right);
                          exec::require_numeric(l);
                          exec::require_numeric(r);
                          put_crossing(out, l, r);
                          ++found;
                          return true;
                        },
                        [&](const auto&) {
                          const auto leaf = leaf_of(frame, node);
                          if (!leaf) return false;
                          if (leaf->column || !has_state_form(*leaf->command)) return true;
                          const auto st = derive(frame, *leaf->command);
                          if (!st) return false;
                          out.push_back(static_cast<double>(st->size()));
                          out.insert(out.end(), st->begin(), st->end());
                          ++found;
                          return true;
                        },
                    },
                    static_cast<const Node::Base&>(node));
}

// The walk of a continuation: the saved states read in pre-order, the new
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
    next_.insert(next_.end(), {2.0, a0, b0});
    ++found_;
    return Column::bool_(std::move(out));
  }

  std::optional<Column> first_leaf(const Node& node, const CommandView& v) {
    if (!has_state_form(v)) return exec::execute(frame_, node);
    std::optional<Vec> st;
    std::optional<Column> values;
    if (auto once = initial_state::execute_with_state(frame_, node)) {
      values = std::move(once->values);
      st = std::move(once->state);
    } else {
      // The state read off the column where that is exact (ema, smma, atr),
      // else derived again.
      values = exec::execute(frame_, node);
      st = initial_state::initial_state(frame_, node, *values);
    }
    if (!st) {
      states_derived_ = false;
    } else {
      next_.push_back(static_cast<double>(st->size()));
      next_.insert(next_.end(), st->begin(), st->end());
      ++found_;
    }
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
    if (start_ == 0) return first_leaf(node, v);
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
    next_.push_back(static_cast<double>(r->state.size()));
    next_.insert(next_.end(), r->state.begin(), r->state.end());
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

bool is_expression(const Node& node) noexcept {
  return std::holds_alternative<Unary>(node) || std::holds_alternative<Binary>(node);
}

}  // namespace

std::optional<Vec> expression_state(const DataFrame& frame, const Node& node) {
  if (!is_expression(node)) return std::nullopt;
  Vec out;
  std::size_t found = 0;
  if (!collect(frame, node, out, found) || found == 0) return std::nullopt;
  return out;
}

std::optional<initial_state::FirstRead> expression_with_state(const DataFrame& frame, const Node& node) {
  if (!is_expression(node)) return std::nullopt;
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
  if (!is_expression(node) || start == 0 || start > frame.height()) return std::nullopt;
  Continuation walk(frame, state, start, rows_cut);
  auto values = walk.rows(node);
  if (!values || !walk.all_read() || walk.found() == 0) return std::nullopt;
  return resume::Continued{std::move(*values), walk.take_state()};
}

}  // namespace pelmo::directive::exec_resume
