#include "directive/stringify.h"

#include "core/overloaded.h"
#include "directive/spec.h"

namespace pelmo::directive::stringify {

namespace {

// Writes `separator` and slots separated by ",", then drops the slots after
// the last non-empty one (and the separator with them when all are empty).
// `slot(j)` appends slot j to `out`.
template <class F>
bool append_slots(std::string& out, char separator, std::size_t n, F&& slot) {
  std::size_t mark = out.size();
  std::size_t keep = mark;
  out += separator;
  for (std::size_t j = 0; j < n; ++j) {
    if (j) out += ',';
    std::size_t start = out.size();
    slot(j);
    if (out.size() != start) keep = out.size();
  }
  out.resize(keep);
  return keep != mark;
}

// One argument slot: nothing when it matches the default token.
inline void arg_slot(std::string& out, const SyntaxArg& a, const ArgSpec* spec, std::string& tmp) {
  if (!a) return;
  if (spec) {
    tmp.clear();
    if (spec->default_.append_token(tmp) && tmp == *a) return;
  }
  out += *a;
}

inline void arg_slot(std::string& out, const ArgValue& a, const ArgSpec* spec, std::string& tmp) {
  std::size_t start = out.size();
  a.append_token(out);
  if (spec) {
    tmp.clear();
    if (spec->default_.append_token(tmp) && std::string_view(out).substr(start) == tmp) out.resize(start);
  }
}

template <class Arg>
void write_node(std::string& out, const BasicNode<Arg>& node, bool followed);

// The first argument's token, written or default; false when there is none.
inline bool first_token(std::string& out, const SyntaxArg& a, const ArgSpec* spec) {
  if (a) {
    out += *a;
    return true;
  }
  return spec && spec->default_.append_token(out);
}

inline bool first_token(std::string& out, const ArgValue& a, const ArgSpec*) {
  a.append_token(out);
  return true;
}

// A command input written from `at` as a bare name would read back as a
// name, and a frame column of that name would win over the command: it keeps
// its first argument so that it reads back as a command. False when the text
// stays a bare name (a command without arguments).
template <class Arg>
[[gnu::noinline]] bool keep_first_arg(std::string& out, std::size_t at, const BasicCommand<Arg>& c) {
  const std::string_view text = std::string_view(out).substr(at);
  if (text.find_first_of(".:@") != std::string_view::npos) return true;
  std::string scratch;
  const std::string_view n = spec::normalize(c.name, scratch);
  std::optional<std::string_view> sub;
  if (c.sub) sub = std::string_view(*c.sub);
  const std::optional<CommandSpec> cs = spec::command_spec(n, spec::canon_sub(n, sub));
  const ArgSpec* first = cs && !cs->args.empty() ? &cs->args[0] : nullptr;
  out += ':';
  if (!c.args.empty() ? first_token(out, c.args[0], first) : first && first->default_.append_token(out)) return true;
  out.pop_back();
  return false;
}

// The command's name, sub-command and argument slots; whether any argument
// slot was written. `series` gets its default input columns (none when the
// command has no specification). Out of line, so that writing nested inputs
// recurses through small frames.
template <class Arg>
[[gnu::noinline]] bool write_head(std::string& out, const BasicCommand<Arg>& c,
                                  std::optional<std::span<const std::string_view>>& series) {
  std::string scratch;
  std::string_view n = spec::normalize(c.name, scratch);
  std::optional<std::string_view> sub;
  if (c.sub) sub = std::string_view(*c.sub);
  std::optional<std::string_view> s = spec::canon_sub(n, sub);
  std::optional<CommandSpec> cs = spec::command_spec(n, s);
  if (cs) series = cs->series;

  out += n;
  if (s) {
    out += '.';
    out += *s;
  }
  std::string tmp;
  return append_slots(out, ':', c.args.size(), [&](std::size_t j) {
    const ArgSpec* a = cs && j < cs->args.size() ? &cs->args[j] : nullptr;
    arg_slot(out, c.args[j], a, tmp);
  });
}

template <class Arg>
void write_command(std::string& out, const BasicCommand<Arg>& c, bool followed) {
  std::size_t start = out.size();
  std::optional<std::span<const std::string_view>> series;
  bool has_args = write_head(out, c, series);
  bool has_inputs = append_slots(out, '@', c.inputs.size(), [&](std::size_t j) {
    const auto& in = c.inputs[j];
    if (const auto* nm = std::get_if<Name>(&in)) {
      bool is_default = series && j < series->size() && (*series)[j] == nm->text;
      if (!is_default) out += nm->text;
    } else {
      out += '(';
      const std::size_t at = out.size();
      write_node(out, in, false);
      const auto* ic = std::get_if<BasicCommand<Arg>>(&in);
      if (ic && !keep_first_arg(out, at, *ic)) {
        // An argument-less command reads back as its name either way; written
        // as a name it is a fixed point.
        out.erase(at - 1, 1);
      } else {
        out += ')';
      }
    }
  });
  if (followed && has_args && !has_inputs) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), '(');
    out += ')';
  }
}

template <class Arg>
void write_node(std::string& out, const BasicNode<Arg>& node, bool followed) {
  std::visit(core::overloaded{
                 [&](const Name& x) { out += x.text; },
                 [&](const Number& x) { append_number(out, x.value); },
                 [&](const BasicCommand<Arg>& c) { write_command(out, c, followed); },
                 [&](const BasicUnary<Arg>& u) {
                   out += u.op == UnaryOp::Neg ? '-' : '~';
                   // "-0" reads back as the number 0; the negated 0 is -0.0.
                   const auto* num = std::get_if<Number>(u.operand.get());
                   const bool negated_zero = u.op == UnaryOp::Neg && num && num->value == 0;
                   if (negated_zero || std::holds_alternative<BasicBinary<Arg>>(*u.operand)) {
                     out += '(';
                     write_node(out, *u.operand, false);
                     out += ')';
                   } else {
                     write_node(out, *u.operand, followed);
                   }
                 },
                 [&](const BasicBinary<Arg>& b) {
                   int cls = binop_class(b.op);
                   const auto* lb = std::get_if<BasicBinary<Arg>>(b.left.get());
                   const auto* rb = std::get_if<BasicBinary<Arg>>(b.right.get());
                   if (lb && binop_class(lb->op) < cls) {
                     out += '(';
                     write_node(out, *b.left, false);
                     out += ')';
                   } else {
                     write_node(out, *b.left, true);
                   }
                   out += binop_text(b.op);
                   if (rb && binop_class(rb->op) <= cls) {
                     out += '(';
                     write_node(out, *b.right, false);
                     out += ')';
                   } else {
                     write_node(out, *b.right, followed);
                   }
                 },
             },
             node);
}

}  // namespace

std::string stringify(const Node& node) {
  std::string out;
  write_node(out, node, false);
  return out;
}

std::string stringify(const SyntaxNode& node) {
  std::string out;
  write_node(out, node, false);
  return out;
}

std::string stringify_command(const Command& command) {
  std::string out;
  write_command(out, command, false);
  return out;
}

std::string stringify_command(const SyntaxCommand& command) {
  std::string out;
  write_command(out, command, false);
  return out;
}

std::string join_with(char separator, std::span<const std::string> slots) {
  std::string out;
  append_slots(out, separator, slots.size(), [&](std::size_t j) { out += slots[j]; });
  return out;
}

}  // namespace pelmo::directive::stringify
