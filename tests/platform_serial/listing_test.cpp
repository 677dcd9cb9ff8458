// The udev listing on recorded devices: every test runs in a umockdev test bed, which also stands
// in for /proc (consoles, processes' controlling terminals).

#include <gtest/gtest.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "pellora/platform/serial/system_serial_ports.hpp"

namespace pellora::platform {
namespace {

namespace fs = std::filesystem;

struct Row {
  std::string path;
  PortKind kind;
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
  auto text = [](const std::optional<std::string>& t) { return t ? "\"" + *t + "\"" : "null"; };
  return out << r.path << " kind " << static_cast<int>(r.kind) << " " << std::hex
             << r.vendor_id.value_or(0) << ":" << r.product_id.value_or(0) << std::dec << " "
             << text(r.manufacturer) << " " << text(r.product) << " " << text(r.serial_number);
}

class RecordedDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    bed_ = umockdev_testbed_new();
    // Asked once the test bed exists: the answer is whether /sys is the test bed's.
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    for (const char* name : {"ch340", "cp2102", "ftdi", "esp32s3", "uarts"}) {
      if (name == plugged_later_) continue;
      GError* error = nullptr;
      std::string file = std::string(PELLORA_DEVICE_RECORDINGS) + "/" + name + ".umockdev";
      ASSERT_TRUE(umockdev_testbed_add_from_file(bed_, file.c_str(), &error))
          << file << ": " << (error ? error->message : "?");
    }
    gchar* root = umockdev_testbed_get_root_dir(bed_);
    proc_ = fs::path(root) / "proc";
    g_free(root);
  }
  void TearDown() override { g_object_unref(bed_); }

  void write_proc(const fs::path& relative, const std::string& text) {
    fs::create_directories((proc_ / relative).parent_path());
    std::ofstream(proc_ / relative) << text;
  }

  std::vector<Row> listed() {
    auto ports = list_udev_serial_ports();
    EXPECT_TRUE(ports) << ports.error().message;
    std::vector<Row> rows;
    if (!ports) return rows;
    for (const auto& p : *ports) {
      Row r{p.path, p.kind, {}, {}, {}, {}, {}};
      if (p.usb) {
        r.vendor_id = p.usb->vendor_id;
        r.product_id = p.usb->product_id;
        r.manufacturer = p.usb->manufacturer;
        r.product = p.usb->product;
        r.serial_number = p.usb->serial_number;
      }
      rows.push_back(r);
    }
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.path < b.path; });
    return rows;
  }

  static std::vector<Row> all_but(const std::string& path) {
    std::vector<Row> rows = kListed;
    std::erase_if(rows, [&](const Row& r) { return r.path == path; });
    return rows;
  }

  // Left out: ttyS0 (the console), ttyS1 and ttyAMA0 (no hardware behind them), ttyS2 (sysfs does
  // not say). The CH340 reports no manufacturer although udev's ID_VENDOR_ENC reads "1a86".
  static inline const std::vector<Row> kListed = {
      {"/dev/ttyACM0", PortKind::Usb, 0x303a, 0x1001, "Espressif", "USB JTAG/serial debug unit",
       "F4:12:FA:5B:3C:10"},
      {"/dev/ttyS4", PortKind::Pci, {}, {}, {}, {}, {}},
      {"/dev/ttyUSB0", PortKind::Usb, 0x1a86, 0x7523, std::nullopt, "USB Serial", std::nullopt},
      {"/dev/ttyUSB1", PortKind::Usb, 0x10c4, 0xea60, "Silicon Labs",
       "CP2102 USB to UART Bridge Controller", "0001"},
      {"/dev/ttyUSB2", PortKind::Usb, 0x0403, 0x6001, "FTDI", "FT232R USB UART", "A50285BI"},
  };

  UMockdevTestbed* bed_ = nullptr;
  fs::path proc_;
  std::string plugged_later_;  // a recording left out of the test bed at first
};

