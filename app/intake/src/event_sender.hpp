#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "pellora/core/runtime.hpp"

namespace pellora::intake_detail {

// Sends the server's "status" events, in the order they were handed over, from a thread of its
// own: turning a status into the event's JSON costs more than the rest of a hook post, and the
// server thread should be free for the next request meanwhile. Any thread may call send and
// flush; the destructor sends what is still queued and joins the thread.
class EventSender {
 public:
  static constexpr std::size_t kMaxQueued = 1024;

  explicit EventSender(std::shared_ptr<AppHandle> app);  // throws std::system_error
  ~EventSender();
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  // Waits while the queue is full, so a page that cannot keep up slows the server instead of
  // filling memory; no event is dropped.
  void send(AppStatus status);
  // Returns once every event handed over before the call has been sent.
  void flush();

 private:
  void run();

  std::shared_ptr<AppHandle> app_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::condition_variable room_;
  std::deque<AppStatus> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pellora::intake_detail
