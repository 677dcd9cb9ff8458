// The real layer under Xvfb: the app's scheme, the bridge in a real web view, the window.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "../manifest/fixture_assets.hpp"
#include "gtk_test_support.hpp"
#include "pellora/testing/processes.hpp"
#include "pellora/platform/desktop/serving.hpp"

namespace pellora::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class GtkLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_ = manifest::build_manifest(::pellora::testing::fixture_assets());
    manifest_.assets.entries["/broken.png"] = "not brotli at all";
    framework_ = make_gtk_framework();
    // The page reports through the app command "report"; "echo" answers its arguments.
    framework_->invoke_handler([this](App&, CommandCall& call) {
      if (call.name == "report") {
        reports_[call.args.value("name", "")] = call.args.value("value", json());
        call.reply->resolve("null");
        return true;
      }
      if (call.name == "echo") {
        call.reply->resolve(call.args.dump());
        return true;
      }
      return false;
    });
  }
  bool wait_report(const std::string& name, std::chrono::milliseconds bound = 20s) {
    return testing::spin_until([&] { return reports_.count(name) > 0; }, bound);
  }

  manifest::Manifest manifest_;
  std::unique_ptr<Framework> framework_;
  std::map<std::string, json> reports_;
};

std::uint32_t checksum(const std::string& bytes) {
  std::uint32_t sum = 0;
  for (unsigned char b : bytes) sum = sum * 31 + b;
  return sum;
}

TEST_F(GtkLayerTest, SchemeServesEveryAssetAndTheFallbacks) {
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](App&) {
    ASSERT_TRUE(wait_report("assets"))
        << (reports_.count("assets-error") ? reports_["assets-error"].dump() : "");
    std::map<std::string, std::string> expected_key = {{"/", "/index.html"},
                                                       {"", "/index.html"},
                                                       {"/about", "/about.html"},
                                                       {"/docs", "/docs/index.html"},
                                                       {"/missing/page", "/index.html"},
                                                       {"/broken.png", "/index.html"}};
    const auto& rows = reports_["assets"];
    ASSERT_EQ(rows.size(), 11u);
    for (const auto& row : rows) {
      std::string path = row["path"];
      std::string key = expected_key.count(path) ? expected_key[path] : path;
      auto served = serve_asset(manifest_.assets, key);
      ASSERT_TRUE(served) << key;
      EXPECT_EQ(row["status"], 200) << path;
      EXPECT_EQ(row["type"], served->content_type) << path;
      EXPECT_EQ(row["length"], served->bytes.size()) << path;
      EXPECT_EQ(row["sum"], checksum(served->bytes)) << path;
    }
  });
}

TEST_F(GtkLayerTest, BridgeRoundTripsCommandsAndEventsAndRefusesWhatTheGrantRefuses) {
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](App& app) {
    ASSERT_TRUE(wait_report("assets"));
    Window* window = app.get_window("main");
    ASSERT_NE(window, nullptr);
    testing::run_script(*window, R"JS((async () => {
      const b = window.__PELLORA_BRIDGE__;
      const out = {};
      out.echo = await b.invoke('echo', { x: 1, s: '灯' });
      try { await b.invoke('plugin:window|close'); out.close = 'resolved'; } catch (e) { out.close = e; }
      try { await b.invoke('getStatus'); } catch (e) { out.unknown = e; }
      out.version = await b.invoke('plugin:app|version');
      window.__unlisten = await b.listen('status', (e) => b.invoke('report', { name: 'event', value: e }));
      await b.invoke('report', { name: 'bridge', value: out });
    })())JS");
    ASSERT_TRUE(wait_report("bridge"));
    const auto& out = reports_["bridge"];
    EXPECT_EQ(out["echo"], (json{{"x", 1}, {"s", "灯"}}));
    EXPECT_EQ(out["close"], "Command plugin:window|close not allowed by ACL");
    EXPECT_EQ(out["unknown"], "Command getStatus not found");
    EXPECT_EQ(out["version"], "0.1.11");

    // An event sent from another thread reaches the listener on the page.
    auto handle = app.handle();
    std::thread([handle] {
      handle->emit("status", R"({"state":"working","message":"Codex 正在工作"})");
    }).join();
    ASSERT_TRUE(wait_report("event"));
    EXPECT_EQ(reports_["event"]["event"], "status");
    EXPECT_EQ(reports_["event"]["payload"]["message"], "Codex 正在工作");

    // After unlisten nothing more arrives.
    testing::run_script(*window,
                        "window.__unlisten().then(() => window.__PELLORA_BRIDGE__.invoke('report', "
                        "{name: 'unlistened'}))");
    ASSERT_TRUE(wait_report("unlistened"));
    reports_.erase("event");
    handle->emit("status", "{}");
    testing::spin_until([] { return false; }, 300ms);
    EXPECT_EQ(reports_.count("event"), 0u);
  });
}


