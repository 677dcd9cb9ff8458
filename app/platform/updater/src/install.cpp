#include "pellora/platform/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellora/platform/updater/semver.hpp"

namespace pellora::platform {
namespace fs = std::filesystem;
namespace {

using ReadArchive = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// The unpack folders are named by this and six random characters; the journal is not.
constexpr std::string_view kUnpackPrefix = ".pellora-light-update-";
// What an install is doing: "step=unpack" until its swap is committed, then "step=swap" and the
// unpack folder's name. It is replaced only by a rename, so it is always one or the other.
constexpr std::string_view kJournal = ".pellora-light-update.journal";
constexpr std::string_view kJournalNext = ".pellora-light-update.journal.next";
constexpr std::string_view kUnpackingJournal = "step=unpack\n";
// In the unpack folder, written and flushed before the commit: every file, folder and link of the
// update with its size, so that a start which cannot read the journal can tell whether the update
// reached the disk whole.
constexpr std::string_view kFileList = "new-files";
// Starts the error of a committed install that could be neither finished nor undone; the page
// offers the restart for it instead of a failure.
constexpr std::string_view kCompletesAtNextStart = "the update completes at the next start: ";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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

// A symbolic link may only lead down from its own folder. Judging a ".." by the link's text alone
// is not enough: after a link, ".." climbs from wherever that link led, so a chain of links that
// each look harmless can reach any file. With no ".." at all, every link, and every link through
// links, stays below the folder of the first.
bool link_leads_down(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  for (const auto& part : split_path(target))
    if (part == "..") return false;
  return true;
}

Error archive_failure(struct archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  return make_error(what + ": " + (text ? text : "unknown archive error"));
}

Error write_failure(const fs::path& path, int err) {
  return make_error("cannot install the update into " + path.string() + ": " + os_error_text(err));
}

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Result<void> check_writable_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) return write_failure(dir, ec.value());
  if (!fs::is_directory(dir, ec)) return write_failure(dir, ENOTDIR);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return write_failure(dir, errno);
  return {};
}

// The folders whose entries an install renames: the prefix's bin and share, or the folders that
// links there lead to (dotfiles managers and shared data folders make such links). The links
// themselves stay as the user made them.
struct SwapFolders {
  fs::path bin;
  fs::path share;
};

SwapFolders swap_folders(const fs::path& prefix) {
  SwapFolders out{prefix / "bin", prefix / "share"};
  std::error_code ec;
  for (fs::path* dir : {&out.bin, &out.share})
    if (auto resolved = fs::canonical(*dir, ec); !ec) *dir = resolved;
  return out;
}

// The mount a path is on (through links, or not through a last one); a rename works only within
// one. The mount id where the kernel tells it (a bind mount of the same disk counts as another
// mount), else the device.
using MountKey = std::pair<std::uint64_t, std::uint64_t>;

