/*
 * Passes statuses from callers to one worker thread through a bounded queue guarded by mutex_.
 * send() waits for room and wakes run(), which takes one status at a time and emits it unlocked.
 * flush() waits until nothing is queued or in hand.
 */
#include "event_sender.hpp"

#include <utility>

#include "pellora/core/fatal.hpp"

namespace pellora::intake_detail {

// thread_ is declared last, so run() starts only once the mutex, conditions and queue exist.
EventSender::EventSender(std::shared_ptr<AppHandle> app)
    : app_(std::move(app)), thread_([this] {
        name_this_thread("pl-http-events");
        run();
      }) {}

EventSender::~EventSender() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void EventSender::send(AppStatus status) {
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(status));
  }
  wake_.notify_one();
}

void EventSender::flush() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the last status may be popped but still being emitted.
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void EventSender::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything sent
    AppStatus status = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    room_.notify_one();
    lock.unlock();
    try {
      emit_status(*app_, status);
    } catch (...) {
      // A failed send is ignored, like every event send.
    }
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace pellora::intake_detail
