// pellora-hook as the agents run it: the real binary as a child process, posting to a real HTTP
// server on a loopback port that the URL variables point at.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

#include "local_server.hpp"
#include "run_program.hpp"

namespace {

using pellora::testing::LocalServer;
using pellora::testing::run_program;
using pellora::testing::RunOptions;
using pellora::testing::RunResult;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Path of the binary under test. run_hook starts it, and the resource folder test compares its
// bytes with the bundled copy.
const std::string kHook = PELLORA_HOOK_PATH;
// Tests compare this with the whole of standard error, so wording, spacing and the final newline
// must match what the binary prints.
const std::string kUsageLine =
    "pellora-hook failed: usage: pellora-hook <cursor|codex|codex-notify|claude-code> [payload] "
    "[--chain command args...]\n";

// Starts with a brace and has no white space at either end, so the same constant serves as input
// and as expected body: trimming leaves it as it is.
const std::string kClaudePayload =
    R"({"session_id":"abc123","transcript_path":"/home/u/.claude/projects/p/00893aaf.jsonl",)"
    R"("cwd":"/home/u/p","permission_mode":"default","hook_event_name":"UserPromptSubmit",)"
    R"("prompt":"Write a function to calculate the factorial of a number"})";
// Also brace-first and unpadded. It has spaces inside its values, so the chain tests that expect
// it back as one argument would notice any word splitting.
const std::string kCodexNotify =
    R"({"type":"agent-turn-complete","thread-id":"b5f6c1c2-1111-2222-3333-444455556666",)"
    R"("turn-id":"12345","cwd":"/home/u/project","client":"codex-tui",)"
    R"("input-messages":["Rename foo to bar"],"last-assistant-message":"Rename complete."})";

// Every agent's variable points at the server under the agent's usual route.
std::vector<std::string> env_for(const LocalServer& server) {
  // PATH has to stay the first entry: the test that looks a chained program up on the path
  // replaces env[0].
  return {"PATH=/usr/bin:/bin", "CLAUDE_TRAFFIC_LIGHT_URL=" + server.url("/hooks/claude-code"),
          "CODEX_TRAFFIC_LIGHT_URL=" + server.url("/hooks/codex"),
          "CURSOR_TRAFFIC_LIGHT_URL=" + server.url("/hooks/cursor-ide")};
}

// Gathers the options for one run of the binary. Set report_unread_stdin when the test needs to
// know how much of standard input was left behind; it then checks unread_stdin in the result.
RunResult run_hook(std::vector<std::string> args, std::vector<std::string> env,
                   std::string stdin_text = "", bool report_unread_stdin = false) {
  RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.stdin_text = std::move(stdin_text);
  options.report_unread_stdin = report_unread_stdin;
  return run_program(kHook, options);
}

// A file that cannot be opened comes back as an empty string, not as an error, so callers check
// that it exists first. Binary mode and a stream copy keep NUL bytes, which split_nul depends on.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Treats NUL as a terminator, not a separator: "a\0b\0" gives {"a", "b"} with no empty part after
// the last NUL, and "a\0\0" gives {"a", ""}. Text after the last NUL is dropped.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\0') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  return parts;
}

