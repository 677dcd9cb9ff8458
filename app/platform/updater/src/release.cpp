/*
 * Turns the JSON text of a release into a Release and names the platform key of the running build.
 * parse_release checks version, notes, pub_date and platforms in that order and returns the first
 * error it meets, so a caller gets either a fully checked Release or one message.
 */
#include "pellora/platform/updater/release.hpp"

#include <nlohmann/json.hpp>

namespace pellora::platform {
namespace {

Result<std::optional<std::string>> optional_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // An explicit null counts as absent; a value of another type is still an error.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return make_error(std::string("release field ") + key + " is not a text");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string())
    return make_error(std::string("release field ") + key + " is missing or not a text");
  return it->get<std::string>();
}

}  // namespace

Result<Release> parse_release(std::string_view text) {
  // The false turns exceptions off: malformed text yields a discarded value, which the next check
  // turns into an error.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return make_error("release text is not a JSON object");
  Release r;
  auto version = required_text(doc, "version");
  if (!version) return version.error();
  r.version = *version;
  auto semver = parse_semver(r.version);
  if (!semver) return semver.error();
  r.semver = *semver;
  auto notes = optional_text(doc, "notes");
  if (!notes) return notes.error();
  r.notes = *notes;
  auto date = optional_text(doc, "pub_date");
  if (!date) return date.error();
  r.pub_date = *date;

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return make_error("release field platforms is missing or not an object");
  // One bad entry fails the whole release, even when it belongs to another platform. An empty
  // object passes and leaves no archives.
  for (const auto& [key, entry] : platforms->items()) {
    if (!entry.is_object()) return make_error("release platform " + key + " is not an object");
    auto url = required_text(entry, "url");
    if (!url) return url.error();
    auto sig = required_text(entry, "signature");
    if (!sig) return sig.error();
    r.platforms.emplace(key, ReleaseArchive{*url, *sig});
  }
  return r;
}

// Fixed at compile time, for example "linux-x86_64". A target that is neither Apple nor Windows is
// labelled linux.
std::string current_platform_key() {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(_WIN32)
  std::string os = "windows";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__)
  return os + "-x86_64";
#elif defined(__aarch64__)
  return os + "-aarch64";
#elif defined(__i386__)
  return os + "-i686";
#else
  return os + "-unknown";
#endif
}

}  // namespace pellora::platform
