#pragma once
// The desktop framework the shell is written against: an application builder with plugins,
// managed state, a setup step and three handlers, the running application (window "main", tray,
// resource folder, exit) and page command calls. The real layer is GTK 3 + WebKitGTK
// (make_gtk_framework); the shell's tests use a fake.
//
// Threads: everything here is called on the main thread (the one that called Framework::run),
// except Reply and AppHandle, which any thread may use; they hand their work to the main thread.

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellora/core/result.hpp"
#include "pellora/core/runtime.hpp"
#include "pellora/manifest/manifest.hpp"
#include "pellora/platform/desktop/image.hpp"
#include "pellora/platform/facilities.hpp"

namespace pellora::desktop {

enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class ButtonState : std::uint8_t { Up, Down };

struct TrayEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState button_state = ButtonState::Up;
};

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

class App;

struct TrayBuilder {
  Image icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  bool icon_as_template = false;
  std::function<void(App&, const TrayEvent&)> on_event;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // A minimized window counts as not visible.
  virtual Result<bool> is_visible() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
};

class WindowEvent {
 public:
  enum class Kind : std::uint8_t { CloseRequested, Focused, Unfocused, Resized, Destroyed };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // Only meaningful for CloseRequested: the window stays open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

// The answer to one page call. Any thread; only the first answer counts.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string result_json) = 0;
  virtual void reject(std::string error_text) = 0;
};

struct CommandCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  std::shared_ptr<Reply> reply;
};

// The running application; main thread only (handle() is the thread-safe part).
class App {
 public:
  virtual ~App() = default;
  virtual Window* get_window(std::string_view label) = 0;
  virtual Result<std::filesystem::path> resource_dir() = 0;
  virtual Result<void> add_tray(TrayBuilder tray) = 0;
  // Ends the event loop; Framework::run then returns `code`.
  virtual void exit(int code) = 0;
  // Sends events to the page from any thread.
  virtual std::shared_ptr<AppHandle> handle() = 0;
  // The launch-at-login plugin, when one was registered.
  virtual platform::Autostart* autostart() = 0;
  virtual std::any& managed_state() = 0;
  template <class T>
  T& state() {
    return std::any_cast<T&>(managed_state());
  }
};

using SetupFn = std::function<Result<void>(App&)>;
using WindowEventFn = std::function<void(Window&, WindowEvent&)>;
using MenuEventFn = std::function<void(App&, const std::string& item_id)>;
// Returns false for a name it does not handle; the framework then fails the call with
// "Command {} not found". A handled call is answered exactly once, now or later.
using InvokeFn = std::function<bool(App&, CommandCall&)>;

class Framework {
 public:
  virtual ~Framework() = default;
  virtual void register_autostart(std::shared_ptr<platform::Autostart> plugin) = 0;
  virtual void register_opener(std::shared_ptr<platform::Opener> plugin) = 0;
  virtual void register_process(std::shared_ptr<platform::Process> plugin) = 0;
  virtual void register_updater(std::shared_ptr<platform::Updater> plugin) = 0;
  virtual void manage(std::any state) = 0;
  virtual void setup(SetupFn fn) = 0;
  virtual void on_window_event(WindowEventFn fn) = 0;
  virtual void on_menu_event(MenuEventFn fn) = 0;
  virtual void invoke_handler(InvokeFn fn) = 0;
  // Creates the manifest's windows, calls the setup step, runs the event loop on this thread
  // and returns the status of the exit request. A failing setup step is the fatal fault of
  // setup_failure_text. An error means the app could not be built or run.
  virtual Result<int> run(const manifest::Manifest& manifest) = 0;
};

// "Failed to setup app: error encountered during setup hook: {}".
std::string setup_failure_text(const std::string& error);

// The real layer on GTK 3 and WebKitGTK 4.1. Call once, on the thread that will run the loop.
std::unique_ptr<Framework> make_gtk_framework();

}  // namespace pellora::desktop
