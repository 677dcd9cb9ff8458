/*
 * Exercises LocalHttpServer over real sockets on a loopback port: routing, JSON replies, refused
 * bodies and hosts, connection limits, and failures to bind or run. The server runs on its own
 * thread and shares an AppRuntime with the test, which can therefore compare a reply with the
 * runtime's snapshot, the saved config file and the events a recording app received. Events may
 * arrive later than replies and have to be flushed before they are counted. A fake device library
 * stands behind the device routes and can be left out. Tests that need other limits stop the
 * server and bind a new one on the same runtime.
 */
#include "pellora/intake/http_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "pellora/core/config_file.hpp"
#include "pellora/core/fatal.hpp"
#include "pellora/core/json.hpp"
#include "pellora/intake/hook_mappers.hpp"
#include "support.hpp"

namespace pellora {
namespace {

using testing::HttpClient;
using testing::HttpReply;
using testing::RecordingApp;
using testing::TempHome;

// Test double of the device library: returns what the test sets up and records what it got.
class FakeDevices : public DeviceRoutes {
 public:
  // The runtime is taken by value, yet a change made through this copy is seen by the server and
  // the test: copies share one state.
  explicit FakeDevices(AppRuntime runtime) : runtime_(std::move(runtime)) {}

  Result<AppStatus> set_serial_devices_config(SerialDevicesConfig config) override {
    // Stored before the error check, so a refused config is recorded as well.
    received = config;
    if (setter_error) return make_error(*setter_error);
    // Changes the config in memory only; this double writes no file. The snapshot below is taken
    // after with_lock has returned.
    runtime_.with_lock([&](RuntimeInner& inner) { inner.config.serial_devices = config; });
    return runtime_.snapshot();
  }
  Result<std::vector<UsbDeviceInfo>> list_usb_devices_for_status(const AppStatus& status) override {
    // Kept so that a test can tell that the route passed on the current status.
    scanned_message = status.message;
    if (scan_error) return make_error(*scan_error);
    return rows;
  }
  // Two members are enough to show that the route sends what the library returns.
  Json device_control(const AppStatus& status) override {
    Json view = Json::object();
    view["agent"] = std::string(wire_string(status.active_agent));
    view["version"] = 1;
    return view;
  }

  // While unset, the call succeeds. Once set, the error applies to each later call until the test
  // clears it.
  std::optional<std::string> setter_error;
  std::optional<std::string> scan_error;
  std::vector<UsbDeviceInfo> rows;
  std::optional<SerialDevicesConfig> received;
  std::string scanned_message;

 private:
  AppRuntime runtime_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }

  // Without devices the server gets a null pointer and does not serve the routes that need the
  // library. When called a second time, the old thread must already be joined: assigning to a
  // std::thread that is still joinable ends the process.
  void start(bool with_devices) {
    devices_ = with_devices ? std::make_shared<FakeDevices>(runtime_) : nullptr;
    auto bound = LocalHttpServer::bind("127.0.0.1:0", runtime_, app_, devices_, limits_);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    server_ = std::move(*bound);
    thread_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    // Both checks are needed because a failed bind leaves start() early, with neither a server nor
    // a thread. stop() comes before join(), which would otherwise wait for a run() that has no
    // reason to return.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  void restart_without_devices() {
    TearDown();
    // Only possible after the join in TearDown, as the old thread calls run() through server_.
    server_.reset();
    start(false);
  }

  void restart_with(HttpServerLimits limits) {
    TearDown();
    server_.reset();
    // Stored in the fixture because start() reads the limits from there when it binds.
    limits_ = limits;
    start(true);
  }

  std::uint16_t port() const { return server_->port(); }

  // Opens a new connection for each request, so a test using it does not depend on keep-alive.
  // Tests about connections hold their own HttpClient instead.
  HttpReply call(std::string_view method, std::string_view target, std::string_view body = {},
                 std::string headers = {}) {
    HttpClient client(port());
    HttpReply reply = client.request(method, target, body, std::move(headers));
    server_->flush_events();
    return reply;
  }

  // Flushes by itself, for the tests that send through their own client and not through call().
  std::size_t event_count() {
    server_->flush_events();
    return app_->count();
  }

  // The status as the routes write it, with sorted keys. Events use to_compact, which keeps the
  // declared order, so the two texts are not interchangeable.
  std::string status_body() { return dump_compact(to_value(runtime_.snapshot())); }

  TempHome home_;
  // Must follow home_, so that config_path() points into the temporary home when the runtime
  // starts.
  AppRuntime runtime_ = AppRuntime::start(config_path(), ServiceConfig::defaults());
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<FakeDevices> devices_;
  HttpServerLimits limits_;
  std::unique_ptr<LocalHttpServer> server_;
  std::thread thread_;
};

TEST_F(HttpServerTest, HealthIsCompactJson) {
  HttpReply reply = call("GET", "/health");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body, R"({"ok":true,"service":"pellora-light","version":1})");
}

