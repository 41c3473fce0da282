// Directive parser: the tree of each form, operator reading and precedence,
// error messages with their positions, numbers at the edges of the double
// range, and the nesting bound.
#include "directive/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "directive_test_util.h"

using namespace pelmo;
using namespace pelmo::directive;
using dtest::dump;
using dtest::error_of;

namespace {

// A case pins how a text is read, not how it is spelled: texts that differ only in spacing or
// redundant parentheses share one expected dump.
struct TreeCase {
  const char* text;
  // The shorthand dump gives: {name|part after the dot|arguments|inputs} for a command, (op left
  // right) for an operator, # before a number, _ for an argument left empty and '' for an input
  // left empty. A - in the second place means there was no dot, so "macd." with nothing after its
  // dot shows an empty place instead.
  const char* tree;
};

// A bare name keeps its case, but a command's name is lowered: "Close" stays, "Close:" gives
// close, while the part after the dot stays as typed. A minus touching a number is part of it only
// where an operand is due, so "2*-3" holds #-3, "a -5" subtracts 5 and "- 5" negates 5. & and |
// share one precedence level and group from the left, which is why "a|b&c" has & at its root.
const TreeCase kTrees[] = {
    {"close", "close"},
    {"Close", "Close"},
    {"Close:", "{close|-|_|}"},
    {"RSI@high", "{rsi|-||high}"},
    {"macd . signal : 12 , 26 @ ( close ) , high", "{macd|signal|12,26|close,high}"},
    {"macd.signal:12,26@(close),high", "{macd|signal|12,26|close,high}"},
    {"ma@,low", "{ma|-||'',low}"},
    {"ma@", "{ma|-||''}"},
    {"ma@low,", "{ma|-||low,''}"},
    {"a @", "{a|-||''}"},
    {"ma:10@5", "{ma|-|10|5}"},
    {"macd:,,9", "{macd|-|_,_,9|}"},
    {"rsi:", "{rsi|-|_|}"},
    {"rsi:,", "{rsi|-|_,_|}"},
    {"macd.", "{macd|||}"},
    {"macd.:12", "{macd||12|}"},
    {"MaCd.SiG", "{macd|SiG||}"},
    {"rsi:14>70", "{rsi|-|14>70|}"},
    {"ma:10@(high+low)", "{ma|-|10|(+ high low)}"},
    {"ma:10@(rsi:14@(ema:5))", "{ma|-|10|{rsi|-|14|{ema|-|5|}}}"},
    {"_x1", "_x1"},
    {"a<-1", "(< a #-1)"},
    {"a\\b", "(\\\\ a b)"},
    {"a\\\\b", "(\\\\ a b)"},
    {"a//b", "(// a b)"},
    {"a><b", "(>< a b)"},
    {"a<=b", "(<= a b)"},
    {"a>=b", "(>= a b)"},
    {"a==b", "(== a b)"},
    {"a!=b", "(!= a b)"},
    {"a^b", "(^ a b)"},
    {"2*-3", "(* #2 #-3)"},
    {"a--b", "(- a (neg b))"},
    {"a -5", "(- a #5)"},
    {"a|b&c", "(& (| a b) c)"},
    {"x>1 & y<2", "(& (> x #1) (< y #2))"},
    {"a+b>c*d", "(> (+ a b) (* c d))"},
    {"a-b-c", "(- (- a b) c)"},
    {"a/b*c", "(* (/ a b) c)"},
    {"-5", "#-5"},
    {"- 5", "(neg #5)"},
    {"-x", "(neg x)"},
    {"--5", "(neg #-5)"},
    {"-a*b", "(* (neg a) b)"},
    {"~a", "(not a)"},
    {"~ -a", "(not (neg a))"},
    {"(a)", "a"},
    {" ( ( a ) ) ", "a"},
    {"5.", "#5"},
    {".5", "#0.5"},
    {"-.5", "#-0.5"},
    {"-0", "#0"},
    {"-0.0", "#0"},
    {"- 0", "(neg #0)"},
    {"007", "#7"},
    {"\t\r\na\n", "a"},
};

TEST(Parser, Trees) {
  for (const auto& c : kTrees) EXPECT_EQ(dump(parser::parse_cst(c.text)), c.tree) << c.text;
}

struct ErrorCase {
  const char* text;
  // The whole message with its position; the test compares it exactly, so any change of wording in
  // the parser must be made here too.
  const char* message;
};

// An unexpected token is reported at its own first column, but a text that ends early or a
// malformed number at the column just past it: "a +" has three characters and fails at column 4,
// "1.2.3" at column 6. A \r\n pair counts as one line break. There is no exponent form, so "1e5"
// is the number 1 followed by a stray name at column 2.
const ErrorCase kErrors[] = {
    {"", "empty directive (line 1, column 1)"},
    {"  \n", "empty directive (line 2, column 1)"},
    {"a +", "unexpected end of directive (line 1, column 4)"},
    {"-", "unexpected end of directive (line 1, column 2)"},
    {"(", "unexpected end of directive (line 1, column 2)"},
    {"rsi:14 )", "expected end of directive (line 1, column 8)"},
    {"rsi:14 15", "expected end of directive (line 1, column 8)"},
    {"a b", "expected end of directive (line 1, column 3)"},
    {"1e5", "expected end of directive (line 1, column 2)"},
    {"a=>b", "expected end of directive (line 1, column 2)"},
    {"a = b", "expected end of directive (line 1, column 3)"},
    {"a\n+ $", "unexpected token '$' (line 2, column 3)"},
    {"a\r\n+$", "unexpected token '$' (line 2, column 2)"},
    {"x\n\nab cd", "expected end of directive (line 3, column 1)"},
    {"+1", "unexpected token '+' (line 1, column 1)"},
    {"!x", "unexpected token '!' (line 1, column 1)"},
    {"a*/b", "unexpected token '/' (line 1, column 3)"},
    {")", "unexpected token ')' (line 1, column 1)"},
    {"a<<b", "unexpected token '<' (line 1, column 3)"},
    {"a/\\b", "unexpected token '\\' (line 1, column 3)"},
    {".a", "unexpected token '.' (line 1, column 1)"},
    {"1.2.3", "invalid number '1.2.3' (line 1, column 6)"},
    {"-.", "invalid number '-.' (line 1, column 3)"},
    {"a+-..", "invalid number '-..' (line 1, column 6)"},
    {"(a+b", "expected ')' (line 1, column 5)"},
    {"(a+b c", "expected ')' (line 1, column 6)"},
    {"ma@(close", "expected ')' (line 1, column 10)"},
    // A multi-byte character shows as written; a stray byte as the Latin-1
    // character of its value. Columns count bytes.
    {"a+\xc3\xa9", "unexpected token '\xc3\xa9' (line 1, column 3)"},
    {"\xe2\x82\xac", "unexpected token '\xe2\x82\xac' (line 1, column 1)"},
    {"a+\xf0\x9f\x93\x88", "unexpected token '\xf0\x9f\x93\x88' (line 1, column 3)"},
    {"\xe2\x82", "unexpected token '\xc3\xa2' (line 1, column 1)"},
    {"a\xff", "expected end of directive (line 1, column 2)"},
    {"\xff", "unexpected token '\xc3\xbf' (line 1, column 1)"},
    {"\x01", "unexpected token '\x01' (line 1, column 1)"},
};

TEST(Parser, Errors) {
  for (const auto& c : kErrors) {
    auto e = error_of([&] { parser::parse_cst(c.text); });
    EXPECT_EQ(e.kind(), ErrorKind::Syntax) << c.text;
    EXPECT_EQ(e.text(), c.message) << c.text;
  }
}

// Kept apart from kErrors because its texts are C strings, which would end at the NUL; here both
// the input and the expected message are built with explicit lengths.
TEST(Parser, NulByteIsAToken) {
  std::string text("a+\0", 3);
  auto e = error_of([&] { parser::parse_cst(text); });
  EXPECT_EQ(e.text(), std::string("unexpected token '\0' (line 1, column 3)", 39));
}

// Works only for a text that parses to a single number node, such as "-5"; std::get throws for any
// other node, including the negation that "- 5" gives.
double number_of(const std::string& text) { return std::get<Number>(parser::parse_cst(text)).value; }

TEST(Parser, NumbersAtTheEdgesOfTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  // A literal beyond the double range is no syntax error: it reads as infinity with its sign.
  EXPECT_EQ(number_of("1" + std::string(400, '0')), inf);
  EXPECT_EQ(number_of("-1" + std::string(400, '0')), -inf);
  EXPECT_EQ(number_of("1" + std::string(309, '0')), inf);
  EXPECT_EQ(number_of("1" + std::string(308, '0')), 1e308);
  // These 18 digits and 291 zeros make 309 digits, 1.7976931348623157e308, the largest finite
  // double.
  EXPECT_EQ(number_of("179769313486231570" + std::string(291, '0')), std::numeric_limits<double>::max());
  // Too small to be represented: the rounded value, 0 (-0 reads as 0).
  double tiny = number_of("0." + std::string(400, '0') + "1");
  EXPECT_EQ(tiny, 0.0);
  // 0.0 and -0.0 compare equal, so only the sign bit tells them apart.
  EXPECT_FALSE(std::signbit(tiny));
  double ntiny = number_of("-0." + std::string(400, '0') + "1");
  EXPECT_EQ(ntiny, 0.0);
  EXPECT_FALSE(std::signbit(ntiny));
  // Subnormals keep their nearest value.
  EXPECT_EQ(number_of("0." + std::string(323, '0') + "5"), std::numeric_limits<double>::denorm_min());
  // The smallest subnormal is about 4.94e-324 and half of it about 2.47e-324, so 3e-324 rounds up
  // to it and 2e-324 on the next line rounds down to 0.
  EXPECT_EQ(number_of("0." + std::string(323, '0') + "3"), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(number_of("0." + std::string(323, '0') + "2"), 0.0);
  EXPECT_EQ(number_of("0.1"), 0.1);
  // 2^53 + 1 lies halfway between two doubles and goes to the even one, 2^53.
  EXPECT_EQ(number_of("9007199254740993"), 9007199254740992.0);
}

// Heights: a leaf is 1; kMaxDepth levels pass, one more fails, however they
// are built.
TEST(Parser, NestingBound) {
  // Texts, columns and message are all derived from the limit, so changing kMaxDepth needs no edit
  // here.
  constexpr std::size_t L = kMaxDepth;
  const std::string msg = "directive nested too deeply (limit " + std::to_string(L) + ")";
  auto ok = [](const std::string& t) { EXPECT_NO_THROW(parser::parse_cst(t)) << t.substr(0, 40); };
  auto too_deep = [&](const std::string& t, std::size_t column) {
    auto e = error_of([&] { parser::parse_cst(t); });
    EXPECT_EQ(e.kind(), ErrorKind::Syntax);
    EXPECT_EQ(e.text(), msg + " (line 1, column " + std::to_string(column) + ")") << t.substr(0, 40);
  };
  auto rep = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Parentheses build no node but nest the parser.
  ok(rep("(", L) + "a" + rep(")", L));
  // The error falls on the parenthesis that exceeds the limit, number L + 1, before the name is
  // reached.
  too_deep(rep("(", L + 1) + "a" + rep(")", L + 1), L + 1);
  // Unary chains.
  ok(rep("~", L - 1) + "a");
  // L signs over a leaf make height L + 1. The parser gets through the signs and fails once the
  // tree is built, at the end of the text, L + 2.
  too_deep(rep("~", L) + "a", L + 2);
  // With more signs than the parser may nest, it stops at sign L + 1 instead; each takes two
  // columns, so that sign stands at 2L + 1.
  too_deep(rep("- ", L + 50) + "a", 2 * L + 1);
  // Left-deep operator chains grow without parser recursion.
  ok("a" + rep("+a", L - 1));
  too_deep("a" + rep("+a", L), 2 * L + 2);
  // The chain is refused as soon as operator L has built a node of height L + 1, so the column is
  // that of the next operator, the same as for the short chain, however much text follows.
  too_deep("a" + rep("*a", 100000), 2 * L + 2);
  // `@` inputs: a command holding a name input is two levels.
  ok(rep("ma@(", L - 2) + "ma@x" + rep(")", L - 2));
  // The inner command already has height 2, so L - 1 around it give L + 1. The text is 4L + (L -
  // 1) characters long and the error comes just past it, at 5L.
  too_deep(rep("ma@(", L - 1) + "ma@x" + rep(")", L - 1), 5 * L);
  ok(rep("ma@(", L - 1) + "x" + rep(")", L - 1));
  too_deep(rep("ma@(", L) + "x" + rep(")", L), 5 * L + 2);
}

}  // namespace
