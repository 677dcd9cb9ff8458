/*
 * Checks how a list of serial ports is narrowed down to one light. Names unfit for display are
 * dropped, the rest are scored by name and USB ids, and ports with a score are probed with HELLO,
 * best first, until one gives a fitting answer. ScriptedPorts supplies listings, reply pieces and
 * open errors and records each open, which makes the probing order visible. The test against
 * FakeLight goes through the system's ports instead, to check the probe's time window with real
 * delays.
 */
#include "pellora/device/discovery.hpp"

#include <gtest/gtest.h>

#include "pellora/fake_light/fake_light.hpp"
#include "pellora/platform/serial/system_serial_ports.hpp"
#include "test_support.hpp"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using testing::plain_port;
using testing::ScriptedPorts;
using testing::usb_port;

// The debug console is recognised in any case, but the dial-in prefix /dev/tty. only in lower case
// with its dot. That is why /dev/TTY.x and /dev/ttyUSB0 are shown.
TEST(DisplayPorts, HidesDialInBluetoothAndDebugConsole) {
  struct Case {
    const char* path;
    bool shown;
  };
  const Case cases[] = {
      {"/dev/tty.usbserial-10", false},
      {"/dev/cu.usbserial-10", true},
      {"/dev/cu.Bluetooth-Incoming-Port", false},
      {"/dev/cu.debug-console", false},
      {"/dev/cu.DEBUG-Console", false},
      {"/dev/tty.", false},
      {"/dev/TTY.x", true},
      {"/dev/ttyUSB0", true},
      {"/dev/ttyACM0", true},
      {"COM3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_display_serial_port(c.path), c.shown) << c.path;
}

TEST(DisplayPorts, RecognisesWindowsComNames) {
  for (const char* yes : {"COM7", "com7", "COM12", "cOm1"})
    EXPECT_TRUE(is_windows_com_port(yes)) << yes;
  // The whole name must be COM plus ASCII digits. The last entry ends in U+0661, an Arabic digit,
  // which does not count.
  for (const char* no : {"COM", "COM1A", "COM 1", "XCOM1", "", "/dev/COM1", "COM\xD9\xA1"})
    EXPECT_FALSE(is_windows_com_port(no)) << no;
}

TEST(Scores, FromUsbMetadata) {
  struct Case {
    const char* path;
    std::optional<std::string> manufacturer;
    const char* vendor;
    const char* product;
    int score;
  };
  // LG anywhere in the manufacturer, in any case, forces 0 over every other sign, so even aLgo is
  // refused. Bluetooth in the path does the same. Vendor ids match in either case, but 1a86 needs
  // a known product: 7523 gives 100 and 55d4 gives 0. A COM name earns 50 when the ids say
  // nothing.
  const Case cases[] = {
      {"/dev/cu.usbserial-1410", "LG Electronics", "1a86", "7523", 0},
      {"/dev/cu.usbserial-1410", "aLgo", "0000", "0000", 0},
      {"/dev/cu.usbserial-1410", "QinHeng", "0000", "0000", 100},
      {"/dev/cu.usbserial-1410", std::nullopt, "0000", "0000", 100},
      {"/dev/cu.wchusbserial-1", std::nullopt, "0000", "0000", 100},
      {"/dev/cu.usbmodem1101", std::nullopt, "1a86", "7523", 100},
      {"/dev/cu.usbmodem1101", std::nullopt, "1a86", "55d4", 0},
      {"/dev/cu.usbmodem1101", std::nullopt, "303a", "1001", 90},
      {"/dev/cu.usbmodem1101", std::nullopt, "10c4", "ea60", 90},
      {"/dev/cu.usbmodem1101", std::nullopt, "0403", "6001", 90},
      {"/dev/cu.usbmodem1101", std::nullopt, "2341", "0043", 0},
      {"/dev/cu.SLAB_USBtoUART", std::nullopt, "2341", "0043", 90},
      {"COM4", std::nullopt, "2341", "0043", 50},
      {"/dev/cu.Bluetooth-usbserial", std::nullopt, "1a86", "7523", 0},
      {"/dev/ttyUSB0", std::nullopt, "1A86", "7523", 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serial_port_score_from_usb_metadata(c.path, c.manufacturer, c.vendor, c.product),
              c.score)
        << c.path << " " << c.manufacturer.value_or("-") << " " << c.vendor << ":" << c.product;
  }
}

TEST(Scores, FromPortInfo) {
  // Numeric ids must score like their text forms in the table above, and the manufacturer still
  // overrules them.
  EXPECT_EQ(serial_port_score_from_info(usb_port("/dev/ttyUSB0", 0x1A86, 0x7523)), 100);
  EXPECT_EQ(serial_port_score_from_info(usb_port("/dev/ttyACM0", 0x303A, 0x1001)), 90);
  EXPECT_EQ(serial_port_score_from_info(usb_port("/dev/ttyUSB1", 0x0403, 0x6001, "LG")), 0);
  EXPECT_EQ(serial_port_score_from_info(plain_port("/dev/cu.wchusbserial-1")), 100);
  EXPECT_EQ(serial_port_score_from_info(plain_port("COM3")), 50);
  EXPECT_EQ(serial_port_score_from_info(plain_port("/dev/ttyS0")), 0);
  EXPECT_EQ(serial_port_score_from_info(plain_port("/dev/cu.SLAB_USBtoUART")), 90);
  // Outside USB the words add up.
  EXPECT_EQ(serial_port_score_from_info(plain_port("/x/usbserial-slab_usbtouart")), 190);
  // Ids are padded to four lower-case hex digits; without the padding 0x0403 would not match the
  // text 0403.
  EXPECT_EQ(usb_id_text(0x1A86), "1a86");
  EXPECT_EQ(usb_id_text(0x0403), "0403");
  EXPECT_EQ(usb_id_text(0x000F), "000f");
}

// Ends in a space, so that an id can be appended directly.
const std::string kReply = "OK PROTOCOL 2 CONFIG 1 DEVICE ";

TEST(Probe, AcceptsAReplyAsSoonAsItsPiecesPass) {
  ScriptedPorts ports;
  // The first piece already holds every word the test needs: accepted with "desk" as the id.
  ports.scripts["/p1"] = {{"OK PROTOCOL 2 CONFIG 1 DEVICE desk", "01 FW 1\n"}, std::nullopt};
  // Here the id only arrives with the second piece.
  ports.scripts["/p2"] = {{"garbage\xFF\r\nOK PROTOCOL 2 CON", "FIG 1 DEVICE desk02\r\n"},
                          std::nullopt};
  // The last argument is time added to a base window of one second.
  auto first = probe_device_info(ports, "/p1", 0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->device_id, "desk");
  // The reply is cut inside CONFIG, so the first piece cannot pass. The junk line with its invalid
  // byte does not spoil the line after it.
  auto second = probe_device_info(ports, "/p2", 0ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->device_id, "desk02");
  // A port that cannot be opened counts as one without a device.
  EXPECT_FALSE(probe_device_info(ports, "/missing", 0ms));
}

TEST(Probe, GivesUpAtTheDeadlineWhileLinesKeepFailing) {
  ScriptedPorts ports;
  // A thousand pieces keep data coming past the deadline, so the probe must end by the clock and
  // not for lack of input.
  ports.scripts["/p"].chunks.assign(1000, "NOPE\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_device_info(ports, "/p", 100ms));
  auto took = std::chrono::steady_clock::now() - start;
  // One second plus the 100 ms passed in.
  EXPECT_GE(took, 1100ms);
  EXPECT_LT(took, 3s);
}

TEST(Probe, AgainstTheFakeLight) {
  auto ports = platform::system_serial_ports();
  {
    auto options = testing::light_answering(kReply + "esp32-77 FW 9");
    // The noise ends in a newline, which keeps it off the reply's own line.
    options.garbage = "\xFF\xFEnoise\n";
    fake_light::FakeLight light(options);
    auto info = probe_device_info(*ports, light.path(), 0ms);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (DeviceInfo{"esp32-77", "9", BoardType::Esp32}));
    EXPECT_EQ(light.texts(), std::vector<std::string>{"HELLO"});
  }
  {
    // Answers within the window of the device list (1.2 s) but not of a bare 1 s.
    // Two lights, so that the first one's late answer cannot serve the second probe.
    auto late = testing::light_answering(kReply + "late");
    // 1100 ms lies between the two windows: too late for 1000 ms, in time for 1000 + 200 ms.
    late.reply_delay = 1100ms;
    fake_light::FakeLight slow(late);
    EXPECT_FALSE(probe_device_info(*ports, slow.path(), 0ms));
    fake_light::FakeLight again(late);
    EXPECT_TRUE(probe_device_info(*ports, again.path(), 200ms));
  }
}

TEST(Select, RanksCandidatesAndReportsWhatItFound) {
  ScriptedPorts ports;
  ports.listing = {
      plain_port("/dev/ttyS0"),                          // score 0: never probed
      plain_port("/dev/cu.SLAB_USBtoUART"),              // 90, listed first
      usb_port("/dev/cu.usbserial-10", 0x1A86, 0x7523),  // 100
      plain_port("/dev/tty.usbserial-10"),               // dial-in: not shown
      plain_port("/dev/cu.wchusbserial-2"),              // 100, after the other 100
  };
  ports.scripts["/dev/cu.SLAB_USBtoUART"] = {{kReply + "desk02\n"}, std::nullopt};
  ports.scripts["/dev/cu.usbserial-10"] = {{kReply + "desk01\n"}, std::nullopt};
  // The error stands for a port held by another program; the search must pass over it and go on.
  ports.scripts["/dev/cu.wchusbserial-2"] = {{}, "Device or resource busy (os error 16)"};

  // With no id wanted, the first answer ends the search after a single open.
  auto any = select_serial_device(ports, std::nullopt);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->path, "/dev/cu.usbserial-10");
  EXPECT_EQ(any->device.device_id, "desk01");

  // The wanted id is on the lowest-ranked candidate, so both others are tried first.
  auto wanted = select_serial_device(ports, std::string("desk02"));
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->path, "/dev/cu.SLAB_USBtoUART");
  // One open from the first search and three from the second: desk01 answers but is not wanted,
  // the next port is busy, the third fits. The two ports with 100 points keep their listed order.
  EXPECT_EQ(ports.opened(),
            (std::vector<std::string>{"/dev/cu.usbserial-10", "/dev/cu.usbserial-10",
                                      "/dev/cu.wchusbserial-2", "/dev/cu.SLAB_USBtoUART"}));

  auto missing = select_serial_device(ports, std::string("desk03"));
  ASSERT_FALSE(missing);
  // Ports are named in probing order, best score first; the one with score 0 and the dial-in one
  // are left out.
  EXPECT_EQ(missing.error().message,
            "未找到 Pellora Light protocol 2 设备。可用端口: /dev/cu.usbserial-10, "
            "/dev/cu.wchusbserial-2, /dev/cu.SLAB_USBtoUART. 当前设备: desk03.");
}

TEST(Select, NoCandidatesAndListingFailures) {
  ScriptedPorts ports;
  // Both ports score 0, so the message reports no available port although the listing is not
  // empty.
  ports.listing = {plain_port("/dev/ttyS0"), plain_port("/dev/cu.Bluetooth-usbserial")};
  auto none = select_serial_device(ports, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "未找到 Pellora Light protocol 2 设备。可用端口: 无.");
  EXPECT_TRUE(ports.opened().empty());

  ports.list_error = "udev is not available";
  auto failed = select_serial_device(ports, std::string("x"));
  ASSERT_FALSE(failed);
  // The caller gets a fixed message, not the text of the underlying error.
  EXPECT_EQ(failed.error().message, "unable to list serial ports");
}

}  // namespace
}  // namespace pellora
