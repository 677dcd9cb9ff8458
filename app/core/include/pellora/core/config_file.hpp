#pragma once
// The service configuration file: `config.json` in the data folder `.pellora-light`.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

// What start-up reads: the configuration, and why a file that exists was not used.
struct LoadedConfig {
  ServiceConfig config;
  std::optional<std::string> unreadable;  // set when the default stands in for an existing file
};

// Never fails: a missing, unreadable, unparsable or invalid file yields the default; only a
// missing one (the path or a folder on it naming nothing) leaves `unreadable` unset.
LoadedConfig read_config(const std::filesystem::path& path);
ServiceConfig load_config(const std::filesystem::path& path);  // read_config(path).config

// Copies the file at `path` byte for byte to a new file beside it, `NAME.unreadable-<UTC time>`
// (20261219T162416Z; "-2", "-3"... appended when that name is taken, never replacing one), with
// the file's permission bits, flushed. A copy beside it that already holds the same bytes is
// named instead of a new one. None when there is no file; an error when it cannot be copied, in
// which case nothing is left behind.
Result<std::optional<std::filesystem::path>> keep_unreadable_config(
    const std::filesystem::path& path);

// Pretty JSON with one final newline, written safely (see write_file_atomically); the folder is
// created first. Callers hold the runtime lock.
Result<void> write_config(const std::filesystem::path& path, const ServiceConfig& config);

// The same write, `before_replace` asked at the last moment before the file is replaced (as
// write_file_if_unchanged asks): after every check the write makes first, the new text flushed
// beside the file. False, and nothing changed, when it answers false.
Result<bool> write_config(const std::filesystem::path& path, const ServiceConfig& config,
                          const std::function<bool()>& before_replace);

}  // namespace pellora
