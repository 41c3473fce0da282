// The state forms of the averages and bands at what the drawn arguments of
// the state forms' harness do not reach: periods far longer than any frame,
// for which nothing the size of the period is made before a window fills.

#include <gtest/gtest.h>

#include <string>

#include "resume_test_util.h"

namespace {

using rtest::DataFrame;

TEST(AverageForms, PeriodsLongerThanAnyFrame) {
  const std::string p = std::to_string(std::uint64_t{1} << 40);
  const DataFrame f = rtest::frame_of(rtest::bars(60, 5, rtest::Gaps::Leading));
  for (const std::string& text :
       {"ma:" + p, "ma:" + p + ",2", "ma:" + p + ",5", "wma:" + p, "trima:" + p, "hma:" + p, "alma:" + p,
        "vwma:" + p, "bbi:1,2,3," + p, "accbands:" + p, "accbands.upper:" + p, "boll.lower:" + p, "bbw:" + p,
        "hv:" + p, "stddev:" + p, "var:" + p, "dpo:" + p, "bias:" + p, "dma:3," + p, "dma.ama:3,4," + p,
        "coppock:" + p, "coppock:3,4," + p, "dkx.ma:" + p}) {
    rtest::expect_form_continues(f, text, 30);
  }
}

}  // namespace
