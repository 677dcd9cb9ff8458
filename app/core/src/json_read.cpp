// Readers of the shared records. They run over a small tree of their own so that one reader serves
// both sources: text (which may name a key twice in one object) and a generic value (which cannot).

#include <charconv>
#include <functional>
#include <initializer_list>
#include <span>

#include "pellora/core/json.hpp"

namespace pellora {
namespace {

// The JSON library converts an integer with strtoull or strtoll and, when errno is set after the
// call, takes it for an overflow and reads the number as a double. A signal handler that leaves
// errno set can come in between: WebKit's, which suspends the main thread for JavaScriptCore's
// collector, does, and an id of 919 came out as 919.0. An integer the library handed over as a
// double is read again from its text here, by a conversion that does not look at errno; one
// truly out of range stays a double, as the library has it.
struct ReadInteger {
  // Tells which of the two numbers below is filled; the other stays 0. Two fields are needed
  // because no single 64-bit type spans both ranges.
  bool is_negative = false;
  std::uint64_t magnitude = 0;
  std::int64_t negative = 0;
};
// Reads a number's text as an integer, or gives nothing when it should stay a double. A fraction
// or an exponent rules it out even if the value is whole, so "1.0" and "1e3" stay floating point.
std::optional<ReadInteger> integer_token(std::string_view token) {
  if (token.empty() || token.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  ReadInteger out;
  const char* first = token.data();
  const char* last = token.data() + token.size();
  std::from_chars_result r;
  if (token.front() == '-') {
    out.is_negative = true;
    r = std::from_chars(first, last, out.negative);
  } else {
    r = std::from_chars(first, last, out.magnitude);
  }
  // The whole token must be used up and must fit. "18446744073709551615" is the largest that
  // passes; one more sets an out-of-range error and the caller keeps the library's double.
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return out;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kTooDeep = "recursion limit exceeded";

// Declared ahead because the two types contain each other: a Node has a vector of Members, which
// may be incomplete at that point, and a Member holds a Node by value, which may not.
struct Member;

// Its depth is capped where it is built, so the implicit (recursive) destructor stays shallow.
struct Node {
  // Says which one of the fields below is meaningful; the rest keep their defaults. Int stands for
  // negative numbers alone: both builders turn a signed value of zero or more into Uint, and
  // read_unsigned relies on it.
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;  // in text order, repeats kept
};

// A named struct rather than a std::pair: a pair of a type that is still incomplete is refused
// by some standard libraries.
struct Member {
  std::string first;
  Node second;
};

// --- building the tree -------------------------------------------------------------------------

// Sets `too_deep` and stops descending below kMaxJsonDepth levels of arrays and objects.
Node node_from_value(const Json& value, std::size_t depth, bool& too_deep) {
  Node node;
  // The root is at depth 0, so exactly kMaxJsonDepth nested containers are accepted, the same
  // limit as in TreeBuilder::open and CappedTreeBuilder::open. With a cap of 2, [[1]] would pass
  // and [[[1]]] would not. Scalars are not counted. The three checks must agree, or a text could
  // be accepted on one route and refused on another.
  if ((value.is_array() || value.is_object()) && depth >= kMaxJsonDepth) {
    too_deep = true;
    return node;
  }
  switch (value.type()) {
    case Json::value_t::boolean:
      node.kind = Node::Kind::Bool;
      node.boolean = value.get<bool>();
      break;
    case Json::value_t::number_integer:
      node.kind = Node::Kind::Int;
      node.integer = value.get<std::int64_t>();
      // A Json made by code may hold 5 as signed while a parsed one holds it as unsigned. Both
      // become Uint here, so the readers treat them alike.
      if (node.integer >= 0) {
        node.kind = Node::Kind::Uint;
        node.unsigned_integer = static_cast<std::uint64_t>(node.integer);
      }
      break;
    case Json::value_t::number_unsigned:
      node.kind = Node::Kind::Uint;
      node.unsigned_integer = value.get<std::uint64_t>();
      break;
    case Json::value_t::number_float:
      node.kind = Node::Kind::Float;
      node.floating = value.get<double>();
      break;
    case Json::value_t::string:
      node.kind = Node::Kind::String;
      node.text = value.get<std::string>();
      break;
    case Json::value_t::array:
      node.kind = Node::Kind::Array;
      for (const auto& item : value) {
        node.items.push_back(node_from_value(item, depth + 1, too_deep));
        // The tree is incomplete from here on. The flag passes up through every level, and
        // read_from_value then drops the tree without reading it.
        if (too_deep) break;
      }
      break;
    case Json::value_t::object:
      node.kind = Node::Kind::Object;
      for (const auto& [key, item] : value.items()) {
        node.members.push_back(Member{key, node_from_value(item, depth + 1, too_deep)});
        if (too_deep) break;
      }
      break;
    // Null ends up here as well and needs nothing more, since a fresh node is already Null.
    default:
      break;
  }
  return node;
}

// Builds the tree straight from text, keeping every member of every object.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  // The bottom entry of stack_ points at this member once a container is open, so the builder must
  // stay where it is while a parse runs.
  Node root;
  // Filled by parse_error or by open when the text nests too deep. A callback that returns false
  // ends the parse, so the first message is the one that remains.
  std::string error;

  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    if (v >= 0) {
      n.kind = Node::Kind::Uint;
      n.unsigned_integer = static_cast<std::uint64_t>(v);
    } else {
      n.kind = Node::Kind::Int;
      n.integer = v;
    }
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::Uint;
    n.unsigned_integer = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t& token) override {
    // Goes back through the integer callbacks, so a recovered number gets the same kind as one the
    // library read correctly: 919 becomes Uint and -3 becomes Int.
    if (auto i = integer_token(token)) {
      return i->is_negative ? number_integer(i->negative) : number_unsigned(i->magnitude);
    }
    Node n;
    n.kind = Node::Kind::Float;
    n.floating = v;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return put(std::move(n));
  }
  // JSON text has no binary values; the base class declares this callback pure virtual, so it must
  // exist.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Object;
    return open(std::move(n));
  }
  // Adds the member with a Null value as a placeholder. The parser reports the key before its
  // value, and slot() then finds this newest member and lets the value overwrite it. Looking for
  // an earlier member of the same name here would lose the repeats that read_record_members has to
  // report.
  bool key(string_t& k) override {
    stack_.back()->members.push_back(Member{std::move(k), Node{}});
    return true;
  }
  bool end_object() override {
    // The finished object already sits in its place in the tree; only the pointer to it is
    // dropped, and its parent becomes the top again.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Array;
    return open(std::move(n));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // Where the next value goes: the root, the newest array element, or the pending member.
  Node* slot() {
    // Adding to an array may move its earlier elements in memory. That leaves stack_ valid,
    // because only the innermost open container grows, and its existing children are closed and no
    // longer on the stack. Growing any container further out would break the pointers to those
    // inside it.
    if (stack_.empty()) return &root;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool put(Node n) {
    *slot() = std::move(n);
    return true;
  }
  bool open(Node n) {
    // Checked before slot() is called, so a refused container adds no element to its parent.
    if (stack_.size() >= kMaxJsonDepth) {
      error = kTooDeep;
      return false;
    }
    Node* target = slot();
    *target = std::move(n);
    // The pointer must be to the node's place in the tree, taken after slot(), and not to the
    // parameter n, which is gone when this returns.
    stack_.push_back(target);
    return true;
  }
  std::vector<Node*> stack_;
};

// --- error texts -------------------------------------------------------------------------------

std::string float_text(double v) {
  // Fixed notation writes out all the zeros: the largest doubles take 309 digits and the smallest
  // about 325 characters, so 512 is enough for any finite value.
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buffer, end) : std::to_string(v);
  // Keeps a whole double recognisable as floating point in the message: 919 as a double prints as
  // 919.0, not like the integer 919.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Puts text from the input into an error message with quotes, backslashes and control characters
// escaped, so that a line break in the data cannot split the message.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Describes what was found, for the "invalid type" messages. Scalars are shown with their value;
// arrays and objects are only named, which keeps the message short however large they are.
std::string unexpected(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Int:
      return "integer `" + std::to_string(n.integer) + "`";
    case Node::Kind::Uint:
      return "integer `" + std::to_string(n.unsigned_integer) + "`";
    case Node::Kind::Float:
      return "floating point `" + float_text(n.floating) + "`";
    case Node::Kind::String:
      return "string " + quoted(n.text);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

using Err = std::optional<Error>;

// For a value of the wrong kind, where invalid_value is for the right kind with content that is
// not acceptable. For a u8, the string "5" gives an invalid type and the integer 300 an invalid
// value. An empty Err means success throughout the readers.
Err invalid_type(const Node& n, std::string_view expected) {
  return make_error("invalid type: " + unexpected(n) + ", expected " + std::string(expected));
}
Err invalid_value(const std::string& found, std::string_view expected) {
  return make_error("invalid value: " + found + ", expected " + std::string(expected));
}
Err invalid_length(std::size_t n, const std::string& expected) {
  return make_error("invalid length " + std::to_string(n) + ", expected " + expected);
}
Err missing_field(std::string_view key) {
  return make_error("missing field `" + std::string(key) + "`");
}
Err duplicate_field(std::string_view key) {
  return make_error("duplicate field `" + std::string(key) + "`");
}
// Lists the accepted names in the order given, each in backticks: unknown variant `x`, expected
// one of `solid`, `pulse`, `cycle`.
Err unknown_variant(const std::string& found, std::initializer_list<std::string_view> accepted) {
  std::string text = "unknown variant `" + found + "`, expected one of ";
  bool first = true;
  for (auto a : accepted) {
    if (!first) text += ", ";
    text += "`" + std::string(a) + "`";
    first = false;
  }
  return make_error(std::move(text));
}

// --- scalar readers ----------------------------------------------------------------------------

template <class T>
Err read_unsigned(const Node& n, T& out, std::string_view type_name) {
  if (n.kind == Node::Kind::Uint) {
    // Compared at 64 bits before the cast, which would wrap without a word: 256 as a u8 would turn
    // into 0. For T of 64 bits the test cannot be true.
    if (n.unsigned_integer > std::numeric_limits<T>::max()) {
      return invalid_value("integer `" + std::to_string(n.unsigned_integer) + "`", type_name);
    }
    out = static_cast<T>(n.unsigned_integer);
    return std::nullopt;
  }
  // An Int is negative by construction, so no unsigned type can hold it and no range check is
  // needed.
  if (n.kind == Node::Kind::Int) {
    return invalid_value("integer `" + std::to_string(n.integer) + "`", type_name);
  }
  // Floating point lands here as well, even when whole: 919.0 is not accepted for 919, which is
  // why integer_token has to restore such numbers first.
  return invalid_type(n, type_name);
}

Err read_u8(const Node& n, std::uint8_t& out) {
  return read_unsigned(n, out, "u8");
}
Err read_u64(const Node& n, std::uint64_t& out) {
  return read_unsigned(n, out, "u64");
}

Err read_text(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
  out = n.text;
  return std::nullopt;
}

template <class T, class F>
Err read_optional(const Node& n, std::optional<T>& out, F&& read) {
  // Handles a key that is present with null. When the key is absent this reader does not run at
  // all, and the field keeps the empty state it started with.
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  // Read into a local first, so that a failed read leaves the caller's optional as it was.
  T value{};
  if (auto err = read(n, value)) return err;
  out = std::move(value);
  return std::nullopt;
}

// An enumeration: exactly its wire string, or an object whose one key is the wire string and
// whose value is null.
template <class T, class Parse>
Err read_enum(const Node& n, T& out, Parse&& parse,
              std::initializer_list<std::string_view> accepted) {
  const std::string* name = nullptr;
  const Node* content = nullptr;
  if (n.kind == Node::Kind::String) {
    name = &n.text;
  } else if (n.kind == Node::Kind::Object) {
    // Repeated keys count separately in a tree built from text, so {"codex": null, "codex": null}
    // has two members and is refused, as is {}.
    if (n.members.size() != 1) return invalid_value("map", "map with a single key");
    name = &n.members.front().first;
    content = &n.members.front().second;
  } else {
    return invalid_type(n, "string or map");
  }
  auto parsed = parse(*name);
  // The name is judged before the content: {"x": 1} is reported as an unknown variant, {"codex":
  // 1} as an invalid type for a unit variant.
  if (!parsed) return unknown_variant(*name, accepted);
  if (content && content->kind != Node::Kind::Null) return invalid_type(*content, "unit variant");
  out = *parsed;
  return std::nullopt;
}

// The list of names serves the error text alone; parse_agent_id decides what is accepted. A new
// agent has to be added in both places, and the same holds for the two readers below.
Err read_agent(const Node& n, AgentId& out) {
  return read_enum(n, out, parse_agent_id, {"claude-code", "codex", "cursor-ide"});
}
Err read_state(const Node& n, AgentState& out) {
  return read_enum(n, out, parse_agent_state,
                   {"idle", "working", "waiting", "completed", "error", "offline"});
}
Err read_board(const Node& n, BoardType& out) {
  return read_enum(n, out, parse_board_type, {"esp8266", "esp32", "esp32c3", "unknown"});
}

// --- records -----------------------------------------------------------------------------------

struct Field {
  // One row of a record's table. The key is a view and the reader captures its target by
  // reference, so a table must not outlive the function that declares it.
  std::string_view key;
  // Whether the key may be absent from an object. It does not make null acceptable: that is up to
  // the reader, through read_optional.
  bool optional;
  std::function<Err(const Node&)> read;
};

// A record from an object (fields by key, in any order, unknown keys ignored, a field twice an
// error) or from an array of its field values in declared order.
Err read_record_members(std::span<const Member* const> members, std::span<const Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto* member : members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != member->first) continue;
      // The repeat is reported before its value is looked at, so a second "red" is a duplicate
      // whether its value is valid or not.
      if (seen[i]) return duplicate_field(fields[i].key);
      seen[i] = true;
      if (auto err = fields[i].read(member->second)) return err;
      break;
    }
  }
  // Runs after all members were read, so a bad value is reported ahead of a missing field. Of
  // several missing fields, the first in declared order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].optional) return missing_field(fields[i].key);
  }
  return std::nullopt;
}

