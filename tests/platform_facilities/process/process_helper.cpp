// Drives the process facility from the command line for the process tests.
//   exit N                       exits with status N
//   restart ARGS...              restarts once; the second run reports its arguments and whether
//                                a descriptor opened before the restart leaked into it
//   restart-missing              restarts into a program that does not exist
//   restart-replaced SCRIPT      renames SCRIPT over its own path, then restarts
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pellora/platform/process.hpp"

using pellora::platform::make_process;
using pellora::platform::ProcessConfig;

int main(int argc, char** argv) {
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
  return 64;
}
