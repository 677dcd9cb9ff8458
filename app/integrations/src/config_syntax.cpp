/*
 * Finds the strings and comments in a JSON or TOML text, writes a command in the form each can
 * hold, and tells whether a whole text parses. The migration takes a text's regions, looks up the
 * place of each legacy occurrence, asks for the command as written there and, if the file parsed
 * before, checks that the result still does. Regions are byte offsets into the very text that was
 * scanned, so they must be taken again after a rewrite. The scanners only hop from delimiter to
 * delimiter and reject nothing; validity is left to the JSON and TOML parsers.
 */
#include "config_syntax.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace pellora::integrations::detail {

namespace {

// `at` must not lie past the end of `text`, or substr throws. Near the end substr comes back
// shorter and compares unequal.
bool starts(std::string_view text, std::size_t at, std::string_view with) {
  return text.substr(at, with.size()) == with;
}

// The end of a string's content from `at`: the closing `quote` not escaped by a backslash (when
// `escapes`), or a line end when the string may not span lines.
std::size_t string_end(std::string_view text, std::size_t at, char quote, bool escapes,
                       bool one_line) {
  while (at < text.size()) {
    const char c = text[at];
    if (escapes && c == '\\') {
      // Steps over the escaped character too, so the quote in a\"b does not end the string. A
      // backslash as the last byte takes `at` past the end, which the loop test catches.
      at += 2;
      continue;
    }
    if (c == quote || (one_line && c == '\n')) return at;
    ++at;
  }
  return text.size();
}

// The end of a TOML multi-line string's content from `at`; up to two quotes before the closing
// three belong to the content.
std::size_t multi_line_end(std::string_view text, std::size_t at, std::string_view closing,
                           bool escapes) {
  while (at < text.size()) {
    if (escapes && text[at] == '\\') {
      at += 2;
      continue;
    }
    if (starts(text, at, closing)) {
      // In """a""""" the closing run starts at 4 and has five quotes: `at` moves on to 6, so the
      // content is a"" and the last three quotes close it.
      for (int extra = 0; extra < 2 && at + 3 < text.size() && text[at + 3] == closing[0];
           ++extra) {
        ++at;
      }
      return at;
    }
    ++at;
  }
  return text.size();
}

std::size_t line_end(std::string_view text, std::size_t at) {
  const std::size_t nl = text.find('\n', at);
  return nl == std::string_view::npos ? text.size() : nl;
}

std::vector<Region> json_regions(std::string_view text) {
  std::vector<Region> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      const std::size_t end = std::min(string_end(text, i + 1, '"', true, false), text.size());
      out.push_back({i + 1, end, Place::JsonString});
      i = end + 1;
    } else if (starts(text, i, "//")) {
      const std::size_t end = line_end(text, i + 2);
      out.push_back({i + 2, end, Place::Comment});
      i = end;
    } else if (starts(text, i, "/*")) {
      const std::size_t close = text.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      out.push_back({i + 2, end, Place::BlockComment});
      i = end + 2;
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<Region> toml_regions(std::string_view text) {
  std::vector<Region> out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '#') {
      const std::size_t end = line_end(text, i + 1);
      out.push_back({i + 1, end, Place::Comment});
      i = end;
    } else if (starts(text, i, R"(""")")) {
      // Three quotes are tested before one, or """ would pass for an empty string followed by the
      // start of another.
      const std::size_t end = multi_line_end(text, i + 3, R"(""")", true);
      out.push_back({i + 3, end, Place::TomlBasic});
      i = end + 3;
    } else if (starts(text, i, "'''")) {
      const std::size_t end = multi_line_end(text, i + 3, "'''", false);
      out.push_back({i + 3, end, Place::TomlMultiLiteral});
      i = end + 3;
    } else if (c == '"' || c == '\'') {
      // Only the double-quoted form has escapes: in 'C:\' the backslash is plain text and the next
      // quote closes.
      const std::size_t end = string_end(text, i + 1, c, c == '"', true);
      out.push_back({i + 1, end, c == '"' ? Place::TomlBasic : Place::TomlLiteral});
      i = end + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// Takes unsigned char because a signed char would make UTF-8 bytes from 0x80 up negative, and so
// count them as controls.
bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool has_control_but_tab(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c != '\t' && is_control(static_cast<unsigned char>(c)); });
}

// Backslash escapes, and \uXXXX for every control character: one form that JSON strings and
// TOML basic strings both read.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (is_control(static_cast<unsigned char>(c))) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned char>(c));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<Region> regions_of(std::string_view text, ConfigFormat format) {
  switch (format) {
    case ConfigFormat::Json:
      return json_regions(text);
    case ConfigFormat::Toml:
      return toml_regions(text);
    case ConfigFormat::Text:
      break;
  }
  return {};
}