TEST_F(GtkLayerTest, AKilledWebProcessIsReplacedAndThePageAnswersAgain) {
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](App& app) {
    ASSERT_TRUE(wait_report("assets"));
    Window* window = app.get_window("main");
    ASSERT_NE(window, nullptr);
    auto before = ::pellora::testing::child_processes("WebKitWebProces");
    ASSERT_FALSE(before.empty());
    reports_.clear();
    ::testing::internal::CaptureStderr();
    for (pid_t pid : before) ::kill(pid, SIGKILL);
    // The page loads again and reaches the app through the bridge. A new web process has to
    // start first, which on a busy machine takes far longer than a page load.
    bool back = wait_report("assets", 90s);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back) << err << "\nuri " << testing::page_uri(*window) << ", loading "
                      << testing::page_loading(*window);
    EXPECT_NE(err.find("the page's web process ended (it crashed or was killed); reloading the page"),
              std::string::npos)
        << err;
    for (pid_t pid : ::pellora::testing::child_processes("WebKitWebProces")) {
      EXPECT_EQ(std::count(before.begin(), before.end(), pid), 0);
    }
    // And events from the app reach the new page.
    testing::run_script(*window, R"JS(window.__PELLORA_BRIDGE__.listen('status',
        (e) => window.__PELLORA_BRIDGE__.invoke('report', { name: 'event', value: e.payload }))
      .then(() => window.__PELLORA_BRIDGE__.invoke('report', { name: 'listening' })))JS");
    ASSERT_TRUE(wait_report("listening"));
    app.handle()->emit("status", R"({"state":"working"})");
    ASSERT_TRUE(wait_report("event"));
    EXPECT_EQ(reports_["event"]["state"], "working");
  });
}

// The process's anonymous resident memory in KiB.
long rss_anon_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// The app runs from login to logout: a status told to the page must leave nothing behind in the
// app. Each status waits for the page to have run the previous one, so every one is a delivery.
TEST_F(GtkLayerTest, StatusDeliveriesKeepNoMemoryInTheApp) {
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](App& app) {
    ASSERT_TRUE(wait_report("assets"));
    Window* window = app.get_window("main");
    ASSERT_NE(window, nullptr);
    testing::run_script(*window, R"JS(window.__PELLORA_BRIDGE__.listen('status',
        (e) => { document.title = 'seen ' + e.payload.n; })
      .then(() => window.__PELLORA_BRIDGE__.invoke('report', { name: 'listening' })))JS");
    ASSERT_TRUE(wait_report("listening"));
    auto handle = app.handle();
    // A status the size of the app's own, different each time as the app's are.
    const std::string filler(1200, 'x');
    int sent = 0;
    auto deliver = [&](int count) {
      for (int end = sent + count; sent < end; ++sent) {
        handle->emit("status", R"({"n":)" + std::to_string(sent) + R"(,"message":")" + filler +
                                   std::to_string(sent) + "\"}");
        const std::string seen = "seen " + std::to_string(sent);
        if (!testing::spin_until([&] { return testing::page_title(*window) == seen; }, 20s)) {
          return false;
        }
      }
      return true;
    };
    ASSERT_TRUE(deliver(3000)) << "the page stopped at " << testing::page_title(*window);
    // The UI process's JavaScript heap holds the answers' garbage until it collects, now and then,
    // so one reading swings by megabytes either way on a busy machine. What a delivery keeps only
    // rises: compare the lowest readings early in the run with the lowest late in it.
    constexpr int kRounds = 20, kPerRound = 500, kWindow = 5;
    std::vector<long> readings;
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_TRUE(deliver(kPerRound)) << "the page stopped at " << testing::page_title(*window);
      readings.push_back(rss_anon_kib());
    }
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer holds freed memory back for a while: only its leak check can tell.
    return;
#endif
    const long early = *std::min_element(readings.begin(), readings.begin() + kWindow);
    const long late = *std::min_element(readings.end() - kWindow, readings.end());
    // 5,500 deliveries of 1.2 KB lie between the two windows: a delivery that kept its payload
    // would pass this bound twice over.
    EXPECT_LT(late - early, 3 * 1024) << "anonymous memory grew by " << late - early << " KiB";
  });
}

// WebKit makes a JavaScript context for each message the page sends and decides itself how long
// it lives. A delivery that dropped the last hold on the waiting message's context tore its VM
// down part-way through, which after a quiet spell corrupted JavaScriptCore's heap and ended the
// app. Every context of those messages is watched; none may end while the app delivers.
struct Watch {
  int messages = 0;
  bool delivering = false;
  int ended_in_delivery = 0;
  std::set<gpointer> watched;
  static void ended(gpointer self, GObject* context) {
    auto* w = static_cast<Watch*>(self);
    w->watched.erase(context);
    if (w->delivering) ++w->ended_in_delivery;
  }
};

