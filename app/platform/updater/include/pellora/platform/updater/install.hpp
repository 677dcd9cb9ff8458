#pragma once
// Replaces an installed app under an install prefix with the content of a .tar.gz update archive,
// all or nothing across a failure, a kill or a power cut.
//
// The archive holds `bin/pellora-light` and `share/pellora-light/` (paths relative to the prefix).
// It is unpacked into a new folder inside the prefix, beside `bin` and `share`, its modes made
// plain, its program checked and everything flushed to disk; only then is the swap committed in a
// journal file of the prefix and the two swapped in by renames, so running files are never written
// over. `bin` and `share` may be links to folders on the prefix's file system: the renames happen
// in those folders and the links stay; a link to another file system is refused before anything
// moves, and so is a file system mounted anywhere in the old resources (no removal of the updater
// enters another file system). An install that ends half-way (a kill, a power cut) is completed or
// undone by `recover_interrupted_install`, which every start of the program calls. A committed
// install whose swap can be neither finished nor undone (a disk turned read-only) fails with a text
// that begins with "the update completes at the next start: ", since the journal makes the next
// start finish it. Entries that would land outside the unpack folder (absolute paths, "..", links
// that are absolute or climb), or outside those two places, refuse the whole archive.
//
// Thread rule: any thread; two installs into one prefix, in one process or two, exclude each other
// by a lock on the prefix folder.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "pellora/core/result.hpp"

namespace pellora::platform {

inline constexpr std::string_view kInstalledBinary = "bin/pellora-light";
inline constexpr std::string_view kInstalledShare = "share/pellora-light";

// What the archive must be before its program may replace the installed one.
struct InstallRequirements {
  std::string version;          // the release's version: the staged program must carry exactly it
  std::string running_version;  // and be newer than this one
  // The verified signature's trusted comment. Its tab-separated "version:" and "platform:" fields,
  // where present (`make release` writes them; a signature made by hand has none), must name
  // `version` and `platform`.
  std::string trusted_comment = {};
  std::string platform = {};
};

// The points of an install at which it may be cut off, in order.
enum class InstallStep {
  Unpacking,         // after each unpacked entry
  Committing,        // unpacked, checked and flushed; the swap is not yet committed
  MovingOldShare,    // committed; the old share/pellora-light is about to move aside
  MovingNewShare,    // the new share/pellora-light is about to move into place
  MovingProgram,     // the new bin/pellora-light is about to replace the old one
  Flushing,          // swapped; the folders whose entries changed are about to be flushed
  CleaningUp,        // swapped; the unpack folder with the old resources is about to go
  ForgettingJournal  // cleaned up; the journal is about to go
};

struct InstallHooks {
  // Called at each step before it happens; tests end the process there to cut the install off.
  std::function<void(InstallStep)> before_step;
};

Result<void> install_update_archive(std::string_view archive, const std::filesystem::path& prefix,
                                    const InstallRequirements& requirements,
                                    const InstallHooks& hooks = {});

struct Recovery {
  enum class Kind {
    Nothing,    // no install was cut off
    Undone,     // one was cut off before its swap was committed; the old install stays
    Completed,  // one was cut off after; it is now complete
  };
  Kind kind = Kind::Nothing;
  bool program_replaced = false;  // the recovery itself renamed the new bin/pellora-light in
  std::string detail;             // why a committed swap could not complete and was undone
  std::string notice;  // what a recovery decided that the journal could not tell it, for the log
  // What the clean-up could not remove (a file it may not delete, another file system mounted
  // there); the journal stays, so the next start tries again.
  std::string cleanup_failure;
};

// Completes or undoes an install into `prefix` that was cut off, and removes what it left. Cheap
// when there is nothing to do (one listing of the prefix). Does nothing while another install runs.
// A recovery cut off in turn is finished by the next one; `hooks` name its steps as an install's.
// Works without a journal too: an unpack folder that holds the new program and the old resources
// shows a committed swap, which completes where the new files are whole as the install listed
// them before its commit, and is undone otherwise.
Result<Recovery> recover_interrupted_install(const std::filesystem::path& prefix,
                                             const InstallHooks& hooks = {});

// Checks that `program` is an executable for this machine (an ELF file of its class, byte order
// and architecture) and returns the version that its `.pellora_release` section names.
Result<std::string> program_release_version(std::string_view program);

}  // namespace pellora::platform
