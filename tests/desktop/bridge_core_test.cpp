// The bridge's app side with recording hooks: what each page message turns into in the page.

#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <tuple>

#include "pellora/platform/desktop/bridge.hpp"

namespace pellora::desktop {
namespace {

using nlohmann::json;

// The flags choose the outcome and can be flipped between calls, since the test and the bridge
// share one instance. A throw takes precedence over an error result.
struct FakeUpdater : platform::Updater {
  Result<std::optional<platform::UpdateInfo>> check() override {
    if (throws) throw std::bad_alloc();
    if (fail) return make_error("endpoint unreachable");
    // An empty optional is a success that means no update; it must stay distinct from an error.
    if (!info) return std::optional<platform::UpdateInfo>{};
    return info;
  }
  Result<void> download_and_install(
      const platform::UpdateInfo& u,
      const std::function<void(const platform::DownloadEvent&)>& on) override {
    // Set before the outcome is known, so it tells which version was requested, not that the
    // installation succeeded.
    installed = u.version;
    // Announces 10 bytes, then reports chunks of 4 and 6: progress carries the size of a chunk,
    // not a running total. With `throws` set, the fault comes after this first event, in the
    // middle of a download.
    on({platform::DownloadEvent::Kind::Started, 10, 0});
    if (throws) throw std::runtime_error("no room for the archive");
    on({platform::DownloadEvent::Kind::Progress, {}, 4});
    on({platform::DownloadEvent::Kind::Progress, {}, 6});
    on({platform::DownloadEvent::Kind::Finished, {}, 0});
    if (refuse) return make_error("signature verification failed");
    return {};
  }
  std::optional<platform::UpdateInfo> info;
  bool fail = false;
  bool refuse = false;
  bool throws = false;
  std::string installed;
};

struct FakeOpener : platform::Opener {
  Result<void> open_url(const std::string& url, const std::optional<std::string>&) override {
    // An int is not a std::exception, so the bridge has no message to quote and must still answer.
    if (throws) throw 42;
    // Records just the addresses that got this far, which shows whether the bridge stopped one
    // before the opener.
    opened.push_back(url);
    return {};
  }
  Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
    if (reveal_fails) return make_error("no file manager answered");
    revealed.push_back(path.string());
    return {};
  }
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
  bool reveal_fails = false;
  bool throws = false;
};

struct FakeProcess : platform::Process {
  [[noreturn]] void exit(int code) override {
    // The function may not return, and really exiting would end the test program, so it throws.
    throw std::runtime_error("exit " + std::to_string(code));
  }
  Result<void> restart() override { return make_error("cannot restart"); }
};

// One "page": posted tasks run when pump() is called, scripts are recorded.
class BridgeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }
  // Builds a bridge whose hooks write into this fixture. Tests that need plugins call it again,
  // which replaces the bridge made in SetUp.
  void make(Plugins plugins) {
    BridgeHooks hooks;
    // Tasks wait in a queue until pump, so a test can act between the posting of a task and its
    // run, for instance by reloading the page.
    hooks.post = [this](std::function<void()> task) { tasks_.push_back(std::move(task)); };
    hooks.evaluate = [this](const std::string& script) { scripts_.push_back(script); };
    // Recorded as the call it stands for; the page finishes it at once unless the test holds it.
    hooks.deliver = [this](std::uint64_t id, const std::string& payload,
                           std::function<void()> done) {
      scripts_.push_back("window.__PELLORA_BRIDGE__.__callback(" + std::to_string(id) + "," +
                         payload + ")");
      // A held `done` makes the page look busy with that delivery. Otherwise it is queued rather
      // than called here, so the bridge hears of the end in a later task and not while it is still
      // inside deliver.
      if (hold_deliveries_) {
        held_.push_back(std::move(done));
      } else {
        tasks_.push_back(std::move(done));
      }
    };
    // Runs the work at once on the same thread, so whatever a download posts is already queued
    // when on_message returns.
    hooks.blocking = [](std::function<void()> task) { task(); };
    hooks.dispatch = [this](CommandCall& call) {
      // Returning false tells the bridge that the name is unknown, which leads to the "not found"
      // answer.
      if (call.name != "echo") return false;
      if (call.args.contains("later")) {
        // The reply is shared, so it can be kept and answered after the call has returned.
        later_ = call.reply;
      } else {
        call.reply->resolve(call.args.dump());
      }
      return true;
    };
    bridge_ = std::make_shared<BridgeCore>(manifest_, std::move(plugins), std::move(hooks));
  }
  void pump() {
    while (!tasks_.empty()) {
      // Taken out of the queue before it runs, because a task may post more tasks. Those are run
      // by the same loop.
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      t();
    }
  }
  // Sends one call and returns the scripts it produced.
  std::vector<std::string> send(const json& message, const char* uri = "pellora://localhost/",
                                const char* window = "main") {
    // Drops the scripts of earlier calls. Tasks still queued from before run in this pump too, so
    // their scripts are part of the result.
    scripts_.clear();
    bridge_->on_message(message.dump(), window, uri);
    pump();
    return scripts_;
  }
  std::string call(int id, const std::string& cmd, json args = json::object(),
                   const char* uri = "pellora://localhost/index.html") {
    auto s = send({{"id", id}, {"cmd", cmd}, {"args", args}}, uri);
    // The answer is the last script, after messages sent along the way. An empty string means that
    // the bridge gave no answer.
    return s.empty() ? "" : s.back();
  }
  static std::string resolved(int id, const std::string& value) {
    // `value` is inserted as it is and must already be JSON text. rejected, by contrast, takes
    // plain text and quotes it itself.
    return "window.__PELLORA_BRIDGE__.__resolve(" + std::to_string(id) + ",true," + value + ")";
  }
  static std::string rejected(int id, const std::string& text) {
    return "window.__PELLORA_BRIDGE__.__resolve(" + std::to_string(id) + ",false," +
           json(text).dump() + ")";
  }

  manifest::Manifest manifest_ = manifest::build_manifest({});
  std::shared_ptr<BridgeCore> bridge_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> scripts_;
  std::shared_ptr<Reply> later_;
  bool hold_deliveries_ = false;
  std::vector<std::function<void()>> held_;  // deliveries the page is still running
};

