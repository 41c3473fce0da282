// The state forms of the bar oscillators and the windows of prices and
// volumes, beyond what the table-wide property test draws: the shapes of
// bars that once broke a live column, periods too large for any frame, and
// saved states that do not fit.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "directive/exec_resume/forms.h"
#include "directive/parser.h"
#include "resume_test_util.h"

namespace {

namespace dir = pelmo::directive;
using rtest::DataFrame;
using rtest::kNaN;
using rtest::Ohlcv;
using rtest::Vec;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Parsed {
  dir::NodePtr tree;
  dir::CommandView view;
  dir::exec_resume::Form form;
};

Parsed parse(const std::string& text) {
  dir::NodePtr tree = dir::parser::parse(text);
  const auto view = dir::as_command(*tree);
  EXPECT_TRUE(view.has_value()) << text;
  const auto form = dir::exec_resume::momentum_form(*view);
  EXPECT_TRUE(form.has_value()) << text;
  return {std::move(tree), *view, *form};
}

// From every row: the state of the rows before it, then the rest over the
// rows its reach keeps (those before cut, as a windowed frame cuts them),
// equals the batch and ends in the batch's state.
void continues_from_any_row(const std::string& text, const DataFrame& f) {
  SCOPED_TRACE(text);
  const Parsed p = parse(text);
  const Vec want = rtest::batch(f, *p.tree);
  const auto whole = p.form.with_state(f, p.view);
  ASSERT_TRUE(rtest::same(whole.values, want));
  ASSERT_TRUE(whole.state.has_value());
  const std::size_t n = f.height();
  for (std::size_t s = 0; s <= n; ++s) {
    SCOPED_TRACE("from row " + std::to_string(s));
    const auto head = p.form.with_state(f.slice_data(0, s), p.view);
    ASSERT_TRUE(head.state.has_value());
    const std::size_t lo = s - std::min(s, p.form.reach);
    const auto r = p.form.resume(f.slice_data(lo, n), p.view, *head.state, s - lo, lo);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(rtest::same(r->values, Vec(want.begin() + static_cast<std::ptrdiff_t>(s), want.end())));
    ASSERT_TRUE(rtest::same(r->state, *whole.state));
  }
}

Ohlcv clean(std::size_t n) { return rtest::bars(n, 73, rtest::Gaps::None); }

struct Shape {
  const char* what;
  std::vector<std::string> texts;
  void (*spoil)(Ohlcv&);
};

TEST(FormsMomentum, ShapesThatOnceBrokeALiveColumn) {
  const Shape shapes[] = {
      // Periods whose least common multiple exceeds the largest: each keeps
      // its own block phase.
      {"clean bars",
       {"ultosc:2,3,5", "ultosc:6,10", "ultosc:30", "ultosc:2,17,9", "ultosc:77,2,1", "ultosc:16,,14",
        "ultosc:3,6,9"},
       [](Ohlcv&) {}},
      {"the first bar lacks only its high", {"ultosc", "ultosc:2,3,5"}, [](Ohlcv& b) { b.h[0] = kNaN; }},
      {"-inf in every field of one bar",
       {"ultosc", "ultosc:3,4,5", "cmf:5", "cci:6", "imi:4"},
       [](Ohlcv& b) { b.o[40] = b.h[40] = b.l[40] = b.c[40] = b.v[40] = -kInf; }},
      {"+inf high", {"cmf:5", "cci:5", "chop:5", "willr:5", "vortex.plus:5"}, [](Ohlcv& b) { b.h[30] = kInf; }},
      {"missing values then values again",
       {"cmf:2", "cmf:21", "cci:9", "imi:9", "wvad:6", "brar.ar:5", "relative_vigor.signal:4"},
       [](Ohlcv& b) {
         b.c[20] = kNaN;
         b.v[60] = kNaN;
       }},
      {"a missing run as long as the window",
       {"willr:14", "aroon.up:14", "aroon.down:14", "aroonosc:14", "rsv:14", "chop:14"},
       [](Ohlcv& b) {
         for (std::size_t i = 50; i < 64; ++i) b.h[i] = b.l[i] = kNaN;
       }},
      {"a missing run longer than the window",
       {"willr:5", "aroon.up:5", "aroon.down:5", "aroonosc:5", "psy:5", "change:5"},
       [](Ohlcv& b) {
         for (std::size_t i = 30; i < 45; ++i) b.h[i] = b.l[i] = b.c[i] = kNaN;
       }},
      {"no-trade bars with unmoved prices and no volume",
       {"vr:6", "emv:4", "cog:5", "iii", "brar.br:3", "vortex.minus:4"},
       [](Ohlcv& b) {
         for (std::size_t i = 0; i < 2; ++i) b.o[i] = b.h[i] = b.l[i] = b.c[i] = 100.0, b.v[i] = kNaN;
         for (std::size_t i = 70; i < 75; ++i) b.o[i] = b.h[i] = b.l[i] = b.c[i] = b.c[69], b.v[i] = kNaN;
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    Ohlcv b = clean(180);
    shape.spoil(b);
    const DataFrame f = rtest::frame_of(b);
    for (const std::string& text : shape.texts) continues_from_any_row(text, f);
  }
}

// A period far beyond the frame: no value, no scratch of the period's size,
// and the continuation agrees.
TEST(FormsMomentum, PeriodsBeyondAnyFrameAllocateNothingOfTheirSize) {
  const std::string big = "1099511627776";  // 2^40
  const std::vector<std::string> texts{
      "cci:" + big,         "imi:" + big,         "willr:" + big,        "ultosc:" + big,
      "ultosc:2,3," + big,  "aroon.up:" + big,    "aroon.down:" + big,   "aroonosc:" + big,
      "psy:" + big,         "cmf:" + big,         "chop:" + big,         "emv:" + big,
      "vortex.plus:" + big, "brar.ar:" + big,     "brar.br:" + big,      "vr:" + big,
      "relative_vigor:" + big, "relative_vigor.signal:" + big, "wvad:" + big, "rsv:" + big,
      "cog:" + big,         "change:" + big,      "mfi:" + big};
  const DataFrame f = rtest::frame_of(clean(40));
  for (const std::string& text : texts) continues_from_any_row(text, f);
}

// A saved state that does not fit is refused, never read past its end nor
// trusted to index rows: every such state gives none or the right number of
// rows (the sanitizers watch the reads).
TEST(FormsMomentum, StatesThatDoNotFitAreRefused) {
  const std::vector<std::string> texts{"cci:5",   "imi:5",       "willr:5",     "ultosc:2,3,5", "aroon.up:5",
                                       "aroonosc:5", "psy:5",    "cmf:5",       "chop:5",       "emv:5",
                                       "vortex.plus:5", "brar.ar:5", "brar.br:5", "vr:5",         "relative_vigor.signal:5",
                                       "wvad:5",  "rsv:5",       "cog:5",       "change:5",     "iii"};
  const double bad[] = {kNaN, -1.0, 0.5, 3.0, 7.0, 1e300, -kInf, kInf, 4.0, 1.0};
  const DataFrame f = rtest::frame_of(clean(30));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Parsed p = parse(text);
    const auto good = p.form.with_state(f.slice_data(0, 20), p.view);
    ASSERT_TRUE(good.state.has_value());
    std::vector<Vec> states{Vec{}, Vec(p.form.layout + 1, 0.0)};
    // Each float of the good state replaced by each bad value in turn.
    for (std::size_t i = 0; i < good.state->size(); ++i)
      for (const double x : bad) {
        Vec s = *good.state;
        s[i] = x;
        states.push_back(s);
      }
    for (const Vec& s : states)
      for (const std::size_t start : {std::size_t{0}, std::size_t{3}, std::size_t{20}, std::size_t{30}}) {
        const auto r = p.form.resume(f, p.view, s, start, 0);
        if (r) {
          EXPECT_EQ(r->values.size(), 30 - start);
        }
      }
  }
}

}  // namespace
