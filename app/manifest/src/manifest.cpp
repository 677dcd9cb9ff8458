/*
 * Assembles the application manifest from built-in values and the asset table it is handed,
 * checking the development URL and the version text on the way. build_on_large_stack runs
 * build_manifest on a separate thread and waits for it; one ThreadJob carries the assets in and
 * the manifest or failure text out. A fault during assembly is returned as text in the result,
 * while a thread that cannot be started is reported by an exception.
 */
#include "pellora/manifest/manifest.hpp"

#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "window_icon_data.hpp"

namespace pellora::manifest {
namespace {

// Leaves pos on the first character that is not a digit. Plain 0 passes but 01 does not. The limit
// of 19 digits keeps stoull from overflowing: 9999999999999999999 still fits in 64 bits, and a
// 20-digit number may not.
bool parse_number(const std::string& text, std::size_t& pos, std::uint64_t& out) {
  std::size_t start = pos;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos == start) return false;
  if (pos - start > 1 && text[start] == '0') return false;
  if (pos - start > 19) return false;
  out = std::stoull(text.substr(start, pos - start));
  return true;
}

// seg counts the characters since the last dot, so rc.1 passes while rc..1, .rc and "rc." fail on
// an empty segment.
bool valid_ident_list(const std::string& s) {
  if (s.empty()) return false;
  std::size_t seg = 0;
  for (char c : s) {
    if (c == '.') {
      if (seg == 0) return false;
      seg = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      ++seg;
    } else {
      return false;
    }
  }
  return seg > 0;
}

// Accepts "http://host:port/..." with a host and a port that fits; enough for our one constant.
bool valid_dev_url(const std::string& url) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return false;
  std::string rest = url.substr(scheme.size());
  std::string authority = rest.substr(0, rest.find('/'));
  auto colon = authority.rfind(':');
  std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
  if (host.empty()) return false;
  if (colon != std::string::npos) {
    std::size_t pos = colon + 1;
    std::uint64_t port = 0;
    // The port must fill the authority to its end: "localhost:" fails for want of digits and
    // "localhost:80x" because pos stops at the x.
    if (!parse_number(authority, pos, port) || pos != authority.size() || port > 65535)
      return false;
  }
  return true;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::optional<SemVer> parse_semver(const std::string& text) {
  SemVer v;
  std::size_t pos = 0;
  // The order of the tests matters: the bounds check guards text[pos++], which also steps over the
  // dot. "1.2" stops at the second such check because no dot follows the 2.
  if (!parse_number(text, pos, v.major) || pos >= text.size() || text[pos++] != '.') return {};
  if (!parse_number(text, pos, v.minor) || pos >= text.size() || text[pos++] != '.') return {};
  if (!parse_number(text, pos, v.patch)) return {};
  std::string rest = text.substr(pos);
  // The build part is cut off first because it may hold hyphens itself: 1.2.3-rc.1+a-b gives build
  // a-b and pre rc.1. A bare + or - at the end fails as an empty list.
  auto plus = rest.find('+');
  if (plus != std::string::npos) {
    v.build = rest.substr(plus + 1);
    if (!valid_ident_list(v.build)) return {};
    rest = rest.substr(0, plus);
  }
  if (!rest.empty()) {
    if (rest[0] != '-') return {};
    v.pre = rest.substr(1);
    if (!valid_ident_list(v.pre)) return {};
  }
  return v;
}

// Throws on an invalid URL or version and lets faults from derive_grant through; manifest_thread
// turns them into failure text.
Manifest build_manifest(AssetTable assets) {
  Manifest m;
  m.product_name = kProductName;
  m.version = app_version();
  m.identifier = kIdentifier;

  WindowConfig main;
  main.label = kMainWindowLabel;
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1120;
  main.height = 760;
  main.min_width = 900;
  main.min_height = 680;
  m.windows.push_back(main);

  m.build.dev_url = "http://localhost:1420";
  m.build.frontend_dist = "../dist";
  if (!valid_dev_url(m.build.dev_url)) throw std::runtime_error("invalid development server url");

  m.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  m.bundle.macos_minimum_system_version = "10.13";

  m.plugins = nlohmann::ordered_json::object();
  m.plugins["updater"] = {{"endpoints", nlohmann::ordered_json::array({update_endpoint()})},
                          {"pubkey", updater_pubkey()}};

  auto version = parse_semver(m.version);
  if (!version) throw std::runtime_error("invalid package version");
  m.package = PackageInfo{kProductName, *version, "pellora-light", "Pellora Light developers",
                          "Desktop status light for AI coding agents"};

  // The size and the pixel array must change together: 32 x 32 pixels at four bytes each take 4096
  // bytes.
  m.default_window_icon.width = 32;
  m.default_window_icon.height = 32;
  m.default_window_icon.rgba.assign(std::begin(kWindowIconRgba), std::end(kWindowIconRgba));

  m.assets = std::move(assets);
  m.catalogues = permission_catalogues();
  // Reads the catalogues stored just above, so this must stay after that assignment.
  m.grant = derive_grant(m.catalogues);
  return m;
}

namespace {
struct ThreadJob {
  AssetTable assets;
  BuiltManifest result;
};

// An exception that left a thread's start function would end the whole process, so each one is
// caught here and kept as text for the waiting caller.
void* manifest_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->result.manifest = build_manifest(std::move(job->assets));
  } catch (const std::exception& e) {
    job->result.failure = e.what();
    std::fprintf(stderr, "thread 'manifest' panicked: %s\n", e.what());
  } catch (...) {
    job->result.failure = "unknown fault";
    std::fprintf(stderr, "thread 'manifest' panicked: unknown fault\n");
  }
  return nullptr;
}
}  // namespace

BuiltManifest build_on_large_stack(AssetTable assets) {
  // 8 shifted left by 20 bits is 8,388,608 bytes, the 8MiB named in the error text below.
  constexpr std::size_t kStack = 8u << 20;
  ThreadJob job{std::move(assets), {}};
  pthread_attr_t attr;
  pthread_t thread;
  bool ok = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kStack) == 0 &&
            pthread_create(&thread, &attr, manifest_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) throw std::runtime_error("unable to create thread with 8MiB stack");
  // The thread works through a pointer to the local job, so it must have finished before the
  // result is moved out and job goes out of scope.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace pellora::manifest
