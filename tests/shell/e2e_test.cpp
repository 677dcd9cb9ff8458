// The real pellora-light under Xvfb with a temporary HOME, driven as a user and a panel would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "pellora/testing/app_http.hpp"
#include "pellora/testing/processes.hpp"
#include "pellora/testing/slowdown.hpp"
#include "pellora/testing/temp_dir.hpp"
#include "watcher.hpp"

extern char** environ;

namespace pellora::shell {
namespace {

using namespace std::chrono_literals;
using ::pellora::testing::command_output;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + ::pellora::testing::scaled(bound);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

#ifdef PELLORA_FAKE_LIGHT
// The fake light on a pseudo-terminal, reached through a link named like a USB serial adapter;
// every line it receives lands in `log`.
class FakeLight {
 public:
  FakeLight(const std::filesystem::path& link, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string link_arg = link.string();
    char* argv[] = {const_cast<char*>(PELLORA_FAKE_LIGHT), const_cast<char*>("--link"),
                    link_arg.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, PELLORA_FAKE_LIGHT, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~FakeLight() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};
#endif

class App {
 public:
  // Standard error goes to `stderr_file` when one is given; `file_size_limit` in bytes is the
  // app's ulimit -f when it is not 0.
  explicit App(const std::filesystem::path& home, std::vector<std::string> extra_env = {},
               const std::filesystem::path& stderr_file = {}, std::size_t file_size_limit = 0) {
    std::vector<std::string> env = {"HOME=" + home.string()};
    for (auto& e : extra_env) env.push_back(std::move(e));
    for (char** e = environ; *e; ++e) {
      std::string var = *e;
      if (var.rfind("HOME=", 0) != 0 && var.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(var);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // prlimit sets the limit and becomes the app, so the process is the app's.
    std::string limit = "--fsize=" + std::to_string(file_size_limit);
    std::vector<char*> argv;
    if (file_size_limit != 0) {
      argv.push_back(const_cast<char*>("prlimit"));
      argv.push_back(limit.data());
    }
    argv.push_back(const_cast<char*>(PELLORA_APP_BINARY));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stderr_file.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    EXPECT_EQ(posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~App() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when it did not end within the bound.
  int wait_exit(std::chrono::milliseconds bound) {
    int status = 0;
    bool ended = wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
    if (!ended) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

void menu_click(GDBusConnection* bus, const std::string& item, int id) {
  GError* error = nullptr;
  // A deadline for the app's answer, generous for a busy machine.
  GVariant* r = g_dbus_connection_call_sync(
      bus, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  ASSERT_NE(r, nullptr) << (error ? error->message : "");
  g_variant_unref(r);
}

// The count of pixels in which the top bars of two screen pictures differ.
double top_bar_difference(const std::string& a, const std::string& b) {
  // ImageMagick prints the count to standard error.
  return std::atof(
      command_output("compare -metric AE -crop 1120x90+0+0 " + a + " " + b + " null: 2>&1")
          .c_str());
}

// Takes a picture of the screen into `path` once the page has drawn its top bar and holds still:
// two pictures in a row alike, the bar not of one colour.
bool capture_settled(const std::string& path, std::chrono::milliseconds bound) {
  const std::string previous = path + ".previous.png";
  std::filesystem::remove(previous);
  return wait_for(
      [&] {
        command_output("import -window root " + path + " 2>/dev/null");
        const double spread = std::atof(
            command_output("convert " + path +
                           " -crop 1120x90+0+0 -format '%[fx:standard_deviation]' info: 2>&1")
                .c_str());
        const bool still =
            std::filesystem::exists(previous) && top_bar_difference(previous, path) == 0;
        std::filesystem::copy_file(path, previous,
                                   std::filesystem::copy_options::overwrite_existing);
        return still && spread > 0.01;
      },
      bound);
}

TEST(EndToEnd, WindowTrayAndQuit) {
  testing::TempDir home;
  // Claude Code's settings already call the forwarder, so the page opens without its first-run
  // guide and the top bar can be seen.
  const auto forwarder = std::filesystem::path(PELLORA_APP_BINARY).parent_path().parent_path() /
                         "share/pellora-light/hooks/pellora-hook";
  std::filesystem::create_directories(home.path() / ".claude");
  std::ofstream(home.path() / ".claude/settings.json")
      << R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":")" << forwarder.string()
      << R"( claude-code"}]}]}})";
  testing::Watcher watcher;
#ifdef PELLORA_FAKE_LIGHT
  const auto light_link = home.path() / "cu.usbserial-e2e";
  const auto light_log = home.path() / "light.txt";
  FakeLight light(light_link, light_log);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(light_link); }, 10s));
  App app(home.path(), {"PELLORA_LIGHT_EXTRA_PORTS=" + light_link.string()});
#else
  App app(home.path());
#endif