// Position decides the field here, so the order of a table is part of the format. Fields marked
// optional still need their element, if only a null. For a frame, [1, 2] reads red and yellow and
// then fails with "invalid length 2, expected struct LightFrame with 3 elements"; [1, 2, 3, 4]
// fails after reading three. The target may thus be partly written on error.
Err read_record_items(std::span<const Node> items, std::span<const Field> fields,
                      const std::string& record_name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= items.size()) {
      return invalid_length(items.size(),
                            record_name + " with " + std::to_string(fields.size()) + " elements");
    }
    if (auto err = fields[i].read(items[i])) return err;
  }
  if (items.size() > fields.size()) return invalid_length(items.size(), "fewer elements in array");
  return std::nullopt;
}

Err read_record(const Node& n, const std::string& record_name, std::span<const Field> fields) {
  if (n.kind == Node::Kind::Object) {
    // Passed on as pointers so that read_animation can hand over a list without its tag and copy
    // no nodes.
    std::vector<const Member*> members;
    members.reserve(n.members.size());
    for (const auto& m : n.members) members.push_back(&m);
    return read_record_members(members, fields);
  }
  if (n.kind == Node::Kind::Array) return read_record_items(n.items, fields, record_name);
  return invalid_type(n, record_name);
}

// Stops at the first bad element. The output then holds the elements before it, so it must not be
// used after an error.
template <class T, class F>
Err read_sequence(const Node& n, std::vector<T>& out, F&& read) {
  if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
  out.clear();
  for (const auto& item : n.items) {
    T value{};
    if (auto err = read(item, value)) return err;
    out.push_back(std::move(value));
  }
  return std::nullopt;
}

