// The start-up rewrite of legacy hook commands, for any forwarder path and file text: a rewritten
// text, rewritten again, stays as it is, and a text without legacy commands is left unchanged;
// rewritten as JSON, a text that read as JSON still does, and one that did not is left whole.
//
// Input: one byte choosing the agent word, the forwarder path up to the first line feed, then the
// file's text.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.hpp"
#include "pellora/integrations/migrate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora::integrations;
  if (size < 1) return 0;
  static constexpr std::string_view kWords[] = {"cursor", "claude-code", "codex"};
  const std::string_view word = kWords[data[0] % 3];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view hook = rest.substr(0, nl);
  const std::string_view body = rest.substr(nl + 1);

  const std::string once = migrate_legacy_hook_config_body(body, hook, word);
  FUZZ_CHECK(migrate_legacy_hook_config_body(once, hook, word) == once);
  bool any_legacy = false;
  for (const std::string& legacy : legacy_hook_command_texts(hook, word)) {
    any_legacy = any_legacy || body.find(legacy) != std::string_view::npos;
  }
  if (!any_legacy) FUZZ_CHECK(once == body);

  const MigratedHookConfig json =
      migrate_legacy_hook_config(body, hook, word, HookConfigFormat::Json);
  if (nlohmann::json::accept(body, /*ignore_comments=*/true)) {
    FUZZ_CHECK(nlohmann::json::accept(json.text, /*ignore_comments=*/true));
  } else {
    FUZZ_CHECK(json.text == body && json.left.empty() && json.unread == any_legacy);
  }
  if (!any_legacy) FUZZ_CHECK(json.text == body && json.left.empty());
  return 0;
}
