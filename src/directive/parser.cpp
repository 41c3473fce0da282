/*
 * Turns directive text into a bound tree and keeps results in a cache for each thread. parse looks
 * the text up first; on a miss parse_cst runs a Parser over it, a recursive descent that reads
 * characters directly with no token pass, and bind::bind_node turns the syntax tree into the final
 * one. Two limits share kMaxDepth: nesting_ bounds the parser's own recursion, and the height
 * carried in Parsed bounds the tree. Syntax errors are thrown with the line and column of the
 * current position.
 */
#include "directive/parser.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/fxhash.h"
#include "core/overloaded.h"
#include "core/text.h"
#include "directive/bind.h"
#include "directive/detail.h"

namespace pelmo::directive::parser {

namespace {

// Plain range tests rather than the ctype functions, so the locale plays no part and bytes above
// 127 are neither blanks nor letters.
bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident(char c) noexcept { return is_alpha(c) || detail::is_digit(c) || c == '_'; }

// A parsed subtree with its height (a leaf is 1). The node is boxed so that
// the frames of the recursive descent stay small.
struct Parsed {
  std::unique_ptr<SyntaxNode> node;
  // Carried along rather than recomputed, so a check costs the same however large the subtree is.
  std::size_t height;
};

template <class T>
Parsed boxed(T value, std::size_t height) {
  return Parsed{std::make_unique<SyntaxNode>(std::move(value)), height};
}

// Good for one pass over one text: nesting_ is not unwound when an error is thrown, and parse_cst
// makes a new Parser for each call. text_ is a view, so the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) noexcept : text_(text) {}

  // The second end check rejects leftovers: in "a b" the expression ends after a, and the b is an
  // error.
  SyntaxNode parse_all() {
    skip_ws();
    if (at_end()) err("empty directive");
    Parsed p = parse_expr();
    skip_ws();
    if (!at_end()) err("expected end of directive");
    return std::move(*p.node);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t nesting_ = 0;

  bool at_end() const noexcept { return pos_ >= text_.size(); }
  char cur() const noexcept { return text_[pos_]; }
  // Unlike cur, which needs at_end() to be false, this may look past the end: it yields a NUL
  // there, which matches no operator or digit.
  char peek(std::size_t k) const noexcept { return pos_ + k < text_.size() ? text_[pos_ + k] : '\0'; }
  void skip_ws() noexcept {
    while (!at_end() && is_ws(cur())) ++pos_;
  }

  [[noreturn, gnu::noinline]] void err(std::string_view msg) const {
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
    if (++nesting_ > kMaxDepth) too_deep();
  }
  void leave() noexcept { --nesting_; }

  // Separate from nesting_, as the two do not move together: ((a)) nests twice at height 1, while
  // a+b+c does not nest and has height 3. Height decides how much stack a recursive walk of the
  // tree takes.
  void check_height(std::size_t h) const {
    if (h > kMaxDepth) too_deep();
  }

  [[noreturn, gnu::noinline]] void too_deep() const {
    err("directive nested too deeply (limit " + std::to_string(kMaxDepth) + ")");
  }

  // Reports the operator at pos_ and its length without consuming it, so that a level it does not
  // belong to can leave it to another. Two-character forms are tested first: // is one crossing,
  // not two divisions. A single and a double backslash mean the same, and a lone = or ! is no
  // operator.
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
    // Next handles the tighter levels, so an operator of this same class comes back to the loop
    // and groups to the left: a-b-c becomes (a-b)-c. An operator of another class stays unread and
    // ends the level.
    Parsed left = (this->*Next)();
    for (;;) {
      skip_ws();
      auto op = peek_binop();
      if (!op || binop_class(op->first) != cls) return left;
      pos_ += op->second;
      Parsed right = (this->*Next)();
      std::size_t h = std::max(left.height, right.height) + 1;
      check_height(h);
      left.node = std::make_unique<SyntaxNode>(SyntaxBinary{op->first, std::move(left.node), std::move(right.node)});
      left.height = h;
    }
  }

  // The levels run from loosest to tightest, ending in parse_unary. The numbers have to agree with
  // binop_class: an operator whose class no level asks for would be left unread.
  Parsed parse_expr() { return parse_level<&Parser::parse_cmp>(1); }
  Parsed parse_cmp() { return parse_level<&Parser::parse_add>(2); }
  Parsed parse_add() { return parse_level<&Parser::parse_mul>(3); }
  Parsed parse_mul() { return parse_level<&Parser::parse_unary>(4); }

  Parsed parse_unary() {
    skip_ws();
    if (at_end()) err("unexpected end of directive");
    char c = cur();
    // A minus directly before a digit or a dot belongs to the number, so -3 is one Number while "-
    // 3" is a Neg over 3. This holds where an operand is expected; in a-3 parse_level has already
    // taken the minus as subtraction.
    if ((c == '-' && !detail::is_digit(peek(1)) && peek(1) != '.') || c == '~') {
      UnaryOp op = c == '-' ? UnaryOp::Neg : UnaryOp::Not;
      enter();
      ++pos_;
      // The operand is another unary, not a product, so -a*b is (-a)*b.
      Parsed operand = parse_unary();
      leave();
      std::size_t h = operand.height + 1;
      check_height(h);
      return boxed(SyntaxUnary{op, std::move(operand.node)}, h);
    }
    if (c == '(') {
      enter();
      ++pos_;
      // Parentheses leave no node of their own, so the inner height passes through unchanged.
      Parsed inner = parse_expr();
      expect_close();
      leave();
      return inner;
    }
    if (detail::is_digit(c) || (c == '.' && detail::is_digit(peek(1))) || c == '-') return parse_number();
    if (is_alpha(c) || c == '_') return parse_command();
    unexpected(c);
  }