std::optional<MountKey> mount_at(int dir, const char* name, bool follow) {
  struct statx st {};
  if (::statx(dir, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &st) != 0)
    return std::nullopt;
  if ((st.stx_mask & STATX_MNT_ID) != 0) return MountKey{0, st.stx_mnt_id};
  return MountKey{1, (std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor};
}

std::optional<MountKey> mount_of(const fs::path& path, bool follow = true) {
  return mount_at(AT_FDCWD, path.c_str(), follow);
}

// The first file or folder at or below `dir` (not through links) on another mount than `home`.
std::optional<fs::path> other_mount_below(const fs::path& dir, const MountKey& home) {
  if (auto there = mount_of(dir, false); !there || *there != home) return dir;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;  // a link moves whole
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (auto there = mount_of(it->path(), false); there && *there != home) return it->path();
  return std::nullopt;
}

// Removes `name` in the folder `dir` and everything below it, never entering another file system
// mounted there: its files are not the update's to delete. Goes on past a failure and returns the
// first.
Result<void> remove_tree_at(int dir, const std::string& name, const fs::path& shown,
                            const MountKey& home) {
  struct statx st {};
  if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &st) != 0)
    return errno == ENOENT
               ? Result<void>{}
               : make_error("cannot remove " + shown.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(st.stx_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
      return make_error("cannot remove " + shown.string() + ": " + os_error_text(errno));
    return {};
  }
  if (auto there = mount_at(dir, name.c_str(), false); !there || *there != home)
    return make_error("cannot remove " + shown.string() +
                      ": another file system is mounted there, whose files are left alone");
  Result<void> first;
  {
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
      return make_error("cannot remove " + shown.string() + ": " + os_error_text(errno));
    std::vector<std::string> names;
    {
      DIR* listing = ::fdopendir(::dup(fd.get()));
      if (listing == nullptr)
        return make_error("cannot remove " + shown.string() + ": " + os_error_text(errno));
      errno = 0;
      while (const dirent* e = ::readdir(listing)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      int err = errno;
      ::closedir(listing);
      if (err != 0)
        first = make_error("cannot remove " + shown.string() + ": " + os_error_text(err));
    }
    for (const auto& n : names)
      if (auto r = remove_tree_at(fd.get(), n, shown / n, home); !r && first) first = r;
  }
  if (!first) return first;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return make_error("cannot remove " + shown.string() + ": " + os_error_text(errno));
  return {};
}

Result<void> remove_tree(const fs::path& path, const MountKey& home) {
  return remove_tree_at(AT_FDCWD, path.string(), path, home);
}

// Every rename of a swap goes between the unpack folder, made in the prefix, and the swap folders:
// one of them on another file system would leave the swap half-made, so that refuses the install
// before anything moves.
Result<void> check_one_file_system(const fs::path& prefix, const SwapFolders& folders) {
  const auto home = mount_of(prefix);
  if (!home) return write_failure(prefix, errno);
  std::error_code ec;
  for (const fs::path& folder : {prefix / "bin", prefix / "share"}) {
    const auto there = mount_of(folder);
    if (!there) return write_failure(folder, errno);
    if (*there == *home) continue;
    const bool link = fs::is_symlink(fs::symlink_status(folder, ec));
    return make_error(
        "cannot install the update into " + folder.string() + ": " +
        (link ? "it leads to " + fs::canonical(folder, ec).string() + ", which is" : "it is") +
        " on another file system than " + prefix.string() +
        ", so the update's files cannot be renamed into place there");
  }
  // The old resources are renamed as they are (a link as a link), unless a file system is
  // mounted there or anywhere inside: the clean-up would have to delete its files, or fail on it.
  const fs::path share = folders.share / "pellora-light";
  if (exists_here(share))
    if (auto mounted = other_mount_below(share, *home))
      return make_error("cannot install the update into " + mounted->string() +
                        ": it is on another file system than " + prefix.string() +
                        ", so the update's files cannot be renamed into place there");
  return {};
}

// 0, or the error of opening or flushing the file or folder.
int flush(const fs::path& path, bool folder) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0)));
  return fd.get() < 0 || ::fsync(fd.get()) != 0 ? errno : 0;
}

Result<void> sync_path(const fs::path& path, bool folder) {
  if (int err = flush(path, folder); err != 0) return write_failure(path, err);
  return {};
}

// Every file and folder under `root`, and `root` itself, on the disk.
Result<void> sync_tree(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::regular || type == fs::file_type::directory)
      if (auto r = sync_path(it->path(), type == fs::file_type::directory); !r) return r;
  }
  if (ec) return write_failure(root, ec.value());
  return sync_path(root, true);
}

// Folders whose entries a swap renamed; a power cut must not lose those renames.
Result<void> sync_swapped_folders(const fs::path& root, const SwapFolders& folders) {
  for (const fs::path& dir : {folders.share, folders.bin, root / "share", root / "bin", root})
    if (int err = flush(dir, true); err != 0)
      return make_error("flushing " + dir.string() + " failed: " + os_error_text(err));
  return {};
}

