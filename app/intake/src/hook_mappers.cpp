/*
 * Turns a hook payload into a state update by looking its event name up in a constant table for
 * that agent. The three mappers share lookup(), which reads the name through string_member() and
 * builds the result with to_update(). Codex has a second step for payloads that match no row. A
 * null result means the payload names nothing the tables know.
 */
#include "pellora/intake/hook_mappers.hpp"

#include <string_view>

namespace pellora {
namespace {

struct HookRow {
  std::string_view event;
  AgentState state;
  UpdateKind kind;
  std::string_view message;
};

constexpr HookRow kClaudeRows[] = {
    {"Stop", AgentState::Completed, UpdateKind::TurnFinished, "Claude Code 已完成最新回复"},
    {"Notification", AgentState::Waiting, UpdateKind::WaitingForUser, "Claude Code 正在等待"},
    {"PermissionRequest", AgentState::Waiting, UpdateKind::WaitingForUser, "Claude Code 正在等待"},
    {"PreToolUse", AgentState::Working, UpdateKind::Activity, "Claude Code 正在工作"},
    {"PostToolUse", AgentState::Working, UpdateKind::Activity, "Claude Code 正在工作"},
    {"UserPromptSubmit", AgentState::Working, UpdateKind::Activity, "Claude Code 正在工作"},
};

// Names must match in case too: "preToolUse" gives Working here, while "PreToolUse" is found only
// in the Claude and Codex tables.
constexpr HookRow kCursorRows[] = {
    {"stop", AgentState::Completed, UpdateKind::TurnFinished, "Cursor IDE 已完成最新回复"},
    {"afterAgentResponse", AgentState::Completed, UpdateKind::TurnFinished,
     "Cursor IDE 已完成最新回复"},
    {"preToolUse", AgentState::Working, UpdateKind::Activity, "Cursor IDE 正在工作"},
    {"afterAgentThought", AgentState::Working, UpdateKind::Activity, "Cursor IDE 正在工作"},
    {"beforeSubmitPrompt", AgentState::Working, UpdateKind::Activity, "Cursor IDE 正在工作"},
    {"beforeMCPExecution", AgentState::Working, UpdateKind::Activity, "Cursor IDE 正在工作"},
    {"beforeShellExecution", AgentState::Working, UpdateKind::Activity, "Cursor IDE 正在工作"},
};

// Kept apart from the table because map_codex_payload also returns it for the notify form, so both
// ways of ending a turn give the same update.
constexpr HookRow kCodexStop = {"Stop", AgentState::Completed, UpdateKind::TurnFinished,
                                "Codex 已完成最新回复"};
constexpr HookRow kCodexRows[] = {
    kCodexStop,
    {"UserPromptSubmit", AgentState::Working, UpdateKind::Activity, "Codex 正在思考"},
    {"PreToolUse", AgentState::Working, UpdateKind::CodexTool, "Codex 正在工作"},
    {"PostToolUse", AgentState::Working, UpdateKind::CodexTool, "Codex 正在工作"},
    {"PreCompact", AgentState::Working, UpdateKind::CodexTool, "Codex 正在工作"},
    {"PostCompact", AgentState::Working, UpdateKind::CodexTool, "Codex 正在工作"},
    {"SubagentStart", AgentState::Working, UpdateKind::CodexTool, "Codex 正在工作"},
    {"SubagentStop", AgentState::Working, UpdateKind::CodexTool, "Codex 正在工作"},
    {"PermissionRequest", AgentState::Waiting, UpdateKind::WaitingForUser, "Codex 需要授权"},
};

// The pointer refers to the string inside payload, so it is valid only while payload lives
// unchanged. A missing key and a value of another type both give null.
const std::string* string_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

StateUpdate to_update(const HookRow& row) {
  return StateUpdate{std::string(row.message), row.state, row.kind};
}

template <std::size_t N>
std::optional<StateUpdate> lookup(const HookRow (&rows)[N], const Json& payload) {
  const std::string* event = string_member(payload, "hook_event_name");
  if (event == nullptr) return std::nullopt;
  for (const HookRow& row : rows) {
    if (row.event == *event) return to_update(row);
  }
  return std::nullopt;
}

}  // namespace

std::optional<StateUpdate> map_claude_payload(const Json& payload) {
  return lookup(kClaudeRows, payload);
}

std::optional<StateUpdate> map_cursor_payload(const Json& payload) {
  return lookup(kCursorRows, payload);
}

std::optional<StateUpdate> map_codex_payload(const Json& payload) {
  // The event name is tried first, but an unknown one does not end the search:
  // {"hook_event_name":"Other","type":"agent-turn-complete"} still gives Completed.
  if (auto update = lookup(kCodexRows, payload)) return update;
  // The notify command's payload carries no event name, only its type.
  const std::string* type = string_member(payload, "type");
  if (type != nullptr && *type == "agent-turn-complete") return to_update(kCodexStop);
  return std::nullopt;
}

std::optional<AgentState> parse_agent_state_value(const Json& value) {
  // get_ref below needs a value that really holds a string, so numbers, null and objects are
  // turned away first.
  if (!value.is_string()) return std::nullopt;
  return parse_agent_state(value.get_ref<const std::string&>());
}

}  // namespace pellora
