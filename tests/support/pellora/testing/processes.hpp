#pragma once
// What the end-to-end tests and benches ask of the processes around them.

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pellora::testing {

// What a shell command prints on standard output.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The living children of this process whose command name starts with `name` (the kernel keeps
// 15 characters of it: WebKit's web process is "WebKitWebProces").
inline std::vector<pid_t> child_processes(const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read, which then fails (ESRCH): it is
    // skipped, as a stream reading the file would throw instead.
    std::string text;
    if (FILE* stat = std::fopen((it->path() / "stat").c_str(), "r")) {
      char buf[1024];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, stat)) > 0) text.append(buf, n);
      std::fclose(stat);
    }
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &parent) != 2) continue;
    if (parent == ::getpid() && state != 'Z' &&
        text.substr(open + 1, close - open - 1).rfind(name, 0) == 0) {
      found.push_back(static_cast<pid_t>(std::stoi(pid)));
    }
  }
  return found;
}

}  // namespace pellora::testing
