// The desktop framework on GTK 3 and WebKitGTK 4.1.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pellora/core/fatal.hpp"
#include "pellora/core/install_prefix.hpp"
#include "pellora/platform/desktop/bridge.hpp"
#include "pellora/platform/desktop/serving.hpp"
#include "pellora/platform/desktop/web_setup.hpp"
#include "pellora/platform/desktop/worker_pool.hpp"
#include "tray.hpp"

namespace pellora::desktop {

namespace {

// Tasks from any thread, run on the GTK main thread in the order they were posted.
class MainQueue {
 public:
  // The idle source holds a raw pointer to this queue, so it must go before the queue does.
  ~MainQueue() {
    std::lock_guard lock(mutex_);
    if (source_) g_source_remove(source_);
  }

  // One idle source drains the whole queue: three posts in a row cost one wake-up, because only
  // the first finds source_ at 0. A task posted while a batch runs gets a new source and runs in a
  // later batch.
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // The default priority ranks above GTK's redraws and ordinary idle work, so posted tasks are
    // not held back by them.
    if (!source_) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
  }

  // Main thread: a fault in a task is kept and rethrown by run() once the loop has stopped.
  std::function<void(std::exception_ptr)> on_fault;

 private:
  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<MainQueue*>(self_ptr);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      // The batch is swapped out and the lock released before any task runs, since a task may post
      // again and the mutex is not recursive. Setting source_ to 0 matches the G_SOURCE_REMOVE
      // below, which ends this source.
      batch.swap(self->tasks_);
      self->source_ = 0;
    }
    for (auto& task : batch) {
      try {
        task();
      } catch (...) {
        // An exception must not unwind through GLib's C frames. The tasks left in the batch still
        // run after a fault.
        if (self->on_fault) self->on_fault(std::current_exception());
      }
    }
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  guint source_ = 0;  // the pending idle source, removed with the queue
};

// Events reach the page as the answers to one message that the page keeps waiting: the app
// answers it with what is due, and the page sends the next one once it has run that, which is
// when the deliveries count as done. An answer is one string and keeps nothing behind, unlike a
// function called with an arguments dictionary, whose parsing leaks on every call in WebKitGTK
// releases without WebKit's fix of August 2025 (Debian 12's 2.50 among them).
//
// The string goes as the reply's error text, which WebKit carries as plain text. A reply value is
// a JavaScript value, and WebKit reads one only in its own context, which it makes for a while
// and replaces after some idle seconds: a value from any other context (one of the app's own, or
// the waiting message's once WebKit has let it go) corrupts JavaScriptCore's heap. The app holds
// no JavaScript value or context at all. Main thread.
class EventChannel {
 public:
  EventChannel() = default;
  // The channel owns counted references to the reply and its context; a copy would release them
  // twice.
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;
  ~EventChannel() { release_reply(); }

  // Queues one event and sends it at once if a page message is waiting; otherwise it goes out with
  // the next answer. done runs when the page has reported back or has been replaced, not when the
  // text is sent.
  void deliver(std::uint64_t callback_id, const std::string& event_json,
               std::function<void()> done) {
    due_.push_back({"[" + std::to_string(callback_id) + "," + event_json + "]", std::move(done)});
    flush();
  }

  // The page's waiting message: everything answered before has been run.
  void waiting(WebKitScriptMessageReply* reply) {
    // The page keeps one waiting; a page that sends more gets the older refused, never answered
    // empty, which would only make it ask again at once.
    if (reply_) {
      webkit_script_message_reply_return_error_message(reply_, "superseded");
      release_reply();
    }
    reply_ = webkit_script_message_reply_ref(reply);
    finish(std::exchange(answered_, {}));
    flush();
  }

  // A new page: what the old one was told or was due will never run there.
  void reset_page() {
    // The reply is released first, so a callback that delivers again finds no message to answer
    // on. Both lists are finished instead of dropped, so that the callers waiting on them see
    // their deliveries end.
    release_reply();
    finish(std::exchange(answered_, {}));
    finish(std::exchange(due_, {}));
  }

