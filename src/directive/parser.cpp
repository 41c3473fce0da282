#include "directive/parser.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/error.h"
#include "core/fxhash.h"
#include "core/text.h"
#include "directive/bind.h"
#include "directive/detail.h"

namespace pelmo::directive::parser {

namespace {

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident(char c) noexcept { return is_alpha(c) || detail::is_digit(c) || c == '_'; }

// A parsed subtree with its height (a leaf is 1).
struct Parsed {
  SyntaxNode node;
  std::size_t height;
};

class Parser {
 public:
  explicit Parser(std::string_view text) noexcept : text_(text) {}

  SyntaxNode parse_all() {
    skip_ws();
    if (at_end()) err("empty directive");
    Parsed p = parse_expr();
    skip_ws();
    if (!at_end()) err("expected end of directive");
    return std::move(p.node);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t nesting_ = 0;

  bool at_end() const noexcept { return pos_ >= text_.size(); }
  char cur() const noexcept { return text_[pos_]; }
  char peek(std::size_t k) const noexcept { return pos_ + k < text_.size() ? text_[pos_ + k] : '\0'; }
  void skip_ws() noexcept {
    while (!at_end() && is_ws(cur())) ++pos_;
  }

  [[noreturn]] void err(std::string_view msg) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::string s(msg);
    s += " (line ";
    s += std::to_string(line);
    s += ", column ";
    s += std::to_string(pos_ - line_start + 1);
    s += ')';
    throw PelmoError::syntax(std::move(s));
  }

  // Parentheses, unary operators and `@` inputs recurse; bound their nesting.
  void enter() {
    if (++nesting_ > kMaxDepth) err("directive nested too deeply (limit 256)");
  }
  void leave() noexcept { --nesting_; }

  void check_height(std::size_t h) const {
    if (h > kMaxDepth) err("directive nested too deeply (limit 256)");
  }

  std::optional<std::pair<BinOp, std::size_t>> peek_binop() const noexcept {
    if (at_end()) return std::nullopt;
    char c = cur(), n = peek(1);
    switch (c) {
      case '<':
        if (n == '=') return std::pair{BinOp::Le, 2};
        return std::pair{BinOp::Lt, 1};
      case '=':
        if (n == '=') return std::pair{BinOp::Eq, 2};
        return std::nullopt;
      case '!':
        if (n == '=') return std::pair{BinOp::Ne, 2};
        return std::nullopt;
      case '>':
        if (n == '=') return std::pair{BinOp::Ge, 2};
        if (n == '<') return std::pair{BinOp::Cross, 2};
        return std::pair{BinOp::Gt, 1};
      case '/':
        if (n == '/') return std::pair{BinOp::CrossAbove, 2};
        return std::pair{BinOp::Div, 1};
      case '\\':
        if (n == '\\') return std::pair{BinOp::CrossBelow, 2};
        return std::pair{BinOp::CrossBelow, 1};
      case '+':
        return std::pair{BinOp::Add, 1};
      case '-':
        return std::pair{BinOp::Sub, 1};
      case '*':
        return std::pair{BinOp::Mul, 1};
      case '&':
        return std::pair{BinOp::And, 1};
      case '|':
        return std::pair{BinOp::Or, 1};
      case '^':
        return std::pair{BinOp::Xor, 1};
      default:
        return std::nullopt;
    }
  }