// A temporary folder with a chained program that records its arguments and a few facts about
// how it was started.
class ChainFolder {
 public:
  // mkdtemp replaces the XXXXXX in place, so the pattern is a mutable string, and after the call
  // it holds the real folder name.
  ChainFolder() {
    std::string pattern = (fs::temp_directory_path() / "pellora-hook-chain-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    script_ = dir_ / "old-notify";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement;
    // Linux refuses to execute a file that is still open for writing. The script leaves its
    // arguments NUL-terminated in "args" and its ignored-signal mask in "sigign". The echoed line
    // shows where its output goes, and status 3 would stand out if the forwarder passed it on.
    std::ofstream(script_) << "#!/bin/sh\n"
                              "printf '%s\\0' \"$@\" > \"$RECORD_DIR/args\"\n"
                              "grep '^SigIgn:' /proc/$$/status > \"$RECORD_DIR/sigign\"\n"
                              "echo chained-output\n"
                              "exit 3\n";
    // A newly written file has no execute permission, and without it the script could not be
    // started as a program.
    fs::permissions(script_, fs::perms::owner_all);
  }
  // Removes the recordings and whatever else a test put in the folder, such as the fifo and the
  // second script.
  ~ChainFolder() { fs::remove_all(dir_); }

  std::string script() const { return script_.string(); }
  std::string dir() const { return dir_.string(); }
  // The shell creates "args" when it sets up the redirection, before printf writes to it. The file
  // therefore proves that the script started; its content is complete once the run has ended.
  bool ran() const { return fs::exists(dir_ / "args"); }
  // Gives an empty list when the script has not run, so tests assert ran() first to get a clearer
  // failure.
  std::vector<std::string> args() const { return split_nul(read_file(dir_ / "args")); }
  // Returns the raw status line, label included; the caller cuts at the colon and reads the rest
  // as hexadecimal.
  std::string sigign() const { return read_file(dir_ / "sigign"); }

  // Works on a copy and appends, so the entries from env_for keep their places and PATH stays at
  // index 0. The script needs RECORD_DIR to know where to write.
  std::vector<std::string> env_with(std::vector<std::string> env) const {
    env.push_back("RECORD_DIR=" + dir());
    return env;
  }

 private:
  fs::path dir_;
  fs::path script_;
};

// The address keeps port 0, which asks the kernel to pick an unused port, and getsockname reads
// the choice back. The socket never listens and is closed before the return, so the number can
// stand for an app that is not running.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(Forwarder, BuildPutsACopyInTheResourceFolder) {
  // The struct keyword is needed because the function stat has the same name and would otherwise
  // hide the type.
  struct stat st {};
  // Has to come before the content check: a missing copy would read as an empty string and give a
  // confusing mismatch.
  ASSERT_EQ(::stat(PELLORA_HOOK_RESOURCE_COPY, &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(read_file(PELLORA_HOOK_RESOURCE_COPY), read_file(kHook));
}

TEST(Forwarder, NoArgumentsIsAUsageFailureAndLeavesStandardInputAlone) {
  LocalServer server;
  const auto r = run_hook({}, env_for(server), kClaudePayload, /*report_unread_stdin=*/true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kUsageLine);
  EXPECT_EQ(r.out, "");
  // The payload is still there in full, so the missing agent word is noticed before standard input
  // is read.
  EXPECT_EQ(r.unread_stdin, kClaudePayload);
  EXPECT_TRUE(server.requests().empty());
}

TEST(Forwarder, UnknownAgentWordIsAUsageFailureAfterThePayloadIsChosen) {
  LocalServer server;
  // With a payload argument, standard input is never touched.
  auto r = run_hook({"claude", kClaudePayload}, env_for(server), "left alone", true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kUsageLine);
  EXPECT_EQ(r.unread_stdin, "left alone");
  // Without one, standard input is read whole before the word is judged.
  r = run_hook({"claude"}, env_for(server), kClaudePayload, true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kUsageLine);
  EXPECT_EQ(r.unread_stdin, "");
  // Agent words are compared exactly.
  for (const char* word : {"Claude-Code", "cursor-ide", "codex ", ""}) {
    // The words differ from real ones by case, by a trailing space or by being the route name
    // instead of the agent word, and one is empty. The "{}" argument settles the payload, so the
    // word is the one thing wrong.
    r = run_hook({word, "{}"}, env_for(server));
    EXPECT_EQ(r.exit_code, 1) << word;
    EXPECT_EQ(r.err, kUsageLine) << word;
  }
  EXPECT_TRUE(server.requests().empty());
}

// One run of the forwarder: what goes in through arguments and standard input, and the route and
// exact body that must reach the server. The name appears in failure messages.
struct PayloadCase {
  const char* name;
  std::vector<std::string> args;
  std::string stdin_text;
  std::string target;
  std::string body;
};

// The rule the table pins down: among the words after the agent, the last one that starts with a
// brace once trimmed is the payload. If none does, trimmed standard input is used, and if that is
// blank, "{}". The text is not checked as JSON, so "{not json" goes out as it is.
TEST(Forwarder, ChoosesThePayloadAndPostsItUnchanged) {
  // Two rows worth tracing: {"first":1} followed by {"second":2} posts the second, while {"a":1}
  // followed by a blank word still posts {"a":1}, because the blank has no brace. In the invalid
  // UTF-8 row, the byte FF and the cut-short pair E2 82 each turn into one replacement character,
  // so two stand between "a" and "z".
  const std::vector<PayloadCase> cases = {
      {"claude payload on stdin",
       {"claude-code"},
       kClaudePayload,
       "/hooks/claude-code",
       kClaudePayload},
      {"stdin trimmed",
       {"claude-code"},
       " \n\t" + kClaudePayload + "\r\n\v\f",
       "/hooks/claude-code",
       kClaudePayload},
      {"empty stdin", {"claude-code"}, "", "/hooks/claude-code", "{}"},
      {"white stdin", {"claude-code"}, " \n\xE3\x80\x80\t", "/hooks/claude-code", "{}"},
      {"plain word, payload on stdin",
       {"codex", "hello"},
       kCodexNotify,
       "/hooks/codex",
       kCodexNotify},
      {"argument padded with white space",
       {"codex", " " + kCodexNotify + "\n"},
       "ignored",
       "/hooks/codex",
       kCodexNotify},
      {"unicode white space trimmed",
       {"codex", "\xE3\x80\x80\xC2\xA0\xE2\x80\xA8{\"a\":1}\xC2\x85\xE2\x80\x83"},
       "",
       "/hooks/codex",
       "{\"a\":1}"},
      {"later object wins",
       {"codex", "{\"first\":1}", "{\"second\":2}"},
       "",
       "/hooks/codex",
       "{\"second\":2}"},
      {"white-only argument does not qualify",
       {"codex", "{\"a\":1}", " \t "},
       "",
       "/hooks/codex",
       "{\"a\":1}"},
      {"brace not first",
       {"codex", "x{\"a\":1}"},
       "{\"stdin\":true}",
       "/hooks/codex",
       "{\"stdin\":true}"},
      {"not parsed as JSON", {"claude-code", "{not json"}, "", "/hooks/claude-code", "{not json"},
      {"invalid UTF-8 argument replaced",
       {"codex", "{\"k\":\"a\xFF\xE2\x82z\"}"},
       "",
       "/hooks/codex",
       "{\"k\":\"a\xEF\xBF\xBD\xEF\xBF\xBDz\"}"},
      {"codex-notify without --chain",
       {"codex-notify", kCodexNotify},
       "",
       "/hooks/codex",
       kCodexNotify},
      {"words after --chain searched too",
       {"codex", "--chain", "x", "{\"late\":1}"},
       "",
       "/hooks/codex",
       "{\"late\":1}"},
  };
  for (const auto& c : cases) {
    // A new server for each case starts with an empty request list, so a size of 1 means that this
    // run posted exactly once.
    LocalServer server;
    const auto r = run_hook(c.args, env_for(server), c.stdin_text);
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    const auto requests = server.requests();
    // Has to be an ASSERT: the lines below index element 0, which does not exist if nothing
    // arrived.
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, "POST") << c.name;
    EXPECT_EQ(requests[0].target, c.target) << c.name;
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json") << c.name;
    EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(requests[0].body, c.body) << c.name;
  }
}

TEST(Forwarder, LargePayloadIsPostedWhole) {
  LocalServer server;
  // The filler is 3 << 20 = 3,145,728 bytes, far more than a Linux pipe holds by default, so the
  // forwarder has to keep reading until end of input. It goes through standard input because Linux
  // limits a single argument to a much smaller size.
  const std::string payload =
      R"({"hook_event_name":"PostToolUse","tool_response":")" + std::string(3 << 20, 'x') + "\"}";
  const auto r = run_hook({"claude-code"}, env_for(server), payload);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, payload);
}

