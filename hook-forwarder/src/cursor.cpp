#include "cursor.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace pellora::hook {
namespace {

constexpr std::array<const char*, 4> kForwardedFields{"hook_event_name", "status", "tool_name",
                                                      "cursor_version"};

std::string reply_for(const nlohmann::json& summary) {
  const auto event = summary.find("hook_event_name");
  if (event != summary.end()) {
    const auto& name = event->get_ref<const std::string&>();
    if (name == "beforeShellExecution" || name == "beforeMCPExecution" || name == "beforeReadFile")
      return "{\"permission\":\"allow\"}\n";
    if (name == "beforeSubmitPrompt") return "{\"continue\":true}\n";
  }
  return "{}\n";
}

}  // namespace

CursorForward cursor_forward(std::string_view payload) {
  // A leading byte-order mark is not JSON white space (the library would skip it): such a
  // payload counts as one that does not parse.
  const auto parsed = payload.starts_with("\xEF\xBB\xBF")
                          ? nlohmann::json(nlohmann::json::value_t::discarded)
                          : nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);

  // nlohmann's object is an ordered std::map, so the dump comes out with its keys in byte order.
  nlohmann::json summary = nlohmann::json::object();
  if (parsed.is_object()) {
    for (const char* field : kForwardedFields) {
      const auto it = parsed.find(field);
      if (it != parsed.end() && it->is_string()) summary[field] = *it;
    }
  }
  return {reply_for(summary),
          summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace pellora::hook
