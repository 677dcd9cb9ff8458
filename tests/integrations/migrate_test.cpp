/*
 * Checks that hook commands written by legacy installs are turned into the current forwarder
 * command, first as plain text and then in real files. The expected legacy texts are built here
 * from install roots and agent words, and compared with what the migration lists and replaces. The
 * format tests parse the rewritten JSON or TOML and let a shell split the command, since its
 * quoting may differ between containers. The file tests run the whole migration in a temporary
 * home folder and look at bytes, modes, links, leftover files and the diagnostics stream,
 * including cases where a write fails or another writer interferes.
 */
#include "pellora/integrations/migrate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <toml++/toml.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pellora/integrations/paths.hpp"
#include "pellora/testing/unprivileged.hpp"
#include "temp_home.hpp"

namespace pellora::integrations {
namespace {

namespace fs = std::filesystem;
using ::pellora::testing::as_unprivileged;
using ::pellora::testing::give_to_unprivileged;
using testing::folder_entries;
using testing::read_all;
using testing::TempHome;

// The space in this root matters: the unquoted Node form contains it as it is, so a match cannot
// stop at the first blank.
const std::string kMacRoot = "/Applications/Pellora Light.app/Contents/Resources";
const std::string kMacHook = kMacRoot + "/hooks/pellora-hook";
// The only root with backslashes, so the only one for which the JSON-escaped and unquoted forms
// differ from the plain path.
const std::string kWinRoot = R"(C:\Program Files\Pellora Light\resources)";
// A root outside the two default folders. It counts as legacy only while the running forwarder
// itself lies in it.
const std::string kVolumesRoot = "/Volumes/Apps/Pellora Light.app/Contents/Resources";
const std::string kVolumesHook = kVolumesRoot + "/hooks/pellora-hook";
const char* const kWords[] = {"cursor", "claude-code", "codex"};

// Goes left to right and does not look again at text it has just put in, so a replacement may
// contain `from`. `from` must not be empty: an empty one matches everywhere without moving `i`,
// and the loop would not end.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}
// Inside shell single quotes nothing can be escaped, so a quote closes the string, adds an escaped
// quote and opens it again: o'neil becomes o'\''neil.
std::string sq(const std::string& s) {
  return replaced(s, "'", R"('\'')");
}
// Touches double quotes only and leaves backslashes alone. Where both need escaping, bs() has to
// run first, or the backslashes added here would be doubled too.
std::string dq(const std::string& s) {
  return replaced(s, "\"", R"(\")");
}
std::string bs(const std::string& s) {
  return replaced(s, "\\", R"(\\)");
}

// The seven legacy forms, written out independently of the code under test.
std::vector<std::string> legacy_forms(const std::string& root, const std::string& word) {
  std::vector<std::string> forms;
  std::vector<std::string> scripts{"send-hook.mjs"};
  // Codex had a second script, so its four Node forms come twice: 2 * 4 + 3 = 11 texts for a root,
  // against 7 for the other words.
  if (word == "codex") scripts.push_back("notify-chain.mjs");
  for (const auto& script : scripts) {
    // Joined with forward slashes under the Windows root as well, which gives mixed paths such as
    // C:\Program Files\Pellora Light\resources/integrations/cursor/hooks/send-hook.mjs.
    const std::string p = root + "/integrations/" + word + "/hooks/" + script;
    forms.push_back("node '" + sq(p) + "'");              // L1
    forms.push_back("node \"" + dq(p) + "\"");            // L2
    // Here the backslash before each quote is part of the text: this is how the command looks
    // inside a JSON string.
    forms.push_back(R"(node \")" + dq(bs(p)) + R"(\")");  // L3
    // Without quotes the path is still written with doubled backslashes. For a root without
    // backslashes this is simply the word node and the path.
    forms.push_back("node " + bs(p));                     // L4
  }
  const std::string h = root + "/hooks/pellora-hook";
  forms.push_back("'" + sq(h) + "' " + word);              // L5
  forms.push_back("\"" + dq(h) + "\" " + word);            // L6
  forms.push_back(R"(\")" + dq(bs(h)) + R"(\" )" + word);  // L7
  return forms;
}

TEST(LegacyTexts, CountsSortedByBytesWithoutDuplicates) {
  struct Case {
    std::string hook;
    std::size_t cursor, claude, codex;
  };
  // A root gives 7 texts, or 11 for codex. With the forwarder in a default folder there are two
  // roots, so 14 and 22; a forwarder elsewhere adds its own root as a third, so 21 and 33.
  const Case cases[] = {{kMacHook, 14, 14, 22}, {kVolumesHook, 21, 21, 33}};
  for (const auto& c : cases) {
    EXPECT_EQ(legacy_hook_command_texts(c.hook, "cursor").size(), c.cursor) << c.hook;
    EXPECT_EQ(legacy_hook_command_texts(c.hook, "claude-code").size(), c.claude) << c.hook;
    EXPECT_EQ(legacy_hook_command_texts(c.hook, "codex").size(), c.codex) << c.hook;
  }
  for (const char* word : kWords) {
    const auto texts = legacy_hook_command_texts(kVolumesHook, word);
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
    // Double-quoted forwarder forms first, then single-quoted, JSON-escaped, and the Node ones.
    std::string firsts;
    // Collapses runs of equal first characters, so a group that was split up would show as a
    // repeated character.
    for (const auto& t : texts) {
      if (firsts.empty() || firsts.back() != t[0]) firsts += t[0];
    }
    // Four characters: a double quote, a single quote, a backslash and the letter n, not a line
    // feed. That is their byte order: 0x22, 0x27, 0x5C, 0x6E.
    EXPECT_EQ(firsts, "\"'\\n") << word;
    std::vector<std::string> want;
    // The hook is the one under kVolumesRoot, so all three roots apply. Comparing the complete
    // sorted lists also catches a missing, extra or repeated text.
    for (const auto& root : {kMacRoot, kVolumesRoot, kWinRoot}) {
      for (auto& f : legacy_forms(root, word)) want.push_back(f);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(texts, want) << word;
  }
}

TEST(MigrateBody, EveryLegacyFormOfEveryRootAndAgentWord) {
  for (const std::string& hook : {kMacHook, kVolumesHook}) {
    for (const char* word : kWords) {
      const std::string current = "'" + hook + "' " + word;
      for (const auto& root : {kMacRoot, kWinRoot, kVolumesRoot}) {
        if (root == kVolumesRoot && hook == kMacHook) continue;  // not a legacy root then
        for (const auto& legacy : legacy_forms(root, word)) {
          // The body is neither JSON nor TOML and holds a control byte, so this works on raw text,
          // and everything around the match must come back unchanged.
          const std::string body = "before \x01 " + legacy + " --after\n";
          EXPECT_EQ(migrate_legacy_hook_config_body(body, hook, word),
                    "before \x01 " + current + " --after\n")
              << hook << " / " << word << " / " << legacy;
        }
      }
    }
  }
}

// The cases that must stay matter as much as those that change: a looser match would rewrite
// commands the user set up on purpose.
TEST(MigrateBody, RewritesOnlyWhatItRecognises) {
  struct Case {
    const char* what;
    std::string hook, word, body, result;
  };
  // Ends with a space and has no agent word yet; each case adds its own.
  const std::string mac_current = "'" + kMacHook + "' ";
  // Some results follow from matching exact texts. The path with backslashes throughout stays,
  // because the known forms have forward slashes after the root. The notify list with separate
  // items stays, because "node " is not directly followed by the path there. In codex-notify only
  // the part up to codex is matched, so "-notify --chain notify-send hi" remains behind the new
  // command.
  const Case cases[] = {
      {"unquoted Node command in Cursor's hooks", kMacHook, "cursor",
       R"({"version":1,"hooks":{"stop":[{"command":"node /Applications/Pellora Light.app/Contents/Resources/integrations/cursor/hooks/send-hook.mjs"}]}})",
       R"({"version":1,"hooks":{"stop":[{"command":"')" + kMacHook + R"(' cursor"}]}})"},
      {"JSON-escaped Node command from the Windows folder", kMacHook, "claude-code",
       R"({"command": "node \"C:\\Program Files\\Pellora Light\\resources/integrations/claude-code/hooks/send-hook.mjs\""})",
       R"({"command": "')" + kMacHook + R"(' claude-code"})"},
      {"the same written with backslashes throughout", kMacHook, "claude-code",
       R"({"command": "node \"C:\\Program Files\\Pellora Light\\resources\\integrations\\claude-code\\hooks\\send-hook.mjs\""})",
       R"({"command": "node \"C:\\Program Files\\Pellora Light\\resources\\integrations\\claude-code\\hooks\\send-hook.mjs\""})"},
      {"Codex notify script gets the word codex", kMacHook, "codex",
       "notify = [\"bash\", \"-lc\", \"node '" + kMacRoot +
           "/integrations/codex/hooks/notify-chain.mjs'\"]\n",
       "notify = [\"bash\", \"-lc\", \"" + mac_current + "codex\"]\n"},
      {"Codex notify as separate list items", kMacHook, "codex",
       "notify = [\"node\", \"" + kMacRoot + "/integrations/codex/hooks/notify-chain.mjs\"]\n",
       "notify = [\"node\", \"" + kMacRoot + "/integrations/codex/hooks/notify-chain.mjs\"]\n"},
      {"default folder's forwarder while the app runs elsewhere", kVolumesHook, "cursor",
       "'" + kMacHook + "' cursor", "'" + kVolumesHook + "' cursor"},
      {"a forwarder in some other folder", kVolumesHook, "cursor",
       "'/opt/Other/hooks/pellora-hook' cursor", "'/opt/Other/hooks/pellora-hook' cursor"},
      {"current command in double quotes", kMacHook, "claude-code",
       "\"" + kMacHook + "\" claude-code", mac_current + "claude-code"},
      {"current command without quotes", kMacHook, "claude-code", kMacHook + " claude-code",
       kMacHook + " claude-code"},
      {"another agent's word", kMacHook, "cursor", "\"" + kMacHook + "\" claude-code",
       "\"" + kMacHook + "\" claude-code"},
      {"what follows a matched text stays", kVolumesHook, "codex",
       "notify = [\"bash\", \"-lc\", \"'" + kMacHook + "' codex-notify --chain notify-send hi\"]",
       "notify = [\"bash\", \"-lc\", \"'" + kVolumesHook +
           "' codex-notify --chain notify-send hi\"]"},
      {"every occurrence, left to right", kMacHook, "cursor",
       "\"" + kMacHook + "\" cursor;\"" + kMacHook + "\" cursor",
       mac_current + "cursor;" + mac_current + "cursor"},
      {"nothing to do", kMacHook, "codex", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(migrate_legacy_hook_config_body(c.body, c.hook, c.word), c.result) << c.what;
  }
}

