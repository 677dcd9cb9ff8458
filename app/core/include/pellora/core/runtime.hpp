#pragma once
// AppRuntime: the one shared live status of the app.
//
// A cheap copyable handle to one RuntimeInner behind one mutex (the runtime lock). Any thread may
// call any method; each holds the lock only for its own steps, and config.json is written while it
// is held. A thread that ends by a fault while holding the lock poisons it: every later attempt to
// take it is the fatal fault "runtime lock poisoned". Nothing here sends events; callers send the
// "status" event with emit_status after the lock is released.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pellora/core/agent.hpp"
#include "pellora/core/config_file.hpp"
#include "pellora/core/records.hpp"
#include "pellora/core/result.hpp"

namespace pellora {

struct RuntimeInner {
  std::filesystem::path config_path;
  // Start-up could not read the file at config_path: the first save keeps it beside it first.
  bool keep_unreadable_config = false;
  ServiceConfig config;
  std::string message;
  std::string updated_at;
  SerialStatus serial;
  AgentState state = AgentState::Idle;
};

// The application handle through which events reach the page. The desktop layer implements it
// (queueing onto the main thread); tests record. Send failures are the implementation's to ignore.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
};

// Sends the "status" event with the compact AppStatus; never called with the lock held.
void emit_status(AppHandle& app, const AppStatus& status);

struct StateChange {
  AppStatus status;
  bool changed = false;
};

class AppRuntime {
 public:
  explicit AppRuntime(RuntimeInner inner);
  // Start values: idle, the default message of the configured agent, the current time.
  static AppRuntime start(std::filesystem::path config_path, ServiceConfig config);
  static AppRuntime start(std::filesystem::path config_path, LoadedConfig loaded);

  AppStatus snapshot() const;
  AppStatus update_state(const StateUpdate& update);
  StateChange update_state_for_agent(AgentId agent, const StateUpdate& update);
  Result<AppStatus> set_active_agent(AgentId agent);
  Result<AppStatus> set_animation_config(DeviceAnimationConfig config);

  // The narrow entry point through which other subsystems add operations on the same lock:
  // runs `fn(RuntimeInner&)` with the lock held and returns its result.
  template <class F>
  auto with_lock(F&& fn) const -> decltype(fn(std::declval<RuntimeInner&>()));

 private:
  struct Shared;
  class Guard;
  std::shared_ptr<Shared> shared_;
};

// Implementation detail of with_lock, kept here so the template can be inline.
struct AppRuntime::Shared {
  mutable std::mutex mutex;
  bool poisoned = false;
  RuntimeInner inner;
};

class AppRuntime::Guard {
 public:
  explicit Guard(Shared& shared);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  RuntimeInner& inner() { return shared_.inner; }

 private:
  Shared& shared_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

template <class F>
auto AppRuntime::with_lock(F&& fn) const -> decltype(fn(std::declval<RuntimeInner&>())) {
  Guard guard(*shared_);
  return std::forward<F>(fn)(guard.inner());
}

AppStatus snapshot_of(const RuntimeInner& inner);

// Writes inner.config to inner.config_path (write_config), the lock held. When start-up could not
// read the file there, the first save copies it aside (keep_unreadable_config) at the last moment
// before it replaces the file, and refuses with the copy's error when it cannot, so an unreadable
// file is never replaced without its copy; a save refused before that moment (the file may not be
// written) copies nothing and fails with its own error.
Result<void> save_config(RuntimeInner& inner);

}  // namespace pellora
