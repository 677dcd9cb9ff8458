#pragma once
// The service configuration file: `config.json` in the data folder `.pellora-light`.

#include <filesystem>

#include "pellora/core/records.hpp"
#include "pellora/core/result.hpp"

namespace pellora {

// The user's home folder: $HOME when set and not empty, else the user database; none when
// neither has one.
std::optional<std::filesystem::path> home_folder();

// `.pellora-light` under `home`, or the relative `./.pellora-light` without a home folder.
std::filesystem::path data_folder(const std::optional<std::filesystem::path>& home);
std::filesystem::path data_folder();  // with home_folder()
std::filesystem::path config_path();  // data_folder() / "config.json"

// Never fails: a missing, unreadable, unparsable or invalid file yields the default, silently.
ServiceConfig load_config(const std::filesystem::path& path);

// Pretty JSON with one final newline, written safely (see write_file_atomically); the folder is
// created first. Callers hold the runtime lock.
Result<void> write_config(const std::filesystem::path& path, const ServiceConfig& config);

}  // namespace pellora
