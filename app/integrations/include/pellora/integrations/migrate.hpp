#pragma once
// The start-up rewrite of hook commands left by earlier installations (Node scripts from an
// "integrations" folder, and the forwarder quoted otherwise or in another install folder) into the
// current command: the forwarder's path in single quotes, a space and the agent word. The files are
// edited as text: only the recognised command texts change, every other byte stays.
//
// Runs once on the main thread during set-up, before the app's background threads start; takes no
// lock. An agent that rewrites a file at the same moment wins: the file is read again just before
// it is replaced, and left alone when it changed.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellora/core/result.hpp"
#include "pellora/integrations/paths.hpp"

namespace pellora::integrations {

// '<forwarder path, single-quote escaped>' <agent word>
std::string current_hook_command(std::string_view hook_path, std::string_view agent_word);

// Every legacy command text for the forwarder path and agent word, sorted by bytes, duplicates
// removed: 14 for "cursor" and "claude-code" and 22 for "codex" with two legacy roots, 21 and 33
// with three.
std::vector<std::string> legacy_hook_command_texts(std::string_view hook_path,
                                                   std::string_view agent_word);

// `body` with every legacy command text replaced by the current command, one legacy text after
// another in sorted order, each occurrence left to right without overlap; an occurrence that
// overlaps a current command is left alone, so a rewritten text, rewritten again, stays as it
// is. Pure.
std::string migrate_legacy_hook_config_body(std::string_view body, std::string_view hook_path,
                                            std::string_view agent_word);

// How a file's text is read around a rewritten command.
enum class HookConfigFormat { Text, Json, Toml };

// ".json" and ".toml" files by their names; Text for any other.
HookConfigFormat hook_config_format(const std::filesystem::path& path);

struct MigratedHookConfig {
  std::string text;
  std::vector<std::string> left;  // "line {n}: {why}" for each legacy occurrence left as it is
  bool unread = false;            // holds a legacy text but does not read in its format: left whole
};

// The same rewrite, aware of the file's format: each occurrence gets the current command written
// as the string or comment that holds it needs (JSON and TOML basic strings: backslash escapes,
// \uXXXX for control characters; a TOML literal string, which cannot hold a single quote: the
// forwarder path in shell double quotes instead). An occurrence is left as it is, and listed,
// where no form can stand, or where the rewrite would stop the text reading in its format (JSON
// with comments allowed; TOML 1.0). A JSON or TOML text that holds a legacy text but does not read
// is left whole, `unread` set: no agent can use it, and it may be a save caught half way. For Text
// this is migrate_legacy_hook_config_body, nothing listed.
MigratedHookConfig migrate_legacy_hook_config(std::string_view body, std::string_view hook_path,
                                              std::string_view agent_word, HookConfigFormat format);

// One file's rewrite, planned from what was read.
struct HookConfigRewrite {
  std::filesystem::path path;
  std::string original;
  std::string rewritten;
  std::vector<std::string> left;  // as in MigratedHookConfig
  bool unread = false;            // as in MigratedHookConfig; then `rewritten` is `original`
};

// None when the file cannot be read as UTF-8 text (missing, no permission, a folder, not UTF-8)
// or holds no legacy command; the file's format follows its name. A file that holds one but does
// not read in its format gets a plan that changes nothing, `unread` set.
std::optional<HookConfigRewrite> plan_hook_config_rewrite(const std::filesystem::path& path,
                                                          std::string_view hook_path,
                                                          std::string_view agent_word);

enum class RewriteOutcome { Written, ChangedMeanwhile };

// Replaces the file with the rewritten text the safe way (write_file_if_unchanged: a temporary
// file in the real file's folder renamed over it; a symbolic link is followed and stays;
// permission bits kept), unless it no longer holds what the plan read, asked again at the last
// moment before the replace. A file we may not write fails as writing it in place would.
Result<RewriteOutcome> apply_hook_config_rewrite(const HookConfigRewrite& plan);

// The four files in order (Cursor's hooks.json, Claude Code's settings.json, Codex's config.toml
// and hooks.json), each by its format. A failed write puts "failed to migrate hook config {path}:
// {error}" on `diagnostics`, a file an agent changed meanwhile "left hook config {path} as it is:
// it changed while it was being migrated", one with a legacy command that does not read "left hook
// config {path} as it is: it does not read as {JSON|TOML}", and each occurrence left "left a
// legacy hook command in {path} as it is, line {n}: {why}"; the other files are still done.
void migrate_legacy_hook_configs(const std::optional<std::filesystem::path>& resource_folder,
                                 const Home& home, std::ostream& diagnostics);
void migrate_legacy_hook_configs(const std::optional<std::filesystem::path>& resource_folder);

}  // namespace pellora::integrations
