// The program inside a signed update archive: its ELF headers, read for the machine it was built
// for and the release version it carries.

#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "pellora/platform/updater/install.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora::platform;
  auto version = program_release_version({reinterpret_cast<const char*>(data), size});
  if (version) FUZZ_CHECK(!version->empty() && version->find('\n') == std::string_view::npos);
  return 0;
}
