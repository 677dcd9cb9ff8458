// The update road as a user meets it, on the real program under Xvfb with a temporary HOME: the
// installed program finds the next release on a local HTTPS server, installs it when the page's
// update button is clicked and restarts into it; a tampered archive installs nothing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "https_server.hpp"
#include "test_support.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kRoad = ROAD_DIR;
// The next version as the release script made it from its build, once for every case.
const fs::path kRelease = ROAD_RELEASE;
const std::string kArchive = "pellora-light/" ROAD_NEXT "/pellora-light-linux-x86_64.tar.gz";
const std::string kDescription = "/pellora-light/updates/stable/darwin-x86_64.json";
constexpr auto kBound = 60s;  // for anything the program must do, on a loaded machine

struct Request {
  std::string path;
  std::string user_agent;
  bool served = false;  // the whole answer was written
};

// HTTPS on the port the builds ask, serving the files of one folder, and a log of the requests.
class ReleaseServer {
 public:
  ReleaseServer(fs::path root, const fs::path& cert, const fs::path& key) : root_(std::move(root)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load the server's certificate");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ROAD_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(ROAD_PORT) + ": " +
                               std::strerror(errno));
    thread_ = std::thread([this] { serve(); });
  }
  ~ReleaseServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool saw(const std::function<bool(const Request&)>& match) const {
    for (const auto& r : requests())
      if (match(r)) return true;
    return false;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{20, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      Request r;
      if (head.rfind("GET ", 0) == 0) r.path = head.substr(4, head.find(' ', 4) - 4);
      if (auto at = head.find("\r\nUser-Agent: "); at != std::string::npos) {
        at += 14;
        r.user_agent = head.substr(at, head.find("\r\n", at) - at);
      }
      const fs::path file = root_ / r.path.substr(r.path.empty() ? 0 : 1);
      const bool found =
          !r.path.empty() && r.path.find("..") == std::string::npos && fs::is_regular_file(file);
      const std::string body = found ? read_file(file) : "";
      const std::string reply = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      std::size_t sent = 0;
      while (sent < reply.size()) {
        int n = SSL_write(ssl, reply.data() + sent,
                          static_cast<int>(std::min<std::size_t>(reply.size() - sent, 1 << 16)));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      r.served = found && sent == reply.size();
      SSL_shutdown(ssl);
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
    }
    SSL_free(ssl);
  }

  fs::path root_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  int centre_x() const { return (left + right) / 2; }
  int centre_y() const { return (top + bottom) / 2; }
};

// The X display: the program's window, what its top bar shows, and a pointer that clicks.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("no X display");
  }
  ~Screen() { XCloseDisplay(display_); }

  // Where the pixels of one colour lie in the top bar of the window titled "Pellora Light".
  std::optional<Box> in_top_bar(unsigned long rgb, int at_least) {
    auto window = app_window();
    if (!window) return std::nullopt;
    const int height = std::min(90, window->bottom - window->top);
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), window->left, window->top,
                              static_cast<unsigned>(window->right - window->left),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    Box box{1 << 30, 1 << 30, -1, -1};
    int count = 0;
    for (int y = 0; y < image->height; ++y)
      for (int x = 0; x < image->width; ++x) {
        if (rgb_of(image, XGetPixel(image, x, y)) != rgb) continue;
        ++count;
        box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x),
               std::max(box.bottom, y)};
      }
    XDestroyImage(image);
    if (count < at_least) return std::nullopt;
    return Box{window->left + box.left, window->top + box.top, window->left + box.right,
               window->top + box.bottom};
  }

  void click(int x, int y) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }

 private:
  std::optional<Box> app_window() {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Box> found;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
      return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes a;
      if (XFetchName(display_, children[i], &name) && name != nullptr &&
          std::string(name) == "Pellora Light" && XGetWindowAttributes(display_, children[i], &a) &&
          a.map_state == IsViewable)
        found = Box{a.x, a.y, a.x + a.width, a.y + a.height};
      if (name != nullptr) XFree(name);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  static unsigned long rgb_of(const XImage* image, unsigned long pixel) {
    auto channel = [pixel](unsigned long mask) {
      unsigned long v = pixel & mask;
      while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        v >>= 1;
      }
      return v & 0xff;
    };
    return channel(image->red_mask) << 16 | channel(image->green_mask) << 8 |
           channel(image->blue_mask);
  }

  Display* display_;
};

// The top-bar button "更新" (state available) has this fill.
constexpr unsigned long kUpdateButtonRed = 0xb83232;
constexpr int kButtonPixels = 400;
constexpr unsigned long kTopBar = 0x263238;