Result<void> write_journal(const fs::path& prefix, std::string_view text) {
  const fs::path next = prefix / kJournalNext;
  {
    Fd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) return write_failure(next, errno);
    while (!text.empty()) {
      ssize_t n = ::write(fd.get(), text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return write_failure(next, errno);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return write_failure(next, errno);
  }
  if (std::rename(next.c_str(), (prefix / kJournal).c_str()) != 0)
    return write_failure(prefix / kJournal, errno);
  return sync_path(prefix, true);
}

// The unpack folder of a committed swap, from the journal's text; none before the commit (or for
// a journal that is not ours).
std::optional<std::string> committed_folder(const fs::path& journal) {
  std::ifstream in(journal);
  std::string line;
  bool swap = false;
  std::optional<std::string> folder;
  while (std::getline(in, line)) {
    if (line == "step=swap") swap = true;
    if (line.starts_with("folder=")) {
      std::string name = line.substr(7);
      if (name.starts_with(kUnpackPrefix) && name.size() > kUnpackPrefix.size() &&
          name.find('/') == std::string::npos)
        folder = name;
    }
  }
  return swap ? folder : std::nullopt;
}

// An exclusive lock on the prefix folder for one install or recovery; `held` is false when
// another one has it.
struct PrefixLock {
  Fd fd;
  bool held = false;
};

Result<PrefixLock> lock_prefix(const fs::path& prefix) {
  PrefixLock lock{Fd(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  if (lock.fd.get() < 0) return write_failure(prefix, errno);
  if (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) == 0) {
    lock.held = true;
  } else if (errno != EWOULDBLOCK) {
    return write_failure(prefix, errno);
  }
  return lock;
}

void step(const InstallHooks& hooks, InstallStep s) {
  if (hooks.before_step) hooks.before_step(s);
}

Result<void> unpack(std::string_view data, const fs::path& root, const InstallHooks& hooks) {
  ReadArchive in(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK)
    return archive_failure(in.get(), "unreadable update archive");

  WriteArchive out(archive_write_disk_new(), &archive_write_free);
  // Our own path checks come first; these keep libarchive from following links on the way.
  // Without ARCHIVE_EXTRACT_PERM the modes set below are taken under the umask.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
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
    if (is_link &&
        !link_leads_down(archive_entry_symlink(entry) ? archive_entry_symlink(entry) : ""))
      return make_error("update archive link points outside its folder or climbs with ..: " + name);
    if (hardlink) {
      auto target = clean_relative(hardlink);
      if (!target || place_of(*target) != Place::Resource)
        return make_error("update archive link points outside the install folder: " + name);
      archive_entry_set_hardlink(entry, (root / *target).c_str());
    }

    archive_entry_set_pathname(entry, (root / *clean).c_str());
    // Plain modes whatever the archive says: nothing world-writable, set-id or unreadable. What
    // was executable stays so (the program, the hook forwarder), and only that.
    mode_t perm = archive_entry_perm(entry);
    archive_entry_set_perm(entry, is_dir || (perm & 0111) != 0 ? 0755 : 0644);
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
    step(hooks, InstallStep::Unpacking);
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

// One record per path: its kind, its size (a link's is its target's length) and the path, each
// ended by a NUL, so any name survives; the last record is "end".
std::string file_record(char kind, std::uintmax_t size, const std::string& path) {
  std::string out(1, kind);
  out += '\0';
  out += std::to_string(size);
  out += '\0';
  out += path;
  out += '\0';
  return out;
}

std::optional<std::pair<char, std::uintmax_t>> kind_and_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  char kind = S_ISDIR(st.st_mode)   ? 'd'
              : S_ISREG(st.st_mode) ? 'f'
              : S_ISLNK(st.st_mode) ? 'l'
                                    : '?';
  return std::pair<char, std::uintmax_t>{kind, S_ISDIR(st.st_mode) ? 0 : st.st_size};
}

Result<void> write_file_list(const fs::path& root) {
  std::string list;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    auto found = kind_and_size(it->path());
    if (!found) return write_failure(it->path(), errno);
    list += file_record(found->first, found->second, fs::relative(it->path(), root).string());
  }
  if (ec) return write_failure(root, ec.value());
  list += "end";
  list += '\0';
  const fs::path path = root / kFileList;
  std::ofstream out(path, std::ios::binary);
  if (!(out << list) || !out.flush()) return write_failure(path, errno);
  return {};
}

// Whether the update in `root` is whole as its list names it, its resources where they are now:
// still in `root`, or already renamed to `share`. A list that is missing or cut short is no proof.
bool update_whole(const fs::path& root, const fs::path& share) {
  std::ifstream in(root / kFileList, std::ios::binary);
  std::vector<std::string> fields;
  for (std::string field; std::getline(in, field, '\0');) fields.push_back(std::move(field));
  if (fields.empty() || fields.back() != "end" || fields.size() % 3 != 1) return false;
  const std::string resources(kInstalledShare);
  const bool moved = !exists_here(root / kInstalledShare);
  for (std::size_t i = 0; i + 3 <= fields.size(); i += 3) {
    const std::string& path = fields[i + 2];
    fs::path where = root / path;
    if (moved && (path == resources || path.starts_with(resources + "/")))
      where = share.string() + path.substr(resources.size());
    auto found = kind_and_size(where);
    if (!found || fields[i] != std::string(1, found->first) ||
        fields[i + 1] != std::to_string(found->second))
      return false;
  }
  return true;
}

// The release version of an executable program file, checked as program_release_version does.
Result<std::string> program_file_version(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return write_failure(path, errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return make_error("the update's " + std::string(kInstalledBinary) + " is not executable");
  if (st.st_size == 0) return program_release_version({});
  auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return write_failure(path, errno);
  auto version = program_release_version({static_cast<const char*>(map), size});
  ::munmap(map, size);
  return version;
}

// The staged program must run here and be the release it claims to be, newer than this one: the
// release description is not signed, the archive is.
Result<void> check_program(const fs::path& root, const InstallRequirements& requirements) {
  auto version = program_file_version(root / kInstalledBinary);
  if (!version) return version.error();
  if (*version != requirements.version)
    return make_error("the update's program is version " + *version + ", not the release's " +
                      requirements.version);
  auto staged = parse_semver(*version);
  if (!staged) return staged.error();
  auto running = parse_semver(requirements.running_version);
  if (!running) return running.error();
  if (compare_semver(*staged, *running) <= 0)
    return make_error("the update's program is version " + *version +
                      ", which is not newer than the running " + requirements.running_version);
  return {};
}

// The release that the signer named in the trusted comment, where it names one.
Result<void> check_trusted_comment(const InstallRequirements& requirements) {
  std::string_view rest = requirements.trusted_comment;
  while (!rest.empty()) {
    std::size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    rest = tab == std::string_view::npos ? std::string_view{} : rest.substr(tab + 1);
    if (field.starts_with("version:") && field.substr(8) != requirements.version)
      return make_error("the update's signature is for version " + std::string(field.substr(8)) +
                        ", not the release's " + requirements.version);
    if (field.starts_with("platform:") && field.substr(9) != requirements.platform)
      return make_error("the update's signature is for " + std::string(field.substr(9)) + ", not " +
                        requirements.platform);
  }
  return {};
}

// Puts back what a swap moved; false when that failed too.
bool undo_share(const fs::path& root, const SwapFolders& folders) {
  const fs::path new_share = root / kInstalledShare;
  const fs::path share = folders.share / "pellora-light";
  const fs::path old_share = root / "previous-share";
  bool ok = true;
  if (!exists_here(new_share) && exists_here(share))
    ok = std::rename(share.c_str(), new_share.c_str()) == 0;
  if (ok && exists_here(old_share) && !exists_here(share))
    ok = std::rename(old_share.c_str(), share.c_str()) == 0;
  return ok;
}

// Moves the unpacked pair into place, from whatever point an earlier, cut-off swap reached: each
// step is one rename whose source tells whether it is still to do. The program's rename comes last,
// so until it happens the old pair can be put back; a failure does that (`restored` says whether
// it could).
Result<void> swap_in(const fs::path& root, const SwapFolders& folders, const InstallHooks& hooks,
                     bool& restored) {
  const fs::path new_share = root / kInstalledShare;
  const fs::path new_binary = root / kInstalledBinary;
  const fs::path share = folders.share / "pellora-light";
  const fs::path binary = folders.bin / "pellora-light";
  const fs::path old_share = root / "previous-share";
  restored = true;

  if (!exists_here(new_binary)) return {};
  if (exists_here(new_share)) {
    if (exists_here(share) && !exists_here(old_share)) {
      step(hooks, InstallStep::MovingOldShare);
      if (std::rename(share.c_str(), old_share.c_str()) != 0) return write_failure(share, errno);
    }
    step(hooks, InstallStep::MovingNewShare);
    if (std::rename(new_share.c_str(), share.c_str()) != 0) {
      int err = errno;
      restored = undo_share(root, folders);
      Error e = write_failure(share, err);
      if (!restored) e.message += "; restoring the previous share/pellora-light failed";
      return e;
    }
  }
  // The binary is replaced by one rename: a running program keeps its old file.
  step(hooks, InstallStep::MovingProgram);
  if (std::rename(new_binary.c_str(), binary.c_str()) != 0) {
    int err = errno;
    restored = undo_share(root, folders);
    Error e = write_failure(binary, err);
    if (!restored) e.message += "; restoring the previous share/pellora-light failed";
    return e;
  }
  return {};
}

// The unpack folders in the prefix, in directory order.
std::vector<fs::path> unpack_folders(const fs::path& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(prefix, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().starts_with(kUnpackPrefix) &&
        fs::is_directory(it->symlink_status(ignored)))
      out.push_back(it->path());
  }
  return out;
}

// Removes every unpack folder, then the journal. A folder's new program goes first: once it is
// gone a swap counts as done, so a removal cut off half-way is never taken for a swap to finish.
// The journal is what tells a start that work is left, so it stays while any folder does.
Result<void> clean_up(const fs::path& prefix) {
  const auto home = mount_of(prefix);
  if (!home) return write_failure(prefix, errno);
  Result<void> first;
  for (const fs::path& folder : unpack_folders(prefix)) {
    std::error_code ignored;
    if (fs::remove(folder / kInstalledBinary, ignored)) (void)sync_path(folder / "bin", true);
    if (auto r = remove_tree(folder, *home); !r && first) first = r;
  }
  (void)sync_path(prefix, true);
  if (!first)
    return make_error("removing what an update left in " + prefix.string() +
                      " failed: " + first.error().message);
  std::error_code ec;
  fs::remove(prefix / kJournalNext, ec);
  fs::remove(prefix / kJournal, ec);
  (void)sync_path(prefix, true);
  return {};
}

// A clean-up that could not finish is only said: whatever it left, the next start removes.
void say_clean_up_failed(const std::string& message) {
  std::fprintf(stderr, "pellora-light: %s; the next start tries again\n", message.c_str());
}

void clean_up_or_say(const fs::path& prefix) {
  if (auto r = clean_up(prefix); !r) say_clean_up_failed(r.error().message);
}

// Some unpack folder holding the resources that a swap moved aside.
std::optional<fs::path> folder_with_previous_share(const fs::path& prefix) {
  for (const fs::path& folder : unpack_folders(prefix))
    if (exists_here(folder / "previous-share")) return folder;
  return std::nullopt;
}

// The unpack folder of an install cut off after its swap moved the old resources aside, for when
// the journal cannot name it (a file system that lost the journal's last write, or the journal
// itself): only a committed swap moves them there. It still holds the new program; a folder
// without one holds what an earlier install left, whose resources are older still. Of several, the
// one whose old resources moved last.
std::optional<fs::path> interrupted_folder(const fs::path& prefix) {
  std::optional<fs::path> found;
  std::int64_t found_at = 0;
  for (const fs::path& folder : unpack_folders(prefix)) {
    struct statx st {};
    if (!exists_here(folder / kInstalledBinary) ||
        ::statx(AT_FDCWD, (folder / "previous-share").c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME,
                &st) != 0)
      continue;
    const std::int64_t at = st.stx_ctime.tv_sec * 1'000'000'000LL + st.stx_ctime.tv_nsec;
    if (!found || at > found_at) {
      found = folder;
      found_at = at;
    }
  }
  return found;
}

// Completes or undoes the committed swap of the unpack folder `root`.
Result<void> finish_swap(const fs::path& root, const SwapFolders& folders,
                         const InstallHooks& hooks, Recovery& out) {
  // Without its folder's program, the swap was done and its clean-up too.
  bool pending = exists_here(root / kInstalledBinary);
  bool restored = true;
  auto swapped = swap_in(root, folders, hooks, restored);
  if (swapped) {
    step(hooks, InstallStep::Flushing);
    (void)sync_swapped_folders(root, folders);  // the renames are made; flushing is all it can add
    out.kind = Recovery::Kind::Completed;
    out.program_replaced = pending;
  } else if (!restored) {
    return swapped.error();  // everything stays for the next start to try again
  } else {
    out.detail = swapped.error().message;
  }
  return {};
}

bool needs_recovery(const fs::path& prefix) {
  return exists_here(prefix / kJournal) || exists_here(prefix / kJournalNext) ||
         !unpack_folders(prefix).empty();
}

Result<Recovery> recover_locked(const fs::path& prefix, const InstallHooks& hooks) {
  Recovery out;
  if (!needs_recovery(prefix)) return out;
  out.kind = Recovery::Kind::Undone;
  const SwapFolders folders = swap_folders(prefix);
  const fs::path share = folders.share / "pellora-light";
  if (auto folder = committed_folder(prefix / kJournal)) {
    if (auto r = finish_swap(prefix / *folder, folders, hooks, out); !r) return r.error();
  } else if (auto root = interrupted_folder(prefix)) {
    // A swap was committed, yet the journal cannot tell it. Its new files were flushed, and
    // listed, before the commit: where they are all there as listed, the swap completes;
    // otherwise the old resources go back.
    if (update_whole(*root, share) && program_file_version(*root / kInstalledBinary)) {
      if (auto r = finish_swap(*root, folders, hooks, out); !r) return r.error();
      if (out.kind == Recovery::Kind::Completed)
        out.notice = "the journal of an interrupted update could not be read, but " +
                     root->string() + " held the update whole: the update was completed";
    } else {
      if (!undo_share(*root, folders))
        return make_error("an interrupted update could not be undone: restoring " + share.string() +
                          " from " + (*root / "previous-share").string() +
                          " failed; everything stays for the next start");
      out.detail = "the journal could not be read and the update in " + root->string() +
                   " was not whole: the previous resources were put back into " + share.string();
    }
  }
  // The last copy of the resources is never removed.
  if (auto root = folder_with_previous_share(prefix); root && !exists_here(share)) {
    if (std::rename((*root / "previous-share").c_str(), share.c_str()) != 0)
      return make_error("an interrupted update left " + share.string() +
                        " missing, and putting back " + (*root / "previous-share").string() +
                        " failed: " + os_error_text(errno) + "; everything stays");
    if (out.detail.empty())
      out.detail = "the previous resources were put back into " + share.string();
  }
  step(hooks, InstallStep::CleaningUp);
  if (auto r = clean_up(prefix); !r) out.cleanup_failure = r.error().message;
  return out;
}

}  // namespace