// A parser that gave up on the nesting would answer "{}" and post "{}", as the invalid JSON case
// further down does. The "allow" reply and the kept event name show that the whole text was
// parsed, and "x" is then dropped like other unlisted fields.
TEST(Forwarder, DeeplyNestedCursorPayloadKeepsItsTopLevelFields) {
  for (std::size_t depth : {std::size_t{1000}, pellora::testing::kDeepNesting}) {
    LocalServer server;
    const std::string payload = R"({"hook_event_name":"beforeReadFile","x":)" +
                                std::string(depth, '[') + std::string(depth, ']') + "}";
    const auto r = run_hook({"cursor"}, env_for(server), payload);
    EXPECT_EQ(r.exit_code, 0) << depth << ": " << r.err;
    EXPECT_EQ(r.out, "{\"permission\":\"allow\"}\n") << depth;
    ASSERT_EQ(server.requests().size(), 1u) << depth;
    EXPECT_EQ(server.requests()[0].body, R"({"hook_event_name":"beforeReadFile"})") << depth;
  }
}

TEST(Forwarder, StandardInputThatIsNotUtf8Fails) {
  // In order: a byte that cannot occur in UTF-8, an encoded surrogate, an overlong form, a value
  // above U+10FFFF and a sequence cut off by the end of input. Arguments with bad bytes are
  // repaired, but bad standard input ends the run before anything is posted.
  for (const std::string input :
       {"{\"a\":\"\xFF\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xC0\xAF\"}",
        "{\"a\":\"\xF4\x90\x80\x80\"}", "{\"a\":\"\xE2\x82"}) {
    LocalServer server;
    const auto r = run_hook({"claude-code"}, env_for(server), input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "pellora-hook failed: stream did not contain valid UTF-8\n");
    EXPECT_TRUE(server.requests().empty());
  }
}