// A map: a later entry with the same key replaces the earlier one.
template <class T, class F>
Err read_map(const Node& n, std::map<std::string, T>& out, F&& read) {
  if (n.kind != Node::Kind::Object) return invalid_type(n, "a map");
  out.clear();
  for (const auto& [key, item] : n.members) {
    // Every entry is read, even one that a later entry replaces: a bad value under a repeated key
    // fails the whole map although it would not have survived.
    T value{};
    if (auto err = read(item, value)) return err;
    out.insert_or_assign(key, std::move(value));
  }
  return std::nullopt;
}

// Takes {"red": 1, "yellow": 0, "green": 0} in any key order, or [1, 0, 0] in this one. All three
// lights are required.
Err read_frame(const Node& n, LightFrame& out) {
  const Field fields[] = {
      {"red", false, [&](const Node& v) { return read_u8(v, out.red); }},
      {"yellow", false, [&](const Node& v) { return read_u8(v, out.yellow); }},
      {"green", false, [&](const Node& v) { return read_u8(v, out.green); }},
  };
  return read_record(n, "struct LightFrame", fields);
}

Err read_frames(const Node& n, std::vector<LightFrame>& out) {
  return read_sequence(n, out, read_frame);
}

// The variant's own fields, given as the members other than `type` or as the array elements
// after the variant's name.
Err read_variant_fields(const Node& n, std::span<const Member* const> members,
                        std::span<const Node> items, const std::string& name,
                        std::span<const Field> fields) {
  // The kind of the outer node picks the source: rest was filled for an object and items for an
  // array, and the other one is empty.
  if (n.kind == Node::Kind::Object) return read_record_members(members, fields);
  return read_record_items(items, fields, "struct variant " + name);
}

