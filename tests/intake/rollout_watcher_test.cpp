/*
 * Drives the Codex rollout watcher by hand, one run_pass() at a time, over session logs written
 * into a temporary home, and checks which lines become status events and how far each file counts
 * as consumed. Whether a file exists at the first pass decides a lot: what it holds then is
 * skipped, while files that appear later are read from their start, so many tests make an empty
 * pass first. Further tests call the line reader, the file collector and the line mapper directly,
 * and the last one runs the background thread.
 */
#include "pellora/intake/rollout_watcher.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "pellora/core/config_file.hpp"
#include "pellora/core/json.hpp"
#include "support.hpp"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using testing::RecordingApp;
using testing::TempHome;

// The sample lines carry no line ending, so each test adds LF or CRLF itself, or leaves the line
// unfinished.
constexpr const char* kStarted =
    R"({"timestamp":"2026-05-01T10:00:00.000Z","type":"event_msg","payload":{"type":"task_started","turn_id":"7"}})";
constexpr const char* kComplete =
    R"({"timestamp":"2026-05-01T10:00:05.123Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"7","last_agent_message":"Done"}})";
constexpr const char* kAborted =
    R"({"timestamp":"2026-05-01T10:00:06.000Z","type":"event_msg","payload":{"type":"turn_aborted","reason":"interrupted"}})";
constexpr const char* kTokenCount =
    R"({"timestamp":"2026-05-01T10:00:01.000Z","type":"event_msg","payload":{"type":"token_count","info":null}})";

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next pass looks at it.
void append(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

class RolloutWatcherTest : public ::testing::Test {
 protected:
  // Lines give events only while Codex is the active agent, so every test starts from there;
  // OtherAgentActiveConsumesWithoutReplay covers the other case.
  RolloutWatcherTest() {
    runtime_.with_lock([](RuntimeInner& in) { in.config.active_agent = AgentId::Codex; });
  }

  fs::path root() const { return home_.path() / ".codex" / "sessions"; }
  fs::path log(const std::string& relative) const { return root() / relative; }

  // Returns the messages of all events since the test began, not just those of the last pass, and
  // checks on the way that each event is a "status" one.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : app_->events()) {
      EXPECT_EQ(event, "status");
      out.push_back(Json::parse(payload)["message"].get<std::string>());
    }
    return out;
  }

  // The order of declaration matters: the temporary home must exist before config_path() and
  // codex_sessions_root() are evaluated, and the watcher is built from the runtime and the app
  // above it.
  TempHome home_;
  AppRuntime runtime_ = AppRuntime::start(config_path(), ServiceConfig::defaults());
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  CodexRolloutWatcher watcher_{codex_sessions_root(), runtime_, app_};
};

TEST_F(RolloutWatcherTest, LinesPresentAtStartAreSkippedLaterOnesApplied) {
  fs::path file = log("2026/05/01/rollout-2026-05-01T10-00-00-a.jsonl");
  std::string old;
  for (int i = 0; i < 10; ++i) old += std::string(kComplete) + "\n";
  append(file, old);
  watcher_.run_pass();
  EXPECT_EQ(app_->count(), 0u);
  // Skipped lines still count as consumed: the offset stands at the end of the ten old lines.
  EXPECT_EQ(watcher_.offset_of(file), old.size());

  append(file, std::string(kStarted) + "\n");
  watcher_.run_pass();
  // The second pass finds nothing new; if the offset had not moved, the message would appear
  // twice.
  watcher_.run_pass();
  EXPECT_EQ(messages(), std::vector<std::string>{"Codex 正在思考"});
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Working);
}