class DevicesPluggedLater : public RecordedDevices {
 protected:
  void SetUp() override {
    plugged_later_ = "ftdi";
    RecordedDevices::SetUp();
  }
};

TEST_F(RecordedDevices, ListsEachAsItReportsItselfAndLeavesOutConsolesAndEmptyUarts) {
  EXPECT_EQ(listed(), kListed);
}

TEST_F(RecordedDevices, LeavesOutKernelConsolesAndControllingTerminals) {
  struct Case {
    std::string file;
    std::string text;
    const char* left_out;
  };
  // The test bed's /proc stands in for files of the real one, whose processes are still the ones
  // listed: the controlling terminals played are those of this test and of its parent.
  // tty_nr in /proc/PID/stat packs the device number as minor[7:0] | major << 8 | minor[19:8]
  // << 20.
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  const Case cases[] = {
      {"consoles", "ttyS4                -W- (EC  p a)    4:68\n", "/dev/ttyS4"},
      {"consoles", "ttyUSB1              -W- (E   p  )  188:1\n", "/dev/ttyUSB1"},
      {self + "/stat",
       self + " (agetty) S 1 " + self + " " + self + " " + std::to_string(188 << 8) + " " + self +
           " 4194560 0",
       "/dev/ttyUSB0"},
      {parent + "/stat", parent + " (sh (login) x) S 1 7 7 " + std::to_string(166 << 8) + " 7 0 0",
       "/dev/ttyACM0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(proc_);
    write_proc(c.file, c.text);
    EXPECT_EQ(listed(), all_but(c.left_out));
  }
}

// The listing that the bridge asks for every 500 ms keeps its scan until udev reports a change:
// a light plugged in or pulled out after the first listing is seen all the same, and a tty that
// becomes a console or a login's terminal is left out at once, without any report.
TEST_F(DevicesPluggedLater, TheKeptListingFollowsUdevReportsAndTtysInUse) {
  const std::string ftdi_bus = "/sys/devices/pci0000:00/0000:00:1d.0";
  const std::string ftdi_tty = ftdi_bus + "/usb3/3-1/3-1:1.0/ttyUSB2/tty/ttyUSB2";
  UdevSerialListing listing;
  auto rows = [&] {
    auto ports = listing.list();
    EXPECT_TRUE(ports) << ports.error().message;
    std::vector<Row> out;
    for (const auto& p : ports ? *ports : std::vector<SerialPortInfo>{}) {
      Row r{p.path, p.kind, {}, {}, {}, {}, {}};
      if (p.usb) {
        r = {p.path,
             p.kind,
             p.usb->vendor_id,
             p.usb->product_id,
             p.usb->manufacturer,
             p.usb->product,
             p.usb->serial_number};
      }
      out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.path < b.path; });
    return out;
  };
  EXPECT_EQ(rows(), all_but("/dev/ttyUSB2"));

  GError* error = nullptr;
  std::string file = std::string(PELLORA_DEVICE_RECORDINGS) + "/ftdi.umockdev";
  // Adding the recording sends the "add" reports that plugging the adapter in would.
  ASSERT_TRUE(umockdev_testbed_add_from_file(bed_, file.c_str(), &error))
      << (error ? error->message : "?");
  EXPECT_EQ(rows(), kListed);

  write_proc("consoles", "ttyS4                -W- (EC  p a)    4:68\n");
  EXPECT_EQ(rows(), all_but("/dev/ttyS4"));
  fs::remove_all(proc_);

  // Removing it does not report itself: the report is sent apart, as the kernel does.
  umockdev_testbed_uevent(bed_, ftdi_tty.c_str(), "remove");
  umockdev_testbed_remove_device(bed_, ftdi_bus.c_str());
  EXPECT_EQ(rows(), all_but("/dev/ttyUSB2"));
}

}  // namespace
}  // namespace pellora::platform
