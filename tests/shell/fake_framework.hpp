/*
 * Registrations and installed callbacks are stored on FakeFramework and written to one ordered
 * log, which the window it creates also appends to, so a test can check order across both. run()
 * makes the window, calls the setup function, then hands control to the test's `loop` and finally
 * returns the exit code. The helpers pass user and page actions straight into the stored callbacks
 * on the calling thread, so a callback has to be installed before its helper is used. Replies and
 * emitted events are recorded under a lock; the log and the framework's other plain fields have
 * none.
 */
#pragma once
// A desktop framework without a toolkit: records what the shell asks of it, and lets a test act
// as the user (tray clicks, menu items, close requests, page calls) inside run().

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pellora/core/fatal.hpp"
#include "pellora/platform/desktop/framework.hpp"
#include "pellora/testing/slowdown.hpp"

namespace pellora::testing {

class FakeWindow : public desktop::Window {
 public:
  explicit FakeWindow(std::vector<std::string>& log) : log_(log) {}
  const std::string& label() const override { return label_; }
  Result<bool> is_visible() override {
    if (fail_is_visible) return make_error("cannot ask");
    // A minimized window counts as not visible, so show() alone does not make this true;
    // unminimize() is needed too.
    return visible && !minimized;
  }
  Result<void> show() override {
    return step("show", [&] { visible = true; });
  }
  Result<void> hide() override {
    return step("hide", [&] { visible = false; });
  }
  Result<void> unminimize() override {
    return step("unminimize", [&] { minimized = false; });
  }
  Result<void> set_focus() override {
    return step("focus", [&] { focused = true; });
  }

  bool visible = true;
  bool minimized = false;
  // hide() leaves this set, so clear it before checking for a later focus.
  bool focused = false;
  bool fail_is_visible = false;
  bool fail_ops = false;

