#include <gtest/gtest.h>

#include <optional>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using pellora::test::run_program;

TEST(Process, ExitEndsWithTheGivenStatus) {
  for (int code : {0, 1, 7, 101}) {
    auto r = run_program({PROCESS_HELPER, "exit", std::to_string(code)});
    EXPECT_EQ(r.exit_code, code) << r.output;
  }
}

TEST(Process, RestartRunsTheSameProgramWithTheSameArgumentsAndNoLeakedDescriptors) {
  auto r = run_program({PROCESS_HELPER, "restart", "--flag", "two words", ""});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("second run: [restart] [--flag] [two words] []\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("fd closed"), std::string::npos) << r.output;
}

// After an update the program's path names the new file; the restart must start that one.
TEST(Process, RestartAfterTheProgramFileWasReplacedStartsTheNewFile) {
  pellora::test::TempDir tmp;
  fs::path installed = tmp.path() / "bin/pellora-light";
  fs::create_directories(installed.parent_path());
  fs::copy_file(PROCESS_HELPER, installed);
  fs::path next = tmp.path() / "bin/next";
  pellora::test::write_file(next, "#!/bin/sh\necho \"new version: $*\"\n", 0755);

  auto r = run_program({installed.string(), "restart-replaced", next.string()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("new version: restart-replaced " + next.string()), std::string::npos)
      << r.output;
}

// The app sets variables for its web processes after start; the program it restarts into must
// see the user's environment, not take those for the user's own choice.
TEST(Process, RestartHandsTheNewProgramTheEnvironmentAsItWasAtStart) {
  const std::optional<std::string> users[] = {std::nullopt, "glibc.malloc.arena_max=2"};
  for (const auto& user : users) {
    SCOPED_TRACE(user.value_or("<unset>"));
    pellora::test::ScopedEnv tunables("GLIBC_TUNABLES", user);
    pellora::test::ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
    auto r = run_program({PROCESS_HELPER, "restart-env"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("GLIBC_TUNABLES=" + (user ? "[" + *user + "]" : "<unset>") + "\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("WEBKIT_DISABLE_DMABUF_RENDERER=<unset>\n"), std::string::npos)
        << r.output;
  }
}

// Children of the old program (WebKit's processes) end after the restart and must not stay
// zombies of the new one.
TEST(Process, TheRestartedProgramReapsTheChildrenItInherited) {
  auto r = run_program({PROCESS_HELPER, "restart-child"}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("inherited 1\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("child reaped\n"), std::string::npos) << r.output;
}

TEST(Process, FailedRestartReportsTheFixedText) {
  auto r = run_program({PROCESS_HELPER, "restart-missing"});
  EXPECT_EQ(r.exit_code, 4) << r.output;
  EXPECT_NE(r.output.find("Update restart failed"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("(os error 2)"), std::string::npos) << r.output;
}

}  // namespace