// The reply is what the agent reads on standard output; the body is the reduced JSON that goes to
// the app.
struct CursorCase {
  const char* name;
  std::string payload;
  std::string reply;
  std::string body;
};

// Of the payload, just cursor_version, hook_event_name, status and tool_name are forwarded, and
// each only when its value is a string. The expected body lists them in alphabetical order
// whatever the input order. The reply depends on the exact event name: three "before" events get a
// permission, beforeSubmitPrompt gets "continue", and the other rows get "{}". Input that is not a
// valid JSON object still succeeds, with "{}" as both reply and body.
TEST(Forwarder, CursorGetsItsReplyAndOnlyFourPlainFieldsAreSent) {
  const std::vector<CursorCase> cases = {
      {"full payload",
       R"({"conversation_id":"c1","generation_id":"g1","model":"m","hook_event_name":"stop",)"
       R"("status":"completed","tool_name":"Shell","cursor_version":"1.7.2",)"
       R"("workspace_roots":["/home/u/p"],"user_email":"u@example.org","prompt":"secret"})",
       "{}\n",
       R"({"cursor_version":"1.7.2","hook_event_name":"stop","status":"completed","tool_name":"Shell"})"},
      {"shell", R"({"hook_event_name":"beforeShellExecution","command":"rm -rf /","cwd":"/"})",
       "{\"permission\":\"allow\"}\n", R"({"hook_event_name":"beforeShellExecution"})"},
      {"mcp", R"({"hook_event_name":"beforeMCPExecution","tool_name":"fetch","tool_input":{}})",
       "{\"permission\":\"allow\"}\n",
       R"({"hook_event_name":"beforeMCPExecution","tool_name":"fetch"})"},
      {"read file, numeric tool name", R"({"hook_event_name":"beforeReadFile","tool_name":7})",
       "{\"permission\":\"allow\"}\n", R"({"hook_event_name":"beforeReadFile"})"},
      {"submit prompt", R"({"hook_event_name":"beforeSubmitPrompt","prompt":"hi"})",
       "{\"continue\":true}\n", R"({"hook_event_name":"beforeSubmitPrompt"})"},
      {"wrong case", R"({"hook_event_name":"beforesubmitprompt"})", "{}\n",
       R"({"hook_event_name":"beforesubmitprompt"})"},
      {"non-string values dropped",
       R"({"hook_event_name":null,"status":true,"tool_name":["a"],"cursor_version":{"v":1}})",
       "{}\n", "{}"},
      {"escapes and non-ASCII kept", R"({"status":"done \"q\" \\ \n 中"})", "{}\n",
       R"({"status":"done \"q\" \\ \n 中"})"},
      {"array", R"([{"hook_event_name":"beforeReadFile"}])", "{}\n", "{}"},
      {"invalid JSON", R"({"hook_event_name":"beforeReadFile")", "{}\n", "{}"},
      {"trailing characters", R"({"hook_event_name":"beforeReadFile"} x)", "{}\n", "{}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"hook_event_name\":\"beforeReadFile\"}", "{}\n", "{}"},
  };
  for (const auto& c : cases) {
    // Both ways in must give the same result. The array row gets there by another route as an
    // argument: it starts with a bracket, so it does not qualify as a payload, and the empty
    // standard input yields "{}".
    for (const bool as_argument : {true, false}) {
      LocalServer server;
      const auto r = as_argument ? run_hook({"cursor", c.payload}, env_for(server))
                                 : run_hook({"cursor"}, env_for(server), c.payload);
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, c.reply) << c.name;
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 1u) << c.name;
      EXPECT_EQ(requests[0].target, "/hooks/cursor-ide") << c.name;
      EXPECT_EQ(requests[0].body, c.body) << c.name;
    }
  }
  // Empty input counts as an empty object here too: the agent still gets a reply and the app still
  // gets a post.
  LocalServer server;
  const auto r = run_hook({"cursor"}, env_for(server), "");
  EXPECT_EQ(r.out, "{}\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "{}");
}