 private:
  template <class F>
  Result<void> step(const char* what, F f) {
    // Logged before the failure check: a failed operation still appears in the log but leaves the
    // window's state unchanged.
    log_.push_back(std::string("window.") + what);
    if (fail_ops) return make_error(std::string(what) + " failed");
    f();
    return {};
  }
  std::string label_ = "main";
  // Borrowed from the framework, so the log must outlive the window.
  std::vector<std::string>& log_;
};

class RecordingHandle : public AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  // Public so that a test can hold it while reading `events`, which emit() may be growing on
  // another thread.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// One answer to a page call; wait() bounds the wait.
class RecordingReply : public desktop::Reply {
 public:
  void resolve(std::string json) override { set(true, std::move(json)); }
  void reject(std::string text) override { set(false, std::move(text)); }
  bool wait(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // The predicate also covers an answer that came before the wait began; false means the scaled
    // bound ran out.
    return cv_.wait_for(lock, scaled(bound), [&] { return answers_ > 0; });
  }
  bool answered() {
    std::lock_guard lock(mutex_);
    return answers_ > 0;
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // Read `ok` and `value` only after wait() or answered() has returned true; no later answer
  // changes them.
  bool ok = false;
  std::string value;

 private:
  void set(bool is_ok, std::string v) {
    std::lock_guard lock(mutex_);
    // The first answer wins, but every one is counted: resolve("1") followed by reject("x") leaves
    // ok true, value "1" and answers() at 2.
    if (answers_++ == 0) {
      ok = is_ok;
      value = std::move(v);
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int answers_ = 0;
};

class FakeAutostart : public platform::Autostart {
 public:
  Result<bool> is_enabled() override {
    if (fail_query) return make_error("query failed");
    return enabled;
  }
  Result<void> enable() override {
    ++enables;
    enabled = true;
    return {};
  }
  Result<void> disable() override {
    ++disables;
    enabled = false;
    return {};
  }
  bool enabled = false;
  bool fail_query = false;
  // Counts calls, not changes: enabling twice gives 2 while `enabled` simply stays true.
  int enables = 0;
  int disables = 0;
};

class FakeFramework : public desktop::Framework, public desktop::App {
 public:
  // Framework
  void register_autostart(std::shared_ptr<platform::Autostart> p) override {
    log.push_back("plugin.autostart");
    autostart_ = p;
  }
  void register_opener(std::shared_ptr<platform::Opener>) override {
    log.push_back("plugin.opener");
  }
  void register_process(std::shared_ptr<platform::Process>) override {
    log.push_back("plugin.process");
  }
  void register_updater(std::shared_ptr<platform::Updater>) override {
    log.push_back("plugin.updater");
  }
  void manage(std::any state) override {
    log.push_back("manage");
    state_ = std::move(state);
  }
  void setup(desktop::SetupFn fn) override {
    log.push_back("install.setup");
    setup_ = std::move(fn);
  }
  void on_window_event(desktop::WindowEventFn fn) override {
    log.push_back("install.window");
    window_event = std::move(fn);
  }
  void on_menu_event(desktop::MenuEventFn fn) override {
    log.push_back("install.menu");
    menu_event = std::move(fn);
  }
  void invoke_handler(desktop::InvokeFn fn) override {
    log.push_back("install.invoke");
    invoke = std::move(fn);
  }
  Result<int> run(const manifest::Manifest& m) override {
    log.push_back("run");
    // A copy: the manifest is gone once run returns.
    window_titles.clear();
    for (const auto& w : m.windows) window_titles.push_back(w.title);
    // Made before setup runs so that setup can already look it up; a second run() replaces it, and
    // pointers to the earlier window dangle.
    window = std::make_unique<FakeWindow>(log);
    window->focused = false;
    if (setup_) {
      auto done = setup_(*this);
      // A failed setup leaves run() by exception, so `loop` is never entered.
      if (!done) throw FatalFault(desktop::setup_failure_text(done.error().message));
    }
    if (loop) loop(*this);
    return exit_code.value_or(0);
  }

  // App
  desktop::Window* get_window(std::string_view label) override {
    // `window_gone` only hides the window from lookup; the object stays, and close_request() still
    // works on it.
    return label == "main" && window && !window_gone ? window.get() : nullptr;
  }
  Result<std::filesystem::path> resource_dir() override {
    if (!resources) return make_error("no resource folder");
    return *resources;
  }
  Result<void> add_tray(desktop::TrayBuilder t) override {
    log.push_back("tray");
    tray = std::move(t);
    return {};
  }
  void exit(int code) override {
    log.push_back("exit." + std::to_string(code));
    // Only records the code: `loop` carries on until it returns by itself, and the last code given
    // wins.
    exit_code = code;
  }
  std::shared_ptr<AppHandle> handle() override { return handle_; }
  platform::Autostart* autostart() override { return autostart_.get(); }
  std::any& managed_state() override { return state_; }

  // Acting as the user and the page.
  void tray_event(desktop::TrayEvent::Kind kind, desktop::MouseButton button,
                  desktop::ButtonState state) {
    // Needs an earlier add_tray(), since `tray` is empty until then.
    tray->on_event(*this, desktop::TrayEvent{kind, button, state});
  }
  void left_click() {
    // Press and release both reach the handler, so one that ignores the button state would act
    // twice per click.
    tray_event(desktop::TrayEvent::Kind::Click, desktop::MouseButton::Left,
               desktop::ButtonState::Down);
    tray_event(desktop::TrayEvent::Kind::Click, desktop::MouseButton::Left,
               desktop::ButtonState::Up);
  }
  bool close_request() {
    desktop::WindowEvent e(desktop::WindowEvent::Kind::CloseRequested);
    window_event(*window, e);
    // Reports the handler's decision only; nothing here closes or hides the window.
    return e.close_prevented();
  }
  std::shared_ptr<RecordingReply> call(const std::string& name,
                                       nlohmann::json args = nlohmann::json::object(),
                                       bool* handled = nullptr) {
    auto reply = std::make_shared<RecordingReply>();
    desktop::CommandCall c{name, std::move(args), reply};
    bool h = invoke(*this, c);
    if (handled) *handled = h;
    // The reply may still be unanswered here; call wait() on it before reading the result.
    return reply;
  }

  std::vector<std::string> log;
  std::optional<std::filesystem::path> resources;
  std::optional<desktop::TrayBuilder> tray;
  std::unique_ptr<FakeWindow> window;
  bool window_gone = false;
  std::optional<int> exit_code;
  std::vector<std::string> window_titles;  // of the manifest that run was given
  desktop::WindowEventFn window_event;
  desktop::MenuEventFn menu_event;
  desktop::InvokeFn invoke;
  std::function<void(FakeFramework&)> loop;
  std::shared_ptr<RecordingHandle> handle_ = std::make_shared<RecordingHandle>();

 private:
  std::shared_ptr<platform::Autostart> autostart_;
  std::any state_;
  desktop::SetupFn setup_;
};

}  // namespace pellora::testing