TEST_F(GtkLayerTest, DeliveriesNeverEndAJavaScriptContextWebKitMadeForAMessage) {
  Watch watch;
  // An emission hook runs before the app's handler, which ends the emission.
  gpointer manager_class = g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
  const guint signal =
      g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  const gulong hook = g_signal_add_emission_hook(
      signal, g_quark_from_static_string("pelloraEvents"),
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        ++w->messages;
        auto* context = G_OBJECT(jsc_value_get_context(JSC_VALUE(g_value_get_object(&params[1]))));
        if (w->watched.insert(context).second) g_object_weak_ref(context, &Watch::ended, w);
        return TRUE;
      },
      &watch, nullptr);
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](App& app) {
    ASSERT_TRUE(wait_report("assets"));
    Window* window = app.get_window("main");
    ASSERT_NE(window, nullptr);
    testing::run_script(*window, R"JS(window.__PELLORA_BRIDGE__.listen('ping',
        (e) => { document.title = 'seen ' + e.payload.n; })
      .then(() => window.__PELLORA_BRIDGE__.invoke('report', { name: 'listening' })))JS");
    ASSERT_TRUE(wait_report("listening"));
    for (int n = 0; n < 20; ++n) {
      // The page's message waits, so the event is answered in the app's own task, which runs
      // between these two of the same priority.
      const int messages = watch.messages;
      ASSERT_TRUE(testing::spin_until([&] { return watch.messages > 0; }, 20s));
      const auto set = [](gpointer d) -> gboolean {
        static_cast<Watch*>(d)->delivering = true;
        return G_SOURCE_REMOVE;
      };
      const auto clear = [](gpointer d) -> gboolean {
        static_cast<Watch*>(d)->delivering = false;
        return G_SOURCE_REMOVE;
      };
      g_idle_add_full(G_PRIORITY_DEFAULT, set, &watch, nullptr);
      app.handle()->emit("ping", R"({"n":)" + std::to_string(n) + "}");
      g_idle_add_full(G_PRIORITY_DEFAULT, clear, &watch, nullptr);
      const std::string seen = "seen " + std::to_string(n);
      ASSERT_TRUE(testing::spin_until([&] { return testing::page_title(*window) == seen; }, 20s));
      // The page has asked again.
      ASSERT_TRUE(testing::spin_until([&] { return watch.messages > messages; }, 20s));
    }
  });
  g_signal_remove_emission_hook(signal, hook);
  g_type_class_unref(manager_class);
  for (gpointer context : std::set<gpointer>(watch.watched)) {
    g_object_weak_unref(G_OBJECT(context), &Watch::ended, &watch);
  }
  EXPECT_EQ(watch.ended_in_delivery, 0);
}

// JavaScriptCore collects without pause in a process started with JSC_collectContinuously, which
// turns a reply WebKit cannot take safely (a value of another heap than its own) into a crash
// within seconds rather than after hours of use. The test runs itself again in such a process.
TEST_F(GtkLayerTest, DeliveriesHoldWhileJavaScriptCoreCollectsWithoutPause) {
  const char* const kChild = "PELLORA_TEST_COLLECTING";
  if (!std::getenv(kChild)) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("JSC_collectContinuously=true");
    env.push_back(std::string(kChild) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? std::string("the app died of ") + ::strsignal(WTERMSIG(status))
                                : "the deliveries failed in the child (its output is above)");
    return;
  }
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](App& app) {
    ASSERT_TRUE(wait_report("assets"));
    Window* window = app.get_window("main");
    ASSERT_NE(window, nullptr);
    // Each event is answered with a command, as the page answers a status it shows.
    testing::run_script(*window, R"JS(window.__PELLORA_BRIDGE__.listen('ping', (e) =>
        window.__PELLORA_BRIDGE__.invoke('report', { name: 'seen', value: e.payload.n })
          .then(() => { document.title = 'seen ' + e.payload.n; }))
      .then(() => window.__PELLORA_BRIDGE__.invoke('report', { name: 'listening' })))JS");
    ASSERT_TRUE(wait_report("listening"));
    for (int n = 0; n < 4000; ++n) {
      app.handle()->emit("ping", R"({"n":)" + std::to_string(n) + "}");
      const std::string seen = "seen " + std::to_string(n);
      ASSERT_TRUE(testing::spin_until([&] { return testing::page_title(*window) == seen; }, 20s))
          << "event " << n << " never ran";
    }
  });
}

