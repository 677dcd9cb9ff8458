/*
 * Turns device replies into DeviceInfo records and app settings into command lines. Incoming bytes
 * are decoded to valid UTF-8, split into lines and tested as HELLO replies, whose fields are found
 * by token. In the other direction each stored animation becomes one CFG line between a reset and
 * a save, and the joined lines serve as a fingerprint of what was pushed. One UTF-8 decoder serves
 * both the text repair and the token splitting.
 */
#include "pellora/device/protocol.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "pellora/device/records.hpp"

namespace pellora {
namespace {

// Decodes one code point at `i`; nullopt for an invalid sequence, with `length` the number of
// bytes that form its maximal invalid prefix (at least 1), as lossy UTF-8 decoders count them.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t cp = 0;
  // Bounds for the second byte alone; the later ones use 0x80 to 0xBF. The tighter limits below
  // refuse overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF
  // (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return std::nullopt;
    unsigned char b = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return std::nullopt;
    // Each continuation byte adds six bits: C2 A0 starts with cp = 2 and gives (2 << 6) | 0x20 =
    // 0xA0, the no-break space. length grows only after a good byte, so E2 82 41 fails with length
    // 2 and the 41 is decoded afresh as "A".
    cp = (cp << 6) | (b & 0x3F);
    length = k + 1;
  }
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> tokens;
  // npos means that no token is open. An invalid sequence counts as non-space, so it stays inside
  // its token. The returned views point into `line`, which must outlive them.
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t length = 1;
    auto cp = decode_at(line, i, length);
    bool space = cp && is_unicode_white_space(*cp);
    if (space && start != std::string_view::npos) {
      tokens.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (start != std::string_view::npos) tokens.push_back(line.substr(start));
  return tokens;
}

BoardType board_from(std::optional<std::string> hardware, std::string_view device_id) {
  if (hardware) {
    // Unknown is in the list on purpose of the match: a device that reports that word keeps it,
    // while a word matching none of the four falls through to the id prefix.
    for (BoardType b :
         {BoardType::Esp8266, BoardType::Esp32, BoardType::Esp32c3, BoardType::Unknown}) {
      if (*hardware == wire_string(b)) return b;
    }
  }
  if (device_id.starts_with("esp8266-")) return BoardType::Esp8266;
  // The hyphen keeps the prefixes apart: "esp32c3-1" does not start with "esp32-", so the order of
  // these tests does not matter.
  if (device_id.starts_with("esp32c3-")) return BoardType::Esp32c3;
  if (device_id.starts_with("esp32-")) return BoardType::Esp32;
  return BoardType::Unknown;
}

char lamp_digit(std::uint8_t value) {
  // Only 1 counts as lit; a stored 2 is sent as 0.
  return value == 1 ? '1' : '0';
}

std::string lamps(const LightFrame& f) {
  return {lamp_digit(f.red), ' ', lamp_digit(f.yellow), ' ', lamp_digit(f.green)};
}

std::uint64_t clamp_interval(std::uint64_t ms) {
  // Keeps the interval within 100 to 60000 ms: 50 becomes 100 and 90000 becomes 60000.
  return std::clamp<std::uint64_t>(ms, 100, 60000);
}

struct EncodeAnimation {
  const std::string& state;
  std::string operator()(const SolidAnimation& a) const {
    return "CFG " + state + " SOLID " + lamps(a.lights);
  }
  std::string operator()(const PulseAnimation& a) const {
    return "CFG " + state + " PULSE " + std::to_string(clamp_interval(a.interval_ms)) + " " +
           lamps(a.lights);
  }
  std::string operator()(const CycleAnimation& a) const {
    // Frames after the eighth are dropped, and the count sent is that of the frames kept. A red
    // and then a green frame at 500 ms end the line with "CYCLE 500 2 100 ; 001"; unlike in the
    // other two forms, the three digits have no spaces between them.
    std::size_t count = std::min<std::size_t>(a.frames.size(), 8);
    std::string frames;
    for (std::size_t k = 0; k < count; ++k) {
      if (k > 0) frames += " ; ";
      const LightFrame& f = a.frames[k];
      frames += {lamp_digit(f.red), lamp_digit(f.yellow), lamp_digit(f.green)};
    }
    return "CFG " + state + " CYCLE " + std::to_string(clamp_interval(a.interval_ms)) + " " +
           std::to_string(count) + " " + frames;
  }
};

}  // namespace

