#include "pellora/integrations/migrate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "config_syntax.hpp"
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

using detail::ConfigFormat;
using detail::Place;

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

// Where the current command, as written in any place, stands in `text`: the union of its
// occurrences as disjoint spans in order, so that they also end in order.
std::vector<std::pair<std::size_t, std::size_t>> current_spans(
    std::string_view text, const std::vector<std::string>& written_forms) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const std::string& form : written_forms) {
    auto found = occurrences(text, form);
    spans.insert(spans.end(), found.begin(), found.end());
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

std::size_t line_of(std::string_view text, std::size_t at) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
}

// The current command in the form a shell reads inside double quotes: for a TOML literal
// string, which cannot hold the single quotes of the usual form.
std::string double_quoted_command(std::string_view hook_path, std::string_view agent_word) {
  std::string out = "\"";
  for (char c : hook_path) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += "\" ";
  out += agent_word;
  return out;
}

struct Commands {
  std::string current;        // the usual form
  std::string double_quoted;  // where a single quote cannot stand
};

// The command written for `place`; none when neither form can stand there.
std::optional<std::string> command_for(Place place, const Commands& commands) {
  if (auto written = detail::written_in(place, commands.current)) return written;
  if (place == Place::TomlLiteral || place == Place::TomlMultiLiteral) {
    return detail::written_in(place, commands.double_quoted);
  }
  return std::nullopt;
}

