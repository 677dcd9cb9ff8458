/*
 * Answers the local HTTP requests by method and target, giving back a status code and a JSON body.
 * body_need says whether a request's body is to be read; answer_with_body then picks a post_
 * handler, while answer_without_body serves the GET targets from a runtime snapshot. The post_
 * handlers check the body, change the state through the runtime or the device routes, send the new
 * status as an event, and only then return the reply. Full statuses are written by one shared
 * StatusText, which caches the config and serial parts between replies.
 */
#include "routes.hpp"

#include <optional>
#include <utility>

#include "pellora/core/json.hpp"
#include "pellora/intake/hook_mappers.hpp"
#include "utf8.hpp"

namespace pellora::intake_detail {
namespace {

constexpr std::string_view kHookPrefix = "/hooks/";

// A throw while dumping is caught here and replaced by a literal body, which needs no further
// dumping and so cannot fail the same way.
Reply value_reply(unsigned status, const Json& value) {
  try {
    return Reply{status, dump_compact(value)};
  } catch (const std::exception&) {
    return Reply{status, R"({"error":"serialize_failed"})"};
  }
}

template <class T>
Reply record_reply(unsigned status, const T& record) {
  // Turning the record into Json can throw before there is anything to dump, so it has its own
  // try; value_reply covers the second step.
  Json value;
  try {
    value = to_value(record);
  } catch (const std::exception&) {
    return Reply{status, R"({"error":"serialize_failed"})"};
  }
  return value_reply(status, value);
}

// Body steps: valid UTF-8 text, then exactly one JSON value with only white space around it.
enum class BodyFault { None, NotText, NotJson };

BodyFault parse_body(const std::string& body, Json& out) {
  // The text check comes first, so the parser only ever sees valid UTF-8.
  if (!is_valid_utf8(body)) return BodyFault::NotText;
  out = parse_json(body);
  // parse_json reports bad input through a discarded value, which must be caught here before a
  // caller looks members up in it.
  if (out.is_discarded()) return BodyFault::NotJson;
  return BodyFault::None;
}

// Checks that the text is one JSON value and keeps only what the hook mappers read: the
// top-level members `hook_event_name` and `type` when they are strings (a member of another type
// reads as absent to them). A later duplicate wins, as in a full parse. Large tool payloads are
// thus checked without being built in memory.
class HookSummary : public nlohmann::json_sax<Json> {
 public:
  Json take() { return std::move(summary_); }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    // Only a string directly under a top-level key is kept: in {"type":"a","x":{"type":"b"}} the
    // second string arrives at depth 2 and is ignored.
    if (depth_ == 1 && relevant_) summary_[key_] = std::move(value);
    return true;
  }
  bool start_object(std::size_t) override {
    // Must run before opened() raises the depth. Only an outermost object makes the summary an
    // object; for a top-level array or scalar it stays null.
    if (depth_ == 0) summary_ = Json::object();
    opened();
    return true;
  }
  bool key(string_t& key) override {
    // Depth 1 here means a member of the outermost object. Keys further down leave relevant_ and
    // key_ alone, and the next top-level key sets relevant_ afresh. In a top-level array no key is
    // seen at depth 1, so relevant_ stays false and nothing is stored or erased.
    if (depth_ == 1) {
      relevant_ = key == "hook_event_name" || key == "type";
      if (relevant_) key_ = key;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    opened();
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar() {
    // A later non-string duplicate removes the earlier string: {"type":"a","type":5} ends with no
    // type at all.
    if (depth_ == 1 && relevant_) summary_.erase(key_);
    return true;
  }
  void opened() {
    // The erase has to look at the depth before it is raised, while it still tells that this
    // container is the value of a top-level member.
    if (depth_ == 1 && relevant_) summary_.erase(key_);
    ++depth_;
  }

  Json summary_;  // null unless the value is an object
  std::size_t depth_ = 0;
  bool relevant_ = false;
  std::string key_;
};

// Both body faults become an empty result, so the handlers answer invalid_json for bad UTF-8 as
// well as for bad JSON.
std::optional<Json> read_request_json(const std::string& body) {
  Json value;
  if (parse_body(body, value) != BodyFault::None) return std::nullopt;
  return value;
}

// Gives null for a missing key and for a value that is not an object. The pointer leads into
// `value`, so it holds only while that Json lives unchanged. A member that is JSON null still
// gives a pointer.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool is_loopback_host(std::string_view host) {
  // Strip an optional ":port" (digits only) after the host name or bracketed address.
  std::string_view name = host;
  // In a bracketed address only a colon right after the bracket starts a port. "[::1]:8080" splits
  // at its last colon into "[::1]" and "8080"; in "[::1]" the last colon follows another colon, so
  // the whole text stays the name.
  if (auto colon = host.rfind(':');
      colon != std::string_view::npos && (host.front() != '[' || host[colon - 1] == ']')) {
    std::string_view port = host.substr(colon + 1);
    bool digits = !port.empty();
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    // An empty port fails too: "localhost:" is not accepted.
    if (!digits) return false;
    name = host.substr(0, colon);
  }
  if (name == "127.0.0.1" || name == "[::1]") return true;
  // "localhost" has nine letters; checking the length first keeps the index below within the
  // literal and rules out longer names that merely begin with it.
  if (name.size() != 9) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "localhost"[i]) return false;
  }
  return true;
}

}  // namespace