TEST_F(BridgeCoreTest, AppCommandsRoundTripAndUnknownNamesAreNotFound) {
  EXPECT_EQ(call(1, "echo", {{"a", 1}}), resolved(1, R"({"a":1})"));
  // The page may make this call, but the dispatch hook does not know the name, so the text differs
  // from that of a refused grant.
  EXPECT_EQ(call(2, "getStatus"), rejected(2, "Command getStatus not found"));
  // Messages that are not bridge calls get no answer.
  EXPECT_TRUE(send(json{{"cmd", "echo"}}).empty());
  scripts_.clear();
  // Goes to the bridge directly, because send can pass on just what a json value prints.
  bridge_->on_message("not json", "main", "pellora://localhost/");
  pump();
  EXPECT_TRUE(scripts_.empty());
}

// Runs on the test's main thread, as page messages do on the app's: the process's own stack.
TEST_F(BridgeCoreTest, MessagesNestedPastTheCapGetNoAnswer) {
  auto raw = [&](const std::string& text) {
    scripts_.clear();
    bridge_->on_message(text, "main", "pellora://localhost/");
    pump();
    return scripts_;
  };
  // These 100 arrays sit inside the message and args objects, 102 levels in all, and come back
  // unchanged.
  const std::string shallow = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(raw(R"({"id":1,"cmd":"echo","args":{"a":)" + shallow + "}}"),
            std::vector<std::string>{resolved(1, R"({"a":)" + shallow + "}")});
  // The message is dropped whole: not even a rejection is sent, although its id stands before the
  // deep part.
  for (std::size_t depth : {std::size_t{1000}, std::size_t{1000000}}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_TRUE(raw(R"({"id":2,"cmd":"echo","args":{"a":)" + deep + "}}").empty()) << depth;
    EXPECT_TRUE(
        raw(R"({"id":3,"cmd":"plugin:event|emit","args":{"event":"e","payload":)" + deep + "}}")
            .empty())
        << depth;
  }
  // A dropped message leaves the bridge able to serve the next.
  EXPECT_EQ(call(4, "echo", {{"b", 2}}), resolved(4, R"({"b":2})"));
}

