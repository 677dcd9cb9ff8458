/*
 * Looks for a newer release and installs one once its signature verifies. check() tries the
 * endpoints in order until one yields a description that parses, compares versions and returns an
 * UpdateInfo; download_and_install() takes such a record, fetches the archive into memory,
 * verifies it against the configured key and then unpacks it. Both read the configuration fixed at
 * construction and the HTTPS options derived from it. Neither changes a member, so a failed call
 * can be repeated on the same object.
 */
#include <cerrno>

#include "https.hpp"
#include "pellora/core/install_prefix.hpp"
#include "pellora/platform/updater.hpp"

namespace pellora::platform {
namespace {

class LinuxUpdater final : public Updater {
 public:
  // The parameter is moved from in the initialiser, so the body must read config_, not config.
  explicit LinuxUpdater(UpdaterConfig config) : config_(std::move(config)) {
    HttpsOptions base;
    base.ca_file = config_.ca_file;
    base.user_agent = "pellora-light/" + config_.current_version;
    const UpdateLimits& limits = config_.limits;
    // A check is bounded by size and total time; the minimum speed and its window are set for
    // downloads alone.
    check_options_ = base;
    check_options_.max_body = limits.max_description_bytes;
    check_options_.deadline = limits.check_deadline;
    download_options_ = base;
    download_options_.max_body = limits.max_archive_bytes;
    download_options_.deadline = limits.download_deadline;
    download_options_.min_speed = limits.min_download_speed;
    download_options_.speed_window = limits.speed_window;
  }

  Result<std::optional<UpdateInfo>> check() override {
    auto current = parse_semver(config_.current_version);
    if (!current) return current.error();
    // Every endpoint is checked before the first request, so one bad entry fails the whole check
    // even when an earlier endpoint would have answered.
    for (const auto& endpoint : config_.endpoints)
      if (!is_https_url(endpoint)) return make_error("update endpoint is not https: " + endpoint);

    std::optional<Release> release;
    // Keeps the last failure only, and stays empty when no endpoint is configured.
    std::string failure;
    for (const auto& endpoint : config_.endpoints) {
      // Fresh for each endpoint, so bytes of a broken transfer never mix with the next answer.
      std::string body;
      HttpsHandlers handlers;
      handlers.on_chunk = [&](std::string_view chunk) { body.append(chunk); };
      if (auto got = https_get(endpoint, check_options_, handlers); !got) {
        failure = got.error().message;
        continue;
      }
      // The first description that parses wins, even if a later endpoint has a newer one.
      auto parsed = parse_release(body);
      if (parsed) {
        release = std::move(*parsed);
        break;
      }
      failure = parsed.error().message;
    }
    // The fixed text first: the page words every failure that holds it the same way.
    if (!release)
      return make_error(std::string(kNoValidRelease) + (failure.empty() ? "" : ": " + failure));
    // Equal or older means no update: running 1.4.0, an offered 1.4.0 or 1.3.9 gives an empty
    // optional, not an error.
    if (compare_semver(release->semver, *current) <= 0) return std::optional<UpdateInfo>{};

    // Looked up after the version test, so a missing platform is an error only for a newer
    // release.
    auto archive = release->platforms.find(config_.platform);
    if (archive == release->platforms.end())
      return make_error("the release " + release->version + " has no archive for " +
                        config_.platform);
    UpdateInfo info;
    info.version = release->version;
    info.current_version = config_.current_version;
    info.date = release->pub_date;
    info.body = release->notes;
    info.url = archive->second.url;
    info.signature = archive->second.signature;
    return std::optional<UpdateInfo>(std::move(info));
  }

  Result<void> download_and_install(
      const UpdateInfo& update,
      const std::function<void(const DownloadEvent&)>& on_event) override {
    // Key and signature are decoded before the request, so a malformed one costs no download. Each
    // is Base64 around minisign text, hence two steps and two errors.
    auto key_text = decode_base64(config_.pubkey);
    if (!key_text) return make_error("the configured updater public key is not Base64");
    auto key = parse_minisign_public_key(*key_text);
    if (!key) return key.error();
    auto sig_text = decode_base64(update.signature);
    if (!sig_text) return make_error("the update's signature is not Base64");
    auto signature = parse_minisign_signature(*sig_text);
    if (!signature) return signature.error();

    std::string archive;
    HttpsHandlers handlers;
    handlers.on_start = [&](std::optional<std::uint64_t> length) {
      DownloadEvent e;
      e.kind = DownloadEvent::Kind::Started;
      e.content_length = length;
      if (on_event) on_event(e);
    };
    handlers.on_chunk = [&](std::string_view chunk) {
      archive.append(chunk);
      DownloadEvent e;
      e.kind = DownloadEvent::Kind::Progress;
      // The size of this chunk, not a running total; a listener adds them up.
      e.chunk_length = chunk.size();
      if (on_event) on_event(e);
    };
    if (auto r = https_get(update.url, download_options_, handlers); !r)
      return make_error("update download failed: " + r.error().message);
    // Reports the end of the transfer only: verification and installation come after it and can
    // still fail.
    if (on_event) on_event(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});

    // Nothing is unpacked before the signature holds.
    if (auto r = verify_minisign(archive, *signature, *key); !r) return r;
    return install_update_archive(
        archive, config_.install_prefix,
        {update.version, config_.current_version, signature->trusted_comment, config_.platform});
  }

 private:
  UpdaterConfig config_;
  HttpsOptions check_options_;
  HttpsOptions download_options_;
};

}  // namespace

std::unique_ptr<Updater> make_linux_updater(UpdaterConfig config) {
  return std::make_unique<LinuxUpdater>(std::move(config));
}

Result<std::filesystem::path> running_install_prefix() {
  // Qualified, because the bare name would find this function and recurse.
  return pellora::running_install_prefix();
}

}  // namespace pellora::platform
