/*
 * Decides for each agent whether its configuration calls the hook, and packs the answer into a
 * status record. The hook path is expanded into candidates, the file is read whole, and its text
 * is searched for them; the configuration format is never parsed. Codex has two files, whose
 * outcomes are merged into one status. Files are read afresh on each call, and a file that can't
 * be read ends up in the status message instead of being thrown.
 */
#include "pellora/integrations/report.hpp"

#include <algorithm>

#include "escapes.hpp"
#include "pellora/core/config_file.hpp"
#include "pellora/integrations/path_text.hpp"
#include "text_file.hpp"

namespace pellora::integrations {

namespace fs = std::filesystem;
using detail::TextRead;

// A hit is a plain substring match, whatever syntax surrounds it. The paths have to be non-empty,
// because an empty string is found in any text.
bool has_executable_path_config_any(std::string_view text, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // Either slash direction may stand in a configuration, so "C:/x/h.js" and "C:\x\h.js" both
    // count whichever one was passed in.
    std::string slashed = path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::string backslashed = detail::replace_all(path, "/", "\\");
    for (const std::string& v : {path, slashed, backslashed}) {
      // The bare form already matches inside quotes when nothing in the path needs escaping. The
      // others matter when escaping changes it, as with a quote in a folder name or backslashes
      // doubled inside a JSON string.
      const std::string forms[] = {
          v,
          "node '" + detail::single_quote_escape(v) + "'",
          "\"" + detail::double_quote_escape(v) + "\"",
          "\\\"" + detail::double_quote_escape(v) + "\\\"",
          detail::double_backslashes(v),
      };
      for (const std::string& form : forms) {
        if (text.find(form) != std::string_view::npos) return true;
      }
    }
  }
  return false;
}

namespace {

RuntimeIntegrationStatus report(AgentId agent, IntegrationStatusKind kind, std::string config_path,
                                std::string_view hook_path, std::string message) {
  RuntimeIntegrationStatus r;
  r.agent = agent;
  // Derived from the kind, so the flag and the status cannot disagree.
  r.configured = kind == IntegrationStatusKind::Configured;
  r.status = kind;
  r.config_path = std::move(config_path);
  r.hook_path = std::string(hook_path);
  r.message = std::move(message);
  return r;
}

}  // namespace

RuntimeIntegrationStatus runtime_integration_status(AgentId agent, const fs::path& config_path,
                                                    std::string_view hook_path, const Home& home) {
  const auto candidates = hook_path_candidates(hook_path);
  const TextRead read = detail::read_text_file(config_path);
  std::string shown = display_path(config_path, home);
  switch (read.outcome) {
    case TextRead::Outcome::Text:
      if (has_executable_path_config_any(read.text, candidates)) {
        return report(agent, IntegrationStatusKind::Configured, std::move(shown), hook_path,
                      std::string(kHookFoundMessage));
      }
      return report(agent, IntegrationStatusKind::NeedsSetup, std::move(shown), hook_path,
                    std::string(kHookNotFoundMessage));
    case TextRead::Outcome::Missing:
      return report(agent, IntegrationStatusKind::NeedsSetup, std::move(shown), hook_path,
                    std::string(kConfigMissingMessage));
    case TextRead::Outcome::Failed:
      // Leaves the switch for the return below, where the read error completes the message.
      break;
  }
  return report(agent, IntegrationStatusKind::Unknown, std::move(shown), hook_path,
                std::string(kConfigUnreadablePrefix) + read.error);
}

RuntimeIntegrationStatus runtime_integration_status(AgentId agent, const fs::path& config_path,
                                                    std::string_view hook_path) {
  return runtime_integration_status(agent, config_path, hook_path, home_folder());
}

RuntimeIntegrationStatus codex_integration_status(std::string_view hook_path, const Home& home) {
  // Order matters: when both files call the hook, the first one is reported.
  const fs::path files[] = {codex_config_path(home), codex_hooks_config_path(home)};
  const auto candidates = hook_path_candidates(hook_path);
  std::size_t missing = 0;
  std::vector<std::string> failures;
  for (const fs::path& file : files) {
    const TextRead read = detail::read_text_file(file);
    switch (read.outcome) {
      case TextRead::Outcome::Text:
        // The first file that calls the forwarder decides; what came before is dropped.
        if (has_executable_path_config_any(read.text, candidates)) {
          // Names only the file with the hit, while the other results below name both.
          return report(AgentId::Codex, IntegrationStatusKind::Configured, display_path(file, home),
                        hook_path, std::string(kHookFoundMessage));
        }
        break;
      case TextRead::Outcome::Missing:
        ++missing;
        break;
      case TextRead::Outcome::Failed:
        // The search goes on after a failure, since the other file may still hold the hook. The
        // file's path is added because the final message can cover two failures.
        failures.push_back(path_text(file) + ": " + read.error);
        break;
    }
  }
  std::string shown = display_path(files[0], home) + ", " + display_path(files[1], home);
  // Failures outrank missing files: the hook might be in the file that could not be read, so the
  // answer is Unknown rather than NeedsSetup.
  if (!failures.empty()) {
    std::string message(kConfigUnreadablePrefix);
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) message += "; ";
      message += failures[i];
    }
    return report(AgentId::Codex, IntegrationStatusKind::Unknown, std::move(shown), hook_path,
                  std::move(message));
  }
  // The missing message needs both files absent. If one exists without the hook and the other is
  // absent, the count is 1 and the not-found message is used.
  return report(
      AgentId::Codex, IntegrationStatusKind::NeedsSetup, std::move(shown), hook_path,
      std::string(missing == std::size(files) ? kConfigMissingMessage : kHookNotFoundMessage));
}

std::vector<RuntimeIntegrationStatus> get_runtime_integrations(
    const std::optional<fs::path>& resource_folder, const Home& home) {
  // Computed once, so all agents are checked against the same hook path.
  const std::string hook_path = installed_hook_path(resource_folder);
  return {
      runtime_integration_status(AgentId::ClaudeCode, claude_code_config_path(home), hook_path,
                                 home),
      codex_integration_status(hook_path, home),
      runtime_integration_status(AgentId::CursorIde, cursor_config_path(home), hook_path, home),
  };
}

std::vector<RuntimeIntegrationStatus> get_runtime_integrations(
    const std::optional<fs::path>& resource_folder) {
  return get_runtime_integrations(resource_folder, home_folder());
}

}  // namespace pellora::integrations
