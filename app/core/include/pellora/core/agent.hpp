#pragma once
// The two closed vocabularies of the system (agents and states), their texts, and the one record
// through which every producer hands a state change to the runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

enum class AgentId : std::uint8_t { ClaudeCode = 0, Codex = 1, CursorIde = 2 };
enum class AgentState : std::uint8_t {
  Idle = 0,
  Working = 1,
  Waiting = 2,
  Completed = 3,
  Error = 4,
  Offline = 5,
};

inline constexpr AgentId kAllAgents[] = {AgentId::ClaudeCode, AgentId::Codex, AgentId::CursorIde};
inline constexpr AgentState kAllStates[] = {AgentState::Idle,    AgentState::Working,
                                            AgentState::Waiting, AgentState::Completed,
                                            AgentState::Error,   AgentState::Offline};

std::string_view wire_string(AgentId agent);      // "claude-code", "codex", "cursor-ide"
std::string_view display_name(AgentId agent);     // "Claude Code", "Codex", "Cursor IDE"
std::string_view wire_string(AgentState state);   // "idle", "working", ...
std::string_view status_label(AgentState state);  // "空闲", "正在工作", ...

// Exact wire strings only (case matters).
std::optional<AgentId> parse_agent_id(std::string_view text);
std::optional<AgentState> parse_agent_state(std::string_view text);

// "{display name} {status label}".
std::string default_message(AgentId agent, AgentState state);

// Where a change comes from; only the Codex guard looks at it.
enum class UpdateKind : std::uint8_t {
  Activity = 0,          // prompt, plain activity, or a state set by hand
  CodexTool = 1,         // Codex tool use, compaction, sub-agent
  WaitingForUser = 2,    // the agent waits for the user
  TurnFinished = 3,      // a hook reports the turn as finished
  SessionTaskStart = 4,  // Codex session log: task started
  SessionTurnEnd = 5,    // Codex session log: end of a turn, or an error
};

struct StateUpdate {
  std::string message;
  AgentState state = AgentState::Idle;
  UpdateKind kind = UpdateKind::Activity;
};

// True when the Codex guard refuses `update`: Codex active and completed, and a working update
// that does not come from a new prompt, a manual change or a session-log task start.
bool codex_guard_blocks(AgentId active, AgentState current, const StateUpdate& update);

}  // namespace pellora
