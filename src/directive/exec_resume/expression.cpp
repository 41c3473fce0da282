// Continuation of expressions (operators over commands, columns and numbers)
// and of commands fed by @-inputs. The operators are row by row, so the new
// rows of an expression are the operators applied to the new rows of its
// operands; a crossing also reads its operands at the row before, which it
// keeps as its state. Each command continues from its own state form, so an
// expression stays bit-equal to the batch on a frame cut to its last rows
// too; a subtree of columns and row-wise commands is read over its new rows
// and the rows it reads before them. A command over an input does the same
// with its inputs, each over the rows the command reads: a stateful input
// continues from its own state, and the rows of it that the command reads
// again behind the new ones travel in the state.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "core/overloaded.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"
#include "directive/lookback.h"
#include "directive/spec.h"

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

// Whether a command reads the column as it reads a float copy of it: a
// float column, or a bool one without missing rows (a missing flag reads
// as NaN once copied, as false where the flags are read as they are).
bool reads_as_floats(const Column& c) {
  if (c.get_if<core::F64Col>() != nullptr) return true;
  const auto* b = c.get_if<core::BoolCol>();
  return b != nullptr && b->validity.null_count() == 0;
}

bool is_empty_name(const Node& n) noexcept {
  const auto* name = std::get_if<Name>(&n);
  return name != nullptr && name->text.empty();
}

// A name for a column of `frame` that it does not hold.
std::string free_name(const DataFrame& frame, std::size_t i) {
  std::string name = "\x1f@" + std::to_string(i);
  while (frame.has_column(name)) name += '\x1f';
  return name;
}

// Rows from..h - 1 of an input that keeps nothing (columns, numbers,
// row-wise commands and operators over them), over the rows it reads.
Column plain_input(const DataFrame& frame, const Node& node, std::size_t from) {
  const std::size_t h = frame.height();
  std::size_t back = 0;
  if (!std::holds_alternative<Name>(node) || !frame.has_column(std::get<Name>(node).text))
    back = plain_reach(frame, node);
  const std::size_t lo = from - std::min(from, back);
  std::optional<DataFrame> rows;
  const Column part = exec::execute(lo == 0 ? frame : rows.emplace(frame.slice_data(lo, h)), node);
  return part.slice(from - lo, part.len());
}

// A name the command reads as a frame column (the empty name its default).
bool is_frame_column(const DataFrame& frame, const Node& node) {
  const auto* n = std::get_if<Name>(&node);
  return n != nullptr && (n->text.empty() || frame.has_column(n->text));
}

void add_name(std::vector<std::string>& names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

bool columns_read(const DataFrame& frame, const Node& node, std::vector<std::string>& names);

// The frame's columns a command reads, its default inputs included; false
// where it cannot tell.
bool command_columns(const DataFrame& frame, const CommandView& v, std::vector<std::string>& names) {
  const auto spec = spec::command_spec(v.name, v.sub);
  if (!spec) return false;
  const std::size_t count = std::max(v.inputs.size(), spec->series.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i < v.inputs.size() && !is_empty_name(v.inputs[i])) {
      if (!columns_read(frame, v.inputs[i], names)) return false;
    } else if (i < spec->series.size() && frame.has_column(spec->series[i])) {
      add_name(names, spec->series[i]);
    } else {
      return false;
    }
  }
  return true;
}