  ASSERT_TRUE(wait_for([&] { return !watcher.item().empty(); }, 20s))
      << "the tray never registered";
  ASSERT_TRUE(wait_for(
      [&] {
        return command_output("xwininfo -root -tree").find("\"Pellora Light\"") !=
               std::string::npos;
      },
      20s))
      << "no window titled Pellora Light";

  std::string shots = std::string(PELLORA_TEST_OUTPUT);
#ifdef PELLORA_FAKE_LIGHT
  // The serial bridge, started last by the setup step, found the light and sent it the state.
  EXPECT_TRUE(
      wait_for([&] { return read_text(light_log).find("STATE idle") != std::string::npos; }, 15s))
      << read_text(light_log);
#endif
#ifdef PELLORA_HAS_INTAKE
  std::string health;
  ASSERT_TRUE(wait_for(
      [&] {
        health = testing::app_exchange(
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return !health.empty();
      },
      10s));
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;

  // A state posted to the local interface reaches the page: its top bar changes.
  const std::string before = shots + "/e2e-before-post.png", after = shots + "/e2e-window.png";
  ASSERT_TRUE(capture_settled(before, 30s)) << "the page never drew its top bar";
  const std::string body = R"({"state":"error","message":"E2E 检查"})";
  std::string posted = testing::app_exchange(
      "POST /state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(posted.rfind("HTTP/1.1 200", 0), 0u) << posted;
  EXPECT_TRUE(wait_for(
      [&] {
        command_output("import -window root " + after + " 2>/dev/null");
        return top_bar_difference(before, after) > 100.0;
      },
      20s))
      << "the top bar did not change";
#ifdef PELLORA_FAKE_LIGHT
  EXPECT_TRUE(
      wait_for([&] { return read_text(light_log).find("STATE error") != std::string::npos; }, 5s));
#endif
#else
  // A picture of the drawn page for people to look at.
  EXPECT_TRUE(capture_settled(shots + "/e2e-window.png", 30s));
#endif

  // 切换开机自启动 twice: on, then off again.
  auto entry = home.path() / ".config/autostart/pellora-light.desktop";
  menu_click(watcher.bus(), watcher.item(), 3);
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(entry); }, 5s));
  menu_click(watcher.bus(), watcher.item(), 3);
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(entry); }, 5s));

  // Quitting writes nothing and sends the light nothing.
  const auto config = home.path() / ".pellora-light/config.json";
  const std::string config_before = read_text(config);
#ifdef PELLORA_FAKE_LIGHT
  std::this_thread::sleep_for(600ms);  // one more bridge pass, so its lines are in
  const std::string light_before = read_text(light_log);
#endif
  menu_click(watcher.bus(), watcher.item(), 4);  // 退出
  EXPECT_EQ(app.wait_exit(10s), 0);
  EXPECT_EQ(read_text(config), config_before);
#ifdef PELLORA_FAKE_LIGHT
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read_text(light_log), light_before);
#endif
}