TEST_F(HttpServerTest, StatusRoutesSortKeysAtEveryDepth) {
  // Both targets answer with the whole status, not only the part their name suggests.
  for (const char* target : {"/state", "/config"}) {
    SCOPED_TRACE(target);
    HttpReply reply = call("GET", target);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, status_body());
    EXPECT_TRUE(reply.body.starts_with(
        R"({"activeAgent":"claude-code","config":{"activeAgent":"claude-code","deviceAnimationConfig":{"animations":{"completed":)"))
        << reply.body;
    // The fragment stops before the value of updatedAt, which differs from run to run. It reaches
    // into the nested serial object to show that sorting is not limited to the top level.
    EXPECT_NE(
        reply.body.find(R"("message":"Claude Code 空闲","serial":{"boardType":null,)"
                        R"("connected":false,"deviceId":null,"error":null,)"
                        R"("firmwareVersion":null,"path":null},)"
                        R"("serviceUrl":"http://127.0.0.1:3218","state":"idle","updatedAt":)"),
        std::string::npos)
        << reply.body;
    EXPECT_TRUE(reply.body.ends_with(R"(,"version":1})"));
  }
  AppStatus status = runtime_.snapshot();
  EXPECT_EQ(call("GET", "/serial-devices/config").body,
            R"({"activeDeviceId":null,"allowList":[],"devices":{}})");
  EXPECT_EQ(call("GET", "/device/v1/config").body,
            dump_compact(to_value(status.config.device_animation_config)));
  // A pulse animation keeps its tag last once sorted.
  EXPECT_NE(
      call("GET", "/device/v1/config")
          .body.find(R"("intervalMs":1200,"lights":{"green":0,"red":1,"yellow":0},"type":"pulse")"),
      std::string::npos);
}

