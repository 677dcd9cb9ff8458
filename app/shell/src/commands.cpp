/*
 * Answers the settings page's commands by matching their name, reading the argument, and calling
 * the runtime or a subsystem hook. Results go back through call.reply, as compact JSON or as an
 * error text. The dispatcher's return value only says whether the name was taken: a rejected call
 * still returns true.
 */
#include "pellora/core/json.hpp"
#include "pellora/platform/desktop/acl.hpp"
#include "pellora/shell/shell.hpp"

namespace pellora::shell {
namespace {

using desktop::CommandCall;

// Reads args[key] with the record's reader; on failure answers with the bridge's text.
template <class T>
std::optional<T> read_arg(CommandCall& call, const char* key) {
  // Arguments that are not an object are reported as a missing key, the same as an object without
  // it.
  if (!call.args.is_object() || !call.args.contains(key)) {
    call.reply->reject(
        desktop::invalid_args_text(key, call.name, desktop::missing_key_text(call.name, key)));
    return std::nullopt;
  }
  auto value = from_value<T>(call.args.at(key));
  if (!value) {
    call.reply->reject(desktop::invalid_args_text(key, call.name, value.error().message));
    return std::nullopt;
  }
  return std::move(value.value());
}

template <class T>
void answer(CommandCall& call, const Result<T>& result) {
  if (result) {
    call.reply->resolve(to_compact(result.value()));
  } else {
    call.reply->reject(result.error().message);
  }
}

// A change that succeeded is followed by the "status" event, sent before the call is answered.
void answer_change(desktop::App& app, CommandCall& call, const Result<AppStatus>& result) {
  if (result) emit_status(*app.handle(), result.value());
  answer(call, result);
}

// Takes the reply alone, not the call, because the scan ends on a worker thread after the
// dispatcher has returned.
void answer_list(const std::shared_ptr<desktop::Reply>& reply,
                 const Result<std::vector<UsbDeviceInfo>>& result) {
  if (result) {
    reply->resolve(to_compact(result.value()));
  } else {
    reply->reject(result.error().message);
  }
}

// A folder that cannot be found becomes nullopt, so the hook still runs and decides what to do
// without it.
ResourceFolder resource_folder(desktop::App& app) {
  auto folder = app.resource_dir();
  if (!folder) return std::nullopt;
  return folder.value();
}

}  // namespace

CommandDispatcher::CommandDispatcher(Subsystems subsystems) : subsystems_(std::move(subsystems)) {}

desktop::WorkerPool& CommandDispatcher::pool() {
  // Unlocked, which holds only while commands are dispatched on one thread. Copies of the
  // dispatcher made after this point share the pool; one made before would start its own.
  if (!pool_) pool_ = std::make_shared<desktop::WorkerPool>("usb-scan", 2);
  return *pool_;
}

bool CommandDispatcher::operator()(desktop::App& app, CommandCall& call) {
  const std::string& name = call.name;
  // Needs the runtime that run passes to framework.manage.
  AppRuntime& runtime = app.state<AppRuntime>();
  const Subsystems& s = subsystems_;

  if (name == "get_status") {
    call.reply->resolve(to_compact(runtime.snapshot()));
    return true;
  }
  if (name == "set_active_agent") {
    auto agent = read_arg<AgentId>(call, "agent");
    // When the argument was bad, read_arg has already rejected the call, so nothing more may be
    // sent.
    if (agent) answer_change(app, call, runtime.set_active_agent(*agent));
    return true;
  }
  if (name == "set_manual_state") {
    auto state = read_arg<AgentState>(call, "state");
    if (!state) return true;
    // The default message depends on the active agent as well as the state, so the agent is read
    // before the update is built.
    AgentId active = runtime.snapshot().active_agent;
    StateUpdate update{default_message(active, *state), *state, UpdateKind::Activity};
    answer_change(app, call, Result<AppStatus>(runtime.update_state(update)));
    return true;
  }
  if (name == "save_animation_config") {
    auto config = read_arg<DeviceAnimationConfig>(call, "config");
    if (config) answer_change(app, call, runtime.set_animation_config(std::move(*config)));
    return true;
  }
  if (name == "reset_animation_config") {
    answer_change(app, call, runtime.set_animation_config(DeviceAnimationConfig::defaults()));
    return true;
  }
  // With an empty hook the condition fails and the name falls through to the final return, as an
  // unknown command does.
  if (name == "list_usb_devices" && s.list_usb_devices_for_status) {
    auto scan = s.list_usb_devices_for_status;
    auto reply = call.reply;
    // The job holds its own copies of the runtime, hook and reply, and must not touch app, call or
    // this, which it may outlive. The snapshot is taken when the job runs, not when it is queued.
    pool().submit([runtime, scan, reply] {
      // An exception from the scan is turned into a rejection here, so that the page's call does
      // not stay unanswered.
      try {
        answer_list(reply, scan(runtime.snapshot()));
      } catch (const std::exception& e) {
        reply->reject(std::string("task panicked: ") + e.what());
      } catch (...) {
        reply->reject("task panicked");
      }
    });
    return true;
  }
  if (name == "set_active_device_id" && s.set_active_device_id) {
    auto id = read_arg<std::string>(call, "deviceId");
    // Uses answer, not answer_change: the hook sends its own "status" event, and a second one
    // would repeat it.
    if (id) answer(call, s.set_active_device_id(runtime, *app.handle(), *id));
    return true;
  }
  if (name == "get_runtime_integrations" && s.get_runtime_integrations) {
    call.reply->resolve(to_compact(s.get_runtime_integrations(resource_folder(app))));
    return true;
  }
  if (name == "save_serial_devices_config" && s.set_serial_devices_config) {
    auto config = read_arg<SerialDevicesConfig>(call, "config");
    if (config) answer_change(app, call, s.set_serial_devices_config(runtime, std::move(*config)));
    return true;
  }
  // The reply is untouched here, which leaves the caller free to answer.
  return false;
}

}  // namespace pellora::shell
