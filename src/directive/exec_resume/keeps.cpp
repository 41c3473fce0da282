// What a node keeps when it is continued node by node.

#include <algorithm>
#include <limits>
#include <variant>

#include "core/overloaded.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"
#include "directive/lookback.h"
#include "directive/spec.h"

namespace pelmo::directive::exec_resume {

namespace {

bool is_empty_name(const Node& n) noexcept {
  const auto* name = std::get_if<Name>(&n);
  return name != nullptr && name->text.empty();
}

bool has_state_form(const CommandView& v) { return !is_row_wise(v.name) && state_layout(v).has_value(); }

Keeps join(Keeps a, Keeps b) noexcept {
  const auto rank = [](Keeps k) {
    switch (k) {
      case Keeps::Nothing: return 0;
      case Keeps::State: return 1;
      default: return 2;
    }
  };
  return rank(a) >= rank(b) ? a : b;
}

// A command's own part: its inputs' kinds joined with what it adds.
Keeps command_keeps(const core::DataFrame& frame, const CommandView& v) {
  if (has_state_form(v)) return Keeps::State;
  if (!is_row_wise(v.name)) return Keeps::Unbounded;
  Keeps in = Keeps::Nothing;
  for (const Node& i : v.inputs)
    if (!is_empty_name(i)) in = join(in, keeps(frame, i));
  return in;
}

}  // namespace

Keeps keeps(const core::DataFrame& frame, const Node& node) {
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

bool is_fed(const core::DataFrame& frame, const CommandView& v) {
  return std::any_of(v.inputs.begin(), v.inputs.end(),
                     [&](const Node& in) { return !is_empty_name(in) && keeps(frame, in) == Keeps::State; });
}

bool reads_plain_input(const core::DataFrame& frame, const CommandView& v) {
  return std::any_of(v.inputs.begin(), v.inputs.end(), [&](const Node& in) {
    if (is_empty_name(in) || std::holds_alternative<Number>(in)) return false;
    if (const auto* n = std::get_if<Name>(&in); n != nullptr && frame.has_column(n->text)) return false;
    return keeps(frame, in) == Keeps::Nothing;
  });
}

bool walks(const core::DataFrame& frame, const Node& node) {
  if (std::holds_alternative<Unary>(node) || std::holds_alternative<Binary>(node)) return true;
  const auto v = as_command(node);
  return v && is_fed(frame, *v);
}

namespace {

// The rows a tree reads back: none for a number or a column of the frame,
// the larger of its operands' for an operator, command(v) for a command and
// `other` for a name that is neither.
template <class Command>
std::size_t tree_reach(const core::DataFrame& frame, const Node& node, std::size_t other, const Command& command) {
  return std::visit(core::overloaded{
                        [&](const Number&) -> std::size_t { return 0; },
                        [&](const Unary& u) { return tree_reach(frame, *u.operand, other, command); },
                        [&](const Binary& b) {
                          return std::max(tree_reach(frame, *b.left, other, command),
                                          tree_reach(frame, *b.right, other, command));
                        },
                        [&](const auto&) -> std::size_t {
                          if (const auto* n = std::get_if<Name>(&node); n != nullptr && frame.has_column(n->text))
                            return 0;
                          const auto v = as_command(node);
                          return v ? command(*v) : other;
                        },
                    },
                    static_cast<const Node::Base&>(node));
}

}  // namespace

std::size_t plain_reach(const core::DataFrame& frame, const Node& node) {
  return tree_reach(frame, node, 0, [&](const CommandView& v) {
    std::size_t in = 0;
    for (const Node& i : v.inputs)
      if (!is_empty_name(i)) in = std::max(in, plain_reach(frame, i));
    const std::uint64_t own = lookback::own_lookback(v.name, v.sub, v.args);
    return sat_add(in, static_cast<std::size_t>(std::min<std::uint64_t>(own, std::numeric_limits<std::size_t>::max())));
  });
}

std::size_t input_reach(const CommandView& v) {
  if (const auto form = form_of(v)) return form->reach;
  const std::uint64_t w = lookback::own_lookback(v.name, v.sub, v.args);
  return static_cast<std::size_t>(std::min<std::uint64_t>(w, std::numeric_limits<std::size_t>::max() - 1)) + 1;
}

namespace {

constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

std::size_t reach_of(const core::DataFrame& frame, const Node& node);

// A command continued from its state over the frame's rows: its state form
// reads `reach` rows back, a row-wise command its own lookback, and an input
// that keeps nothing is formed over the rows it reads before those. A fed
// command lays its inputs' rows before the new ones over the frame's (a
// stateful input's from its state), and each stateful input reads what its
// own continuation reads.
std::size_t command_reach(const core::DataFrame& frame, const CommandView& v) {
  const bool stateful = has_state_form(v);
  if (!stateful && !is_row_wise(v.name)) return kWhole;
  const std::size_t back = is_fed(frame, v) ? input_reach(v)
                           : stateful       ? form_of(v)->reach
                                            : static_cast<std::size_t>(std::min<std::uint64_t>(
                                            lookback::own_lookback(v.name, v.sub, v.args), kWhole));
  std::size_t out = back;
  for (const Node& in : v.inputs) {
    if (is_empty_name(in)) continue;
    switch (keeps(frame, in)) {
      case Keeps::Unbounded: return kWhole;
      case Keeps::State: out = std::max(out, reach_of(frame, in)); break;
      case Keeps::Nothing: out = std::max(out, sat_add(back, plain_reach(frame, in))); break;
    }
  }
  return out;
}

// A crossing keeps its operands at the row before: an operator reads what
// its operands read.
std::size_t reach_of(const core::DataFrame& frame, const Node& node) {
  return tree_reach(frame, node, kWhole, [&](const CommandView& v) { return command_reach(frame, v); });
}

}  // namespace

std::size_t continuation_reach(const core::DataFrame& frame, const Node& node) {
  if (std::holds_alternative<Name>(node)) {
    const auto v = as_command(node);
    return v ? command_reach(frame, *v) : kWhole;
  }
  return reach_of(frame, node);
}

}  // namespace pelmo::directive::exec_resume
