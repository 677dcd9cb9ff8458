// Writers of the shared records. Each record lists its members once (the `put` overloads); two
// back ends walk that list: one writes compact text straight into a string (in declared or in
// sorted key order), the other builds an ordered tree for the pretty form and the generic value.
// Writing text directly keeps the per-request cost of the status reply and event small.

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <initializer_list>

#include "pellora/core/files.hpp"
#include "pellora/core/json.hpp"

namespace pellora {
namespace {

// One entry of a record's member list, with its type erased. It keeps the address of the value and
// a function that knows the real type, so members of different types fit in one initializer_list.
// The address is only borrowed: the value must live until `object` returns.
template <class W>
struct Member {
  std::string_view key;
  const void* value;
  void (*write)(W&, const void*);

  // `put` is called here before any overload is declared. That works because the call depends on
  // W: both writers live in this unnamed namespace, so argument-dependent lookup finds the later
  // overloads when the template is instantiated, even for a plain `bool` or `std::string`.
  template <class T>
  Member(std::string_view k, const T& v)
      : key(k), value(&v), write([](W& w, const void* p) { put(w, *static_cast<const T*>(p)); }) {}
};

// --- compact text ------------------------------------------------------------------------------

class TextWriter {
 public:
  TextWriter(std::string& out, bool sorted) : out_(out), sorted_(sorted) {}

  void raw(std::string_view text) { out_.append(text); }
  void null() { out_.append("null"); }
  void boolean(bool v) { out_.append(v ? "true" : "false"); }
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion cannot run
  // out of room and `ec` needs no check. to_chars writes no terminator, hence the append by range.
  void number(std::uint64_t v) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out_.append(buffer, end);
  }
  // Writes a quoted JSON string. Stretches that need no escape are copied in one append, and
  // `plain` marks where the current stretch began. For the three bytes a"b, the quote at index 1
  // flushes a, sets `plain` to 2 and writes the escape; the append after the loop adds b.
  void text(std::string_view s) {
    if (!is_valid_utf8(s)) {
      // Rare: let the library apply its replacement rule so both back ends agree.
      out_ += dump_compact(OrderedJson(std::string(s)));
      return;
    }
    out_ += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, fall
      // below 0x20 and be escaped one by one, breaking multi-byte UTF-8 sequences.
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s.substr(plain, i - plain));
      plain = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
          out_ += buffer;
        }
      }
    }
    out_.append(s.substr(plain));
    out_ += '"';
  }

  // Orders pointers to the members instead of the members, which an initializer_list exposes as
  // const. A record may have at most 16 members; the largest one here, UsbDeviceInfo, has 11.
  // Raise the array size before adding a record beyond that.
  void object(std::initializer_list<Member<TextWriter>> members) {
    std::array<const Member<TextWriter>*, 16> order{};
    std::size_t n = 0;
    assert(members.size() <= order.size());
    for (const auto& m : members) order[n++] = &m;
    // Compares keys byte by byte, so the lights of a frame, declared as red, yellow, green, come
    // out as green, red, yellow.
    if (sorted_) {
      std::sort(order.begin(), order.begin() + n,
                [](const auto* a, const auto* b) { return a->key < b->key; });
    }
    out_ += '{';
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out_ += ',';
      text(order[i]->key);
      out_ += ':';
      // Nested records receive this same writer, so the chosen key order holds at every depth.
      order[i]->write(*this, order[i]->value);
    }
    out_ += '}';
  }

  // Maps are std::maps: their entries already come in byte order of the keys.
  template <class T>
  void map(const std::map<std::string, T>& entries) {
    // `sorted_` has no part here, since both orders give the same text for a map. An empty map
    // gives {}.
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : entries) {
      if (!first) out_ += ',';
      first = false;
      text(key);
      out_ += ':';
      put(*this, value);
    }
    out_ += '}';
  }

  template <class T>
  void array(const std::vector<T>& items) {
    // Items keep their vector order in sorted mode too; only object keys are reordered.
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      put(*this, items[i]);
    }
    out_ += ']';
  }

 private:
  // Borrowed, and only appended to, so the string must outlive the writer.
  std::string& out_;
  bool sorted_;
};

// --- ordered tree ------------------------------------------------------------------------------

class TreeWriter {
 public:
  explicit TreeWriter(OrderedJson& root) : slot_(&root) {}

  void null() { *slot_ = nullptr; }
  void boolean(bool v) { *slot_ = v; }
  void number(std::uint64_t v) { *slot_ = v; }
  void text(std::string_view s) { *slot_ = std::string(s); }

  // Fills the current slot with an object, then aims `slot_` at each new member in turn so that
  // the nested `put` writes straight into its place in the tree. Keys must be unique within a
  // record: a repeated key would reuse its first slot here, while the text writer would write it
  // twice.
  void object(std::initializer_list<Member<TreeWriter>> members) {
    *slot_ = OrderedJson::object();
    // Sized up front: growing an ordered object copies its members, subtrees included.
    slot_->get_ref<OrderedJson::object_t&>().reserve(members.size());
    // `slot_` moves during the loop, so the object's own address is kept here. Putting it back at
    // the end lets an enclosing container rely on `slot_` being unchanged after each `put`.
    OrderedJson* parent = slot_;
    for (const auto& m : members) {
      slot_ = &(*parent)[std::string(m.key)];
      m.write(*this, m.value);
    }
    slot_ = parent;
  }

