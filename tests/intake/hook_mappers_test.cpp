/*
 * Checks with tables that the hook mappers turn each agent's payload into the expected state
 * update, or into none. A row pairs a mapper with a JSON text and the state, kind and message it
 * should give; one loop parses the text, calls the mapper and compares. No server or runtime takes
 * part, as the mappers need nothing but the parsed value. A second table does the same for the
 * function that reads a single state value.
 */
#include "pellora/intake/hook_mappers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellora {
namespace {

using Mapper = std::optional<StateUpdate> (*)(const Json&);

// One row of the table. The fields from state on have defaults, so a row that expects no update
// can stop at false; the loop does not look at the rest of such a row.
struct MapperCase {
  const char* name;
  // The three mappers share one signature, so the function named in a row selects the agent. The
  // same event may count for one agent and not for another: "Stop" ends a turn for Claude Code and
  // Codex, while Cursor knows only "stop".
  Mapper mapper;
  const char* payload;
  // False stands for an empty optional, which is not the same as an update to Idle: the caller
  // then has nothing to apply.
  bool yields;
  AgentState state = AgentState::Idle;
  UpdateKind kind = UpdateKind::Activity;
  const char* message = "";
};

// Short names for the columns of the table: W, C and Wt go under state, K0 to K3 under kind.
constexpr auto W = AgentState::Working;
constexpr auto C = AgentState::Completed;
constexpr auto Wt = AgentState::Waiting;
constexpr auto K0 = UpdateKind::Activity;
// Codex's tool, compaction and subagent events have a kind of their own, while its prompt event is
// plain activity. The difference matters after a turn has ended: the server tests expect a late
// PreToolUse to leave the completed state alone.
constexpr auto K1 = UpdateKind::CodexTool;
constexpr auto K2 = UpdateKind::WaitingForUser;
constexpr auto K3 = UpdateKind::TurnFinished;

// Event names match exactly, so case and spaces count: "stop" and " Stop" give nothing for Claude
// Code. Only a string member at the top level of an object is read, not one in an array or a
// nested object. Codex has two forms, and hook_event_name is tried before type. With type
// "agent-turn-complete", a name of PreToolUse gives Working, but a name of SessionStart or the
// number 5 maps to nothing, so type decides and the result is Completed.
const MapperCase kCases[] = {
    // Claude Code, with the members real payloads carry.
    {"claude prompt", map_claude_payload,
     R"({"session_id":"abc123","transcript_path":"/home/u/.claude/projects/p/00893aaf.jsonl","cwd":"/home/u/p","permission_mode":"default","hook_event_name":"UserPromptSubmit","prompt":"Write a function"})",
     true, W, K0, "Claude Code 正在工作"},
    {"claude pre tool", map_claude_payload,
     R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})", true,
     W, K0, "Claude Code 正在工作"},
    {"claude post tool", map_claude_payload, R"({"hook_event_name":"PostToolUse"})", true, W, K0,
     "Claude Code 正在工作"},
    {"claude notification", map_claude_payload,
     R"({"session_id":"abc123","hook_event_name":"Notification","message":"Claude needs your permission","notification_type":"permission_prompt"})",
     true, Wt, K2, "Claude Code 正在等待"},
    {"claude permission", map_claude_payload, R"({"hook_event_name":"PermissionRequest"})", true,
     Wt, K2, "Claude Code 正在等待"},
    {"claude stop", map_claude_payload, R"({"hook_event_name":"Stop"})", true, C, K3,
     "Claude Code 已完成最新回复"},
    {"claude small stop", map_claude_payload, R"({"hook_event_name":"stop"})", false},
    {"claude leading space", map_claude_payload, R"({"hook_event_name":" Stop"})", false},
    {"claude session end", map_claude_payload, R"({"hook_event_name":"SessionEnd"})", false},
    {"claude stop failure", map_claude_payload,
     R"({"hook_event_name":"StopFailure","error":"rate_limit","error_details":"429 Too Many Requests"})",
     false},
    {"claude session start", map_claude_payload, R"({"hook_event_name":"SessionStart"})", false},
    {"claude array", map_claude_payload, R"(["Stop"])", false},
    {"claude string", map_claude_payload, R"("Stop")", false},
    {"claude empty object", map_claude_payload, R"({})", false},
    {"claude name not a string", map_claude_payload, R"({"hook_event_name":["Stop"]})", false},
    {"claude nested name ignored", map_claude_payload, R"({"x":{"hook_event_name":"Stop"}})",
     false},

    // Cursor IDE (the forwarder's four-member summary).
    {"cursor stop", map_cursor_payload,
     R"({"hook_event_name":"stop","conversation_id":"c1","generation_id":"g1","status":"completed"})",
     true, C, K3, "Cursor IDE 已完成最新回复"},
    {"cursor after response", map_cursor_payload, R"({"hook_event_name":"afterAgentResponse"})",
     true, C, K3, "Cursor IDE 已完成最新回复"},
    {"cursor pre tool", map_cursor_payload, R"({"hook_event_name":"preToolUse"})", true, W, K0,
     "Cursor IDE 正在工作"},
    {"cursor thought", map_cursor_payload, R"({"hook_event_name":"afterAgentThought"})", true, W,
     K0, "Cursor IDE 正在工作"},
    {"cursor submit", map_cursor_payload, R"({"hook_event_name":"beforeSubmitPrompt"})", true, W,
     K0, "Cursor IDE 正在工作"},
    {"cursor mcp", map_cursor_payload, R"({"hook_event_name":"beforeMCPExecution"})", true, W, K0,
     "Cursor IDE 正在工作"},
    {"cursor shell", map_cursor_payload, R"({"hook_event_name":"beforeShellExecution"})", true, W,
     K0, "Cursor IDE 正在工作"},
    {"cursor after shell", map_cursor_payload, R"({"hook_event_name":"afterShellExecution"})",
     false},
    {"cursor after mcp", map_cursor_payload, R"({"hook_event_name":"afterMCPExecution"})", false},
    {"cursor post tool", map_cursor_payload, R"({"hook_event_name":"postToolUse"})", false},
    {"cursor claude's Stop", map_cursor_payload, R"({"hook_event_name":"Stop"})", false},

    // Codex hooks and the notify form.
    {"codex stop", map_codex_payload, R"({"hook_event_name":"Stop","turn_id":"7"})", true, C, K3,
     "Codex 已完成最新回复"},
    {"codex prompt", map_codex_payload, R"({"hook_event_name":"UserPromptSubmit"})", true, W, K0,
     "Codex 正在思考"},
    {"codex pre tool", map_codex_payload,
     R"({"session_id":"s","hook_event_name":"PreToolUse","model":"m","tool_name":"apply_patch"})",
     true, W, K1, "Codex 正在工作"},
    {"codex post tool", map_codex_payload, R"({"hook_event_name":"PostToolUse"})", true, W, K1,
     "Codex 正在工作"},
    {"codex pre compact", map_codex_payload, R"({"hook_event_name":"PreCompact"})", true, W, K1,
     "Codex 正在工作"},
    {"codex post compact", map_codex_payload, R"({"hook_event_name":"PostCompact"})", true, W, K1,
     "Codex 正在工作"},
    {"codex subagent start", map_codex_payload, R"({"hook_event_name":"SubagentStart"})", true, W,
     K1, "Codex 正在工作"},
    {"codex subagent stop", map_codex_payload, R"({"hook_event_name":"SubagentStop"})", true, W, K1,
     "Codex 正在工作"},
    {"codex permission", map_codex_payload, R"({"hook_event_name":"PermissionRequest"})", true, Wt,
     K2, "Codex 需要授权"},
    {"codex notify", map_codex_payload,
     R"({"type":"agent-turn-complete","thread-id":"b5f6c1c2-1111-2222-3333-444455556666","turn-id":"12345","cwd":"/home/u/project","client":"codex-tui","input-messages":["Rename foo to bar"],"last-assistant-message":"Rename complete."})",
     true, C, K3, "Codex 已完成最新回复"},
    {"codex unknown name, notify type", map_codex_payload,
     R"({"hook_event_name":"SessionStart","type":"agent-turn-complete"})", true, C, K3,
     "Codex 已完成最新回复"},
    {"codex numeric name, notify type", map_codex_payload,
     R"({"hook_event_name":5,"type":"agent-turn-complete"})", true, C, K3, "Codex 已完成最新回复"},
    {"codex name wins over type", map_codex_payload,
     R"({"hook_event_name":"PreToolUse","type":"agent-turn-complete"})", true, W, K1,
     "Codex 正在工作"},
    {"codex session start", map_codex_payload, R"({"hook_event_name":"SessionStart"})", false},
    {"codex other type", map_codex_payload, R"({"type":"agent-turn-complete "})", false},
    {"codex array", map_codex_payload, R"([{"type":"agent-turn-complete"}])", false},
};

