#pragma once
// A small fixed pool of threads for blocking work handed off the main thread. Tasks run in any
// order on any worker; the pool's threads are detached and live as long as the process.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pellora::desktop {

class WorkerPool {
 public:
  // Starts `threads` workers (spawning failure is the fatal fault "failed to spawn thread").
  WorkerPool(std::string name, unsigned threads);
  // Any thread. A task that throws ends its worker's task, not the worker.
  void submit(std::function<void()> task);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
  };
  std::shared_ptr<Queue> queue_;
};

}  // namespace pellora::desktop
