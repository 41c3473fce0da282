// What a node keeps when it is continued node by node.

#include <algorithm>
#include <limits>
#include <variant>

#include "core/overloaded.h"
#include "directive/exec_resume/common.h"
#include "directive/lookback.h"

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

std::size_t plain_reach(const core::DataFrame& frame, const Node& node) {
  return std::visit(core::overloaded{
                        [&](const Number&) -> std::size_t { return 0; },
                        [&](const Unary& u) { return plain_reach(frame, *u.operand); },
                        [&](const Binary& b) { return std::max(plain_reach(frame, *b.left), plain_reach(frame, *b.right)); },
                        [&](const auto&) -> std::size_t {
                          if (const auto* n = std::get_if<Name>(&node); n != nullptr && frame.has_column(n->text))
                            return 0;
                          const auto v = as_command(node);
                          if (!v) return 0;
                          std::size_t in = 0;
                          for (const Node& i : v->inputs)
                            if (!is_empty_name(i)) in = std::max(in, plain_reach(frame, i));
                          const std::uint64_t own = lookback::own_lookback(v->name, v->sub, v->args);
                          return sat_add(in, static_cast<std::size_t>(
                                                 std::min<std::uint64_t>(own, std::numeric_limits<std::size_t>::max())));
                        },
                    },
                    static_cast<const Node::Base&>(node));
}

}  // namespace pelmo::directive::exec_resume
