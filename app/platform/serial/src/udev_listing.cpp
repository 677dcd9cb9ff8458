#include <fcntl.h>
#include <libudev.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>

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

// udev's *_ENC properties escape bytes as \xNN; that form keeps the spaces the plain one lost.
std::optional<std::string> decode_udev_encoded(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string out;
  for (const char* p = value; *p != '\0'; ++p) {
    if (p[0] == '\\' && p[1] == 'x' && std::isxdigit(static_cast<unsigned char>(p[2])) &&
        std::isxdigit(static_cast<unsigned char>(p[3]))) {
      unsigned byte = 0;
      std::from_chars(p + 2, p + 4, byte, 16);
      out.push_back(static_cast<char>(byte));
      p += 3;
    } else {
      out.push_back(*p);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

// A legacy UART node exists for every possible port; only one with hardware behind it counts.
// The serial core publishes the port type in sysfs, which spares opening the port (an open
// raises the modem lines); TIOCGSERIAL is the fallback for drivers that do not.
bool is_real_uart(udev_device* tty, const char* devnode) {
  if (const char* type = udev_device_get_sysattr_value(tty, "type")) {
    int value = -1;
    std::string_view text(type);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value != PORT_UNKNOWN;
  }
  int fd = ::open(devnode, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  serial_struct info{};
  bool real = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
  ::close(fd);
  return real;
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
  info.manufacturer = decode_udev_encoded(udev_device_get_property_value(tty, "ID_VENDOR_ENC"));
  if (!info.manufacturer)
    info.manufacturer = text_of(udev_device_get_sysattr_value(usb_device, "manufacturer"));
  info.product = decode_udev_encoded(udev_device_get_property_value(tty, "ID_MODEL_ENC"));
  if (!info.product) info.product = text_of(udev_device_get_sysattr_value(usb_device, "product"));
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

}  // namespace

Result<std::vector<SerialPortInfo>> list_udev_serial_ports() {
  udev* context = udev_new();
  if (context == nullptr) return make_error("udev is not available");
  udev_enumerate* enumerate = udev_enumerate_new(context);
  if (enumerate == nullptr) {
    udev_unref(context);
    return make_error("udev is not available");
  }
  udev_enumerate_add_match_subsystem(enumerate, "tty");
  int rc = udev_enumerate_scan_devices(enumerate);
  if (rc < 0) {
    udev_enumerate_unref(enumerate);
    udev_unref(context);
    return make_error(os_error_text(-rc));
  }

  std::vector<SerialPortInfo> ports;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
    udev_device* tty = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
    if (tty == nullptr) continue;
    const char* devnode = udev_device_get_devnode(tty);
    udev_device* parent = udev_device_get_parent(tty);  // owned by tty
    if (devnode != nullptr && parent != nullptr) {
      SerialPortInfo port;
      port.path = devnode;
      udev_device* usb_device =
          udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
      if (usb_device != nullptr) port.usb = usb_info(tty, usb_device);
      if (port.usb) {
        port.kind = PortKind::Usb;
        ports.push_back(std::move(port));
      } else {
        port.kind = kind_of_parent(parent);
        bool legacy_uart = std::string_view(devnode).starts_with("/dev/ttyS");
        if (!legacy_uart || is_real_uart(tty, devnode)) ports.push_back(std::move(port));
      }
    }
    udev_device_unref(tty);
  }
  udev_enumerate_unref(enumerate);
  udev_unref(context);
  return ports;
}

}  // namespace pellora::platform