// Targets are compared as written: a query, a trailing slash, another case or a percent escape
// each make a different target. A known path with the wrong method gets 404 as well, not 405, and
// so does a method that HTTP does not define.
TEST_F(HttpServerTest, EverythingElseIsNotFound) {
  struct Case {
    const char* method;
    const char* target;
  };
  const Case cases[] = {
      {"GET", "/state?x=1"},   {"GET", "/state/"},     {"GET", "/State"},
      {"GET", "/hooks/codex"}, {"GET", "/"},           {"GET", "/health%2F"},
      {"POST", "/health"},     {"POST", "/state?x=1"}, {"POST", "/hooks"},
      {"PUT", "/state"},       {"DELETE", "/state"},   {"OPTIONS", "/hooks/codex"},
      {"PATCH", "/config"},    {"BREW", "/health"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpReply reply = call(c.method, c.target, c.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, R"({"error":"not_found"})");
  }
  // HEAD is not served as a GET without its body: it has no route here. The error body is left out
  // because a reply to HEAD must not carry one.
  HttpReply head = call("HEAD", "/health");
  EXPECT_EQ(head.status, 404u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(event_count(), 0u);
}

TEST_F(HttpServerTest, PostStateSetsStateForTheActiveAgent) {
  HttpReply reply = call("POST", "/state", R"({"state":"working"})");
  ASSERT_EQ(reply.status, 200u);
  AppStatus status = runtime_.snapshot();
  EXPECT_EQ(status.state, AgentState::Working);
  // The request gave no message, so the runtime supplied the usual one for this agent and state.
  EXPECT_EQ(status.message, "Claude Code 正在工作");
  EXPECT_EQ(reply.body, status_body());
  ASSERT_EQ(event_count(), 1u);
  EXPECT_EQ(app_->events()[0].first, "status");
  EXPECT_EQ(app_->events()[0].second, to_compact(status));

  // An empty message counts as given and is not replaced by the usual text. The order of the
  // members makes no difference.
  for (const char* body :
       {R"({"state":"error","message":""})", R"({"message":"","state":"error"})"}) {
    ASSERT_EQ(call("POST", "/state", body).status, 200u);
    EXPECT_EQ(runtime_.snapshot().message, "");
  }
  // A message that is not a string is treated as missing, whereas a state that is not a string
  // gets the request refused.
  ASSERT_EQ(call("POST", "/state", R"({"state":"waiting","message":42})").status, 200u);
  EXPECT_EQ(runtime_.snapshot().message, "Claude Code 正在等待");
  ASSERT_EQ(call("POST", "/state", R"({"state":"idle","message":" 自定义 "})").status, 200u);
  EXPECT_EQ(runtime_.snapshot().message, " 自定义 ");

  // Events leave in the order of the changes, the last one carrying the final status.
  HttpClient client(port());
  // The five requests go out in one write on one connection, so the next change is already waiting
  // while the event of the last one is sent.
  std::string burst;
  for (const char* state : {"working", "waiting", "error", "offline", "completed"}) {
    burst += client.request_text("POST", "/state", std::string(R"({"state":")") + state + "\"}");
  }
  client.send_raw(burst);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(client.read_reply().status, 200u);
  // The comma operator runs event_count() first, for its flush, and drops the number; the list is
  // read after that.
  auto events = (event_count(), app_->events());
  // Five events come from the single requests above (one, two from the loop, then two) and five
  // from the burst, so the burst starts at index 5.
  ASSERT_EQ(events.size(), 10u);
  std::vector<std::string> states;
  for (std::size_t i = 5; i < events.size(); ++i) {
    states.push_back(Json::parse(events[i].second)["state"].get<std::string>());
  }
  EXPECT_EQ(states,
            (std::vector<std::string>{"working", "waiting", "error", "offline", "completed"}));
  EXPECT_EQ(events.back().second, to_compact(runtime_.snapshot()));
}

// The error code tells how far a body got. Text that does not parse gives invalid_json; JSON
// without the members a route needs gives that route's own code. Hook routes check the encoding
// first, so malformed UTF-8 gives invalid_body there but invalid_json on /state. An unknown name
// under /hooks/ goes through the same body checks.
TEST_F(HttpServerTest, PostRoutesRefuseBadBodies) {
  struct Case {
    const char* target;
    const char* body;
    unsigned status;
    const char* reply;
  };
  const Case cases[] = {
      {"/state", R"({"state":"Working"})", 400, R"({"error":"invalid_state"})"},
      {"/state", R"({"message":"x"})", 400, R"({"error":"invalid_state"})"},
      {"/state", R"([1])", 400, R"({"error":"invalid_state"})"},
      {"/state", R"({"state":1})", 400, R"({"error":"invalid_state"})"},
      {"/state", "", 400, R"({"error":"invalid_json"})"},
      {"/state", "{", 400, R"({"error":"invalid_json"})"},
      {"/state", R"({"state":"idle"} {})", 400, R"({"error":"invalid_json"})"},
      {"/state", "\"\xff\"", 400, R"({"error":"invalid_json"})"},
      {"/config", R"({"activeAgent":"Codex"})", 400, R"({"error":"invalid_agent"})"},
      {"/config", R"({"agent":"codex"})", 400, R"({"error":"invalid_agent"})"},
      {"/config", "nope", 400, R"({"error":"invalid_json"})"},
      {"/device/v1/config", "{}", 400, R"({"error":"invalid_device_config"})"},
      {"/device/v1/config", "[", 400, R"({"error":"invalid_json"})"},
      {"/serial-devices/config", R"({"allowList":[]})", 400,
       R"({"error":"invalid_serial_devices_config"})"},
      {"/serial-devices/config", "", 400, R"({"error":"invalid_json"})"},
      {"/hooks/claude-code", "hello", 400, R"({"error":"invalid_json"})"},
      {"/hooks/claude-code", "", 400, R"({"error":"invalid_json"})"},
      {"/hooks/claude-code", "{\"hook_event_name\":\"Stop\xc3\x28\"}", 400,
       R"({"error":"invalid_body"})"},
      {"/hooks/other", "\xed\xa0\x80", 400, R"({"error":"invalid_body"})"},
      {"/hooks/other", "hello", 400, R"({"error":"invalid_json"})"},
      {"/hooks/codex?x=1", "{", 400, R"({"error":"invalid_json"})"},
      // A byte-order mark is not white space, on any route.
      {"/state", "\xEF\xBB\xBF{\"state\":\"idle\"}", 400, R"({"error":"invalid_json"})"},
      {"/config", "\xEF\xBB\xBF{\"activeAgent\":\"codex\"}", 400, R"({"error":"invalid_json"})"},
      {"/device/v1/config", "\xEF\xBB\xBF{}", 400, R"({"error":"invalid_json"})"},
      {"/serial-devices/config", "\xEF\xBB\xBF{}", 400, R"({"error":"invalid_json"})"},
      {"/hooks/claude-code", "\xEF\xBB\xBF{\"hook_event_name\":\"Stop\"}", 400,
       R"({"error":"invalid_json"})"},
      {"/hooks/other", "\xEF\xBB\xBF{}", 400, R"({"error":"invalid_json"})"},
  };
  AppStatus before = runtime_.snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    HttpReply reply = call("POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  // The JSON library ends a text at a NUL byte; what follows one is not left unread.
  const std::pair<const char*, const char*> before_nul[] = {
      {"/hooks/claude-code", R"({"hook_event_name":"Stop"})"},
      {"/config", R"({"activeAgent":"codex"})"},
      {"/state", R"({"state":"error"})"}};
  for (const auto& [target, json] : before_nul) {
    SCOPED_TRACE(target);
    // The length 5 is needed because the literal starts with a NUL byte: without it the string
    // would be empty and nothing would be added to the JSON.
    HttpReply reply = call("POST", target, json + std::string("\0junk", 5));
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, R"({"error":"invalid_json"})");
  }
  EXPECT_EQ(runtime_.snapshot(), before);
  EXPECT_EQ(event_count(), 0u);
  // The fixture's runtime does not write the file when it starts, so a file here would mean that
  // one of the refused requests had saved something.
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

// The server thread is a plain std::thread, as the app's own (start_http_server) is: the stack the
// system gives every thread of the process.
TEST_F(HttpServerTest, DeeplyNestedBodiesAreAnsweredAndTheServerStaysUp) {
  const char* const refusing[] = {"/state", "/config", "/device/v1/config",
                                  "/serial-devices/config"};
  AppStatus before = runtime_.snapshot();
  // The depths start at a thousand and grow from there, to cover both a parser's nesting limit and
  // a stack that would run out without one.
  for (std::size_t depth :
       {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}, testing::kDeepNesting}) {
    SCOPED_TRACE(depth);
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    // For a depth of 2 this builds {"a":{"a":0}}: one opening per level, a single 0 in the middle,
    // then as many closing braces.
    for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "0" + std::string(depth, '}');
    for (const std::string& body : {arrays, objects}) {
      for (const char* target : refusing) {
        // These bodies are well-formed JSON. The routes that need the whole value refuse them for
        // their depth and report it with the same code as a syntax error.
        HttpReply reply = call("POST", target, body);
        EXPECT_EQ(reply.status, 400u) << target;
        EXPECT_EQ(reply.body, R"({"error":"invalid_json"})") << target;
      }
      // A hook body is only scanned for two top-level members, so its depth does no harm.
      HttpReply hook = call("POST", "/hooks/claude-code", body);
      EXPECT_EQ(hook.status, 200u);
      // rfind with position 0 can match only at the start, which makes this a test for a prefix.
      EXPECT_EQ(hook.body.rfind(R"({"changed":false,"ok":true,)", 0), 0u);
    }
  }
  // A stack overflow would end the whole process and not just one request, so reaching this line
  // already shows that none took place.
  EXPECT_EQ(call("GET", "/health").status, 200u);
  EXPECT_EQ(runtime_.snapshot(), before);
  EXPECT_EQ(event_count(), 0u);
}

TEST_F(HttpServerTest, PostConfigChoosesTheAgentAndSavesIt) {
  ASSERT_EQ(call("POST", "/state", R"({"state":"working"})").status, 200u);
  // The extra member is ignored, not refused.
  HttpReply reply = call("POST", "/config", R"({"activeAgent":"codex","other":1})");
  ASSERT_EQ(reply.status, 200u);
  AppStatus status = runtime_.snapshot();
  EXPECT_EQ(status.active_agent, AgentId::Codex);
  EXPECT_EQ(reply.body, status_body());
  EXPECT_EQ(load_config(config_path()).active_agent, AgentId::Codex);

  // Choosing the active agent again still resets it to idle.
  ASSERT_EQ(call("POST", "/state", R"({"state":"working"})").status, 200u);
  ASSERT_EQ(call("POST", "/config", R"({"activeAgent":"codex"})").status, 200u);
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Idle);
  EXPECT_EQ(runtime_.snapshot().message, "Codex 空闲");
  // Two state changes and two choices of agent, each with one event; choosing the agent that is
  // already active counts too.
  EXPECT_EQ(event_count(), 4u);
}

TEST_F(HttpServerTest, PostConfigReportsAWriteFailureWithoutAnEvent) {
  // A plain file where the data folder should be makes every write fail.
  std::ofstream(home_.path() / ".pellora-light") << "in the way";
  HttpReply reply = call("POST", "/config", R"({"activeAgent":"cursor-ide"})");
  EXPECT_EQ(reply.status, 500u);
  Json body = Json::parse(reply.body);
  EXPECT_EQ(body["error"], "config_write_failed");
  ASSERT_TRUE(body["message"].is_string());
  // Which call fails, and so the exact words, depends on the system; only the form of the message
  // is checked.
  EXPECT_NE(body["message"].get<std::string>().find("(os error "), std::string::npos);
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"config_write_failed","message":)"));
  EXPECT_EQ(event_count(), 0u);
  // The change stays in memory.
  EXPECT_EQ(runtime_.snapshot().active_agent, AgentId::CursorIde);
}