TEST_F(BridgeCoreTest, GrantRefusalsAndUnimplementedGrants) {
  EXPECT_EQ(call(1, "plugin:window|close"),
            rejected(1, "Command plugin:window|close not allowed by ACL"));
  EXPECT_EQ(call(2, "plugin:opener|open_path"),
            rejected(2, "Command plugin:opener|open_path not allowed by ACL"));
  EXPECT_EQ(call(3, "plugin:app|version"), resolved(3, "\"0.1.11\""));
  EXPECT_EQ(call(4, "plugin:app|name"), resolved(4, "\"Pellora Light\""));
  EXPECT_EQ(call(5, "plugin:app|identifier"), resolved(5, "\"com.brevan.pellora-light\""));
  // The manifest grants this command but no code serves it. The answer says so, to keep it apart
  // from a command that was not granted.
  auto r = call(6, "plugin:menu|new");
  EXPECT_NE(r.find("granted but not implemented"), std::string::npos) << r;
  // Remote pages and other windows: refused for plugin and app commands alike.
  EXPECT_EQ(call(7, "plugin:app|version", json::object(), "https://evil.example/"),
            rejected(7, "Command plugin:app|version not allowed by ACL"));
  // The host merely begins with "localhost", so the check must compare the whole host and not a
  // prefix.
  EXPECT_EQ(call(8, "echo", json::object(), "pellora://localhost.evil.example/"),
            rejected(8, "Command echo not allowed by ACL"));
  // The page address is accepted here; the window name alone causes the refusal. call has no
  // window parameter, hence send.
  auto other = send({{"id", 9}, {"cmd", "plugin:updater|check"}, {"args", json::object()}},
                    "pellora://localhost/", "other");
  EXPECT_EQ(other.back(), rejected(9, "Command plugin:updater|check not allowed by ACL"));
}

