/*
 * Checks the default texts, the wire strings and the guard that keeps a finished Codex turn from
 * being shown as working again. The first and last tests run tables of cases through one call
 * each, while the wire strings are converted there and back over the lists of agents and states.
 */
#include <gtest/gtest.h>

#include "pellora/core.hpp"

namespace pellora {
namespace {

// A sample of pairs, in which each listed state appears once and each listed agent twice.
TEST(DefaultMessage, EveryAgentAndStateHasItsText) {
  struct Case {
    AgentId agent;
    AgentState state;
    const char* expected;
  };
  static constexpr Case kCases[] = {
      {AgentId::ClaudeCode, AgentState::Idle, "Claude Code 空闲"},
      {AgentId::ClaudeCode, AgentState::Working, "Claude Code 正在工作"},
      {AgentId::Codex, AgentState::Completed, "Codex 已完成最新回复"},
      {AgentId::Codex, AgentState::Waiting, "Codex 正在等待"},
      {AgentId::CursorIde, AgentState::Error, "Cursor IDE 报告错误"},
      {AgentId::CursorIde, AgentState::Offline, "Cursor IDE 离线"},
  };
  for (const auto& c : kCases) EXPECT_EQ(default_message(c.agent, c.state), c.expected);
}

TEST(WireStrings, RoundTripAndAreCaseSensitive) {
  for (AgentId agent : kAllAgents) EXPECT_EQ(parse_agent_id(wire_string(agent)), agent);
  for (AgentState state : kAllStates) EXPECT_EQ(parse_agent_state(wire_string(state)), state);
  EXPECT_FALSE(parse_agent_id("Codex"));
  EXPECT_FALSE(parse_agent_state("Idle"));
  // The round trip would still pass if writer and parser changed together, so one literal spelling
  // is pinned here.
  EXPECT_EQ(wire_string(AgentId::CursorIde), "cursor-ide");
}

// The first six rows hold agent, current and next state fixed and vary the update kind alone. The
// later rows each change one of the fixed values and expect the same kinds of update to pass.
TEST(CodexGuard, OnlyPromptsManualChangesAndTaskStartsLeaveCompleted) {
  struct Case {
    AgentId active;
    AgentState current;
    AgentState next;
    UpdateKind kind;
    bool blocked;
  };
  static constexpr Case kCases[] = {
      {AgentId::Codex, AgentState::Completed, AgentState::Working, UpdateKind::CodexTool, true},
      {AgentId::Codex, AgentState::Completed, AgentState::Working, UpdateKind::WaitingForUser,
       true},
      {AgentId::Codex, AgentState::Completed, AgentState::Working, UpdateKind::TurnFinished, true},
      {AgentId::Codex, AgentState::Completed, AgentState::Working, UpdateKind::SessionTurnEnd,
       true},
      {AgentId::Codex, AgentState::Completed, AgentState::Working, UpdateKind::Activity, false},
      {AgentId::Codex, AgentState::Completed, AgentState::Working, UpdateKind::SessionTaskStart,
       false},
      // Only working updates are concerned.
      {AgentId::Codex, AgentState::Completed, AgentState::Waiting, UpdateKind::WaitingForUser,
       false},
      {AgentId::Codex, AgentState::Completed, AgentState::Error, UpdateKind::SessionTurnEnd, false},
      // Other agents and other current states pass.
      {AgentId::ClaudeCode, AgentState::Completed, AgentState::Working, UpdateKind::CodexTool,
       false},
      {AgentId::Codex, AgentState::Idle, AgentState::Working, UpdateKind::CodexTool, false},
  };
  for (const auto& c : kCases) {
    StateUpdate update{"x", c.next, c.kind};
    // A failing row has no name, so the message prints the kind as its enum number, next to the
    // state asked for.
    EXPECT_EQ(codex_guard_blocks(c.active, c.current, update), c.blocked)
        << static_cast<int>(c.kind) << " " << wire_string(c.next);
  }
}

}  // namespace
}  // namespace pellora