// Reads a variant named by a tag, either {"type": "solid", "lights": ...} or ["solid", ...]. The
// tag may stand anywhere in an object, so all members are sorted into tag and rest before any
// field is read; the name must be known to choose the table of fields.
Err read_animation(const Node& n, DeviceAnimation& out) {
  const Node* tag = nullptr;
  std::vector<const Member*> rest;
  std::span<const Node> items;
  if (n.kind == Node::Kind::Object) {
    for (const auto& m : n.members) {
      if (m.first == "type") {
        // The tag is taken out before read_record_members sees the members, so its duplicate check
        // would miss a second "type".
        if (tag) return duplicate_field("type");
        tag = &m.second;
      } else {
        rest.push_back(&m);
      }
    }
  } else if (n.kind == Node::Kind::Array) {
    if (!n.items.empty()) {
      tag = &n.items.front();
      // A view into n's own elements, and the pointers in rest are likewise into n, so n must stay
      // unchanged until the variant is read.
      items = std::span<const Node>(n.items).subspan(1);
    }
  } else {
    return invalid_type(n, "internally tagged enum DeviceAnimation");
  }
  // Also the result for an empty array, which has no first element to serve as the tag.
  if (!tag) return missing_field("type");
  if (tag->kind != Node::Kind::String) return invalid_type(*tag, "variant identifier");

  const std::string& type = tag->text;
  if (type == "solid") {
    // Each variant is filled as a local and assigned once complete, so an error leaves the
    // caller's animation untouched.
    SolidAnimation solid;
    const Field fields[] = {
        {"lights", false, [&](const Node& v) { return read_frame(v, solid.lights); }}};
    if (auto err = read_variant_fields(n, rest, items, "DeviceAnimation::Solid", fields))
      return err;
    out = solid;
  } else if (type == "pulse") {
    PulseAnimation pulse;
    const Field fields[] = {
        {"intervalMs", false, [&](const Node& v) { return read_u64(v, pulse.interval_ms); }},
        {"lights", false, [&](const Node& v) { return read_frame(v, pulse.lights); }},
    };
    if (auto err = read_variant_fields(n, rest, items, "DeviceAnimation::Pulse", fields))
      return err;
    out = pulse;
  } else if (type == "cycle") {
    CycleAnimation cycle;
    const Field fields[] = {
        {"intervalMs", false, [&](const Node& v) { return read_u64(v, cycle.interval_ms); }},
        {"frames", false, [&](const Node& v) { return read_frames(v, cycle.frames); }},
    };
    if (auto err = read_variant_fields(n, rest, items, "DeviceAnimation::Cycle", fields))
      return err;
    out = std::move(cycle);
  } else {
    return unknown_variant(type, {"solid", "pulse", "cycle"});
  }
  return std::nullopt;
}