TEST_F(RolloutWatcherTest, NewFilesAreReadFromTheirStartInPathOrder) {
  watcher_.run_pass();  // the first pass finds no root at all
  // 02 sorts before 10 by component, though listing order may differ.
  append(log("2025/01/10/rollout-b.jsonl"), std::string(kStarted) + "\n");
  // Written after the file in folder 10 but expected first. Of its five lines only the first and
  // last give a message; the token count, the text that is not JSON and the empty line pass
  // silently.
  append(log("2025/01/02/rollout-a.jsonl"),
         std::string(kStarted) + "\n" + kTokenCount + "\nnot json\n\n" + kComplete + "\n");
  watcher_.run_pass();
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Codex 正在思考", "Codex 已完成最新回复", "Codex 正在思考"}));
  // Working comes from the file in folder 10, read last. In the opposite order the final state
  // would be Completed.
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Working);
}

TEST_F(RolloutWatcherTest, PartialLinesWaitAndCrLfEndsALine) {
  watcher_.run_pass();
  fs::path file = log("rollout-x.jsonl");
  std::string line = kComplete;
  append(file, line.substr(0, 40));
  watcher_.run_pass();
  EXPECT_EQ(app_->count(), 0u);
  EXPECT_EQ(watcher_.offset_of(file), 0u);
  // The JSON is now whole but has no newline, so it still gives no event: only a line ending
  // completes a line.
  append(file, line.substr(40));
  watcher_.run_pass();
  EXPECT_EQ(app_->count(), 0u);
  append(file, "\r\n");
  watcher_.run_pass();
  watcher_.run_pass();
  EXPECT_EQ(messages(), std::vector<std::string>{"Codex 已完成最新回复"});
  // The 2 covers CR and LF, which are both consumed though neither belongs to the line.
  EXPECT_EQ(watcher_.offset_of(file), line.size() + 2);

  append(file, std::string(kAborted) + "\r\n");
  watcher_.run_pass();
  EXPECT_EQ(runtime_.snapshot().message, "Codex 回合已停止");
}

TEST_F(RolloutWatcherTest, TruncatedFileRestartsFromItsNewLength) {
  fs::path file = log("rollout-t.jsonl");
  // The file is there at the first pass, so both lines are skipped and the offset ends behind
  // them, beyond the length of the single line that replaces them.
  append(file, std::string(kStarted) + "\n" + kStarted + "\n");
  watcher_.run_pass();
  // Truncated and rewritten with fewer bytes than were consumed: none of it is read.
  std::ofstream(file, std::ios::trunc | std::ios::binary) << kComplete << "\n";
  watcher_.run_pass();
  EXPECT_EQ(app_->count(), 0u);
  EXPECT_EQ(watcher_.offset_of(file), std::string(kComplete).size() + 1);
  // Reading goes on from the new length, so this line is applied and the rewritten one before it
  // never is.
  append(file, std::string(kAborted) + "\n");
  watcher_.run_pass();
  EXPECT_EQ(messages(), std::vector<std::string>{"Codex 回合已停止"});
}

TEST_F(RolloutWatcherTest, OtherAgentActiveConsumesWithoutReplay) {
  ASSERT_TRUE(runtime_.set_active_agent(AgentId::ClaudeCode).ok());
  watcher_.run_pass();
  fs::path file = log("2026/rollout-c.jsonl");
  append(file, std::string(kComplete) + "\n");
  watcher_.run_pass();
  EXPECT_EQ(app_->count(), 0u);
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Idle);
  // The offset moves although no event was sent. That is why switching back to Codex below does
  // not bring the old line up again.
  EXPECT_EQ(watcher_.offset_of(file), std::string(kComplete).size() + 1);

  ASSERT_TRUE(runtime_.set_active_agent(AgentId::Codex).ok());
  watcher_.run_pass();
  EXPECT_EQ(app_->count(), 0u);
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Idle);
}