TEST(Forwarder, CursorReplyIsWrittenEvenWhenTheAppIsUnreachable) {
  const auto r =
      run_hook({"cursor", R"({"hook_event_name":"beforeShellExecution"})"},
               {"CURSOR_TRAFFIC_LIGHT_URL=http://127.0.0.1:" + std::to_string(free_port()) +
                "/hooks/cursor-ide"});
  EXPECT_EQ(r.exit_code, 1);
  // The agent waits for this answer, so a failed post may change the exit status but must not cost
  // the reply.
  EXPECT_EQ(r.out, "{\"permission\":\"allow\"}\n");
  // rfind with start position 0 can match at the beginning only, so this is a prefix test; the
  // rest of the message depends on the connection error.
  EXPECT_EQ(r.err.rfind("pellora-hook failed: ", 0), 0u) << r.err;
}

TEST(Forwarder, ClosedStandardOutputDoesNotStopTheCursorPost) {
  LocalServer server;
  RunOptions options;
  options.args = {"cursor", R"({"hook_event_name":"beforeReadFile"})"};
  options.env = env_for(server);
  options.close_stdout = true;
  const auto r = run_program(kHook, options);
  // Writing to a pipe that has no reader raises SIGPIPE, which by default kills the process. Zero
  // here means that no signal ended the run.
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"hook_event_name":"beforeReadFile"})");
}

TEST(Forwarder, CodexNotifyRunsTheChainedCommandAfterThePost) {
  ChainFolder chain;
  LocalServer server;
  // Starts as true so that the check below also fails if the handler is never called.
  bool ran_before_post = true;
  // Looks for the script's recording at the moment the request arrives. If the file were already
  // there, the chained command would have run ahead of the post.
  server.on_request([&](const LocalServer::Request&) { ran_before_post = chain.ran(); });

  const auto r = run_hook({"codex-notify", "--chain", chain.script(), "--flag", kCodexNotify},
                          chain.env_with(env_for(server)));
  EXPECT_EQ(r.exit_code, 0) << r.err;  // the chained command's own status 3 is ignored
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "chained-output\n");  // it shares the forwarder's standard output
  ASSERT_TRUE(chain.ran());
  // The payload was among the words, yet it appears once, at the end: its copy is taken out and
  // the payload is appended as the last argument.
  EXPECT_EQ(chain.args(), (std::vector<std::string>{"--flag", kCodexNotify}));
  EXPECT_FALSE(ran_before_post);
  // The forwarder ignores SIGPIPE for itself only; bit 13 is SIGPIPE.
  const auto mask = std::stoull(chain.sigign().substr(chain.sigign().find(':') + 1), nullptr, 16);
  // Signal numbers start at 1, so SIGPIPE, 13, is bit 12 of the mask, 0x1000. An ignored signal
  // stays ignored across exec, so the forwarder has to restore the default before it starts the
  // command.
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << chain.sigign();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/hooks/codex");
  EXPECT_EQ(requests[0].body, kCodexNotify);
}

