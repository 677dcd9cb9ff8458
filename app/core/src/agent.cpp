/*
 * Maps agents and states to their texts and back, joins those texts into the default message, and
 * decides which working updates are refused once Codex has completed. Two tables indexed by
 * enumerator number hold the texts; parsing compares against the same tables through wire_string,
 * so the two directions cannot disagree.
 */
#include "pellora/core/agent.hpp"

#include <array>

namespace pellora {
namespace {

struct AgentText {
  std::string_view wire;
  std::string_view display;
};
// Rows follow the numbers of AgentId: Codex is 1 and takes the second row. A new agent needs a row
// here and an entry in kAllAgents, or parsing never finds it.
constexpr std::array<AgentText, 3> kAgentTexts{{
    {"claude-code", "Claude Code"},
    {"codex", "Codex"},
    {"cursor-ide", "Cursor IDE"},
}};

struct StateText {
  std::string_view wire;
  std::string_view label;
};
constexpr std::array<StateText, 6> kStateTexts{{
    {"idle", "空闲"},
    {"working", "正在工作"},
    {"waiting", "正在等待"},
    {"completed", "已完成最新回复"},
    {"error", "报告错误"},
    {"offline", "离线"},
}};

}  // namespace

std::string_view wire_string(AgentId agent) {
  return kAgentTexts.at(static_cast<int>(agent)).wire;
}
std::string_view display_name(AgentId agent) {
  return kAgentTexts.at(static_cast<int>(agent)).display;
}
std::string_view wire_string(AgentState state) {
  return kStateTexts.at(static_cast<int>(state)).wire;
}
std::string_view status_label(AgentState state) {
  return kStateTexts.at(static_cast<int>(state)).label;
}

std::optional<AgentId> parse_agent_id(std::string_view text) {
  for (AgentId agent : kAllAgents) {
    if (wire_string(agent) == text) return agent;
  }
  return std::nullopt;
}

std::optional<AgentState> parse_agent_state(std::string_view text) {
  for (AgentState state : kAllStates) {
    if (wire_string(state) == text) return state;
  }
  return std::nullopt;
}

std::string default_message(AgentId agent, AgentState state) {
  std::string message(display_name(agent));
  message += ' ';
  message += status_label(state);
  return message;
}

bool codex_guard_blocks(AgentId active, AgentState current, const StateUpdate& update) {
  if (active != AgentId::Codex || current != AgentState::Completed) return false;
  if (update.state != AgentState::Working) return false;
  // Only working updates get this far; a late CodexTool one is refused so that "completed" stays,
  // while SessionTaskStart passes.
  switch (update.kind) {
    case UpdateKind::CodexTool:
    case UpdateKind::WaitingForUser:
    case UpdateKind::TurnFinished:
    case UpdateKind::SessionTurnEnd:
      return true;
    case UpdateKind::Activity:
    case UpdateKind::SessionTaskStart:
      return false;
  }
  return false;
}

}  // namespace pellora
