// The session-log reader and line mapper: a file of any bytes is read into complete lines from an
// offset, and every line is mapped or skipped without harm.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.hpp"
#include "pellora/core/files.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)map_codex_rollout_line(bytes);

  { std::ofstream(log_path(), std::ios::binary | std::ios::trunc).write(bytes.data(), size); }
  // From the start and from an offset inside the file, the way a growing file is followed.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{size / 2}}) {
    auto read = read_new_complete_lines(log_path(), offset);
    if (!read) {
      FUZZ_CHECK(!is_valid_utf8(bytes.substr(offset)));
      continue;
    }
    FUZZ_CHECK(read->offset >= offset && read->offset <= size);
    FUZZ_CHECK(read->offset == offset || bytes[read->offset - 1] == '\n');
    FUZZ_CHECK(bytes.substr(read->offset).find('\n') == std::string_view::npos);
    for (const std::string& line : read->lines) {
      FUZZ_CHECK(line.find('\n') == std::string::npos);
      (void)map_codex_rollout_line(line);
    }
    auto again = read_new_complete_lines(log_path(), read->offset);
    FUZZ_CHECK(again.ok() && again->lines.empty() && again->offset == read->offset);
  }
  return 0;
}