TEST_F(GtkLayerTest, ARemotePageCanCallNothing) {
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](App& app) {
    Window* window = app.get_window("main");
    testing::load_html(*window, R"(<!doctype html><script>
      const b = window.__PELLORA_BRIDGE__;
      Promise.allSettled([b.invoke('plugin:app|version'), b.invoke('echo', {})]).then((r) => {
        document.title = JSON.stringify(r.map((x) => x.status + ':' + (x.reason || x.value)));
      });
    </script>)",
                       "http://remote.invalid/");
    ASSERT_TRUE(testing::spin_until([&] { return testing::page_title(*window).size() > 2; }, 20s));
    EXPECT_EQ(json::parse(testing::page_title(*window)),
              (json{"rejected:Command plugin:app|version not allowed by ACL",
                    "rejected:Command echo not allowed by ACL"}));
  });
}

TEST_F(GtkLayerTest, WindowHasItsTitleSizeAndMinimumAndCloseIsIntercepted) {
  int closes = 0;
  framework_->on_window_event([&](Window& w, WindowEvent& e) {
    if (e.kind() != WindowEvent::Kind::CloseRequested) return;
    ++closes;
    e.prevent_close();
    (void)w.hide();
  });
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](App& app) {
    Window* window = app.get_window("main");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->label(), "main");
    EXPECT_EQ(testing::window_title(*window), "Pellora Light");
    int w = 0, h = 0;
    ASSERT_TRUE(testing::spin_until(
        [&] {
          testing::window_size(*window, w, h);
          return w == 1120 && h == 760;
        },
        20s))
        << w << "x" << h;
    EXPECT_TRUE(window->is_visible().value());

    // Asked for less than the minimum, the window stops at the minimum.
    testing::resize(*window, 400, 300);
    EXPECT_TRUE(testing::spin_until(
        [&] {
          testing::window_size(*window, w, h);
          return w == 900 && h == 680;
        },
        20s))
        << w << "x" << h;

    testing::request_close(*window);
    ASSERT_TRUE(testing::spin_until([&] { return closes == 1; }, 10s));
    EXPECT_FALSE(window->is_visible().value());
    EXPECT_EQ(app.get_window("main"), window);  // still there, only hidden
    ASSERT_TRUE(window->show());
    EXPECT_TRUE(window->is_visible().value());
  });
}

// A dropped file would navigate the view to it. The page stays, and a drop that comes while the
// page is still loading must not leave the view blank.
TEST_F(GtkLayerTest, ADroppedFileNeverReplacesThePage) {
  for (bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "after the page loaded" : "while the page loads");
    auto framework = make_gtk_framework();
    ::pellora::testing::run_real_app(*framework, manifest_, [&](App& app) {
      Window* window = app.get_window("main");
      const std::string page = "pellora://localhost/index.html";
      auto shows_page = [&] {
        return !testing::page_loading(*window) && testing::page_uri(*window) == page &&
               testing::page_title(*window) == "fixture";
      };
      if (loaded) {
        ASSERT_TRUE(testing::spin_until(shows_page, 20s));
      }
      testing::load_uri(*window, "file:///etc/hostname");
      ASSERT_TRUE(testing::spin_until(
          [&] { return testing::page_uri(*window) != "file:///etc/hostname"; }, 20s));
      EXPECT_TRUE(testing::spin_until(shows_page, 20s))
          << "uri " << testing::page_uri(*window) << ", title " << testing::page_title(*window);
    });
  }
}

struct RecordingOpener : platform::Opener {
  Result<void> open_url(const std::string& url, const std::optional<std::string>&) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    return {};
  }
  Result<void> reveal_item_in_dir(const std::filesystem::path&) override { return {}; }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex);
    return opened;
  }
  std::mutex mutex;
  std::vector<std::string> opened;
};

TEST_F(GtkLayerTest, NewWindowLinksOpenThroughTheOpener) {
  auto opener = std::make_shared<RecordingOpener>();
  framework_->register_opener(opener);
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](App& app) {
    ASSERT_TRUE(wait_report("assets"));
    Window* window = app.get_window("main");
    testing::run_script(*window, R"JS((() => {
      const link = (href, target) => {
        const a = document.createElement('a');
        a.href = href;
        if (target) a.target = target;
        document.body.appendChild(a);
        return a;
      };
      link('ftp://files.example/x', '_blank').click();
      const handled = link('https://handled.example/', '_blank');
      handled.addEventListener('click', (e) => e.preventDefault());
      handled.click();
      link('https://example.org/docs?a=1', '_blank').click();
      link('mailto:someone@example.org', '_blank').click();
    })())JS");
    ASSERT_TRUE(testing::spin_until([&] { return opener->urls().size() >= 2; }, 10s));
    testing::spin_until([] { return false; }, 300ms);
    // Each link is opened off the main thread, so the two may arrive in either order.
    auto urls = opener->urls();
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{"https://example.org/docs?a=1",
                                              "mailto:someone@example.org"}));
  });
}

}  // namespace
}  // namespace pellora::desktop