TEST_F(HttpServerTest, PostDeviceConfigValidatesAndReplies) {
  DeviceAnimationConfig config = DeviceAnimationConfig::defaults();
  config.animations["working"] = SolidAnimation{LightFrame{0, 1, 0}};
  std::string text = dump_compact(to_value(config));

  Json bad = Json::parse(text);
  // A body without the required shape, such as {}, gets the bare code in the table of bad bodies.
  // This one can be read but fails a check, so the reply adds the reason.
  bad["protocolVersion"] = 2;
  HttpReply refused = call("POST", "/device/v1/config", dump_compact(bad));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body,
            R"({"error":"invalid_device_config","message":"protocolVersion must be 1"})");

  HttpReply reply = call("POST", "/device/v1/config", text);
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, text);
  EXPECT_EQ(runtime_.snapshot().config.device_animation_config, config);
  // The reply, the runtime and the file are compared separately, since each could be right while
  // another is stale.
  EXPECT_EQ(load_config(config_path()).device_animation_config, config);
  EXPECT_EQ(event_count(), 1u);
}

TEST_F(HttpServerTest, HookRoutesApplyOnlyForTheActiveAgent) {
  const std::string stop =
      R"({"session_id":"abc123","transcript_path":"/home/u/.claude/projects/p/00893aaf.jsonl","cwd":"/home/u/p","hook_event_name":"Stop"})";
  HttpReply reply = call("POST", "/hooks/claude-code", stop);
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Completed);
  EXPECT_EQ(runtime_.snapshot().message, "Claude Code 已完成最新回复");
  // The text after "state" is the status following the change, the same as a GET of /state would
  // give.
  EXPECT_EQ(reply.body, R"({"changed":true,"ok":true,"state":)" + status_body() + "}");
  EXPECT_EQ(event_count(), 1u);

  // Another agent's hook, an unknown event, other targets: nothing changes, no event.
  AppStatus before = runtime_.snapshot();
  // These get 200 and the unchanged status, not an error, even when no agent has that name. The
  // query or trailing slash counts as part of the name, so "/hooks/claude-code?x=1" does not reach
  // Claude Code although it is the active agent.
  const std::pair<const char*, std::string> quiet[] = {
      {"/hooks/codex", R"({"hook_event_name":"UserPromptSubmit"})"},
      {"/hooks/cursor-ide", R"({"hook_event_name":"beforeSubmitPrompt"})"},
      {"/hooks/claude-code", R"({"hook_event_name":"SessionStart"})"},
      {"/hooks/claude-code", R"([1,2])"},
      {"/hooks/other", stop},
      {"/hooks/", stop},
      {"/hooks/codex?x=1", R"({"hook_event_name":"Stop"})"},
      {"/hooks/claude-code?x=1", stop},
      {"/hooks/claude-code/", stop},
  };
  for (const auto& [target, body] : quiet) {
    SCOPED_TRACE(target);
    HttpReply r = call("POST", target, body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"changed":false,"ok":true,"state":)" + status_body() + "}");
  }
  EXPECT_EQ(runtime_.snapshot(), before);
  EXPECT_EQ(event_count(), 1u);

  // A Codex tool hook after the turn ended is held back, yet reported as changed.
  ASSERT_TRUE(runtime_.set_active_agent(AgentId::Codex).ok());
  ASSERT_EQ(call("POST", "/hooks/codex", R"({"type":"agent-turn-complete"})").status, 200u);
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Completed);
  AppStatus completed = runtime_.snapshot();
  // "changed" says that the payload mapped to an update for the active agent, not that the status
  // is now different. A sender cannot use it to detect a visible change.
  HttpReply guarded = call("POST", "/hooks/codex", R"({"hook_event_name":"PreToolUse"})");
  EXPECT_TRUE(guarded.body.starts_with(R"({"changed":true,)"));
  EXPECT_EQ(runtime_.snapshot(), completed);
}

