// scripts/make-release as a maintainer runs it, on the update road's next build: the description
// it writes is JSON whatever the notes hold, and a release it cannot finish leaves its output
// folder as it was and exits non-zero.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace pellora::test {
namespace {

namespace fs = std::filesystem;

const std::string kDescription = "pellora-light/updates/stable/darwin-x86_64.json";
// ROAD_NEXT is a string literal macro, joined to the text before it when compiled.
const std::string kVersionFolder = "pellora-light/" ROAD_NEXT;

// Both environment settings last until this function returns, so they cover the whole run of the
// script, which has 180 seconds to end.
RunResult make_release(const fs::path& out, const std::string& notes) {
  ScopedEnv key("PELLORA_RELEASE_KEY", ROAD_DIR "/release.key");
  ScopedEnv password("PELLORA_RELEASE_PASSWORD", std::nullopt);
  return run_program(
      {PELLORA_SOURCE_DIR "/scripts/make-release", "--build", PELLORA_BUILD_DIR, "--component",
       "update-road-" ROAD_NEXT, "--out", out.string(), "--notes", notes},
      std::chrono::seconds(180));
}

// Every entry under a folder with its kind and a digest of its content (archives are large).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by path relative to the root and kept sorted, so two snapshots compare equal whatever
  // order the directory walk took.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself, so a file swapped for a link to the same content still
    // changes the entry through its mode.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const std::string content = S_ISDIR(st.st_mode) ? "" : read_file(e.path());
    // A folder counts only by being there; a file with mode 0644 holding "earlier\n" becomes
    // "33188 8 bytes, digest ..." (33188 is octal 100644). The std::hash values need only agree
    // within one process, so don't store them as expected results.
    out[fs::relative(e.path(), root).string()] =
        S_ISDIR(st.st_mode)
            ? "<dir>"
            : std::to_string(st.st_mode) + " " + std::to_string(content.size()) +
                  " bytes, digest " + std::to_string(std::hash<std::string>{}(content));
  }
  return out;
}

TEST(MakeRelease, AnyNotesGoIntoTheDescriptionEscaped) {
  // The notes hold real control characters, while the raw strings hold the backslash spelling
  // looked for in the file. A \x escape swallows every hex digit after it, so keep a non-hex
  // character such as the comma behind each one.
  const struct {
    const char* name;
    std::string notes;
    const char* escaped;  // as the description must spell a part of them
  } cases[] = {
      {"a Windows line ending", "Faster lamps\r\nFewer bugs", R"(Faster lamps\r\nFewer bugs)"},
      {"other control characters", "bell\a, escape\x1b, delete\x7f, unit\x1f",
       R"(bell\u0007, escape\u001b, delete\u007f, unit\u001f)"},
      {"quotes, backslashes and tabs", "say \"on\"\t\\ off", R"(say \"on\"\t\\ off)"},
      {"Chinese text", "更快的灯", "更快的灯"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto run = make_release(tmp.path(), c.notes);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::string text = read_file(tmp.path() / kDescription);
    EXPECT_NE(text.find(c.escaped), std::string::npos) << text;
    // With exceptions off, bad JSON gives a discarded value, and the failure can print the text.
    auto description = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(description.is_discarded()) << text;
    // Searching the text proves the spelling; this proves that decoding gives back the exact
    // notes.
    EXPECT_EQ(description.value("notes", ""), c.notes);
    EXPECT_EQ(description.value("version", ""), ROAD_NEXT);
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / kVersionFolder /
                                    "pellora-light-linux-x86_64.tar.gz.minisig"));
  }
}

TEST(MakeRelease, AReleaseThatCannotBeFinishedLeavesTheOutputFolderAsItWas) {
  const struct {
    const char* name;
    // The first case puts a plain file where the folder "updates" is needed, so "updates/stable"
    // cannot be created.
    std::function<void(const fs::path&)> prepare;  // the output folder before the run
  } cases[] = {
      {"the description's folder cannot be made",
       [](const fs::path& out) { write_file(out / "pellora-light/updates", "a file\n"); }},
      {"the description cannot replace what is at its place, after an earlier release",
       [](const fs::path& out) {
         write_file(out / kVersionFolder / "pellora-light-linux-x86_64.tar.gz", "earlier\n");
         write_file(out / kVersionFolder / "pellora-light-linux-x86_64.tar.gz.minisig", "sig\n");
         // Writing below the description's path turns that path into a non-empty folder, which no
         // file can be renamed over.
         write_file(out / kDescription / "in-the-way", "x\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path out = tmp.path() / "out";
    fs::create_directories(out);
    c.prepare(out);
    // Taken after prepare, so the obstacles and the earlier release's files must survive too.
    const auto before = snapshot(out);
    auto run = make_release(out, "Faster lamps");
    EXPECT_NE(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("make-release: "), std::string::npos) << run.output;
    // The script's failure message shares the "make-release: " prefix, so the version and "for"
    // are what tell an announced release apart.
    EXPECT_EQ(run.output.find("make-release: " ROAD_NEXT " for"), std::string::npos) << run.output;
    EXPECT_EQ(snapshot(out), before);
  }
}

}  // namespace
}  // namespace pellora::test
