#pragma once
// The per-agent integration report: does an agent's own configuration call the forwarder? Built
// afresh on every call by reading the configuration files as plain text; nothing is cached or
// written. Runs on the caller's thread (the main thread in the app) and takes no lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellora/core/agent.hpp"
#include "pellora/core/records.hpp"
#include "pellora/integrations/paths.hpp"

namespace pellora::integrations {

inline constexpr std::string_view kHookFoundMessage = "已在配置中找到 Hook 命令";
inline constexpr std::string_view kHookNotFoundMessage = "配置中未找到 Hook 命令";
inline constexpr std::string_view kConfigMissingMessage = "未找到配置文件";
inline constexpr std::string_view kConfigUnreadablePrefix = "无法读取配置文件: ";

// True when `text` mentions any of `paths` in any of the ways a shell, TOML or JSON file writes a
// command: as is, in single quotes after "node ", in double quotes, in JSON-escaped double quotes,
// or with its backslashes doubled; each path also with "\" turned to "/" and "/" turned to "\".
bool has_executable_path_config_any(std::string_view text, const std::vector<std::string>& paths);

// The report of an agent with one configuration file.
RuntimeIntegrationStatus runtime_integration_status(AgentId agent,
                                                    const std::filesystem::path& config_path,
                                                    std::string_view hook_path, const Home& home);
RuntimeIntegrationStatus runtime_integration_status(AgentId agent,
                                                    const std::filesystem::path& config_path,
                                                    std::string_view hook_path);

// Codex's one report over config.toml and hooks.json.
RuntimeIntegrationStatus codex_integration_status(std::string_view hook_path, const Home& home);

// The three reports, always claude-code, codex, cursor-ide. Never fails: a file that cannot be
// read gives a report with status unknown.
std::vector<RuntimeIntegrationStatus> get_runtime_integrations(
    const std::optional<std::filesystem::path>& resource_folder, const Home& home);
std::vector<RuntimeIntegrationStatus> get_runtime_integrations(
    const std::optional<std::filesystem::path>& resource_folder);

}  // namespace pellora::integrations