// The installed program, started as a user starts it, with a temporary HOME.
class App {
 public:
  App(const fs::path& program, const fs::path& home, const fs::path& log) {
    std::vector<std::string> env = {"HOME=" + home.string()};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string var = *e;
      std::string name = var.substr(0, var.find('='));
      if (name != "HOME" && name != "XDG_CONFIG_HOME" && name.find("proxy") == std::string::npos &&
          name.find("PROXY") == std::string::npos)
        env.push_back(var);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t deflt;
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGPIPE);  // the test ignores it for its server; the program must not
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, &attr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) throw std::runtime_error("cannot start " + path);
  }
  ~App() {
    if (running()) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool running() {
    if (ended_) return false;
    int status = 0;
    ended_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
    return !ended_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The program's own local interface answers GET /health with 200.
bool health_answers() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3218);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.rfind("HTTP/1.1 200", 0) == 0;
}

// Every entry under a folder: its kind, permissions and content (or link target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string entry = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode))
      entry += fs::read_symlink(e.path()).string();
    else if (S_ISREG(st.st_mode))
      entry += read_file(e.path());
    out[fs::relative(e.path(), root).string()] = std::move(entry);
  }
  return out;
}

ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Processes still running a program file that has been replaced.
std::vector<pid_t> running_replaced(const fs::path& program) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && exe.string() == program.string() + " (deleted)")
      out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

void run(const std::vector<std::string>& argv) {
  auto r = run_program(argv, std::chrono::seconds(180));
  ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.output;
}

class UpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server
    ca_ = std::make_unique<TestCertificateAuthority>(kRoad / "ca");  // the builds trust this file
    std::tie(cert_, key_) = ca_->issue("updates", "IP:127.0.0.1");

    // Each case serves its own copy of the release, which it may change.
    fs::copy(kRelease, www_, fs::copy_options::recursive);
    fs::create_directories(unpacked_);
    ASSERT_NO_FATAL_FAILURE(run({"tar", "-xzf", (www_ / kArchive).string(), "-C", unpacked_}));

    // This version, installed as a user installs it.
    ASSERT_NO_FATAL_FAILURE(run({"cmake", "--install", PELLORA_BUILD_DIR, "--prefix",
                                 prefix_.string(), "--component", "update-road-" ROAD_CURRENT}));
    // Claude Code already calls the forwarder, so no first-run guide covers the page.
    write_file(home_ / ".claude/settings.json",
               R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":")" +
                   (prefix_ / "share/pellora-light/hooks/pellora-hook").string() +
                   R"( claude-code"}]}]}})");
  }

  std::string log() const { return read_file(dir_.path() / "app.log"); }
  std::unique_ptr<App> start() {
    return std::make_unique<App>(program_, home_, dir_.path() / "app.log");
  }
  bool checked_by(const ReleaseServer& server, const std::string& version) const {
    return server.saw([&](const Request& r) {
      return r.path == kDescription && r.served && r.user_agent == "pellora-light/" + version;
    });
  }
  static bool archive_sent(const ReleaseServer& server) {
    return server.saw([](const Request& r) { return r.path == "/" + kArchive && r.served; });
  }
  // Starts the program and clicks the update button once the page offers the release.
  std::unique_ptr<App> start_and_click_update(const ReleaseServer& server) {
    auto app = start();
    EXPECT_TRUE(wait_until([&] { return health_answers(); }, kBound)) << log();
    EXPECT_TRUE(wait_until([&] { return checked_by(server, ROAD_CURRENT); }, kBound)) << log();
    std::optional<Box> button;
    EXPECT_TRUE(wait_until(
        [&] { return (button = screen_.in_top_bar(kUpdateButtonRed, kButtonPixels)).has_value(); },
        kBound))
        << "the page never offered the update\n"
        << log();
    if (button) screen_.click(button->centre_x(), button->centre_y());
    return app;
  }
  // Clicks the update and checks that the prefix, bin and share followed through links, ends
  // holding the release, which the same process now runs.
  void installs_and_restarts(const std::string& screenshot_name) {
    ReleaseServer server(www_, cert_, key_);
    const ino_t old_program = inode(program_);
    // What /proc shows the process runs: through a `bin` that is a link, the file it leads to.
    const fs::path resolved = fs::canonical(program_);
    auto app = start_and_click_update(server);
    ASSERT_FALSE(HasFailure());

    EXPECT_TRUE(wait_until([&] { return archive_sent(server); }, kBound)) << log();
    // The same process now runs the installed file: the old program image is gone.
    const fs::path exe = "/proc/" + std::to_string(app->pid()) + "/exe";
    ASSERT_TRUE(wait_until(
        [&] {
          std::error_code ec;
          return fs::read_symlink(exe, ec) == resolved && inode(exe) == inode(program_) &&
                 inode(program_) != old_program;
        },
        kBound))
        << log();
    // The new program is up: it answers, and its own page checks as the next version.
    EXPECT_TRUE(wait_until([&] { return checked_by(server, ROAD_NEXT); }, kBound)) << log();
    EXPECT_TRUE(wait_until([&] { return health_answers(); }, kBound)) << log();
    EXPECT_TRUE(app->running());
    EXPECT_EQ(running_replaced(resolved), std::vector<pid_t>{});

    // The prefix holds the archive's program and resources, marker included, and nothing else.
    EXPECT_TRUE(read_file(program_) == read_file(unpacked_ / "bin/pellora-light"));
    EXPECT_EQ(read_file(prefix_ / "share/pellora-light/release-marker"), ROAD_NEXT "\n");
    EXPECT_EQ(snapshot(prefix_ / "share"), snapshot(unpacked_ / "share"));
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(prefix_)) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"bin", "share"}));
    // Its window shows the page again.
    EXPECT_TRUE(wait_until([&] { return screen_.in_top_bar(kTopBar, 20000).has_value(); }, kBound));
    screenshot(screenshot_name);
  }
  void screenshot(const std::string& name) {
    run_program({"import", "-window", "root", PELLORA_BUILD_DIR "/tests/" + name + ".png"});
  }

  TempDir dir_;
  const fs::path www_ = dir_.path() / "www";
  const fs::path unpacked_ = dir_.path() / "unpacked";
  const fs::path prefix_ = dir_.path() / "prefix";
  const fs::path home_ = dir_.path() / "home";
  const fs::path program_ = prefix_ / "bin/pellora-light";
  std::unique_ptr<TestCertificateAuthority> ca_;
  fs::path cert_, key_;
  Screen screen_;
};

