#include "pellora/integrations/migrate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "escapes.hpp"
#include "pellora/core/config_file.hpp"
#include "pellora/core/files.hpp"
#include "pellora/integrations/path_text.hpp"
#include "text_file.hpp"

namespace pellora::integrations {

namespace fs = std::filesystem;

namespace {

struct HookConfigFile {
  fs::path (*path)(const Home&);
  std::string_view agent_word;
};

// In the order they are rewritten; the words are the forwarder's, so Cursor is "cursor" and both
// Codex files get "codex" (never "codex-notify").
constexpr HookConfigFile kHookConfigFiles[] = {
    {cursor_config_path, "cursor"},
    {claude_code_config_path, "claude-code"},
    {codex_config_path, "codex"},
    {codex_hooks_config_path, "codex"},
};

std::vector<std::string_view> legacy_scripts(std::string_view agent_word) {
  if (agent_word == "codex") return {"send-hook.mjs", "notify-chain.mjs"};
  return {"send-hook.mjs"};
}

}  // namespace

std::string current_hook_command(std::string_view hook_path, std::string_view agent_word) {
  std::string out = "'" + detail::single_quote_escape(hook_path) + "' ";
  out += agent_word;
  return out;
}

std::vector<std::string> legacy_hook_command_texts(std::string_view hook_path,
                                                   std::string_view agent_word) {
  using detail::double_backslashes;
  using detail::double_quote_escape;
  using detail::single_quote_escape;
  std::vector<std::string> texts;
  const std::string word(agent_word);
  for (const fs::path& root_path : legacy_hook_roots(hook_path)) {
    const std::string root = path_text(root_path);
    std::string scripts_folder = join_path_text(root, "integrations");
    scripts_folder = join_path_text(join_path_text(scripts_folder, agent_word), "hooks");
    for (std::string_view script : legacy_scripts(agent_word)) {
      const std::string p = join_path_text(scripts_folder, script);
      texts.push_back("node '" + single_quote_escape(p) + "'");
      texts.push_back("node \"" + double_quote_escape(p) + "\"");
      texts.push_back("node \\\"" + double_quote_escape(double_backslashes(p)) + "\\\"");
      texts.push_back("node " + double_backslashes(p));
    }
    const std::string h = join_path_text(join_path_text(root, kHookFolder), kHookName);
    texts.push_back("'" + single_quote_escape(h) + "' " + word);
    texts.push_back("\"" + double_quote_escape(h) + "\" " + word);
    texts.push_back("\\\"" + double_quote_escape(double_backslashes(h)) + "\\\" " + word);
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

namespace {

// Every occurrence of `needle` in `text`, overlapping ones included, as [begin, end) spans.
std::vector<std::pair<std::size_t, std::size_t>> occurrences(std::string_view text,
                                                             std::string_view needle) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    spans.emplace_back(at, at + needle.size());
  }
  return spans;
}

// Replaces the occurrences of `legacy` from left to right without overlap, except those that
// overlap a current command already in the text. A forwarder path with a quote in it can hold a
// legacy text inside its own current command; rewriting that would grow the file at every start.
std::string replace_outside_current(std::string_view text, std::string_view legacy,
                                    std::string_view current) {
  const auto kept = occurrences(text, current);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t next_kept = 0;
  for (std::size_t at = text.find(legacy, copied); at != std::string_view::npos;
       at = text.find(legacy, at)) {
    const std::size_t end = at + legacy.size();
    // The spans are of one length, so they end in the order they start; a later candidate
    // starts further right, so a span that ends before this one can be passed for good.
    while (next_kept < kept.size() && kept[next_kept].second <= at) ++next_kept;
    if (next_kept < kept.size() && kept[next_kept].first < end) {
      ++at;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    out.append(current);
    copied = at = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string migrate_legacy_hook_config_body(std::string_view body, std::string_view hook_path,
                                            std::string_view agent_word) {
  const std::string current = current_hook_command(hook_path, agent_word);
  std::string text(body);
  for (const std::string& legacy : legacy_hook_command_texts(hook_path, agent_word)) {
    if (text.find(legacy) != std::string::npos) {
      text = replace_outside_current(text, legacy, current);
    }
  }
  return text;
}

std::optional<HookConfigRewrite> plan_hook_config_rewrite(const fs::path& path,
                                                          std::string_view hook_path,
                                                          std::string_view agent_word) {
  detail::TextRead read = detail::read_text_file(path);
  if (read.outcome != detail::TextRead::Outcome::Text) return std::nullopt;
  std::string rewritten = migrate_legacy_hook_config_body(read.text, hook_path, agent_word);
  if (rewritten == read.text) return std::nullopt;
  return HookConfigRewrite{path, std::move(read.text), std::move(rewritten)};
}

Result<RewriteOutcome> apply_hook_config_rewrite(const HookConfigRewrite& plan) {
  // The rename would replace even a file the user made read-only; refuse as an in-place write
  // would.
  if (::faccessat(AT_FDCWD, plan.path.c_str(), W_OK, AT_EACCESS) != 0) {
    return make_error(os_error_text(errno));
  }
  const detail::TextRead again = detail::read_text_file(plan.path);
  if (again.outcome != detail::TextRead::Outcome::Text || again.text != plan.original) {
    return RewriteOutcome::ChangedMeanwhile;
  }
  if (Result<void> written = write_file_atomically(plan.path, plan.rewritten); !written) {
    return written.error();
  }
  return RewriteOutcome::Written;
}

void migrate_legacy_hook_configs(const std::optional<fs::path>& resource_folder, const Home& home,
                                 std::ostream& diagnostics) {
  const std::string hook_path = installed_hook_path(resource_folder);
  for (const HookConfigFile& file : kHookConfigFiles) {
    const fs::path path = file.path(home);
    const auto plan = plan_hook_config_rewrite(path, hook_path, file.agent_word);
    if (!plan) continue;
    if (const auto applied = apply_hook_config_rewrite(*plan); !applied) {
      diagnostics << "failed to migrate hook config " << path_text(path) << ": "
                  << applied.error().message << '\n';
      diagnostics.flush();
    }
  }
}

void migrate_legacy_hook_configs(const std::optional<fs::path>& resource_folder) {
  migrate_legacy_hook_configs(resource_folder, home_folder(), std::cerr);
}

}  // namespace pellora::integrations