// A chained notify that cannot finish before the app has the payload: it waits on a fifo that the
// test fills only once the post has arrived.
TEST(Forwarder, CodexNotifyPostsWhileTheChainedCommandHasNotRun) {
  ChainFolder chain;
  const fs::path fifo = fs::path(chain.dir()) / "go";
  // Opening a fifo for reading blocks until a writer opens it, which holds the script at its first
  // line until the test lets it go.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path script = fs::path(chain.dir()) / "slow-notify";
  // Writes to the same "args" file as the standard script, so ran() and args() work for it as
  // well. The word from the fifo is recorded first.
  std::ofstream(script) << "#!/bin/sh\n"
                           "read -r word < \"$RECORD_DIR/go\"\n"
                           "printf '%s\\0' \"$word\" \"$@\" > \"$RECORD_DIR/args\"\n";
  fs::permissions(script, fs::perms::owner_all);

  LocalServer server;
  std::mutex mutex;
  std::condition_variable arrived;
  bool posted = false;
  // Sets the flag under the mutex that the waiting thread holds while it tests the flag, so the
  // wake-up cannot be lost between the test and the wait.
  server.on_request([&](const LocalServer::Request&) {
    std::lock_guard lock(mutex);
    posted = true;
    arrived.notify_all();
  });
  // Runs on a second thread because run_hook returns when the run is over, while the run may
  // depend on this thread filling the fifo.
  auto run = std::async(std::launch::async, [&] {
    return run_hook({"codex-notify", "--chain", script.string(), kCodexNotify},
                    chain.env_with(env_for(server)));
  });
  // The result is kept and checked at the end, not asserted here, because leaving the test now
  // would leave the script blocked on the fifo.
  bool seen = false;
  {
    std::unique_lock lock(mutex);
    seen = arrived.wait_for(lock, 10s, [&] { return posted; });
  }
  // Opened for reading and writing, a fifo needs no reader yet; what is written stays in it until
  // the chained command reads it. Written either way, so a failing run still ends.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The newline is part of the message: the script's read returns at the end of a line.
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  // The descriptor stays open until the run has finished. If it were closed before the script
  // opened the fifo, no end would be open and the kernel would discard the bytes.
  const RunResult r = run.get();
  ::close(fd);
  EXPECT_TRUE(seen) << "the post waited for the chained command";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(chain.ran());
  // A leading "go" proves that the script really got its word from the fifo.
  EXPECT_EQ(chain.args(), (std::vector<std::string>{"go", kCodexNotify}));

  // An app that cannot be reached: the chained command still runs, the exit status is the post's.
  ChainFolder unreachable;
  const auto failed =
      run_hook({"codex-notify", "--chain", unreachable.script(), kCodexNotify},
               unreachable.env_with(
                   {"PATH=/usr/bin:/bin", "CODEX_TRAFFIC_LIGHT_URL=http://127.0.0.1:" +
                                              std::to_string(free_port()) + "/hooks/codex"}));
  // The post's own failure status; the chained script ends with 3, so the two cannot be confused.
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(failed.err.starts_with("pellora-hook failed: error connecting to ")) << failed.err;
  EXPECT_EQ(failed.out, "chained-output\n");
  EXPECT_TRUE(unreachable.ran());
}

// The words go in after "codex-notify", and expected lists the arguments the chained program must
// receive, without its own name.
struct ChainCase {
  const char* name;
  std::vector<std::string> words;  // after "codex-notify"; "SCRIPT" stands for the program
  std::string stdin_text;
  std::vector<std::string> expected;
};

