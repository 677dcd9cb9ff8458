/*
 * Keeps the application's runtime state behind one mutex and hands out copies of it as AppStatus.
 * Operations enter through with_lock, change the state in a callback, and take the snapshot either
 * there or in a second locked step. State updates stay in memory, while a new agent or animation
 * config is also saved before the lock is released. An exception that escapes a guarded section
 * poisons the state, and the next guard then ends in fatal.
 */
#include "pellora/core/runtime.hpp"

#include <exception>
#include <optional>

#include "pellora/core/animation.hpp"
#include "pellora/core/config_file.hpp"
#include "pellora/core/fatal.hpp"
#include "pellora/core/json.hpp"
#include "pellora/core/time.hpp"

namespace pellora {

// Notes how many exceptions are in flight at entry. A guard created during unwinding (count 1)
// that leaves normally (still 1) does not poison the state; only a rise, say from 1 to 2, does.
AppRuntime::Guard::Guard(Shared& shared)
    : shared_(shared), lock_(shared.mutex), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (shared_.poisoned) {
    // Released first so that fatal does not run with the mutex held.
    lock_.unlock();
    fatal("runtime lock poisoned");
  }
}

AppRuntime::Guard::~Guard() {
  // Leaving by a fault while holding the lock makes the state untrustworthy for everyone.
  if (std::uncaught_exceptions() > exceptions_at_entry_) shared_.poisoned = true;
}

AppStatus snapshot_of(const RuntimeInner& inner) {
  AppStatus status;
  status.version = 1;
  status.active_agent = inner.config.active_agent;
  status.state = inner.state;
  status.message = inner.message;
  status.updated_at = inner.updated_at;
  status.service_url = std::string(kServiceUrl);
  status.serial = inner.serial;
  status.config = inner.config;
  return status;
}

void emit_status(AppHandle& app, const AppStatus& status) {
  app.emit("status", to_compact(status));
}

AppRuntime::AppRuntime(RuntimeInner inner) : shared_(std::make_shared<Shared>()) {
  shared_->inner = std::move(inner);
}

AppRuntime AppRuntime::start(std::filesystem::path config_path, ServiceConfig config) {
  RuntimeInner inner;
  inner.config_path = std::move(config_path);
  // Has to precede the move of config below, because it still reads active_agent from it.
  inner.message = default_message(config.active_agent, AgentState::Idle);
  inner.config = std::move(config);
  inner.updated_at = now_rfc3339();
  inner.state = AgentState::Idle;
  return AppRuntime(std::move(inner));
}

AppRuntime AppRuntime::start(std::filesystem::path config_path, LoadedConfig loaded) {
  AppRuntime runtime = start(std::move(config_path), std::move(loaded.config));
  // Arms the copy step in save_config, so the first save keeps the unreadable file before
  // replacing it.
  runtime.shared_->inner.keep_unreadable_config = loaded.unreadable.has_value();
  return runtime;
}

Result<void> save_config(RuntimeInner& inner) {
  if (!inner.keep_unreadable_config) return write_config(inner.config_path, inner.config);
  // Copied only once the save has passed the checks it makes first (a file the user may not
  // write, an immutable one, a read-only mount), so a save that cannot succeed leaves no copy,
  // however many starts try it.
  std::optional<Error> not_kept;
  auto written = write_config(inner.config_path, inner.config, [&] {
    auto kept = keep_unreadable_config(inner.config_path);
    if (!kept) {
      not_kept = kept.error();
      return false;
    }
    // Cleared as soon as the copy exists, so later saves take the plain path above and do not copy
    // again.
    inner.keep_unreadable_config = false;
    return true;
  });
  // Tested before written, so the caller gets the reason the copy failed rather than the error of
  // the save it stopped.
  if (not_kept) return *not_kept;
  if (!written) return written.error();
  return {};
}

namespace {

void apply_update(RuntimeInner& inner, const StateUpdate& update) {
  // A blocked update changes nothing, not even updated_at.
  if (codex_guard_blocks(inner.config.active_agent, inner.state, update)) return;
  inner.state = update.state;
  inner.message = update.message;
  inner.updated_at = now_rfc3339();
}

}  // namespace

AppStatus AppRuntime::snapshot() const {
  return with_lock([](RuntimeInner& inner) { return snapshot_of(inner); });
}

AppStatus AppRuntime::update_state(const StateUpdate& update) {
  with_lock([&](RuntimeInner& inner) { apply_update(inner, update); });
  return snapshot();
}

// The match, the update and the snapshot share one locked section, so the active agent cannot
// change between them. The flag reports the match alone: an update dropped by the guard still
// gives true.
StateChange AppRuntime::update_state_for_agent(AgentId agent, const StateUpdate& update) {
  return with_lock([&](RuntimeInner& inner) {
    const bool matches = inner.config.active_agent == agent;
    if (matches) apply_update(inner, update);
    return StateChange{snapshot_of(inner), matches};
  });
}

Result<AppStatus> AppRuntime::set_active_agent(AgentId agent) {
  auto written = with_lock([&](RuntimeInner& inner) {
    inner.config.active_agent = agent;
    inner.state = AgentState::Idle;
    inner.message = default_message(agent, AgentState::Idle);
    inner.updated_at = now_rfc3339();
    return save_config(inner);
  });
  if (!written) return written.error();
  return snapshot();
}

Result<AppStatus> AppRuntime::set_animation_config(DeviceAnimationConfig config) {
  // Checked before locking, so a rejected config touches neither the state nor the file.
  if (auto valid = validate_animation_config(config); !valid) return valid.error();
  auto written = with_lock([&](RuntimeInner& inner) {
    inner.config.device_animation_config = std::move(config);
    return save_config(inner);
  });
  if (!written) return written.error();
  return snapshot();
}

}  // namespace pellora
