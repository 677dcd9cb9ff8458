/*
 * Runs the config file code against real files in temporary folders. Loading is all or nothing: a
 * file that cannot be read or accepted as a whole gives the defaults and stays on disk as it was.
 * Writing must create missing folders, go through a symbolic link to its target, and leave either
 * the complete new file or the old one. The tests also count directory entries to catch leftover
 * temporary files.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "pellora/core.hpp"
#include "pellora/testing/temp_dir.hpp"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The temporary stream closes at the end of the statement, so the text is on disk before the
// caller goes on.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Both arguments are pasted in raw. The extra text lands just before the last brace, so it has to
// bring its own leading comma.
std::string valid_file(const std::string& agent, const std::string& extra = "") {
  return R"({"activeAgent":")" + agent +
         R"(","deviceAnimationConfig":{"protocolVersion":1,"animations":{)"
         R"("working":{"type":"pulse","intervalMs":800,"lights":[1,0,0]}}},)"
         R"("serialDevices":{"allowList":["d1"],"activeDeviceId":"d1","devices":{"d1":)"
         R"({"hardwareId":"d1","displayName":null,"boardType":"esp32","firmwareVersion":"2",)"
         R"("lastSeenAt":null}}})" +
         extra + "}";
}

TEST(ConfigFile, DataFolderFollowsTheHomeFolder) {
  EXPECT_EQ(data_folder(fs::path("/home/u")), fs::path("/home/u/.pellora-light"));
  EXPECT_EQ(data_folder(std::nullopt), fs::path("./.pellora-light"));
}

TEST(ConfigFile, LoadsAValidFileUnchanged) {
  TempDir dir;
  const auto path = dir.path() / "config.json";
  // Blank lines around the object and an unknown member must not make the file invalid.
  write_text(path, "\n " + valid_file("cursor-ide", R"(,"later":{"x":[1]})") + "\n");
  const auto config = load_config(path);
  EXPECT_EQ(config.active_agent, AgentId::CursorIde);
  EXPECT_EQ(config.device_animation_config.animations.size(), 1u);
  EXPECT_EQ(config.serial_devices.active_device_id, "d1");
  EXPECT_EQ(config.serial_devices.devices.at("d1").board_type, BoardType::Esp32);
}

TEST(ConfigFile, EveryLoadFailureYieldsTheWholeDefault) {
  const std::string bad_lamp =
      R"({"activeAgent":"codex","deviceAnimationConfig":{"protocolVersion":1,)"
      R"("animations":{"idle":{"type":"solid","lights":[2,0,0]}}},)"
      R"("serialDevices":{"allowList":["d"],"devices":{}}})";
  const std::string no_devices = R"({"activeAgent":"codex","deviceAnimationConfig":)"
                                 R"({"protocolVersion":1,"animations":{}}})";
  // One flaw costs the file all its other settings: a single lamp value of 2 in bad_lamp, say,
  // also discards its allow list.
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF" + valid_file("codex"),
      valid_file("Codex"),
      bad_lamp,
      no_devices,
      valid_file("codex") + "x",
      "{\"activeAgent\":\"codex\xff\"}",
      "[]",
      // Nested past what a reader may walk, in an unknown member or as the whole file.
      valid_file("codex", ",\"later\":" + std::string(1000, '[') + std::string(1000, ']')),
      std::string(1000000, '[') + std::string(1000000, ']'),
  };
  for (const auto& text : cases) {
    TempDir dir;
    const auto path = dir.path() / "config.json";
    write_text(path, text);
    // The cut keeps a failure readable, since the last text is 2,000,000 brackets long.
    EXPECT_EQ(load_config(path), ServiceConfig::defaults()) << text.substr(0, 200);
    EXPECT_EQ(*read_file(path), text);  // never written back
  }
}

TEST(ConfigFile, MissingFileOrFolderInItsPlaceYieldsTheDefault) {
  TempDir dir;
  EXPECT_EQ(load_config(dir.path() / "missing" / "config.json"), ServiceConfig::defaults());
  // Here the path exists but is a directory, so reading it as a file fails.
  fs::create_directory(dir.path() / "config.json");
  EXPECT_EQ(load_config(dir.path() / "config.json"), ServiceConfig::defaults());
}

TEST(ConfigFile, WriteCreatesTheFolderAndRoundTrips) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "config.json";
  ServiceConfig config;
  config.active_agent = AgentId::Codex;
  config.serial_devices.allow_list = {"x"};
  config.serial_devices.devices["x"] = SerialDeviceMetadata{
      "x", "Vorlin Light x", std::nullopt, std::nullopt, "2026-01-01T00:00:00+00:00"};
  ASSERT_TRUE(write_config(path, config).ok());
  const std::string first = *read_file(path);
  EXPECT_TRUE(first.ends_with("}\n"));
  // Together with the check above, this asks for exactly one newline at the end.
  EXPECT_FALSE(first.ends_with("}\n\n"));
  EXPECT_EQ(load_config(path), config);
  // Writing an equal config again must give the same bytes.
  ASSERT_TRUE(write_config(path, config).ok());
  EXPECT_EQ(*read_file(path), first);
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(ConfigFile, WriteKeepsPermissionsAndReplacesThroughALink) {
  TempDir dir;
  const auto real = dir.path() / "dotfiles" / "pellora.json";
  fs::create_directories(real.parent_path());
  write_text(real, "{}");
  ::chmod(real.c_str(), 0640);
  const auto link = dir.path() / "config.json";
  // A relative target is resolved from the link's own folder, not from the working directory.
  fs::create_symlink("dotfiles/pellora.json", link);

  ASSERT_TRUE(write_config(link, ServiceConfig{}).ok());
  // A rename onto the link's path would have put a plain file in place of the link.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(load_config(real), ServiceConfig{});
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, including setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ConfigFile, AnInterruptedWriteLeavesTheOldFile) {
  TempDir dir;
  const auto path = dir.path() / "config.json";
  ServiceConfig old_config;
  old_config.active_agent = AgentId::CursorIde;
  ASSERT_TRUE(write_config(path, old_config).ok());
  const std::string before = *read_file(path);

  ServiceConfig big;
  // 200 names of 100 bytes come to 20,000 bytes before any JSON around them, well past the 4096
  // byte limit set below.
  for (int i = 0; i < 200; ++i) {
    std::string id = "device-" + std::to_string(i);
    big.serial_devices.devices[id] = SerialDeviceMetadata{id, std::string(100, 'n'), {}, {}, {}};
  }
  // The child's file size limit stops the write half-way, as a full disk would.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither the rest of the tests nor the destructor
  // that would clean up the parent's folder.
  if (child == 0) {
    // By default this signal kills the process at the limit; ignored, it lets the write fail with
    // an error that can be reported.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Exit status 0 means that the write reported its failure, and 1 that it claimed success.
    auto result = write_config(path, big);
    ::_exit(result.ok() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was reported as success";
  EXPECT_EQ(*read_file(path), before);
  EXPECT_EQ(load_config(path), old_config);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ConfigFile, HomeFolderPrefersTheEnvironment) {
  const char* saved = std::getenv("HOME");
  ::setenv("HOME", "/tmp/somewhere", 1);
  EXPECT_EQ(home_folder(), fs::path("/tmp/somewhere"));
  ::setenv("HOME", "", 1);
  // An empty HOME counts as not set, so the lookup moves on instead of returning an empty path.
  EXPECT_TRUE(home_folder().has_value());  // the user database still knows one
  if (saved) ::setenv("HOME", saved, 1);
}

}  // namespace
}  // namespace pellora