// Config and serial are turned into text again only when they differ from the copy kept from the
// last call; the other members are written each time. The caches are rewritten without a lock, so
// calls on one object must not overlap.
std::string StatusText::sorted(const AppStatus& status) {
  if (!config_ || *config_ != status.config) {
    config_ = status.config;
    config_text_ = to_sorted_compact(status.config);
  }
  if (!serial_ || *serial_ != status.serial) {
    serial_ = status.serial;
    serial_text_ = to_sorted_compact(status.serial);
  }
  // The members of AppStatus in byte order of their keys; the tests hold this to the plain
  // sorted form of the whole record.
  std::string text;
  text.reserve(config_text_.size() + serial_text_.size() + status.message.size() + 200);
  text += R"({"activeAgent":")";
  text += wire_string(status.active_agent);
  text += R"(","config":)";
  text += config_text_;
  text += R"(,"message":)";
  // Free text goes through dump_compact, which adds the quotes and escapes; the wire_string names
  // are placed between quotes written by hand.
  text += dump_compact(Json(status.message));
  text += R"(,"serial":)";
  text += serial_text_;
  // "serial" sorts before "serviceUrl" because they first differ at 'i' and 'v'. A new member has
  // to be put in at its sorted place.
  text += R"(,"serviceUrl":)";
  text += dump_compact(Json(status.service_url));
  text += R"(,"state":")";
  text += wire_string(status.state);
  text += R"(","updatedAt":)";
  text += dump_compact(Json(status.updated_at));
  text += R"(,"version":)";
  text += std::to_string(status.version);
  text += '}';
  return text;
}

Reply Routes::status_reply(unsigned status, const AppStatus& app_status) {
  return Reply{status, status_text_.sorted(app_status)};
}

Routes::Routes(AppRuntime runtime, EventSender& events, std::shared_ptr<DeviceRoutes> devices)
    : runtime_(std::move(runtime)), events_(events), devices_(std::move(devices)) {}

// Any request with an origin is refused, whatever its host. A missing host is let through; one
// that is present must be a loopback name.
bool Routes::refused(std::string_view host, bool host_present, bool origin_present) {
  if (origin_present) return true;
  return host_present && !is_loopback_host(host);
}

Reply Routes::error_reply(unsigned status, std::string_view code) {
  Json value = Json::object();
  value["error"] = code;
  return value_reply(status, value);
}

Reply Routes::error_reply(unsigned status, std::string_view code, std::string_view message) {
  Json value = Json::object();
  value["error"] = code;
  value["message"] = message;
  return value_reply(status, value);
}

// Has to agree with answer_with_body: a target added there needs its body asked for here. Targets
// are compared whole, so "/state?x=1" matches none of them.
BodyNeed Routes::body_need(std::string_view method, std::string_view target) const {
  if (method != "POST") return BodyNeed::None;
  if (target == "/state" || target == "/config" || target == "/device/v1/config" ||
      target.starts_with(kHookPrefix)) {
    return BodyNeed::Read;
  }
  // Without device routes this target asks for no body, and answer_without_body gives any POST a
  // 404.
  if (target == "/serial-devices/config") return devices_ ? BodyNeed::Read : BodyNeed::None;
  return BodyNeed::None;
}

Reply Routes::answer_without_body(std::string_view method, std::string_view target) {
  if (method != "GET") return error_reply(404, "not_found");
  if (target == "/health") {
    Json value = Json::object();
    value["ok"] = true;
    value["service"] = "pellora-light";
    value["version"] = 1;
    return value_reply(200, value);
  }
  // Both targets return the same full status, not just the config for the second.
  if (target == "/state" || target == "/config") return status_reply(200, runtime_.snapshot());
  if (target == "/serial-devices/config") {
    return record_reply(200, runtime_.snapshot().config.serial_devices);
  }
  if (target == "/device/v1/config") {
    return record_reply(200, runtime_.snapshot().config.device_animation_config);
  }
  if (devices_ && target == "/device/v1/control") {
    return value_reply(200, devices_->device_control(runtime_.snapshot()));
  }
  if (devices_ && target == "/devices/usb") {
    auto rows = devices_->list_usb_devices_for_status(runtime_.snapshot());
    if (!rows) return error_reply(500, "device_scan_failed", rows.error().message);
    Json value = Json::object();
    value["devices"] = to_value(*rows);
    return value_reply(200, value);
  }
  return error_reply(404, "not_found");
}