TEST(MigrateBody, QuotesInTheForwarderPathAreEscaped) {
  const std::string hook = "/Users/o'neil/Pellora Light/hooks/pellora-hook";
  EXPECT_EQ(current_hook_command(hook, "cursor"),
            R"('/Users/o'\''neil/Pellora Light/hooks/pellora-hook' cursor)");
  // This folder is not one of the default roots. The double-quoted text is recognised because the
  // running forwarder's own folder counts as a root, and the result must gain the quote escaping
  // that the double-quoted form did not need.
  EXPECT_EQ(migrate_legacy_hook_config_body("\"" + hook + "\" cursor", hook, "cursor"),
            R"('/Users/o'\''neil/Pellora Light/hooks/pellora-hook' cursor)");
}

TEST(MigrateBody, RunningTwiceChangesNothingMore) {
  // The last ones hold a quote, a backslash or "node " before a default install folder, so that
  // legacy texts stand inside their own current command.
  const std::string hooks[] = {kMacHook,
                               kVolumesHook,
                               installed_hook_path(std::nullopt),
                               "/x'" + kMacHook,
                               "/x\"" + kMacHook,
                               "/x\\" + kMacHook,
                               "/node " + kMacHook,
                               "/x'" + kWinRoot + "/hooks/pellora-hook"};
  for (const std::string& hook : hooks) {
    for (const char* word : kWords) {
      const std::string current = current_hook_command(hook, word);
      // With "/x'" before kMacHook, the current command is '/x'\''/Applications/…/pellora-hook'
      // followed by the word. Its tail, from the last opening quote on, is exactly the
      // single-quoted legacy text for the default folder. Replacing it there would nest one
      // command in another, and grow the file at each start.
      EXPECT_EQ(migrate_legacy_hook_config_body(current, hook, word), current) << hook;
      std::string body = "{\n";
      // Puts every known text into one body, so that a replacement that creates a new match with
      // its neighbours would show in the second pass.
      for (const auto& legacy : legacy_hook_command_texts(hook, word)) body += legacy + ",\n";
      body += "}\n";
      const std::string once = migrate_legacy_hook_config_body(body, hook, word);
      // Guards against an empty proof: if the first pass did nothing, the comparison below would
      // hold trivially.
      EXPECT_NE(once, body);
      EXPECT_EQ(migrate_legacy_hook_config_body(once, hook, word), once) << hook << " " << word;
    }
  }
}