  [[noreturn, gnu::noinline]] void unexpected(char c) const {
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

  [[gnu::noinline]] Parsed parse_number() {
    std::size_t start = pos_;
    if (cur() == '-') ++pos_;
    std::size_t digits = 0, dots = 0;
    // Takes the whole run of digits and dots before judging it, so that the message names 1.2.3 in
    // full. There is no exponent form: 1e5 stops after the 1, and the e5 left over fails later.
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
    return boxed(Number{v}, 1);
  }

  // Out of line: its locals stay off the stack of parentheses and unary
  // chains.
  [[gnu::noinline]] Parsed parse_command() {
    // Up to three parts may follow the name in fixed order, .sub, :args and @inputs, with blanks
    // allowed between them. One of them, even an empty one, is enough to make this a command; with
    // none it stays a bare Name for binding to interpret.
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
        // Argument text is taken raw up to a blank, a comma, a closing parenthesis or @, so
        // operators do not end it: ma:5+1 has the one argument 5+1, while "ma:5 +1" adds 1 to
        // ma:5. An empty slot is kept as nullopt to hold its position: in ":,26" the 26 stays
        // second.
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
          inputs.push_back(std::move(*inner.node));
        } else {
          // Without parentheses an input is a plain identifier, so @close*2 multiplies the
          // command's result, and an input with arguments of its own needs parentheses. Where no
          // identifier follows, the empty Name keeps the slot, so that later inputs hold their
          // places.
          inputs.emplace_back(Name{std::string(read_ident())});
          height = std::max<std::size_t>(height, 2);
        }
        skip_ws();
        if (at_end() || cur() != ',') break;
        ++pos_;
      }
    }
    if (!is_command) return boxed(Name{std::string(ident)}, 1);
    check_height(height);
    std::string name(ident);
    // Only a command's name is lowercased; a bare Name has been returned above with its spelling
    // intact, as it may be a column's, and sub stays as written.
    for (char& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return boxed(SyntaxCommand{std::move(name), std::move(args), std::move(inputs), std::move(sub)}, height);
  }
};

// The cache and the bytes its entries hold: keys and trees as
// entry_bytes counts them.
struct Cache {
  // The tree is shared with callers, so clearing the map leaves trees already handed out alive.
  std::unordered_map<std::string, NodePtr, core::FxStrHash, core::StrEq> map;
  std::size_t bytes = 0;
};

// One cache for each thread, so no lock is needed, and the sizes reported below are the calling
// thread's.
Cache& cache() {
  thread_local Cache c;
  return c;
}

// A text that fits an empty string's capacity sits inside the string object, which is counted with
// its owner; a longer one has a buffer of its capacity plus the terminator.
std::size_t heap_of(const std::string& s) noexcept {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// The memory an entry holds: its key, its tree's nodes, texts and lists, and
// a fixed amount for the map's node and the tree's handle. Walked with a
// list of its own, not by recursion.
std::size_t entry_bytes(std::string_view text, const Node& tree) {
  constexpr std::size_t kEntryOverhead = 128;
  // The root's own size is counted here and a child's by its parent: through the list's capacity
  // for inputs, one for a unary, two for a binary. A popped node adds only what it holds outside
  // itself, so nothing is counted twice.
  std::size_t bytes = kEntryOverhead + text.size() + sizeof(Node);
  std::vector<const Node*> todo{&tree};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    std::visit(core::overloaded{
                   [&](const Name& x) { bytes += heap_of(x.text); },
                   [](const Number&) {},
                   [&](const Command& c) {
                     bytes += heap_of(c.name) + c.args.capacity() * sizeof(ArgValue) +
                              c.inputs.capacity() * sizeof(Node) + (c.sub ? heap_of(*c.sub) : 0);
                     for (const ArgValue& a : c.args)
                       if (const auto* t = std::get_if<std::string>(&a)) bytes += heap_of(*t);
                     for (const Node& in : c.inputs) todo.push_back(&in);
                   },
                   [&](const Unary& u) {
                     bytes += sizeof(Node);
                     todo.push_back(u.operand.get());
                   },
                   [&](const Binary& b) {
                     bytes += 2 * sizeof(Node);
                     todo.push_back(b.left.get());
                     todo.push_back(b.right.get());
                   },
               },
               static_cast<const Node::Base&>(*n));
  }
  return bytes;
}

}  // namespace

SyntaxNode parse_cst(std::string_view text) { return Parser(text).parse_all(); }

NodePtr parse(std::string_view text) {
  Cache& c = cache();
  // The key is the exact text, so "a+b" and "a + b" are separate entries.
  if (auto it = c.map.find(text); it != c.map.end()) return it->second;
  // Parsing and binding come before any change to the cache, so when either throws the entries
  // stay as they were, and the same text is parsed again next time.
  NodePtr tree = std::make_shared<const Node>(bind::bind_node(parse_cst(text)));
  const std::size_t cost = entry_bytes(text, *tree);
  // Tested before the clearing below, so that one oversized tree does not empty the cache; it also
  // means that any entry that gets past here fits once the cache is cleared.
  if (cost > kParseCacheBytes) return tree;  // parsed, not kept
  // Everything is dropped at once, with no order of use kept. bytes has to be reset along with the
  // map, as it is the sum of the costs of the entries held.
  if (c.map.size() >= kParseCacheLimit || c.bytes + cost > kParseCacheBytes) {
    c.map.clear();  // clear() keeps the buckets
    c.bytes = 0;
  }
  c.map.emplace(std::string(text), tree);
  c.bytes += cost;
  return tree;
}

std::size_t parse_cache_size() noexcept { return cache().map.size(); }

std::size_t parse_cache_bytes() noexcept { return cache().bytes; }

}  // namespace pelmo::directive::parser
