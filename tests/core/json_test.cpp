/*
 * Checks how records become JSON text and are read back, and what the parser refuses. The writing
 * tests compare the direct text with literals and with the text made through JSON trees, in
 * declared and in sorted key order. The reading tests go through from_value for a finished tree
 * and through read_service_config or parse_json for text, and compare error messages word for
 * word. The strtoull and strtoll defined here stand in for the C library's in this program; they
 * spoil errno only while stray_errno is set, so a test must clear it straight after the parse.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cerrno>

#include "pellora/core.hpp"
#include "pellora/testing/slowdown.hpp"

// The integer conversions, leaving errno set when asked to, as a signal handler that sets errno
// leaves it when it runs just after the conversion.
namespace {
// Atomic because the replaced functions can be called from any thread. It is on only around single
// parses, so that other number conversions in the program keep their normal errno.
std::atomic<bool> stray_errno{false};
template <class F>
F* next_symbol(const char* name) {
  // RTLD_NEXT searches behind this program, where the C library's own function is. An ordinary
  // lookup would find the replacement below, which would then call itself without end.
  return reinterpret_cast<F*>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

// Same name and signature as in the C library, so the JSON parser's conversion of an integer
// without a sign arrives here. The real function is looked up once, on the first call.
extern "C" unsigned long long strtoull(const char* text, char** end, int base) noexcept {
  static auto* const real = next_symbol<unsigned long long(const char*, char**, int)>("strtoull");
  const unsigned long long value = real(text, end, base);
  // Overwrites whatever the conversion left, ERANGE included. For 18446744073709551616 the real
  // function returns the largest value, 18446744073709551615, and the sign that it did not fit is
  // lost.
  if (stray_errno) errno = EINTR;
  return value;
}
// The counterpart for integers with a minus sign. For -9223372036854775809 the value returned is
// the smallest long long, again with ERANGE replaced.
extern "C" long long strtoll(const char* text, char** end, int base) noexcept {
  static auto* const real = next_symbol<long long(const char*, char**, int)>("strtoll");
  const long long value = real(text, end, base);
  if (stray_errno) errno = EINTR;
  return value;
}

namespace pellora {
namespace {

// An empty optional is written as null, not left out, so the keys are the same for a default
// record and a full one.
TEST(JsonWrite, CompactFormsKeepDeclaredOrderAndNulls) {
  EXPECT_EQ(to_compact(SerialStatus{}),
            R"({"connected":false,"path":null,"deviceId":null,"boardType":null,)"
            R"("firmwareVersion":null,"error":null})");
  // The "type" member follows from which animation the variant holds; the three numbers of a frame
  // are red, yellow and green in that order.
  EXPECT_EQ(to_compact(DeviceAnimation(PulseAnimation{1200, {1, 0, 0}})),
            R"({"type":"pulse","intervalMs":1200,"lights":{"red":1,"yellow":0,"green":0}})");
  EXPECT_EQ(to_compact(DeviceAnimation(CycleAnimation{500, {{1, 0, 0}}})),
            R"({"type":"cycle","intervalMs":500,"frames":[{"red":1,"yellow":0,"green":0}]})");
  SerialDeviceMetadata device{"abc", "Light", BoardType::Esp32c3, std::nullopt, "t"};
  EXPECT_EQ(to_compact(device),
            R"({"hardwareId":"abc","displayName":"Light","boardType":"esp32c3",)"
            R"("firmwareVersion":null,"lastSeenAt":"t"})");
  // Only the start is compared, so the default animations can change without touching this test.
  EXPECT_TRUE(to_compact(DeviceAnimationConfig::defaults())
                  .starts_with(R"({"protocolVersion":1,"animations":{)"));
}

// The same record has two key orders. to_compact follows the declaration and begins with
// "version"; the generic value keeps its keys in a sorted map, so "activeAgent" comes first and
// "version" last.
TEST(JsonWrite, StatusOrderDiffersBetweenEventAndGenericValue) {
  AppStatus status;
  // Covers text outside ASCII, which must appear as it is, next to a quote and a backslash, which
  // must be escaped.
  status.message = "Claude Code 空闲 \"q\" \\";
  status.updated_at = "2026-05-01T10:00:00+00:00";
  const std::string compact = to_compact(status);
  EXPECT_TRUE(compact.starts_with(R"({"version":1,"activeAgent":"claude-code","state":"idle",)"))
      << compact;
  EXPECT_NE(compact.find(R"("message":"Claude Code 空闲 \"q\" \\")"), std::string::npos);
  EXPECT_NE(compact.find(R"(,"config":{"activeAgent")"), std::string::npos);

  const std::string sorted = dump_compact(to_value(status));
  EXPECT_TRUE(sorted.starts_with(R"({"activeAgent":"claude-code","config":{"activeAgent")"))
      << sorted;
  EXPECT_TRUE(sorted.ends_with(R"("version":1})")) << sorted;
  // Map entries in byte order through the generic value.
  const auto animations = sorted.find(R"("animations":{"completed")");
  EXPECT_NE(animations, std::string::npos);
  // The brace in the search text picks the animation entry: the serial status has an "error"
  // member too, but with null or a string, and the state "idle" is a plain value.
  EXPECT_LT(sorted.find(R"("error":{)"), sorted.find(R"("idle":{)"));
  EXPECT_LT(sorted.find(R"("waiting":{)"), sorted.find(R"("working":{)"));
}

// The direct writers build text without a tree, so they could drift from the tree forms in order,
// escaping or nulls. Comparing both for the same data catches that without spelling out the text.
TEST(JsonWrite, DirectTextMatchesTheTreeForms) {
  AppStatus status;
  // A tab, a quote, a control character, multi-byte characters and an invalid byte in one string.
  // The space after \xff is needed: a hex escape takes in all hex digits that follow, and the "e"
  // of "end" is one.
  status.message = std::string("tab\t quote\" ctrl\x01 中文 bad\xff end");
  status.updated_at = "2026-05-01T10:00:00.5+00:00";
  status.serial =
      SerialStatus{true, "/dev/ttyUSB0", "dev-1", BoardType::Esp32, "2.1", std::nullopt};
  // Deliberately not in sorted order: sorting applies to object keys, while a list keeps the order
  // it was given.
  status.config.serial_devices.allow_list = {"dev-1", "dev-0"};
  status.config.serial_devices.active_device_id = "dev-1";
  status.config.serial_devices.devices["dev-1"] =
      SerialDeviceMetadata{"dev-1", "Vorlin Light dev-1", BoardType::Esp32c3, "2.1", "t"};
  // An upper-case "D" comes before "d" in byte order, so this entry must precede "dev-1" although
  // it is added later. Its empty fields cover the null and empty-string forms.
  status.config.serial_devices.devices["Dev-0"] = SerialDeviceMetadata{"Dev-0", {}, {}, {}, {}};
  EXPECT_EQ(to_compact(status), dump_compact(to_ordered_json(status)));
  EXPECT_EQ(to_sorted_compact(status), dump_compact(to_value(status)));

  UsbDeviceInfo row{
      "/dev/ttyACM0", "Espressif", "303a",       "1001", BoardType::Esp32c3, true, false,
      true,           "x",         std::nullopt, "1"};
  // A filled row and a default one, so that present and absent values both pass through each
  // writer.
  const std::vector<UsbDeviceInfo> rows{row, UsbDeviceInfo{}};
  EXPECT_EQ(to_compact(rows), dump_compact(to_ordered_json(rows)));
  EXPECT_EQ(to_sorted_compact(rows), dump_compact(to_value(rows)));
  const std::vector<RuntimeIntegrationStatus> reports{
      {AgentId::Codex, true, IntegrationStatusKind::NeedsSetup, "~/.codex/config.toml", "/h", "m"}};
  EXPECT_EQ(to_sorted_compact(reports), dump_compact(to_value(reports)));
  EXPECT_EQ(to_compact(reports), dump_compact(to_ordered_json(reports)));
}

TEST(JsonWrite, PrettyUsesTwoSpacesAndEmptyForms) {
  ServiceConfig config;
  // Cleared to get an empty map, which must stay "{}" on one line, like the empty list; the
  // defaults would fill it with entries.
  config.device_animation_config.animations.clear();
  EXPECT_EQ(to_pretty(config),
            "{\n"
            "  \"activeAgent\": \"claude-code\",\n"
            "  \"deviceAnimationConfig\": {\n"
            "    \"protocolVersion\": 1,\n"
            "    \"animations\": {}\n"
            "  },\n"
            "  \"serialDevices\": {\n"
            "    \"allowList\": [],\n"
            "    \"activeDeviceId\": null,\n"
            "    \"devices\": {}\n"
            "  }\n"
            "}");
}

// The JSON library's dump throws on invalid UTF-8 unless told otherwise. The byte 0xFF must come
// out as EF BF BD, the encoding of U+FFFD.
TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  SerialStatus status;
  status.path = std::string("/dev/tty\xff");
  EXPECT_NE(to_compact(status).find("/dev/tty\xEF\xBF\xBD"), std::string::npos);
}

TEST(JsonRead, RecordsFromGenericValues) {
  // The tag need not come first, and an unknown member such as "extra" is ignored.
  auto solid = from_value<DeviceAnimation>(
      Json::parse(R"({"lights":{"red":1,"yellow":0,"green":0},"type":"solid","extra":true})"));
  ASSERT_TRUE(solid.ok()) << solid.error().message;
  EXPECT_EQ(*solid, DeviceAnimation(SolidAnimation{{1, 0, 0}}));

  // An interval on a solid animation counts as an unknown member and is dropped. The lights may
  // also be a plain array, in the order red, yellow, green.
  auto ignored_interval = from_value<DeviceAnimation>(
      Json::parse(R"({"type":"solid","intervalMs":500,"lights":[0,1,0]})"));
  ASSERT_TRUE(ignored_interval.ok());
  EXPECT_EQ(*ignored_interval, DeviceAnimation(SolidAnimation{{0, 1, 0}}));

  // A record may be given as an array of its fields in declared order, with the tag in front.
  auto array_form = from_value<DeviceAnimation>(Json::parse(R"(["pulse",1200,[1,0,0]])"));
  ASSERT_TRUE(array_form.ok()) << array_form.error().message;
  EXPECT_EQ(*array_form, DeviceAnimation(PulseAnimation{1200, {1, 0, 0}}));

  // Reading checks only that the number fits u8. Whether 2 makes sense for a light is left to
  // validation, so that a value can be read first and judged later.
  auto unvalidated = from_value<LightFrame>(Json::parse(R"({"red":2,"yellow":0,"green":0})"));
  ASSERT_TRUE(unvalidated.ok());
  EXPECT_EQ(unvalidated->red, 2);

  // A variant name may stand alone as a string or as the only key of an object with null as its
  // value.
  EXPECT_EQ(*from_value<AgentId>(Json::parse(R"({"codex":null})")), AgentId::Codex);

  // A missing optional field reads as empty; "allowList" has no such leeway, as the error cases
  // below show.
  auto devices =
      from_value<SerialDevicesConfig>(Json::parse(R"({"allowList":["a"],"devices":{}})"));
  ASSERT_TRUE(devices.ok());
  EXPECT_FALSE(devices->active_device_id);

  // State names are ordinary map keys to the reader, so "busy" gets through and only the
  // validation refuses it.
  auto unknown_key = from_value<DeviceAnimationConfig>(Json::parse(
      R"({"protocolVersion":1,"animations":{"busy":{"type":"solid","lights":[1,0,0]}}})"));
  ASSERT_TRUE(unknown_key.ok());
  EXPECT_EQ(validate_animation_config(*unknown_key).error().message, "unknown state: busy");
}

TEST(JsonRead, ErrorTexts) {
  struct Case {
    const char* what;
    const char* json;
    const char* error;
  };
  // What decides is how the number is written, not its value: 1.0 is refused for u8 although it is
  // whole, and 1e3 is reported as `1000.0`. 256 is an integer and fails only because u8 ends at
  // 255.
  static constexpr Case kCases[] = {
      {"frame", R"({"red":-1,"yellow":0,"green":0})", "invalid value: integer `-1`, expected u8"},
      {"frame", R"({"red":256,"yellow":0,"green":0})", "invalid value: integer `256`, expected u8"},
      {"frame", R"({"red":1.0,"yellow":0,"green":0})",
       "invalid type: floating point `1.0`, expected u8"},
      {"frame", R"({"red":1e3,"yellow":0,"green":0})",
       "invalid type: floating point `1000.0`, expected u8"},
      {"frame", "true", "invalid type: boolean `true`, expected struct LightFrame"},
      {"frame", "[1,0]", "invalid length 2, expected struct LightFrame with 3 elements"},
      {"frame", "[1,0,0,1]", "invalid length 4, expected fewer elements in array"},
      {"frame", R"({"red":1,"yellow":0})", "missing field `green`"},
      {"frame", R"({"red":"1","yellow":0,"green":0})", "invalid type: string \"1\", expected u8"},
      {"animation", R"({"type":"Solid","lights":[1,0,0]})",
       "unknown variant `Solid`, expected one of `solid`, `pulse`, `cycle`"},
      {"animation", R"({"lights":[1,0,0]})", "missing field `type`"},
      {"animation", R"({"type":"pulse","lights":[1,0,0]})", "missing field `intervalMs`"},
      {"animation", R"({"type":"pulse","intervalMs":-5,"lights":[1,0,0]})",
       "invalid value: integer `-5`, expected u64"},
      {"animation", R"({"type":"pulse","intervalMs":1e20,"lights":[1,0,0]})",
       "invalid type: floating point `100000000000000000000.0`, expected u64"},
      {"animation", "7",
       "invalid type: integer `7`, expected internally tagged enum DeviceAnimation"},
      {"config", R"({"animations":{}})", "missing field `protocolVersion`"},
      {"config", R"({"protocolVersion":1,"animations":[]})",
       "invalid type: sequence, expected a map"},
      {"agent", R"("Codex")",
       "unknown variant `Codex`, expected one of `claude-code`, `codex`, `cursor-ide`"},
      {"agent", "3", "invalid type: integer `3`, expected string or map"},
      {"state", R"("Idle")",
       "unknown variant `Idle`, expected one of `idle`, `working`, `waiting`, `completed`, "
       "`error`, "
       "`offline`"},
      {"devices", R"({"activeDeviceId":"a","devices":{}})", "missing field `allowList`"},
      {"devices", R"({"allowList":[1],"devices":{}})",
       "invalid type: integer `1`, expected a string"},
      {"service",
       R"({"activeAgent":"codex","deviceAnimationConfig":{"protocolVersion":1,"animations":{}}})",
       "missing field `serialDevices`"},
      {"text", "null", "invalid type: null, expected a string"},
  };
  for (const auto& c : kCases) {
    const Json value = Json::parse(c.json);
    std::string what = c.what;
    std::string error;
    // A generic lambda because each from_value returns a result of another type. Exactly one line
    // below matches a case's name; with an unknown name the error would stay empty and the
    // comparison fail.
    auto take = [&](const auto& result) { error = result.ok() ? "<ok>" : result.error().message; };
    if (what == "frame") take(from_value<LightFrame>(value));
    if (what == "animation") take(from_value<DeviceAnimation>(value));
    if (what == "config") take(from_value<DeviceAnimationConfig>(value));
    if (what == "agent") take(from_value<AgentId>(value));
    if (what == "state") take(from_value<AgentState>(value));
    if (what == "devices") take(from_value<SerialDevicesConfig>(value));
    if (what == "service") take(from_value<ServiceConfig>(value));
    if (what == "text") take(from_value<std::string>(value));
    EXPECT_EQ(error, c.error) << c.what << " " << c.json;
  }
}

// A finished tree holds one entry per key, so repeats can only be noticed while reading text. A
// repeated record field is an error, but in a map such as "animations" the later entry wins:
// "idle" ends as [0,0,1], not [1,0,0].
TEST(JsonRead, TextSeesDuplicateFieldsButMapsTakeTheLaterEntry) {
  const std::string base =
      R"({"activeAgent":"codex","deviceAnimationConfig":{"protocolVersion":1,"animations":{)"
      R"("idle":{"type":"solid","lights":[1,0,0]},"idle":{"type":"solid","lights":[0,0,1]}}},)"
      R"("serialDevices":{"allowList":[],"devices":{}}})";
  auto config = read_service_config(base);
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(config->device_animation_config.animations.at("idle"),
            DeviceAnimation(SolidAnimation{{0, 0, 1}}));

  // The repeat is an error even though both values are the same.
  auto twice = read_service_config(
      R"({"activeAgent":"codex","activeAgent":"codex","deviceAnimationConfig":{"protocolVersion":1,)"
      R"("animations":{}},"serialDevices":{"allowList":[],"devices":{}}})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "duplicate field `activeAgent`");

  // The rule also holds inside a tagged animation, several levels down.
  auto lights_twice = read_service_config(
      R"({"activeAgent":"codex","deviceAnimationConfig":{"protocolVersion":1,"animations":{"idle":)"
      R"({"type":"solid","lights":[1,0,0],"lights":[1,0,0]}}},"serialDevices":{"allowList":[],"devices":{}}})");
  ASSERT_FALSE(lights_twice.ok());
  EXPECT_EQ(lights_twice.error().message, "duplicate field `lights`");
}

TEST(JsonRead, TextMustBeOneValue) {
  const std::string good =
      R"({"activeAgent":"cursor-ide","deviceAnimationConfig":{"protocolVersion":1,"animations":{}},)"
      R"("serialDevices":{"allowList":[],"devices":{}}})";
  EXPECT_TRUE(read_service_config(" \n" + good + "\n ").ok());
  // A second value after the first is refused, as are an empty text and one that begins with a
  // byte-order mark; white space around the value is fine.
  EXPECT_FALSE(read_service_config(good + " {}").ok());
  EXPECT_FALSE(read_service_config("").ok());
  EXPECT_FALSE(read_service_config("\xEF\xBB\xBF" + good).ok());
  // The JSON library stops at a NUL byte; what follows one must not slip through.
  EXPECT_EQ(read_service_config(good + std::string("\0junk", 5)).error().message,
            "a NUL byte at offset " + std::to_string(good.size()) + " where JSON allows none");
}

// `depth` arrays, or objects with the member "k", around `inner`.
std::string nested(std::size_t depth, bool objects, const std::string& inner = "1") {
  std::string text;
  // An object level adds 6 characters, {"k": in front and } behind, an array level only 2. So
  // nested(2, true) gives {"k":{"k":1}}, and the reserve is enough for both.
  text.reserve(depth * 6 + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += objects ? R"({"k":)" : "[";
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? '}' : ']';
  return text;
}

// The JSON library takes an integer as a double when errno is set after its conversion. A signal
// landing at that moment could thus turn 919 into 919.0, which the record readers refuse for an
// integer field.
TEST(JsonParse, AnIntegerStaysOneWhenErrnoIsLeftSetAfterItsConversion) {
  struct Case {
    const char* text;
    Json::value_t type;
  };
  // The extremes are the largest unsigned 64-bit value, 2^64 - 1, and the smallest signed one,
  // -2^63. One step beyond either, the number has to become a double even though the stray errno
  // hides the range error.
  const std::vector<Case> cases = {
      {"919", Json::value_t::number_unsigned},
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"-12", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      // Out of range, or no integer at all: a double, as without the stray errno.
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775809", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"2e3", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"id":)") + c.text + "}";
    // Parsed with errno left alone, as the reference for the second parse.
    const Json plain = parse_json(text);
    stray_errno = true;
    const Json parsed = parse_json(text);
    stray_errno = false;
    // The types are compared on their own because the JSON library treats 919 and 919.0 as equal,
    // so the last comparison alone would let a changed type pass.
    EXPECT_EQ(plain["id"].type(), c.type) << c.text;
    EXPECT_EQ(parsed["id"].type(), c.type) << c.text;
    EXPECT_EQ(parsed, plain) << c.text;
  }
  // The same through the record reader: its protocol version, interval and lights are all
  // integers, and one of them turned into a double would be an "invalid type" error.
  const std::string config =
      R"({"activeAgent":"codex","deviceAnimationConfig":{"protocolVersion":1,"animations":{)"
      R"("idle":{"type":"solid","lights":[1,0,0]},"working":{"type":"pulse","intervalMs":1200,)"
      R"("lights":[0,1,0]}}},"serialDevices":{"allowList":[],"devices":{}}})";
  stray_errno = true;
  auto read = read_service_config(config);
  // Cleared before the ASSERT, which leaves the test when it fails and would otherwise keep the
  // flag on for the tests after it.
  stray_errno = false;
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(*read, *read_service_config(config));
}

TEST(JsonParse, OneValueWithWhiteSpaceAroundAndNoByteOrderMark) {
  EXPECT_EQ(parse_json(" \t\r\n{\"a\":[1,\"x\"]}\n"), Json::parse(R"({"a":[1,"x"]})"));
  // Failure is reported by a discarded value, not by an exception. The list covers empty and
  // cut-off texts, a second value, a byte-order mark before or after white space, and a byte that
  // is not UTF-8.
  for (const char* bad : {"", " ", "{", "{} {}", "1 x", "\xEF\xBB\xBF{}", "\xEF\xBB\xBF 1",
                          " \xEF\xBB\xBF{}", "\"\xFF\""}) {
    EXPECT_TRUE(parse_json(bad).is_discarded()) << bad;
  }
  // The lengths are given because a string made from a plain literal ends at the first NUL: "{}\0"
  // would become "{}" and parse without complaint.
  for (const std::string& bad : {std::string("{}\0", 3), std::string("{}\0{\"a\"", 7),
                                std::string("[1]\0 x", 6)}) {
    EXPECT_TRUE(parse_json(bad).is_discarded()) << bad;
  }
  // A mark inside a string is text like any other.
  EXPECT_EQ(parse_json("\"\xEF\xBB\xBF\"").get<std::string>(), "\xEF\xBB\xBF");
}

// JSON text can carry half of a surrogate pair as an escape, and the parser refuses such a text as
// a whole. The mending works on the text before parsing and swaps one six-character escape for
// another, so the length stays the same.
TEST(JsonParse, LoneSurrogateEscapesBecomeTheReplacementCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> mended;  // nothing: left as it is
  };
  const Case cases[] = {
      {"lone high", R"({"m":"done \ud83d"})", R"({"m":"done \ufffd"})"},
      {"lone low", R"(["\uDE00 x"])", R"(["\ufffd x"])"},
      {"high before a plain character", R"("\ud83dx")", R"("\ufffdx")"},
      {"high before another escape", R"("\uD83D\u0041")", R"("\ufffd\u0041")"},
      {"high, then a pair", R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {"low, then high at the end", R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},
      {"in a key", R"({"\ud800":1})", R"({"\ufffd":1})"},
      {"valid pair", R"("\ud83d\ude00")", std::nullopt},
      {"escaped backslash before u", R"("\\ud83d")", std::nullopt},
      {"escaped backslash, then an escape", R"("\\\ud83d")", R"("\\\ufffd")"},
      {"escaped quote before it", R"("\"\ud83d")", R"("\"\ufffd")"},
      {"outside any string", R"(\ud83d)", std::nullopt},
      {"after a closed string", R"(["a",\ud83d])", std::nullopt},
      {"cut short", R"("\ud83)", std::nullopt},
      {"no hex", R"("\ud8zz")", std::nullopt},
      {"plain text", R"({"a":"\u00e9\n"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mended = replace_lone_surrogate_escapes(c.text);
    EXPECT_EQ(mended, c.mended);
    // Shows that the mending was needed and enough. Texts left as they are get no such check,
    // since several of them are not valid JSON anyway.
    if (mended) {
      EXPECT_TRUE(parse_json(c.text).is_discarded());
      EXPECT_FALSE(parse_json(*mended).is_discarded());
    }
  }
  EXPECT_EQ(parse_json(*replace_lone_surrogate_escapes(R"("done \ud83d")")).get<std::string>(),
            "done \xEF\xBF\xBD");
}

// The tests run on the test's main thread with the stack the system gives a process, as the app's
// start-up and page commands do; the HTTP and watcher threads get no larger one.
TEST(JsonParse, NestingIsCappedOnEveryReader) {
  // Ends right after the key of an unknown member, so a test adds a value of the wanted depth and
  // the closing brace.
  const std::string record_head =
      R"({"activeAgent":"codex","deviceAnimationConfig":{"protocolVersion":1,"animations":{}},)"
      R"("serialDevices":{"allowList":[],"devices":{}},"extra":)";
  for (bool objects : {false, true}) {
    // Within the cap: the text is one JSON value, and an unknown deep member is ignored.
    EXPECT_FALSE(parse_json(nested(kMaxJsonDepth, objects)).is_discarded());
    // One level less than the cap, because the record around the member is a level itself.
    EXPECT_TRUE(read_service_config(record_head + nested(kMaxJsonDepth - 1, objects) + "}").ok());
    // Begins one level above the cap, to fix the exact limit, and goes on to depths at which a
    // reader that calls itself for each level could run out of stack.
    for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{1000}, std::size_t{10000},
                              std::size_t{100000}, testing::kDeepNesting}) {
      SCOPED_TRACE(std::to_string(depth) + (objects ? " objects" : " arrays"));
      const std::string deep = nested(depth, objects);
      EXPECT_TRUE(parse_json(deep).is_discarded());
      auto config = read_service_config(record_head + deep + "}");
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().message, "recursion limit exceeded");
    }
  }
}

TEST(JsonRead, ValuesNestedBeyondTheCapAreRefusedNotWalked) {
  // Built without a text, so no parser has capped it: the readers must not recurse into it.
  for (std::size_t depth : {kMaxJsonDepth, std::size_t{1000}, testing::kDeepNesting}) {
    // The known fields are valid, so only the depth of the unknown member can make the reading
    // fail.
    Json value = Json::object();
    value["protocolVersion"] = 1;
    value["animations"] = Json::object();
    Json* tip = &value["extra"];
    // Starts at 1 because the record is the first level. Each round puts [null] in place of the
    // innermost null and moves on to the new null, so a depth of 3 gives "extra" the value
    // [[null]].
    for (std::size_t i = 1; i < depth; ++i) {
      *tip = Json::array({nullptr});
      tip = &tip->front();
    }
    auto config = from_value<DeviceAnimationConfig>(value);
    // A value of exactly the cap's depth is still accepted, as it is when read from text.
    if (depth <= kMaxJsonDepth) {
      EXPECT_TRUE(config.ok()) << depth;
    } else {
      ASSERT_FALSE(config.ok()) << depth;
      EXPECT_EQ(config.error().message, "recursion limit exceeded");
    }
  }
}

}  // namespace
}  // namespace pellora