// The start-up rewrite of legacy hook commands, in each agent's file of a fresh HOME: every legacy
// command becomes the current one, every other byte stays.
TEST(EndToEnd, StartUpRewritesTheLegacyHookCommands) {
  testing::TempDir home;
  const std::string resources =
      (std::filesystem::canonical(PELLORA_APP_BINARY).parent_path().parent_path() /
       "share/pellora-light")
          .string();
  const std::string current_path = resources + "/hooks/pellora-hook";
  const std::string mac = "/Applications/Pellora Light.app/Contents/Resources";
  auto current = [&](const std::string& word) { return "'" + current_path + "' " + word; };
  struct Seeded {
    std::string relative, before, after;
  };
  const Seeded files[] = {
      {".cursor/hooks.json",
       "{\r\n  \"version\": 1,\r\n  \"hooks\": {\r\n    \"stop\": [{\"command\": \"node '" +
           resources +
           "/integrations/cursor/hooks/send-hook.mjs'\"}],\r\n"
           "    \"afterFileEdit\": [{\"command\": \"./lint.sh\"}]\r\n  }\r\n}\r\n",
       "{\r\n  \"version\": 1,\r\n  \"hooks\": {\r\n    \"stop\": [{\"command\": \"" +
           current("cursor") +
           "\"}],\r\n"
           "    \"afterFileEdit\": [{\"command\": \"./lint.sh\"}]\r\n  }\r\n}\r\n"},
      {".claude/settings.json",
       "{\n\t\"model\": \"opus\",\n\t\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", "
       "\"command\": \"\\\"" +
           mac + "/hooks/pellora-hook\\\" claude-code\"}]}]}\n}",
       "{\n\t\"model\": \"opus\",\n\t\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", "
       "\"command\": \"" +
           current("claude-code") + "\"}]}]}\n}"},
      {".codex/config.toml",
       "# 灯\nnotify = [\"bash\", \"-lc\", \"node '" + mac +
           "/integrations/codex/hooks/notify-chain.mjs'\"]\nmodel = \"gpt-5\"\n",
       "# 灯\nnotify = [\"bash\", \"-lc\", \"" + current("codex") + "\"]\nmodel = \"gpt-5\"\n"},
      {".codex/hooks.json",
       "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"'" + mac +
           "/hooks/pellora-hook' codex\"}]}]}}",
       "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"" + current("codex") + "\"}]}]}}"},
  };
  for (const auto& f : files) {
    std::filesystem::create_directories((home.path() / f.relative).parent_path());
    std::ofstream(home.path() / f.relative, std::ios::binary) << f.before;
  }
  testing::Watcher watcher;
  App app(home.path());
  auto all_rewritten = [&] {
    for (const auto& f : files) {
      if (read_text(home.path() / f.relative) != f.after) return false;
    }
    return true;
  };
  EXPECT_TRUE(wait_for(all_rewritten, 30s));
  for (const auto& f : files) {
    EXPECT_EQ(read_text(home.path() / f.relative), f.after) << f.relative;
  }
  // Nothing is left beside the files.
  for (const char* folder : {".cursor", ".claude", ".codex"}) {
    for (const auto& entry : std::filesystem::directory_iterator(home.path() / folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "hooks.json" || name == "settings.json" || name == "config.toml")
          << folder << "/" << name;
    }
  }
}

#if defined(PELLORA_FAKE_LIGHT) && defined(PELLORA_HAS_INTAKE)
// The commands a fake light's log records, without their times and the path it printed first.
std::vector<std::string> light_commands(const std::filesystem::path& log) {
  std::vector<std::string> commands;
  std::istringstream lines(read_text(log));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) commands.push_back(line.substr(line.find(' ') + 1));
  return commands;
}

bool has_command(const std::filesystem::path& log, const std::string& command) {
  auto commands = light_commands(log);
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}

