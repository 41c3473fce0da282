// One-row values through the indicators' one-step updaters and the inline
// formulas of dema, macdfix and the Keltner middle line.

#include <gtest/gtest.h>

#include "compute/kernels.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/exec_resume/scalar.h"
#include "resume_test_util.h"

namespace {

using namespace rtest;
namespace dir = pelmo::directive;
namespace k = pelmo::compute::kernels;

// Each case runs one step at a row from a given state and checks only whether a value comes back.
// The frame has rows 0 to 79, so row 80 is past the end: dema:10 accepts the same two values at
// row 0 and refuses them there.
TEST(ResumeValue, RowsAndStatesItRefuses) {
  const DataFrame f = frame_of(bars(80, 3, Gaps::None));
  const Vec two{101.0, 99.5}, three{101.0, 99.5, 0.25};
  struct Case {
    const char* text;
    std::size_t row;
    Vec state;
    bool value;
  };
  const Case cases[] = {
      {"macdfix", 0, two, false},  // the line needs a previous row
      {"macdfix", 1, two, true},
      {"macdfix", 5, {1.0}, false},
      {"dema:10", 0, two, true},   // the inline EMA steps need none
      {"dema:10", 0, {1.0}, false},
      {"dema:10", 80, two, false},
      {"keltner:10", 3, {}, false},
      {"macd.signal:12,26,9", 7, two, false},
      {"macd.signal:12,26,9", 7, three, true},
      {"adxr:14", 20, Vec(16, 1.0), false},  // three sums and 14 ADX values
      {"adxr:14", 20, Vec(17, 1.0), true},
      {"obv", 80, two, false},
      // other paths' commands and expressions
      {"ema:10", 5, {1.0}, false},
      {"rsi:14", 5, two, false},
      {"kdj.k:9,3,50", 5, {50.0}, false},
      {"tr", 5, {}, false},
      {"obv+1", 5, two, false},
      {"close", 5, two, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.row) + " with " + std::to_string(c.state.size()));
    EXPECT_EQ(dir::scalar::execute_resume_value(f, *dir::parser::parse(c.text), c.state, c.row).has_value(), c.value);
  }
}

// The state holds two averages, 101.0 and 99.5. For dema the second steps on the new value of the
// first, so e1 must be formed before e2. std::fma rounds once, where a separate multiply and add
// could differ in the last bit.
TEST(ResumeValue, InlineFormulas) {
  const Ohlcv b = bars(40, 3, Gaps::None);
  const DataFrame f = frame_of(b);
  const Vec st{101.0, 99.5};
  const double x = b.c[0];
  const double a = k::ema_alpha(10);
  const double e1 = std::fma(a, x - 101.0, 101.0);
  const double e2 = std::fma(a, e1 - 99.5, 99.5);
  EXPECT_TRUE(same(*dir::scalar::execute_resume_value(f, *dir::parser::parse("dema:10"), st, 0), 2.0 * e1 - e2));
  const double y = b.c[9];
  // The weights are 2/(n+1) for 12 and 26 periods, and both averages step on the close of row 9.
  const double line = std::fma(2.0 / 13.0, y - 101.0, 101.0) - std::fma(2.0 / 27.0, y - 99.5, 99.5);
  EXPECT_TRUE(same(*dir::scalar::execute_resume_value(f, *dir::parser::parse("macdfix"), st, 9), line));
}

TEST(ResumeValue, SubCommandsOutsideTheTable) {
  const DataFrame f = frame_of(bars(60, 3, Gaps::None));
  // Built by hand instead of parsed. Row 10 is inside the frame and macd.signal accepts three
  // values above, so only the sub-command name is left to refuse.
  dir::Command odd{"macd", {std::uint64_t{12}, std::uint64_t{26}, std::uint64_t{9}}, {}, std::string("other")};
  EXPECT_FALSE(dir::scalar::execute_resume_value(f, dir::Node(std::move(odd)), Vec{1, 2, 3}, 10).has_value());
}

}  // namespace
