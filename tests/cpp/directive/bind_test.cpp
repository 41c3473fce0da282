// Binding: bound trees with defaults filled, every binder message, the form
// check of written trees and the bare-name check of bound trees.
#include "directive/bind.h"

#include <gtest/gtest.h>

#include "directive/parser.h"
#include "directive_test_util.h"

using namespace pelmo;
using namespace pelmo::directive;
using dtest::dump;
using dtest::error_of;

namespace {

// Parsing and binding run as two separate steps here, so the tests see the binder's own result and
// not a tree taken from the cache behind parser::parse.
Node bound(const std::string& text) { return bind::bind_node(parser::parse_cst(text)); }

// One row: a directive as typed and the dump expected after binding. In the dump each argument
// carries a letter for its stored type, u unsigned, i signed, f double and s string, and "-" marks
// a command without a sub-command.
struct TreeCase {
  const char* text;
  const char* tree;
};

// Each row pins one binding rule. In "macd.s:,,5" the short sub-command resolves to signal, the
// two empty slots take their defaults 12 and 26, and 5 fills the third. An explicit zero is kept,
// as in "style.morningstar:0", and does not fall back to 0.3. "macd.dif" is the main output, so it
// dumps as "-" and has two arguments, not three. A bare "rsi" stays a name, and input names keep
// their case, as "Low" does.
const TreeCase kBound[] = {
    {"RSI:14", "{rsi|-|u14|}"},
    {"CDL.doji", "{style|doji||}"},
    {"cdl.bullish", "{style|bullish||}"},
    {"ma:5", "{ma|-|u5,u0|}"},
    {"boll.u", "{boll|upper|u20,f2|}"},
    {"boll.upper:20,2", "{boll|upper|u20,f2|}"},
    {"boll.m", "{boll|-|u20|}"},
    {"boll.middle:7", "{boll|-|u7|}"},
    {"macd.macd", "{macd|histogram|u12,u26,u9|}"},
    {"macd.dif", "{macd|-|u12,u26|}"},
    {"macd.s:,,5", "{macd|signal|u12,u26,u5|}"},
    {"ichimoku.span_a", "{ichimoku|senkou_a|u9,u26,u52|}"},
    {"ichimoku.lagging", "{ichimoku|chikou|u9,u26,u52|}"},
    {"style.morningstar", "{style|morningstar|f0.3|}"},
    {"style.morningstar:0", "{style|morningstar|f0|}"},
    {"hv:20", "{hv|-|u20,s1d,i252|}"},
    {"hv:20,4h,+3", "{hv|-|u20,s4h,i3|}"},
    {"increase:3,-1", "{increase|-|u3,i-1|}"},
    {"sar:0", "{sar|-|f0,f0.2|}"},
    {"stoch.slowk", "{stoch|k|u5,u3,u0,u3,u0|}"},
    {"aroon.u:14", "{aroon|up|u14|}"},
    {"quantile:20", "{quantile|-|u20,f0.5|}"},
    {"ht_phasor.q", "{ht_phasor|quadrature||}"},
    {"ht_phasor.inphase", "{ht_phasor|-||}"},
    {"correl:20", "{correl|-|u20|}"},
    {"mavp:30,30", "{mavp|-|u30,u30,u0|}"},
    {"rsi", "rsi"},
    {"style", "style"},
    {"close + open", "(+ close open)"},
    {"-rsi:3", "(neg {rsi|-|u3|})"},
    {"ma:10@(ema:5 - close),low", "{ma|-|u10,u0|(- {ema|-|u5|} close),low}"},
    {"ma:10@,Low", "{ma|-|u10,u0|'',Low}"},
};

// The comparison is on the dumped text, so a value bound with the wrong type fails too: u3 and i3
// are different strings.
TEST(Bind, Trees) {
  for (const auto& c : kBound) EXPECT_EQ(dump(bound(c.text)), c.tree) << c.text;
}

// A directive and the full text of the error it must raise. In the form and bare-name tests below,
// an empty message means that no error is expected.
struct ErrorCase {
  const char* text;
  const char* message;
};

// The rows also fix which fault is reported first. In "ma:0@(foo:1)" the outer command's own
// argument is refused before its input is looked at, and in "x:1 + y:2" the left side comes first.
// Empty slots count towards the limit, so "rsi:," has two arguments, while "rsi:" has one that is
// missing. Command names are matched without regard to case, but "style.Doji" is refused, and the
// alias cdl is reported as style.
const ErrorCase kErrors[] = {
    {"foo:1", "unknown command \"foo\""},
    {"Foo:1", "unknown command \"foo\""},
    {"macd.bogus", "command \"macd\" has no sub-command \"bogus\""},
    {"RSI.x", "command \"rsi\" has no sub-command \"x\""},
    {"macd.", "command \"macd\" has no sub-command \"\""},
    {"style:", "command \"style\" requires a sub-command"},
    {"kdj:9", "command \"kdj\" requires a sub-command"},
    {"stoch:5", "command \"stoch\" requires a sub-command"},
    {"style.Doji", "command \"style\" has no sub-command \"Doji\""},
    {"cdl.Doji", "command \"style\" has no sub-command \"Doji\""},
    {"rsi:14,2", "command \"rsi\" accepts at most 1 argument(s), got 2"},
    {"rsi:,", "command \"rsi\" accepts at most 1 argument(s), got 2"},
    {"boll:20,2", "command \"boll\" accepts at most 1 argument(s), got 2"},
    {"macd:,,9", "command \"macd\" accepts at most 2 argument(s), got 3"},
    {"style.hammer:0.5", "command \"style\" accepts at most 0 argument(s), got 1"},
    {"rsi:abc", "rsi: argument #0 must be an integer >= 1, got 'abc'"},
    {"rsi:14>70", "rsi: argument #0 must be an integer >= 1, got '14>70'"},
    {"ma:5,9", "ma: argument #1 must be an integer in [0, 8], got '9'"},
    {"style.morningstar:-0.1", "style: argument #0 must be a finite number >= 0, got '-0.1'"},
    {"hv:1", "hv: argument #0 must be an integer >= 2, got '1'"},
    {"increase:3,2", "increase: argument #1 must be one of -1 / 1, got '2'"},
    {"asi:0", "asi: argument #0 must be a finite number > 0, got '0'"},
    {"aroon.up:1", "aroon: argument #0 must be an integer >= 2, got '1'"},
    {"skew:2", "skew: argument #0 must be an integer >= 3, got '2'"},
    {"kurt:3", "kurt: argument #0 must be an integer >= 4, got '3'"},
    {"quantile:20,1.5", "quantile: argument #1 must be a number in [0, 1], got '1.5'"},
    {"mama:0.5,1", "mama: argument #1 must be a number in [0.01, 0.99], got '1'"},
    {"boll.u:20,inf", "boll: argument #1 must be a finite number, got 'inf'"},
    {"rsi:", "rsi: argument #0 is required"},
    {"ma:", "ma: argument #0 is required"},
    {"mike.weakr", "mike: argument #0 is required"},
    {"mavp:40", "mavp: argument #1 is required"},
    {"pivothigh:5", "pivothigh: argument #1 is required"},
    {"mavp:40,30", "mavp: min_period (40) must be <= max_period (30)"},
    {"mavp:100001,30", "mavp: argument #0 must be an integer in [1, 100000], got '100001'"},
    {"ma:10@(foo:1)", "unknown command \"foo\""},
    {"ma:0@(foo:1)", "ma: argument #0 must be an integer >= 1, got '0'"},
    {"x:1 + y:2", "unknown command \"x\""},
    {"-(a * ema:0)", "ema: argument #0 must be an integer >= 1, got '0'"},
};

// The kind is checked beside the text because a grammar fault has kind Syntax. Value shows that
// the text parsed and that the binder refused it.
TEST(Bind, Errors) {
  for (const auto& c : kErrors) {
    auto e = error_of([&] { bound(c.text); });
    EXPECT_EQ(e.kind(), ErrorKind::Value) << c.text;
    EXPECT_EQ(e.text(), c.message) << c.text;
  }
}

// bind_node leaves a lone name as it is, so a bare command has to be bound through bind_command
// with no sub-command, arguments or inputs.
TEST(Bind, BareCommandBinding) {
  // The form used for bare names that are no column.
  auto c = bind::bind_command("OBV", std::nullopt, {}, {});
  EXPECT_EQ(c.name, "obv");
  EXPECT_TRUE(c.args.empty());
  // The period of rsi has no default, so an empty argument list gives the same message as "rsi:"
  // does.
  EXPECT_EQ(error_of([] { bind::bind_command("rsi", std::nullopt, {}, {}); }).text(),
            "rsi: argument #0 is required");
  EXPECT_EQ(error_of([] { bind::bind_command("close", std::nullopt, {}, {}); }).text(),
            "unknown command \"close\"");
  // The command is wrapped in a Node because dump takes a whole tree. The missing period is filled
  // with its default, 20.
  EXPECT_EQ(dump(Node(bind::bind_command("boll", std::nullopt, {}, {}))), "{boll|-|u20|}");
}

// Form check: the binder's messages on the tree as written, without the
// missing-argument check.
TEST(Bind, CheckForm) {
  // "mavp:40" passes because the order of the two periods can only be judged when both are
  // written. A leading plus does not hide the conflict: "+40" is compared, and reported, as 40. A
  // bare "rsi" passes although it lacks a period, but a bare "kdj" fails because it names no
  // single output.
  const ErrorCase cases[] = {
      {"mavp:40,30", "mavp: min_period (40) must be <= max_period (30)"},
      {"mavp:+40,30", "mavp: min_period (40) must be <= max_period (30)"},
      {"mavp:40", ""},
      {"mavp:40,,2", ""},
      {"rsi:", ""},
      {"rsi", ""},
      {"close", ""},
      {"Close", ""},
      {"boll.u:20,2.0", ""},
      {"style", "command \"style\" requires a sub-command"},
      {"Style", "command \"style\" requires a sub-command"},
      {"cdl", "command \"style\" requires a sub-command"},
      {"kdj", "command \"kdj\" requires a sub-command"},
      {"ma:10@(kdj)", "command \"kdj\" requires a sub-command"},
      {"x + kdj", "command \"kdj\" requires a sub-command"},
      {"rsi:abc", "rsi: argument #0 must be an integer >= 1, got 'abc'"},
      {"rsi:14,2", "command \"rsi\" accepts at most 1 argument(s), got 2"},
      {"foo:1", "unknown command \"foo\""},
      {"macd.bogus", "command \"macd\" has no sub-command \"bogus\""},
      {"kdj:9", "command \"kdj\" requires a sub-command"},
      {"ma:0@(foo:1)", "ma: argument #0 must be an integer >= 1, got '0'"},
  };
  for (const auto& c : cases) {
    // The tree is left unbound on purpose: bind_node would reject rows such as "rsi:" for the
    // missing argument before the form check could be tried.
    auto tree = parser::parse_cst(c.text);
    if (*c.message == '\0') {
      EXPECT_NO_THROW(bind::check_form(tree)) << c.text;
    } else {
      auto e = error_of([&] { bind::check_form(tree); });
      EXPECT_EQ(e.kind(), ErrorKind::Value) << c.text;
      EXPECT_EQ(e.text(), c.message) << c.text;
    }
  }
}

// Binding lets a bare "style" through as a plain name, so check_bare has to find it afterwards.
// The rows put such names at the root, in a command's inputs, inside a sum within an input, and
// under two unary operators.
TEST(Bind, CheckBare) {
  const ErrorCase cases[] = {
      {"rsi", ""},
      {"close + open", ""},
      {"obv", ""},
      {"ma:10@(rsi)", ""},
      {"style", "command \"style\" requires a sub-command"},
      {"Style", "command \"style\" requires a sub-command"},
      {"cdl", "command \"style\" requires a sub-command"},
      {"ma:10@kdj", "command \"kdj\" requires a sub-command"},
      {"ma:10@(close+KDJ)", "command \"kdj\" requires a sub-command"},
      {"-~ichimoku", "command \"ichimoku\" requires a sub-command"},
  };
  for (const auto& c : cases) {
    // Binding stays outside error_of, so a row that fails to bind ends the test and cannot be
    // mistaken for an error from check_bare.
    Node tree = bound(c.text);
    if (*c.message == '\0') {
      EXPECT_NO_THROW(bind::check_bare(tree)) << c.text;
    } else {
      auto e = error_of([&] { bind::check_bare(tree); });
      EXPECT_EQ(e.kind(), ErrorKind::Value) << c.text;
      EXPECT_EQ(e.text(), c.message) << c.text;
    }
  }
}

}  // namespace
