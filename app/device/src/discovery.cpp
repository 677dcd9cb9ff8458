/*
 * Finds the serial port that a light device sits on. Ports are first filtered and scored by path
 * and USB metadata, which costs no input or output on the port; then the candidates are opened in
 * order of score and asked to identify themselves with HELLO. The score only decides who is asked
 * and in what order, while the parsed reply decides whether a port is accepted.
 */
#include "pellora/device/discovery.hpp"

#include <algorithm>
#include <thread>

namespace pellora {
namespace {

using Clock = std::chrono::steady_clock;

// Lower-casing ASCII alone gives the same answers here as full Unicode lower-casing: the only
// non-ASCII characters that lower-case to ASCII letters are the Kelvin sign (k) and dotted
// capital I (i plus a combining dot), and neither can complete any of the words looked for.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

bool is_display_serial_port(std::string_view path) {
  // macOS lists a serial device under both /dev/tty. and /dev/cu. names; dropping the first keeps
  // one device from showing up twice.
  if (path.starts_with("/dev/tty.")) return false;
  std::string lower = ascii_lower(path);
  return !contains(lower, "bluetooth") && !contains(lower, "debug-console");
}

bool is_windows_com_port(std::string_view name) {
  // A bare "COM" has to be refused here, since all_of is true for an empty rest. "com12" passes
  // and "COM1a" does not.
  if (name.size() <= 3) return false;
  if (ascii_lower(name.substr(0, 3)) != "com") return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four lower-case digits with leading zeros kept, so 0x0403 gives "0403", the form the vendor
// comparisons in the scoring expect.
std::string usb_id_text(std::uint16_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[(id >> 12) & 0xF], kDigits[(id >> 8) & 0xF], kDigits[(id >> 4) & 0xF],
          kDigits[id & 0xF]};
}

std::uint8_t serial_port_score_from_usb_metadata(std::string_view path,
                                                 const std::optional<std::string>& manufacturer,
                                                 std::string_view vendor_id,
                                                 std::string_view product_id) {
  std::string p = ascii_lower(path);
  std::string m = ascii_lower(manufacturer.value_or(""));
  std::string v = ascii_lower(vendor_id);
  std::string d = ascii_lower(product_id);
  // The first matching rule wins, so the order matters: exclusions come before the path names, and
  // path names before the vendor id. A USB port called COM7 therefore gets 50 whatever its vendor.
  if (contains(p, "bluetooth") || contains(p, "debug-console")) return 0;
  if (contains(m, "lg")) return 0;
  if (contains(p, "usbserial") || contains(p, "wchusbserial")) return 100;
  if (contains(p, "slab_usbtouart")) return 90;
  if (is_windows_com_port(p)) return 50;
  if (v == "1a86") return d == "7523" ? 100 : 0;
  if (v == "303a" || v == "10c4" || v == "0403") return 90;
  return 0;
}

std::int32_t serial_port_score_from_info(const platform::SerialPortInfo& port) {
  if (port.kind == platform::PortKind::Usb && port.usb) {
    return serial_port_score_from_usb_metadata(port.path, port.usb->manufacturer,
                                               usb_id_text(port.usb->vendor_id),
                                               usb_id_text(port.usb->product_id));
  }
  // Without USB metadata the path is all there is to go on. A path with "wchusbserial" also
  // contains "usbserial", but the joint test adds 100 just once.
  std::string p = ascii_lower(port.path);
  std::int32_t score = 0;
  if (is_windows_com_port(p)) score += 50;
  if (contains(p, "usbserial") || contains(p, "wchusbserial")) score += 100;
  if (contains(p, "slab_usbtouart")) score += 90;
  return score;
}

std::optional<DeviceInfo> probe_device_info(platform::SerialPorts& ports, const std::string& path,
                                            std::chrono::milliseconds extra) {
  auto opened = ports.open(path, kSerialBaud, kProbeTimeout);
  if (!opened) return std::nullopt;
  // The port belongs to `opened` and is closed on return, which lets the bridge open the same path
  // again after a successful probe.
  platform::SerialPort& port = **opened;
  (void)port.write_all(kHelloLine);
  const auto deadline = Clock::now() + kProbeWindow + extra;

  std::string reply;
  std::uint8_t buffer[kProbeReadSize];
  while (Clock::now() < deadline) {
    auto got = port.read(buffer);
    // A failed read is treated like an idle one: pause and retry until the deadline. The deadline
    // is checked between reads, so a read already under way can run past it.
    if (!got || *got == 0) {
      std::this_thread::sleep_for(kIdleReadPause);
      continue;
    }
    reply += decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(buffer), *got));
    // The whole reply is split again after each read, because one line may arrive in several
    // pieces.
    for (std::string_view line : split_reply_lines(reply)) {
      if (auto info = parse_hello_reply(line)) return info;
    }
  }
  return std::nullopt;
}

Result<SerialSelection> select_serial_device(platform::SerialPorts& ports,
                                             const std::optional<std::string>& active_device_id) {
  auto listed = ports.list_ports();
  if (!listed) return make_error("unable to list serial ports");

  struct Candidate {
    std::int32_t score;
    std::string path;
  };
  std::vector<Candidate> candidates;
  for (const auto& port : *listed) {
    if (!is_display_serial_port(port.path)) continue;
    std::int32_t score = serial_port_score_from_info(port);
    if (score > 0) candidates.push_back({score, port.path});
  }
  // Stability keeps the listing order among equal scores: 90, 100, 90 becomes 100, then the first
  // 90, then the second.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  std::string candidate_text;
  for (const auto& c : candidates) {
    if (!candidate_text.empty()) candidate_text += ", ";
    candidate_text += c.path;
  }
  if (candidate_text.empty()) candidate_text = "无";

  for (const auto& c : candidates) {
    auto info = probe_device_info(ports, c.path, kSelectProbeExtra);
    if (!info) continue;
    // With an active id set, other devices that answer are passed over; with none, the first to
    // answer is taken.
    if (active_device_id && info->device_id != *active_device_id) continue;
    return SerialSelection{c.path, std::move(*info)};
  }

  std::string suffix = active_device_id ? " 当前设备: " + *active_device_id + "." : "";
  return make_error("未找到 Pellora Light protocol 2 设备。可用端口: " + candidate_text + "." +
                    suffix);
}

}  // namespace pellora
