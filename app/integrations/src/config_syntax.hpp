#pragma once
// Just enough of the agents' file formats to rewrite a command inside them safely: where the
// strings and comments are, how a text is written inside each, and whether a whole text reads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellora/integrations/migrate.hpp"

namespace pellora::integrations::detail {

using ConfigFormat = HookConfigFormat;

enum class Place {
  Bare,              // outside strings and comments
  Comment,           // a line comment (TOML #, JSON //)
  BlockComment,      // JSON /* */
  JsonString,        // "..."
  TomlBasic,         // "..." or """..."""
  TomlLiteral,       // '...'
  TomlMultiLiteral,  // '''...'''
};

// The content of one string or comment: [begin, end), delimiters outside.
struct Region {
  std::size_t begin = 0;
  std::size_t end = 0;
  Place place = Place::Bare;
};

// The strings and comments of `text` in order. A text that does not read still gets its regions
// as far as they can be told; an unterminated one runs to the end.
std::vector<Region> regions_of(std::string_view text, ConfigFormat format);

// The place of [begin, end): the region that holds all of it, else Bare.
Place place_of(const std::vector<Region>& regions, std::size_t begin, std::size_t end);

// `text` as it must be written to stand for itself in `place`; none when it cannot be.
std::optional<std::string> written_in(Place place, std::string_view text);

// Whether the whole text reads in its format (JSON with comments allowed, TOML 1.0); Text always.
bool reads_as(std::string_view text, ConfigFormat format);

std::string_view format_name(ConfigFormat format);
std::string_view place_name(Place place);  // "a TOML literal string"

}  // namespace pellora::integrations::detail
