#pragma once
// The opener facility on Linux. `open_url` opens an address with the desktop's default handler
// (`xdg-open`, started from an argument vector, never through a shell) when the address is within
// the opener URL scope; `reveal_item_in_dir` asks the file manager over D-Bus
// (org.freedesktop.FileManager1.ShowItems) to show the item and, when no file manager answers,
// opens the item's folder instead.
//
// Thread rule: any thread. The started program is reaped by a detached thread; nothing waits
// for it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellora/core/glob.hpp"
#include "pellora/platform/facilities.hpp"

namespace pellora::platform {

// Glob patterns over the whole address; "*" matches any run of characters, "/" included.
struct OpenerScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The scope granted to the settings page: mailto:*, tel:*, http://*, https://*.
OpenerScope default_opener_scope();

bool url_in_scope(const OpenerScope& scope, std::string_view url);

struct OpenerConfig {
  OpenerScope scope = default_opener_scope();
  std::string program = "xdg-open";  // looked up on PATH
  int dbus_timeout_ms = 5000;
};

std::unique_ptr<Opener> make_xdg_opener(OpenerConfig config = {});

}  // namespace pellora::platform