// The words a shell makes of `command`, one a line: what the agent will really run.
std::string shell_words(const std::string& command) {
  // The shell parses the command into words and prints them but does not start the forwarder, so
  // the install folders under test need not exist.
  int fds[2];
  if (::pipe(fds) != 0) return "<no pipe>";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // The child has no use for the read end; its output goes to the write end through descriptor 1.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // "sh" becomes $0 and the command $1. The eval makes the shell parse the command's own quoting,
  // so '/opt/Pellora Light/hooks/pellora-hook' codex gives two lines, the first with its space
  // intact.
  const char* argv[] = {"/bin/sh",       "-c",   R"(eval "set -- $1" && printf '%s\n' "$@")", "sh",
                        command.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The write end had to be closed first: while this process still held it, the loop below would
  // never see the end of the output.
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  // Checked only now so that both descriptors are closed on this path too. Without a child the
  // read ends at once, and there is no process to wait for.
  if (spawned != 0) return "<no shell>";
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A command with unbalanced quotes makes the eval fail. The text returned then cannot equal the
  // expected words, so the caller's comparison shows what happened.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "<the shell refused it>";
}

// Each place a legacy command stands in, with install folders whose paths the current command
// cannot hold as they are: the file reads as before, and the command in it runs the current
// forwarder; where no form can stand, the command is left, and said so.
TEST(MigrateFormats, TheRewrittenFileStillReadsAndItsCommandRunsTheCurrentForwarder) {
  struct Container {
    const char* name;
    const char* file;
    std::string text;
    bool toml;
    bool literal;  // a TOML literal string: a path with a single quote cannot stand in it
  };
  const std::string mac_script = kMacRoot + "/integrations/codex/hooks/notify-chain.mjs";
  // In the JSON cases the command is at hooks.Stop[0].hooks[0].command, in the TOML cases it is
  // the third item of notify. The reading code below relies on both places.
  const Container containers[] = {
      {"a JSON string", ".claude/settings.json",
       R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "node ')" + kMacRoot +
           R"(/integrations/claude-code/hooks/send-hook.mjs'"}]}]}})",
       false, false},
      {"an escaped double-quoted forwarder in a JSON string", ".codex/hooks.json",
       R"({"hooks": {"Stop": [{"hooks": [{"command": "\")" + kMacHook + R"(\" codex"}]}]}})", false,
       false},
      {"a TOML literal string", ".codex/config.toml",
       "notify = ['bash', '-lc', 'node \"" + mac_script + "\"']\n", true, true},
      {"a TOML basic string", ".codex/config.toml",
       "notify = [\"bash\", \"-lc\", \"node '" + mac_script + "'\"]\n", true, false},
      {"a double-quoted forwarder in a TOML literal string", ".codex/config.toml",
       "notify = ['bash', '-lc', '\"" + kMacHook + "\" codex']\n", true, true},
  };
  // Each folder after the first brings one character that a shell, JSON or TOML treats specially:
  // a space, a double quote, a single quote and a backslash.
  const std::string folders[] = {"/opt/pellora", "/opt/Pellora Light", "/opt/pel\"lora",
                                 "/opt/o'neil", "/opt/back\\slash"};
  for (const auto& c : containers) {
    for (const auto& folder : folders) {
      SCOPED_TRACE(std::string(c.name) + " with the app in " + folder);
      TempHome home;
      const fs::path file = home.write(c.file, c.text);
      std::ostringstream diagnostics;
      migrate_legacy_hook_configs(fs::path(folder), home.home(), diagnostics);
      const std::string after = read_all(file);
      std::string command;
      if (c.toml) {
        try {
          const toml::table table = toml::parse(after);
          // A missing item becomes a visible placeholder, so it fails in the comparison below and
          // not with an exception.
          command = table["notify"][2].value_or(std::string("<no command>"));
        } catch (const toml::parse_error& e) {
          ADD_FAILURE() << "no longer TOML: " << e.what() << "\n" << after;
          continue;
        }
      } else {
        // With exceptions switched off, a failed parse gives a discarded value, which lets the
        // test report the text and go on to the next folder.
        const auto json = nlohmann::json::parse(after, nullptr, false);
        if (json.is_discarded()) {
          ADD_FAILURE() << "no longer JSON:\n" << after;
          continue;
        }
        command = json["hooks"]["Stop"][0]["hooks"][0]["command"];
      }
      const std::string word =
          std::string(c.file) == ".claude/settings.json" ? "claude-code" : "codex";
      // TOML literal strings have no escapes and end at the first single quote, so a path such as
      // /opt/o'neil cannot be written in one, however the command is quoted.
      if (c.literal && folder.find('\'') != std::string::npos) {
        EXPECT_EQ(after, c.text);
        EXPECT_EQ(diagnostics.str(),
                  "left a legacy hook command in " + file.string() +
                      " as it is, line 1: the current command cannot be written inside a TOML "
                      "literal string\n");
      } else {
        // Compares the words the shell sees and not the text. The usual single-quoted command
        // cannot stand in a TOML literal string even for /opt/pellora, so another quoting is
        // acceptable as long as it gives the same two words.
        EXPECT_EQ(shell_words(command), folder + "/hooks/pellora-hook\n" + word + "\n") << after;
        EXPECT_EQ(diagnostics.str(), "");
      }
      // A second start finds nothing more to do.
      std::ostringstream again;
      migrate_legacy_hook_configs(fs::path(folder), home.home(), again);
      EXPECT_EQ(read_all(file), after);
      // A command that had to be left is reported again at the second start, so both outputs are
      // equal; in the other cases both are empty.
      EXPECT_EQ(again.str(), diagnostics.str());
    }
  }
}

