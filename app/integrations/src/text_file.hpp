#pragma once
// Reading an agent's configuration file whole as UTF-8 text, telling a missing file apart from
// every other failure.

#include <filesystem>
#include <string>

namespace pellora::integrations::detail {

struct TextRead {
  enum class Outcome { Text, Missing, Failed };
  Outcome outcome = Outcome::Failed;
  std::string text;   // Text: the content
  std::string error;  // Failed: the failure in the platform's words
};

// Missing only when the path (or a link it follows) names nothing; a folder, a permission problem
// or content that is not UTF-8 is Failed.
TextRead read_text_file(const std::filesystem::path& path);

}  // namespace pellora::integrations::detail
