// The state forms of the averages and bands at what the drawn arguments of
// the state forms' harness do not reach: periods far longer than any frame,
// for which nothing the size of the period is made before a window fills.

#include <gtest/gtest.h>

#include <string>

#include "directive/exec_resume/forms.h"
#include "directive/parser.h"
#include "resume_test_util.h"

namespace {

namespace dir = pelmo::directive;
using rtest::DataFrame;
using rtest::Vec;

std::optional<dir::exec_resume::Form> form(const dir::Node& tree) {
  const auto view = dir::as_command(tree);
  if (!view) return std::nullopt;
  return dir::exec_resume::form_of(*view);
}

TEST(AverageForms, PeriodsLongerThanAnyFrame) {
  const std::string p = std::to_string(std::uint64_t{1} << 40);
  const DataFrame f = rtest::frame_of(rtest::bars(60, 5, rtest::Gaps::Leading));
  for (const std::string& text :
       {"ma:" + p, "ma:" + p + ",2", "ma:" + p + ",5", "wma:" + p, "trima:" + p, "hma:" + p, "alma:" + p,
        "vwma:" + p, "bbi:1,2,3," + p, "accbands:" + p, "accbands.upper:" + p, "boll.lower:" + p, "bbw:" + p,
        "hv:" + p, "stddev:" + p, "var:" + p, "dpo:" + p, "bias:" + p, "dma:3," + p, "dma.ama:3,4," + p,
        "coppock:" + p, "coppock:3,4," + p, "dkx.ma:" + p}) {
    SCOPED_TRACE(text);
    const auto tree = dir::parser::parse(text);
    const auto fm = form(*tree);
    ASSERT_TRUE(fm.has_value());
    const auto v = dir::as_command(*tree);
    const Vec want = rtest::batch(f, *tree);
    const auto whole = fm->with_state(f, *v);
    EXPECT_TRUE(rtest::same(whole.values, want));
    ASSERT_TRUE(whole.state.has_value());
    const auto head = fm->with_state(f.slice_data(0, 30), *v);
    ASSERT_TRUE(head.state.has_value());
    const auto rest = fm->resume(f, *v, *head.state, 30, 0);
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(rtest::same(rest->values, Vec(want.begin() + 30, want.end())));
    EXPECT_TRUE(rtest::same(rest->state, *whole.state));
  }
}

}  // namespace
