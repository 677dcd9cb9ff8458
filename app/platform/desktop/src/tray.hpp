#pragma once
// The tray icon on Linux: a StatusNotifierItem with a dbusmenu on the session bus when a
// StatusNotifierWatcher is there, else a GtkStatusIcon. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "pellora/platform/desktop/framework.hpp"

namespace pellora::desktop {

class Tray {
 public:
  virtual ~Tray() = default;
  // "sni" or "status-icon".
  virtual const char* kind() const = 0;
};

struct TrayCallbacks {
  std::function<void(const TrayEvent&)> on_event;
  std::function<void(const std::string& item_id)> on_menu;
};

Result<std::unique_ptr<Tray>> create_tray(const TrayBuilder& builder, TrayCallbacks callbacks);

}  // namespace pellora::desktop
