/*
 * Gives a test a private folder tree to fill with input files and inspect afterwards. write() puts
 * exact bytes in place, and the free functions read a file or list a folder as plain values that
 * compare directly with expected ones.
 */
#pragma once
// A throw-away home folder under /tmp with small helpers to lay out the agents' files in it.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pellora/testing/temp_dir.hpp"

namespace pellora::integrations::testing {

class TempHome {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::optional<std::filesystem::path> home() const { return dir_.path(); }

  // Writes `content` at `relative`, creating its folders.
  std::filesystem::path write(const std::string& relative, const std::string& content) const {
    const auto file = dir_.path() / relative;
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the caller gets the path.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }

 private:
  ::pellora::testing::TempDir dir_{"pellora-int"};
};

inline std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, so the names are sorted to make comparisons repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pellora::integrations::testing