 private:
  struct Delivery {
    std::string call_json;  // [callback id, event]
    std::function<void()> done;
  };

  void flush() {
    if (!reply_ || due_.empty()) return;
    std::string text = "[";
    for (const auto& d : due_) {
      if (text.size() > 1) text += ",";
      text += d.call_json;
    }
    text += "]";
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
    release_reply();
    for (auto& d : due_) answered_.push_back({{}, std::move(d.done)});
    due_.clear();
  }

  // The callbacks may deliver again, so they run on lists already taken out.
  static void finish(std::vector<Delivery> deliveries) {
    for (auto& d : deliveries) {
      if (d.done) d.done();
    }
  }

  void release_reply() {
    if (reply_) webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }

  WebKitScriptMessageReply* reply_ = nullptr;
  std::vector<Delivery> due_;
  std::vector<Delivery> answered_;
};

class GtkApp;

class GtkWindowImpl : public Window {
 public:
  GtkWindowImpl(GtkApp& app, const manifest::WindowConfig& config);
  ~GtkWindowImpl() override;

  const std::string& label() const override { return label_; }
  Result<bool> is_visible() override {
    if (!window_) return make_error("window destroyed");
    // GTK still calls an iconified window visible, so the flag that on_state keeps is needed to
    // count it as hidden.
    return gtk_widget_get_visible(GTK_WIDGET(window_)) && !iconified_;
  }
  Result<void> show() override {
    if (!window_) return make_error("window destroyed");
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  }
  Result<void> hide() override {
    if (!window_) return make_error("window destroyed");
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  Result<void> unminimize() override {
    if (!window_) return make_error("window destroyed");
    // This is a request to the window manager; iconified_ changes when on_state hears of the new
    // state.
    gtk_window_deiconify(window_);
    return {};
  }
  Result<void> set_focus() override {
    if (!window_) return make_error("window destroyed");
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    return {};
  }

  BridgeCore& bridge() { return *bridge_; }
  EventChannel& events() { return events_; }
  GtkWindow* gtk_window() { return window_; }
  WebKitWebView* web_view() { return view_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_events_wanted(WebKitUserContentManager*, JSCValue*,
                                   WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  void reload_page();
  // The window only ever shows its own page, so loading it again serves both a dead web process
  // and a load that was cancelled before it committed.
  void load_page() { webkit_web_view_load_uri(view_, page_url_.c_str()); }
  static gboolean restore_page(gpointer self);

  GtkApp& app_;
  std::string page_url_;
  // Set at the first commit and never cleared: from then on a refused file drop has no pending
  // first load to cancel.
  bool page_committed_ = false;
  // The pending idle source, 0 when there is none. The destructor must remove it because it
  // carries a pointer to this window.
  guint restore_source_ = 0;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool iconified_ = false;
  EventChannel events_;
  std::shared_ptr<BridgeCore> bridge_;
  // When the page was last reloaded after its web process ended, and a reload put off for later.
  std::deque<std::chrono::steady_clock::time_point> reloads_;
  guint reload_source_ = 0;
};

// The emitter given to code that may run on other threads or outlive a window. It holds the
// bridges weakly, so emitting after a window has closed just skips that bridge.
class GtkAppHandle : public AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload_json) override {
    // Held across all the emits, which works because a bridge's emit queues a task and does not
    // call back into this handle.
    std::lock_guard lock(mutex_);
    for (auto& weak : bridges_) {
      if (auto bridge = weak.lock()) bridge->emit(event, payload_json);
    }
  }
  void add(std::weak_ptr<BridgeCore> bridge) {
    std::lock_guard lock(mutex_);
    bridges_.push_back(std::move(bridge));
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<BridgeCore>> bridges_;
};

// Both faces of the app in one object: the Framework calls fill the fields, then run() passes the
// same object to the app's callbacks as App. A bridge copies plugins_ when its window is made, so
// plugins have to be registered before run().
class GtkApp : public Framework, public App {
 public:
  // Two workers serve the blocking tasks of all windows; a third task waits until one of them is
  // free.
  GtkApp() : handle_(std::make_shared<GtkAppHandle>()), pool_("desktop-blocking", 2) {
    queue_.on_fault = [this](std::exception_ptr fault) { fail(fault); };
  }
  ~GtkApp() override {
    // The windows' views were made with context_, so the windows are torn down before the context
    // is released.
    trays_.clear();
    windows_.clear();
    if (context_) g_object_unref(context_);
  }

  // Framework
  void register_autostart(std::shared_ptr<platform::Autostart> p) override {
    plugins_.autostart = p;
  }
  void register_opener(std::shared_ptr<platform::Opener> p) override { plugins_.opener = p; }
  void register_process(std::shared_ptr<platform::Process> p) override { plugins_.process = p; }
  void register_updater(std::shared_ptr<platform::Updater> p) override { plugins_.updater = p; }
  void manage(std::any state) override { state_ = std::move(state); }
  void setup(SetupFn fn) override { setup_ = std::move(fn); }
  void on_window_event(WindowEventFn fn) override { window_event_ = std::move(fn); }
  void on_menu_event(MenuEventFn fn) override { menu_event_ = std::move(fn); }
  void invoke_handler(InvokeFn fn) override { invoke_ = std::move(fn); }
  Result<int> run(const manifest::Manifest& manifest) override;

  // App
  Window* get_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  Result<std::filesystem::path> resource_dir() override;
  Result<void> add_tray(TrayBuilder tray) override;
  // Returns to its caller: the code is kept, and run() hands it back once the main loop has
  // stopped.
  void exit(int code) override {
    exit_code_ = code;
    gtk_main_quit();
  }
  std::shared_ptr<AppHandle> handle() override { return handle_; }
  platform::Autostart* autostart() override { return plugins_.autostart.get(); }
  std::any& managed_state() override { return state_; }
  std::string last_tray_kind() const { return trays_.empty() ? "" : trays_.back()->kind(); }

  // For the windows.
  const manifest::Manifest& manifest() const { return *manifest_; }
  WebKitWebContext* context() { return context_; }
  std::shared_ptr<BridgeCore> make_bridge(GtkWindowImpl& window);
  void window_event(Window& window, WindowEvent& event) {
    guarded([&] {
      if (window_event_) window_event_(window, event);
    });
  }
  void window_destroyed(const std::string& label) {
    // Erasing deletes the window object. label may be that window's own string, so nothing may
    // read it after this line.
    windows_.erase(label);
    if (windows_.empty()) exit(0);
  }
  template <class F>
  void guarded(F&& f) {
    // GTK and WebKit call in through C code, which an exception must not cross. It is kept here,
    // and run() throws it again.
    try {
      f();
    } catch (...) {
      fail(std::current_exception());
    }
  }

 private:
  void fail(std::exception_ptr fault) {
    // The first fault wins; one that follows while the loop winds down is dropped.
    if (!fault_) fault_ = fault;
    gtk_main_quit();
  }

  const manifest::Manifest* manifest_ = nullptr;
  Plugins plugins_;
  std::any state_;
  SetupFn setup_;
  WindowEventFn window_event_;
  MenuEventFn menu_event_;
  InvokeFn invoke_;
  std::shared_ptr<GtkAppHandle> handle_;
  MainQueue queue_;
  WorkerPool pool_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<GtkWindowImpl>> windows_;
  std::vector<std::unique_ptr<Tray>> trays_;
  int exit_code_ = 0;
  std::exception_ptr fault_;
};

GtkWindowImpl::GtkWindowImpl(GtkApp& app, const manifest::WindowConfig& config)
    : app_(app), label_(config.label) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // GTK owns the initial reference of a top-level window. This one is our own, so window_ stays a
  // valid object until the destructor drops it, even after gtk_widget_destroy.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  GdkGeometry hints{};
  int mask = 0;
  // A limit needs both its width and its height; one alone is ignored. The same goes for the
  // maximum.
  if (config.min_width && config.min_height) {
    hints.min_width = static_cast<int>(*config.min_width);
    hints.min_height = static_cast<int>(*config.min_height);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width && config.max_height) {
    hints.max_width = static_cast<int>(*config.max_width);
    hints.max_height = static_cast<int>(*config.max_height);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask)
    gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_keep_above(window_, config.always_on_top);
  gtk_window_set_keep_below(window_, config.always_on_bottom);
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  const auto& icon = app.manifest().default_window_icon;
  // The icon is used only when its data is exactly width x height x 4 bytes, so 32 by 32 needs
  // 4096; otherwise the pixbuf could read past the end. The cast makes the product be computed in
  // size_t.
  if (icon.width && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    // g_bytes_new copies the pixels and the pixbuf keeps its own reference to the bytes, so both
    // local references can be dropped below.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, so the bridge exists before the page's own scripts run, and into
  // the top frame alone, so embedded frames do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_init_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Each signal is connected before its handler is registered, so no message can arrive with
  // nobody listening. The names must match those that bridge_init_script posts to.
  g_signal_connect(content, "script-message-received::pellora", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "pellora");
  g_signal_connect(content, "script-message-with-reply-received::pelloraEvents",
                   G_CALLBACK(on_events_wanted), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pelloraEvents",
                                                                         nullptr);

  // The web context and the content manager can be set only at construction. The view starts with
  // a floating reference, which gtk_container_add takes over below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context(),
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  tune_web_view(view_, app_web_tuning());
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, config.javascript);
  // The page copies install prompts to the clipboard.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // Made after view_, which its hooks capture, and before the page loads, because the load and
  // message handlers use it.
  bridge_ = app.make_bridge(*this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);

  page_url_ = std::string(kAppOrigin) + "/" + config.url;
  load_page();
  // The view is shown even if the window starts hidden, so that show() on the window alone is
  // enough later.
  gtk_widget_show(GTK_WIDGET(view_));
  if (config.visible) {
    gtk_widget_show(GTK_WIDGET(window_));
    if (config.focus) gtk_window_present(window_);
  }
}

GtkWindowImpl::~GtkWindowImpl() {
  // The pending sources and the handlers on the window and the view hold a raw pointer to this
  // object. They go first, since destroying the widget emits signals of its own; the view goes
  // with the window as its child.
  if (reload_source_) g_source_remove(reload_source_);
  if (restore_source_) g_source_remove(restore_source_);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkWindowImpl*>(self_ptr);
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  self->app_.window_event(*self, event);
  if (event.close_prevented()) return TRUE;
  // Let the window go; the app ends once its last window is gone.
  self->app_.window_destroyed(self->label_);  // deletes self
  // self no longer exists here. TRUE keeps GTK from destroying the window a second time.
  return TRUE;
}

gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self_ptr) {
  auto* self = static_cast<GtkWindowImpl*>(self_ptr);
  self->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // changed_mask says what changed, new_window_state what holds now; without the test a maximise
  // would report the focus again.
  if (event->changed_mask & GDK_WINDOW_STATE_FOCUSED) {
    WindowEvent e((event->new_window_state & GDK_WINDOW_STATE_FOCUSED)
                      ? WindowEvent::Kind::Focused
                      : WindowEvent::Kind::Unfocused);
    self->app_.window_event(*self, e);
  }
  return FALSE;
}

