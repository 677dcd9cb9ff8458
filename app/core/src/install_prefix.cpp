/*
 * Finds the directory two levels above the running program, for a layout of prefix/bin/program,
 * and keeps the answer for the life of the process. Candidate paths from the command line and from
 * the configured prefix count when they are the same file as /proc/self/exe. The first that holds
 * an install wins, and the resolved link is the fallback.
 */
#include "pellora/core/install_prefix.hpp"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace pellora {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> started_as() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  // The first NUL ends argv[0]. A bare name without a slash comes from a PATH search, and
  // fs::absolute would join it to the working directory instead.
  if (!std::getline(in, first, '\0') || first.find('/') == std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path path = fs::absolute(first, ec);
  if (ec) return std::nullopt;
  return path.lexically_normal();
}

// stat follows symlinks, so two paths that lead to one program match; a path that stat fails on
// does not.
bool same_file(const struct stat& a, const fs::path& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Its resources, or what an update cut off there left for the start to finish (the journal and
// the unpack folders of docs/updates.md all begin with ".pellora-light-update").
bool holds_install(const fs::path& prefix) {
  std::error_code ec;
  if (fs::is_directory(prefix / "share/pellora-light", ec)) return true;
  for (auto it = fs::directory_iterator(prefix, ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->path().filename().string().starts_with(".pellora-light-update")) return true;
  return false;
}

Result<fs::path> find_prefix() {
  std::error_code ec;
  const fs::path resolved = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("cannot find the running program: " + os_error_text(ec.value()));
  struct stat running {};
  std::vector<fs::path> prefixes;
  if (::stat("/proc/self/exe", &running) == 0) {
    std::vector<fs::path> programs;
    if (auto path = started_as()) programs.push_back(*path);
    programs.push_back(fs::path(PELLORA_CONFIGURED_INSTALL_PREFIX) / "bin/pellora-light");
    for (const fs::path& program : programs)
      if (program.filename() == "pellora-light" && program.parent_path().filename() == "bin" &&
          same_file(running, program))
        prefixes.push_back(program.parent_path().parent_path());
  }
  for (const fs::path& prefix : prefixes)
    if (holds_install(prefix)) return prefix;
  if (!prefixes.empty()) return prefixes.front();
  return resolved.parent_path().parent_path();
}

}  // namespace

Result<fs::path> running_install_prefix() {
  // A failure is kept too: later calls return the same error without searching again.
  static const Result<fs::path> prefix = find_prefix();
  return prefix;
}

}  // namespace pellora
