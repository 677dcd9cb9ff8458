// Drives the process facility from the command line for the process tests.
//   exit N                       exits with status N
//   restart ARGS...              restarts once; the second run reports its arguments and whether
//                                a descriptor opened before the restart leaked into it
//   restart-missing              restarts into a program that does not exist
//   restart-replaced SCRIPT      renames SCRIPT over its own path, then restarts
//   restart-env                  sets variables for itself after making the facility, restarts;
//                                the second run reports them
//   restart-child                starts a child that ends when the restart closes its pipe; the
//                                second run reports whether that child gets reaped
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "pellora/platform/process.hpp"

using pellora::platform::make_process;
using pellora::platform::ProcessConfig;
using pellora::platform::reap_inherited_children;

namespace {

void print_variable(const char* name) {
  const char* value = std::getenv(name);
  std::printf("%s=%s\n", name, value ? ("[" + std::string(value) + "]").c_str() : "<unset>");
}

// The child's state letter from /proc, or 0 once it is gone (reaped).
char state_of(long pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char state = '?';
  if (std::fscanf(f, "%*d (%*[^)]) %c", &state) != 1) state = '?';
  std::fclose(f);
  return state;
}

}  // namespace

int main(int argc, char** argv) {
  // As pellora-light's main does, before anything else.
  const std::size_t inherited = reap_inherited_children();
  if (argc < 2) return 64;
  std::string mode = argv[1];
  if (mode == "exit" && argc == 3) make_process()->exit(std::atoi(argv[2]));

  if (mode == "restart") {
    if (const char* fd = std::getenv("HELPER_OPEN_FD")) {
      std::printf("second run:");
      for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
      std::printf("\nfd %s\n", ::fcntl(std::atoi(fd), F_GETFD) >= 0 ? "leaked" : "closed");
      return 0;
    }
    int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    ::setenv("HELPER_OPEN_FD", std::to_string(fd).c_str(), 1);
    auto process = make_process();
    auto r = process->restart();
    std::printf("restart returned: %s\n", r ? "ok" : r.error().message.c_str());
    return 3;
  }

  if (mode == "restart-missing") {
    ProcessConfig config;
    config.executable = "/nonexistent/pellora-light";
    auto r = make_process(config)->restart();
    std::printf("%s\n", r ? "ok" : r.error().message.c_str());
    return 4;
  }

  if (mode == "restart-replaced" && argc == 3) {
    auto process = make_process();  // remembers where it was started from
    char self[4096] = {0};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) return 5;
    if (std::rename(argv[2], self) != 0) return 6;
    auto r = process->restart();
    std::printf("restart returned: %s\n", r ? "ok" : r.error().message.c_str());
    return 3;
  }
  if (mode == "restart-env") {
    if (std::getenv("HELPER_SECOND")) {
      print_variable("GLIBC_TUNABLES");
      print_variable("WEBKIT_DISABLE_DMABUF_RENDERER");
      return 0;
    }
    ::setenv("HELPER_SECOND", "1", 1);
    auto process = make_process();
    // What the app sets for its web processes once it runs.
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    auto r = process->restart();
    std::printf("restart returned: %s\n", r ? "ok" : r.error().message.c_str());
    return 3;
  }

  if (mode == "restart-child") {
    if (const char* child = std::getenv("HELPER_CHILD")) {
      const long pid = std::atol(child);
      std::printf("inherited %zu\n", inherited);
      // The child sees its pipe close at the exec and ends; someone must reap it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      char state = state_of(pid);
      while (state != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = state_of(pid);
      }
      if (state == 0) {
        std::printf("child reaped\n");
        return 0;
      }
      std::printf("child left in state %c\n", state);
      return 9;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 5;
    pid_t pid = -1;
    // Started by another thread, as the web processes are.
    std::thread([&] {
      pid = ::fork();
      if (pid == 0) {
        ::close(fds[1]);
        char byte;
        while (::read(fds[0], &byte, 1) > 0) {
        }
        ::_exit(0);
      }
    }).join();
    if (pid < 0) return 6;
    ::close(fds[0]);
    ::setenv("HELPER_CHILD", std::to_string(pid).c_str(), 1);
    auto r = make_process()->restart();
    std::printf("restart returned: %s\n", r ? "ok" : r.error().message.c_str());
    return 3;
  }
  return 64;
}
