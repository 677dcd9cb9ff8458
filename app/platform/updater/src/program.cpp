// The staged program's own identity: an ELF executable of this machine whose `.pellora_release`
// section (app/manifest/src/build_settings.cpp) names its version.

#include <elf.h>
#include <link.h>

#include <cstring>
#include <optional>
#include <string>

#include "pellora/platform/updater/install.hpp"

namespace pellora::platform {
namespace {

#if defined(__x86_64__)
// The machine number is fixed at build time, so a program is compared with the architecture this
// updater was compiled for. An architecture not listed stops the build.
constexpr unsigned kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned kMachine = EM_386;
#elif defined(__arm__)
constexpr unsigned kMachine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned kMachine = EM_RISCV;
#else
#error "no ELF machine number for this architecture"
#endif
// The pointer size of this build stands for its ELF class; a 32-bit build rejects 64-bit programs
// even on the same processor family.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// The header at `offset`, copied out (the bytes need not be aligned); none when it runs past the
// end.
template <class T>
std::optional<T> read_at(std::string_view bytes, std::uint64_t offset) {
  // The offset is tested first so that the subtraction cannot wrap. Adding sizeof(T) to a huge
  // offset instead could overflow and pass.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T out;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return out;
}

// A section's bytes; none when they lie outside the file.
std::optional<std::string_view> section_bytes(std::string_view bytes, const ElfW(Shdr) & s) {
  // A NOBITS section has a size but no bytes in the file, so its offset and size must not be used
  // to read any.
  if (s.sh_type == SHT_NOBITS || s.sh_offset > bytes.size() ||
      bytes.size() - s.sh_offset < s.sh_size)
    return std::nullopt;
  return bytes.substr(s.sh_offset, s.sh_size);
}

Error not_a_program(const std::string& why) {
  return make_error("the update's " + std::string(kInstalledBinary) +
                    " is not a program for this machine: " + why);
}

}  // namespace

// Checks the ELF header first, then looks through the section table for the release section and
// returns its version value. Failures before the table say the file is not a program for this
// machine; later ones say it carries no release version.
Result<std::string> program_release_version(std::string_view program) {
  if (program.empty())
    return make_error("the update's " + std::string(kInstalledBinary) + " is empty");
  auto header = read_at<ElfW(Ehdr)>(program, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0)
    return not_a_program("not an ELF file");
  if (header->e_ident[EI_CLASS] != kClass || header->e_ident[EI_DATA] != kByteOrder ||
      header->e_machine != kMachine)
    return not_a_program("built for another architecture");
  // Position-independent executables have type ET_DYN, so both types are accepted; shared
  // libraries share that type and are not told apart here.
  if (header->e_ident[EI_VERSION] != EV_CURRENT ||
      (header->e_type != ET_EXEC && header->e_type != ET_DYN))
    return not_a_program("not an executable");

  auto no_version =
      make_error("the update's " + std::string(kInstalledBinary) + " carries no release version");
  // Offsets below step by sizeof(ElfW(Shdr)), so a table with another entry size cannot be walked.
  if (header->e_shoff == 0 || header->e_shentsize != sizeof(ElfW(Shdr))) return no_version;
  auto first = read_at<ElfW(Shdr)>(program, header->e_shoff);
  if (!first) return no_version;
  // Past 0xff00 sections the real count and string-table index live in the first header.
  std::uint64_t count = header->e_shnum != 0 ? header->e_shnum : first->sh_size;
  std::uint64_t names_index =
      header->e_shstrndx != SHN_XINDEX ? header->e_shstrndx : first->sh_link;
  // Dividing the remaining bytes avoids overflow in count * size: with 640 bytes left and 64-byte
  // headers, at most 10 sections fit. The index test also rejects a count of zero.
  if (count > (program.size() - header->e_shoff) / sizeof(ElfW(Shdr)) || names_index >= count)
    return no_version;
  auto section = [&](std::uint64_t i) {
    return read_at<ElfW(Shdr)>(program, header->e_shoff + i * sizeof(ElfW(Shdr)));
  };
  auto names_header = section(names_index);
  auto names = names_header ? section_bytes(program, *names_header) : std::nullopt;
  if (!names) return no_version;

  constexpr std::string_view kSection = ".pellora_release";
  for (std::uint64_t i = 0; i < count; ++i) {
    auto s = section(i);
    // A section whose name lies outside the name table is skipped, not fatal, since the wanted one
    // may still follow.
    if (!s || s->sh_name >= names->size()) continue;
    std::string_view name = names->substr(s->sh_name);
    // Names are NUL-terminated in one shared table, so the view is cut at the first NUL to compare
    // the whole name and not a prefix.
    name = name.substr(0, name.find('\0'));
    if (name != kSection) continue;
    auto content = section_bytes(program, *s);
    if (!content) return no_version;
    // "key=value" lines, the last one followed by the string's terminating NUL.
    std::string text(*content);
    std::erase(text, '\0');
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      // "version=" is 8 characters, so "version=1.4.0" returns "1.4.0", while an empty value is
      // passed over and the search goes on to the next line.
      if (line.starts_with("version=") && line.size() > 8) return std::string(line.substr(8));
      start = end + 1;
    }
    // The first section with this name decides; a later duplicate is not consulted.
    return no_version;
  }
  return no_version;
}

}  // namespace pellora::platform