void GtkWindowImpl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                               gpointer self_ptr) {
  auto* self = static_cast<GtkWindowImpl*>(self_ptr);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!jsc_value_is_string(value)) return;
  // Copied and freed before the bridge runs, so an exception there cannot leak the C string.
  gchar* text = jsc_value_to_string(value);
  const gchar* uri = webkit_web_view_get_uri(self->view_);
  std::string message(text);
  g_free(text);
  // A view without an address gives null, passed on as empty text, which does not count as local.
  self->app_.guarded([&] { self->bridge_->on_message(message, self->label_, uri ? uri : ""); });
}

gboolean GtkWindowImpl::on_events_wanted(WebKitUserContentManager*, JSCValue*,
                                         WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<GtkWindowImpl*>(self_ptr);
  self->app_.guarded([&] { self->events_.waiting(reply); });
  return TRUE;
}

// A file dropped on a web view makes it navigate to that file; the window keeps its page instead.
gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self_ptr) {
  // FALSE leaves the other kinds of decision, such as new windows and responses, to WebKit's
  // default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && g_str_has_prefix(uri, "file:")) {
    webkit_policy_decision_ignore(decision);
    // A refused navigation cancels the page's own load when that has not committed yet (a drop
    // while the window opens), which would leave the view blank for good.
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    // Put off to an idle callback, so that the new load starts after this decision has finished
    // cancelling the old one. Several drops in a row share one pending restore.
    if (!self->page_committed_ && !self->restore_source_) {
      self->restore_source_ = g_idle_add(restore_page, self);
    }
    return TRUE;
  }
  return FALSE;
}

