/*
 * Turns a list of entries into a gzip-compressed tar held in a string, and supplies the entries of
 * a well-formed update. Paths, links and modes go to libarchive as given, which is how tests get
 * malformed archives. The update's program is made with `objcopy` from a system binary and kept
 * per version for the life of the process.
 */
#include "tar_builder.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "test_support.hpp"

namespace pellora::test {
namespace {

la_ssize_t append(struct archive*, void* user, const void* buf, size_t len) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), len);
  // libarchive takes the return value as the number of bytes consumed, so it must report the whole
  // block.
  return static_cast<la_ssize_t>(len);
}

}  // namespace

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A last block size of 1 means the end of the output is not padded to a full block.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, &append, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open failed");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_entry_set_mtime(entry, 1766000000, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The header is written before the data and carries the size, so the size has to be set
        // here.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        // A hard link has no file type of its own: it is a regular entry with a link target, and
        // gets neither size nor data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK)
      throw std::runtime_error(std::string("archive_write_header: ") + archive_error_string(a));
    if (e.kind == TarEntry::Kind::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string test_program(const std::string& version) {
  static std::mutex lock;
  static std::map<std::string, std::string> made;
  // Held while objcopy runs, so two threads asking for the same version build it once and the
  // second gets the stored copy.
  std::lock_guard<std::mutex> hold(lock);
  if (auto it = made.find(version); it != made.end()) return it->second;
  TempDir dir;
  // The NUL is appended as a character and becomes part of the section, after the last newline.
  write_file(dir.path() / "settings",
             "version=" + version + "\nendpoint=https://127.0.0.1/x.json\npubkey=\n" + '\0');
  auto r = run_program({"objcopy", "--add-section",
                        ".pellora_release=" + (dir.path() / "settings").string(), "/usr/bin/true",
                        (dir.path() / "program").string()});
  if (r.exit_code != 0) throw std::runtime_error("objcopy failed: " + r.output);
  return made[version] = read_file(dir.path() / "program");
}

std::vector<TarEntry> good_update_entries(const std::string& version) {
  using K = TarEntry::Kind;
  // Folders come before what they hold. The hooks and assets/tray folders have no entries of their
  // own, so whoever unpacks this has to create them from the file paths.
  return {
      {"./", "", K::Folder, "", 0755},
      {"bin/", "", K::Folder, "", 0755},
      {"bin/pellora-light", test_program(version), K::File, "", 0755},
      {"share/", "", K::Folder, "", 0755},
      {"share/pellora-light/", "", K::Folder, "", 0755},
      {"share/pellora-light/hooks/pellora-hook", "hook " + version + "\n", K::File, "", 0755},
      {"share/pellora-light/assets/tray/trafficTemplate.png", "png " + version, K::File, "", 0644},
  };
}

}  // namespace pellora::test