TEST_F(RolloutWatcherTest, ALineCutInsideACharacterWaitsUntilItIsWhole) {
  watcher_.run_pass();
  fs::path file = log("rollout-u.jsonl");
  // Unfinished, and its last character too: it waits like any unfinished line.
  std::string line = R"({"type":"event_msg","payload":{"type":"error","message":"断开"}})";
  // The character takes three bytes in UTF-8, so the cut falls after its first byte.
  std::size_t cut = line.find("断") + 1;
  append(file, line.substr(0, cut));
  // The half character is no error for the reader either: the call succeeds with no lines and
  // leaves the offset at 0.
  auto partial = read_new_complete_lines(file, 0);
  ASSERT_TRUE(partial.ok());
  EXPECT_TRUE(partial->lines.empty());
  EXPECT_EQ(partial->offset, 0u);
  watcher_.run_pass();
  EXPECT_EQ(watcher_.offset_of(file), 0u);
  append(file, line.substr(cut) + "\n");
  watcher_.run_pass();
  // The message is a fixed text for the event type; the payload's own message is not shown.
  EXPECT_EQ(messages(), std::vector<std::string>{"Codex 报告错误"});
  EXPECT_EQ(runtime_.snapshot().state, AgentState::Error);
}

TEST_F(RolloutWatcherTest, ALineThatIsNotUtf8IsSkippedAndTheRestApplied) {
  watcher_.run_pass();
  fs::path file = log("rollout-bad.jsonl");
  const std::string bad_complete =
      R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"\xff"}})";
  // 0xC3 opens a two-byte character and 0x28 cannot continue it, so this line is not valid UTF-8.
  const std::string bad_error = "{\"type\":\"event_msg\",\"payload\":{\"type\":\"error\"}}\xc3\x28";
  const std::string whole = std::string(kStarted) + "\n" + bad_complete + "\n" + kAborted + "\r\n" +
                            bad_error + "\r\n" + kStarted + "\n";
  append(file, whole);
  watcher_.run_pass();
  // Three of the five lines are applied. The two dropped ones stop neither the lines after them
  // nor the offset, which goes to the end of the file.
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Codex 正在思考", "Codex 回合已停止", "Codex 正在思考"}));
  EXPECT_EQ(watcher_.offset_of(file), whole.size());

  // Consumed once: later passes read only what comes after.
  append(file, std::string(kComplete) + "\n");
  watcher_.run_pass();
  watcher_.run_pass();
  EXPECT_EQ(messages().size(), 4u);
  EXPECT_EQ(runtime_.snapshot().message, "Codex 已完成最新回复");

  // An unfinished bad line still waits, and once finished is dropped like the others.
  const std::uint64_t before = whole.size() + std::string(kComplete).size() + 1;
  // The byte 0xFE never occurs in UTF-8, so the valid JSON after it cannot save the line.
  append(file, "\xfe" + std::string(kStarted));
  watcher_.run_pass();
  EXPECT_EQ(watcher_.offset_of(file), before);
  // The newline completes the bad line, which is dropped, and the aborted turn after it is the
  // fifth message.
  append(file, "\n" + std::string(kAborted) + "\n");
  watcher_.run_pass();
  EXPECT_EQ(messages().size(), 5u);
  EXPECT_EQ(runtime_.snapshot().message, "Codex 回合已停止");
  EXPECT_EQ(watcher_.offset_of(file), fs::file_size(file));
}