TEST_F(BridgeCoreTest, EventsReachTheirListenersUntilUnlisten) {
  // The answer, 1, is the listener's id, given out by the bridge. The handler, 7, is the page's
  // own callback number. Events are delivered to the handler and carry the id.
  EXPECT_EQ(call(1, "plugin:event|listen",
                 {{"event", "status"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}),
            resolved(1, "1"));
  EXPECT_EQ(call(2, "plugin:event|listen", {{"event", "other"}, {"handler", 8}}), resolved(2, "2"));
  scripts_.clear();
  bridge_->emit("status", R"({"state":"working"})");
  pump();
  // Two listeners exist, but the one for "other" must get nothing.
  ASSERT_EQ(scripts_.size(), 1u);
  EXPECT_EQ(
      scripts_[0],
      R"(window.__PELLORA_BRIDGE__.__callback(7,{"event":"status","id":1,"payload":{"state":"working"}}))");
  // Removal goes by the id that listen returned, not by the handler number.
  EXPECT_EQ(call(3, "plugin:event|unlisten", {{"event", "status"}, {"eventId", 1}}),
            resolved(3, "null"));
  scripts_.clear();
  bridge_->emit("status", "{}");
  pump();
  EXPECT_TRUE(scripts_.empty());
  EXPECT_EQ(call(4, "plugin:event|listen", {{"event", "status"}}),
            rejected(4,
                     "invalid args `handler` for command `plugin:event|listen`: command "
                     "plugin:event|listen missing required key handler"));
}

TEST_F(BridgeCoreTest, AStatusWaitingForThePageIsReplacedByTheNewestOthersKeepTheirOrder) {
  // Listeners 1 and 2 take "status" through handlers 7 and 9; listener 3 takes "other" through
  // handler 8. The expected scripts below rely on these numbers.
  call(1, "plugin:event|listen", {{"event", "status"}, {"handler", 7}});
  call(2, "plugin:event|listen", {{"event", "status"}, {"handler", 9}});
  call(3, "plugin:event|listen", {{"event", "other"}, {"handler", 8}});
  // From here on the page does not finish a delivery until the test calls its entry in held_.
  hold_deliveries_ = true;
  scripts_.clear();
  auto status = [](int n) { return R"({"n":)" + std::to_string(n) + "}"; };
  auto to = [](int handler, int event_id, const std::string& event, const std::string& payload) {
    return "window.__PELLORA_BRIDGE__.__callback(" + std::to_string(handler) + ",{\"event\":\"" +
           event + "\",\"id\":" + std::to_string(event_id) + ",\"payload\":" + payload + "})";
  };
  // Thousands of statuses while the page runs the first: only the first and the newest go.
  bridge_->emit("status", status(0));
  pump();
  // Status 0 is still being run, so each of these replaces the one that waits and 5000 is left.
  // The "other" events are not merged and do not wait behind the status: "a" and "b" both go out,
  // in order.
  for (int n = 1; n <= 5000; ++n) {
    bridge_->emit("status", status(n));
    if (n == 2500) bridge_->emit("other", R"("a")");
    if (n == 2501) bridge_->emit("other", R"("b")");
  }
  pump();
  EXPECT_EQ(scripts_,
            (std::vector<std::string>{to(7, 1, "status", status(0)), to(9, 2, "status", status(0)),
                                      to(8, 3, "other", R"("a")"), to(8, 3, "other", R"("b")")}));
  // The next goes only once the page has run the delivery for every listener.
  scripts_.clear();
  // Entries 0 and 1 are status 0 for handlers 7 and 9. After the first alone, one listener is
  // still busy and nothing may go; after the second, status 5000 goes to both.
  held_.at(0)();
  pump();
  EXPECT_TRUE(scripts_.empty());
  held_.at(1)();
  pump();
  EXPECT_EQ(scripts_, (std::vector<std::string>{to(7, 1, "status", status(5000)),
                                                to(9, 2, "status", status(5000))}));
  // Nothing newer waits: once that one is run, the next status goes at once.
  ASSERT_EQ(held_.size(), 6u);  // the two "other" events sit between
  // Entries 2 and 3 belong to the "other" events, so status 5000 is held at 4 and 5.
  held_.at(4)();
  held_.at(5)();
  pump();
  scripts_.clear();
  bridge_->emit("status", status(5001));
  pump();
  EXPECT_EQ(scripts_.size(), 2u);

  // A new page never finishes the old page's delivery; its own statuses still go.
  bridge_->reset_page();
  // The deliveries of status 5001 are still unfinished, so the reset has to forget them or this
  // listener would wait for good. Ids keep counting across the reset, which makes this one 4 after
  // the three before.
  call(4, "plugin:event|listen", {{"event", "status"}, {"handler", 11}});
  scripts_.clear();
  bridge_->emit("status", status(6000));
  pump();
  EXPECT_EQ(scripts_, (std::vector<std::string>{to(11, 4, "status", status(6000))}));
}

// While no light answers the bridge reports the same search twice a second: a listener that has
// that snapshot is spared it, one that has not (a newer listener, or one told of another since)
// gets it.
TEST_F(BridgeCoreTest, AListenerIsNotHandedTheSnapshotItHasAlready) {
  call(1, "plugin:event|listen", {{"event", "status"}, {"handler", 7}});
  // Returns how many listeners were handed the payload, since each delivery records one script.
  auto count = [&](const std::string& payload) {
    scripts_.clear();
    bridge_->emit("status", payload);
    pump();
    return scripts_.size();
  };
  EXPECT_EQ(count(R"({"n":1})"), 1u);
  EXPECT_EQ(count(R"({"n":1})"), 0u);
  call(2, "plugin:event|listen", {{"event", "status"}, {"handler", 9}});
  // Handler 7 has this snapshot already, so just the new handler 9 gets it.
  EXPECT_EQ(count(R"({"n":1})"), 1u);
  EXPECT_EQ(count(R"({"n":2})"), 2u);
  // Both listeners had this payload before, but n = 2 came in between. The comparison is with the
  // last one delivered, so it goes to both again.
  EXPECT_EQ(count(R"({"n":1})"), 2u);
  bridge_->reset_page();
  call(1, "plugin:event|listen", {{"event", "status"}, {"handler", 7}});
  // What the old page had been told must not count for the new one, even with the same handler
  // number.
  EXPECT_EQ(count(R"({"n":1})"), 1u);
}

TEST_F(BridgeCoreTest, ANewPageDropsListenersAndLateAnswers) {
  call(1, "plugin:event|listen", {{"event", "status"}, {"handler", 3}});
  // Leaves the call open, with its reply kept in later_.
  call(2, "echo", {{"later", true}});
  ASSERT_TRUE(later_);
  bridge_->reset_page();
  EXPECT_EQ(bridge_->listener_count(), 0u);
  scripts_.clear();
  // The answer belongs to a page that is gone. Sent anyway, it could settle a call of the new page
  // that uses the same id.
  later_->resolve("1");
  bridge_->emit("status", "{}");
  pump();
  EXPECT_TRUE(scripts_.empty());
}

TEST_F(BridgeCoreTest, UpdaterCheckAndDownloadWithChannelMessagesInOrder) {
  auto updater = std::make_shared<FakeUpdater>();
  // Plugins are given by position: the opener is second, the process third and the updater fourth.
  make({nullptr, nullptr, nullptr, updater});
  EXPECT_EQ(call(1, "plugin:updater|check"), resolved(1, "null"));
  updater->info =
      platform::UpdateInfo{"0.2.0", "0.1.11", "2026-01-01", "notes", "https://x/a.tar.gz", "sig"};
  auto found = call(2, "plugin:updater|check");
  // The bridge keeps the update it found and gives the page a number, rid, to refer to it. The
  // archive address and the signature are not part of the answer.
  EXPECT_EQ(
      found,
      resolved(
          2,
          R"({"body":"notes","currentVersion":"0.1.11","date":"2026-01-01","rid":1,"version":"0.2.0"})"));
  // The number after "__CHANNEL__:" is the page callback that receives the progress. The five
  // scripts are Started, two Progress, Finished and then the answer, which must come last.
  auto s = send({{"id", 3},
                 {"cmd", "plugin:updater|download_and_install"},
                 {"args", {{"rid", 1}, {"onEvent", "__CHANNEL__:42"}}}});
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(
      s[0],
      R"(window.__PELLORA_BRIDGE__.__callback(42,{"data":{"contentLength":10},"event":"Started"}))");
  EXPECT_EQ(
      s[1],
      R"(window.__PELLORA_BRIDGE__.__callback(42,{"data":{"chunkLength":4},"event":"Progress"}))");
  EXPECT_EQ(s[3], R"(window.__PELLORA_BRIDGE__.__callback(42,{"event":"Finished"}))");
  EXPECT_EQ(s[4], resolved(3, "null"));
  EXPECT_EQ(updater->installed, "0.2.0");
  EXPECT_EQ(call(4, "plugin:updater|download_and_install", {{"rid", 99}}),
            rejected(4, "resource id 99 is invalid"));
  updater->refuse = true;
  // Works without onEvent, so the channel is optional. The number 1 is still accepted after the
  // first installation.
  EXPECT_EQ(call(5, "plugin:updater|download_and_install", {{"rid", 1}}),
            rejected(5, "signature verification failed"));
  updater->fail = true;
  EXPECT_EQ(call(6, "plugin:updater|check"), rejected(6, "endpoint unreachable"));
}

// The download runs on a worker; the page is reloaded while its progress messages are queued.
// The new page's callback 42 (here its "status" listener) must not receive them.
TEST_F(BridgeCoreTest, AReloadDuringADownloadDeliversNothingToTheNewPage) {
  auto updater = std::make_shared<FakeUpdater>();
  updater->info =
      platform::UpdateInfo{"0.2.0", "0.1.11", "2026-01-01", "notes", "https://x/a.tar.gz", "sig"};
  make({nullptr, nullptr, nullptr, updater});
  ASSERT_NE(call(1, "plugin:updater|check").find(R"("rid":1)"), std::string::npos);
  scripts_.clear();
  // Sent without pump, so that everything the download posts is still waiting when the page is
  // reloaded.
  bridge_->on_message(json{{"id", 2},
                           {"cmd", "plugin:updater|download_and_install"},
                           {"args", {{"rid", 1}, {"onEvent", "__CHANNEL__:42"}}}}
                          .dump(),
                      "main", "pellora://localhost/");
  ASSERT_EQ(tasks_.size(), 5u);  // Started, two Progress, Finished and the answer, all queued
  // The tasks were queued for the old page and run after this, so they must find out for
  // themselves that their page is gone.
  bridge_->reset_page();
  EXPECT_EQ(call(1, "plugin:event|listen", {{"event", "status"}, {"handler", 42}}),
            resolved(1, "1"));
  scripts_.clear();
  bridge_->emit("status", "{}");
  pump();
  ASSERT_EQ(scripts_.size(), 1u);
  EXPECT_EQ(scripts_[0],
            R"(window.__PELLORA_BRIDGE__.__callback(42,{"event":"status","id":1,"payload":{}}))");
}

// Running out of memory or any other throw inside a facility still answers the call.
TEST_F(BridgeCoreTest, AFacilityThatThrowsStillAnswersThePage) {
  auto updater = std::make_shared<FakeUpdater>();
  updater->info =
      platform::UpdateInfo{"0.2.0", "0.1.11", "2026-01-01", "notes", "https://x/a.tar.gz", "sig"};
  auto opener = std::make_shared<FakeOpener>();
  make({nullptr, opener, nullptr, updater});
  ASSERT_NE(call(1, "plugin:updater|check").find(R"("rid":1)"), std::string::npos);
  // Set after the successful check, because the download case needs the valid rid it returned.
  updater->throws = true;
  opener->throws = true;
  // A standard exception adds its what() text to the answer. The opener throws an int, so its
  // answer ends after "failed".
  const std::tuple<const char*, json, const char*> cases[] = {
      {"plugin:updater|check", json::object(), "plugin:updater|check failed: std::bad_alloc"},
      {"plugin:updater|download_and_install",
       {{"rid", 1}},
       "plugin:updater|download_and_install failed: no room for the archive"},
      {"plugin:opener|open_url",
       {{"url", "https://example.org/"}},
       "plugin:opener|open_url failed"},
  };
  int id = 10;
  for (const auto& [command, args, text] : cases) {
    SCOPED_TRACE(command);
    ++id;
    EXPECT_EQ(call(id, command, args), rejected(id, text));
  }
}

TEST_F(BridgeCoreTest, OpenerProcessAndMissingPlugins) {
  // The bridge from SetUp has no plugins, so a granted command finds no facility behind it and
  // must still be answered.
  EXPECT_NE(call(1, "plugin:updater|check").find("unavailable"), std::string::npos);
  auto opener = std::make_shared<FakeOpener>();
  make({nullptr, opener, std::make_shared<FakeProcess>(), nullptr});
  EXPECT_EQ(call(2, "plugin:opener|open_url", {{"url", "https://example.org/"}}),
            resolved(2, "null"));
  // Refused by its address before the opener is asked; the list checked next holds the https
  // address alone.
  EXPECT_EQ(call(3, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            rejected(3, "Not allowed to open url file:///etc/passwd"));
  EXPECT_EQ(opener->opened, std::vector<std::string>{"https://example.org/"});
  EXPECT_EQ(call(4, "plugin:process|restart"), rejected(4, "cannot restart"));
  EXPECT_EQ(call(5, "plugin:opener|reveal_item_in_dir", {{"path", "/tmp/a.txt"}}),
            resolved(5, "null"));
  EXPECT_EQ(opener->revealed, std::vector<std::string>{"/tmp/a.txt"});
  opener->reveal_fails = true;
  EXPECT_EQ(call(6, "plugin:opener|reveal_item_in_dir", {{"path", "/tmp/b.txt"}}),
            rejected(6, "no file manager answered"));
  // The opener is still set to fail, but the error names the argument: arguments are checked
  // before the facility is called.
  EXPECT_NE(call(7, "plugin:opener|reveal_item_in_dir").find("invalid args `path`"),
            std::string::npos);
}

TEST(BridgeScript, DefinesThePageSideObject) {
  const std::string& s = bridge_init_script();
  // Looks for the names that page and app must agree on; the script itself is not run here.
  // "__CHANNEL__:" is the prefix that the download tests pass as onEvent.
  for (const char* part : {"__PELLORA_BRIDGE__", "messageHandlers.pellora", "transformCallback",
                           "__CHANNEL__:", "plugin:event|listen", "plugin:event|unlisten"}) {
    EXPECT_NE(s.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace pellora::desktop
