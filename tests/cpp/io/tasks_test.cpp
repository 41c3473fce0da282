// Work split over threads: the calling thread's checks.
#include "io/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace pelmo::io;

// The calling thread checks once for every task that ends, those another
// thread ran while the caller was held up in a long one of its own among
// them; a check that throws is raised and is not called again. The caller's
// task lasts until the other thread has run all the others, so the schedule
// is the same on one processor as on several.
TEST(RunTasks, TheCallerChecksAtEveryTaskThatEnds) {
  constexpr std::size_t n = 8;
  struct Stop {};
  const std::thread::id caller = std::this_thread::get_id();
  for (const std::size_t stop_at : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    std::atomic<std::size_t> others{0};
    std::atomic<bool> stop{false};
    std::size_t checks = 0;
    const auto task = [&](std::size_t) {
      if (std::this_thread::get_id() != caller) {
        ++others;
        return;
      }
      while (others.load() < n - 1) std::this_thread::yield();
    };
    const auto check = [&] {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      if (++checks == stop_at) throw Stop{};
    };
    if (stop_at == 0) {
      run_tasks(n, 2, task, check, stop);
      EXPECT_GE(checks, n);
    } else {
      EXPECT_THROW(run_tasks(n, 2, task, check, stop), Stop);
      EXPECT_EQ(checks, stop_at);
      EXPECT_TRUE(stop.load());
    }
  }
}
