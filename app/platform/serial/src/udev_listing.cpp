#include <dirent.h>
#include <libudev.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "pellora/platform/serial/system_serial_ports.hpp"

namespace pellora::platform {
namespace {

std::optional<std::string> text_of(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::uint16_t> hex_id(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  std::uint16_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

// A tty the listing may return, with what tells whether it is in use when a listing is asked for.
struct TtyEntry {
  SerialPortInfo port;
  std::string sysname;
  std::string syspath;
  dev_t number = 0;
};

// The ttys a listing must never return: kernel consoles and every process's controlling terminal
// (a serial login's getty, a shell). Opening one to probe it would write to the console or change
// the line under the login's feet. Both change without udev hearing of it, so they are asked
// afresh on every listing, and only for the ttys it would return.
struct TtysInUse {
  std::set<std::string> console_names;  // from /proc/consoles
  std::set<dev_t> devices;              // consoles and controlling terminals among the wanted
};

TtysInUse ttys_in_use(const std::set<dev_t>& wanted) {
  TtysInUse in_use;
  std::ifstream consoles("/proc/consoles");
  for (std::string line; std::getline(consoles, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (!name.empty()) in_use.console_names.insert(name);
    // The last field is major:minor.
    auto colon = line.rfind(':');
    auto space = line.rfind(' ', colon);
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (colon != std::string::npos && space != std::string::npos &&
        std::sscanf(line.c_str() + space + 1, "%u:%u", &major_number, &minor_number) == 2) {
      in_use.devices.insert(makedev(major_number, minor_number));
    }
  }
  auto all_found = [&] {
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](dev_t number) { return in_use.devices.count(number) != 0; });
  };
  if (wanted.empty() || all_found()) return in_use;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
      std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
      std::string stat;
      if (!std::getline(stat_file, stat)) continue;
      // pid (comm) state ppid pgrp session tty_nr ...; comm may hold spaces and parentheses.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 1));
      std::string state;
      long ppid = 0;
      long pgrp = 0;
      long session = 0;
      long long tty_nr = 0;
      if (!(fields >> state >> ppid >> pgrp >> session >> tty_nr) || tty_nr == 0) continue;
      auto nr = static_cast<unsigned long long>(tty_nr);
      unsigned major_number = (nr >> 8) & 0xfff;
      unsigned minor_number = (nr & 0xff) | ((nr >> 12) & 0xfff00);
      dev_t number = makedev(major_number, minor_number);
      if (wanted.count(number) == 0) continue;
      in_use.devices.insert(number);
      if (all_found()) break;
    }
    ::closedir(proc);
  }
  return in_use;
}

std::string_view trimmed(const char* value) {
  std::string_view text(value == nullptr ? "" : value);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

bool is_in_use(const TtyEntry& tty, const TtysInUse& in_use) {
  std::ifstream console_file(tty.syspath + "/console");
  std::string console;
  std::getline(console_file, console);
  if (trimmed(console.c_str()) == "Y") return true;
  if (in_use.console_names.count(tty.sysname)) return true;
  return tty.number != 0 && in_use.devices.count(tty.number) != 0;
}

// Names the kernel's UART drivers give their ports: a node exists for each possible port, with
// or without hardware behind it.
bool is_uart_name(std::string_view name) {
  static constexpr std::string_view prefixes[] = {"ttyS",  "ttyAMA", "ttymxc", "ttyO",    "ttySAC",
                                                  "ttyHS", "ttyMSM", "ttyTHS", "ttySC",   "ttyPS",
                                                  "ttyUL", "ttyMV",  "ttyLP",  "ttyMFD",  "ttySIF",
                                                  "ttyAS", "ttySTM", "ttyBCM", "ttyRPMSG"};
  for (auto prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The serial core publishes the port type in sysfs; PORT_UNKNOWN means no hardware. Without the
// attribute sysfs cannot tell, and opening the port to ask would raise its modem lines, so the
// port is left out.
bool is_real_uart(udev_device* tty) {
  const char* type = udev_device_get_sysattr_value(tty, "type");
  if (type == nullptr) return false;
  std::string_view text = trimmed(type);
  int value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value != PORT_UNKNOWN;
}

std::optional<UsbPortInfo> usb_info(udev_device* tty, udev_device* usb_device) {
  // The tty carries the usb_id properties when udev's rules ran; the USB device's own attributes
  // serve when they did not (for example in a container without a udev daemon).
  auto vendor = hex_id(udev_device_get_property_value(tty, "ID_VENDOR_ID"));
  auto product = hex_id(udev_device_get_property_value(tty, "ID_MODEL_ID"));
  if (!vendor) vendor = hex_id(udev_device_get_sysattr_value(usb_device, "idVendor"));
  if (!product) product = hex_id(udev_device_get_sysattr_value(usb_device, "idProduct"));
  if (!vendor || !product) return std::nullopt;

  UsbPortInfo info;
  info.vendor_id = *vendor;
  info.product_id = *product;
  // The device's own string descriptors only: udev's ID_VENDOR_ENC and ID_MODEL_ENC hold the hex
  // ids when the device reports no such string (most CH340 boards have no manufacturer).
  info.manufacturer = text_of(udev_device_get_sysattr_value(usb_device, "manufacturer"));
  info.product = text_of(udev_device_get_sysattr_value(usb_device, "product"));
  info.serial_number = text_of(udev_device_get_property_value(tty, "ID_SERIAL_SHORT"));
  if (!info.serial_number)
    info.serial_number = text_of(udev_device_get_sysattr_value(usb_device, "serial"));
  return info;
}

PortKind kind_of_parent(udev_device* parent) {
  for (udev_device* d = parent; d != nullptr; d = udev_device_get_parent(d)) {
    const char* subsystem = udev_device_get_subsystem(d);
    if (subsystem == nullptr) continue;
    if (std::strcmp(subsystem, "usb") == 0) return PortKind::Unknown;  // a USB port without ids
    if (std::strcmp(subsystem, "pci") == 0) return PortKind::Pci;
    if (std::strcmp(subsystem, "bluetooth") == 0) return PortKind::Bluetooth;
  }
  return PortKind::Unknown;
}

// Every tty that has a device node and a device behind it and is not a UART without hardware,
// whether in use or not.
Result<std::vector<TtyEntry>> scan_ttys(udev* context) {
  udev_enumerate* enumerate = udev_enumerate_new(context);
  if (enumerate == nullptr) return make_error("udev is not available");
  udev_enumerate_add_match_subsystem(enumerate, "tty");
  int rc = udev_enumerate_scan_devices(enumerate);
  if (rc < 0) {
    udev_enumerate_unref(enumerate);
    return make_error(os_error_text(-rc));
  }

  std::vector<TtyEntry> ttys;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
    udev_device* tty = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
    if (tty == nullptr) continue;
    const char* devnode = udev_device_get_devnode(tty);
    udev_device* parent = udev_device_get_parent(tty);  // owned by tty
    if (devnode != nullptr && parent != nullptr) {
      TtyEntry found;
      SerialPortInfo& port = found.port;
      port.path = devnode;
      const char* name = udev_device_get_sysname(tty);
      found.sysname = name != nullptr ? name : "";
      found.syspath = udev_device_get_syspath(tty);
      found.number = udev_device_get_devnum(tty);
      udev_device* usb_device =
          udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
      if (usb_device != nullptr) port.usb = usb_info(tty, usb_device);
      if (port.usb) {
        port.kind = PortKind::Usb;
        ttys.push_back(std::move(found));
      } else {
        port.kind = kind_of_parent(parent);
        bool uart = (name != nullptr && is_uart_name(name)) ||
                    udev_device_get_sysattr_value(tty, "type") != nullptr;
        if (!uart || is_real_uart(tty)) ttys.push_back(std::move(found));
      }
    }
    udev_device_unref(tty);
  }
  udev_enumerate_unref(enumerate);
  return ttys;
}

// The scanned ttys less those in use now; nothing is asked of /proc when there are none.
std::vector<SerialPortInfo> ports_not_in_use(const std::vector<TtyEntry>& ttys) {
  std::vector<SerialPortInfo> ports;
  if (ttys.empty()) return ports;
  std::set<dev_t> wanted;
  for (const auto& tty : ttys) {
    if (tty.number != 0) wanted.insert(tty.number);
  }
  const TtysInUse in_use = ttys_in_use(wanted);
  for (const auto& tty : ttys) {
    if (!is_in_use(tty, in_use)) ports.push_back(tty.port);  // left out, so nothing probes it
  }
  return ports;
}

}  // namespace

Result<std::vector<SerialPortInfo>> list_udev_serial_ports() {
  udev* context = udev_new();
  if (context == nullptr) return make_error("udev is not available");
  auto ttys = scan_ttys(context);
  udev_unref(context);
  if (!ttys) return ttys.error();
  return ports_not_in_use(*ttys);
}

struct UdevSerialListing::State {
  std::mutex mutex;
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;  // none: every listing scans again
  std::optional<std::vector<TtyEntry>> ttys;
};

UdevSerialListing::UdevSerialListing() : state_(std::make_unique<State>()) {}

UdevSerialListing::~UdevSerialListing() {
  if (state_->monitor) udev_monitor_unref(state_->monitor);
  if (state_->context) udev_unref(state_->context);
}

Result<std::vector<SerialPortInfo>> UdevSerialListing::list() {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (s.context == nullptr) {
    s.context = udev_new();
    if (s.context == nullptr) return make_error("udev is not available");
    // Listening starts before the first scan, so a tty that appears meanwhile is not missed.
    // Without a udev daemon nobody relays the kernel's own reports, so they are read directly.
    const char* source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    s.monitor = udev_monitor_new_from_netlink(s.context, source);
    if (s.monitor != nullptr &&
        (udev_monitor_filter_add_match_subsystem_devtype(s.monitor, "tty", nullptr) < 0 ||
         udev_monitor_enable_receiving(s.monitor) < 0)) {
      udev_monitor_unref(s.monitor);
      s.monitor = nullptr;
    }
  }
  if (s.monitor == nullptr) {
    s.ttys.reset();
  } else {
    // Any report of a tty added, removed or changed means a scan; the reports themselves are not
    // needed. A report that cannot be read (reports lost to a full buffer) counts as one too.
    pollfd ready{udev_monitor_get_fd(s.monitor), POLLIN, 0};
    while (::poll(&ready, 1, 0) > 0) {
      s.ttys.reset();
      udev_device* reported = udev_monitor_receive_device(s.monitor);
      if (reported == nullptr) break;
      udev_device_unref(reported);
    }
  }
  if (!s.ttys) {
    auto scanned = scan_ttys(s.context);
    if (!scanned) return scanned.error();
    s.ttys = std::move(*scanned);
  }
  return ports_not_in_use(*s.ttys);
}

}  // namespace pellora::platform
