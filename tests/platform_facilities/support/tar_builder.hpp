#pragma once
// Builds .tar.gz archives in memory with libarchive, including entries a good archive never has
// (paths with "..", absolute paths, links pointing out).

#include <string>
#include <vector>

namespace pellora::test {

struct TarEntry {
  enum class Kind { File, Folder, Symlink, Hardlink };
  TarEntry(std::string p, std::string c = "", Kind k = Kind::File, std::string l = "", int m = 0644)
      : path(std::move(p)), content(std::move(c)), kind(k), link(std::move(l)), mode(m) {}
  std::string path;
  std::string content;  // File
  Kind kind = Kind::File;
  std::string link;  // Symlink, Hardlink
  int mode = 0644;
};

std::string make_tar_gz(const std::vector<TarEntry>& entries);

// A real program of this machine (a copy of `true`) whose `.pellora_release` section names
// `version`, as the app's build puts it there.
std::string test_program(const std::string& version);

// The archive of a well-formed update: bin/pellora-light (the test program of that version) and
// two resource files.
std::vector<TarEntry> good_update_entries(const std::string& version);

}  // namespace pellora::test
