/*
 * Turns a parsed directive tree into a bound one and can also check a tree without building
 * anything. bind_command and bind_node call each other down the tree; at each command the name is
 * normalised, the sub-command canonicalised, the table entry found, and the arguments counted and
 * then bound. check_form takes the same steps on the syntax tree but fills in no defaults, while
 * check_bare walks an already bound tree and looks only at its names. The first problem found
 * throws a value PelmoError, so no partly bound tree is returned.
 */
#include "directive/bind.h"

#include "core/error.h"
#include "core/overloaded.h"
#include "directive/detail.h"
#include "directive/spec.h"

namespace pelmo::directive::bind {

namespace {

// The view points into the caller's string, so that string must outlive it.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) noexcept {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Being noreturn lets callers rely on a failed test ending there: lookup dereferences `s` and
// finishes without a return statement.
[[noreturn]] void fail(std::string msg) { throw PelmoError::value(std::move(msg)); }

// Steps shared by the binder and the form check: the table entry of a
// command, or the lookup failure worded.
CommandSpec lookup(std::string_view n, std::optional<std::string_view> s) {
  auto cs = spec::command_spec(n, s);
  if (cs) return *cs;
  // The name is tested before the sub-command, so an unknown command is reported as such even when
  // its sub-command is missing too.
  if (!spec::command_index(n)) fail("unknown command \"" + std::string(n) + "\"");
  if (!s) fail("command \"" + std::string(n) + "\" requires a sub-command");
  fail("command \"" + std::string(n) + "\" has no sub-command \"" + std::string(*s) + "\"");
}

void check_arg_count(std::string_view n, const CommandSpec& cs, std::size_t written) {
  if (written > cs.args.size())
    fail("command \"" + std::string(n) + "\" accepts at most " + std::to_string(cs.args.size()) +
         " argument(s), got " + std::to_string(written));
}

// `i` counts from zero and appears that way in the message: the first argument is #0.
ArgValue bind_written(std::string_view n, std::size_t i, const ArgSpec& a, std::string_view text) {
  auto v = a.bound.bind(text);
  if (!v)
    fail(std::string(n) + ": argument #" + std::to_string(i) + " " + a.bound.rule_text() + ", got '" +
         std::string(text) + "'");
  return std::move(*v);
}

void check_mavp(std::uint64_t lo, std::uint64_t hi) {
  // Equal periods pass: 5 and 5 are accepted, 10 and 5 throw.
  if (hi < lo)
    fail("mavp: min_period (" + std::to_string(lo) + ") must be <= max_period (" + std::to_string(hi) + ")");
}

}  // namespace

namespace {

// The command without its inputs: its name, sub-command and arguments
// checked and bound. Out of line, so that binding nested inputs recurses
// through small frames.
[[gnu::noinline]] Command bind_head(std::string_view name, std::optional<std::string_view> sub,
                                    std::span<const SyntaxArg> args) {
  // Declared before `n` because normalize may return a view into it; out.name later takes its own
  // copy.
  std::string scratch;
  std::string_view n = spec::normalize(name, scratch);
  std::optional<std::string_view> s = spec::canon_sub(n, sub);
  CommandSpec cs = lookup(n, s);
  check_arg_count(n, cs, args.size());
  Command out;
  out.args.reserve(cs.args.size());
  // Walks the table's arguments, not the written ones, so out.args always has one value per table
  // entry. With three entries and one written argument, index 0 is bound from text and 1 and 2
  // take defaults; a written but empty slot does the same.
  for (std::size_t i = 0; i < cs.args.size(); ++i) {
    const ArgSpec& a = cs.args[i];
    if (i < args.size() && args[i]) {
      out.args.push_back(bind_written(n, i, a, *args[i]));
    } else {
      auto d = a.default_.value();
      if (!d) fail(std::string(n) + ": argument #" + std::to_string(i) + " is required");
      out.args.push_back(std::move(*d));
    }
  }
  // Runs after defaults are filled in, so a written period is also compared with a defaulted one.
  // Needs the table to give mavp two leading unsigned arguments, since std::get throws on another
  // type.
  if (n == "mavp") check_mavp(std::get<std::uint64_t>(out.args[0]), std::get<std::uint64_t>(out.args[1]));
  out.name = std::string(n);
  if (s) out.sub = std::string(*s);
  return out;
}

// A command's own checks of the form check, its inputs aside.
[[gnu::noinline]] void check_form_head(const SyntaxCommand& c) {
  std::string scratch;
  std::string_view n = spec::normalize(c.name, scratch);
  std::optional<std::string_view> s = spec::canon_sub(n, opt_view(c.sub));
  CommandSpec cs = lookup(n, s);
  check_arg_count(n, cs, c.args.size());
  // The count check above keeps cs.args[i] in range. Bound values are discarded, and an omitted
  // argument passes here even if bind_head would require it.
  for (std::size_t i = 0; i < c.args.size(); ++i)
    if (c.args[i]) bind_written(n, i, cs.args[i], *c.args[i]);
  if (n == "mavp" && c.args.size() >= 2) {
    std::uint64_t lo, hi;
    // Compares only periods that were both written; defaults are not consulted, so a clash with a
    // default surfaces only when binding.
    if (c.args[0] && c.args[1] && detail::read_unsigned(*c.args[0], lo) && detail::read_unsigned(*c.args[1], hi))
      check_mavp(lo, hi);
  }
}

}  // namespace

Command bind_command(std::string_view name, std::optional<std::string_view> sub, std::span<const SyntaxArg> args,
                     std::span<const SyntaxNode> inputs) {
  // The head comes first, so a command's own error is reported before one in its inputs.
  Command out = bind_head(name, sub, args);
  out.inputs.reserve(inputs.size());
  for (const auto& in : inputs) out.inputs.push_back(bind_node(in));
  return out;
}

// Names are copied through unchecked; check_bare can test them afterwards.
Node bind_node(const SyntaxNode& node) {
  return std::visit(core::overloaded{
                        [](const Name& x) { return Node(x); },
                        [](const Number& x) { return Node(x); },
                        [](const SyntaxCommand& c) {
                          return Node(bind_command(c.name, opt_view(c.sub), c.args, c.inputs));
                        },
                        [](const SyntaxUnary& u) {
                          return Node(Unary{u.op, std::make_unique<Node>(bind_node(*u.operand))});
                        },
                        [](const SyntaxBinary& b) {
                          auto left = std::make_unique<Node>(bind_node(*b.left));
                          auto right = std::make_unique<Node>(bind_node(*b.right));
                          return Node(Binary{b.op, std::move(left), std::move(right)});
                        },
                    },
                    node);
}

void check_bare_name(std::string_view text) {
  std::string scratch;
  std::string_view n = spec::normalize(text, scratch);
  // A name that is no command passes, as does a command usable without a sub-command.
  if (spec::command_index(n) && !spec::command_spec(n, std::nullopt))
    fail("command \"" + std::string(n) + "\" requires a sub-command");
}

void check_form(const SyntaxNode& node) {
  std::visit(core::overloaded{
                 [](const Name& x) { check_bare_name(x.text); },
                 [](const Number&) {},
                 [](const SyntaxCommand& c) {
                   check_form_head(c);
                   for (const auto& in : c.inputs) check_form(in);
                 },
                 [](const SyntaxUnary& u) { check_form(*u.operand); },
                 [](const SyntaxBinary& b) {
                   check_form(*b.left);
                   check_form(*b.right);
                 },
             },
             node);
}

// Commands are not checked again, only searched for names among their inputs.
void check_bare(const Node& node) {
  std::visit(core::overloaded{
                 [](const Name& x) { check_bare_name(x.text); },
                 [](const Number&) {},
                 [](const Command& c) {
                   for (const auto& in : c.inputs) check_bare(in);
                 },
                 [](const Unary& u) { check_bare(*u.operand); },
                 [](const Binary& b) {
                   check_bare(*b.left);
                   check_bare(*b.right);
                 },
             },
             node);
}

}  // namespace pelmo::directive::bind
