// The state forms of the composites at what the drawn arguments of the
// state forms' harness do not reach: periods far longer than any frame,
// for which nothing the size of the period is made.

#include <gtest/gtest.h>

#include <string>

#include "resume_test_util.h"

namespace {

using rtest::DataFrame;

TEST(CompositeForms, PeriodsLongerThanAnyFrame) {
  const std::string p = std::to_string(std::uint64_t{1} << 40);
  const DataFrame f = rtest::frame_of(rtest::bars(60, 5, rtest::Gaps::Leading));
  for (const std::string& text :
       {"ttm_squeeze:" + p, "ttm_squeeze.on:" + p, "kdj.k:" + p, "kdj.j:9," + p + ",3", "crsi:3,2," + p,
        "crsi:" + p + ",2,5", "stoch_momentum:" + p, "stoch_momentum.signal:10,3," + p, "kcw:" + p + "," + p,
        "stoch.k:" + p, "stoch.d:5,3,1," + p + ",1", "stochf.d:5," + p + ",1", "apo:" + p + ",3,1",
        "ppo:3," + p + ",6", "macdext:" + p + ",1,5,3", "macdext.signal:3,0,5,0," + p + ",1",
        "stochrsi.k:" + p + ",5", "stochrsi.d:14,5," + p + ",1"}) {
    rtest::expect_form_continues(f, text, 30);
  }
}

}  // namespace