Result<void> install_update_archive(std::string_view archive, const fs::path& given_prefix,
                                    const InstallRequirements& requirements,
                                    const InstallHooks& hooks) {
  if (auto r = check_trusted_comment(requirements); !r) return r;
  std::error_code ec;
  // No links in the unpack folder's own path, so libarchive's link checks see only the archive's.
  const fs::path prefix = fs::canonical(given_prefix, ec);
  if (ec) return write_failure(given_prefix, ec.value());
  if (!fs::is_directory(prefix, ec)) return write_failure(prefix, ENOTDIR);
  if (auto r = check_writable_folder(prefix / "bin"); !r) return r;
  if (auto r = check_writable_folder(prefix / "share"); !r) return r;
  const SwapFolders folders = swap_folders(prefix);
  if (auto r = check_one_file_system(prefix, folders); !r) return r;

  auto lock = lock_prefix(prefix);
  if (!lock) return lock.error();
  if (!lock->held) return make_error("another update is being installed into " + prefix.string());
  // What an earlier install left must not mix with this one's files.
  auto recovered = recover_locked(prefix, {});
  if (!recovered) return recovered.error();
  if (!recovered->cleanup_failure.empty()) say_clean_up_failed(recovered->cleanup_failure);

  if (auto r = write_journal(prefix, kUnpackingJournal); !r) {
    clean_up_or_say(prefix);
    return r;
  }
  std::string pattern = (prefix / (std::string(kUnpackPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    int err = errno;
    clean_up_or_say(prefix);
    return write_failure(prefix, err);
  }
  const fs::path root = pattern;
  auto give_up = [&](const Error& e) -> Result<void> {
    clean_up_or_say(prefix);
    return e;
  };

  Result<void> staged = unpack(archive, root, hooks);
  if (staged) staged = check_program(root, requirements);
  if (staged) staged = write_file_list(root);
  if (staged) staged = sync_tree(root);
  if (!staged) return give_up(staged.error());

  step(hooks, InstallStep::Committing);
  if (auto r = write_journal(prefix, "step=swap\nfolder=" + root.filename().string() + "\n"); !r)
    return give_up(r.error());

  bool restored = true;
  Result<void> swapped = swap_in(root, folders, hooks, restored);
  if (!swapped) {
    if (!restored) {
      // Committed, and neither finished nor undone (a disk that turned read-only): the journal
      // stays, so the next start finishes the update, and the restart is what is left to do.
      const fs::path share = folders.share / "pellora-light";
      const std::string missing =
          exists_here(share) ? (folders.bin / "pellora-light").string() +
                                   " is still the previous program, beside the new resources"
                             : share.string() + " is missing";
      std::fprintf(stderr,
                   "pellora-light: the update could be neither finished nor undone (%s): %s; the "
                   "next start finishes the update\n",
                   swapped.error().message.c_str(), missing.c_str());
      return make_error(std::string(kCompletesAtNextStart) + missing);
    }
    // Undone: no later start may take the unpack folder for a swap to finish.
    (void)write_journal(prefix, kUnpackingJournal);
    return give_up(swapped.error());
  }
  step(hooks, InstallStep::Flushing);
  if (auto r = sync_swapped_folders(root, folders); !r) {
    // Installed, perhaps not yet on the disk: the journal and the unpack folder stay, so a start
    // after a power cut makes the renames again.
    std::fprintf(stderr,
                 "pellora-light: the update is installed, but %s; the next start finishes it\n",
                 r.error().message.c_str());
    return {};
  }

  step(hooks, InstallStep::CleaningUp);
  if (const auto home = mount_of(prefix)) (void)remove_tree(root, *home);  // clean_up says why
  (void)sync_path(prefix, true);
  step(hooks, InstallStep::ForgettingJournal);
  clean_up_or_say(prefix);
  return {};
}

Result<Recovery> recover_interrupted_install(const fs::path& prefix, const InstallHooks& hooks) {
  if (!needs_recovery(prefix)) return Recovery{};
  auto lock = lock_prefix(prefix);
  if (!lock) return lock.error();
  if (!lock->held) return Recovery{};
  return recover_locked(prefix, hooks);
}

}  // namespace pellora::platform
