/*
 * Checks how AppRuntime holds the agent status and configuration in memory and when it touches
 * config.json. The runtime tests work in a fresh temporary directory, start a runtime on a path
 * inside it, change it through the update and set calls, then compare a snapshot, the returned
 * result and the file on disk. Saves are made to fail through permissions, a blocked path and a
 * file size limit, to separate what survives in memory from what reaches the disk. The last tests
 * cover faults: a poisoned lock, a fault on the main thread and one on a background thread.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "pellora/core.hpp"
#include "pellora/testing/temp_dir.hpp"
#include "pellora/testing/unprivileged.hpp"

namespace pellora {
namespace {

using testing::TempDir;

// Stands in for the app and keeps what it is sent, in order. The vector has no lock, so emit has
// to be called on the thread that reads it.
class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    events.emplace_back(event, payload);
  }
  std::vector<std::pair<std::string, std::string>> events;
};

// The data folder in this path is not created here, so a test can tell from its existence whether
// anything was saved. The directory has to outlive the runtime, which is why tests declare it
// first.
AppRuntime runtime_in(const TempDir& dir, AgentId agent = AgentId::ClaudeCode) {
  ServiceConfig config;
  config.active_agent = agent;
  return AppRuntime::start(dir.path() / ".pellora-light" / "config.json", config);
}

TEST(Runtime, StartsIdleWithTheDefaultMessage) {
  TempDir dir;
  auto runtime = runtime_in(dir, AgentId::CursorIde);
  const auto status = runtime.snapshot();
  EXPECT_EQ(status.version, 1u);
  EXPECT_EQ(status.service_url, "http://127.0.0.1:3218");
  EXPECT_EQ(status.state, AgentState::Idle);
  EXPECT_EQ(status.message, "Cursor IDE 空闲");
  EXPECT_FALSE(status.serial.connected);
  // Starting must not write: the folder is expected only once something is saved.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".pellora-light"));
}

TEST(Runtime, UpdateForAnotherAgentIsDropped) {
  TempDir dir;
  auto runtime = runtime_in(dir);
  const auto before = runtime.snapshot();
  auto change = runtime.update_state_for_agent(AgentId::CursorIde,
                                               {"Cursor IDE 正在工作", AgentState::Working});
  EXPECT_FALSE(change.changed);
  EXPECT_EQ(change.status, before);
}

// A finished turn is not reopened by a late tool update, but an Activity update does reopen it.
// The flag does not tell the two apart: it is true for both, and false when the update names an
// agent that is not active.
TEST(Runtime, CodexGuardStillReportsChanged) {
  TempDir dir;
  auto runtime = runtime_in(dir, AgentId::Codex);
  runtime.update_state({"Codex 已完成最新回复", AgentState::Completed, UpdateKind::TurnFinished});
  const auto completed = runtime.snapshot();
  // Moves the clock on, so that the later update cannot get the same updated_at and fail the last
  // check by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));

  auto blocked = runtime.update_state_for_agent(
      AgentId::Codex, {"Codex 正在工作", AgentState::Working, UpdateKind::CodexTool});
  EXPECT_TRUE(blocked.changed);
  EXPECT_EQ(blocked.status, completed);

  auto prompt = runtime.update_state_for_agent(
      AgentId::Codex, {"Codex 正在工作", AgentState::Working, UpdateKind::Activity});
  EXPECT_TRUE(prompt.changed);
  EXPECT_EQ(prompt.status.state, AgentState::Working);
  EXPECT_NE(prompt.status.updated_at, completed.updated_at);
}

TEST(Runtime, SameUpdateRenewsTheTime) {
  TempDir dir;
  auto runtime = runtime_in(dir);
  auto first = runtime.update_state({"m", AgentState::Working});
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = runtime.update_state({"m", AgentState::Working});
  EXPECT_NE(first.updated_at, second.updated_at);
  EXPECT_EQ(second.message, "m");
}

TEST(Runtime, SetActiveAgentResetsAndWritesTheFile) {
  TempDir dir;
  auto runtime = runtime_in(dir);
  runtime.update_state({"busy", AgentState::Working});
  // Claude Code is already the active agent here, so choosing it again must still reset the state
  // and write the file.
  auto status = runtime.set_active_agent(AgentId::ClaudeCode);
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->state, AgentState::Idle);
  EXPECT_EQ(status->message, "Claude Code 空闲");
  const auto path = dir.path() / ".pellora-light" / "config.json";
  EXPECT_EQ(load_config(path), status->config);
  EXPECT_TRUE(read_file(path)->ends_with("}\n"));
}

TEST(Runtime, FailedWriteKeepsTheChangeInMemory) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "locked");
  testing::give_to_unprivileged(dir.path());
  // Read and execute without write let the folder be entered but no file be created in it. This
  // comes last, since the folder must be made and handed over first.
  std::filesystem::permissions(dir.path() / "locked", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_exec);
  // Root is not held back by permission bits, so the save has to run as another user for the
  // refusal to happen. The outcome comes back as text and is compared outside.
  const std::string seen = testing::as_unprivileged([&] {
    auto runtime = AppRuntime::start(dir.path() / "locked" / "config.json", ServiceConfig{});
    auto result = runtime.set_active_agent(AgentId::Codex);
    return (result.ok() ? std::string("written") : result.error().message) + "; active " +
           std::string(wire_string(runtime.snapshot().active_agent));
  });
  EXPECT_EQ(seen, "Permission denied (os error 13); active codex");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "locked" / "config.json"));
}

TEST(Runtime, FailedWriteKeepsTheChangeInMemoryEvenForRoot) {
  TempDir dir;
  // A file where the data folder should be cannot be worked around by permissions.
  std::filesystem::path blocker = dir.path() / "blocker";
  { std::ofstream(blocker) << "x"; }
  auto runtime = AppRuntime::start(blocker / "config.json", ServiceConfig{});
  auto config = DeviceAnimationConfig::defaults();
  // Makes the set differ from the defaults the runtime started with. Otherwise the final
  // comparison would pass even if the change had been lost.
  config.animations.erase("idle");
  auto result = runtime.set_animation_config(config);
  ASSERT_FALSE(result.ok());
  // On Linux 17 is EEXIST, from creating a folder where the file stands, and 20 is ENOTDIR, from
  // going through the file as if it were a folder. Either shows that the save was stopped by the
  // blocker.
  EXPECT_TRUE(result.error().message.ends_with("(os error 17)") ||
              result.error().message.ends_with("(os error 20)"))
      << result.error().message;
  EXPECT_EQ(runtime.snapshot().config.device_animation_config, config);
}

// Start after start with a config.json that cannot be read: each start's first save copies the
// file aside only when it then replaces it, so a file its user may not write gains no copies and
// every refusal says why; once it may be written, one copy is made and the save goes through.
TEST(Runtime, AnUnreadableFileIsCopiedOnlyByTheSaveThatReplacesIt) {
  struct Case {
    const char* name;
    std::vector<mode_t> modes;  // the file's mode at each start
    const char* seen;           // each start's save, and the copies after it
  };
  const Case cases[] = {
      {"never writable",
       {0444, 0444, 0444, 0444, 0444},
       "Permission denied (os error 13), 0 copies; Permission denied (os error 13), 0 copies; "
       "Permission denied (os error 13), 0 copies; Permission denied (os error 13), 0 copies; "
       "Permission denied (os error 13), 0 copies; "},
      {"writable from the third start",
       {0444, 0444, 0644, 0644},
       "Permission denied (os error 13), 0 copies; Permission denied (os error 13), 0 copies; "
       "saved, 1 copies; saved, 1 copies; "},
  };
  // Cut off after the comma, with no closing brace, so it does not parse as JSON.
  const std::string unreadable = "{\"activeAgent\": \"codex\",";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto folder = dir.path() / ".pellora-light";
    const auto file = folder / "config.json";
    std::filesystem::create_directories(folder);
    std::ofstream(file, std::ios::binary) << unreadable;
    testing::give_to_unprivileged(dir.path());
    const std::string seen = testing::as_unprivileged([&] {
      std::string out;
      for (mode_t mode : c.modes) {
        // Set before every start, because a save that replaced the file may have left it with
        // another mode.
        if (::chmod(file.c_str(), mode) != 0) return std::string("<chmod failed>");
        auto runtime = AppRuntime::start(file, read_config(file));
        // Only the file's mode is changed, not the folder's, so the expected refusals show that a
        // read-only file is respected. In the second case the third start copies and replaces the
        // file; the fourth finds a readable one, so its save succeeds and the count stays at 1.
        auto saved = runtime.set_active_agent(AgentId::CursorIde);
        // Counted afresh after each save, so the number is the total in the folder, not what this
        // start added.
        std::size_t copies = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
          if (e.path().filename().string().starts_with("config.json.unreadable-")) {
            std::ifstream in(e.path(), std::ios::binary);
            const std::string kept{std::istreambuf_iterator<char>(in), {}};
            // Returning early puts the wrong bytes into the compared text, so the failure message
            // shows them.
            if (kept != unreadable) return "<a copy holds other bytes: " + kept + ">";
            ++copies;
          }
        }
        out += (saved ? std::string("saved") : saved.error().message) + ", " +
               std::to_string(copies) + " copies; ";
      }
      return out;
    });
    EXPECT_EQ(seen, c.seen);
  }
}

// A save that fails after the copy was made: a second name keeps the write in place, where the
// file size limit stops the new text as a full disk would. Start after start, the copy already
// made is the only one.
TEST(Runtime, ASaveFailingAfterTheCopyAddsNoCopyPerStart) {
  TempDir dir;
  const auto folder = dir.path() / ".pellora-light";
  const auto file = folder / "config.json";
  std::filesystem::create_directories(folder);
  const std::string unreadable = "{\"activeAgent\": \"codex\",";
  std::ofstream(file, std::ios::binary) << unreadable;
  std::filesystem::create_hard_link(file, dir.path() / "config-link.json");
  for (int start = 0; start < 3; ++start) {
    // The size limit and the ignored signal apply to a whole process. A child takes them with it
    // when it ends, and each child is a new start.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // By default this signal kills a process that writes past its limit. Ignored, the write
      // fails with an error that the save can return.
      std::signal(SIGXFSZ, SIG_IGN);
      // The unreadable text is 24 bytes, so its copy fits well within 256.
      rlimit limit{256, 256};  // room for the copy, not for the whole configuration
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // The exit code is inverted: 0 means the save failed, as the test wants. Leaving with _exit
      // keeps the child from running the test program's exit handlers.
      auto runtime = AppRuntime::start(file, read_config(file));
      ::_exit(runtime.set_active_agent(AgentId::CursorIde) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save did not fail";
  }
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (!e.path().filename().string().starts_with("config.json.unreadable-")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    copies.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // One comparison checks both the number of copies after three starts and the bytes of the one
  // that is kept.
  EXPECT_EQ(copies, std::vector<std::string>{unreadable});
  std::ifstream in(file, std::ios::binary);
  // The failed saves must also leave the old text in the file itself, not a cut-off new one.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), unreadable);
}

TEST(Runtime, InvalidAnimationSetChangesNothing) {
  TempDir dir;
  auto runtime = runtime_in(dir);
  auto config = DeviceAnimationConfig::defaults();
  // 99 is one below the lowest interval accepted. Unlike a failed write, a refused set must not
  // stay in memory either.
  config.animations["working"] = PulseAnimation{99, {1, 0, 0}};
  auto result = runtime.set_animation_config(config);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "interval must be between 100 and 60000 ms");
  EXPECT_EQ(runtime.snapshot().config.device_animation_config, DeviceAnimationConfig::defaults());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".pellora-light" / "config.json"));
}

TEST(Runtime, CopiesShareOneStateAndSnapshotsShareNothing) {
  TempDir dir;
  auto runtime = runtime_in(dir);
  AppRuntime copy = runtime;
  // Taken before the update through the copy, so it must keep the old message while the runtime
  // shows the new one.
  auto snapshot = runtime.snapshot();
  copy.update_state({"from the copy", AgentState::Error});
  EXPECT_EQ(runtime.snapshot().message, "from the copy");
  EXPECT_EQ(snapshot.message, "Claude Code 空闲");
}

TEST(Runtime, EmitStatusSendsTheCompactStatus) {
  TempDir dir;
  auto runtime = runtime_in(dir);
  RecordingApp app;
  emit_status(app, runtime.snapshot());
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "status");
  EXPECT_EQ(app.events[0].second, to_compact(runtime.snapshot()));
}

TEST(Runtime, FaultWhileHoldingTheLockPoisonsIt) {
  TempDir dir;
  auto runtime = runtime_in(dir);
  std::promise<void> ended;
  spawn_background_thread("poisoner", [&, runtime]() mutable {
    // Its destructor runs while the exception unwinds the thread's function, after with_lock has
    // been left. The test therefore looks at the lock only once the fault has passed through it.
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{ended};
    runtime.with_lock([](RuntimeInner&) -> int { throw std::runtime_error("boom"); });
  });
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  try {
    (void)runtime.snapshot();
    FAIL() << "the poisoned lock was taken";
  } catch (const FatalFault& fault) {
    EXPECT_STREQ(fault.what(), "runtime lock poisoned");
  }
}

TEST(Runtime, ErrorResultDoesNotPoison) {
  TempDir dir;
  auto runtime = runtime_in(dir);
  auto bad = DeviceAnimationConfig::defaults();
  bad.protocol_version = 3;
  // The refusal comes back as a value and no exception is thrown, so the lock must stay usable.
  EXPECT_FALSE(runtime.set_animation_config(bad).ok());
  EXPECT_NO_THROW((void)runtime.snapshot());
}

TEST(FatalFaults, MainThreadFaultEndsTheProcessWith101) {
  // The statement runs in a child process, so ending it leaves the test program running. The exit
  // code and the text on stderr are both checked.
  EXPECT_EXIT(run_main_thread([]() -> int { fatal("runtime lock poisoned"); }),
              ::testing::ExitedWithCode(101), "runtime lock poisoned");
}

TEST(FatalFaults, BackgroundFaultPrintsAndEndsOnlyItsThread) {
  EXPECT_EXIT(
      {
        std::promise<void> ran;
        spawn_background_thread("faulty", [&] {
          // Signalled before the fault, since nothing after fatal runs. The short sleep that
          // follows the wait gives the thread time to print its message before the process exits.
          ran.set_value();
          fatal("on a background thread");
        });
        ran.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::exit(0);  // reached: the fault did not take the process down
      },
      ::testing::ExitedWithCode(0), "thread 'faulty' panicked: on a background thread");
}

}  // namespace
}  // namespace pellora
