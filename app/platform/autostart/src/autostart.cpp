/*
 * Turns launch at login on and off by writing or deleting one entry file, and reads the state back
 * from that same file. EntryFileAutostart does the work for both formats; each factory hands it
 * three functions that say where the file lives, what it contains and whether a text found there
 * counts as on. Only the configuration and these functions are kept between calls, so a changed
 * environment or an edited file shows at the next call.
 */
#include "pellora/core/files.hpp"
#include "pellora/platform/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

namespace pellora::platform {
namespace fs = std::filesystem;
namespace {

// An empty HOME counts as unset, and the user database is asked instead.
Result<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return make_error("no home folder");
}

Result<fs::path> own_executable() {
  std::error_code ec;
  // Resolves the link to the real file, since the link itself would mean a different program to
  // whichever process read the entry. This needs /proc; elsewhere AutostartConfig::executable has
  // to be set.
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return make_error("cannot find the running program: " + os_error_text(ec.value()));
  return exe;
}

Result<void> write_entry(const fs::path& path, const std::string& text) {
  // The folder may not exist yet for a new user, and the write needs it.
  if (auto r = create_folders(path.parent_path()); !r)
    return make_error(path.parent_path().string() + ": " + r.error().message);
  if (auto r = write_file_atomically(path, text); !r)
    return make_error(path.string() + ": " + r.error().message);
  return {};
}

// Keeps three outcomes apart: the text, an empty optional for a missing file, and an error for a
// file that cannot be opened.
Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return make_error(path.string() + ": " + os_error_text(errno));
  }
  return std::optional<std::string>(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// A file that is already gone counts as success, so disable can be repeated. For a symbolic link,
// unlink removes the link and leaves its target.
Result<void> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return make_error(path.string() + ": " + os_error_text(errno));
  return {};
}

// One entry file: where it lives, what it holds, and whether its content says it is on.
class EntryFileAutostart final : public Autostart {
 public:
  using PathFn = std::function<Result<fs::path>(const std::string&)>;
  using TextFn = std::function<Result<std::string>(const AutostartConfig&, const fs::path&)>;
  using OnFn = std::function<bool(const std::string&)>;

  EntryFileAutostart(AutostartConfig config, PathFn path, TextFn text, OnFn on)
      : config_(std::move(config)),
        path_(std::move(path)),
        text_(std::move(text)),
        on_(std::move(on)) {}

  Result<bool> is_enabled() override {
    auto path = path_(config_.name);
    if (!path) return path.error();
    auto text = read_if_present(*path);
    if (!text) return text.error();
    // The first star opens the Result and the second the optional, so has_value must be tested
    // first. A missing file simply means off.
    return text->has_value() && on_(**text);
  }

  Result<void> enable() override {
    auto path = path_(config_.name);
    if (!path) return path.error();
    fs::path exe;
    if (config_.executable) {
      exe = *config_.executable;
    } else {
      auto own = own_executable();
      if (!own) return own.error();
      exe = *own;
    }
    // The text is made before anything is written, so a path that cannot be expressed leaves an
    // existing entry as it was. On success the old entry is replaced, including a Hidden line in
    // it.
    auto text = text_(config_, exe);
    if (!text) return text.error();
    return write_entry(*path, *text);
  }

  Result<void> disable() override {
    auto path = path_(config_.name);
    if (!path) return path.error();
    return remove_if_present(*path);
  }

 private:
  AutostartConfig config_;
  PathFn path_;
  TextFn text_;
  OnFn on_;
};

}  // namespace

Result<fs::path> xdg_autostart_entry_path(const std::string& name) {
  fs::path config;
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    auto home = home_folder();
    if (!home) return home.error();
    config = *home / ".config";
  }
  // With XDG_CONFIG_HOME=/cfg and the default name this gives
  // /cfg/autostart/pellora-light.desktop. The name should be a plain file name: one starting with
  // a slash would replace the whole folder part.
  return config / "autostart" / (name + ".desktop");
}

Result<fs::path> launch_agent_path(const std::string& name) {
  auto home = home_folder();
  if (!home) return home.error();
  return *home / "Library" / "LaunchAgents" / (name + ".plist");
}

// The entry is on when the file exists and does not say Hidden=true, so an entry hidden by another
// program reads as off.
std::unique_ptr<Autostart> make_xdg_autostart(AutostartConfig config) {
  return std::make_unique<EntryFileAutostart>(
      std::move(config), &xdg_autostart_entry_path,
      [](const AutostartConfig& c, const fs::path& exe) {
        return desktop_entry_text(c.display_name, exe, c.args);
      },
      [](const std::string& text) { return !desktop_entry_hidden(text); });
}

// Here the file's presence alone decides: its content is not looked at.
std::unique_ptr<Autostart> make_launch_agent_autostart(AutostartConfig config) {
  return std::make_unique<EntryFileAutostart>(
      std::move(config), &launch_agent_path,
      [](const AutostartConfig& c, const fs::path& exe) -> Result<std::string> {
        return launch_agent_plist_text(c.name, exe, c.args);
      },
      [](const std::string&) { return true; });
}

}  // namespace pellora::platform
