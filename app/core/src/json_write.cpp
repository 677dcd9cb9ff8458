#include "pellora/core/json.hpp"

namespace pellora {
namespace {

template <class T>
OrderedJson optional_text(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

OrderedJson optional_board(const std::optional<BoardType>& value) {
  if (!value) return nullptr;
  return to_ordered_json(*value);
}

}  // namespace

OrderedJson to_ordered_json(AgentId v) {
  return std::string(wire_string(v));
}
OrderedJson to_ordered_json(AgentState v) {
  return std::string(wire_string(v));
}
OrderedJson to_ordered_json(BoardType v) {
  return std::string(wire_string(v));
}
OrderedJson to_ordered_json(IntegrationStatusKind v) {
  return std::string(wire_string(v));
}

OrderedJson to_ordered_json(const LightFrame& v) {
  OrderedJson out = OrderedJson::object();
  out["red"] = v.red;
  out["yellow"] = v.yellow;
  out["green"] = v.green;
  return out;
}

OrderedJson to_ordered_json(const DeviceAnimation& v) {
  OrderedJson out = OrderedJson::object();
  if (const auto* solid = std::get_if<SolidAnimation>(&v)) {
    out["type"] = "solid";
    out["lights"] = to_ordered_json(solid->lights);
  } else if (const auto* pulse = std::get_if<PulseAnimation>(&v)) {
    out["type"] = "pulse";
    out["intervalMs"] = pulse->interval_ms;
    out["lights"] = to_ordered_json(pulse->lights);
  } else {
    const auto& cycle = std::get<CycleAnimation>(v);
    out["type"] = "cycle";
    out["intervalMs"] = cycle.interval_ms;
    out["frames"] = to_ordered_json(cycle.frames);
  }
  return out;
}

OrderedJson to_ordered_json(const DeviceAnimationConfig& v) {
  OrderedJson out = OrderedJson::object();
  out["protocolVersion"] = v.protocol_version;
  OrderedJson animations = OrderedJson::object();
  for (const auto& [state, animation] : v.animations)
    animations[state] = to_ordered_json(animation);
  out["animations"] = std::move(animations);
  return out;
}

OrderedJson to_ordered_json(const SerialDeviceMetadata& v) {
  OrderedJson out = OrderedJson::object();
  out["hardwareId"] = v.hardware_id;
  out["displayName"] = optional_text(v.display_name);
  out["boardType"] = optional_board(v.board_type);
  out["firmwareVersion"] = optional_text(v.firmware_version);
  out["lastSeenAt"] = optional_text(v.last_seen_at);
  return out;
}

OrderedJson to_ordered_json(const SerialDevicesConfig& v) {
  OrderedJson out = OrderedJson::object();
  out["allowList"] = v.allow_list;
  out["activeDeviceId"] = optional_text(v.active_device_id);
  OrderedJson devices = OrderedJson::object();
  for (const auto& [id, device] : v.devices) devices[id] = to_ordered_json(device);
  out["devices"] = std::move(devices);
  return out;
}

OrderedJson to_ordered_json(const ServiceConfig& v) {
  OrderedJson out = OrderedJson::object();
  out["activeAgent"] = to_ordered_json(v.active_agent);
  out["deviceAnimationConfig"] = to_ordered_json(v.device_animation_config);
  out["serialDevices"] = to_ordered_json(v.serial_devices);
  return out;
}

OrderedJson to_ordered_json(const SerialStatus& v) {
  OrderedJson out = OrderedJson::object();
  out["connected"] = v.connected;
  out["path"] = optional_text(v.path);
  out["deviceId"] = optional_text(v.device_id);
  out["boardType"] = optional_board(v.board_type);
  out["firmwareVersion"] = optional_text(v.firmware_version);
  out["error"] = optional_text(v.error);
  return out;
}

OrderedJson to_ordered_json(const AppStatus& v) {
  OrderedJson out = OrderedJson::object();
  out["version"] = v.version;
  out["activeAgent"] = to_ordered_json(v.active_agent);
  out["state"] = to_ordered_json(v.state);
  out["message"] = v.message;
  out["updatedAt"] = v.updated_at;
  out["serviceUrl"] = v.service_url;
  out["serial"] = to_ordered_json(v.serial);
  out["config"] = to_ordered_json(v.config);
  return out;
}

OrderedJson to_ordered_json(const UsbDeviceInfo& v) {
  OrderedJson out = OrderedJson::object();
  out["path"] = v.path;
  out["manufacturer"] = optional_text(v.manufacturer);
  out["vendorId"] = optional_text(v.vendor_id);
  out["productId"] = optional_text(v.product_id);
  out["boardType"] = to_ordered_json(v.board_type);
  out["compatible"] = v.compatible;
  out["installed"] = v.installed;
  out["allowed"] = v.allowed;
  out["hardwareId"] = optional_text(v.hardware_id);
  out["displayName"] = optional_text(v.display_name);
  out["firmwareVersion"] = optional_text(v.firmware_version);
  return out;
}

OrderedJson to_ordered_json(const RuntimeIntegrationStatus& v) {
  OrderedJson out = OrderedJson::object();
  out["agent"] = to_ordered_json(v.agent);
  out["configured"] = v.configured;
  out["status"] = to_ordered_json(v.status);
  out["configPath"] = v.config_path;
  out["hookPath"] = v.hook_path;
  out["message"] = v.message;
  return out;
}

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Json to_sorted(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, item] : value.items()) out[key] = to_sorted(item);
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(to_sorted(item));
      return out;
    }
    case OrderedJson::value_t::string:
      return value.get_ref<const std::string&>();
    case OrderedJson::value_t::boolean:
      return value.get<bool>();
    case OrderedJson::value_t::number_integer:
      return value.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case OrderedJson::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

}  // namespace pellora