// Where the current command cannot stand at all, or would stop a file that read from reading, the
// occurrence is left and listed.
TEST(MigrateFormats, AnOccurrenceNoFormFitsIsLeftAndListed) {
  const std::string claude_script = kMacRoot + "/integrations/claude-code/hooks/send-hook.mjs";
  struct Case {
    const char* name;
    HookConfigFormat format;
    std::string text;
    std::string hook;
    // The line is that of the occurrence, counted from 1, followed by the reason it was left.
    std::string left;
  };
  const Case cases[] = {
      {"a byte that is not UTF-8 in the path, into a JSON string", HookConfigFormat::Json,
       R"({"command": "node ')" + claude_script + R"('"})", "/opt/caf\xE9/hooks/pellora-hook",
       "line 1: the file would no longer read as JSON"},
      {"a line feed in the path, into a TOML comment", HookConfigFormat::Toml,
       "a = 1\n# node '" + claude_script + "'\n", "/opt/two\nlines/hooks/pellora-hook",
       "line 2: the current command cannot be written inside a comment"},
      {"the end of a comment in the path, into a JSON block comment", HookConfigFormat::Json,
       "/* node '" + claude_script + "' */ {}", "/opt/a*/b/hooks/pellora-hook",
       "line 1: the current command cannot be written inside a block comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MigratedHookConfig migrated =
        migrate_legacy_hook_config(c.text, c.hook, "claude-code", c.format);
    EXPECT_EQ(migrated.text, c.text);
    EXPECT_EQ(migrated.left, std::vector<std::string>{c.left});
  }
}

// --- the files under a temporary home folder ---

class MigrateFilesTest : public ::testing::Test {
 protected:
  // No test creates this folder: only its path matters, as the start of the expected commands. It
  // must stay in step with hook_, which is the forwarder below it.
  const fs::path resources_ = "/opt/Pellora Light/share/pellora-light";
  const std::string hook_ = "/opt/Pellora Light/share/pellora-light/hooks/pellora-hook";
  TempHome home_;
  // Collects the output of all migrate() calls in a test, so an empty string at the end covers
  // each of them.
  std::ostringstream diagnostics_;

  void migrate() { migrate_legacy_hook_configs(resources_, home_.home(), diagnostics_); }
  // Plain quoting is enough here because hook_ contains no single quote.
  std::string current(const std::string& word) const { return "'" + hook_ + "' " + word; }
  // Holds the JSON-escaped Node form. The text must stay equal to claude_settings_after() except
  // for the command, as the tests compare whole files.
  std::string legacy_claude_settings() const {
    return "{\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
           "\"node \\\"" +
           kMacRoot +
           "/integrations/claude-code/hooks/send-hook.mjs\\\"\"}]}]\n  },\n"
           "  \"model\": \"opus\"\n}\n";
  }
  std::string claude_settings_after() const {
    return "{\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
           "\"" +
           current("claude-code") + "\"}]}]\n  },\n  \"model\": \"opus\"\n}\n";
  }
};

// If lstat fails, the zeroed structure gives the time 0, which does not match the time
// set_old_mtime() sets, so a vanished file fails the comparison.
struct timespec mtime_of(const fs::path& file) {
  struct stat st {};
  ::lstat(file.c_str(), &st);
  return st.st_mtim;
}

// A fixed time far in the past makes any later write visible, even one within the same clock tick.
// The ASSERT leaves only this helper, not the test that calls it.
void set_old_mtime(const fs::path& file) {
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_F(MigrateFilesTest, RewritesTheFourFilesLeavingEveryOtherByte) {
  // Carriage returns, no line feed at the end and an unrelated lint hook: a migration that parsed
  // the file and wrote it out anew would lose some of these bytes.
  const auto cursor = home_.write(
      ".cursor/hooks.json",
      "{\r\n  \"version\": 1,\r\n  \"hooks\": {\"stop\": [{\"command\": \"node " + kMacRoot +
          "/integrations/cursor/hooks/send-hook.mjs\"}], \"afterFileEdit\": [{\"command\": "
          "\"./lint.sh\"}]}\r\n}");
  const auto claude = home_.write(".claude/settings.json", legacy_claude_settings());
  // An uncommon mode, so that a replacement file created with default permissions would be noticed
  // below.
  ASSERT_EQ(::chmod(claude.c_str(), 0640), 0);
  const auto toml = home_.write(".codex/config.toml",
                                "# the light\nnotify = [\"bash\", \"-lc\", \"node '" + kMacRoot +
                                    "/integrations/codex/hooks/notify-chain.mjs'\"]\n"
                                    "model = \"gpt-5\"\n");
  const auto hooks =
      home_.write(".codex/hooks.json", "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"'" +
                                           kMacHook + "' codex\"}]}]}}");
  migrate();
  EXPECT_EQ(diagnostics_.str(), "");
  EXPECT_EQ(read_all(cursor),
            "{\r\n  \"version\": 1,\r\n  \"hooks\": {\"stop\": [{\"command\": \"" +
                current("cursor") +
                "\"}], \"afterFileEdit\": [{\"command\": \"./lint.sh\"}]}\r\n}");
  EXPECT_EQ(read_all(claude), claude_settings_after());
  EXPECT_EQ(read_all(toml), "# the light\nnotify = [\"bash\", \"-lc\", \"" + current("codex") +
                                "\"]\nmodel = \"gpt-5\"\n");
  EXPECT_EQ(read_all(hooks),
            "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"" + current("codex") + "\"}]}]}}");
  EXPECT_EQ(fs::status(claude).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // No temporary file is left beside the files.
  EXPECT_EQ(folder_entries(home_.path() / ".codex"),
            (std::vector<std::string>{"config.toml", "hooks.json"}));
  EXPECT_EQ(folder_entries(home_.path() / ".claude"), (std::vector<std::string>{"settings.json"}));
}

TEST_F(MigrateFilesTest, FilesWithoutLegacyCommandsAreNotWritten) {
  // Holds the current command and an unquoted forwarder. Neither is a legacy text, so there is no
  // reason to write.
  const auto claude = home_.write(
      ".claude/settings.json", "{\"hooks\": {\"Stop\": [{\"command\": \"" + current("claude-code") +
                                   "\"}, {\"command\": \"" + kMacHook + " claude-code\"}]}}\n");
  const auto cursor = home_.write(".cursor/hooks.json", "{\"version\":1,\"hooks\":{}}");
  set_old_mtime(claude);
  set_old_mtime(cursor);
  struct stat before {};
  ::stat(claude.c_str(), &before);
  migrate();
  struct stat after {};
  ::stat(claude.c_str(), &after);
  // The inode and the time belong together: an unchanged inode rules out replacement by rename, an
  // unchanged time rules out writing in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(mtime_of(claude).tv_sec, 1000000000);
  EXPECT_EQ(mtime_of(cursor).tv_sec, 1000000000);
  EXPECT_EQ(diagnostics_.str(), "");
}

TEST_F(MigrateFilesTest, SecondRunWritesNothing) {
  const auto claude = home_.write(".claude/settings.json", legacy_claude_settings());
  migrate();
  ASSERT_EQ(read_all(claude), claude_settings_after());
  // Set back after the first run, which did write; only a second write could now move it.
  set_old_mtime(claude);
  migrate();
  EXPECT_EQ(read_all(claude), claude_settings_after());
  EXPECT_EQ(mtime_of(claude).tv_sec, 1000000000);
}

TEST_F(MigrateFilesTest, FilesThatCannotBeReadAreSkippedSilently) {
  fs::create_directories(home_.path() / ".cursor/hooks.json");  // a folder in its place
  // The byte 0xFF never occurs in UTF-8. The legacy command before it is complete, so the file is
  // skipped as a whole and not for lack of a match.
  const std::string not_utf8 = legacy_claude_settings() + "\xFF";
  const auto claude = home_.write(".claude/settings.json", not_utf8);
  migrate();
  EXPECT_EQ(diagnostics_.str(), "");
  EXPECT_TRUE(fs::is_directory(home_.path() / ".cursor/hooks.json"));
  EXPECT_EQ(read_all(claude), not_utf8);
  // Missing files are not created, nor their folders.
  EXPECT_FALSE(fs::exists(home_.path() / ".codex"));
}

TEST_F(MigrateFilesTest, FileWithoutReadPermissionIsSkippedSilently) {
  const auto claude = home_.write(".claude/settings.json", legacy_claude_settings());
  give_to_unprivileged(home_.path());
  ASSERT_EQ(::chmod(claude.c_str(), 0), 0);
  // Root may read a file whatever its mode, so the migration has to run as an ordinary user for
  // mode 0 to have an effect.
  EXPECT_EQ(as_unprivileged([&] {
              migrate();
              return diagnostics_.str();
            }),
            "");
  ::chmod(claude.c_str(), 0600);
  EXPECT_EQ(read_all(claude), legacy_claude_settings());
}

TEST_F(MigrateFilesTest, SymlinkedSettingsFileIsRewrittenThroughTheLink) {
  const auto real = home_.write("dotfiles/claude/settings.json", legacy_claude_settings());
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  const fs::path link = home_.path() / ".claude/settings.json";
  fs::create_directories(link.parent_path());
  // A relative target is resolved from the link's own folder, .claude, so it must be followed from
  // there and not from the working directory.
  fs::create_symlink("../dotfiles/claude/settings.json", link);
  migrate();
  EXPECT_EQ(diagnostics_.str(), "");
  // Renaming a new file onto the link's path would leave a regular file here and the real one in
  // dotfiles untouched.
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../dotfiles/claude/settings.json");
  EXPECT_EQ(read_all(real), claude_settings_after());
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(folder_entries(real.parent_path()), (std::vector<std::string>{"settings.json"}));
  EXPECT_EQ(folder_entries(link.parent_path()), (std::vector<std::string>{"settings.json"}));
}

// Limits the size of files this process may write, so that a write fails even for root.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so an object of this class should live only as long as
  // the writes that are meant to fail.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default this signal ends the process. When it is ignored, the write fails with EFBIG and
    // the code under test can handle it.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    // Only the soft limit is lowered. The hard one stays, so the destructor can raise it again
    // without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Lifts the limit before the old handler comes back, so that no write in between can raise the
  // signal.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_ {};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(MigrateFilesTest, FailedWriteIsReportedAndTheOtherFilesAreStillDone) {
  // Trailing spaces are valid after a JSON value, so the file still reads while its size goes far
  // beyond the limit.
  const std::string padding(8192, ' ');
  const std::string cursor_body = "{\"hooks\":{\"stop\":[{\"command\":\"node " + kMacRoot +
                                  "/integrations/cursor/hooks/send-hook.mjs\"}]}}" + padding;
  const auto cursor = home_.write(".cursor/hooks.json", cursor_body);
  const auto claude =
      home_.write(".claude/settings.json", R"(["\")" + kMacHook + R"(\" claude-code"])");
  {
    FileSizeLimit limit(1024);  // the Cursor file is larger, the Claude Code file is not
    migrate();
  }
  // The number is EFBIG on Linux.
  EXPECT_EQ(diagnostics_.str(), "failed to migrate hook config " + cursor.string() +
                                    ": File too large (os error 27)\n");
  EXPECT_EQ(read_all(cursor), cursor_body);
  // The half-written temporary file must be gone as well, not only the original intact.
  EXPECT_EQ(folder_entries(cursor.parent_path()), (std::vector<std::string>{"hooks.json"}));
  EXPECT_EQ(read_all(claude), "[\"" + current("claude-code") + "\"]");
}

// A read-only file is refused; a writable file in a read-only folder is rewritten in place.
TEST_F(MigrateFilesTest, ReadOnlyFileIsReportedAndReadOnlyFolderIsWrittenInPlace) {
  const auto cursor = home_.write(".cursor/hooks.json", R"(["\")" + kMacHook + R"(\" cursor"])");
  const auto claude =
      home_.write(".claude/settings.json", R"(["\")" + kMacHook + R"(\" claude-code"])");
  give_to_unprivileged(home_.path());
  ASSERT_EQ(::chmod(cursor.c_str(), 0444), 0);
  // Without write permission on the folder no temporary file can be created beside the settings,
  // so replacing by rename is impossible and writing in place is the way left.
  ASSERT_EQ(::chmod(claude.parent_path().c_str(), 0555), 0);
  const std::string diagnostics = as_unprivileged([&] {
    migrate();
    return diagnostics_.str();
  });
  ::chmod(claude.parent_path().c_str(), 0755);
  // A rename needs write permission on the folder and not on the file, so the refusal of a 0444
  // file does not come about by itself. This pins it down.
  EXPECT_EQ(diagnostics, "failed to migrate hook config " + cursor.string() +
                             ": Permission denied (os error 13)\n");
  EXPECT_EQ(read_all(cursor), R"(["\")" + kMacHook + R"(\" cursor"])");
  EXPECT_EQ(read_all(claude), "[\"" + current("claude-code") + "\"]");
}

