#pragma once
// Replaces an installed app under an install prefix with the content of a .tar.gz update archive.
//
// The archive holds `bin/pellora-light` and `share/pellora-light/` (paths relative to the prefix).
// It is unpacked into a new folder inside the prefix, beside `bin` and `share`; only when every
// entry is in place are the two swapped in by renames, so running files are never written over
// and a failure leaves the old install as it was. Entries that would land outside the unpack
// folder (absolute paths, "..", links pointing out), or outside those two places, refuse the
// whole archive.

#include <filesystem>
#include <string_view>

#include "pellora/core/result.hpp"

namespace pellora::platform {

inline constexpr std::string_view kInstalledBinary = "bin/pellora-light";
inline constexpr std::string_view kInstalledShare = "share/pellora-light";

Result<void> install_update_archive(std::string_view archive, const std::filesystem::path& prefix);

}  // namespace pellora::platform
