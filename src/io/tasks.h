#pragma once
// Work split over threads within one call: the CSV reader and writer type
// and format large inputs in pieces. The threads are started and ended
// within the call and touch nothing but the memory their tasks are given.

#include <atomic>
#include <cstddef>
#include <functional>

namespace pelmo::io {

// The threads to split work over: the processors this process may run on,
// at most 16.
std::size_t worker_count();

// Runs task(k) for every k below n on up to `threads` threads, the calling
// one among them, each taking the next task when it ends one. The calling
// thread runs `check` once for every task that ends, whichever thread ran
// it (after a task of its own, or woken while it waits), and every few
// milliseconds while it waits with none ended, until `stop` is set: what
// `check` throws sets `stop` (tasks look at it between blocks) and is raised
// once every thread has ended. Otherwise the first task error,
// in task order, is raised (a task that throws sets `stop` too).
void run_tasks(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& task,
               const std::function<void()>& check, std::atomic<bool>& stop);

}  // namespace pelmo::io
