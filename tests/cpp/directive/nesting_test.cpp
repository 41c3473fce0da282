// Texts nested as deep as the parser allows, in every kind of nesting the
// grammar has, run on the main thread through every walk of a tree: parse,
// bind, warm-up, canonical text, evaluation, the first read with its state,
// the continuation over appended rows and the compiled live plan. Under the
// sanitizers, whose frames are several times larger, this is what shows that
// the nesting bound fits the stack. One level more is a syntax error.
#include <gtest/gtest.h>

#include <string>

#include "directive/bind.h"
#include "directive/exec.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/exec_resume/live_plan.h"
#include "directive/exec_resume/resume.h"
#include "directive/lookback.h"
#include "directive/parser.h"
#include "directive/stringify.h"
#include "exec_test_util.h"

using namespace pelmo;
using namespace pelmo::directive;
using core::Column;
using core::DataFrame;
using etest::error_of;

namespace {

std::string rep(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `prefix` n - 1 times around the close, closed by as many parentheses.
std::string nest(const std::string& prefix, std::size_t n) {
  return rep(prefix, n - 1) + "close" + rep(")", n - 1);
}

// A command over a negated sum, again and again, then negations up to
// height n.
std::string mixed(std::size_t n) {
  std::string t = "close";
  std::size_t h = 1;
  for (; h + 3 <= n; h += 3) t = "rsi:3@(-(" + t + "+1))";
  for (; h < n; ++h) t = "-" + t;
  return t;
}

// Each kind of nesting: its text of height (or parser nesting) n.
struct Kind {
  const char* what;
  std::string (*text)(std::size_t n);
};

const Kind kKinds[] = {
    {"@ inputs", [](std::size_t n) { return nest("rsi:3@(", n); }},
    {"@ inputs of three inputs", [](std::size_t n) { return nest("cci:3@(", n); }},
    {"@ inputs of a cycle line", [](std::size_t n) { return nest("ht_sine@(", n); }},
    {"@ inputs of a stateless command", [](std::size_t n) { return nest("mom:1@(", n); }},
    {"parentheses", [](std::size_t n) { return rep("(", n) + "close" + rep(")", n); }},
    {"negations", [](std::size_t n) { return rep("- ", n - 1) + "close"; }},
    {"nots", [](std::size_t n) { return rep("~", n - 1) + "close"; }},
    {"operator chain", [](std::size_t n) { return "close" + rep("-close", n - 1); }},
    {"right-nested operators", [](std::size_t n) { return nest("close/(", n); }},
    {"crossing chain", [](std::size_t n) { return "close" + rep("><open", n - 1); }},
    {"right-nested crossings", [](std::size_t n) { return nest("close//(", n); }},
    {"commands over expressions", mixed},
};

TEST(Nesting, DeepestTextsRunThroughEveryWalk) {
  const DataFrame frame = etest::ohlcv(41);
  const DataFrame head = frame.slice_data(0, 40);
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.what);
    const std::string text = k.text(kMaxDepth);

    SyntaxNode cst = parser::parse_cst(text);
    bind::check_form(cst);
    const std::string written = stringify::stringify(cst);
    NodePtr tree = parser::parse(text);
    bind::check_bare(*tree);
    lookback::lookback(*tree);
    const std::string name = stringify::stringify(*tree);
    EXPECT_EQ(stringify::stringify(*parser::parse(name)), name);
    EXPECT_EQ(stringify::stringify(parser::parse_cst(written)), written);

    const Column all = exec::execute(frame, *tree);
    const Column first = exec::execute(head, *tree);
    auto once = initial_state::execute_with_state(head, *tree);
    const auto state = once ? once->state : initial_state::initial_state(head, *tree);
    if (state) {
      if (auto r = resume::execute_resume(frame, *tree, *state, 40, 0); r && all.dtype() == core::DType::F64) {
        EXPECT_TRUE(etest::same_bits(etest::f64_of(r->values), etest::f64_of(all).subspan(40)));
      }
    }
    DataFrame cached = head.clone();
    cached.set_column(name, first.clone());
    live::Plan::compile(cached, name, state);
  }
}

TEST(Nesting, OneLevelMoreIsASyntaxError) {
  const std::string msg = "directive nested too deeply (limit " + std::to_string(kMaxDepth) + ")";
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.what);
    const std::string text = k.text(kMaxDepth + 1);
    auto e = error_of([&] { parser::parse_cst(text); });
    EXPECT_EQ(e.first, ErrorKind::Syntax);
    EXPECT_EQ(e.second.substr(0, msg.size()), msg);
  }
}

}  // namespace
