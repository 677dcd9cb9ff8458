#pragma once

#include <string>
#include <string_view>

namespace pellora::hook {

// What the forwarder does for Cursor: the line Cursor reads on standard output, and the few plain
// fields sent on to the app (prompts, commands and file contents stay on the machine).
struct CursorForward {
  std::string reply_line;  // with its newline
  std::string body;        // compact JSON, keys sorted
};

CursorForward cursor_forward(std::string_view payload);

}  // namespace pellora::hook