Err read_animation_config(const Node& n, DeviceAnimationConfig& out) {
  const Field fields[] = {
      {"protocolVersion", false, [&](const Node& v) { return read_u8(v, out.protocol_version); }},
      {"animations", false,
       [&](const Node& v) { return read_map(v, out.animations, read_animation); }},
  };
  return read_record(n, "struct DeviceAnimationConfig", fields);
}

// The optional fields may be absent or null with the same result, as long as the record starts out
// empty; read_map and read_from_value both pass in a fresh one.
Err read_device_metadata(const Node& n, SerialDeviceMetadata& out) {
  const Field fields[] = {
      {"hardwareId", false, [&](const Node& v) { return read_text(v, out.hardware_id); }},
      {"displayName", true,
       [&](const Node& v) { return read_optional(v, out.display_name, read_text); }},
      {"boardType", true,
       [&](const Node& v) { return read_optional(v, out.board_type, read_board); }},
      {"firmwareVersion", true,
       [&](const Node& v) { return read_optional(v, out.firmware_version, read_text); }},
      {"lastSeenAt", true,
       [&](const Node& v) { return read_optional(v, out.last_seen_at, read_text); }},
  };
  return read_record(n, "struct SerialDeviceMetadata", fields);
}

Err read_devices_config(const Node& n, SerialDevicesConfig& out) {
  const Field fields[] = {
      {"allowList", false,
       [&](const Node& v) { return read_sequence(v, out.allow_list, read_text); }},
      {"activeDeviceId", true,
       [&](const Node& v) { return read_optional(v, out.active_device_id, read_text); }},
      {"devices", false,
       [&](const Node& v) { return read_map(v, out.devices, read_device_metadata); }},
  };
  return read_record(n, "struct SerialDevicesConfig", fields);
}

