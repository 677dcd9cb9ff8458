/*
 * Builds the texts of the Linux desktop entry and the macOS launch agent, and reads the hidden
 * flag back from a desktop entry. Each format has its own escaping, applied to program paths and
 * arguments before they are joined into the text. It works on strings alone and leaves files to
 * its callers. desktop_entry_text writes no Hidden key, so its own output always reads as not
 * hidden.
 */
#include <string_view>

#include "pellora/platform/autostart.hpp"

namespace pellora::platform {
namespace {

// Characters that force an argument into quotes. The percent sign is absent because doubling it is
// enough.
constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";

// One Exec argument: quoted when it holds a reserved character, then the value's own escaping
// (a backslash doubled) on top, as a desktop-entry reader undoes them in the other order.
Result<std::string> exec_argument(std::string_view arg) {
  std::string quoted;
  // An empty argument is quoted too; otherwise it would vanish between two spaces.
  bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (needs_quotes) quoted += '"';
  for (char c : arg) {
    // A newline would end the Exec line and let the rest pass as another key. The cast keeps UTF-8
    // bytes from turning negative where char is signed and being refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return make_error("cannot write a control character into an autostart entry: " +
                        std::string(arg));
    // All four characters are in kReserved, so an argument that holds one is already being quoted.
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';  // field codes start with %
    quoted += c;
  }
  if (needs_quotes) quoted += '"';
  std::string out;
  // Doubles the backslashes of the first pass as well: the argument a\b is first quoted as "a\\b"
  // and leaves here as "a\\\\b". Merging the passes would lose one level.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Each input character is looked at once, so the ampersands this adds are not escaped again. Bytes
// of multi-byte UTF-8 characters never equal these ASCII cases and pass unchanged.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The result points into the caller's text and must not outlive it. Dropping a trailing carriage
// return lets files with Windows line ends parse.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> desktop_entry_text(const std::string& display_name,
                                       const std::filesystem::path& executable,
                                       const std::vector<std::string>& args) {
  std::string exec;
  auto program = exec_argument(executable.string());
  if (!program) return program.error();
  exec += *program;
  for (const auto& a : args) {
    auto arg = exec_argument(a);
    if (!arg) return arg.error();
    exec += ' ' + *arg;
  }
  std::string name;
  // A line break in the name would start a new line in the entry, so it becomes a space; unlike in
  // an argument, it is not an error.
  for (char c : display_name) name += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         name +
         "\n"
         "Comment=Starts " +
         name +
         " at login\n"
         "Exec=" +
         exec +
         "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

std::string launch_agent_plist_text(const std::string& label,
                                    const std::filesystem::path& executable,
                                    const std::vector<std::string>& args) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>" +
      xml_escaped(label) +
      "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>" +
      xml_escaped(executable.string()) + "</string>\n";
  // Each argument is an array element of its own after the program, so spaces need no quoting
  // here, only XML escaping.
  for (const auto& a : args) out += "    <string>" + xml_escaped(a) + "</string>\n";
  out +=
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

bool desktop_entry_hidden(const std::string& text) {
  std::string_view rest = text;
  bool in_entry = false;
  bool hidden = false;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // On a last line without a newline nl is npos, and substr then takes all that is left.
    std::string_view line = trimmed(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Each group header resets the flag, so a Hidden key in a later group such as [Desktop
      // Action x] is ignored.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // "Hidden = true" matches because both sides are trimmed, while "True" and "1" count as not
    // hidden. If the key is repeated, the last one decides.
    if (trimmed(line.substr(0, eq)) == "Hidden") hidden = trimmed(line.substr(eq + 1)) == "true";
  }
  return hidden;
}

}  // namespace pellora::platform