// A log far longer than the watcher's piece, with lines both shorter and much longer than it.
TEST_F(RolloutWatcherTest, ALargeLogIsReadInPiecesEveryLineInOrder) {
  const std::string events[] = {kStarted, kComplete, kAborted,
                                R"({"type":"event_msg","payload":{"type":"error"}})"};
  const char* const messages_of[] = {"Codex 正在思考", "Codex 已完成最新回复", "Codex 回合已停止",
                                     "Codex 报告错误"};
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    // Gives the kinds 0, 3, 2, 1 over and over, for example 21 % 4 = 1 for i = 3. Neighbours
    // always differ, so a lost, repeated or swapped line shows up in the comparison.
    const int kind = (i * 7) % 4;
    text += events[kind];
    expected.push_back(messages_of[kind]);
    // Between events: CRLF endings, empty lines, short ones, and a tool output of 20 pieces.
    text += i % 5 == 0 ? "\r\n" : "\n";
    if (i % 3 == 0) text += "\n";
    if (i % 11 == 0) text += "x\n";
    // The 1280 trailing spaces leave the JSON valid, and a token count gives no event, so nothing
    // is added to expected.
    if (i % 97 == 0) text += std::string(kTokenCount) + std::string(20 * 64, ' ') + "\n";
  }
  text += kStarted;  // unfinished: waits

  // With a piece of 1 every line and every CRLF pair is split between reads; with 64 the sample
  // events span several pieces.
  const std::size_t pieces[] = {1, 64, kSessionLogPieceBytes};
  for (std::size_t piece : pieces) {
    SCOPED_TRACE(piece);
    // Each piece size gets its own home, runtime and watcher, so no offset carries over from the
    // round before.
    TempHome home;
    AppRuntime runtime = AppRuntime::start(config_path(), ServiceConfig::defaults());
    runtime.with_lock([](RuntimeInner& in) { in.config.active_agent = AgentId::Codex; });
    auto app = std::make_shared<RecordingApp>();
    CodexRolloutWatcher watcher(codex_sessions_root(), runtime, app, {.piece_bytes = piece});
    // This pass runs before the log exists; without it the whole text would count as old and be
    // skipped.
    watcher.run_pass();
    const fs::path file = codex_sessions_root() / "2026/05/01/rollout-large.jsonl";
    append(file, text);
    watcher.run_pass();
    std::vector<std::string> got;
    for (const auto& [event, payload] : app->events()) {
      got.push_back(Json::parse(payload)["message"].get<std::string>());
    }
    EXPECT_EQ(got, expected);
    // Everything is consumed except the unfinished last line, so the offset stops where that line
    // starts.
    EXPECT_EQ(watcher.offset_of(file), text.size() - std::string(kStarted).size());
  }
}

// A last line whose writer died half-way: once looked through it is not read again, only the bytes
// that follow it, until its newline comes; then it is applied once, whole.
TEST(RolloutWatcherUnfinished, AnUnfinishedLineIsNotReadAgain) {
  struct Case {
    const char* name;
    std::size_t piece;
    // Must be at least as long as the head built below, because the filler length is an unsigned
    // subtraction that would wrap round.
    std::size_t line;  // the unfinished line's length when first seen
  };
  const Case cases[] = {
      {"shorter than a piece", kSessionLogPieceBytes, 200},
      {"many small pieces", 64, 5000},
      {"longer than a piece", kSessionLogPieceBytes, 3 * kSessionLogPieceBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    AppRuntime runtime = AppRuntime::start(config_path(), ServiceConfig::defaults());
    runtime.with_lock([](RuntimeInner& in) { in.config.active_agent = AgentId::Codex; });
    auto app = std::make_shared<RecordingApp>();
    CodexRolloutWatcher watcher(codex_sessions_root(), runtime, app, {.piece_bytes = c.piece});
    watcher.run_pass();
    const fs::path file = codex_sessions_root() / "rollout-died.jsonl";
    const std::string head = R"({"type":"event_msg","payload":{"type":"error","pad":")";
    // Head and filler together make exactly c.line bytes, with the pad string, the payload and the
    // object all left open.
    append(file, std::string(kStarted) + "\n" + head + std::string(c.line - head.size(), 'x'));
    watcher.run_pass();
    const std::uint64_t seen = watcher.bytes_read();
    // Equal to the file size, so the pass reads each byte once, even when the unfinished line
    // spans many pieces.
    EXPECT_EQ(seen, fs::file_size(file));
    watcher.run_pass();
    watcher.run_pass();
    EXPECT_EQ(watcher.bytes_read(), seen);

    append(file, std::string(100, 'y'));
    watcher.run_pass();
    watcher.run_pass();
    // Two passes cost just the 100 new bytes: the search for a newline goes on where it stopped.
    EXPECT_EQ(watcher.bytes_read(), seen + 100);
    // The offset stays behind the first line all this time. How far the search got is kept apart
    // from what has been consumed.
    EXPECT_EQ(watcher.offset_of(file), std::string(kStarted).size() + 1);

    // Closes the string, the payload and the object and ends the line. The error event must then
    // come out once, although its bytes arrived in three writes.
    append(file, "\"}}\n");
    watcher.run_pass();
    watcher.run_pass();
    std::vector<std::string> got;
    for (const auto& [event, payload] : app->events()) {
      got.push_back(Json::parse(payload)["message"].get<std::string>());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"Codex 正在思考", "Codex 报告错误"}));
    EXPECT_EQ(watcher.offset_of(file), fs::file_size(file));
  }
}