TEST_F(MigrateFilesTest, FileChangedSinceItWasReadIsLeftToItsWriter) {
  const auto claude = home_.write(".claude/settings.json", legacy_claude_settings());
  // Planning reads the file and computes the new text; applying writes it. Calling them separately
  // leaves room for a change in between.
  const auto plan = plan_hook_config_rewrite(claude, hook_, "claude-code");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->rewritten, claude_settings_after());
  home_.write(".claude/settings.json", legacy_claude_settings() + "\n");  // the agent wrote
  const auto outcome = apply_hook_config_rewrite(*plan);
  // A changed file is an ordinary outcome and not an error, so the result is ok and its value
  // tells the difference.
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, RewriteOutcome::ChangedMeanwhile);
  EXPECT_EQ(read_all(claude), legacy_claude_settings() + "\n");

  // The old plan rests on text that is no longer in the file, so a retry has to begin with a new
  // one.
  const auto fresh = plan_hook_config_rewrite(claude, hook_, "claude-code");
  ASSERT_TRUE(fresh.has_value());
  const auto written = apply_hook_config_rewrite(*fresh);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, RewriteOutcome::Written);
  EXPECT_EQ(read_all(claude), claude_settings_after() + "\n");
}

// An agent that saves its file at the last moment before the rewrite replaces it (the new text
// already flushed beside it) keeps its save, and standard error says the file was left. A
// fanotify permission event holds that moment still: the rewrite's read of the file waits while
// the "agent" writes through a descriptor it opened before.
TEST_F(MigrateFilesTest, AnAgentsSaveAtTheLastMomentIsKept) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "fanotify permission events need CAP_SYS_ADMIN in the initial user namespace, "
                    "which a user namespace does not give: run the tests as root";
  }
  const auto claude = home_.write(".claude/settings.json", legacy_claude_settings());
  // Three bytes longer than the original, so the save changes both the content and the size.
  const std::string agents_save = legacy_claude_settings() + "  \n";
  // Opened before the mark is set, so the agent's own access raises no event that it would have to
  // answer itself.
  const int agent_fd = ::open(claude.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(agent_fd, 0);
  // Permission events need a class above plain notification. The descriptor does not block,
  // because the thread waits in poll().
  const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
  ASSERT_GE(fan, 0) << std::strerror(errno);
  // From here on, each open of this file waits until the thread answers, so the thread must be
  // running before migrate() is called.
  ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, claude.c_str()), 0);
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);

  // The temporary file holds the whole new text: the rewrite is about to replace the file.
  auto about_to_replace = [&] {
    // Lists the folder and asks for sizes but does not open the marked file: that would wait for
    // an answer only this thread can give.
    for (const auto& e : fs::directory_iterator(claude.parent_path())) {
      // An equal size means the new text has been written in full; a temporary file still being
      // filled does not count.
      if (e.path().filename().string().starts_with(".settings.json.tmp-") &&
          e.file_size() == claude_settings_after().size()) {
        return true;
      }
    }
    return false;
  };
  std::atomic<bool> saved{false};
  std::thread agent([&] {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{fan, POLLIN, 0}, {stop[0], POLLIN, 0}};
      // The poll has no timeout, so the byte in the stop pipe is what ends the thread.
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      ssize_t n = ::read(fan, buffer, sizeof buffer);
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (; n > 0 && FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        if (event->fd < 0) continue;
        // Earlier opens, such as the one for planning, find no finished temporary file and are
        // simply let through. The save happens once, at the first open after the new text is
        // complete.
        if (!saved && about_to_replace()) {
          (void)!::pwrite(agent_fd, agents_save.data(), agents_save.size(), 0);
          (void)!::ftruncate(agent_fd, static_cast<off_t>(agents_save.size()));
          saved = true;
        }
        // Each event has to be answered and its descriptor closed, whether or not the save took
        // place; an unanswered one would leave migrate() waiting for good.
        const fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!::write(fan, &allow, sizeof allow);
        ::close(event->fd);
      }
    }
  });
  migrate();
  (void)!::write(stop[1], "x", 1);
  // Joined before the descriptors are closed, as the thread still uses them until it sees the stop
  // byte.
  agent.join();
  ::close(fan);
  ::close(stop[0]);
  ::close(stop[1]);
  ::close(agent_fd);

  EXPECT_TRUE(saved) << "the rewrite never read the file again after writing its new text";
  EXPECT_EQ(read_all(claude), agents_save);
  EXPECT_EQ(diagnostics_.str(), "left hook config " + claude.string() +
                                    " as it is: it changed while it was being migrated\n");
  // The temporary file with the new text must be removed when the replacement is given up.
  EXPECT_EQ(folder_entries(claude.parent_path()), std::vector<std::string>{"settings.json"});
}