namespace {
// At most three reloads in 60 seconds; when the process ends a fourth time, the reload waits until
// the oldest of them is a minute old.
constexpr std::size_t kReloadsPerWindow = 3;
constexpr auto kReloadWindow = std::chrono::seconds(60);

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended by the app";
  }
  // Reached for a reason that the switch does not name, which a newer WebKitGTK could add.
  return "unknown reason";
}
}  // namespace

// A dead web process leaves the last frame on screen and answers nothing: load the page again,
// a few times a minute at most, so a page that kills its process at once cannot spin.
void GtkWindowImpl::on_web_process_terminated(WebKitWebView*,
                                              WebKitWebProcessTerminationReason reason,
                                              gpointer self_ptr) {
  auto* self = static_cast<GtkWindowImpl*>(self_ptr);
  auto now = std::chrono::steady_clock::now();
  // reloads_ is in time order, so dropping from the front leaves the reloads of the last minute.
  while (!self->reloads_.empty() && now - self->reloads_.front() >= kReloadWindow) {
    self->reloads_.pop_front();
  }
  // The reload already scheduled serves this ending too; a second timer would load the page twice.
  if (self->reload_source_) {
    std::fprintf(stderr, "pellora-light: the page's web process ended (%s); a reload is due\n",
                 termination_text(reason));
    return;
  }
  if (self->reloads_.size() < kReloadsPerWindow) {
    std::fprintf(stderr, "pellora-light: the page's web process ended (%s); reloading the page\n",
                 termination_text(reason));
    self->reload_page();
    return;
  }
  // Reloads at 0, 10 and 20 s and an ending at 25 s give a wait of 35 s, when the oldest leaves
  // the window. The cast to milliseconds rounds down, so one is added to keep the timer from
  // firing early.
  auto wait = kReloadWindow - (now - self->reloads_.front());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
  // Rounded up to whole seconds for the message: 35001 ms reads as 36 s.
  std::fprintf(stderr,
               "pellora-light: the page's web process ended (%s); reloading the page in %lld s\n",
               termination_text(reason), static_cast<long long>((ms + 999) / 1000));
  self->reload_source_ = g_timeout_add(
      static_cast<guint>(ms),
      [](gpointer p) -> gboolean {
        auto* window = static_cast<GtkWindowImpl*>(p);
        // Cleared first, so that a later ending can schedule again and the destructor does not
        // remove a source that is already finished.
        window->reload_source_ = 0;
        window->reload_page();
        return G_SOURCE_REMOVE;
      },
      self);
}