  template <class T>
  void map(const std::map<std::string, T>& entries) {
    *slot_ = OrderedJson::object();
    // With room for all entries, adding one does not reallocate the object's storage.
    slot_->get_ref<OrderedJson::object_t&>().reserve(entries.size());
    OrderedJson* parent = slot_;
    for (const auto& [key, value] : entries) {
      slot_ = &(*parent)[key];
      put(*this, value);
    }
    slot_ = parent;
  }

  template <class T>
  void array(const std::vector<T>& items) {
    *slot_ = OrderedJson::array();
    slot_->get_ref<OrderedJson::array_t&>().reserve(items.size());
    OrderedJson* parent = slot_;
    for (const auto& item : items) {
      // A null placeholder is added first, because `put` needs an existing node to fill. The
      // pointer to it is used only until the item is written, before the next push_back.
      parent->push_back(nullptr);
      slot_ = &parent->back();
      put(*this, item);
    }
    slot_ = parent;
  }

 private:
  // The node that the next write replaces. Scalars overwrite it, while containers move it through
  // their children and then restore it.
  OrderedJson* slot_;
};

// --- the records' members, once --------------------------------------------------------------

template <class W> void put(W& w, bool v) { w.boolean(v); }
// Widening to 64 bits makes a byte print as digits; it is never treated as a character.
template <class W> void put(W& w, std::uint8_t v) { w.number(v); }
template <class W> void put(W& w, std::uint32_t v) { w.number(v); }
template <class W> void put(W& w, std::uint64_t v) { w.number(v); }
template <class W> void put(W& w, const std::string& v) { w.text(v); }
template <class W> void put(W& w, AgentId v) { w.text(wire_string(v)); }
template <class W> void put(W& w, AgentState v) { w.text(wire_string(v)); }
template <class W> void put(W& w, BoardType v) { w.text(wire_string(v)); }
template <class W> void put(W& w, IntegrationStatusKind v) { w.text(wire_string(v)); }
template <class W, class T> void put(W& w, const std::optional<T>& v);
template <class W, class T> void put(W& w, const std::vector<T>& v) { w.array(v); }
template <class W, class T> void put(W& w, const std::map<std::string, T>& v) { w.map(v); }

template <class W> void put(W& w, const LightFrame& v) {
  w.object({{"red", v.red}, {"yellow", v.yellow}, {"green", v.green}});
}

template <class W> void put(W& w, const DeviceAnimation& v) {
  // These are std::string objects because a bare literal would prefer the `bool` overload, through
  // the pointer conversion, and be written as true. Being static, they also outlive the member
  // list that points at them.
  static const std::string kSolid = "solid", kPulse = "pulse", kCycle = "cycle";
  if (const auto* solid = std::get_if<SolidAnimation>(&v)) {
    w.object({{"type", kSolid}, {"lights", solid->lights}});
  } else if (const auto* pulse = std::get_if<PulseAnimation>(&v)) {
    w.object({{"type", kPulse}, {"intervalMs", pulse->interval_ms}, {"lights", pulse->lights}});
  } else {
    // Takes whatever the two tests above did not match. If the variant gains another alternative,
    // this still compiles but std::get throws for it, so add a branch before this one.
    const auto& cycle = std::get<CycleAnimation>(v);
    w.object({{"type", kCycle}, {"intervalMs", cycle.interval_ms}, {"frames", cycle.frames}});
  }
}

template <class W> void put(W& w, const DeviceAnimationConfig& v) {
  w.object({{"protocolVersion", v.protocol_version}, {"animations", v.animations}});
}

template <class W> void put(W& w, const SerialDeviceMetadata& v) {
  w.object({{"hardwareId", v.hardware_id},
            {"displayName", v.display_name},
            {"boardType", v.board_type},
            {"firmwareVersion", v.firmware_version},
            {"lastSeenAt", v.last_seen_at}});
}

template <class W> void put(W& w, const SerialDevicesConfig& v) {
  w.object({{"allowList", v.allow_list},
            {"activeDeviceId", v.active_device_id},
            {"devices", v.devices}});
}

template <class W> void put(W& w, const ServiceConfig& v) {
  w.object({{"activeAgent", v.active_agent},
            {"deviceAnimationConfig", v.device_animation_config},
            {"serialDevices", v.serial_devices}});
}

template <class W> void put(W& w, const SerialStatus& v) {
  w.object({{"connected", v.connected},
            {"path", v.path},
            {"deviceId", v.device_id},
            {"boardType", v.board_type},
            {"firmwareVersion", v.firmware_version},
            {"error", v.error}});
}

