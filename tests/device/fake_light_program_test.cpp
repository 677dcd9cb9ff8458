// The fake-light program as a person uses it: start it, read the path it prints, talk to it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "pellora/device/discovery.hpp"
#include "pellora/platform/serial/system_serial_ports.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the environment.
extern char** environ;

namespace pellora {
namespace {

using namespace std::chrono_literals;

// Reads from `fd` until `done(text)` or the bound passes.
std::string read_until(int fd, std::chrono::milliseconds bound,
                       const std::function<bool(const std::string&)>& done) {
  std::string text;
  // One deadline covers all reads: each poll gets only the time left, so output that trickles in
  // cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    // A timeout and an error both end the loop, and the caller judges whatever text was collected.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means that the program has closed its output.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(FakeLightProgram, PrintsItsPathAnswersAndLogs) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes its standard output into the pipe and drops the read end, which belongs to
  // the test.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = PELLORA_FAKE_LIGHT_PROGRAM;
  std::string reply = "OK PROTOCOL 2 CONFIG 1 DEVICE cli-01 HARDWARE esp8266";
  // posix_spawn wants mutable pointers and a null at the end; program and reply own their text and
  // outlive the call.
  std::vector<char*> argv{program.data(),
                          const_cast<char*>("--reply"),
                          reply.data(),
                          const_cast<char*>("--garbage"),
                          const_cast<char*>("zz\n"),
                          nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The parent's copy of the write end is closed by now, so a program that dies early shows up as
  // end of file instead of costing the full five seconds.
  std::string first = read_until(
      out[0], 5s, [](const std::string& t) { return t.find('\n') != std::string::npos; });
  std::string path = first.substr(0, first.find('\n'));
  ASSERT_TRUE(path.starts_with("/dev/pts/")) << first;

  auto info = probe_device_info(*platform::system_serial_ports(), path, 0ms);
  ASSERT_TRUE(info);
  // The id has no known prefix, so the board comes from the HARDWARE word; without FW the firmware
  // stays empty.
  EXPECT_EQ(*info, (DeviceInfo{"cli-01", std::nullopt, BoardType::Esp8266}));

  std::string log = read_until(
      out[0], 3s, [](const std::string& t) { return t.find(" HELLO\n") != std::string::npos; });
  EXPECT_NE(log.find(" HELLO\n"), std::string::npos) << log;
  EXPECT_TRUE(log.starts_with("20")) << "each line starts with its UTC time: " << log;

  ::kill(pid, SIGTERM);
  int status = 0;
  pid_t ended = 0;
  // Allows 300 tries of 10 ms, about three seconds; waitpid returns 0 while the child still runs.
  for (int k = 0; k < 300 && ended == 0; ++k) {
    ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(10ms);
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "fake-light did not end on SIGTERM";
  }
  // WIFEXITED is false for a process killed by a signal, so the program must catch SIGTERM and
  // return 0 itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out[0]);
}

}  // namespace
}  // namespace pellora