TEST(HookMappers, EachAgentTable) {
  for (const MapperCase& c : kCases) {
    // All rows share the same checks, so the name is what tells which row failed.
    SCOPED_TRACE(c.name);
    auto update = c.mapper(Json::parse(c.payload));
    // This has to be an ASSERT: the checks below read through the optional, which is undefined
    // when it is empty. It also ends the test at the first wrong row, and later rows are then not
    // tried.
    ASSERT_EQ(update.has_value(), c.yields);
    if (!c.yields) continue;
    EXPECT_EQ(update->state, c.state);
    EXPECT_EQ(update->kind, c.kind);
    EXPECT_EQ(update->message, c.message);
  }
}

// The function takes the value itself, not the object around it: "idle" is read, {"state":"idle"}
// is not. The six names match in lower case with no spaces, and a number is not taken as an index,
// so 0 does not become Idle.
TEST(HookMappers, ParseAgentStateValue) {
  struct Case {
    const char* json;
    std::optional<AgentState> expected;
  };
  const Case cases[] = {
      {R"("idle")", AgentState::Idle},
      {R"("working")", AgentState::Working},
      {R"("waiting")", AgentState::Waiting},
      {R"("completed")", AgentState::Completed},
      {R"("error")", AgentState::Error},
      {R"("offline")", AgentState::Offline},
      {R"("Idle")", std::nullopt},
      {R"("idle ")", std::nullopt},
      {R"(0)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["idle"])", std::nullopt},
      {R"({"state":"idle"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Compares whole optionals, so an empty result and Idle stay apart and no check for a value is
    // needed first.
    EXPECT_EQ(parse_agent_state_value(Json::parse(c.json)), c.expected);
  }
}

}  // namespace
}  // namespace pellora