// One legacy text's pass: its occurrences found left to right without overlap in `text`, each
// replaced by the command written for its place. Left as they are: an occurrence that overlaps
// a current command already in the text (a forwarder path with a quote in it can hold a legacy
// text inside its own current command; rewriting that would grow the file at every start), one
// whose place can hold neither form, and, in a file that read before, one whose rewrite would
// stop it reading.
std::string replace_legacy(std::string_view text, std::string_view legacy, const Commands& commands,
                           const std::vector<std::string>& written_forms, ConfigFormat format,
                           bool must_read, std::vector<std::string>& left) {
  const auto kept = current_spans(text, written_forms);
  const auto regions = detail::regions_of(text, format);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t next_kept = 0;
  for (std::size_t at = text.find(legacy); at != std::string_view::npos;
       at = text.find(legacy, at)) {
    const std::size_t end = at + legacy.size();
    // Candidates only move right, and the kept spans end in order: one that ends before this
    // candidate can be passed for good.
    while (next_kept < kept.size() && kept[next_kept].second <= at) ++next_kept;
    if (next_kept < kept.size() && kept[next_kept].first < end) {
      ++at;
      continue;
    }
    const Place place = detail::place_of(regions, at, end);
    std::optional<std::string> command = command_for(place, commands);
    if (!command) {
      left.push_back("line " + std::to_string(line_of(text, at)) +
                     ": the current command cannot be written inside " +
                     std::string(detail::place_name(place)));
    } else if (must_read) {
      std::string candidate = out;
      candidate.append(text.substr(copied, at - copied));
      candidate.append(*command);
      candidate.append(text.substr(end));
      if (!detail::reads_as(candidate, format)) {
        left.push_back("line " + std::to_string(line_of(text, at)) +
                       ": the file would no longer read as " +
                       std::string(detail::format_name(format)));
        command.reset();
      }
    }
    out.append(text.substr(copied, at - copied));
    out.append(command ? std::string_view(*command) : text.substr(at, legacy.size()));
    copied = at = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

MigratedHookConfig migrate_legacy_hook_config(std::string_view body, std::string_view hook_path,
                                              std::string_view agent_word,
                                              HookConfigFormat format) {
  const Commands commands{current_hook_command(hook_path, agent_word),
                          double_quoted_command(hook_path, agent_word)};
  std::vector<std::string> written_forms{commands.current};
  if (format != HookConfigFormat::Text) {
    for (Place place : {Place::JsonString, Place::TomlLiteral}) {
      if (auto form = command_for(place, commands)) written_forms.push_back(*form);
    }
  }
  MigratedHookConfig result{std::string(body), {}};
  bool checked = false;  // parsed only for a file that holds a legacy text
  for (const std::string& legacy : legacy_hook_command_texts(hook_path, agent_word)) {
    if (result.text.find(legacy) != std::string::npos) {
      // A file no agent can read gains nothing from the rewrite, and may be a save caught half
      // way: the rest of it would land in the file the rewrite replaced.
      if (!checked && format != HookConfigFormat::Text && !detail::reads_as(body, format)) {
        result.unread = true;
        return result;
      }
      checked = true;
      result.text = replace_legacy(result.text, legacy, commands, written_forms, format,
                                   format != HookConfigFormat::Text, result.left);
    }
  }
  return result;
}

std::string migrate_legacy_hook_config_body(std::string_view body, std::string_view hook_path,
                                            std::string_view agent_word) {
  return migrate_legacy_hook_config(body, hook_path, agent_word, HookConfigFormat::Text).text;
}

HookConfigFormat hook_config_format(const fs::path& path) {
  const fs::path ext = path.extension();
  if (ext == ".toml") return HookConfigFormat::Toml;
  if (ext == ".json") return HookConfigFormat::Json;
  return HookConfigFormat::Text;
}

std::optional<HookConfigRewrite> plan_hook_config_rewrite(const fs::path& path,
                                                          std::string_view hook_path,
                                                          std::string_view agent_word) {
  detail::TextRead read = detail::read_text_file(path);
  if (read.outcome != detail::TextRead::Outcome::Text) return std::nullopt;
  MigratedHookConfig migrated =
      migrate_legacy_hook_config(read.text, hook_path, agent_word, hook_config_format(path));
  if (migrated.text == read.text && migrated.left.empty() && !migrated.unread) return std::nullopt;
  return HookConfigRewrite{path, std::move(read.text), std::move(migrated.text),
                           std::move(migrated.left), migrated.unread};
}

Result<RewriteOutcome> apply_hook_config_rewrite(const HookConfigRewrite& plan) {
  // Asked again at the last moment before the file is replaced: an agent's save in between wins.
  auto still_current = [&] {
    const detail::TextRead again = detail::read_text_file(plan.path);
    return again.outcome == detail::TextRead::Outcome::Text && again.text == plan.original;
  };
  if (!still_current()) return RewriteOutcome::ChangedMeanwhile;
  auto written = write_file_if_unchanged(plan.path, plan.rewritten, still_current);
  if (!written) return written.error();
  return *written ? RewriteOutcome::Written : RewriteOutcome::ChangedMeanwhile;
}

void migrate_legacy_hook_configs(const std::optional<fs::path>& resource_folder, const Home& home,
                                 std::ostream& diagnostics) {
  const std::string hook_path = installed_hook_path(resource_folder);
  for (const HookConfigFile& file : kHookConfigFiles) {
    const fs::path path = file.path(home);
    const auto plan = plan_hook_config_rewrite(path, hook_path, file.agent_word);
    if (!plan) continue;
    if (plan->unread) {
      diagnostics << "left hook config " << path_text(path) << " as it is: it does not read as "
                  << detail::format_name(hook_config_format(path)) << '\n';
    }
    for (const std::string& why : plan->left) {
      diagnostics << "left a legacy hook command in " << path_text(path) << " as it is, " << why
                  << '\n';
    }
    if (plan->rewritten != plan->original) {
      const auto applied = apply_hook_config_rewrite(*plan);
      if (!applied) {
        diagnostics << "failed to migrate hook config " << path_text(path) << ": "
                    << applied.error().message << '\n';
      } else if (*applied == RewriteOutcome::ChangedMeanwhile) {
        diagnostics << "left hook config " << path_text(path)
                    << " as it is: it changed while it was being migrated\n";
      }
    }
    diagnostics.flush();
  }
}

void migrate_legacy_hook_configs(const std::optional<fs::path>& resource_folder) {
  migrate_legacy_hook_configs(resource_folder, home_folder(), std::cerr);
}

}  // namespace pellora::integrations