// A light that takes over the name of the connected one, which goes away a moment later, with
// the state left as it was: the app finds the new light and sends it everything.
TEST(EndToEnd, ALightBackUnderTheSameNameGetsTheConfigAndTheState) {
  testing::TempDir home;
  const auto link = home.path() / "cu.usbserial-e2e";
  const auto first_log = home.path() / "light-1.txt", second_log = home.path() / "light-2.txt";
  testing::Watcher watcher;
  std::optional<FakeLight> first(std::in_place, link, first_log);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(link); }, 10s));
  App app(home.path(), {"PELLORA_LIGHT_EXTRA_PORTS=" + link.string()});
  ASSERT_TRUE(wait_for([&] { return has_command(first_log, "STATE idle"); }, 30s))
      << read_text(first_log);
  const std::string body = R"({"state":"working","message":"E2E 工作"})";
  std::string posted;
  ASSERT_TRUE(wait_for(
      [&] {
        posted = testing::app_exchange(
            "POST /state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        return !posted.empty();
      },
      10s));
  ASSERT_EQ(posted.rfind("HTTP/1.1 200", 0), 0u) << posted;
  ASSERT_TRUE(wait_for([&] { return has_command(first_log, "STATE working"); }, 5s));

  // The second light prints its path once the link leads to it; the first ends right after.
  FakeLight second(link, second_log);
  ASSERT_TRUE(wait_for([&] { return read_text(second_log).find('\n') != std::string::npos; }, 10s));
  first.reset();
  std::vector<std::string> expected = {"CFG RESET",
                                       "CFG idle CYCLE 500 3 100 ; 010 ; 001",
                                       "CFG working PULSE 1200 1 0 0",
                                       "CFG waiting SOLID 0 1 0",
                                       "CFG completed SOLID 0 0 1",
                                       "CFG error SOLID 1 0 0",
                                       "CFG offline SOLID 0 1 0",
                                       "CFG SAVE",
                                       "STATE working"};
  EXPECT_TRUE(wait_for([&] { return has_command(second_log, "STATE working"); }, 10s))
      << "the new light got nothing: " << read_text(second_log);
  auto commands = light_commands(second_log);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0], "HELLO");
  // Besides the bridge, the page's device list may probe the light with a HELLO of its own.
  std::erase(commands, "HELLO");
  EXPECT_EQ(commands, expected);
  const std::string state =
      testing::app_exchange("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const auto serial_at = state.find(R"("serial":{)");
  ASSERT_NE(serial_at, std::string::npos) << state;
  const std::string serial = state.substr(serial_at, state.find('}', serial_at) - serial_at);
  for (const std::string& field : std::vector<std::string>{
           R"("connected":true)", R"("deviceId":"esp32-fake01")", R"("path":")" + link.string()}) {
    EXPECT_NE(serial.find(field), std::string::npos) << serial;
  }
}
#endif

#ifdef PELLORA_HAS_INTAKE
// POST /config with `body` once the app answers at all; its whole reply ("" when it never did).
std::string post_config(const std::string& body) {
  std::string posted;
  EXPECT_TRUE(wait_for(
      [&] {
        posted = testing::app_exchange(
            "POST /config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        return !posted.empty();
      },
      20s));
  return posted;
}

// A config.json the app cannot read is named at start and kept byte for byte when the first
// choice is saved; Codex's literal-string notify command is rewritten into a form TOML still reads.
TEST(EndToEnd, AnUnreadableConfigIsKeptAndTheCodexNotifyStillReads) {
  testing::TempDir home;
  const std::string current_path =
      (std::filesystem::canonical(PELLORA_APP_BINARY).parent_path().parent_path() /
       "share/pellora-light/hooks/pellora-hook")
          .string();
  const auto config = home.path() / ".pellora-light/config.json";
  std::filesystem::create_directories(config.parent_path());
  const std::string unreadable =
      "\xEF\xBB\xBF{\"activeAgent\":\"codex\",\"deviceAnimationConfig\":{\"protocolVersion\":1,"
      "\"animations\":{}},\"serialDevices\":{\"allowList\":[\"desk\"],\"activeDeviceId\":\"desk\","
      "\"devices\":{}}}\n";
  std::ofstream(config, std::ios::binary) << unreadable;
  const auto codex = home.path() / ".codex/config.toml";
  std::filesystem::create_directories(codex.parent_path());
  std::ofstream(codex, std::ios::binary)
      << "notify = ['bash', '-lc', 'node \"/Applications/Pellora Light.app/Contents/Resources/"
         "integrations/codex/hooks/notify-chain.mjs\"']\n";
  const auto errors = home.path() / "stderr.txt";

  testing::Watcher watcher;
  App app(home.path(), {}, errors);
  const std::string expected_line =
      "config file " + config.string() + " could not be read (expected value at line 1 column 1); ";
  EXPECT_TRUE(
      wait_for([&] { return read_text(errors).find(expected_line) != std::string::npos; }, 20s))
      << read_text(errors);
  const std::string notify = "notify = ['bash', '-lc', '\"" + current_path + "\" codex']\n";
  EXPECT_TRUE(wait_for([&] { return read_text(codex) == notify; }, 30s)) << read_text(codex);

  const std::string posted = post_config(R"({"activeAgent":"cursor-ide"})");
  EXPECT_EQ(posted.rfind("HTTP/1.1 200", 0), 0u) << posted;

  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(config.parent_path())) {
    if (entry.path().filename().string().starts_with("config.json.unreadable-")) {
      kept.push_back(entry.path());
    }
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), unreadable);
  EXPECT_NE(read_text(config).find("\"activeAgent\": \"cursor-ide\""), std::string::npos)
      << read_text(config);
}