TEST_F(HttpServerTest, HookRoutesReadPayloadsLikeAFullParse) {
  // The route keeps only what the mappers read; its outcome must match the mapper on the whole
  // parsed value, duplicates and nesting included.
  ASSERT_TRUE(runtime_.set_active_agent(AgentId::Codex).ok());
  // The rows hold no expected results; those come from running the mapper on a full parse of the
  // same text. A new row only has to be a body on which the route's scan and the parser might
  // disagree, such as a repeated or nested member.
  const std::pair<const char*, const char*> cases[] = {
      {"/hooks/codex", R"({"hook_event_name":"Stop","hook_event_name":5})"},
      {"/hooks/codex", R"({"hook_event_name":5,"hook_event_name":"Stop"})"},
      {"/hooks/codex", R"({"a":{"hook_event_name":"Stop"},"b":[{"type":"agent-turn-complete"}]})"},
      {"/hooks/codex",
       R"({"tool_response":{"type":"agent-turn-complete"},"hook_event_name":"PermissionRequest"})"},
      {"/hooks/codex", R"({"type":"agent-turn-complete","type":null})"},
      {"/hooks/codex", R"({"type":["x"],"type":"agent-turn-complete"})"},
      {"/hooks/codex", R"({"hook_event_name":{"x":1},"type":"agent-turn-complete"})"},
      {"/hooks/codex", R"([{"hook_event_name":"Stop"}])"},
      {"/hooks/codex", R"("Stop")"},
      {"/hooks/codex", R"( {"hook_event_name":"UserPromptSubmit"} )"},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(body);
    // Choosing the agent again sets it back to Idle, so a row cannot pass on the state left by the
    // one before, and the guard on late tool events has no finished turn to act on.
    ASSERT_TRUE(runtime_.set_active_agent(AgentId::Codex).ok());
    auto expected = map_codex_payload(Json::parse(body));
    HttpReply reply = call("POST", target, body);
    ASSERT_EQ(reply.status, 200u);
    AppStatus status = runtime_.snapshot();
    if (expected) {
      EXPECT_EQ(status.state, expected->state);
      EXPECT_EQ(status.message, expected->message);
    } else {
      // No update is expected, so the state must still be the Idle set at the top of the loop.
      EXPECT_EQ(status.state, AgentState::Idle);
      EXPECT_TRUE(reply.body.starts_with(R"({"changed":false,)"));
    }
  }
}

// Node's JSON.stringify writes a string cut inside an emoji with a lone surrogate escape.
TEST_F(HttpServerTest, HookBodiesReadLoneSurrogateEscapesConfigurationRoutesRefuseThem) {
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    unsigned status;
    AgentState state;  // afterwards
  };
  // An unfinished object: each row adds the string value and the closing brace.
  const std::string stop = R"({"hook_event_name":"Stop","last_assistant_message":)";
  const Case cases[] = {
      {"lone high", "/hooks/claude-code", stop + R"("done \ud83d x"})", 200, AgentState::Completed},
      {"lone low", "/hooks/claude-code", stop + R"("\udc00 done"})", 200, AgentState::Completed},
      {"high at the end of a string", "/hooks/claude-code", stop + R"("done \uD83D"})", 200,
       AgentState::Completed},
      {"valid pair", "/hooks/claude-code", stop + R"("done \ud83d\ude00"})", 200,
       AgentState::Completed},
      {"escaped backslash before u", "/hooks/claude-code", stop + R"("C:\\ud83d"})", 200,
       AgentState::Completed},
      {"in the event name", "/hooks/claude-code", R"({"hook_event_name":"Stop\ud83d"})", 200,
       AgentState::Idle},
      {"Codex notify form", "/hooks/codex",
       R"({"type":"agent-turn-complete","last-assistant-message":"\ud83d"})", 200,
       AgentState::Idle},  // Codex is not the active agent
      {"POST /state", "/state", R"({"state":"working","message":"\ud83d"})", 400, AgentState::Idle},
      {"POST /config", "/config", R"({"activeAgent":"codex","note":"\ud83d"})", 400,
       AgentState::Idle},
      {"POST /device/v1/config", "/device/v1/config", R"({"protocolVersion":1,"x":"\udc00"})", 400,
       AgentState::Idle},
      {"POST /serial-devices/config", "/serial-devices/config",
       R"({"allowList":["\ud83d"],"activeDeviceId":null,"devices":{}})", 400, AgentState::Idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to Idle before each row; otherwise a Completed left by an earlier row could hide a hook
    // that did nothing.
    ASSERT_TRUE(runtime_.set_active_agent(AgentId::ClaudeCode).ok());
    HttpReply reply = call("POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 400) {
      EXPECT_EQ(reply.body, R"({"error":"invalid_json"})");
    }
    // For the refused rows this also shows that nothing was applied before the error was found.
    EXPECT_EQ(runtime_.snapshot().state, c.state);
  }
}

TEST_F(HttpServerTest, LargeAndChunkedBodiesAreRead) {
  // Tool responses can carry whole files: far past the embedded server's usual 1 MB.
  std::string big = R"({"hook_event_name":"PostToolUse","tool_response":")" +
                    std::string(5 * 1024 * 1024, 'x') + R"("})";
  {
    // A generous bound: sanitizer builds read 5 MB slowly.
    HttpClient slow(port(), std::chrono::seconds(60));
    EXPECT_EQ(slow.request("POST", "/hooks/claude-code", big).status, 200u);
  }
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Working);

  HttpClient client(port());
  // Chunk sizes are hexadecimal: c is 12 bytes, ending inside the member name after {"hook_event,
  // and 11 is 17 bytes, the rest with three spaces of padding. The body can only be read correctly
  // once the pieces are joined.
  client.send_raw(
      "POST /hooks/claude-code HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
      "c\r\n{\"hook_event\r\n11\r\n_name\":\"Stop\"}   \r\n0\r\n\r\n");
  HttpReply reply = client.read_reply();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.body.starts_with(R"({"changed":true,)"));
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Completed);
}

