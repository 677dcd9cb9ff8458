#pragma once
// What one agent hook means for the light. Pure functions: no state, no locks, no I/O.

#include <optional>

#include "pellora/core/agent.hpp"
#include "pellora/core/json.hpp"

namespace pellora {

// Each reads only the top-level `hook_event_name` (and, for Codex, the notify form's `type`);
// a payload that is not an object, or names no known event, yields nothing.
std::optional<StateUpdate> map_claude_payload(const Json& payload);
std::optional<StateUpdate> map_codex_payload(const Json& payload);
std::optional<StateUpdate> map_cursor_payload(const Json& payload);

// Only a JSON string that is exactly one of the six state names.
std::optional<AgentState> parse_agent_state_value(const Json& value);

}  // namespace pellora