// A config.json this user may not replace: immutable for root, read-only otherwise; the refusal
// the save then meets.
struct UnreplaceableFile {
  explicit UnreplaceableFile(std::filesystem::path p) : path(std::move(p)) { set(true); }
  ~UnreplaceableFile() { set(false); }
  void set(bool on) {
    if (::geteuid() != 0) {
      ::chmod(path.c_str(), on ? 0444 : 0644);
      return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) ADD_FAILURE() << "no file flags";
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) ADD_FAILURE() << "not immutable";
    if (fd >= 0) ::close(fd);
  }
  std::string refusal() const {
    return ::geteuid() == 0 ? "Operation not permitted (os error 1)"
                            : "Permission denied (os error 13)";
  }
  std::filesystem::path path;
};

// Half-done states met at start: an agent's in-place save caught half way is left to its writer
// and named, and rewritten at the next start once whole; a config.json no save can replace gains
// no copy, start after start, each refusal saying why, until a save can replace it.
TEST(EndToEnd, AHalfDoneSaveIsLeftAndAFileNoSaveCanReplaceGainsNoCopy) {
  testing::TempDir home;
  const auto settings = home.path() / ".claude/settings.json";
  std::filesystem::create_directories(settings.parent_path());
  const std::string whole =
      "{\n  \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"node "
      "'/Applications/Pellora Light.app/Contents/Resources/integrations/claude-code/hooks/"
      "send-hook.mjs'\"}]}]},\n  \"model\": \"opus\"\n}\n";
  const std::size_t cut = whole.find("\"model\"");
  const int agent = ::open(settings.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(agent, 0);
  ASSERT_EQ(::write(agent, whole.data(), cut), static_cast<ssize_t>(cut));

  const auto config = home.path() / ".pellora-light/config.json";
  std::filesystem::create_directories(config.parent_path());
  const std::string unreadable = "{\"activeAgent\": \"codex\",";
  std::ofstream(config, std::ios::binary) << unreadable;
  UnreplaceableFile locked(config);
  const auto copies = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(config.parent_path())) {
      n += entry.path().filename().string().starts_with("config.json.unreadable-");
    }
    return n;
  };
  const auto errors = home.path() / "stderr.txt";

  testing::Watcher watcher;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    if (start == 3) locked.set(false);
    App app(home.path(), {}, errors);
    // The set-up step, rewrite included, is done before the HTTP server answers.
    const std::string posted = post_config(R"({"activeAgent":"cursor-ide"})");
    ASSERT_FALSE(posted.empty()) << "no answer; the app's standard error:\n" << read_text(errors);
    if (start < 3) {
      EXPECT_EQ(posted.rfind("HTTP/1.1 500", 0), 0u) << posted;
      EXPECT_NE(posted.find(locked.refusal()), std::string::npos) << posted;
      EXPECT_EQ(copies(), 0u);
    } else {
      EXPECT_EQ(posted.rfind("HTTP/1.1 200", 0), 0u) << posted;
      EXPECT_EQ(copies(), 1u);
    }
    const std::string left =
        "left hook config " + settings.string() + " as it is: it does not read as JSON\n";
    EXPECT_EQ(read_text(errors).find(left) != std::string::npos, start == 1) << read_text(errors);
    if (start == 1) {
      const std::string rest = whole.substr(cut);
      ASSERT_EQ(::write(agent, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
      ::close(agent);
      EXPECT_EQ(read_text(settings), whole);
    } else {
      EXPECT_NE(read_text(settings).find("/hooks/pellora-hook' claude-code"), std::string::npos)
          << read_text(settings);
    }
  }
}