// A log renamed over by another file (an editor, a sync tool) of the same or a greater length, with
// complete lines before where the old one's unfinished line was searched to: read on from the
// offset, those lines are applied.
TEST_F(RolloutWatcherTest, ALogRenamedOverIsSearchedAfresh) {
  const std::string head = R"({"type":"event_msg","payload":{"type":"error","pad":")";
  // The first pass over this text leaves the offset after its first line, while the search has
  // gone on to the end of the 400 filler bytes.
  const std::string old_text = std::string(kStarted) + "\n" + head + std::string(400, 'x');
  // Starts with the same line as the old text, so the old offset also falls on a line start here,
  // with the completed task right behind it.
  const std::string lines = std::string(kStarted) + "\n" + kComplete + "\n";
  struct Case {
    const char* name;
    std::size_t length;  // the new file's
  };
  // Neither length gives the swap away by shrinking: one looks like an unchanged file, the other
  // like 60 appended bytes.
  const Case cases[] = {{"the same length", old_text.size()}, {"longer", old_text.size() + 60}};
  watcher_.run_pass();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = log(std::string("rollout-") + c.name + ".jsonl");
    append(file, old_text);
    watcher_.run_pass();
    EXPECT_EQ(runtime_.snapshot().state, AgentState::Working);

    // In the log's own folder, so the rename stays within one file system and puts the new file in
    // place in one step.
    const fs::path replacement = file.parent_path() / ".replacement";
    // The filler brings the file to exactly c.length. It is again an unfinished line, so the
    // offset should stop after the two complete ones.
    append(replacement, lines + head + std::string(c.length - lines.size() - head.size(), 'y'));
    ASSERT_EQ(fs::file_size(replacement), c.length);
    fs::rename(replacement, file);
    watcher_.run_pass();
    // Completed comes from the second line. A search resumed at the old stopping point would have
    // passed over its newline.
    EXPECT_EQ(runtime_.snapshot().state, AgentState::Completed);
    EXPECT_EQ(watcher_.offset_of(file), lines.size());
  }
}

// A log rewritten shorter than where the search for a newline stopped is looked through again
// from its last line's start, so its new lines are not missed.
TEST(RolloutLines, AFileShorterThanTheSearchIsSearchedAgain) {
  TempHome home;
  const fs::path file = home.path() / "rollout-s.jsonl";
  append(file, "one\n" + std::string(500, 'z'));
  LogPosition position;
  std::vector<std::string> lines;
  // Copies each line into a string, so the list does not depend on how long the view stays valid.
  const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
  ASSERT_TRUE(read_new_lines(file, position, 64, keep).ok());
  EXPECT_EQ(position.offset, 4u);
  // The search covered all 504 bytes, while the offset stays at 4, just after "one" and its
  // newline.
  EXPECT_EQ(position.searched, fs::file_size(file));
  // Now 8 bytes: fewer than the 504 searched but more than the offset of 4, so the offset still
  // holds and only the search starts over. A file shorter than the offset itself is another case,
  // in which nothing is read.
  std::ofstream(file, std::ios::trunc | std::ios::binary) << "one\ntwo\n";
  ASSERT_TRUE(read_new_lines(file, position, 64, keep).ok());
  // "one" appears once, from the first read; the second read starts at byte 4 and adds only "two".
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(position.offset, 8u);
  EXPECT_EQ(position.searched, 8u);
}