// An agent's in-place save caught half way at start-up (truncated, the first part written, the rest
// still to come through the same descriptor): the half file reads in no format, so it is left to
// its writer, named once on standard error, and rewritten at the next start once whole.
TEST_F(MigrateFilesTest, AnAgentsSaveCaughtHalfWayIsLeftToItsWriter) {
  const std::string codex_toml = "model = \"o3\"\nnotify = [\"bash\", \"-lc\", \"node '" +
                                 kMacRoot +
                                 "/integrations/codex/hooks/notify-chain.mjs'\"]\n[tui]\n"
                                 "notifications = true\n";
  // Comments are not standard JSON, yet the whole file must be migrated at the second start, so
  // they may not count as a reading error.
  const std::string with_comments = "// written by hand\n" + legacy_claude_settings();
  struct Case {
    const char* name;
    const char* file;
    std::string whole;
    std::size_t cut;  // where the writer pauses
    const char* format;
  };
  // Every cut comes after the legacy command, so a search of the text alone would find a match in
  // the half file. The cuts leave an object without its end, the string "op and the table header
  // [tu.
  const Case cases[] = {
      {"JSON cut after the command", ".claude/settings.json", legacy_claude_settings(),
       legacy_claude_settings().find("\"model\""), "JSON"},
      {"JSON with comments cut inside a string", ".claude/settings.json", with_comments,
       with_comments.find("opus") + 2, "JSON"},
      {"TOML cut inside its table header", ".codex/config.toml", codex_toml,
       codex_toml.find("[tui]") + 3, "TOML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path file = home.write(c.file, "");
    // Stays open across the first migration, as a writer in the middle of saving would keep it.
    const int agent = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(agent, 0);
    ASSERT_EQ(::write(agent, c.whole.data(), c.cut), static_cast<ssize_t>(c.cut));
    std::ostringstream first;
    migrate_legacy_hook_configs(resources_, home.home(), first);
    const std::string rest = c.whole.substr(c.cut);
    // Continues at the descriptor's own offset. Had the migration replaced the file, these bytes
    // would go to the old inode and the comparison with the whole text would fail.
    ASSERT_EQ(::write(agent, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ::close(agent);
    EXPECT_EQ(read_all(file), c.whole);
    EXPECT_EQ(first.str(), "left hook config " + file.string() + " as it is: it does not read as " +
                               c.format + "\n");

    std::ostringstream next;
    // The writer is done and the file is whole, so this run must migrate it and report nothing.
    migrate_legacy_hook_configs(resources_, home.home(), next);
    EXPECT_EQ(next.str(), "");
    const std::string word = std::string(c.file) == ".codex/config.toml" ? "codex" : "claude-code";
    EXPECT_NE(read_all(file).find(hook_ + "' " + word), std::string::npos) << read_all(file);
  }
}

TEST_F(MigrateFilesTest, NoPlanForUnchangedOrUnreadableFiles) {
  // A missing file and a file without legacy text both give no plan, so a caller cannot tell them
  // apart from the result.
  EXPECT_FALSE(plan_hook_config_rewrite(home_.path() / "missing.json", hook_, "cursor"));
  const auto plain = home_.write("plain.json", "{}");
  EXPECT_FALSE(plan_hook_config_rewrite(plain, hook_, "cursor"));
}

}  // namespace
}  // namespace pellora::integrations
