// Canonical text: the worked examples in both tree forms, numbers at the
// edges of the double range, parentheses that keep a text re-readable, and
// the round trip parse -> bind -> text -> parse -> bind over examples and
// generated trees.
#include "directive/stringify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "directive/bind.h"
#include "directive/parser.h"
#include "directive_test_util.h"
#include "exec_test_util.h"

using namespace pelmo;
using namespace pelmo::directive;
using dtest::dump;

namespace {

// Writes the text of the bound tree. Binding turns arguments into typed values, so a value equal
// to its default is dropped however it was spelled: "t3:5,0.70" gives "t3:5".
std::string canonical(const std::string& text) {
  return stringify::stringify(bind::bind_node(parser::parse_cst(text)));
}
// Skips binding, so the writer works on the syntax tree and has only the spelling to go by:
// "t3:5,0.70" stays as it is here, while canonical() shortens it.
std::string written(const std::string& text) { return stringify::stringify(parser::parse_cst(text)); }

std::string zeros(std::size_t n) { return std::string(n, '0'); }

// One text and the output wanted for it. SyntaxForm uses the same type, and there the second field
// is the output of written(), not of canonical().
struct Case {
  std::string text;
  std::string canonical;
};

// WorkedExamplesRoundTrip reads this table too, so the output of a new row must also parse, bind
// and write again without change. An argument equal to its default leaves its slot empty, and
// empty slots at the end go with their commas: "apo:12,30" gives "apo:,30" and "ma:10,0" gives
// "ma:10". Brackets stay only where dropping them would regroup the operands: "(a + b) + c" loses
// them, "a + (b + c)" keeps them.
const Case kBoundCases[] = {
    {"RSI:14", "rsi:14"},
    {" RSI : 14 ", "rsi:14"},
    {"rsi:14", "rsi:14"},
    {"MACD:12,26", "macd"},
    {"MACD.s:12,26,9", "macd.signal"},
    {"macd.s:,,9", "macd.signal"},
    {"macd.dif", "macd"},
    {"apo:12,30", "apo:,30"},
    {"ma:10,0", "ma:10"},
    {"sar:0.02,0.3", "sar:,0.3"},
    {"t3:5,0.70", "t3:5"},
    {"boll.u:20,2.0", "boll.upper"},
    {"boll:20", "boll"},
    {"CDL.doji", "style.doji"},
    {"style.morningstar:0.30", "style.morningstar"},
    {"style.morningstar:.25", "style.morningstar:0.25"},
    {"hv:20,1d,252", "hv:20"},
    {"hv:20,4h", "hv:20,4h"},
    {"increase:1,-1", "increase:,-1"},
    {"ema:20@close", "ema:20"},
    {"ema:20@high", "ema:20@high"},
    {"ema:20@Close", "ema:20@Close"},
    {"ma:10@(close)", "ma:10"},
    {"ma:10@(high+low)", "ma:10@(high+low)"},
    {"ma:10@(rsi:14)", "ma:10@(rsi:14)"},
    {"ma:10@(boll:20)", "ma:10@(boll:20)"},
    {"psy:1@(boll:20@close)", "psy:1@(boll:20)"},
    {"psy:1@(macd.dif:12)", "psy:1@(macd:12)"},
    {"psy:1@(boll.upper:20)", "psy:1@(boll.upper)"},
    {"psy:1@(obv@close,volume)", "psy:1@obv"},
    {"psy:1@(ma:10@(boll))", "psy:1@(ma:10@boll)"},
    {"psy:1@(ma:10@(boll:10))", "psy:1@(ma:10@(boll:10))"},
    {"psy:1@(boll.u:20,2)", "psy:1@(boll.upper)"},
    {"ma:10@,low", "ma:10@,low"},
    {"ma:10@close,low", "ma:10@,low"},
    {"ma:10@x,", "ma:10@x"},
    {"ma:10@(5)", "ma:10@(5)"},
    {"atr:14@high,low,close", "atr:14"},
    {"atr:14@high,close,close", "atr:14@,close"},
    {"( close - open ) / open", "(close-open)/open"},
    {"close - (open - low)", "close-(open-low)"},
    {"(a + b) + c", "a+b+c"},
    {"a + b + c", "a+b+c"},
    {"a + (b + c)", "a+(b+c)"},
    {"a * (b + c)", "a*(b+c)"},
    {"(a * b) + c", "a*b+c"},
    {"a & (b ^ c)", "a&(b^c)"},
    {"(a < b) < c", "a<b<c"},
    {"a < (b < c)", "a<(b<c)"},
    {"-(a + b)", "-(a+b)"},
    {"- a * 2", "-a*2"},
    {"-(a * 2)", "-(a*2)"},
    {"~(a & b)", "~(a&b)"},
    {"2.50", "2.5"},
    {".5", "0.5"},
    {"3.0", "3"},
    {"-0", "0"},
    {"close/-0", "close/0"},
    {"close/- 0", "close/-(0)"},
    {"close/-(0)", "close/-(0)"},
    {"close/-0.0", "close/0"},
    {"close/0", "close/0"},
    {"0.0000001", "0.0000001"},
    {"Close", "Close"},
    {"a\\b", "a\\\\b"},
    {"a >< b", "a><b"},
    {"a // b", "a//b"},
    {"--5", "--5"},
    {"-(5)", "-5"},
    {"-(-5)", "--5"},
    {"a - -5", "a--5"},
    // A command ending in its argument list is bracketed when an operator
    // follows it; its arguments would swallow the operator otherwise.
    {"rsi:14 > 70 & close > open", "(rsi:14)>70&close>open"},
    {"ema:20@close > 5", "(ema:20)>5"},
    {"ema:20@high > 5", "ema:20@high>5"},
    {"macd.signal > 0", "macd.signal>0"},
    {"macd.signal:12,26,5 > 0", "(macd.signal:,,5)>0"},
    {"5 > rsi:14", "5>rsi:14"},
    {"5 > rsi:14 & x", "5>(rsi:14)&x"},
    {"-rsi:14 * 2", "-(rsi:14)*2"},
    {"x > ma:5@(rsi:14 + 1)", "x>ma:5@((rsi:14)+1)"},
    {"rsi:14 > 70", "(rsi:14)>70"},
    {"(rsi:14)", "rsi:14"},
    {"boll:20 > 5", "boll>5"},
    // Integers from 2^63 up and infinities keep values that read back.
    {"9223372036854774784", "9223372036854774784"},
    {"9223372036854775807", "9223372036854776000"},
    {"-9223372036854775808", "-9223372036854776000"},
    {"100000000000000000000", "100000000000000000000"},
    {"123456789012345678901234567890", "123456789012345680000000000000"},
    {"1" + zeros(400), "1" + zeros(309)},
    {"-1" + zeros(400), "-1" + zeros(309)},
    {"0." + zeros(400) + "1", "0"},
    {"boll.upper:20,1e300", "boll.upper:,1" + zeros(300)},
    {"boll.upper:20,-1E20", "boll.upper:,-100000000000000000000"},
    {"boll.upper:20,5e-324", "boll.upper:,0." + zeros(323) + "5"},
    {"boll.upper:20,-0", "boll.upper:,0"},
    {"t3:5,-0.0", "t3:5,0"},
    {"ma:18446744073709551615", "ma:18446744073709551615"},
    {"ma:+7,+2", "ma:7,2"},
};

TEST(Stringify, BoundForm) {
  for (const auto& c : kBoundCases) EXPECT_EQ(canonical(c.text), c.canonical) << c.text;
}

TEST(Stringify, SyntaxForm) {
  // Without binding, a default is dropped only when its spelling matches: in "boll.u:20,2.0" the
  // 20 goes but 2.0 stays, while "boll.u:20,2" loses both. Unknown commands such as foo, surplus
  // arguments as in "rsi:14,2" and an empty sub-name as in "macd." are written out, not rejected.
  // A command input whose arguments are all defaults still gets one spelled out, so
  // "psy:1@(boll@close)" gives "psy:1@(boll:20)".
  const Case cases[] = {
      {"t3:5,0.70", "t3:5,0.70"},
      {"boll.u:20,2.0", "boll.upper:,2.0"},
      {"boll.u:20,2", "boll.upper"},
      {"MACD:12,26", "macd"},
      {" RSI : 14 ", "rsi:14"},
      {"rsi:", "rsi"},
      {"close", "close"},
      {"Close", "Close"},
      {"foo:1,,2@x", "foo:1,,2@x"},
      {"macd:,,9", "macd:,,9"},
      {"rsi:14,2", "rsi:14,2"},
      {"macd.", "macd."},
      {"ma@,low", "ma@,low"},
      {"ma:+10", "ma:+10"},
      {"ema:20@close > 5", "(ema:20)>5"},
      {"rsi:14 > 70 & close > open", "(rsi:14)>70&close>open"},
      {"hv:20,1d", "hv:20"},
      {"CDL.doji", "style.doji"},
      {"psy:1@(boll:20@close)", "psy:1@(boll:20)"},
      {"psy:1@(boll:@close)", "psy:1@(boll:20)"},
      {"psy:1@(boll@close)", "psy:1@(boll:20)"},
      {"psy:1@(obv@close)", "psy:1@obv"},
      {"x/-0", "x/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.text), c.canonical) << c.text;
}

TEST(Stringify, CommandAndJoin) {
  // std::get throws if the root is not a command, so both texts here must be a lone command. In
  // the bound form 12 and 9 are defaults and 30 is not, which leaves ":,30" with the first slot
  // empty to hold the position.
  auto tree = bind::bind_node(parser::parse_cst("macd.s:12,30,9@high"));
  EXPECT_EQ(stringify::stringify_command(std::get<Command>(tree)), "macd.signal:,30@high");
  // In the syntax form the command name is lowered, but the capital S is not matched to signal,
  // and the arguments after it stay as written, defaults included.
  auto cst = parser::parse_cst("MACD.S:12,30,9@high");
  EXPECT_EQ(stringify::stringify_command(std::get<SyntaxCommand>(cst)), "macd.S:12,30,9@high");
  struct JoinCase {
    char sep;
    std::vector<std::string> slots;
    const char* out;
  };
  // Empty slots at the end vanish, while empty ones before a filled slot keep their comma: {"a",
  // "", "b", ""} gives "@a,,b". With no filled slot at all the separator is left out too, so a
  // command at its defaults ends without a stray colon or at sign.
  const JoinCase joins[] = {
      {':', {"", "30"}, ":,30"}, {':', {"", ""}, ""}, {'@', {"a", "", "b", ""}, "@a,,b"},
      {'@', {}, ""},             {':', {"5"}, ":5"},
  };
  for (const auto& j : joins) EXPECT_EQ(stringify::join_with(j.sep, j.slots), j.out);
}

// Canonical texts are fixed points: the text of a bound tree parses and binds
// to a tree with the same text, and that text binds to an equal tree again.
void expect_round_trip(const std::string& text) {
  // This first tree is compared with the later ones by text only, because writing may change the
  // shape of a tree: "-(5)" is a negation over 5, but its text "-5" reads back as a plain negative
  // number.
  Node t1 = bind::bind_node(parser::parse_cst(text));
  std::string s1 = stringify::stringify(t1);
  Node t2 = bind::bind_node(parser::parse_cst(s1));
  std::string s2 = stringify::stringify(t2);
  EXPECT_EQ(s1, s2) << text;
  Node t3 = bind::bind_node(parser::parse_cst(s2));
  // From the canonical text on, the shape must hold as well, so the second and third trees are
  // compared node by node.
  EXPECT_TRUE(dtest::equal(t2, t3)) << text << " -> " << s1;
  EXPECT_EQ(stringify::stringify(t3), s2);
}

TEST(Stringify, WorkedExamplesRoundTrip) {
  for (const auto& c : kBoundCases) expect_round_trip(c.text);
}

// Random bound trees, built directly; kept clear of the forms the canonical
// text deliberately rewrites (a negated non-negative number, a command at its
// defaults, a default input name), so the tree read back must equal it.
class TreeGen {
 public:
  explicit TreeGen(std::uint64_t seed) : rng_(seed) {}

  // Builds a tree with at most depth levels above its leaves. Of the five draws, 3 and 4 both
  // reach the default branch, so binary operators come up twice as often as any other kind.
  Node node(int depth) {
    if (depth <= 0) return leaf();
    switch (pick(5)) {
      case 0:
        return leaf();
      case 1:
        return command(depth);
      case 2: {
        Node operand = node(depth - 1);
        if (auto* num = std::get_if<Number>(&operand)) {
          // Makes a number under a unary operator negative, since "-" before a non-negative one
          // would read back as a single number. 2.5 becomes -2.5; zero becomes -1, because
          // negating it would give -0.0, which is still not below zero.
          if (!(num->value < 0)) num->value = num->value > 0 ? -num->value : -1.0;
        }
        return Node(Unary{pick(2) ? UnaryOp::Neg : UnaryOp::Not, std::make_unique<Node>(std::move(operand))});
      }
      default:
        // Operands inside braces are evaluated from left to right, so the operator, the left side
        // and the right side are drawn in a fixed order and a seed keeps giving the same trees.
        // The cast covers the values 0 to 15, each of which has to be a real operator.
        return Node(Binary{static_cast<BinOp>(pick(16)), std::make_unique<Node>(node(depth - 1)),
                           std::make_unique<Node>(node(depth - 1))});
    }
  }

 private:
  std::mt19937_64 rng_;

  // Returns 0 to n - 1; n must be positive. Taking the remainder of the raw output, not a library
  // distribution, keeps the draws the same with every standard library.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  // Mixes infinities, the smallest subnormal, the largest finite double and values around 2^63
  // with ordinary numbers. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the pool
  // really contains 9007199254740992.
  double number() {
    const double inf = std::numeric_limits<double>::infinity();
    const double pool[] = {0.0,   1.0,    -1.0,    2.5,   -0.5,   0.1,    123.456, 1e20, -1e20, 1e300, -1e300,
                           inf,   -inf,   5e-324,  -5e-324, 1e-7, 9007199254740993.0, 9223372036854775808.0,
                           -9223372036854775808.0, 9223372036854774784.0, 1.7976931348623157e308,
                           2.2250738585072014e-308, 70.0};
    return pool[pick(static_cast<int>(std::size(pool)))];
  }
  // For arguments that must be neither negative nor infinite; the caller negates the result where
  // a value at or below zero is wanted.
  double nonneg_finite() {
    const double pool[] = {0.0, 1e300, 5e-324, 1e20, 0.1, 123.456, 9223372036854775808.0, 1.5, 3.0};
    return pool[pick(static_cast<int>(std::size(pool)))];
  }
  // Raises a draw below min to min: period(2) turns 1 into 2. The pool holds neither 12, 20 nor
  // 26, so macd and boll are never generated with all their arguments at the defaults. The largest
  // 64-bit value checks that periods are not written by way of a double.
  std::uint64_t period(std::uint64_t min) {
    const std::uint64_t pool[] = {1, 2, 14, 100000, std::numeric_limits<std::uint64_t>::max()};
    std::uint64_t p = pool[pick(5)];
    return p < min ? min : p;
  }
  // Close and Volume differ from the default inputs by their capital, so they are not dropped from
  // the text. obv is also the name of a command, yet the tree holds it as a plain name and has to
  // get it back as one.
  std::string name() {
    const char* pool[] = {"x", "Close", "hi_1", "Volume", "obv", "a1"};
    return pool[pick(static_cast<int>(std::size(pool)))];
  }

  Node leaf() {
    if (pick(2)) return Node(Name{name()});
    return Node(Number{number()});
  }

  // Fills in what binding would produce: full sub-names (signal, not s), a value for each argument
  // slot, defaults included, and the number type that slot has. A missing slot or another type
  // would make the tree read back differ from this one. Called only with a depth of at least 1, so
  // inputs built one level down still end in leaves.
  Node command(int depth) {
    Command c;
    switch (pick(10)) {
      case 0:
        c.name = "rsi";
        c.args = {ArgValue(period(1))};
        break;
      case 1:
        c.name = "ma";
        c.args = {ArgValue(period(1)), ArgValue(static_cast<std::uint64_t>(pick(9)))};
        break;
      case 2:
        c.name = "macd";
        c.sub = "signal";
        c.args = {ArgValue(period(1)), ArgValue(period(1)), ArgValue(period(1))};
        break;
      case 3:
        c.name = "boll";
        c.sub = pick(2) ? "upper" : "lower";
        c.args = {ArgValue(period(1)), ArgValue(pick(2) ? number() : -nonneg_finite())};
        // Infinities are kept out of this argument. Their replacement 2.0 is the default, so the
        // slot disappears from the text: a period of 14 then gives "boll.upper:14".
        if (!std::isfinite(std::get<double>(c.args[1]))) c.args[1] = ArgValue(2.0);
        break;
      case 4:
        c.name = "hv";
        // The last argument is never at its default of 252, so it is always written and holds the
        // place of a dropped "1d" before it: 14, "1d" and 1 give "hv:14,,1". Its larger value is
        // the top of the signed 64-bit range and must come back exactly.
        c.args = {ArgValue(period(2)), ArgValue(std::string(pick(2) ? "4h" : "1d")),
                  ArgValue(static_cast<std::int64_t>(pick(2) ? 1 : 9223372036854775807LL))};
        break;
      case 5:
        c.name = "increase";
        c.args = {ArgValue(period(1)), ArgValue(std::int64_t{-1})};
        break;
      case 6:
        c.name = "style";
        c.sub = "morningstar";
        c.args = {ArgValue(nonneg_finite())};
        break;
      case 7:
        c.name = "sar";
        c.args = {ArgValue(nonneg_finite()), ArgValue(nonneg_finite())};
        break;
      case 8:
        c.name = "kdj";
        c.sub = "k";
        c.args = {ArgValue(period(1)), ArgValue(period(1)), ArgValue(pick(2) ? 100.0 : 0.125)};
        break;
      default:
        c.name = "mama";
        c.sub = "fama";
        c.args = {ArgValue(0.01), ArgValue(0.987654321)};
        break;
    }
    int inputs = pick(3);
    for (int i = 0; i < inputs; ++i) {
      if (pick(2))
        c.inputs.emplace_back(Name{pick(2) ? "x" : "Close"});
      else
        c.inputs.push_back(node(depth - 1));
    }
    return Node(std::move(c));
  }
};

TEST(Stringify, GeneratedTreesRoundTrip) {
  TreeGen gen(20261212);
  for (int i = 0; i < 3000; ++i) {
    // Depths run from 1 to 6 in turn.
    Node t = gen.node(1 + i % 6);
    std::string s = stringify::stringify(t);
    Node back;
    // A text that fails to parse or bind is reported together with the text, and the loop goes on
    // to the next tree, as there is nothing to compare.
    try {
      back = bind::bind_node(parser::parse_cst(s));
    } catch (const PelmoError& e) {
      ADD_FAILURE() << s << ": " << e.text();
      continue;
    }
    // Compares with the generated tree itself, which expect_round_trip cannot do with its first
    // tree; it works here because the generator avoids the forms that writing changes.
    EXPECT_TRUE(dtest::equal(t, back)) << s << "\n" << dump(t) << "\n" << dump(back);
    EXPECT_EQ(stringify::stringify(back), s);
  }
}

// Generated directive texts, with commands at their defaults as inputs and
// signed zeros: the canonical text is a fixed point and evaluates to the same
// column as the text it came from.
TEST(Stringify, GeneratedTextsAreFixedPointsThatEvaluateTheSame) {
  std::mt19937_64 rng(20261213);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Several entries spell the same command in different ways, such as "boll:20" and "boll", so
  // that defaults written out and defaults left out both turn up as inputs.
  const char* commands[] = {"boll:20",   "boll",    "boll:10",  "boll.upper:20,2", "macd",    "macd.dif:12,26",
                            "macd.s:12", "ema:5",   "obv",      "obv@close,volume", "rsi:14", "psy:3",
                            "ma:10,7",   "ma:10,0", "tr",       "sar:0.02",        "atr:14@close"};
  const char* leaves[] = {"close", "open", "0", "-0", "-0.0", "2.5", "-1", "volume"};
  const char* ops[] = {"+", "-", "*", "/", ">", "<="};
  // At depth 0 only the first two kinds can be drawn, which ends the recursion. The lambda calls
  // itself, hence std::function. Operands and inputs are always bracketed, so the text groups as
  // it was built and the writer has to decide which brackets to keep.
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const std::size_t k = depth <= 0 ? pick(2) : pick(4);
    if (k == 0) return leaves[pick(std::size(leaves))];
    if (k == 1) return commands[pick(std::size(commands))];
    if (k == 2) {
      const char* outer[] = {"psy:1@(", "ma:5@(", "ema:3@(", "rsi:4@("};
      return std::string(outer[pick(std::size(outer))]) + gen(depth - 1) + ")";
    }
    return "(" + gen(depth - 1) + ")" + ops[pick(std::size(ops))] + "(" + gen(depth - 1) + ")";
  };
  const auto frame = etest::ohlcv(60);
  for (int i = 0; i < 400; ++i) {
    const std::string text = gen(1 + i % 4);
    SCOPED_TRACE(text);
    const std::string s1 = canonical(text);
    EXPECT_EQ(canonical(s1), s1);
    // The unbound writer must leave a canonical text alone as well, so both tree forms agree on
    // it.
    EXPECT_EQ(written(s1), s1);
    // The same column, or the same error.
    auto [kind, msg] = etest::error_of([&] { EXPECT_TRUE(etest::run(frame, text).equals(etest::run(frame, s1))) << s1; });
    // When the comparison above threw, the canonical text is run by itself and must give the same
    // message.
    if (msg != "no error") {
      EXPECT_EQ(etest::error_of([&] { etest::run(frame, s1); }).second, msg);
    }
  }
}

// A command input at its defaults reads back as that command even where the
// frame has a column of its name.
TEST(Stringify, InputCommandsAtTheirDefaultsStayCommands) {
  auto frame = etest::ohlcv(120);
  std::vector<double> zigzag(120);
  for (std::size_t i = 0; i < zigzag.size(); ++i) zigzag[i] = static_cast<double>(i % 2);
  // Replaces the frame by one whose column boll alternates between 0 and 1, so that reading the
  // column and computing the command give different results.
  frame = core::DataFrame({"close", "boll"}, {frame.column("close"), etest::fcol(zigzag)});
  const std::string text = "psy:1@(boll:20@close)";
  const std::string s1 = canonical(text);
  EXPECT_EQ(s1, "psy:1@(boll:20)");
  EXPECT_TRUE(etest::run(frame, text).equals(etest::run(frame, s1)));
  // Shows that the argument in s1 matters: a bare boll as input reads the column, so dropping the
  // default 20 here would change the result.
  EXPECT_FALSE(etest::run(frame, "psy:1@boll").equals(etest::run(frame, s1)));
}

// Trees at the height bound write texts that still read back.
TEST(Stringify, TreesAtTheDepthLimitRoundTrip) {
  auto rep = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  constexpr std::size_t L = kMaxDepth;
  // Apart from the "-(" text, each one builds a tree of exactly L levels: L - 1 operators over a
  // name, L - 1 nested commands over x, or a comparison over L - 1 nested commands. The last one
  // needs no brackets, since a chain of minus signs groups to the left and grows just as deep.
  const std::string texts[] = {
      rep("a+(", L - 1) + "a" + rep(")", L - 1),
      rep("~", L - 1) + "a",
      rep("-(", L / 2 - 1) + "a*b" + rep(")", L / 2 - 1),
      rep("ma:5@(", L - 2) + "ma:5@x" + rep(")", L - 2),
      rep("rsi:3@(", L - 2) + "rsi:3" + rep(")", L - 2) + ">1",
      "a" + rep("-a", L - 1),
  };
  for (const auto& t : texts) {
    Node tree = bind::bind_node(parser::parse_cst(t));
    std::string s = stringify::stringify(tree);
    Node back = bind::bind_node(parser::parse_cst(s));
    // The message shows only the first 60 characters, as these texts grow with the depth limit.
    EXPECT_TRUE(dtest::equal(tree, back)) << s.substr(0, 60);
    EXPECT_EQ(stringify::stringify(back), s);
  }
}

}  // namespace