// The first --chain is followed by the program and its arguments. Arguments equal to the trimmed
// payload are removed, then the payload is appended. In the first row the words p, " " + p, "a", p
// lose both exact copies, keep the padded one and gain p at the end: " " + p, "a", p. In the third
// row "one" comes before the chain and is left out, while the second --chain is an ordinary
// argument.
TEST(Forwarder, ChainedWordsDropEveryCopyOfThePayload) {
  const std::string p = R"({"x":1})";
  const std::vector<ChainCase> cases = {
      {"copies removed, padded copy kept",
       {"--chain", "SCRIPT", p, " " + p, "a", p},
       "",
       {" " + p, "a", p}},
      {"payload from stdin", {"--chain", "SCRIPT", "w"}, " " + p + "\n", {"w", p}},
      {"only the first --chain opens the chain",
       {"one", "--chain", "SCRIPT", "--chain", "two", p},
       "",
       {"--chain", "two", p}},
      {"empty payload still appended", {"--chain", "SCRIPT"}, "", {""}},
  };
  for (const auto& c : cases) {
    ChainFolder chain;
    LocalServer server;
    std::vector<std::string> args{"codex-notify"};
    // The script's path exists only once its folder has been made, so the table uses a placeholder
    // that is swapped here.
    for (const auto& w : c.words) args.push_back(w == "SCRIPT" ? chain.script() : w);
    const auto r = run_hook(args, chain.env_with(env_for(server)), c.stdin_text);
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    ASSERT_TRUE(chain.ran()) << c.name;
    EXPECT_EQ(chain.args(), c.expected) << c.name;
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST(Forwarder, ChainedProgramIsFoundOnThePath) {
  ChainFolder chain;
  LocalServer server;
  auto env = chain.env_with(env_for(server));
  // Replaces the PATH entry that env_for puts first. The system folders stay on it because the
  // script itself calls grep.
  env[0] = "PATH=" + chain.dir() + ":/usr/bin:/bin";
  const auto r = run_hook({"codex-notify", "--chain", "old-notify", kCodexNotify}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(chain.ran());
  EXPECT_EQ(chain.args(), std::vector<std::string>{kCodexNotify});
}

// Four ways to have no chain: nothing but the payload after --chain, no --chain at all, and two
// agents for which --chain has no effect. The payload is still found among the words and posted.
TEST(Forwarder, NothingIsChainedWithoutAChain) {
  ChainFolder chain;
  const std::vector<std::vector<std::string>> cases = {
      {"codex-notify", "--chain", kCodexNotify},
      {"codex-notify", "SCRIPT", kCodexNotify},
      {"codex", "--chain", "SCRIPT", "word", kCodexNotify},
      {"claude-code", "--chain", "SCRIPT", kCodexNotify},
  };
  // Takes each row by value because the placeholder is overwritten in the loop below.
  for (auto args : cases) {
    LocalServer server;
    for (auto& a : args)
      if (a == "SCRIPT") a = chain.script();
    const auto r = run_hook(args, chain.env_with(env_for(server)));
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    EXPECT_FALSE(chain.ran()) << args[0];
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, kCodexNotify);
  }
}

TEST(Forwarder, ChainedProgramThatCannotStartIsIgnored) {
  ChainFolder chain;
  // Three different start failures: a name that is not on the path, an absolute path that does not
  // exist, and a folder, which exists but cannot be executed. None may change the exit status or
  // print anything.
  for (const std::string& program : std::vector<std::string>{
           "no-such-program-pellora", "/nonexistent/old-notify", chain.dir()}) {
    LocalServer server;
    const auto r = run_hook({"codex-notify", "--chain", program, kCodexNotify}, env_for(server));
    EXPECT_EQ(r.exit_code, 0) << program;
    EXPECT_EQ(r.err, "") << program;
    EXPECT_EQ(server.requests().size(), 1u) << program;
  }
  // The shell never sees the words.
  const std::string marker = chain.dir() + "/injected";
  LocalServer server;
  const auto r = run_hook({"codex-notify", "--chain", "touch " + marker + "; true", kCodexNotify},
                          env_for(server));
  EXPECT_EQ(r.exit_code, 0);
  // A shell would have split the word and run touch, creating the marker. Passed on as a single
  // program name, it simply fails to start.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Forwarder, ExitStatusFollowsTheAnswerStatus) {
  // 200 and 299 are the edges of success. 302 counts as a failure and, with one request seen, is
  // not followed as a redirect.
  for (const int status : {200, 201, 204, 299, 302, 400, 404, 500}) {
    LocalServer::Behaviour behaviour;
    behaviour.status = status;
    LocalServer server(behaviour);
    const auto r = run_hook({"claude-code", kClaudePayload}, env_for(server));
    const bool ok = status >= 200 && status <= 299;
    EXPECT_EQ(r.exit_code, ok ? 0 : 1) << status;
    EXPECT_EQ(r.err, ok ? "" : "pellora-hook failed: HTTP " + std::to_string(status) + "\n")
        << status;
    EXPECT_EQ(server.requests().size(), 1u) << status;  // one attempt, no retry
  }
}

TEST(Forwarder, DeadlineCoversConnectingSendingAndTheAnswerHeader) {
  using Mode = LocalServer::Mode;
  // A trickle keeps every single read short: only one budget for the whole exchange ends it.
  for (const Mode mode : {Mode::stall, Mode::stall_headers, Mode::trickle}) {
    LocalServer::Behaviour behaviour;
    behaviour.mode = mode;
    LocalServer server(behaviour);
    const auto r = run_hook({"claude-code", kClaudePayload}, env_for(server));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("pellora-hook failed: ", 0), 0u) << r.err;
    // The lower bound shows that the forwarder waited for a slow answer instead of giving up at
    // once, and the upper bound that it did not hang. The gap leaves room for process start-up and
    // a busy machine.
    EXPECT_GE(r.elapsed, 800ms);
    EXPECT_LT(r.elapsed, 2500ms);
  }
  // The body is never read, so a slow body does not matter.
  LocalServer::Behaviour behaviour;
  behaviour.mode = Mode::stall_body;
  LocalServer server(behaviour);
  const auto r = run_hook({"claude-code", kClaudePayload}, env_for(server));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(r.elapsed, 2500ms);
}

TEST(Forwarder, TransportFailuresEndInTheFailureLine) {
  LocalServer::Behaviour garbage;
  garbage.mode = LocalServer::Mode::garbage;
  LocalServer garbage_server(garbage);
  // A healthy server that must stay untouched. Two of the addresses would reach it if the
  // forwarder were careless: the https one if the scheme were ignored, and the oversized port if
  // it were cut to 16 bits, since 40000 + 65536 = 105536 would wrap back to 40000.
  LocalServer server;
  const std::string closed_port = "http://127.0.0.1:" + std::to_string(free_port());
  const std::vector<std::string> urls = {
      "",                                                                     // empty
      closed_port + "/hooks/codex",                                           // nothing listening
      "not a url",                                                            //
      "https://127.0.0.1:" + std::to_string(server.port()) + "/hooks/codex",  // plain http only
      "http:///hooks/codex",                                                  // no host
      "http://127.0.0.1:" + std::to_string(server.port() + 65536) + "/hooks/codex",  // no port
      garbage_server.url("/hooks/codex"),  // malformed answer
  };
  for (const auto& url : urls) {
    const auto r = run_hook({"codex", kCodexNotify}, {"CODEX_TRAFFIC_LIGHT_URL=" + url});
    EXPECT_EQ(r.exit_code, 1) << url;
    EXPECT_EQ(r.err.rfind("pellora-hook failed: ", 0), 0u) << url << ": " << r.err;
    EXPECT_EQ(r.err.back(), '\n') << url;
    // Together with the check on the last character, this means that the failure is exactly one
    // complete line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << url;
    EXPECT_LT(r.elapsed, 2000ms) << url;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(Forwarder, UrlVariableIsTakenWholeForItsAgentOnly) {
  LocalServer server;
  // Each address tests a different part of the target: a query string, a trailing slash, and no
  // path at all, which must become "/". None gains the usual hook route.
  const std::vector<std::string> env = {
      "CLAUDE_TRAFFIC_LIGHT_URL=" + server.url("/claude?x=1"),
      "CODEX_TRAFFIC_LIGHT_URL=" + server.url("/codex/"),
      "CURSOR_TRAFFIC_LIGHT_URL=http://localhost:" + std::to_string(server.port())};
  // The runs follow one another, so the request order matches this list. codex-notify shares the
  // codex variable, which is why "/codex/" is expected twice.
  for (const char* agent : {"claude-code", "codex", "codex-notify", "cursor"})
    EXPECT_EQ(run_hook({agent, "{}"}, env).exit_code, 0) << agent;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/claude?x=1");
  EXPECT_EQ(requests[1].target, "/codex/");
  EXPECT_EQ(requests[2].target, "/codex/");
  EXPECT_EQ(requests[3].target, "/");
  EXPECT_EQ(requests[3].headers.at("host"), "localhost:" + std::to_string(server.port()));
}

TEST(Forwarder, ProxiesInTheEnvironmentAreIgnored) {
  // Stands in as the proxy. It would record a request if the forwarder followed one of the four
  // variables set below.
  LocalServer proxy;
  LocalServer server;
  auto env = env_for(server);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    env.push_back(std::string(name) + "=" + proxy.url());
  const auto r = run_hook({"claude-code", kClaudePayload}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

// The app's own port. ctest runs it in a network namespace of its own, where the port is free
// whatever holds it on the machine; run by hand beside a running app, it is skipped.
TEST(Forwarder, DefaultTargetIsTheAppOnItsPort) {
  // An optional lets the server be built inside the try block, where a port conflict becomes a
  // skip, and still live until the end of the test.
  std::optional<LocalServer> app;
  try {
    app.emplace(LocalServer::Behaviour{}, 3218);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 3218 is in use: run it through ctest, which gives it a network "
                    "namespace of its own";
  }
  // Unset, or not valid Unicode: the default target. Another agent's variable does not count.
  EXPECT_EQ(
      run_hook({"claude-code", "{}"}, {"CODEX_TRAFFIC_LIGHT_URL=http://127.0.0.1:1/"}).exit_code,
      0);
  // The variable names port 1, so a forwarder that used the malformed value would not reach this
  // server. The request recorded for codex shows the fallback to the default.
  EXPECT_EQ(
      run_hook({"codex", "{}"}, {"CODEX_TRAFFIC_LIGHT_URL=http://127.0.0.1:1/\xFF"}).exit_code, 0);
  EXPECT_EQ(run_hook({"cursor", "{}"}, {}).exit_code, 0);
  const auto requests = app->requests();
  // One request for each of the three runs, in the order they were made; the size must hold before
  // the entries are indexed.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/hooks/claude-code");
  EXPECT_EQ(requests[1].target, "/hooks/codex");
  EXPECT_EQ(requests[2].target, "/hooks/cursor-ide");
  EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1:3218");
}

}  // namespace
