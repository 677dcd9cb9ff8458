#pragma once
// The request handlers of the local HTTP interface, apart from the transport, so that each
// request is decided from its method, raw target, a few headers and its body text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "event_sender.hpp"
#include "pellora/core/runtime.hpp"
#include "pellora/intake/device_routes.hpp"

namespace pellora::intake_detail {

// The sorted compact text of a status. The configuration and serial parts are kept from the last
// call: hook posts change only state, message and time, and turning the whole configuration into
// sorted JSON would otherwise be most of a hook post's cost.
class StatusText {
 public:
  std::string sorted(const AppStatus& status);

 private:
  std::optional<ServiceConfig> config_;
  std::string config_text_;
  std::optional<SerialStatus> serial_;
  std::string serial_text_;
};

struct Reply {
  unsigned status = 200;
  std::string body;  // compact JSON
};

// What the transport must do with a request once its header is in.
enum class BodyNeed { None, Read };

// Owned by the server thread; handlers run one at a time.
class Routes {
 public:
  Routes(AppRuntime runtime, EventSender& events, std::shared_ptr<DeviceRoutes> devices);

  // Requests from a foreign host name (DNS rebinding) or from a web page (any Origin) are
  // refused before routing.
  static bool refused(std::string_view host, bool host_present, bool origin_present);

  // Whether the route for this method and target reads the body. Routes that don't are answered
  // by answer_without_body.
  BodyNeed body_need(std::string_view method, std::string_view target) const;
  Reply answer_without_body(std::string_view method, std::string_view target);
  Reply answer_with_body(std::string_view target, const std::string& body);

  static Reply error_reply(unsigned status, std::string_view code);
  static Reply error_reply(unsigned status, std::string_view code, std::string_view message);

 private:
  Reply post_state(const std::string& body);
  Reply post_config(const std::string& body);
  Reply post_serial_devices_config(const std::string& body);
  Reply post_device_config(const std::string& body);
  Reply post_hook(std::string_view target, const std::string& body);

  Reply status_reply(unsigned status, const AppStatus& app_status);

  AppRuntime runtime_;
  EventSender& events_;
  StatusText status_text_;
  std::shared_ptr<DeviceRoutes> devices_;
};

}  // namespace pellora::intake_detail
