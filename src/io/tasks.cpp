#include "io/tasks.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace pelmo::io {

std::size_t worker_count() {
  std::size_t n = std::thread::hardware_concurrency();
#ifdef __linux__
  // The processors this process may run on (taskset, cgroup cpusets).
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
#endif
  return std::clamp<std::size_t>(n, 1, 16);
}

void run_tasks(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& task,
               const std::function<void()>& check, std::atomic<bool>& stop) {
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors(n);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;  // threads besides the calling one
  std::size_t ended = 0;    // tasks ended, on any thread
  std::size_t checked = 0;  // of those, the ones the calling thread has checked after
  // Once stopped (by a check that threw, too), the work only winds down:
  // nothing is left to interrupt.
  const auto check_once = [&] {
    if (check && !stop.load()) check();
  };
  // The calling thread checks once for every task ended since it last
  // looked, so the checks a read makes do not hang on which thread ran what.
  const auto check_ended = [&] {
    std::size_t now;
    {
      std::lock_guard<std::mutex> lock(mu);
      now = ended;
    }
    for (; checked < now; ++checked) check_once();
  };
  const auto work = [&](bool main) {
    for (std::size_t k; !stop.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < n;) {
      try {
        task(k);
      } catch (...) {
        errors[k] = std::current_exception();
        stop.store(true);  // an interrupt or a failure: the other tasks end early
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        ++ended;
      }
      if (main)
        check_ended();
      else
        cv.notify_one();
    }
  };
  std::vector<std::thread> pool;
  const auto end_all = [&] {
    stop.store(true);
    for (auto& t : pool) t.join();
  };
  try {
    for (std::size_t t = 1; t < std::min(threads, n); ++t) {
      {
        std::lock_guard<std::mutex> lock(mu);
        ++running;
      }
      pool.emplace_back([&] {
        work(false);
        std::lock_guard<std::mutex> lock(mu);
        --running;
        cv.notify_one();
      });
    }
    work(true);
    std::unique_lock<std::mutex> lock(mu);
    while (running != 0 || checked < ended) {
      // Woken when a task ends; every few milliseconds otherwise, to check
      // while a long task runs on.
      if (checked == ended) cv.wait_for(lock, std::chrono::milliseconds(10));
      const bool idle = checked == ended && running != 0;
      lock.unlock();
      if (idle) check_once();
      check_ended();
      lock.lock();
    }
  } catch (...) {
    end_all();
    throw;
  }
  for (auto& t : pool) t.join();
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace pelmo::io