TEST_F(HttpServerTest, OversizedBodyGets413AndTheConnectionCloses) {
  HttpClient client(port());
  // Announces 67108865 bytes, one more than the limit. Only about 16 MB are sent below, so the
  // refusal has to come from the announced length and not from counting what arrives.
  client.send_raw("POST /hooks/claude-code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                  std::to_string(kMaxRequestBodyBytes + 1) + "\r\n\r\n{");
  // A client that sends its body before it reads still gets to read the reply.
  std::string chunk(1024 * 1024, 'x');
  for (int i = 0; i < 16; ++i) client.send_raw(chunk);
  HttpReply reply = client.read_reply();
  EXPECT_EQ(reply.status, 413u);
  EXPECT_EQ(reply.body,
            R"({"error":"payload_too_large","message":"request body exceeds 67108864 bytes"})");
  // The announced body never came in full, so the server could not tell where a next request would
  // begin.
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(HttpServerTest, InterimContinueOnlyForPostRoutesThatReadTheBody) {
  {
    HttpClient client(port());
    std::string body = R"({"state":"working"})";
    client.send_raw(
        "POST /state HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    // The body has not been sent yet. A server that waited for it without this interim reply would
    // leave both sides waiting for each other.
    HttpReply interim = client.read_reply();
    EXPECT_EQ(interim.status, 100u);
    client.send_raw(body);
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(runtime_.snapshot().state, AgentState::Working);
  }
  {
    HttpClient client(port());
    client.send_raw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n\r\n");
    // There is no body to ask for, so the first reply is already the final one, with no 100 before
    // it.
    EXPECT_EQ(client.read_reply().status, 200u);
  }
  {
    // Answered at once without the body; the unread body cannot be reused, so the server closes.
    HttpClient client(port());
    client.send_raw(
        "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
        "Content-Length: 2\r\n\r\n");
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, R"({"error":"not_found"})");
    EXPECT_TRUE(client.closed_by_server());
  }
}

// Host has to name the loopback, by address or as localhost in either case. The whole name is
// compared, so 127.0.0.1.evil.example and "localhost." are refused. The port is not compared: 3218
// passes although the server listens on another one. A missing Host passes while an empty one does
// not, and an Origin header refuses the request even when it names this machine.
TEST_F(HttpServerTest, ForeignHostsAndWebPagesAreRefused) {
  struct Case {
    const char* headers;
    bool refused;
  };
  const Case cases[] = {
      {"Host: evil.example\r\n", true},
      {"Host: evil.example:3218\r\n", true},
      {"Host: 127.0.0.1.evil.example\r\n", true},
      {"Host: localhost.\r\n", true},
      {"Host: 10.0.0.1:3218\r\n", true},
      {"Host: \r\n", true},
      {"Host: 127.0.0.1:3218\r\nOrigin: http://127.0.0.1:3218\r\n", true},
      {"Host: 127.0.0.1\r\nOrigin: null\r\n", true},
      {"Host: 127.0.0.1:3218\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: localhost:3218\r\n", false},
      {"Host: LocalHost\r\n", false},
      {"Host: [::1]:3218\r\n", false},
      {"Host: [::1]\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    for (const char* method : {"GET", "POST", "HEAD"}) {
      SCOPED_TRACE(method);
      HttpClient client(port());
      std::string body = method == std::string("POST") ? R"({"state":"working"})" : "";
      std::string text = std::string(method) + " /state HTTP/1.1\r\n" + c.headers +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      client.send_raw(text);
      // The argument tells the client to expect no body; a reply to HEAD ends with its headers
      // even if they state a length.
      HttpReply reply = client.read_reply(method == std::string("HEAD"));
      if (c.refused) {
        // The check comes before routing: a refused HEAD gets 403, while an allowed one goes on
        // and gets 404.
        EXPECT_EQ(reply.status, 403u);
        EXPECT_EQ(reply.body, method == std::string("HEAD") ? "" : R"({"error":"forbidden"})");
      } else {
        EXPECT_EQ(reply.status, method == std::string("HEAD") ? 404u : 200u);
      }
    }
  }
  // Only the allowed POSTs applied.
  EXPECT_EQ(event_count(), 7u);
}

TEST_F(HttpServerTest, KeepAliveAndPipelining) {
  HttpClient client(port());
  // Three requests in one write; the replies come back in order on the same connection.
  client.send_raw(client.request_text("POST", "/hooks/claude-code",
                                      R"({"hook_event_name":"UserPromptSubmit"})") +
                  client.request_text("GET", "/nope") + client.request_text("GET", "/health"));
  HttpReply first = client.read_reply();
  EXPECT_EQ(first.status, 200u);
  EXPECT_TRUE(first.body.starts_with(R"({"changed":true,)"));
  // An error reply in the middle neither closes the connection nor drops the request behind it.
  EXPECT_EQ(client.read_reply().status, 404u);
  EXPECT_EQ(client.read_reply().body, R"({"ok":true,"service":"pellora-light","version":1})");
  // The connection stays open for more.
  EXPECT_EQ(client.request("GET", "/state").status, 200u);

  // HTTP/1.0 without keep-alive gets its reply and a closed connection.
  HttpClient old(port());
  // HTTP/1.0 closes after the reply unless the client asks otherwise, and it does not require a
  // Host header.
  old.send_raw("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read_reply().status, 200u);
  EXPECT_TRUE(old.closed_by_server());
}

TEST_F(HttpServerTest, StalledClientsNeverDelayAHookPost) {
  // Three clients stay open during the hook request, each stopped at another point: between
  // requests, inside the headers and inside the body.
  HttpClient idle(port());
  EXPECT_EQ(idle.request("GET", "/health").status, 200u);  // now an idle keep-alive connection
  HttpClient half_header(port());
  half_header.send_raw("POST /hooks/claude-code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  HttpClient half_body(port());
  half_body.send_raw(
      "POST /hooks/claude-code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"ho");

  // If the server waited on one of the stalled clients, this client would give up after two
  // seconds and the test would fail.
  HttpClient hook(port(), std::chrono::milliseconds(2000));
  HttpReply reply = hook.request("POST", "/hooks/claude-code", R"({"hook_event_name":"Stop"})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Completed);

  // The half-sent request is still served once it completes.
  half_body.send_raw(std::string("ok_event_name\":\"PreToolUse\"}") + std::string(72, ' '));
  EXPECT_EQ(half_body.read_reply().status, 200u);
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Working);
}

TEST_F(HttpServerTest, ConnectionsThatWaitTooLongAreClosed) {
  HttpServerLimits limits;
  // Both limits are far below the 20 seconds each client is willing to wait, so a connection that
  // ends in time was closed by the server.
  limits.request_time = std::chrono::seconds(2);
  limits.idle_time = std::chrono::seconds(2);
  restart_with(limits);
  struct Case {
    const char* name;
    bool request_first;  // a whole request first, then the connection idles
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", false, ""},
      {"idle after a reply", true, ""},
      {"half a header", false, "POST /hooks/claude-code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le"},
      {"half a body", false,
       "POST /hooks/claude-code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"ho"},
      {"half a header after a reply", true, "GET /health HTTP/1.1\r\nHo"},
  };
  // All clients are opened before the first one is waited for, so their two seconds run side by
  // side and do not add up over the five cases.
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (const Case& c : cases) {
    // Each client waits on its own reads for far longer than the server may wait on it.
    auto client = std::make_unique<HttpClient>(port(), std::chrono::seconds(20));
    if (c.request_first) {
      EXPECT_EQ(client->request("GET", "/health").status, 200u) << c.name;
    }
    if (!c.sent.empty()) client->send_raw(c.sent);
    clients.push_back(std::move(client));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->closed_by_server()) << cases[i].name;
  }
  // Closing the stale connections must not disturb the server, which still takes new requests.
  EXPECT_EQ(call("POST", "/hooks/claude-code", R"({"hook_event_name":"Stop"})").status, 200u);
}

TEST_F(HttpServerTest, PastTheCapTheOldestWaitingConnectionsGiveWay) {
  HttpServerLimits limits;
  // The test opens 4 idle, 60 stalled and 1 working connection, 65 in all, so the server has to
  // close many to stay within 16.
  limits.max_connections = 16;
  restart_with(limits);
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<HttpClient>(port()));
    // One finished request each, which leaves these connections open with nothing under way.
    ASSERT_EQ(idle.back()->request("GET", "/health").status, 200u);
  }
  std::vector<std::unique_ptr<HttpClient>> stalled;
  for (int i = 0; i < 60; ++i) {
    stalled.push_back(std::make_unique<HttpClient>(port()));
    // The text breaks off inside the Content-Length header; the last of these clients sends the
    // rest further down.
    stalled.back()->send_raw("POST /hooks/claude-code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  }
  HttpClient hook(port());
  HttpReply reply = hook.request("POST", "/hooks/claude-code", R"({"hook_event_name":"Stop"})");
  // The newest connection arrives when the cap has long been reached and must still get its
  // answer: room is made by closing older ones, not by turning new ones away.
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Completed);
  EXPECT_LE(server_->open_connections(), 16u);
  // The keep-alive connections had waited longest with nothing under way: they went first.
  for (auto& client : idle) EXPECT_TRUE(client->closed_by_server());
  // Then the stalled ones that came first; the newest is still served once it completes.
  EXPECT_TRUE(stalled.front()->closed_by_server());
  // Completes "Content-Le" to "Content-Length: 32", followed by a body of exactly 32 bytes.
  stalled.back()->send_raw("ngth: 32\r\n\r\n{\"hook_event_name\":\"PreToolUse\"}");
  EXPECT_EQ(stalled.back()->read_reply().status, 200u);
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Working);
}

TEST_F(HttpServerTest, DeviceRoutesUseTheDeviceLibrary) {
  SerialDevicesConfig wanted;
  wanted.allow_list = {"dev-1"};
  wanted.active_device_id = "dev-1";
  wanted.devices["dev-1"] =
      SerialDeviceMetadata{"dev-1", "Desk", BoardType::Esp32, "2.0", std::nullopt};
  std::string text = to_compact(wanted);  // declared order in; the reply sorts
  HttpReply reply = call("POST", "/serial-devices/config", text);
  ASSERT_EQ(reply.status, 200u);
  // Compares the parsed config that reached the library; the empty last-seen time has to survive
  // the way through JSON null and back.
  EXPECT_EQ(devices_->received, wanted);
  EXPECT_EQ(
      reply.body,
      R"({"activeDeviceId":"dev-1","allowList":["dev-1"],"devices":{"dev-1":{"boardType":"esp32","displayName":"Desk","firmwareVersion":"2.0","hardwareId":"dev-1","lastSeenAt":null}}})");
  // The GET reads the config from the runtime, where the fake stored it, so both replies must be
  // the same text.
  EXPECT_EQ(call("GET", "/serial-devices/config").body, reply.body);
  EXPECT_EQ(event_count(), 1u);

  devices_->setter_error = "invalid device id: bad id";
  HttpReply refused = call("POST", "/serial-devices/config", text);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body,
            R"({"error":"invalid_serial_devices_config","message":"invalid device id: bad id"})");
  // Still the one event from the accepted request: a refused config sends none.
  EXPECT_EQ(event_count(), 1u);

  UsbDeviceInfo row;
  row.path = "/dev/ttyUSB0";
  row.vendor_id = "1a86";
  row.product_id = "7523";
  row.board_type = BoardType::Esp32c3;
  row.compatible = row.installed = true;
  row.hardware_id = "dev-1";
  // The same row twice shows that the route lists what the library returns and does not merge
  // duplicates.
  devices_->rows = {row, row};
  HttpReply usb = call("GET", "/devices/usb");
  ASSERT_EQ(usb.status, 200u);
  std::string row_text =
      R"({"allowed":false,"boardType":"esp32c3","compatible":true,"displayName":null,"firmwareVersion":null,"hardwareId":"dev-1","installed":true,"manufacturer":null,"path":"/dev/ttyUSB0","productId":"7523","vendorId":"1a86"})";
  EXPECT_EQ(usb.body, R"({"devices":[)" + row_text + "," + row_text + "]}");
  EXPECT_EQ(devices_->scanned_message, runtime_.snapshot().message);

  devices_->scan_error = "unable to list serial ports";
  HttpReply failed = call("GET", "/devices/usb");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body,
            R"({"error":"device_scan_failed","message":"unable to list serial ports"})");

  EXPECT_EQ(call("GET", "/device/v1/control").body, R"({"agent":"claude-code","version":1})");
}

// Without a library the three routes that call it answer 404, before the body is looked at.
// Reading the serial devices config still works, because it comes from the runtime.
TEST_F(HttpServerTest, DeviceRoutesAreAbsentWithoutTheDeviceLibrary) {
  restart_without_devices();
  EXPECT_EQ(call("GET", "/devices/usb").status, 404u);
  EXPECT_EQ(call("GET", "/device/v1/control").status, 404u);
  EXPECT_EQ(call("POST", "/serial-devices/config", "{}").status, 404u);
  EXPECT_EQ(call("GET", "/serial-devices/config").status, 200u);
}

TEST(HttpServerBind, ABusyAddressIsReported) {
  TempHome home;
  AppRuntime runtime = AppRuntime::start(config_path(), ServiceConfig::defaults());
  auto app = std::make_shared<RecordingApp>();
  auto first = LocalHttpServer::bind("127.0.0.1:0", runtime, app, nullptr);
  ASSERT_TRUE(first.ok());
  // The first server is still alive and holds the port, although its run() was never called:
  // binding alone takes the address.
  auto second =
      LocalHttpServer::bind("127.0.0.1:" + std::to_string((*first)->port()), runtime, app, nullptr);
  ASSERT_FALSE(second.ok());
  // The number 98 is Linux's value for this error, so the expected text holds on that system.
  EXPECT_EQ(second.error().message, "Address already in use (os error 98)");
  // The .invalid ending is reserved and never resolves, so this covers a failed name lookup
  // without depending on the network.
  EXPECT_FALSE(LocalHttpServer::bind("no-such-host.invalid:80", runtime, app, nullptr).ok());
}

TEST(HttpServerBind, StartHttpServerReportsABusyPortOnStandardError) {
  TempHome home;
  // A port held here stands for 3218 held by another instance; the app's own port is left alone
  // so that tests never take it from a running app.
  auto runtime = AppRuntime::start(config_path(), ServiceConfig::defaults());
  auto app = std::make_shared<RecordingApp>();
  auto holder = LocalHttpServer::bind("127.0.0.1:0", runtime, app, nullptr);
  ASSERT_TRUE(holder.ok());

  std::filesystem::path log = home.path() / "stderr.txt";
  // The failure is reported on the process's own standard error, so descriptor 2 is pointed at a
  // file for a while. The copy is what allows it to be restored below.
  int saved = ::dup(2);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  start_http_server_at("127.0.0.1:" + std::to_string((*holder)->port()), runtime, app);
  std::string text;
  // The report may be written after start_http_server_at has returned, so the file is read again
  // every 10 ms, for about 2 seconds at most.
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(log);
    // A NUL as the delimiter makes getline read the whole file, including the newline that the
    // comparison expects.
    std::getline(in, text, '\0');
  }
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(text, "traffic-light http server failed: Address already in use (os error 98)\n");
}

TEST(HttpServerFault, APoisonedLockEndsOnlyTheServerThread) {
  TempHome home;
  AppRuntime runtime = AppRuntime::start(config_path(), ServiceConfig::defaults());
  // Leaving with_lock through an exception is what poisons the lock. The fault is caught inside
  // the thread because an exception that escapes a std::thread ends the process. The join makes
  // sure that the lock is poisoned before the server starts.
  std::thread([&] {
    try {
      runtime.with_lock([](RuntimeInner&) -> int { throw FatalFault("fault while holding"); });
    } catch (const FatalFault&) {
    }
  }).join();
  auto app = std::make_shared<RecordingApp>();
  auto bound = LocalHttpServer::bind("127.0.0.1:0", runtime, app, nullptr);
  ASSERT_TRUE(bound.ok());
  std::shared_ptr<LocalHttpServer> server = std::move(*bound);
  std::uint16_t port = server->port();

  std::filesystem::path log = home.path() / "stderr.txt";
  int saved = ::dup(2);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  spawn_background_thread("http-server", [server]() mutable {
    // Moved into a local so that it is released when run() throws. Left in the capture, the server
    // would live as long as the function object does.
    auto owned = std::move(server);
    owned->run();
  });
  // Drops the test's own reference, so that the thread holds the last one and the listening port
  // closes together with it.
  server.reset();

  HttpClient first(port);
  EXPECT_EQ(first.request("GET", "/health").status, 200u);           // needs no runtime state
  // This route takes a snapshot, which needs the poisoned lock. The fault ends the server thread
  // before a reply is written, and the client sees its connection close.
  EXPECT_THROW(first.request("GET", "/state"), std::runtime_error);  // closed, no reply
  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(log);
    std::getline(in, text, '\0');
  }
  ::dup2(saved, 2);
  ::close(saved);
  // The text gives the name passed to spawn_background_thread. The test itself is still running,
  // so the fault ended that thread and not the process.
  EXPECT_EQ(text, "thread 'http-server' panicked: runtime lock poisoned\n");
  // The port stays closed.
  EXPECT_THROW(HttpClient{port}, std::runtime_error);
}

}  // namespace
}  // namespace pellora
