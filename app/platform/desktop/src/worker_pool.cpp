/*
 * Runs submitted tasks on detached threads that take them from one shared queue in submission
 * order, though with several threads they may finish out of order.
 */
#include "pellora/platform/desktop/worker_pool.hpp"

#include <cstdio>
#include <exception>
#include <thread>

#include "pellora/core/fatal.hpp"

namespace pellora::desktop {

WorkerPool::WorkerPool(std::string name, unsigned threads) : queue_(std::make_shared<Queue>()) {
  for (unsigned i = 0; i < threads; ++i) {
    try {
      // Each thread holds its own reference to the queue, because it is detached and loops
      // forever, so it can outlive the pool.
      std::thread([queue = queue_, name] {
        name_this_thread("pl-pool");
        for (;;) {
          std::function<void()> task;
          {
            std::unique_lock lock(queue->mutex);
            queue->ready.wait(lock, [&] { return !queue->tasks.empty(); });
            task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
          }
          try {
            // Called with the mutex released, so other workers can proceed and a task may itself
            // call submit without deadlock.
            task();
          } catch (const std::exception& e) {
            std::fprintf(stderr, "thread '%s' panicked: %s\n", name.c_str(), e.what());
          } catch (...) {
            std::fprintf(stderr, "thread '%s' panicked\n", name.c_str());
          }
        }
      }).detach();
    } catch (const std::system_error&) {
      throw FatalFault("failed to spawn thread");
    }
  }
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
  }
  // One task needs one worker; if all are busy, the wait predicate finds it later.
  queue_->ready.notify_one();
}

}  // namespace pellora::desktop
