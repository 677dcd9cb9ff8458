// pellora-hook: forwards one agent hook event to the Pellora Light app on the loopback interface.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain.hpp"
#include "cursor.hpp"
#include "http_post.hpp"
#include "text.hpp"

namespace {

using namespace pellora::hook;

constexpr std::string_view kUsage =
    "usage: pellora-hook <cursor|codex|codex-notify|claude-code> [payload] [--chain command "
    "args...]";
constexpr std::string_view kDefaultBase = "http://127.0.0.1:3218";
constexpr auto kRequestDeadline = std::chrono::milliseconds(900);

struct Agent {
  std::string_view word;
  const char* url_variable;
  std::string_view route;
};

constexpr Agent kAgents[] = {
    {"claude-code", "CLAUDE_TRAFFIC_LIGHT_URL", "/hooks/claude-code"},
    {"codex", "CODEX_TRAFFIC_LIGHT_URL", "/hooks/codex"},
    {"codex-notify", "CODEX_TRAFFIC_LIGHT_URL", "/hooks/codex"},
    {"cursor", "CURSOR_TRAFFIC_LIGHT_URL", "/hooks/cursor-ide"},
};

// Best effort: a reader that went away must not change what the forwarder does next.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail(std::string_view message) {
  std::string line = "pellora-hook failed: ";
  line.append(message);
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
  std::exit(1);
}

std::string read_standard_input() {
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      fail(std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")");
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) fail("stream did not contain valid UTF-8");
  return text;
}

// The last argument that opens a JSON object; Codex appends its notify payload after everything
// else, and Claude Code passes none (the payload then comes on standard input).
std::string choose_payload(const std::vector<std::string>& rest) {
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    const std::string_view start = trim_start(*it);
    if (!start.empty() && start.front() == '{') return std::string(trim(*it));
  }
  return std::string(trim(read_standard_input()));
}

std::vector<std::string> chained_words(const std::vector<std::string>& rest,
                                       const std::string& payload) {
  std::vector<std::string> words;
  auto it = rest.begin();
  while (it != rest.end() && *it != "--chain") ++it;
  if (it == rest.end()) return words;
  for (++it; it != rest.end(); ++it)
    if (*it != payload) words.push_back(*it);
  return words;
}

std::string target_url(const Agent& agent) {
  if (const char* value = std::getenv(agent.url_variable); value && is_valid_utf8(value))
    return value;
  return std::string(kDefaultBase) + std::string(agent.route);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed stdout or socket must show up as a failed write, never end the process.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous);
  const bool sigpipe_was_default = previous.sa_handler == SIG_DFL;

  if (argc < 2) fail(kUsage);
  const std::string agent_word = to_utf8_lossy(argv[1]);
  std::vector<std::string> rest;
  rest.reserve(static_cast<std::size_t>(argc - 2));
  for (int i = 2; i < argc; ++i) rest.push_back(to_utf8_lossy(argv[i]));

  const std::string payload = choose_payload(rest);

  const Agent* agent = nullptr;
  for (const auto& candidate : kAgents)
    if (candidate.word == agent_word) agent = &candidate;
  if (!agent) fail(kUsage);

  const std::string url = target_url(*agent);

  std::string body;
  if (agent->word == "cursor") {
    CursorForward forward = cursor_forward(payload);
    write_all(STDOUT_FILENO, forward.reply_line);
    body = std::move(forward.body);
  } else {
    body = payload.empty() ? "{}" : payload;
  }

  const PostOutcome outcome = post_json(url, std::move(body), kRequestDeadline);
  // The app hears of the finished turn before the old notify runs: a slow one (a sound, a chat
  // message) would otherwise land its "completed" in the middle of the user's next turn.
  if (agent->word == "codex-notify")
    run_chained_command(chained_words(rest, payload), payload, sigpipe_was_default);

  if (const auto* error = std::get_if<std::string>(&outcome)) fail(*error);
  const unsigned status = std::get<unsigned>(outcome);
  if (status < 200 || status > 299) fail("HTTP " + std::to_string(status));
  return 0;
}
