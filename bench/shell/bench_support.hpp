#pragma once
// What the shell's benchmarks share: the process tree of a program started under its own session
// bus, read from /proc.

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace pellora::bench {

// A file of /proc, read whole; empty when the process has gone (a read then fails, which
// std::ifstream would turn into an exception).
inline std::string read_proc(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return n < 0 ? std::string() : out;
}

// Parent and command name of every process.
struct Proc {
  pid_t ppid;
  std::string comm;
};
inline std::map<pid_t, Proc> processes() {
  std::map<pid_t, Proc> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_proc(std::string("/proc/") + e->d_name + "/stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[pid] = Proc{ppid, stat.substr(open + 1, close - open - 1)};
  }
  closedir(dir);
  return out;
}

inline std::vector<pid_t> descendants(pid_t root) {
  auto all = processes();
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, p] : all) {
      if (p.ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], actions, nullptr, a.data(), e.data()) != 0) return -1;
  return pid;
}

// The environment of one start: this one's, but with HOME and the session bus given, and no
// XDG_* folders, so each start gets its caches, data and settings afresh under its own HOME.
inline std::vector<std::string> fresh_start_environment(const std::string& home,
                                                        const std::string& bus_address) {
  std::vector<std::string> env = {"HOME=" + home, "DBUS_SESSION_BUS_ADDRESS=" + bus_address};
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    if (v.rfind("HOME=", 0) == 0 || v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 ||
        v.rfind("XDG_CACHE_HOME=", 0) == 0 || v.rfind("XDG_DATA_HOME=", 0) == 0 ||
        v.rfind("XDG_CONFIG_HOME=", 0) == 0) {
      continue;
    }
    env.push_back(v);
  }
  return env;
}

// A session bus of its own for one start: dbus-daemon and its address.
struct SessionBus {
  pid_t pid = -1;
  std::string address;
  SessionBus() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // Its notes, and those of the services it starts, are not the benchmark's output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    pid =
        spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
              env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    close(fds[0]);
  }
  ~SessionBus() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A network namespace of its own, with its loopback up; false when it cannot be had (not root).
inline bool own_network_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  if (fd >= 0) close(fd);
  return up;
}

}  // namespace pellora::bench