// Under a file size limit below every file the app writes at start and at a save (the tray's
// icon, two agents' settings files, one of them hard-linked from a dotfiles folder, config.json):
// each write fails as on a full disk and says so, every file keeps its bytes, no temporary file
// stays, and the app runs on.
TEST(EndToEnd, WritesPastTheFileSizeLimitFailAndTheAppRunsOn) {
  testing::TempDir home;
  constexpr std::size_t kLimit = 8192;
  // Text that differs all along, so that a part written over shows.
  auto filler = [](std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i * 7919) + " ";
    return text;
  };
  const std::string mac = "/Applications/Pellora Light.app/Contents/Resources";
  const auto dotfiles = home.path() / "dotfiles/settings.json";
  const auto settings = home.path() / ".claude/settings.json";
  const auto cursor = home.path() / ".cursor/hooks.json";
  const auto config = home.path() / ".pellora-light/config.json";
  for (const auto& p : {dotfiles, settings, cursor, config}) {
    std::filesystem::create_directories(p.parent_path());
  }
  const std::string claude_text =
      "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"node '" + mac +
      "/integrations/claude-code/hooks/send-hook.mjs'\"}]}]},\n \"notes\": \"" +
      filler(3 * kLimit) + "\"}\n";
  const std::string cursor_text = "{\"version\": 1, \"hooks\": {\"stop\": [{\"command\": \"node '" +
                                  mac + "/integrations/cursor/hooks/send-hook.mjs'\"}]},\n" +
                                  " \"notes\": \"" + filler(3 * kLimit) + "\"}\n";
  std::string devices, allowed;
  for (int i = 0; devices.size() < 2 * kLimit; ++i) {
    const std::string id = "desk-" + std::to_string(i);
    devices += (i ? ",\n" : "") + ("\"" + id + "\": {\"hardwareId\": \"" + id +
                                   "\", \"displayName\": \"Desk " + std::to_string(i) +
                                   "\", \"boardType\": \"esp32\", \"firmwareVersion\": \"2.1.0\", "
                                   "\"lastSeenAt\": \"2026-12-01T10:00:00+00:00\"}");
    allowed += (i ? ", \"" : "\"") + id + "\"";
  }
  const std::string config_text =
      "{\"activeAgent\": \"codex\", \"deviceAnimationConfig\": {\"protocolVersion\": 1, "
      "\"animations\": {}}, \"serialDevices\": {\"allowList\": [" +
      allowed + "], \"activeDeviceId\": null, \"devices\": {" + devices + "}}}\n";
  std::ofstream(dotfiles, std::ios::binary) << claude_text;
  std::filesystem::create_hard_link(dotfiles, settings);
  std::ofstream(cursor, std::ios::binary) << cursor_text;
  std::ofstream(config, std::ios::binary) << config_text;
  const auto errors = home.path() / "stderr.txt";

  testing::Watcher watcher;
  App app(home.path(), {}, errors, kLimit);
  const std::string posted = post_config(R"({"activeAgent":"cursor-ide"})");
  ASSERT_FALSE(posted.empty()) << "no answer; the app's standard error:\n" << read_text(errors);
  EXPECT_EQ(posted.rfind("HTTP/1.1 500", 0), 0u) << posted;
  EXPECT_NE(posted.find("\"message\":\"File too large (os error 27)\""), std::string::npos)
      << posted;
  EXPECT_TRUE(wait_for([&] { return !watcher.item().empty(); }, 20s))
      << "the tray never registered";
  for (const auto& p : {settings, cursor}) {
    EXPECT_NE(read_text(errors).find("failed to migrate hook config " + p.string() +
                                      ": File too large (os error 27)\n"),
              std::string::npos)
        << read_text(errors);
  }
  EXPECT_TRUE(read_text(dotfiles) == claude_text) << "the dotfiles link changed";
  EXPECT_TRUE(read_text(settings) == claude_text) << "settings.json changed";
  EXPECT_TRUE(read_text(cursor) == cursor_text) << "hooks.json changed";
  EXPECT_TRUE(read_text(config) == config_text) << "config.json changed";
  for (const auto& p : {settings, cursor, config}) {
    for (const auto& entry : std::filesystem::directory_iterator(p.parent_path())) {
      EXPECT_EQ(entry.path(), p) << "left beside it";
    }
  }
  EXPECT_EQ(app.wait_exit(0ms), -1) << "the app ended";
}
#endif

}  // namespace
}  // namespace pellora::shell