Reply Routes::answer_with_body(std::string_view target, const std::string& body) {
  if (target == "/state") return post_state(body);
  if (target == "/config") return post_config(body);
  // The devices_ test guards the handler, which uses the pointer without checking it again.
  if (target == "/serial-devices/config" && devices_) return post_serial_devices_config(body);
  if (target == "/device/v1/config") return post_device_config(body);
  if (target.starts_with(kHookPrefix)) return post_hook(target, body);
  return error_reply(404, "not_found");
}

Reply Routes::post_state(const std::string& body) {
  auto json = read_request_json(body);
  if (!json) return error_reply(400, "invalid_json");
  const Json* state_value = member(*json, "state");
  std::optional<AgentState> state =
      state_value ? parse_agent_state_value(*state_value) : std::nullopt;
  // A missing state and an unknown one get the same answer, before anything has been changed.
  if (!state) return error_reply(400, "invalid_state");
  const Json* message_value = member(*json, "message");
  // A message that is absent or not a string is replaced by the default for the active agent and
  // the new state; it is not an error.
  std::string message = message_value && message_value->is_string()
                            ? message_value->get<std::string>()
                            : default_message(runtime_.snapshot().active_agent, *state);
  AppStatus status =
      runtime_.update_state(StateUpdate{std::move(message), *state, UpdateKind::Activity});
  events_.send(status);
  return status_reply(200, status);
}

Reply Routes::post_config(const std::string& body) {
  auto json = read_request_json(body);
  if (!json) return error_reply(400, "invalid_json");
  const Json* agent_value = member(*json, "activeAgent");
  std::optional<AgentId> agent = agent_value && agent_value->is_string()
                                     ? parse_agent_id(agent_value->get_ref<const std::string&>())
                                     : std::nullopt;
  if (!agent) return error_reply(400, "invalid_agent");
  auto status = runtime_.set_active_agent(*agent);
  // The agent's name has already been accepted by now, so a failure here is answered as a server
  // error, not as a bad request.
  if (!status) return error_reply(500, "config_write_failed", status.error().message);
  events_.send(*status);
  return status_reply(200, *status);
}

Reply Routes::post_serial_devices_config(const std::string& body) {
  auto json = read_request_json(body);
  if (!json) return error_reply(400, "invalid_json");
  auto config = from_value<SerialDevicesConfig>(*json);
  if (!config) return error_reply(400, "invalid_serial_devices_config");
  auto status = devices_->set_serial_devices_config(std::move(*config));
  // A config that has the right shape can still be turned down when it is set; the code is the
  // same as above, with the reason added as a message.
  if (!status) {
    return error_reply(400, "invalid_serial_devices_config", status.error().message);
  }
  events_.send(*status);
  return record_reply(200, status->config.serial_devices);
}

Reply Routes::post_device_config(const std::string& body) {
  auto json = read_request_json(body);
  if (!json) return error_reply(400, "invalid_json");
  auto config = from_value<DeviceAnimationConfig>(*json);
  if (!config) return error_reply(400, "invalid_device_config");
  auto status = runtime_.set_animation_config(std::move(*config));
  if (!status) return error_reply(400, "invalid_device_config", status.error().message);
  events_.send(*status);
  return record_reply(200, status->config.device_animation_config);
}

Reply Routes::post_hook(std::string_view target, const std::string& body) {
  if (!is_valid_utf8(body)) return error_reply(400, "invalid_body");
  // Read without building a tree, so without a depth cap: nothing here walks the nesting. A lone
  // surrogate escape reads as U+FFFD rather than losing the event.
  const std::optional<std::string> mended = replace_lone_surrogate_escapes(body);
  HookSummary summary;
  // These checks look at the body as it came in; only the parse uses the mended copy, when there
  // is one.
  if (starts_with_byte_order_mark(body) || holds_nul_byte(body) ||
      !Json::sax_parse(mended ? *mended : body, &summary)) {
    return error_reply(400, "invalid_json");
  }
  // A body such as 5 or [] is valid JSON and reaches the mappers as null.
  Json payload = summary.take();
  std::optional<AgentId> agent;
  std::optional<StateUpdate> update;
  if (target == "/hooks/claude-code") {
    agent = AgentId::ClaudeCode;
    update = map_claude_payload(payload);
  } else if (target == "/hooks/codex") {
    agent = AgentId::Codex;
    update = map_codex_payload(payload);
  } else if (target == "/hooks/cursor-ide") {
    agent = AgentId::CursorIde;
    update = map_cursor_payload(payload);
  }

  StateChange change;
  if (agent && update) {
    change = runtime_.update_state_for_agent(*agent, *update);
  } else {
    // Reached for an unknown hook name or an event that maps to no update: the reply is still 200,
    // with the current status and changed false.
    change.status = runtime_.snapshot();
  }
  std::string text = change.changed ? R"({"changed":true,"ok":true,"state":)"
                                    : R"({"changed":false,"ok":true,"state":)";
  // The text must be complete before the status is moved into the event below.
  text += status_text_.sorted(change.status);
  text += '}';
  // Still before the reply goes out; the status is handed over, not copied.
  if (change.changed) events_.send(std::move(change.status));
  return Reply{200, std::move(text)};
}

}  // namespace pellora::intake_detail