TEST(RolloutLines, PiecesGiveTheSameLinesAndOffsets) {
  TempHome home;
  fs::path file = home.path() / "rollout-p.jsonl";
  // Mixes LF and CRLF endings, two empty lines, a long line, one that is not UTF-8 and an
  // unfinished end. The bad line leaves no entry at all, while the empty lines come through as
  // empty strings.
  append(file, "one\n\r\n" + std::string(300, 'a') + "\r\nbad\xff\n\nlast\r\nrest");
  const std::vector<std::string> expected = {"one", "", std::string(300, 'a'), "", "last"};
  // The sizes run from one byte, which splits every CRLF, past 301, just over the run of 300, to
  // the watcher's usual piece.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{64},
                            std::size_t{301}, kSessionLogPieceBytes}) {
    SCOPED_TRACE(piece);
    std::uint64_t offset = 0;
    std::vector<std::string> lines;
    auto read = read_new_lines(file, offset, piece,
                               [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(read.ok());
    // The result counts the bytes read, the unfinished end included, while the offset stops 4
    // bytes earlier, before "rest".
    EXPECT_EQ(*read, fs::file_size(file));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(offset, fs::file_size(file) - 4);
  }
}

TEST(RolloutFiles, NamesAndDepth) {
  TempHome home;
  fs::path root = home.path() / "sessions";
  // None of these may be found: the prefix, its lower case and the exact ending are all required.
  for (const char* name : {"rollout-1.json", "Rollout-1.jsonl", "rollout-1.jsonl.bak",
                           "session-1.jsonl", "a/b/c/notes.txt", "x/rollout-dir.jsonl/inner.txt"}) {
    append(root / name, "x\n");
  }
  append(root / "a/b/c/d/rollout-deep.jsonl", "x\n");
  append(root / "rollout-top.jsonl", "x\n");
  // Nothing between the prefix and the ending is still a match.
  append(root / "rollout-.jsonl", "x\n");
  std::vector<fs::path> found;
  ASSERT_TRUE(collect_rollout_files(root, found).ok());
  // Sorted because the collector's order is not what this test is about.
  std::sort(found.begin(), found.end());
  // A folder named like a log is searched, not taken.
  EXPECT_EQ(found, (std::vector<fs::path>{root / "a/b/c/d/rollout-deep.jsonl",
                                          root / "rollout-.jsonl", root / "rollout-top.jsonl"}));

  std::vector<fs::path> none;
  // A missing root is not an error, nor is a root that is a plain file; both give an empty list.
  ASSERT_TRUE(collect_rollout_files(home.path() / "missing", none).ok());
  ASSERT_TRUE(collect_rollout_files(root / "rollout-top.jsonl", none).ok());
  EXPECT_TRUE(none.empty());
  // A name that is not valid UTF-8 is refused even with the right prefix and ending.
  EXPECT_FALSE(is_rollout_file_name("rollout-\xff.jsonl"));
}

TEST(RolloutFiles, LinksAreFollowedAndCyclesEnd) {
  TempHome home;
  fs::path root = home.path() / "sessions";
  fs::path outside = home.path() / "elsewhere";
  append(root / "2026/rollout-in.jsonl", "x\n");
  append(outside / "rollout-out.jsonl", "x\n");
  // Both this link and the next lead back to the root: this one by its full path, the other
  // through "..", which is resolved from the link's own folder, 2026.
  fs::create_directory_symlink(root, root / "2026/loop");
  fs::create_directory_symlink("..", root / "2026/up");
  fs::create_directory_symlink(outside, root / "linked");
  fs::create_symlink(root / "2026/rollout-in.jsonl", root / "rollout-alias.jsonl");
  fs::create_symlink(home.path() / "gone", root / "rollout-dangling.jsonl");

  std::vector<fs::path> found;
  ASSERT_TRUE(collect_rollout_files(root, found).ok());
  std::sort(found.begin(), found.end());
  // The file in 2026 is listed once despite the two loops. The link to it is listed under its own
  // name as well, and so is the link whose target does not exist.
  EXPECT_EQ(found, (std::vector<fs::path>{
                       root / "2026/rollout-in.jsonl", root / "linked/rollout-out.jsonl",
                       root / "rollout-alias.jsonl", root / "rollout-dangling.jsonl"}));
}

TEST(RolloutLines, CompleteLinesAfterTheOffset) {
  TempHome home;
  fs::path file = home.path() / "rollout-l.jsonl";
  append(file, "one\n\r\ntwo\r\nthree\nfour");
  auto all = read_new_complete_lines(file, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->lines, (std::vector<std::string>{"one", "", "two", "three"}));
  // "one" ends at byte 4, the empty line at 6, "two" at 11 and "three" at 17; the 4 bytes of
  // "four" bring the file to 21.
  EXPECT_EQ(all->offset, 17u);
  auto rest = read_new_complete_lines(file, 4);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->lines, (std::vector<std::string>{"", "two", "three"}));
  // Only the unfinished "four" is left: it waits.
  auto none = read_new_complete_lines(file, 17);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->lines.empty());
  EXPECT_EQ(none->offset, 17u);
  // An offset beyond the end is pulled back to the file's length, 21, and nothing is read, not
  // even the complete lines before it.
  auto shorter = read_new_complete_lines(file, 500);
  ASSERT_TRUE(shorter.ok());
  EXPECT_TRUE(shorter->lines.empty());
  EXPECT_EQ(shorter->offset, 21u);
  auto missing = read_new_complete_lines(home.path() / "nope.jsonl", 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(RolloutLines, MapOnlyTaskEvents) {
  struct Case {
    // A std::string rather than a C string, so that the case with a NUL byte keeps what follows
    // it.
    std::string line;
    bool yields;
    AgentState state = AgentState::Idle;
    UpdateKind kind = UpdateKind::Activity;
    const char* message = "";
  };
  const Case cases[] = {
      {kStarted, true, AgentState::Working, UpdateKind::SessionTaskStart, "Codex 正在思考"},
      {kComplete, true, AgentState::Completed, UpdateKind::SessionTurnEnd, "Codex 已完成最新回复"},
      {kAborted, true, AgentState::Completed, UpdateKind::SessionTurnEnd, "Codex 回合已停止"},
      {R"({"type":"event_msg","payload":{"type":"stream_error"}})", true, AgentState::Error,
       UpdateKind::SessionTurnEnd, "Codex 报告错误"},
      {R"({"type":"event_msg","payload":{"type":"error"}})", true, AgentState::Error,
       UpdateKind::SessionTurnEnd, "Codex 报告错误"},
      {"\xe3\x80\x80 \t" + std::string(kStarted) + "\xc2\xa0\r", true, AgentState::Working,
       UpdateKind::SessionTaskStart, "Codex 正在思考"},
      {R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"done \ud83d"}})",
       true, AgentState::Completed, UpdateKind::SessionTurnEnd, "Codex 已完成最新回复"},
      {R"({"type":"event_msg","payload":{"type":"error","message":"\udc00\ud83d"}})", true,
       AgentState::Error, UpdateKind::SessionTurnEnd, "Codex 报告错误"},
      {R"({"type":"event_msg","payload":{"type":"task_started\ud83d"}})", false},
      // Read as a full parse would: the later duplicate wins, nested members do not count.
      {R"({"type":"x","payload":{"type":"task_started"},"type":"event_msg"})", true,
       AgentState::Working, UpdateKind::SessionTaskStart, "Codex 正在思考"},
      {R"({"type":"event_msg","payload":{"a":{"type":"error"},"type":"task_complete","b":[{"type":"error"}]}})",
       true, AgentState::Completed, UpdateKind::SessionTurnEnd, "Codex 已完成最新回复"},
      {R"({"type":"event_msg","payload":{"type":"task_started"},"payload":{}})", false},
      {R"({"type":"event_msg","type":1,"payload":{"type":"task_started"}})", false},
      {R"({"type":"event_msg","payload":{"type":"task_started","type":null}})", false},
      {R"({"type":"event_msg","payload":{"type":"task_started","type":{"type":"x"}}})", false},
      {R"({"type":"event_msg","payload":[{"type":"task_complete"}]})", false},
      {R"({"meta":{"type":"event_msg"},"payload":{"type":"task_complete"}})", false},
      {R"({"type":["event_msg"],"payload":{"type":"task_complete"}})", false},
      {R"([{"type":"event_msg","payload":{"type":"task_complete"}}])", false},
      {R"({"type":"\u0065vent_msg","payload":{"type":"task_started"}})", true, AgentState::Working,
       UpdateKind::SessionTaskStart, "Codex 正在思考"},
      {R"({"type":"event\u005Fmsg","payload":{"\u0074ype":"error"}})", true, AgentState::Error,
       UpdateKind::SessionTurnEnd, "Codex 报告错误"},
      {kTokenCount, false},
      {R"({"type":"response_item","payload":{"type":"task_complete"}})", false},
      {R"({"type":"Event_msg","payload":{"type":"task_complete"}})", false},
      {R"({"type":"event_msg","payload":{"kind":"task_complete"}})", false},
      {R"({"type":"event_msg","payload":"task_complete"})", false},
      {R"({"type":"event_msg","payload":{"type":"Task_complete"}})", false},
      {R"({"type":"event_msg"})", false},
      {R"({"type":"event_msg","payload":{"type":"task_complete"}} x)", false},
      {R"({"type":"event_msg","payload":{"type":"task_com)", false},
      {"", false},
      {"[]", false},
      {"\xEF\xBB\xBF" + std::string(kStarted), false},  // a byte-order mark is not white space
      {std::string(kStarted) + std::string("\0x", 2), false},  // nor is what follows a NUL byte
      {R"({"type":"event_msg","payload":{"type":"task_started","x":)" +
           std::string(testing::kDeepNesting, '[') + std::string(testing::kDeepNesting, ']') + "}}",
       true, AgentState::Working, UpdateKind::SessionTaskStart, "Codex 正在思考"},
  };
  for (const Case& c : cases) {
    // Cut to 200 bytes because the deeply nested case would otherwise flood a failure report.
    SCOPED_TRACE(c.line.substr(0, 200));
    auto update = map_codex_rollout_line(c.line);
    ASSERT_EQ(update.has_value(), c.yields);
    // The remaining fields are only defaults in such a case, and the empty optional must not be
    // dereferenced.
    if (!c.yields) continue;
    EXPECT_EQ(update->state, c.state);
    EXPECT_EQ(update->kind, c.kind);
    EXPECT_EQ(update->message, c.message);
  }
}

