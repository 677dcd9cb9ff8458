#include "pellora/core/config_file.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "pellora/core/animation.hpp"
#include "pellora/core/files.hpp"
#include "pellora/core/json.hpp"

namespace pellora {
namespace fs = std::filesystem;

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

fs::path data_folder(const std::optional<fs::path>& home) {
  return home ? *home / ".pellora-light" : fs::path(".") / ".pellora-light";
}

fs::path data_folder() {
  return data_folder(home_folder());
}

fs::path config_path() {
  return data_folder() / "config.json";
}

ServiceConfig load_config(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ServiceConfig::defaults();
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return ServiceConfig::defaults();
  auto config = read_service_config(*text);
  if (!config) return ServiceConfig::defaults();
  if (!validate_animation_config(config->device_animation_config)) return ServiceConfig::defaults();
  return std::move(config).value();
}

Result<void> write_config(const fs::path& path, const ServiceConfig& config) {
  if (path.has_parent_path()) {
    if (auto made = create_folders(path.parent_path()); !made) return made;
  }
  std::string text = to_pretty(config);
  text += '\n';
  return write_file_atomically(path, text);
}

}  // namespace pellora
