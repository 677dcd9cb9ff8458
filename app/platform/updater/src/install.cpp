#include "pellora/platform/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>


namespace pellora::platform {
namespace fs = std::filesystem;
namespace {

using ReadArchive = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The entry's path relative to the unpack folder with "." and empty parts dropped; none when it
// is absolute or climbs with "..".
std::optional<std::string> clean_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string out;
  for (const auto& part : split_path(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

enum class Place { Skip, Folder, Binary, Resource, Outside };

// Where a cleaned entry path may go. The parents of the two targets may appear as folders.
Place place_of(const std::string& path) {
  const std::string share = std::string(kInstalledShare);
  if (path.empty()) return Place::Skip;
  if (path == "bin" || path == "share" || path == share) return Place::Folder;
  if (path == kInstalledBinary) return Place::Binary;
  if (path.starts_with(share + "/")) return Place::Resource;
  return Place::Outside;
}

// A symbolic link's target, read from the link's folder, must stay inside the unpack folder.
bool link_stays_inside(const std::string& entry_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto parts = split_path(entry_path);
  parts.pop_back();  // the link's own name
  std::vector<std::string> at(parts.begin(), parts.end());
  for (const auto& part : split_path(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.push_back(part);
    }
  }
  return true;
}

Error archive_failure(struct archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  return make_error(what + ": " + (text ? text : "unknown archive error"));
}

Error write_failure(const fs::path& path, int err) {
  return make_error("cannot install the update into " + path.string() + ": " +
                    os_error_text(err));
}

Result<void> check_writable_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) return write_failure(dir, ec.value());
  if (!fs::is_directory(dir, ec)) return write_failure(dir, ENOTDIR);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return write_failure(dir, errno);
  return {};
}

Result<void> unpack(std::string_view data, const fs::path& root) {
  ReadArchive in(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK)
    return archive_failure(in.get(), "unreadable update archive");

  WriteArchive out(archive_write_disk_new(), &archive_write_free);
  // Our own path checks come first; these keep libarchive from following links on the way.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return archive_failure(in.get(), "unreadable update archive");

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto clean = clean_relative(name);
    if (!clean) return make_error("update archive entry escapes the install folder: " + name);
    Place place = place_of(*clean);
    if (place == Place::Skip) continue;
    if (place == Place::Outside)
      return make_error("update archive entry outside bin/pellora-light and share/pellora-light: " +
                        name);

    const char* hardlink = archive_entry_hardlink(entry);
    auto type = archive_entry_filetype(entry);
    bool is_dir = type == AE_IFDIR;
    bool is_file = type == AE_IFREG || hardlink != nullptr;  // tar gives links no file type
    bool is_link = type == AE_IFLNK;
    if ((place == Place::Folder && !is_dir) || (place == Place::Binary && !is_file) ||
        !(is_dir || is_file || is_link))
      return make_error("update archive entry of an unexpected kind: " + name);
    if (is_link && !link_stays_inside(
                       *clean, archive_entry_symlink(entry) ? archive_entry_symlink(entry) : ""))
      return make_error("update archive link points outside the install folder: " + name);
    if (hardlink) {
      auto target = clean_relative(hardlink);
      if (!target || place_of(*target) != Place::Resource)
        return make_error("update archive link points outside the install folder: " + name);
      archive_entry_set_hardlink(entry, (root / *target).c_str());
    }

    archive_entry_set_pathname(entry, (root / *clean).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return archive_failure(out.get(), "cannot unpack " + name);
    if (archive_entry_size(entry) > 0 && !hardlink) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return archive_failure(out.get(), "cannot unpack " + name);
      }
      if (rc != ARCHIVE_EOF) return archive_failure(in.get(), "unreadable update archive");
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return archive_failure(out.get(), "cannot unpack " + name);
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return archive_failure(out.get(), "cannot unpack the update archive");

  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(root / kInstalledBinary, ec)))
    return make_error("update archive holds no bin/pellora-light");
  if (!fs::is_directory(fs::symlink_status(root / kInstalledShare, ec)))
    return make_error("update archive holds no share/pellora-light/");
  return {};
}

// Moves the unpacked pair into place. Either both are swapped in or the old pair stays.
Result<void> swap_in(const fs::path& root, const fs::path& prefix) {
  const fs::path new_share = root / kInstalledShare;
  const fs::path new_binary = root / kInstalledBinary;
  const fs::path share = prefix / kInstalledShare;
  const fs::path binary = prefix / kInstalledBinary;
  const fs::path old_share = root / "previous-share";

  std::error_code ec;
  bool had_share = fs::exists(fs::symlink_status(share, ec));
  if (had_share && std::rename(share.c_str(), old_share.c_str()) != 0)
    return write_failure(share, errno);
  if (std::rename(new_share.c_str(), share.c_str()) != 0) {
    int err = errno;
    if (had_share) std::rename(old_share.c_str(), share.c_str());
    return write_failure(share, err);
  }
  // The binary is replaced by one rename: a running program keeps its old file.
  if (std::rename(new_binary.c_str(), binary.c_str()) != 0) {
    int err = errno;
    bool restored = std::rename(share.c_str(), new_share.c_str()) == 0 &&
                    (!had_share || std::rename(old_share.c_str(), share.c_str()) == 0);
    Error e = write_failure(binary, err);
    if (!restored) e.message += "; restoring the previous share/pellora-light failed";
    return e;
  }
  return {};
}

}  // namespace

Result<void> install_update_archive(std::string_view archive, const fs::path& given_prefix) {
  std::error_code ec;
  // No links in the unpack folder's own path, so libarchive's link checks see only the archive's.
  const fs::path prefix = fs::canonical(given_prefix, ec);
  if (ec) return write_failure(given_prefix, ec.value());
  if (!fs::is_directory(prefix, ec)) return write_failure(prefix, ENOTDIR);
  if (auto r = check_writable_folder(prefix / "bin"); !r) return r;
  if (auto r = check_writable_folder(prefix / "share"); !r) return r;

  std::string pattern = (prefix / ".pellora-light-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return write_failure(prefix, errno);
  const fs::path root = pattern;

  Result<void> result = unpack(archive, root);
  if (result) result = swap_in(root, prefix);
  fs::remove_all(root, ec);
  return result;
}

}  // namespace pellora::platform
