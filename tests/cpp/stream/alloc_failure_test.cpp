// A refresh that runs out of memory part way leaves each record either
// brought up to date or as it was: never a state that has moved past the
// rows its column holds. This executable's global operator new can be told
// to fail from the n-th allocation on (failing_allocations.h).
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "../directive/resume_test_util.h"
#include "../failing_allocations.h"
#include "stream/refresh.h"

namespace {

using namespace rtest;

using pelmo::core::ComputedMeta;
using pelmo::stream::materialize_refresh;
using pelmo::stream::refresh_computed;

Vec values_of(const Column& c) {
  Vec out(c.len());
  for (std::size_t i = 0; i < c.len(); ++i) out[i] = c.get_f64(i);
  return out;
}

// Each allocation of a live bar's refresh, in turn, is the first to fail,
// while a reader holds the column (so its new row must be copied out of the
// shared buffer). After the failure a record still stale is as it was, and
// the next refresh gives a fresh frame's values and state. The texts: a
// window over a large state, stepped in place; a tree of small states;
// marks; an expression the engine continues (its state copied for the
// record); and %D averages of type 2 whose windows fill at one of these
// bars, where the step that first reads a whole window takes a buffer,
// after the %K before it has stepped in place (large states, then small).
TEST(AllocationFailure, RefreshLeavesTheRecordWholeOrAsItWas) {
  const DataFrame all = frame_of(bars(140, 5, Gaps::None));
  std::vector<std::string> texts = {"stochrsi.k:14,90", "ema:5 + rsi:14", "stochrsi.k:14,90 > 50",
                                    "ema:5 + wma:121@(close*2)"};
  for (int p = 100; p <= 104; ++p) texts.push_back("stochrsi.d:14,5," + std::to_string(p) + ",2");
  for (int r = 68; r <= 73; ++r) texts.push_back("stochrsi.d:" + std::to_string(r) + ",5,45,2");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    bool succeeded = false;
    for (long n = 0; n < 200 && !succeeded; ++n) {
      DataFrame f = all.slice_data(0, 120);
      const std::string name = materialize_refresh(f, false, text).name;
      f.append(all.slice_data(120, 121));
      refresh_computed(f, false);  // the plan made, its buffers warm
      f.append(all.slice_data(121, 122));
      const Column held = f.column(name).clone();
      const Vec seen = values_of(held);
      const ComputedMeta before = f.computed().at(name);
      try {
        failing_after(n, [&] { refresh_computed(f, false); });
        succeeded = true;
      } catch (const std::bad_alloc&) {
        // Still stale: its state as it was (one brought up to date is
        // checked below with the rest).
        const ComputedMeta& meta = f.computed().at(name);
        if (meta.rows_covered == before.rows_covered) {
          ASSERT_EQ(meta.resume_state.has_value(), before.resume_state.has_value());
          if (meta.resume_state) {
            ASSERT_TRUE(same(*meta.resume_state, *before.resume_state)) << "failing from allocation " << n;
          }
        }
        refresh_computed(f, false);
      }
      DataFrame fresh = all.slice_data(0, 122);
      materialize_refresh(fresh, false, text);
      ASSERT_TRUE(same(values_of(f.column(name)), values_of(fresh.column(name)))) << "failing from allocation " << n;
      const auto& st = f.computed().at(name).resume_state;
      ASSERT_TRUE(st.has_value());
      ASSERT_TRUE(same(*st, *fresh.computed().at(name).resume_state)) << "failing from allocation " << n;
      // The reader's column is untouched.
      ASSERT_TRUE(same(values_of(held), seen)) << "failing from allocation " << n;
    }
    EXPECT_TRUE(succeeded);
  }
}

}  // namespace
