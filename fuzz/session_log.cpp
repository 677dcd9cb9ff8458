// The session-log reader and line mapper: a file of any bytes is read into complete lines from an
// offset (whole or a few bytes at a time), lines that are no text dropped, and every line is mapped
// or skipped without harm.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "pellora/core/files.hpp"
#include "pellora/core/json.hpp"
#include "pellora/intake/rollout_watcher.hpp"

namespace {

const std::filesystem::path& log_path() {
  static const std::filesystem::path path = [] {
    const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/pellora-fuzz-log-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    return std::filesystem::path(dir) / "rollout-fuzz.jsonl";
  }();
  return path;
}

// The complete lines after `offset` as the reader must give them: split at newlines, one carriage
// return before each newline dropped, lines that are not UTF-8 left out.
std::vector<std::string> expected_lines(std::string_view bytes, std::uint64_t offset,
                                        std::uint64_t end) {
  std::vector<std::string> lines;
  std::string_view rest = bytes.substr(offset, end - offset);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (pellora::is_valid_utf8(line)) lines.emplace_back(line);
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// The payload type a full parse of the line finds, when the line is an "event_msg" object.
std::optional<std::string> parsed_event_type(std::string_view line) {
  using pellora::Json;
  // The library would stop at a NUL byte and take what comes before it; no JSON text holds one.
  if (pellora::holds_nul_byte(line)) return std::nullopt;
  const auto mended = pellora::replace_lone_surrogate_escapes(line);
  const Json value = Json::parse(mended ? std::string_view(*mended) : line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto type = value.find("type");
  if (type == value.end() || *type != "event_msg") return std::nullopt;
  const auto payload = value.find("payload");
  if (payload == value.end() || !payload->is_object()) return std::nullopt;
  const auto inner = payload->find("type");
  if (inner == payload->end() || !inner->is_string()) return std::nullopt;
  return inner->get<std::string>();
}

bool trims_to_itself(std::string_view line) {
  const auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && c < 0x7f; };
  return !line.empty() && plain(line.front()) && plain(line.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto update = map_codex_rollout_line(bytes);
  // The mapper reads only two members, without building the line; it must agree with a full
  // parse (for a line with nothing to trim at either end).
  if (trims_to_itself(bytes)) {
    const auto type = parsed_event_type(bytes);
    const auto expected = type
                              ? map_codex_rollout_line(R"({"type":"event_msg","payload":{"type":)" +
                                                       Json(*type).dump() + "}}")
                              : std::nullopt;
    FUZZ_CHECK(update.has_value() == expected.has_value());
    FUZZ_CHECK(!update ||
               (update->message == expected->message && update->state == expected->state));
  }

  // A lone surrogate escape becomes U+FFFD in place; a text with none is left alone.
  if (auto mended = replace_lone_surrogate_escapes(bytes)) {
    FUZZ_CHECK(mended->size() == bytes.size());
    FUZZ_CHECK(!replace_lone_surrogate_escapes(*mended));
    // The JSON library ends a text at a NUL byte, so what follows one is not read at all.
    if (bytes.find('\0') == std::string_view::npos) FUZZ_CHECK(!Json::accept(bytes));
  }

  { std::ofstream(log_path(), std::ios::binary | std::ios::trunc).write(bytes.data(), size); }
  // From the start and from an offset inside the file, the way a growing file is followed.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{size / 2}}) {
    auto read = read_new_complete_lines(log_path(), offset);
    FUZZ_CHECK(read.ok());
    FUZZ_CHECK(read->offset >= offset && read->offset <= size);
    FUZZ_CHECK(read->offset == offset || bytes[read->offset - 1] == '\n');
    FUZZ_CHECK(bytes.substr(read->offset).find('\n') == std::string_view::npos);
    FUZZ_CHECK(read->lines == expected_lines(bytes, offset, read->offset));
    for (const std::string& line : read->lines) (void)map_codex_rollout_line(line);

    // Read a few bytes at a time: the same lines and the same offset.
    std::uint64_t small_offset = offset;
    std::vector<std::string> small_lines;
    auto small = read_new_lines(log_path(), small_offset, 3,
                                [&](std::string_view line) { small_lines.emplace_back(line); });
    FUZZ_CHECK(small.ok() && small_offset == read->offset && small_lines == read->lines);

    auto again = read_new_complete_lines(log_path(), read->offset);
    FUZZ_CHECK(again.ok() && again->lines.empty() && again->offset == read->offset);
  }

  // Followed as it grows in two steps, its position kept between them: the same lines and offset
  // as one read of the whole.
  {
    { std::ofstream(log_path(), std::ios::binary | std::ios::trunc).write(bytes.data(), size / 2); }
    LogPosition position;
    std::vector<std::string> lines;
    const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
    FUZZ_CHECK(read_new_lines(log_path(), position, 3, keep).ok());
    {
      std::ofstream(log_path(), std::ios::binary | std::ios::app)
          .write(bytes.data() + size / 2, static_cast<std::streamsize>(size - size / 2));
    }
    FUZZ_CHECK(read_new_lines(log_path(), position, 3, keep).ok());
    auto whole = read_new_complete_lines(log_path(), 0);
    FUZZ_CHECK(whole.ok() && lines == whole->lines && position.offset == whole->offset);
  }
  return 0;
}