void GtkWindowImpl::reload_page() {
  // Counts towards the limit; restore_page calls load_page directly, so a refused drop does not
  // use up a reload.
  reloads_.push_back(std::chrono::steady_clock::now());
  load_page();
}

gboolean GtkWindowImpl::restore_page(gpointer self_ptr) {
  auto* self = static_cast<GtkWindowImpl*>(self_ptr);
  self->restore_source_ = 0;
  // The first load may have committed after the drop was refused; loading again would then reset a
  // page that is already up.
  if (!self->page_committed_) self->load_page();
  return G_SOURCE_REMOVE;
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<GtkWindowImpl*>(self_ptr);
  // At the commit the new document replaces the old one, so the old page's listeners, replies and
  // resource ids end here. The same signal covers the first load, a reload and a restore.
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->page_committed_ = true;
    // The bridge goes first: it raises the status round, so the callbacks that events_ then
    // finishes return without delivering an old status to the new page.
    self->bridge_->reset_page();
    self->events_.reset_page();
  }
}

// Ties a bridge to this app's queue, worker pool and command handler, and to one window's view and
// event channel. The window owns the bridge, while handle_ just watches it.
std::shared_ptr<BridgeCore> GtkApp::make_bridge(GtkWindowImpl& window) {
  BridgeHooks hooks;
  hooks.post = [this](std::function<void()> task) { queue_.post(std::move(task)); };
  WebKitWebView* view = window.web_view();
  // Captures the bare view. PageReply keeps a copy of this hook past the bridge's life, and its
  // check of the live generation stops it from touching the view of a closed window.
  hooks.evaluate = [view](const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  hooks.deliver = [&window](std::uint64_t callback_id, const std::string& payload,
                            std::function<void()> done) {
    window.events().deliver(callback_id, payload, std::move(done));
  };
  hooks.blocking = [this](std::function<void()> task) { pool_.submit(std::move(task)); };
  // False when no handler is set or the handler declines, and on_message then answers that the
  // command was not found.
  hooks.dispatch = [this](CommandCall& call) { return invoke_ && invoke_(*this, call); };
  auto bridge = std::make_shared<BridgeCore>(*manifest_, plugins_, std::move(hooks));
  handle_->add(bridge);
  return bridge;
}

Result<std::filesystem::path> GtkApp::resource_dir() {
  // <prefix>/bin/pellora-light -> <prefix>/share/pellora-light, in the build tree as installed.
  auto prefix = running_install_prefix();
  if (!prefix) return prefix.error();
  return prefix.value() / "share" / "pellora-light";
}

Result<void> GtkApp::add_tray(TrayBuilder builder) {
  TrayCallbacks callbacks;
  // Copied out because the callback outlives the builder, which ends with this call.
  auto on_event = builder.on_event;
  callbacks.on_event = [this, on_event](const TrayEvent& e) {
    guarded([&] {
      if (on_event) on_event(*this, e);
    });
  };
  callbacks.on_menu = [this](const std::string& id) {
    guarded([&] {
      if (menu_event_) menu_event_(*this, id);
    });
  };
  auto tray = create_tray(builder, std::move(callbacks));
  if (!tray) return tray.error();
  trays_.push_back(std::move(tray.value()));
  return {};
}

Result<int> GtkApp::run(const manifest::Manifest& manifest) {
  // Kept as a pointer: the windows read it and the web context serves pages from its assets, so
  // the manifest must outlive them.
  manifest_ = &manifest;
  // The order counts: GTK before the context and any widget, the context before the windows whose
  // views take it, and the windows before setup, which may look them up by label. A missing
  // display comes back as an error result instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display");

  context_ = new_app_web_context(app_web_tuning(), &manifest.assets);

  for (const auto& config : manifest.windows) {
    if (!config.create) continue;
    // If two configs share a label, the later window replaces the earlier one, which is destroyed.
    windows_[config.label] = std::make_unique<GtkWindowImpl>(*this, config);
  }

  if (setup_) {
    auto done = setup_(*this);
    // Unlike a missing display, a failed setup is thrown, so the main loop is never entered.
    if (!done) throw FatalFault(setup_failure_text(done.error().message));
  }
  gtk_main();
  // The process leaves without destructors; taking the trays down here still sends what they
  // queued on the bus, such as the answer to the menu click that quit.
  trays_.clear();
  // Thrown again here, outside the C frames of the main loop. A fault takes precedence over the
  // exit code.
  if (fault_) std::rethrow_exception(fault_);
  return exit_code_;
}

}  // namespace