  std::string_view read_ident() noexcept {
    std::size_t start = pos_;
    while (!at_end() && is_ident(cur())) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // One left-associative binary level: operands from `next`, operators of
  // precedence class `cls`. Chains build depth without recursion, so the
  // height is checked as they grow.
  template <Parsed (Parser::*Next)()>
  Parsed parse_level(int cls) {
    Parsed left = (this->*Next)();
    for (;;) {
      skip_ws();
      auto op = peek_binop();
      if (!op || binop_class(op->first) != cls) return left;
      pos_ += op->second;
      Parsed right = (this->*Next)();
      std::size_t h = std::max(left.height, right.height) + 1;
      check_height(h);
      left = Parsed{SyntaxNode(SyntaxBinary{op->first, std::make_unique<SyntaxNode>(std::move(left.node)),
                                            std::make_unique<SyntaxNode>(std::move(right.node))}),
                    h};
    }
  }

  Parsed parse_expr() { return parse_level<&Parser::parse_cmp>(1); }
  Parsed parse_cmp() { return parse_level<&Parser::parse_add>(2); }
  Parsed parse_add() { return parse_level<&Parser::parse_mul>(3); }
  Parsed parse_mul() { return parse_level<&Parser::parse_unary>(4); }

  Parsed parse_unary() {
    skip_ws();
    if (at_end()) err("unexpected end of directive");
    char c = cur();
    if ((c == '-' && !detail::is_digit(peek(1)) && peek(1) != '.') || c == '~') {
      UnaryOp op = c == '-' ? UnaryOp::Neg : UnaryOp::Not;
      enter();
      ++pos_;
      Parsed operand = parse_unary();
      leave();
      std::size_t h = operand.height + 1;
      check_height(h);
      return Parsed{SyntaxNode(SyntaxUnary{op, std::make_unique<SyntaxNode>(std::move(operand.node))}), h};
    }
    if (c == '(') {
      enter();
      ++pos_;
      Parsed inner = parse_expr();
      expect_close();
      leave();
      return inner;
    }
    if (detail::is_digit(c) || (c == '.' && detail::is_digit(peek(1))) || c == '-') return parse_number();
    if (is_alpha(c) || c == '_') return parse_command();
    std::string msg = "unexpected token '";
    // The character as written: a whole UTF-8 sequence, or a stray byte as
    // the Latin-1 character of its value.
    std::size_t len = 1;
    core::decode_utf8(text_, pos_, len);
    if (len > 1)
      msg += text_.substr(pos_, len);
    else
      core::append_utf8(msg, static_cast<unsigned char>(c));
    msg += '\'';
    err(msg);
  }

  void expect_close() {
    skip_ws();
    if (at_end() || cur() != ')') err("expected ')'");
    ++pos_;
  }

  Parsed parse_number() {
    std::size_t start = pos_;
    if (cur() == '-') ++pos_;
    std::size_t digits = 0, dots = 0;
    while (!at_end() && (detail::is_digit(cur()) || cur() == '.')) {
      if (cur() == '.')
        ++dots;
      else
        ++digits;
      ++pos_;
    }
    std::string_view t = text_.substr(start, pos_ - start);
    if (digits == 0 || dots > 1) {
      std::string msg = "invalid number '";
      msg += t;
      msg += '\'';
      err(msg);
    }
    double v = detail::decimal_value(t);
    if (v == 0) v = 0;  // "-0" is the number 0: one value, one name
    return Parsed{SyntaxNode(Number{v}), 1};
  }

  Parsed parse_command() {
    std::string_view ident = read_ident();
    bool is_command = false;
    std::optional<std::string> sub;
    std::vector<SyntaxArg> args;
    std::vector<SyntaxNode> inputs;
    std::size_t height = 1;

    skip_ws();
    if (!at_end() && cur() == '.') {
      ++pos_;
      skip_ws();
      sub = std::string(read_ident());
      is_command = true;
    }
    skip_ws();
    if (!at_end() && cur() == ':') {
      ++pos_;
      is_command = true;
      for (;;) {
        skip_ws();
        std::size_t s = pos_;
        while (!at_end() && !is_ws(cur()) && cur() != ',' && cur() != ')' && cur() != '@') ++pos_;
        if (pos_ == s)
          args.emplace_back(std::nullopt);
        else
          args.emplace_back(std::string(text_.substr(s, pos_ - s)));
        skip_ws();
        if (at_end() || cur() != ',') break;
        ++pos_;
      }
    }
    skip_ws();
    if (!at_end() && cur() == '@') {
      ++pos_;
      is_command = true;
      for (;;) {
        skip_ws();
        if (!at_end() && cur() == '(') {
          enter();
          ++pos_;
          Parsed inner = parse_expr();
          expect_close();
          leave();
          height = std::max(height, inner.height + 1);
          inputs.push_back(std::move(inner.node));
        } else {
          inputs.emplace_back(Name{std::string(read_ident())});
          height = std::max<std::size_t>(height, 2);
        }
        skip_ws();
        if (at_end() || cur() != ',') break;
        ++pos_;
      }
    }
    if (!is_command) return Parsed{SyntaxNode(Name{std::string(ident)}), 1};
    check_height(height);
    std::string name(ident);
    for (char& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return Parsed{SyntaxNode(SyntaxCommand{std::move(name), std::move(args), std::move(inputs), std::move(sub)}),
                  height};
  }
};

using Cache = std::unordered_map<std::string, NodePtr, core::FxStrHash, core::StrEq>;

Cache& cache() {
  thread_local Cache c;
  return c;
}

}  // namespace

SyntaxNode parse_cst(std::string_view text) { return Parser(text).parse_all(); }

NodePtr parse(std::string_view text) {
  Cache& c = cache();
  if (auto it = c.find(text); it != c.end()) return it->second;
  NodePtr tree = std::make_shared<const Node>(bind::bind_node(parse_cst(text)));
  if (c.size() >= kParseCacheLimit) c.clear();  // clear() keeps the buckets
  c.emplace(std::string(text), tree);
  return tree;
}

std::size_t parse_cache_size() noexcept { return cache().size(); }

}  // namespace pelmo::directive::parser
