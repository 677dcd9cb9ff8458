// The forwarder's text handling: UTF-8 checks and repair, Unicode white-space trimming, and the
// Cursor payload turned into its reply line and the summary object sent to the app.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.hpp"
#include "cursor.hpp"
#include "text.hpp"

// Runs each input through repair, trimming and the Cursor step in turn, checking every result.
// Input that is not valid UTF-8 ends after the repair check, so the later steps see valid text
// only.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora::hook;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string repaired = to_utf8_lossy(bytes);
  FUZZ_CHECK(is_valid_utf8(repaired));
  if (!is_valid_utf8(bytes)) return 0;
  FUZZ_CHECK(repaired == bytes);

  const std::string_view trimmed = trim(bytes);
  FUZZ_CHECK(trim(trimmed) == trimmed);
  FUZZ_CHECK(is_valid_utf8(trimmed));
  const std::string_view started = trim_start(bytes);
  // Both trims must agree on where the text starts, and trim_start may cut only from the front.
  FUZZ_CHECK(started.starts_with(trimmed));
  FUZZ_CHECK(bytes.ends_with(started));

  const CursorForward forward = cursor_forward(trimmed);
  FUZZ_CHECK(forward.reply_line == "{}\n" || forward.reply_line == "{\"permission\":\"allow\"}\n" ||
             forward.reply_line == "{\"continue\":true}\n");
  // With exceptions off, malformed JSON parses to a discarded value, which fails is_object below.
  const auto body = nlohmann::json::parse(forward.body, nullptr, false);
  FUZZ_CHECK(body.is_object() && body.size() <= 4);
  for (const auto& [key, value] : body.items()) {
    FUZZ_CHECK(key == "hook_event_name" || key == "status" || key == "tool_name" ||
               key == "cursor_version");
    FUZZ_CHECK(value.is_string());
  }
  // Dumping sorts keys and drops spacing and duplicates, so the body must already be in that form.
  FUZZ_CHECK(body.dump() == forward.body);
  // The JSON parser skips a leading byte order mark, so acceptance must be ruled out here.
  if (trimmed.starts_with("\xEF\xBB\xBF")) FUZZ_CHECK(forward.body == "{}");
  return 0;
}