// The top of the chain of readers, shared by from_value<ServiceConfig> and read_service_config.
// All three sections are required, and an error from any level below comes back unchanged, without
// the path to the field.
Err read_service_config_node(const Node& n, ServiceConfig& out) {
  const Field fields[] = {
      {"activeAgent", false, [&](const Node& v) { return read_agent(v, out.active_agent); }},
      {"deviceAnimationConfig", false,
       [&](const Node& v) { return read_animation_config(v, out.device_animation_config); }},
      {"serialDevices", false,
       [&](const Node& v) { return read_devices_config(v, out.serial_devices); }},
  };
  return read_record(n, "struct ServiceConfig", fields);
}

// Common path of the from_value specialisations: copy the value into a Node tree, then run one
// reader on it. The depth is checked here too, since a Json can be put together by code and need
// not have passed through parse_json.
template <class T, class F>
Result<T> read_from_value(const Json& value, F&& read) {
  bool too_deep = false;
  const Node root = node_from_value(value, 0, too_deep);
  if (too_deep) return make_error(std::string(kTooDeep));
  // Value-initialised, so that fields left out of the input are empty and not indeterminate.
  T out{};
  if (auto err = read(root, out)) return *err;
  return out;
}

// The library's own tree builder, stopped once the text nests deeper than the cap.
class CappedTreeBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  // Writes straight into the caller's Json, which must outlive the builder. With exceptions off, a
  // syntax error makes the library's builder return false instead of throwing.
  explicit CappedTreeBuilder(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    // The same repair as in TreeBuilder::number_float, needed again because this route fills a
    // Json without building Nodes.
    if (auto i = integer_token(s)) {
      return i->is_negative ? dom_.number_integer(i->negative) : dom_.number_unsigned(i->magnitude);
    }
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // The depth is tested first, and the short circuit keeps a container beyond the cap from
  // reaching the library's builder at all.
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() { return close() && dom_.end_object(); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() { return close() && dom_.end_array(); }
  // A template because the library's builder takes the exception by its concrete type; a virtual
  // callback could not be one, so this class does not derive from json_sax.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  bool open() { return ++depth_ <= kMaxJsonDepth; }
  // Returns true so that it can be chained with && and the library's builder still gets each
  // closing call.
  bool close() {
    --depth_;
    return true;
  }

  Dom dom_;
  std::size_t depth_ = 0;
};

}  // namespace

