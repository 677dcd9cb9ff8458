#include "pellora/platform/opener.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pellora/testing/slowdown.hpp"
#include "test_support.hpp"

namespace pellora::platform {
namespace {

namespace fs = std::filesystem;

TEST(OpenerScope, GlobStarMatchesAnyRunOfCharacters) {
  // A star may match nothing and also crosses slashes, and the pattern has to cover the whole
  // text: "a*b" matches "a/x/y/b", but in "a/x/y/bc" the final c is left over, so it fails.
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  constexpr Case cases[] = {
      {"https://*", "https://example.com/a/b?c=d#e", true},
      {"https://*", "https://", true},
      {"https://*", "http://example.com", false},
      {"a*b", "ab", true},
      {"a*b", "a/x/y/b", true},
      {"a*b", "a/x/y/bc", false},
      {"a*b*c", "abxbxc", true},
      {"*.png", "/x/y.png", true},
      {"*", "", true},
      {"abc", "abcd", false},
      {"abc*", "ab", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(OpenerScope, TheDefaultScopeAllowsMailTelHttpAndHttpsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/pellora?x=1", true},
      {"http://127.0.0.1:3218/state", true},
      {"mailto:someone@example.com", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/file", false},
      {"javascript:alert(1)", false},
      {"https:example.com", false},
      {" https://example.com", false},
      {"/usr/bin/xterm", false},
      {"", false},
  };
  auto scope = default_opener_scope();
  for (const auto& [url, allowed] : cases) EXPECT_EQ(url_in_scope(scope, url), allowed) << url;
  // The default scope already allows this address through its https rule, so the refusal below
  // shows that a deny entry wins over an allow entry.
  scope.deny.push_back("https://blocked.example/*");
  EXPECT_FALSE(url_in_scope(scope, "https://blocked.example/a"));
  EXPECT_TRUE(url_in_scope(scope, "https://open.example/a"));
}

// A fake xdg-open first on PATH that writes each call as one line, every argument in brackets.
class OpenerWithFakeXdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(tmp_.path() / "bin/xdg-open",
                     "#!/bin/sh\nprintf '[%s]' \"$@\" >> '" + record_.string() + "'\necho >> '" +
                         record_.string() + "'\n",
                     0755);
    // The old PATH stays behind the fake folder because the scripts still need tools such as grep
    // and mv.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    path_ = std::make_unique<test::ScopedEnv>("PATH", (tmp_.path() / "bin").string() + ":" + path);
  }

  // Polls until the record holds at least the given number of newlines. The script writes the
  // newline after the arguments, so a counted line is complete. On a timeout the last text read is
  // returned, and the caller's comparison then fails showing it.
  std::string wait_for_record(std::size_t lines) {
    std::string text;
    test::wait_until([&] {
      text = test::read_file(record_);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    });
    return text;
  }

  test::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path record_ = tmp_.path() / "record.txt";
  std::unique_ptr<test::ScopedEnv> path_;
  // No session bus unless a test starts one.
  test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pellora-test-bus"};
};

TEST_F(OpenerWithFakeXdgOpen, OpensAnAddressInScopeAsOneArgumentWithoutAShell) {
  fs::path marker = tmp_.path() / "shell-ran";
  // The space would split the address into two bracketed arguments if it were re-parsed, and each
  // touch form would create the marker file if a shell evaluated it.
  std::string url = "https://example.com/a b?q=$(touch " + marker.string() + ")&x=`touch " +
                    marker.string() + "`;touch " + marker.string() + "|'\"";
  auto r = make_xdg_opener()->open_url(url, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(wait_for_record(1), "[" + url + "]\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(OpenerWithFakeXdgOpen, RefusesAddressesOutsideTheScopeAndChosenPrograms) {
  auto opener = make_xdg_opener();
  for (const char* url :
       {"file:///etc/passwd", "ftp://example.com/", "javascript:alert(1)", "--help", "/bin/sh"}) {
    auto r = opener->open_url(url, std::nullopt);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message, std::string("Not allowed to open url ") + url);
  }
  // The address itself is in scope here; the call is refused because the caller names a program.
  EXPECT_FALSE(opener->open_url("https://example.com", std::string("/bin/sh")));
  // The only call that reaches xdg-open is this last one.
  ASSERT_TRUE(opener->open_url("mailto:someone@example.com", std::nullopt));
  // Compares the whole record, so a line left by one of the refused calls would make this fail.
  EXPECT_EQ(wait_for_record(1), "[mailto:someone@example.com]\n");
}

// The app ignores SIGXFSZ; what the opener starts has the default disposition again.
TEST_F(OpenerWithFakeXdgOpen, TheProgramStartedGetsTheFileSizeSignalBack) {
  const fs::path dispositions = tmp_.path() / "dispositions.txt";
  // The script reads its own status through $$ and renames the finished file into place, so the
  // poll below never sees a half-written line.
  test::write_file(tmp_.path() / "bin/show-signals",
                   "#!/bin/sh\ngrep SigIgn /proc/$$/status > '" + dispositions.string() + ".part'\n" +
                       "mv '" + dispositions.string() + ".part' '" + dispositions.string() + "'\n",
                   0755);
  // An ignored signal stays ignored across exec, so without a reset in the opener the script would
  // inherit this setting.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  OpenerConfig config;
  config.program = "show-signals";
  auto r = make_xdg_opener(config)->open_url("https://example.com", std::nullopt);
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // the signal ignored for later tests.
  std::signal(SIGXFSZ, previous);
  ASSERT_TRUE(r) << r.error().message;
  std::string line;
  ASSERT_TRUE(test::wait_until([&] {
    line = test::read_file(dispositions);
    return !line.empty();
  }));
  // SigIgn is a hexadecimal mask in which signal n has bit n-1. Where SIGXFSZ is 25, that is bit
  // 24, so a mask of 1000000 would mean it is still ignored.
  const unsigned long ignored = std::stoul(line.substr(line.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGXFSZ - 1)), 0ul) << line;
}

TEST_F(OpenerWithFakeXdgOpen, AMissingOpenerProgramIsReported) {
  OpenerConfig config;
  config.program = "pellora-no-such-opener";
  auto r = make_xdg_opener(config)->open_url("https://example.com", std::nullopt);
  ASSERT_FALSE(r);
  // The failure to start has to come back from open_url itself, not get lost in a child process.
  EXPECT_NE(r.error().message.find("cannot start pellora-no-such-opener"), std::string::npos)
      << r.error().message;
}

TEST_F(OpenerWithFakeXdgOpen, RevealWithoutAFileManagerOpensTheItemsFolder) {
  fs::path item = tmp_.path() / "reports/item name.txt";
  test::write_file(item, "x");
  auto r = make_xdg_opener()->reveal_item_in_dir(item);
  ASSERT_TRUE(r) << r.error().message;
  // The fallback passes the parent folder as a plain path, without the item's name.
  EXPECT_EQ(wait_for_record(1), "[" + (tmp_.path() / "reports").string() + "]\n");

  EXPECT_FALSE(make_xdg_opener()->reveal_item_in_dir(tmp_.path() / "missing.txt"));
}

// org.freedesktop.FileManager1 on a private session bus, answering ShowItems and keeping the URIs.
class FakeFileManager {
 public:
  explicit FakeFileManager(std::string address) : address_(std::move(address)) {
    // Started in the body, not the initialiser list, because run() uses members declared after
    // thread_.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, ::pellora::testing::scaled(std::chrono::seconds(10)), [&] { return ready_ || failed_; });
  }
  // The flag is set before the wakeup so that the loop sees it once its blocking iteration
  // returns. A wakeup sent between two iterations is not lost: it makes the next one return
  // without blocking.
  ~FakeFileManager() {
    stop_ = true;
    if (context_) g_main_context_wakeup(context_);
    thread_.join();
  }
  bool ready() {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  std::vector<std::string> uris() {
    std::lock_guard lock(mutex_);
    return uris_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    if (std::string(method) == "ShowItems") {
      const gchar** uris = nullptr;
      const gchar* startup = nullptr;
      // This format allocates only the array; the strings still belong to params. They are
      // therefore copied into uris_, and g_free releases just the array.
      g_variant_get(params, "(^a&s&s)", &uris, &startup);
      std::lock_guard lock(fm->mutex_);
      for (auto** u = uris; u && *u; ++u) fm->uris_.emplace_back(*u);
      g_free(uris);
    }
    // Sent after the URIs are stored, so a caller that waits for the answer finds them in uris().
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run() {
    context_ = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread default at registration, so
    // this has to come before the object is registered. It makes on_call run on this thread.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&on_call, nullptr, nullptr, {nullptr}};
    bool ok = bus && g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                       info->interfaces[0], &vtable, this, nullptr,
                                                       nullptr) > 0;
    if (ok) {
      // The name is requested after the object is registered, so whoever finds the name on the bus
      // also finds the object behind it.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = reply != nullptr;
      if (reply) g_variant_unref(reply);
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = ok;
      failed_ = !ok;
    }
    // Reached on failure too, so the constructor stops waiting early instead of using up its
    // timeout.
    cv_.notify_all();
    while (ok && !stop_) g_main_context_iteration(context_, TRUE);
    if (error) g_error_free(error);
    g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  }

  std::string address_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  GMainContext* context_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool failed_ = false;
  std::vector<std::string> uris_;
};

TEST_F(OpenerWithFakeXdgOpen, RevealAsksTheFileManagerOverDBus) {
  fs::path log = tmp_.path() / "dbus.log";
  test::BackgroundProcess daemon({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                 log);
  std::string address;
  ASSERT_TRUE(test::wait_until([&] {
    std::string text = test::read_file(log);
    auto nl = text.find('\n');
    // Without the newline the address may be only partly written, so keep polling.
    if (nl == std::string::npos) return false;
    address = text.substr(0, nl);
    return true;
  })) << test::read_file(log);
  // Overrides the fixture's dead address. Locals are destroyed in reverse order, so the file
  // manager disconnects while the daemon is still running.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
  FakeFileManager file_manager(address);
  ASSERT_TRUE(file_manager.ready());

  fs::path item = tmp_.path() / "reports/item name.txt";
  test::write_file(item, "x");
  auto r = make_xdg_opener()->reveal_item_in_dir(item);
  ASSERT_TRUE(r) << r.error().message;
  // The space in the item name must arrive as %20. The temporary folder's path is compared
  // unescaped, so it must not contain characters that need encoding.
  EXPECT_EQ(
      file_manager.uris(),
      std::vector<std::string>{"file://" + (tmp_.path() / "reports/item%20name.txt").string()});
  // xdg-open was not needed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The pause gives a wrongly started script time to create the record; checked at once, its
  // absence would prove little.
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace pellora::platform
