// The example hook configurations in the build's resource folder, installed as an agent following
// its install prompt would: merged into an empty configuration, with the build's own forwarder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "pellora/integrations/paths.hpp"
#include "pellora/integrations/report.hpp"
#include "temp_home.hpp"

namespace pellora::integrations {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::read_all;
using testing::TempHome;

struct Example {
  AgentId agent;
  const char* file;    // under the resource folder's "integrations"
  const char* config;  // where the prompt installs it, under the home folder
  const char* word;    // the forwarder's agent word
};

const Example kExamples[] = {
    {AgentId::ClaudeCode, "claude-code/settings.example.json", ".claude/settings.json",
     "claude-code"},
    {AgentId::Codex, "codex/hooks.example.json", ".codex/hooks.json", "codex"},
    {AgentId::CursorIde, "cursor/hooks.example.json", ".cursor/hooks.json", "cursor"},
};

std::string quoted_command(const std::string& forwarder, const std::string& word) {
  std::string quoted;
  for (char c : forwarder) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "'" + quoted + "' " + word;
}

// Every hook entry's command field, checked against the agent's own shape on the way: Claude Code
// and Codex nest commands in {matcher?, hooks: [{type: "command", command}]}, Cursor lists
// {command} and carries a version.
std::vector<json*> commands_of(json& config, AgentId agent) {
  std::vector<json*> out;
  EXPECT_TRUE(config.at("hooks").is_object());
  for (auto& [event, entries] : config.at("hooks").items()) {
    EXPECT_TRUE(entries.is_array() && !entries.empty()) << event;
    for (auto& entry : entries) {
      if (agent == AgentId::CursorIde) {
        EXPECT_EQ(entry.size(), 1u) << event;
        out.push_back(&entry.at("command"));
        continue;
      }
      if (entry.contains("matcher")) {
        EXPECT_TRUE(entry["matcher"].is_string()) << event;
      }
      EXPECT_EQ(entry.size(), entry.contains("matcher") ? 2u : 1u) << event;
      for (auto& hook : entry.at("hooks")) {
        EXPECT_EQ(hook.at("type"), "command") << event;
        out.push_back(&hook.at("command"));
      }
    }
  }
  return out;
}

TEST(HookExamples, MergedIntoAnEmptyConfigWithTheBuildsForwarderTheReportFindsThem) {
  const fs::path resources = PELLORA_TEST_RESOURCE_DIR;
  const std::string forwarder = installed_hook_path(resources);
  ASSERT_EQ(::access(forwarder.c_str(), X_OK), 0) << forwarder;
  const std::string default_forwarder = std::string(kMacResourceFolder) + "/" +
                                        std::string(kHookFolder) + "/" + std::string(kHookName);

  for (const auto& example : kExamples) {
    SCOPED_TRACE(example.file);
    const fs::path file = resources / "integrations" / example.file;
    ASSERT_TRUE(fs::is_regular_file(file));
    json parsed = json::parse(read_all(file));
    if (example.agent == AgentId::CursorIde) {
      EXPECT_EQ(parsed.at("version"), 1);
      EXPECT_EQ(parsed.size(), 2u);
    } else {
      EXPECT_EQ(parsed.size(), 1u);
    }

    // The prompt's merge: every event's entries appended to the user's; the user has none yet.
    json config = json::object();
    if (parsed.contains("version")) config["version"] = parsed["version"];
    for (auto& [event, entries] : parsed.at("hooks").items()) {
      for (auto& entry : entries) config["hooks"][event].push_back(entry);
    }
    const auto commands = commands_of(config, example.agent);
    ASSERT_FALSE(commands.empty());
    for (json* command : commands) {
      EXPECT_EQ(*command, quoted_command(default_forwarder, example.word));
      *command = quoted_command(forwarder, example.word);
    }

    const std::string text = config.dump(2) + "\n";
    EXPECT_EQ(text.find(kMacResourceFolder), std::string::npos);
    TempHome home;
    home.write(example.config, text);
    for (const auto& report : get_runtime_integrations(resources, home.home())) {
      if (report.agent == example.agent) {
        EXPECT_EQ(report.status, IntegrationStatusKind::Configured);
        EXPECT_TRUE(report.configured);
        EXPECT_EQ(report.config_path, std::string("~/") + example.config);
        EXPECT_EQ(report.message, kHookFoundMessage);
        EXPECT_EQ(report.hook_path, forwarder);
      } else {
        EXPECT_EQ(report.status, IntegrationStatusKind::NeedsSetup) << wire_string(report.agent);
      }
    }
  }
}

}  // namespace
}  // namespace pellora::integrations