template <>
Result<std::string> from_value<std::string>(const Json& value) {
  return read_from_value<std::string>(value, read_text);
}
template <>
Result<AgentId> from_value<AgentId>(const Json& value) {
  return read_from_value<AgentId>(value, read_agent);
}
template <>
Result<AgentState> from_value<AgentState>(const Json& value) {
  return read_from_value<AgentState>(value, read_state);
}
template <>
Result<BoardType> from_value<BoardType>(const Json& value) {
  return read_from_value<BoardType>(value, read_board);
}
template <>
Result<LightFrame> from_value<LightFrame>(const Json& value) {
  return read_from_value<LightFrame>(value, read_frame);
}
template <>
Result<DeviceAnimation> from_value<DeviceAnimation>(const Json& value) {
  return read_from_value<DeviceAnimation>(value, read_animation);
}
template <>
Result<DeviceAnimationConfig> from_value<DeviceAnimationConfig>(const Json& value) {
  return read_from_value<DeviceAnimationConfig>(value, read_animation_config);
}
template <>
Result<SerialDeviceMetadata> from_value<SerialDeviceMetadata>(const Json& value) {
  return read_from_value<SerialDeviceMetadata>(value, read_device_metadata);
}
template <>
Result<SerialDevicesConfig> from_value<SerialDevicesConfig>(const Json& value) {
  return read_from_value<SerialDevicesConfig>(value, read_devices_config);
}
template <>
Result<ServiceConfig> from_value<ServiceConfig>(const Json& value) {
  return read_from_value<ServiceConfig>(value, read_service_config_node);
}

// The JSON library skips this mark without complaint, so parse_json and read_service_config must
// ask here first to refuse it.
bool starts_with_byte_order_mark(std::string_view text) {
  return text.starts_with(kByteOrderMark);
}

namespace {

// The code unit of the escape "\uXXXX" that begins at text[at], or -1 when none begins there.
long unicode_escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

// High surrogates are the first half of a UTF-16 pair and low ones the second. The -1 of
// unicode_escape_at lies outside both ranges, so its result can be passed in unchecked.
bool is_high_surrogate(long unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(long unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
  std::optional<std::string> out;
  if (text.find("\\u") == std::string_view::npos) return out;
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      in_string = !in_string;
      ++i;
      continue;
    }
    // Outside strings a backslash is no escape (and the text no JSON).
    if (c != '\\' || !in_string) {
      ++i;
      continue;
    }
    const long unit = unicode_escape_at(text, i);
    if (unit < 0) {
      i += 2;  // any other escape, an escaped quote or backslash among them
      continue;
    }
    if (is_high_surrogate(unit) && is_low_surrogate(unicode_escape_at(text, i + 6))) {
      i += 12;
      continue;
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (!out) out.emplace(text);
      // Four hex digits replace four, so the length stays the same and positions in text remain
      // valid in the copy, however many replacements follow.
      out->replace(i + 2, 4, "fffd");
    }
    i += 6;
  }
  return out;
}

Json parse_json(std::string_view text) {
  // The library's lexer takes a NUL for the end of input, so text after one would be ignored even
  // in a strict parse; such text is turned away beforehand.
  if (starts_with_byte_order_mark(text) || holds_nul_byte(text)) {
    return Json(Json::value_t::discarded);
  }
  Json out;
  CappedTreeBuilder builder(out);
  // Strict means that anything but white space after the value is an error. On failure the partly
  // built value is dropped; callers must test for discarded, which differs from the null that the
  // text "null" gives.
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true)) {
    return Json(Json::value_t::discarded);
  }
  return out;
}

Result<ServiceConfig> read_service_config(std::string_view text) {
  if (starts_with_byte_order_mark(text)) return make_error("expected value at line 1 column 1");
  if (holds_nul_byte(text)) {
    return make_error("a NUL byte at offset " + std::to_string(text.find('\0')) +
                      " where JSON allows none");
  }
  TreeBuilder builder;
  // The last two arguments require the whole text to be used and make comments a syntax error. The
  // parse ends before any record is read, so bad syntax near the end is reported ahead of a wrong
  // field near the start.
  const bool parsed = Json::sax_parse(text, &builder, Json::input_format_t::json, true, false);
  // The general text covers a callback that stopped the parse without leaving a message.
  if (!parsed) return make_error(builder.error.empty() ? "invalid JSON" : builder.error);
  ServiceConfig out;
  if (auto err = read_service_config_node(builder.root, out)) return *err;
  return out;
}

}  // namespace pellora
