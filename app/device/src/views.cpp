/*
 * Builds the USB device list and the control view from a status snapshot passed in by the caller.
 * The list asks the ports themselves and then adds names, missing firmware versions and the active
 * mark from the stored records. The control view touches no port: it looks up the animation for
 * the current state and reduces it to three lamp words.
 */
#include "pellora/device/views.hpp"

#include <algorithm>

#include "pellora/device/discovery.hpp"
#include "pellora/device/records.hpp"

namespace pellora {
namespace {

const SerialDeviceMetadata* stored_record(const AppStatus& status, const std::string& id) {
  const auto& devices = status.config.serial_devices.devices;
  auto it = devices.find(id);
  // The pointer leads into the snapshot, so it is valid only as long as `status` is.
  return it == devices.end() ? nullptr : &it->second;
}

// Fills the fields that come from the configuration: the name, a fallback firmware version, and
// whether the row is the active device.
void merge_record(UsbDeviceInfo& row, const AppStatus& status, const std::string& id) {
  const SerialDeviceMetadata* record = stored_record(status, id);
  row.display_name =
      record && record->display_name ? *record->display_name : default_device_display_name(id);
  // A version reported by the device wins; the stored one only fills a gap.
  if (!row.firmware_version && record) row.firmware_version = record->firmware_version;
  const auto& active = status.config.serial_devices.active_device_id;
  // `allowed` marks the active device; being on the allow list does not set it.
  row.allowed = active && *active == id;
}

LightFrame lamp_pattern(const AppStatus& status) {
  const auto& animations = status.config.device_animation_config.animations;
  auto it = animations.find(std::string(wire_string(status.state)));
  // A state without an animation yields a default LightFrame. A cycle is shown by its first frame
  // and a pulse by its lamps, so timing is lost in this view.
  if (it == animations.end()) return {};
  struct Pattern {
    LightFrame operator()(const SolidAnimation& a) const { return a.lights; }
    LightFrame operator()(const PulseAnimation& a) const { return a.lights; }
    LightFrame operator()(const CycleAnimation& a) const {
      return a.frames.empty() ? LightFrame{} : a.frames.front();
    }
  };
  return std::visit(Pattern{}, it->second);
}

const char* lamp_word(std::uint8_t value) {
  // The same rule as in the CFG lines: 1 is lit and any other value is off.
  return value == 1 ? "solid" : "off";
}

}  // namespace

Result<std::vector<UsbDeviceInfo>> list_usb_devices_for_status(platform::SerialPorts& ports,
                                                               const AppStatus& status) {
  auto listed = ports.list_ports();
  if (!listed) return make_error("unable to list serial ports");

  std::vector<UsbDeviceInfo> rows;
  for (const auto& port : *listed) {
    // Unlike the bridge's selection, no score is asked for here, so a port with an unfamiliar path
    // or vendor is probed too.
    if (!is_display_serial_port(port.path)) continue;
    auto info = probe_device_info(ports, port.path, kListProbeExtra);
    if (!info) continue;
    UsbDeviceInfo row;
    row.path = port.path;
    // Without USB metadata the maker and id fields stay at their defaults.
    if (port.kind == platform::PortKind::Usb && port.usb) {
      row.manufacturer = port.usb->manufacturer;
      row.vendor_id = usb_id_text(port.usb->vendor_id);
      row.product_id = usb_id_text(port.usb->product_id);
    }
    row.board_type = info->board;
    row.compatible = true;
    row.installed = true;
    row.hardware_id = info->device_id;
    row.firmware_version = info->firmware_version;
    merge_record(row, status, info->device_id);
    rows.push_back(std::move(row));
  }

  const SerialStatus& serial = status.serial;
  // A port held open by the bridge may not answer a second opener, so its row is built from the
  // link status instead. Comparing paths prevents a second row when the probe did succeed.
  if (serial.connected && serial.path && serial.device_id &&
      std::none_of(rows.begin(), rows.end(),
                   [&](const UsbDeviceInfo& r) { return r.path == *serial.path; })) {
    UsbDeviceInfo row;
    row.path = *serial.path;
    row.board_type = serial.board_type.value_or(BoardType::Unknown);
    row.compatible = true;
    row.installed = true;
    row.hardware_id = serial.device_id;
    row.firmware_version = serial.firmware_version;
    merge_record(row, status, *serial.device_id);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json device_control(const AppStatus& status) {
  LightFrame lamps = lamp_pattern(status);
  Json view = Json::object();
  view["agent"] = std::string(wire_string(status.active_agent));
  view["light"] = Json{{"green", lamp_word(lamps.green)},
                       {"red", lamp_word(lamps.red)},
                       {"yellow", lamp_word(lamps.yellow)}};
  view["message"] = status.message;
  view["state"] = std::string(wire_string(status.state));
  view["updatedAt"] = status.updated_at;
  view["version"] = 1;
  return view;
}

}  // namespace pellora