TEST_F(UpdateRoad, InstallsTheReleaseAndRestartsIntoIt) {
  installs_and_restarts("update-road-restarted");
}

// A prefix whose share is a link to a folder elsewhere on the disk: the update goes in there,
// the link stays, and the page still restarts into the release.
TEST_F(UpdateRoad, InstallsIntoAPrefixWhoseShareIsALink) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  fs::rename(prefix_ / "share", data / "share");
  fs::create_directory_symlink(data / "share", prefix_ / "share");
  installs_and_restarts("update-road-linked-share");
  EXPECT_TRUE(fs::is_symlink(prefix_ / "share"));
  EXPECT_EQ(fs::read_symlink(prefix_ / "share"), data / "share");
  EXPECT_EQ(snapshot(data / "share"), snapshot(unpacked_ / "share"));
  EXPECT_FALSE(fs::exists(prefix_ / ".pellora-light-update.journal")) << log();
}

// A prefix whose bin is a link to a dotfiles folder: the app finds its resources beside the link,
// and the update installs and restarts as through any other prefix, the link kept.
TEST_F(UpdateRoad, InstallsIntoAPrefixWhoseBinIsALink) {
  const fs::path dotfiles = dir_.path() / "dotfiles";
  fs::create_directories(dotfiles);
  fs::rename(prefix_ / "bin", dotfiles / "bin");
  fs::create_directory_symlink(dotfiles / "bin", prefix_ / "bin");
  installs_and_restarts("update-road-linked-bin");
  EXPECT_EQ(fs::read_symlink(prefix_ / "bin"), dotfiles / "bin");
  EXPECT_TRUE(read_file(dotfiles / "bin/pellora-light") ==
              read_file(unpacked_ / "bin/pellora-light"));
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(dotfiles)) there.push_back(e.path().filename());
  EXPECT_EQ(there, std::vector<std::string>{"bin"});
  EXPECT_EQ(log().find("incomplete"), std::string::npos) << log();
}

TEST_F(UpdateRoad, TamperedArchiveInstallsNothing) {
  // A well-formed archive that differs from the signed one in one resource.
  const fs::path changed = dir_.path() / "changed";
  fs::copy(unpacked_, changed, fs::copy_options::recursive);
  write_file(changed / "share/pellora-light/release-marker", "changed\n");
  ASSERT_NO_FATAL_FAILURE(run({"tar", "-C", changed, "-czf", www_ / kArchive, "bin", "share"}));
  const auto before = snapshot(prefix_);
  ReleaseServer server(www_, cert_, key_);
  const ino_t old_program = inode(program_);
  auto app = start_and_click_update(server);
  ASSERT_FALSE(HasFailure());

  EXPECT_TRUE(wait_until([&] { return archive_sent(server); }, kBound)) << log();
  // The failed update leaves the state "error", in which the page shows no update button.
  EXPECT_TRUE(
      wait_until([&] { return !screen_.in_top_bar(kUpdateButtonRed, kButtonPixels); }, kBound))
      << log();
  screenshot("update-road-tampered");

  EXPECT_TRUE(app->running()) << log();
  EXPECT_TRUE(health_answers());
  const fs::path exe = "/proc/" + std::to_string(app->pid()) + "/exe";
  EXPECT_EQ(fs::read_symlink(exe), program_);
  EXPECT_EQ(inode(exe), old_program);
  EXPECT_EQ(snapshot(prefix_), before);
  EXPECT_FALSE(checked_by(server, ROAD_NEXT));
}

}  // namespace
}  // namespace pellora::test
