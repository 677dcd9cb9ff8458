/*
 * Checks the text protocol without any port. On the way in, bytes are decoded to valid UTF-8,
 * split into lines and read as a HELLO reply, which yields id, firmware and board. On the way out,
 * an animation configuration becomes the CFG lines and a state becomes the STATE line. The strings
 * are compared exactly, since they are what a light receives.
 */
#include "pellora/device/protocol.hpp"

#include <gtest/gtest.h>

#include "pellora/core/records.hpp"

namespace pellora {
namespace {

TEST(TokenFromHello, TakesTheTokenAfterTheFirstKey) {
  struct Case {
    const char* line;
    const char* key;
    std::optional<std::string> token;
  };
  // U+00A0, U+3000 and U+2028 separate tokens just as blanks do. That literal is written in pieces
  // because the D and E of DEVICE are hex digits and would be taken into the escape before them.
  const Case cases[] = {
      {"OK DEVICE esp32-01 FW 1.0", "DEVICE", "esp32-01"},
      {"OK DEVICE first DEVICE second", "DEVICE", "first"},
      {"OK FW 1.0 DEVICE", "DEVICE", std::nullopt},  // the key is the last token
      {"OK DEVICE DEVICE x", "DEVICE", "DEVICE"},    // later keys are not looked at
      {"  OK\tDEVICE \t id-1  ", "DEVICE", "id-1"},  // runs of white space
      {"OK\xC2\xA0"
       "DEVICE\xE3\x80\x80"
       "id2\xE2\x80\xA8x",
       "DEVICE", "id2"},                          // Unicode spaces
      {"OK device id", "DEVICE", std::nullopt},   // case-sensitive
      {"OK XDEVICE id", "DEVICE", std::nullopt},  // whole tokens only
      {"", "DEVICE", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_from_hello(c.line, c.key), c.token) << c.line;
  }
}

TEST(ReplyTest, AcceptsAndRefusesLines) {
  struct Case {
    const char* line;
    std::optional<DeviceInfo> info;
  };
  // Acceptance looks for pieces of text, not whole tokens, and in any order: TOKEN contains OK,
  // PROTOCOL 20 contains PROTOCOL 2 and CONFIG 10 contains CONFIG 1. The id is the token after
  // DEVICE and must obey the id rule, so one holding a replacement character from lossy decoding
  // is refused.
  const Case cases[] = {
      {"OK PROTOCOL 2 CONFIG 1 DEVICE esp32c3-4f2a FW 2.1.0",
       DeviceInfo{"esp32c3-4f2a", "2.1.0", BoardType::Esp32c3}},
      {"OK PROTOCOL 2 CONFIG 1 FW 2.1.0 DEVICE", std::nullopt},
      {"ok PROTOCOL 2 CONFIG 1 DEVICE a", std::nullopt},
      {"OK PROTOCOL 2 DEVICE a", std::nullopt},
      {"OK PROTOCOL 3 CONFIG 1 DEVICE a", std::nullopt},
      {"DEVICE desk01 CONFIG 1 PROTOCOL 2 OK",
       DeviceInfo{"desk01", std::nullopt, BoardType::Unknown}},
      {"TOKEN PROTOCOL 20 CONFIG 10 DEVICE d", DeviceInfo{"d", std::nullopt, BoardType::Unknown}},
      {"OK PROTOCOL 2 CONFIG 1 DEVICE one DEVICE two",
       DeviceInfo{"one", std::nullopt, BoardType::Unknown}},
      // An id outside the device-id rule could never be saved: the line does not answer.
      {"OK PROTOCOL 2 CONFIG 1 DEVICE caf\xC3\xA9!", std::nullopt},
      {"OK PROTOCOL 2 CONFIG 1 DEVICE esp32\xEF\xBF\xBD-", std::nullopt},
      {"OK PROTOCOL 2 CONFIG 1 DEVICE a/b FW 1", std::nullopt},
      {"OK PROTOCOL 2 CONFIG 1 DEVICE A-z.0:9_ FW 1",
       DeviceInfo{"A-z.0:9_", "1", BoardType::Unknown}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_hello_reply(c.line), c.info) << c.line;
  }
}

TEST(ReplyTest, BoardFromHardwareTokenElseIdPrefix) {
  struct Case {
    const char* id;
    const char* hardware;  // nullptr: no HARDWARE word
    BoardType board;
  };
  // A HARDWARE word decides alone and in any case, even when unknown: esp32-1 with "unknown" is
  // not taken as esp32. The id's prefix is used only without that word; it is case-sensitive and
  // includes the hyphen, so plain esp32 does not match.
  const Case cases[] = {
      {"esp32-01", "esp8266", BoardType::Esp8266},  {"esp32-01", nullptr, BoardType::Esp32},
      {"esp32", nullptr, BoardType::Unknown},       {"ESP32-01", nullptr, BoardType::Unknown},
      {"esp32c3-x", "ESP32C3", BoardType::Esp32c3}, {"esp8266-9", nullptr, BoardType::Esp8266},
      {"esp32c3-1", nullptr, BoardType::Esp32c3},   {"esp32-1", "unknown", BoardType::Unknown},
      {"desk", "esp32c3", BoardType::Esp32c3},      {"desk", "rp2040", BoardType::Unknown},
  };
  for (const auto& c : cases) {
    std::string line = std::string("OK PROTOCOL 2 CONFIG 1 DEVICE ") + c.id;
    if (c.hardware) line += std::string(" HARDWARE ") + c.hardware;
    auto info = parse_hello_reply(line);
    ASSERT_TRUE(info) << line;
    EXPECT_EQ(info->board, c.board) << line;
  }
}

TEST(ReplyFraming, SplitsLinesAndDropsOneCarriageReturn) {
  // An empty line in the middle is kept, and so is a last line without its newline.
  EXPECT_EQ(split_reply_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  // A newline at the end does not open another, empty line.
  EXPECT_EQ(split_reply_lines("a\r\r\n"), (std::vector<std::string_view>{"a\r"}));
  EXPECT_TRUE(split_reply_lines("").empty());
  auto lines = split_reply_lines("junk\r\nOK PROTOCOL 2 CONFIG 1 DEVICE d1 FW 3\r\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse_hello_reply(lines[1])->firmware_version, "3");  // no carriage return left
}

TEST(ReplyFraming, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(decode_utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literal is split because b is a hex digit and would join the escape.
  EXPECT_EQ(decode_utf8_lossy("a\xFF"
                              "b"),
            "a" + r + "b");
  // Two bytes that begin a valid character give one replacement together, not one each.
  EXPECT_EQ(decode_utf8_lossy("\xE3\x80"), r);  // a character cut short
  // The byte that breaks off the character is kept as text of its own.
  EXPECT_EQ(decode_utf8_lossy("\xE3\x80"
                              "A"),
            r + "A");
  // No valid character starts with ED A0, so each of the three bytes is replaced separately.
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), r + r + r);  // surrogates are not UTF-8
  EXPECT_EQ(decode_utf8_lossy("\xF0\x9F\x92\xA1"), "\xF0\x9F\x92\xA1");
}

TEST(ConfigPush, DefaultConfigurationEncodesToTheEightLines) {
  // The bridge tests expect this same list at the device, so a change to the defaults has to be
  // made in both places.
  EXPECT_EQ(serial_animation_config_commands(DeviceAnimationConfig::defaults()),
            (std::vector<std::string>{
                "CFG RESET",
                "CFG idle CYCLE 500 3 100 ; 010 ; 001",
                "CFG working PULSE 1200 1 0 0",
                "CFG waiting SOLID 0 1 0",
                "CFG completed SOLID 0 0 1",
                "CFG error SOLID 1 0 0",
                "CFG offline SOLID 0 1 0",
                "CFG SAVE",
            }));
}

TEST(ConfigPush, EncodesEachKindWithClampsAndLimits) {
  // One state gives three lines: reset, the state, save. Any other count fails and returns an
  // empty string instead of reading a line that may not exist.
  auto encode_one = [](DeviceAnimation animation) {
    DeviceAnimationConfig config;
    config.animations["working"] = std::move(animation);
    auto lines = serial_animation_config_commands(config);
    EXPECT_EQ(lines.size(), 3u);
    return lines.size() == 3 ? lines[1] : std::string();
  };
  const LightFrame red{1, 0, 0}, all{1, 1, 1};
  // Intervals are held within 100 to 60000: 50 becomes 100 and 100000 becomes 60000, while both
  // limits pass unchanged.
  EXPECT_EQ(encode_one(PulseAnimation{50, red}), "CFG working PULSE 100 1 0 0");
  EXPECT_EQ(encode_one(PulseAnimation{100, red}), "CFG working PULSE 100 1 0 0");
  EXPECT_EQ(encode_one(PulseAnimation{60000, red}), "CFG working PULSE 60000 1 0 0");
  EXPECT_EQ(encode_one(PulseAnimation{100000, red}), "CFG working PULSE 60000 1 0 0");
  // Only the value 1 switches a lamp on; the 2 is written as 0.
  EXPECT_EQ(encode_one(SolidAnimation{LightFrame{2, 1, 0}}), "CFG working SOLID 0 1 0");
  EXPECT_EQ(encode_one(CycleAnimation{700, {all}}), "CFG working CYCLE 700 1 111");
  // With no frames the count is 0 and the blank after it remains.
  EXPECT_EQ(encode_one(CycleAnimation{20, {}}), "CFG working CYCLE 100 0 ");

  // The first channel alternates with k, and the third is set only at k = 9. The encoder keeps
  // eight frames, so the last one, 101, must not appear and the count reads 8.
  std::vector<LightFrame> ten;
  for (int k = 0; k < 10; ++k)
    ten.push_back(LightFrame{std::uint8_t(k % 2), 0, std::uint8_t(k / 9)});
  EXPECT_EQ(encode_one(CycleAnimation{500, ten}),
            "CFG working CYCLE 500 8 000 ; 100 ; 000 ; 100 ; 000 ; 100 ; 000 ; 100");
}

TEST(ConfigPush, SendsOnlyTheSixStatesInTheirFixedOrder) {
  DeviceAnimationConfig config;
  // Even an empty configuration sends reset and save.
  EXPECT_EQ(serial_animation_config_commands(config),
            (std::vector<std::string>{"CFG RESET", "CFG SAVE"}));
  config.animations["offline"] = SolidAnimation{LightFrame{0, 0, 1}};
  // Not one of the six states, so no line is sent for it.
  config.animations["blinking"] = SolidAnimation{LightFrame{1, 1, 1}};
  config.animations["idle"] = SolidAnimation{LightFrame{1, 0, 0}};
  // offline was added before idle, yet idle comes first: the order is the encoder's, not that of
  // insertion.
  EXPECT_EQ(serial_animation_config_commands(config),
            (std::vector<std::string>{"CFG RESET", "CFG idle SOLID 1 0 0",
                                      "CFG offline SOLID 0 0 1", "CFG SAVE"}));
  // Newlines stand between the lines only, with none at the end.
  EXPECT_EQ(encoded_config_text({"CFG RESET", "CFG SAVE"}), "CFG RESET\nCFG SAVE");
}

TEST(StateLine, NamesTheState) {
  // The command has no newline; it is added when the line is written to the port.
  EXPECT_EQ(state_command(AgentState::Working), "STATE working");
  EXPECT_EQ(state_command(AgentState::Offline), "STATE offline");
}

}  // namespace
}  // namespace pellora