template <class W> void put(W& w, const AppStatus& v) {
  w.object({{"version", v.version},
            {"activeAgent", v.active_agent},
            {"state", v.state},
            {"message", v.message},
            {"updatedAt", v.updated_at},
            {"serviceUrl", v.service_url},
            {"serial", v.serial},
            {"config", v.config}});
}

template <class W> void put(W& w, const UsbDeviceInfo& v) {
  w.object({{"path", v.path},
            {"manufacturer", v.manufacturer},
            {"vendorId", v.vendor_id},
            {"productId", v.product_id},
            {"boardType", v.board_type},
            {"compatible", v.compatible},
            {"installed", v.installed},
            {"allowed", v.allowed},
            {"hardwareId", v.hardware_id},
            {"displayName", v.display_name},
            {"firmwareVersion", v.firmware_version}});
}

template <class W> void put(W& w, const RuntimeIntegrationStatus& v) {
  w.object({{"agent", v.agent},
            {"configured", v.configured},
            {"status", v.status},
            {"configPath", v.config_path},
            {"hookPath", v.hook_path},
            {"message", v.message}});
}

// An empty optional is written as null and its key stays, so a record shows the same set of keys
// whatever its values are.
template <class W, class T> void put(W& w, const std::optional<T>& v) {
  if (v) {
    put(w, *v);
  } else {
    w.null();
  }
}

template <class T>
OrderedJson tree_of(const T& v) {
  // Starts as null; the writer replaces it in place through its pointer, so `out` must not be
  // moved before `put` returns.
  OrderedJson out;
  TreeWriter writer(out);
  put(writer, v);
  return out;
}

template <class T>
std::string text_of(const T& v, bool sorted) {
  std::string out;
  // A starting capacity that saves early reallocations, not a limit: longer text still grows the
  // string.
  out.reserve(1024);
  TextWriter writer(out, sorted);
  put(writer, v);
  return out;
}

}  // namespace

OrderedJson to_ordered_json(AgentId v) { return tree_of(v); }
OrderedJson to_ordered_json(AgentState v) { return tree_of(v); }
OrderedJson to_ordered_json(BoardType v) { return tree_of(v); }
OrderedJson to_ordered_json(IntegrationStatusKind v) { return tree_of(v); }
OrderedJson to_ordered_json(const LightFrame& v) { return tree_of(v); }
OrderedJson to_ordered_json(const DeviceAnimation& v) { return tree_of(v); }
OrderedJson to_ordered_json(const DeviceAnimationConfig& v) { return tree_of(v); }
OrderedJson to_ordered_json(const SerialDeviceMetadata& v) { return tree_of(v); }
OrderedJson to_ordered_json(const SerialDevicesConfig& v) { return tree_of(v); }
OrderedJson to_ordered_json(const ServiceConfig& v) { return tree_of(v); }
OrderedJson to_ordered_json(const SerialStatus& v) { return tree_of(v); }
OrderedJson to_ordered_json(const AppStatus& v) { return tree_of(v); }
OrderedJson to_ordered_json(const UsbDeviceInfo& v) { return tree_of(v); }
OrderedJson to_ordered_json(const RuntimeIntegrationStatus& v) { return tree_of(v); }

// Defines both text functions for one type. The type is a single macro argument, so one with a
// top-level comma, such as a std::map, needs an alias first.
#define PELLORA_TEXT_WRITERS(T)                                                  \
  std::string to_compact(const T& v) { return text_of(v, false); }              \
  std::string to_sorted_compact(const T& v) { return text_of(v, true); }
PELLORA_TEXT_WRITERS(DeviceAnimationConfig)
PELLORA_TEXT_WRITERS(SerialDevicesConfig)
PELLORA_TEXT_WRITERS(ServiceConfig)
PELLORA_TEXT_WRITERS(SerialStatus)
PELLORA_TEXT_WRITERS(AppStatus)
PELLORA_TEXT_WRITERS(UsbDeviceInfo)
PELLORA_TEXT_WRITERS(RuntimeIntegrationStatus)
PELLORA_TEXT_WRITERS(std::vector<UsbDeviceInfo>)
PELLORA_TEXT_WRITERS(std::vector<RuntimeIntegrationStatus>)
#undef PELLORA_TEXT_WRITERS

std::string dump_compact(const OrderedJson& value) {
  // An indent of -1 keeps everything on one line, and `false` leaves non-ASCII characters
  // unescaped. With `replace`, invalid UTF-8 turns into U+FFFD instead of making dump throw.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// Rebuilds the tree node by node as the other JSON type, recursing once per nesting level. Array
// items keep their order.
Json to_sorted(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      // Starting from an explicit object keeps an empty one as {}; a default-made value would stay
      // null. The array case does the same for [].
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
    // Kept apart from the signed case because large values would change: 18446744073709551615 read
    // as a signed 64-bit number would become -1.
    case OrderedJson::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case OrderedJson::value_t::number_float:
      return value.get<double>();
    // Null ends up here, as do binary and discarded values, which have no plain JSON form.
    default:
      return nullptr;
  }
}

}  // namespace pellora