TEST(RolloutWatcherThread, PassesEverySecondUnderHome) {
  TempHome home;
  AppRuntime runtime = AppRuntime::start(config_path(), ServiceConfig::defaults());
  runtime.with_lock([](RuntimeInner& in) { in.config.active_agent = AgentId::Codex; });
  auto app = std::make_shared<RecordingApp>();
  // A file found by the first pass counts as old, so the test writes only once that pass has
  // listed the (empty) sessions folder and closed it.
  const fs::path sessions = home.path() / ".codex/sessions";
  // The folder must exist before the watch is set, since inotify can only watch a path that is
  // there.
  fs::create_directories(sessions);
  const int listing = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(listing, 0);
  // Set before the watcher starts, so its first listing cannot slip by. IN_CLOSE_NOWRITE reports a
  // folder opened for reading and closed again.
  ASSERT_GE(::inotify_add_watch(listing, sessions.c_str(), IN_CLOSE_NOWRITE), 0);
  start_codex_rollout_watcher(runtime, app);
  pollfd ready{listing, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the first pass never listed the sessions folder";
  ::close(listing);
  append(home.path() / ".codex/sessions/2026/05/01/rollout-new.jsonl",
         std::string(kStarted) + "\n");
  // The passes run on another thread, so the test waits for the event, for up to five seconds,
  // instead of checking at once.
  ASSERT_TRUE(app->wait_for_count(1, std::chrono::seconds(5)));
  EXPECT_EQ(runtime.snapshot().message, "Codex 正在思考");
}

}  // namespace
}  // namespace pellora
