/*
 * Turns path bytes into valid UTF-8 and splits, joins and compares paths purely as text, without
 * touching the filesystem. Validation and lossy conversion walk the bytes through one shared
 * decoder, so they agree on what is well formed. Comparison and the parent cut rest on the same
 * component split, so doubled separators and inner "." names make no difference to the order.
 * Components are views into the text passed in, which has to outlive them.
 */
#include "pellora/integrations/path_text.hpp"

#include <cstdint>

#include "path_components.hpp"

namespace pellora::integrations {

namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed; `bad` then holds the
// length of its maximal invalid subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // The first byte narrows the range of the second: this shuts out overlong forms (E0 80 80),
  // surrogates (ED A0 80) and values past U+10FFFF (F4 90 80 80).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if (b < lo || b > hi) return 0;
    // Only the second byte can have a narrowed range; later ones take the full 80..BF.
    lo = 0x80, hi = 0xBF;
    // Counts the bytes accepted so far. For E2 82 41 it ends at 2, so the caller resumes at 41 and
    // keeps that "A".
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      // U+FFFD, once per invalid subpart. Since `bad` is at least 1, the loop moves on even over a
      // lone bad byte.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::string join_path_text(std::string_view base, std::string_view component) {
  std::string out(base);
  // An empty base gets no separator, which would turn a relative result into an absolute one.
  if (!out.empty() && out.back() != '/') out += '/';
  out += component;
  return out;
}

// Kind decides first, then the bytes of the name; with a common beginning the shorter path comes
// first. So "a//b/" equals "a/b", and "a" sorts before "a/b".
int compare_paths(std::string_view a, std::string_view b) {
  const auto ca = detail::components(a);
  const auto cb = detail::components(b);
  for (std::size_t i = 0; i < ca.size() && i < cb.size(); ++i) {
    if (ca[i].kind != cb[i].kind) return ca[i].kind < cb[i].kind ? -1 : 1;
    if (const int c = ca[i].text.compare(cb[i].text); c != 0) return c < 0 ? -1 : 1;
  }
  if (ca.size() == cb.size()) return 0;
  return ca.size() < cb.size() ? -1 : 1;
}

namespace detail {

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({Component::Kind::Root, path.substr(0, 1), 0, 1});
    i = 1;
  }
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view name = path.substr(i, j - i);
    Component::Kind kind = Component::Kind::Normal;
    if (name == ".") {
      kind = Component::Kind::CurDir;
    } else if (name == "..") {
      kind = Component::Kind::ParentDir;
    }
    // "." counts only where it opens a relative path; elsewhere it names nothing.
    if (kind != Component::Kind::CurDir || i == 0) out.push_back({kind, name, i, j});
    i = j;
  }
  return out;
}

bool parent_text(std::string_view path, std::string_view& parent) {
  const auto parts = components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0].kind == Component::Kind::Root)) return false;
  // Cutting at the end of the second-last component takes the separators after it too: "/a/b/"
  // gives "/a", "/a" gives "/", and the single name "a" gives an empty parent with true.
  parent = parts.size() == 1 ? path.substr(0, 0) : path.substr(0, parts[parts.size() - 2].end);
  return true;
}

}  // namespace detail

}  // namespace pellora::integrations
