#include "pellora/core/install_prefix.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pellora/testing/temp_dir.hpp"

extern char** environ;

namespace pellora {
namespace {

namespace fs = std::filesystem;
using pellora::testing::TempDir;

// Starts `program` with `argv0` as its first argument, from `folder` and with `path` as PATH, and
// returns what it printed (the prefix it found), or why it could not run.
std::string prefix_seen(const fs::path& program, const std::string& argv0, const fs::path& folder,
                        const std::string& path) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> env{"PATH=" + path};
  std::vector<char*> envp{env[0].data(), nullptr};
  std::string arg = argv0;
  std::vector<char*> argv{arg.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc != 0) return "spawn failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: " + text;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A `bin` that is a link to a dotfiles folder is not resolved: the prefix is the one the program
// was started through, or the configured one, wherever its bin/pellora-light is this program.
TEST(InstallPrefix, FoundWithoutResolvingABinThatIsALink) {
  TempDir tmp;
  const fs::path prefix = tmp.path() / "prefix";
  const fs::path dotfiles = tmp.path() / "dotfiles";
  const fs::path configured = PELLORA_TEST_CONFIGURED_PREFIX;  // a link made here to `prefix`
  fs::create_directories(dotfiles / "bin");
  fs::create_directories(prefix / "share/pellora-light");
  fs::copy_file(PELLORA_PRINT_INSTALL_PREFIX, dotfiles / "bin/pellora-light");
  fs::create_directory_symlink(dotfiles / "bin", prefix / "bin");
  const fs::path elsewhere = tmp.path() / "elsewhere";  // a plain prefix, not the configured one
  fs::create_directories(elsewhere / "bin");
  fs::copy_file(PELLORA_PRINT_INSTALL_PREFIX, elsewhere / "bin/pellora-light");

  const struct {
    const char* name;
    bool configured;  // the configured prefix leads to `prefix`
    fs::path program;
    std::string argv0;
    fs::path folder;
    std::string path;
    fs::path expected;
    bool mid_update = false;  // share/pellora-light moved aside by an update cut off in `prefix`
  } cases[] = {
      {"started by its path through the link", false, prefix / "bin/pellora-light",
       (prefix / "bin/pellora-light").string(), "/", "/usr/bin", prefix},
      {"started by a relative path", false, prefix / "bin/pellora-light", "./bin/pellora-light",
       prefix, "/usr/bin", prefix},
      {"started by the resolved path, the configured prefix", true, dotfiles / "bin/pellora-light",
       (dotfiles / "bin/pellora-light").string(), "/", "/usr/bin", configured},
      {"started by the resolved path, the configured prefix in the middle of an update", true,
       dotfiles / "bin/pellora-light", (dotfiles / "bin/pellora-light").string(), "/", "/usr/bin",
       configured, true},
      {"started through PATH, the configured prefix", true, prefix / "bin/pellora-light",
       "pellora-light", "/", (prefix / "bin").string(), configured},
      {"started through PATH, neither", false, prefix / "bin/pellora-light", "pellora-light", "/",
       (prefix / "bin").string(), dotfiles},
      {"a plain prefix started through PATH", true, elsewhere / "bin/pellora-light",
       "pellora-light", "/", (elsewhere / "bin").string(), elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(configured, ec);
    if (c.configured) fs::create_directory_symlink(prefix, configured);
    const fs::path aside = prefix / ".pellora-light-update-abcdef/previous-share";
    if (c.mid_update) {
      fs::create_directories(aside.parent_path());
      fs::rename(prefix / "share/pellora-light", aside);
    }
    EXPECT_EQ(prefix_seen(c.program, c.argv0, c.folder, c.path), c.expected.string());
    if (c.mid_update) {
      fs::rename(aside, prefix / "share/pellora-light");
      fs::remove_all(aside.parent_path());
    }
  }
  fs::remove(configured);
}

}  // namespace
}  // namespace pellora
