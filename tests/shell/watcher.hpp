/*
 * Asks for the watcher's bus name on behalf of a test, answers registration calls in the chosen
 * mode and records who registered. The constructor starts a thread and waits until it has exported
 * the object and requested the name; from then on a GLib main loop on that thread serves the
 * calls. What the handler learns reaches the test's thread through item(), guarded by the mutex,
 * and queried(), an atomic. Destruction quits the loop and joins the thread, which closes the
 * connection on its way out.
 */
#pragma once
// A StatusNotifierWatcher on its own thread and bus connection, standing in for a panel.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "pellora/testing/slowdown.hpp"

namespace pellora::testing {

using namespace std::chrono_literals;

inline constexpr const char* kWatcherXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>)XML";

class Watcher {
 public:
  // How the watcher answers a registration: at once, after reading the item's ToolTip first (as
  // some panels do), or with an error.
  enum class Mode { Accept, QueryFirst, Refuse };
  explicit Watcher(Mode mode = Mode::Accept) : mode_(mode) {
    // Started in the constructor's body, not the initialiser list: thread_ is declared first, and
    // loop() uses members that are initialised after it.
    thread_ = std::thread([this] { loop(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait_for(lock, scaled(10s), [&] { return ready_; });
  }
  ~Watcher() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  std::string item() {
    std::lock_guard lock(mutex_);
    return item_;
  }
  GDBusConnection* bus() { return bus_; }
  bool queried() const { return queried_; }

 private:
  void loop() {
    GMainContext* ctx = g_main_context_new();
    // Must come before the object is registered: GDBus delivers method calls on the context that
    // is the thread's default at registration, and loop_ runs that same one.
    g_main_context_push_thread_default(ctx);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
          auto* self = static_cast<Watcher*>(self_ptr);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // An item may register by object path alone, and its bus name is then the caller's:
            // "/StatusNotifierItem" from ":1.42" is recorded as ":1.42", while "org.example.Item"
            // is kept as given.
            std::string item = service[0] == '/' ? sender : service;
            if (self->mode_ == Mode::Refuse) {
              g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                         "not taking items");
              return;
            }
            if (self->mode_ == Mode::QueryFirst) {
              // Runs before the registration is answered, with mutex_ not held. An item that
              // cannot serve calls meanwhile lets this time out after 5 seconds; the registration
              // is still accepted, but queried() stays false.
              GVariant* r = g_dbus_connection_call_sync(
                  self->bus_, item.c_str(), "/StatusNotifierItem",
                  "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"), nullptr,
                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
              if (r) {
                g_variant_unref(r);
                self->queried_ = true;
              }
            }
            // Stored before the reply goes out, so a test whose registration call has returned can
            // read item() at once.
            std::lock_guard lock(self->mutex_);
            self->item_ = item;
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // Exported before the name is requested, so a client that finds the name also finds the
    // object.
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    loop_ = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    // Gone at once, as a panel that exits: its name leaves the bus with the connection.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::string item_;
  Mode mode_;
  std::atomic<bool> queried_{false};
  GDBusConnection* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
};

}  // namespace pellora::testing