std::optional<std::string> token_from_hello(std::string_view line, std::string_view key) {
  auto tokens = tokens_of(line);
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    // Whole tokens are compared and the first match decides, so a later repeat of the key is
    // ignored. A key at the end of the line has no value.
    if (tokens[k] == key) {
      if (k + 1 < tokens.size()) return std::string(tokens[k + 1]);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<DeviceInfo> parse_hello_reply(std::string_view line) {
  if (line.find("OK") == std::string_view::npos) return std::nullopt;
  if (line.find("PROTOCOL 2") == std::string_view::npos) return std::nullopt;
  if (line.find("CONFIG 1") == std::string_view::npos) return std::nullopt;
  auto id = token_from_hello(line, "DEVICE");
  // A device that names itself outside the id rule is not answering: its id could never be
  // saved in a device list.
  if (!id || !validate_device_id(*id)) return std::nullopt;
  DeviceInfo info;
  // The board is worked out while *id still holds its text, since the move below empties it. "OK
  // DEVICE esp32-01 FW 1.2 PROTOCOL 2 CONFIG 1" has no HARDWARE token, so the id prefix gives
  // Esp32.
  info.board = board_from(token_from_hello(line, "HARDWARE"), *id);
  info.firmware_version = token_from_hello(line, "FW");
  info.device_id = std::move(*id);
  return info;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t length = 1;
    if (decode_at(bytes, i, length)) {
      out.append(bytes.substr(i, length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // A whole invalid prefix is skipped for a single replacement character. length is at least 1,
    // so the loop always moves forward.
    i += length;
  }
  return out;
}

std::vector<std::string_view> split_reply_lines(std::string_view text) {
  // The views point into `text`. "A\r\nB" gives "A" and "B"; a final line feed adds no empty line,
  // but a blank line in the middle is kept as an empty view.
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  if (!text.empty()) lines.push_back(text);
  return lines;
}

std::vector<std::string> serial_animation_config_commands(const DeviceAnimationConfig& config) {
  std::vector<std::string> commands{"CFG RESET"};
  // Walking kAllStates fixes the order of the lines, so equal settings give equal text and the
  // bridge does not push them again. States without an animation are skipped.
  for (AgentState state : kAllStates) {
    std::string name(wire_string(state));
    auto it = config.animations.find(name);
    if (it == config.animations.end()) continue;
    commands.push_back(std::visit(EncodeAnimation{name}, it->second));
  }
  commands.emplace_back("CFG SAVE");
  return commands;
}

std::string encoded_config_text(const std::vector<std::string>& commands) {
  std::string text;
  for (std::size_t k = 0; k < commands.size(); ++k) {
    if (k > 0) text += '\n';
    text += commands[k];
  }
  return text;
}

std::string state_command(AgentState state) {
  return "STATE " + std::string(wire_string(state));
}

Result<void> write_command(platform::SerialPort& port, std::string_view text) {
  std::string line(text);
  line += '\n';
  return port.write_all(line);
}

void write_serial_deactivate(platform::SerialPort& port) {
  (void)write_command(port, "CFG offline SOLID 0 0 0");
  std::this_thread::sleep_for(kLinePause);
  (void)write_command(port, "STATE offline");
  // This last pause gives the line time before the caller closes the port.
  std::this_thread::sleep_for(kLinePause);
}

}  // namespace pellora
