#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "pellora/core/fatal.hpp"
#include "pellora/platform/opener.hpp"

extern char** environ;

namespace pellora::platform {
namespace fs = std::filesystem;
namespace {

// Starts `program argument` with our environment and without our open descriptors beyond the
// standard three; a detached thread reaps it so no zombie stays behind. The app ignores SIGXFSZ;
// the browser or file manager this may start gets the default back, as from any other launcher.
Result<void> spawn_detached(const std::string& program, const std::string& argument) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::string prog = program;
  std::string arg = argument;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return make_error("cannot start " + program + ": " + os_error_text(rc));
  std::thread([pid] {
    name_this_thread("pl-opener-wait");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// ShowItems on the session bus; an error text when no file manager took it.
Result<void> show_items_over_dbus(const fs::path& item, int timeout_ms) {
  GError* raw_error = nullptr;
  // Builds the error from whatever GLib left in raw_error and frees it, so each failure path must
  // return straight after calling this once.
  auto fail = [&](const char* what) {
    std::string text =
        std::string(what) + (raw_error ? std::string(": ") + raw_error->message : "");
    if (raw_error) g_error_free(raw_error);
    return make_error(text);
  };
  // A private connection to the address in the environment now, not the process-wide one.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
  if (!address) return fail("no session bus");
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw_error);
  g_free(address);
  if (!bus) return fail("cannot reach the session bus");

  gchar* uri = g_filename_to_uri(item.c_str(), nullptr, &raw_error);
  if (!uri) {
    g_object_unref(bus);
    return fail("cannot name the item as a URI");
  }
  const gchar* uris[] = {uri, nullptr};
  // The call takes over the floating variant built here, so only the URI, connection and reply are
  // released by hand. A file manager that is absent or slower than timeout_ms yields a null reply.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw_error);
  g_free(uri);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return fail("the file manager did not answer");
  g_variant_unref(reply);
  return {};
}

class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(OpenerConfig config) : config_(std::move(config)) {}

  Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
    if (!url_in_scope(config_.scope, url)) return make_error("Not allowed to open url " + url);
    // Naming a program would let the page run any program on the machine.
    if (with) return make_error("opening with a chosen program is not supported: " + *with);
    return spawn_detached(config_.program, url);
  }

  Result<void> reveal_item_in_dir(const fs::path& path) override {
    std::error_code ec;
    // Resolving first makes the path absolute, which the URI conversion requires, and reports a
    // missing item here instead of opening some folder for it.
    fs::path item = fs::canonical(path, ec);
    if (ec) return make_error(path.string() + ": " + os_error_text(ec.value()));
    if (show_items_over_dbus(item, config_.dbus_timeout_ms)) return {};
    // For /home/u/a.txt this opens /home/u; the root directory has nothing above it and is opened
    // itself.
    fs::path folder =
        item.has_parent_path() && item != item.root_path() ? item.parent_path() : item;
    return spawn_detached(config_.program, folder.string());
  }

 private:
  OpenerConfig config_;
};

}  // namespace

std::unique_ptr<Opener> make_xdg_opener(OpenerConfig config) {
  return std::make_unique<XdgOpener>(std::move(config));
}

}  // namespace pellora::platform
