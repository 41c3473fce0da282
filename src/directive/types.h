#pragma once
// The directive tree. One shape serves two forms: the syntax form the parser
// builds (each command argument an optional text, absent when left empty) and
// the bound form the binder builds (one ArgValue per argument of the command's
// specification, defaults filled). Bound trees are immutable and shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelmo::directive {

// Nesting bound of every tree: its height and the parser's nesting of
// parentheses, unary operators and `@` inputs. Every walk of a tree recurses
// (parse, bind, warm-up, canonical text, evaluation, continuation), so the
// bound keeps the stack small: a text at the bound runs on a thread of
// 256 KB, and on the main thread under the sanitizers, whose frames are
// several times larger.
inline constexpr std::size_t kMaxDepth = 128;

enum class UnaryOp : std::uint8_t { Not = 0, Neg = 1 };

enum class BinOp : std::uint8_t {
  Lt = 0,
  Le = 1,
  Eq = 2,
  Ne = 3,
  Ge = 4,
  Gt = 5,
  CrossAbove = 6,
  CrossBelow = 7,
  Cross = 8,
  Add = 9,
  Sub = 10,
  Mul = 11,
  Div = 12,
  And = 13,
  Or = 14,
  Xor = 15,
};

// The crossings (//, \\, ><), the operators that read the row before.
inline bool is_crossing(BinOp op) noexcept {
  return op == BinOp::CrossAbove || op == BinOp::CrossBelow || op == BinOp::Cross;
}

// Precedence class: 1 binds loosest (& | ^), 4 tightest (* /).
int binop_class(BinOp op) noexcept;
// The operator's canonical spelling ("<=", "\\\\" as two backslashes, ...).
std::string_view binop_text(BinOp op) noexcept;

// A bound argument value: Usize, I64, F64 or Str, in that order.
struct ArgValue : std::variant<std::uint64_t, std::int64_t, double, std::string> {
  using variant::variant;
  enum class Kind : std::uint8_t { Usize = 0, I64 = 1, F64 = 2, Str = 3 };

  Kind kind() const noexcept { return static_cast<Kind>(index()); }
  // The argument's text in a canonical directive.
  std::string to_token() const;
  void append_token(std::string& out) const;
};

struct Name {
  std::string text;
};

struct Number {
  double value;
};

template <class Arg>
struct BasicNode;

template <class Arg>
struct BasicCommand {
  std::string name;
  std::vector<Arg> args;
  std::vector<BasicNode<Arg>> inputs;
  std::optional<std::string> sub;
};

template <class Arg>
struct BasicUnary {
  UnaryOp op;
  std::unique_ptr<BasicNode<Arg>> operand;
};

template <class Arg>
struct BasicBinary {
  BinOp op;
  std::unique_ptr<BasicNode<Arg>> left;
  std::unique_ptr<BasicNode<Arg>> right;
};

template <class Arg>
struct BasicNode : std::variant<Name, Number, BasicCommand<Arg>, BasicUnary<Arg>, BasicBinary<Arg>> {
  using Base = std::variant<Name, Number, BasicCommand<Arg>, BasicUnary<Arg>, BasicBinary<Arg>>;
  using Base::Base;
};

// Syntax form: an argument as written, or nothing when left empty.
using SyntaxArg = std::optional<std::string>;
using SyntaxNode = BasicNode<SyntaxArg>;
using SyntaxCommand = BasicCommand<SyntaxArg>;
using SyntaxUnary = BasicUnary<SyntaxArg>;
using SyntaxBinary = BasicBinary<SyntaxArg>;

// Bound form.
using Node = BasicNode<ArgValue>;
using Command = BasicCommand<ArgValue>;
using Unary = BasicUnary<ArgValue>;
using Binary = BasicBinary<ArgValue>;

using NodePtr = std::shared_ptr<const Node>;

// Appends a number as a canonical directive writes it: integral values below
// 2^63 in magnitude as integers ("-0" as "0"), larger ones and fractions as
// their shortest round-trip digits without an exponent, and infinities as a
// literal that reads back as infinity.
void append_number(std::string& out, double v);

}  // namespace pelmo::directive
