/*
 * Reads a version string out of a 64-bit ELF program file. The ELF header locates the section
 * header table, and the section whose index the header names holds the section names. The first
 * section called kVersionRecordSection supplies the text, widened from UTF-8. Any failed read,
 * check or bound gives empty text, the same answer as a file without a record.
 */
#include "platform/version_record.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"

namespace platform {
namespace {

// Succeeds only when all `size` bytes arrive, so a file cut short reads as a failure rather than
// as zeros.
bool ReadAt(std::ifstream& in, std::uint64_t offset, void* out, std::size_t size) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount()) == size;
}

}  // namespace

std::wstring ReadFileVersionRecord(std::wstring_view path) {
  const auto host = HostPath(path);
  if (host.empty()) return {};
  std::ifstream in(host, std::ios::binary);
  Elf64_Ehdr header{};
  // A file with no sections fails here too, because e_shstrndx cannot be below an e_shnum of 0.
  if (!in || !ReadAt(in, 0, &header, sizeof(header)) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum) {
    return {};
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!ReadAt(in, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return {};
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  // The name table is capped at 1 MiB before anything is allocated for it.
  constexpr std::uint64_t kMaxNames = 1 << 20;
  if (names.sh_size > kMaxNames) return {};
  std::string name_table(names.sh_size, '\0');
  if (!ReadAt(in, names.sh_offset, name_table.data(), name_table.size())) return {};
  for (const auto& section : sections) {
    // c_str() keeps a NUL after the table's end, so strcmp on an in-range sh_name never reads past
    // it.
    if (section.sh_name >= name_table.size() || section.sh_type == SHT_NOBITS) continue;
    if (std::strcmp(name_table.c_str() + section.sh_name, kVersionRecordSection) != 0) continue;
    constexpr std::uint64_t kMaxVersion = 256;
    if (section.sh_size == 0 || section.sh_size > kMaxVersion) return {};
    std::string text(section.sh_size, '\0');
    if (!ReadAt(in, section.sh_offset, text.data(), text.size())) return {};
    text.resize(std::strlen(text.c_str()));  // trailing NULs dropped
    return WidenUtf8(text);
  }
  return {};
}

}  // namespace platform