// The frame's columns a tree of columns, numbers, operators and commands
// reads; false where it cannot tell.
bool columns_read(const DataFrame& frame, const Node& node, std::vector<std::string>& names) {
  return std::visit(
      core::overloaded{
          [&](const Number&) { return true; },
          [&](const Unary& x) { return columns_read(frame, *x.operand, names); },
          [&](const Binary& x) { return columns_read(frame, *x.left, names) && columns_read(frame, *x.right, names); },
          [&](const auto&) {
            if (const auto* n = std::get_if<Name>(&node); n != nullptr && frame.has_column(n->text)) {
              add_name(names, n->text);
              return true;
            }
            const auto v = as_command(node);
            return v && command_columns(frame, *v, names);
          },
      },
      static_cast<const Node::Base&>(node));
}

}  // namespace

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
                            return unary_rows(u.op, *v);
                          },
                          [&](const Binary& b) -> std::optional<Column> {
                            auto l = rows(*b.left);
                            if (!l) return std::nullopt;
                            auto r = rows(*b.right);
                            if (!r) return std::nullopt;
                            return binary_rows(b.op, *l, *r);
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

  // The helpers below are out of line, so that a deep tree recurses through
  // the small frames of rows, leaf_rows and fed_rows only.
  [[gnu::noinline]] static Column unary_rows(UnaryOp op, const Column& v) {
    exec::require_numeric(v);
    const exec::Series s = exec::Series::of(v);
    const std::span<const double> x = s;
    if (op == UnaryOp::Not) {
      core::RowVec<std::uint8_t> out(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] == 0.0;
      return Column::bool_(std::move(out));
    }
    Vec out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = -x[i];
    return Column::f64(std::move(out));
  }

  [[gnu::noinline]] std::optional<Column> binary_rows(BinOp op, const Column& l, const Column& r) {
    exec::require_numeric(l);
    exec::require_numeric(r);
    if (is_crossing(op)) return crossing_rows(op, l, r);
    return exec::apply_binary(op, l, r);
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
  [[gnu::noinline]] std::optional<Column> first_leaf(const DataFrame& frame, const Node& node, const CommandView& v) {
    if (!has_state_form(v)) return exec::execute(frame, node);
    std::optional<Vec> st;
    std::optional<Column> values;
    if (auto once = initial_state::execute_with_state(frame, node)) {
      values = std::move(once->values);
      st = std::move(once->state);
    } else {
      values = exec::execute(frame, node);
      st = initial_state::initial_state(frame, node);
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

  // What a fed command is formed over: the frame whose columns its inputs
  // become, and the command reading them. On the heap, with the work on it
  // out of line, so that a deep tree recurses through the small frame of
  // fed_rows.
  struct Fed {
    std::size_t h = 0, back = 0, need = 0, from = 0;
    bool stateful = false;
    DataFrame over;
    Command fed;
  };

  [[gnu::noinline]] std::unique_ptr<Fed> fed_setup(const Command& c, const CommandView& v) {
    auto f = std::make_unique<Fed>();
    f->h = frame_.height();
    f->back = input_reach(v);
    f->stateful = has_state_form(v);
    if (!f->stateful && !is_row_wise(v.name)) return nullptr;
    // The rows the command reads before the new ones.
    f->need = start_ - std::min(f->back, start_);
    // The rows a continuation runs over: at least kLead rows before the new
    // ones (the row a continuation may start at; those past the saved ones
    // are NaN), so that a bar costs the same on a long frame as on a short
    // one.
    constexpr std::size_t kLead = 64;
    f->from = f->stateful ? start_ - std::min(std::max(f->back, kLead), start_) : f->need;
    f->over = f->from == 0 ? frame_.clone() : frame_.slice_data(f->from, f->h);
    f->fed = Command{c.name, c.args, {}, c.sub};
    f->fed.inputs.reserve(v.inputs.size());
    return f;
  }

  // Input i as a column of the fed frame: from `now`, the new rows of an
  // input that keeps a state (continued already), with the rows before them
  // that its state carries; else (an input that keeps nothing) over the rows
  // the command reads.
  [[gnu::noinline]] bool fed_input(Fed& f, std::size_t i, const Node& in, Column* now) {
    const std::size_t back = f.back, from = f.from;
    if (now != nullptr) {
      exec::require_numeric(*now);
      if (start_ == 0 && from == 0 && now->len() == f.h && reads_as_floats(*now)) {
        // A first read: the command reads the input's column itself, as
        // its batch does; the state keeps the input's last `back` rows.
        const std::size_t fresh = std::min(back, f.h);
        const exec::Series last = exec::Series::of(now->slice(f.h - fresh, f.h));
        const std::span<const double> x = last;
        next_.push_back(static_cast<double>(fresh));
        next_.insert(next_.end(), x.begin(), x.end());
        std::string name = free_name(f.over, i);
        f.over.set_column(name, std::move(*now));
        f.fed.inputs.emplace_back(Name{std::move(name)});
        return true;
      }
    }
    Vec col(f.h - from, kNaN);
    if (now != nullptr) {
      const exec::Series s = exec::Series::of(*now);
      const std::span<const double> x = s;
      std::span<const double> past;
      if (start_ > 0) {
        const auto own = own_state();
        if (!own || own->size() > back) return false;
        past = *own;
        // The rows before the new ones that the frame still holds.
        const std::size_t kept = std::min({back, start_ - from, past.size()});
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
      const Column plain = plain_input(frame_, in, f.need);
      exec::require_numeric(plain);
      const exec::Series s = exec::Series::of(plain);
      const std::span<const double> x = s;
      std::copy(x.begin(), x.end(), col.begin() + static_cast<std::ptrdiff_t>(f.need - from));
    }
    std::string name = free_name(f.over, i);
    f.over.set_column(name, Column::f64(std::move(col)));
    f.fed.inputs.emplace_back(Name{std::move(name)});
    return true;
  }

  // The command over its fed frame: continued from its own state (last in
  // the state), or, a row-wise one, over the rows it reads before the new
  // ones.
  [[gnu::noinline]] std::optional<Column> fed_finish(Fed& f) {
    const std::size_t from = f.from;
    const Node node(std::move(f.fed));
    const auto fv = as_command(node);
    if (!fv) return std::nullopt;
    if (!f.stateful) {
      const Column all = exec::execute(f.over, node);
      return all.slice(start_ - from, all.len());
    }
    if (start_ == 0) return first_leaf(f.over, node, *fv);
    const auto own = own_state();
    if (!own) return std::nullopt;
    // Positions the command keeps count the rows cut before `over` too.
    auto r = continue_command(f.over, *fv, *own, start_ - from, rows_cut_ + from);
    if (!r) return std::nullopt;
    put(r->state);
    ++found_;
    return std::move(r->values);
  }

  // A command over @-inputs that are more than columns. Each input runs over
  // the rows the command reads: an input that keeps a state continues node
  // by node (its states first, then its last `reach` rows, or as many as it
  // has had, which the command reads again), any other input over the rows
  // it reads; the command then runs over the frame with its inputs as
  // columns: continued from its own state (last in the state), or, a
  // row-wise one, over the rows it reads before the new ones.
  std::optional<Column> fed_rows(const Command& c, const CommandView& v) {
    const std::unique_ptr<Fed> f = fed_setup(c, v);
    if (!f) return std::nullopt;
    for (std::size_t i = 0; i < v.inputs.size(); ++i) {
      const Node& in = v.inputs[i];
      if (is_empty_name(in)) {
        f->fed.inputs.emplace_back(Name{});
        continue;
      }
      const Keeps kind = keeps(frame_, in);
      if (kind == Keeps::Unbounded) return std::nullopt;
      std::optional<Column> now;
      if (kind == Keeps::State) {
        now = rows(in);
        if (!now) return std::nullopt;
      }
      if (!fed_input(*f, i, in, now ? &*now : nullptr)) return std::nullopt;
    }
    return fed_finish(*f);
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
    return command_rows(node, v);
  }

  // Rows start.. of a command that is not fed: every row on a first read,
  // else continued from its state, or formed again where it keeps none.
  [[gnu::noinline]] std::optional<Column> command_rows(const Node& node, const CommandView& v) {
    const std::size_t h = frame_.height();
    if (start_ == 0) return first_leaf(frame_, node, v);
    if (!has_state_form(v)) {
      if (const auto kind = row_wise(v.name)) {
        auto r = continue_command(frame_, v, {}, start_, rows_cut_);
        if (!r) return std::nullopt;
        return std::move(r->values);
      }
      // A command whose sums run from the first row: its batch over the
      // whole frame.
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

// The tree a walk starts from: a bare name at the root as the command of
// that name (the frame may hold the column being computed under it).
template <class F>
auto from_root(const Node& node, F&& walk) {
  if (const auto* n = std::get_if<Name>(&node)) {
    const auto v = as_command(node);
    if (!v || v->owned == nullptr) return decltype(walk(node))();
    return walk(Node(Command{v->owned->name, v->owned->args, {}, v->owned->sub}));
  }
  return walk(node);
}

}  // namespace

std::optional<Vec> expression_state(const DataFrame& frame, const Node& node) {
  auto r = expression_with_state(frame, node);
  if (!r) return std::nullopt;
  return std::move(r->state);
}

std::optional<initial_state::FirstRead> expression_with_state(const DataFrame& frame, const Node& node) {
  if (!walks(frame, node)) return std::nullopt;
  return none_on_error([&]() {
    return from_root(node, [&](const Node& root) -> std::optional<initial_state::FirstRead> {
      Continuation walk(frame, {}, 0, 0);
      auto values = walk.rows(root);
      if (!values) return std::nullopt;
      return initial_state::FirstRead{std::move(*values), walk.first_state()};
    });
  });
}

std::optional<resume::Continued> continue_over_inputs(const DataFrame& frame, const CommandView& v,
                                                      std::span<const double> state, std::size_t start,
                                                      std::size_t rows_cut) {
  const std::size_t h = frame.height();
  if (start == 0 || start > h) return std::nullopt;
  // The rows the continuation reads, and at least kLead before the new ones
  // (the row a continuation may start at); the inputs over them read `back`
  // rows more.
  constexpr std::size_t kLead = 64;
  const std::size_t from = start - std::min(std::max(input_reach(v), kLead), start);
  std::size_t back = 0;
  for (const Node& in : v.inputs)
    if (!is_frame_column(frame, in)) back = std::max(back, plain_reach(frame, in));
  const std::size_t lo = from - std::min(from, back);
  // Only the columns the command and its inputs read are cut out.
  std::vector<std::string> names;
  const bool known = command_columns(frame, v, names);
  const DataFrame part = known ? frame.select(names).slice_data(lo, h) : frame.slice_data(lo, h);
  std::vector<std::pair<std::string, Column>> inputs;
  Command fed{std::string(v.name), std::vector<ArgValue>(v.args.begin(), v.args.end()), {},
              v.sub ? std::optional<std::string>(std::string(*v.sub)) : std::nullopt};
  fed.inputs.reserve(v.inputs.size());
  for (std::size_t i = 0; i < v.inputs.size(); ++i) {
    const Node& in = v.inputs[i];
    if (const auto* n = std::get_if<Name>(&in); n != nullptr && (n->text.empty() || frame.has_column(n->text))) {
      fed.inputs.emplace_back(Name{n->text});
      continue;
    }
    // The input over the rows from `from` on, each formed over the rows it
    // reads.
    Column now = exec::execute(part, in);
    exec::require_numeric(now);
    if (lo < from) now = now.slice(from - lo, now.len());
    std::string name = free_name(part, i);
    fed.inputs.emplace_back(Name{name});
    inputs.emplace_back(std::move(name), std::move(now));
  }
  DataFrame over = lo < from ? part.slice_data(from - lo, part.height()) : part;
  for (auto& [name, column] : inputs) over.set_column(std::move(name), std::move(column));
  const Node node(std::move(fed));
  const auto fv = as_command(node);
  if (!fv || reads_plain_input(over, *fv)) return std::nullopt;
  // Positions the command keeps count the rows cut before `over` too.
  return continue_command(over, *fv, state, start - from, rows_cut + from);
}

std::optional<resume::Continued> continue_expression(const DataFrame& frame, const Node& node,
                                                     std::span<const double> state, std::size_t start,
                                                     std::size_t rows_cut) {
  if (start == 0 || start > frame.height() || !walks(frame, node)) return std::nullopt;
  return from_root(node, [&](const Node& root) -> std::optional<resume::Continued> {
    Continuation walk(frame, state, start, rows_cut);
    auto values = walk.rows(root);
    if (!values || !walk.all_read() || walk.found() == 0) return std::nullopt;
    return resume::Continued{std::move(*values), walk.take_state()};
  });
}

}  // namespace pelmo::directive::exec_resume