std::unique_ptr<Framework> make_gtk_framework() {
  return std::make_unique<GtkApp>();
}

}  // namespace pellora::desktop

namespace pellora::desktop::testing {
namespace {
GtkWindowImpl& impl(Window& window) {
  // A Window of another kind makes the cast throw std::bad_cast, so these hooks work with this
  // framework's windows alone.
  return dynamic_cast<GtkWindowImpl&>(window);
}
}  // namespace

std::string page_title(Window& window) {
  const gchar* title = webkit_web_view_get_title(impl(window).web_view());
  // The title is null until the page has one, and a std::string must not be built from null.
  return title ? title : "";
}
std::string page_uri(Window& window) {
  const gchar* uri = webkit_web_view_get_uri(impl(window).web_view());
  return uri ? uri : "";
}
bool page_loading(Window& window) {
  return webkit_web_view_is_loading(impl(window).web_view());
}
void load_uri(Window& window, const std::string& uri) {
  webkit_web_view_load_uri(impl(window).web_view(), uri.c_str());
}
void load_html(Window& window, const std::string& html, const std::string& base_uri) {
  webkit_web_view_load_html(impl(window).web_view(), html.c_str(), base_uri.c_str());
}
void run_script(Window& window, const std::string& script) {
  webkit_web_view_evaluate_javascript(impl(window).web_view(), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}
std::string window_title(Window& window) {
  const gchar* title = gtk_window_get_title(impl(window).gtk_window());
  return title ? title : "";
}
void window_size(Window& window, int& width, int& height) {
  // Measures the view and not the GtkWindow, so a title bar drawn by GTK is left out.
  GtkWidget* view = GTK_WIDGET(impl(window).web_view());
  width = gtk_widget_get_allocated_width(view);
  height = gtk_widget_get_allocated_height(view);
}
void resize(Window& window, int width, int height) {
  gtk_window_resize(impl(window).gtk_window(), width, height);
}
void request_close(Window& window) {
  // Goes through delete-event, so on_delete and the app's handler run as for the button. GTK sends
  // it from the main loop, so a test has to spin the loop to see the effect.
  gtk_window_close(impl(window).gtk_window());
}
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // The tests' deadline, stretched as every test helper's is in a sanitizer build.
  auto deadline = std::chrono::steady_clock::now() + timeout * PELLORA_TEST_SLOWDOWN;
  // The condition is tested before the deadline, so one that already holds returns true even with
  // a zero timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A short timer wakes the blocking iteration so the deadline is seen.
    bool fired = false;
    guint wake = g_timeout_add(
        10,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &fired);
    // Blocks until some source is ready, which the timer limits to about 10 ms.
    g_main_context_iteration(nullptr, TRUE);
    // The timer writes to the local flag, so one that has not fired must go before this pass ends.
    // One that has fired removed itself, and removing it again would draw a GLib warning.
    if (!fired) g_source_remove(wake);
  }
  return true;
}
std::string tray_kind(App& app) {
  return dynamic_cast<GtkApp&>(app).last_tray_kind();
}

}  // namespace pellora::desktop::testing