// Relies on regions being sorted and disjoint: the last one starting at or before `begin` is the
// only one that can hold the span. With a region [5, 20), [8, 12) lies inside, while [18, 25)
// crosses its end and is Bare.
Place place_of(const std::vector<Region>& regions, std::size_t begin, std::size_t end) {
  auto after = std::upper_bound(regions.begin(), regions.end(), begin,
                                [](std::size_t at, const Region& r) { return at < r.begin; });
  if (after == regions.begin()) return Place::Bare;
  const Region& r = *std::prev(after);
  return end <= r.end ? r.place : Place::Bare;
}

std::optional<std::string> written_in(Place place, std::string_view text) {
  switch (place) {
    case Place::Bare:
      return std::string(text);
    case Place::Comment:
      // A line break would end the comment and turn the rest of the command into live
      // configuration.
      if (has_control_but_tab(text)) return std::nullopt;
      return std::string(text);
    case Place::BlockComment:
      if (text.find("*/") != std::string_view::npos) return std::nullopt;
      return std::string(text);
    case Place::JsonString:
    case Place::TomlBasic:
      return escaped(text);
    case Place::TomlLiteral:
      // Literal strings have no escapes, so the usual single-quoted command is refused here and
      // the caller tries its double-quoted form.
      if (text.find('\'') != std::string_view::npos || has_control_but_tab(text)) {
        return std::nullopt;
      }
      return std::string(text);
    case Place::TomlMultiLiteral:
      // Single quotes may stand here, but not three in a row: a path ending in a quote, such as
      // a', is written 'a'\''' and is refused.
      if (text.find("'''") != std::string_view::npos || has_control_but_tab(text)) {
        return std::nullopt;
      }
      return std::string(text);
  }
  return std::nullopt;
}

bool reads_as(std::string_view text, ConfigFormat format) {
  switch (format) {
    case ConfigFormat::Json:
      // accept reports a syntax error as false, whereas toml::parse throws, hence the try below.
      return nlohmann::json::accept(text, /*ignore_comments=*/true);
    case ConfigFormat::Toml:
      try {
        (void)toml::parse(text);
        return true;
      } catch (const toml::parse_error&) {
        return false;
      }
    case ConfigFormat::Text:
      break;
  }
  return true;
}

std::string_view format_name(ConfigFormat format) {
  switch (format) {
    case ConfigFormat::Json:
      return "JSON";
    case ConfigFormat::Toml:
      return "TOML";
    case ConfigFormat::Text:
      break;
  }
  return "text";
}

// Completes the migration's message "cannot be written inside ...", so each name carries its
// article.
std::string_view place_name(Place place) {
  switch (place) {
    case Place::Bare:
      break;
    case Place::Comment:
      return "a comment";
    case Place::BlockComment:
      return "a block comment";
    case Place::JsonString:
      return "a JSON string";
    case Place::TomlBasic:
      return "a TOML basic string";
    case Place::TomlLiteral:
      return "a TOML literal string";
    case Place::TomlMultiLiteral:
      return "a TOML multi-line literal string";
  }
  return "the file";
}

}  // namespace pellora::integrations::detail
