/*
 * Builds little-endian ELF executable images that hold only a file header, a program-header table
 * and the segments' bytes, with no section headers. write_elf picks the 32- or 64-bit structures
 * from the file's class. write_class then lays out the header, the table, and each segment's bytes
 * back to back in segment order. A segment's declared offset or file size, when set, replaces the
 * computed value in its program header but never moves where its bytes are written. bootloader_elf
 * wraps code as the third of three segments of a 32-bit file.
 */
#include "zel/tools/elf_writer.hpp"

#include <elf.h>

#include <cstring>

namespace zel::tools {
namespace {

template <typename Header>
void put(std::vector<std::uint8_t>& out, std::size_t offset, const Header& header) {
  std::memcpy(out.data() + offset, &header, sizeof header);
}

void fill_ident(unsigned char* ident, unsigned char file_class) {
  std::memcpy(ident, ELFMAG, SELFMAG);
  ident[EI_CLASS] = file_class;
  ident[EI_DATA] = ELFDATA2LSB;
  ident[EI_VERSION] = EV_CURRENT;
  ident[EI_OSABI] = ELFOSABI_NONE;
}

// Writes the headers of one class; Ehdr and Phdr are the class's structures.
template <typename Ehdr, typename Phdr>
std::vector<std::uint8_t> write_class(const ElfFile& file, unsigned char file_class) {
  const std::size_t table = sizeof(Ehdr);
  // Example: a 32-bit file with segments of 4, 4 and 100 bytes gives 52 + 3 × 32 = 148 bytes of
  // headers, plus 108 bytes of data, for 256 in all.
  std::size_t end = table + file.segments.size() * sizeof(Phdr);
  for (const ElfSegment& segment : file.segments) end += segment.file_bytes.size();
  std::vector<std::uint8_t> out(end);

  Ehdr header{};
  fill_ident(header.e_ident, file_class);
  header.e_type = ET_EXEC;
  header.e_machine = file.machine;
  header.e_version = EV_CURRENT;
  header.e_phoff = file.segments.empty() ? 0 : table;
  header.e_ehsize = sizeof(Ehdr);
  header.e_phentsize = sizeof(Phdr);
  header.e_phnum = static_cast<decltype(header.e_phnum)>(file.segments.size());
  put(out, 0, header);

  std::size_t data = table + file.segments.size() * sizeof(Phdr);
  for (std::size_t i = 0; i < file.segments.size(); ++i) {
    const ElfSegment& segment = file.segments[i];
    Phdr program{};
    program.p_type = segment.type;
    program.p_flags = PF_R | PF_X;
    // A declared offset only changes the header; the bytes still go at `data`, which starts right
    // after the table (148 in the example above) and advances by each segment's real size.
    program.p_offset = static_cast<decltype(program.p_offset)>(segment.declared_offset.value_or(data));
    program.p_vaddr = static_cast<decltype(program.p_vaddr)>(segment.virtual_address);
    program.p_paddr = program.p_vaddr;
    program.p_filesz =
        static_cast<decltype(program.p_filesz)>(segment.declared_file_size.value_or(segment.file_bytes.size()));
    program.p_memsz = static_cast<decltype(program.p_memsz)>(segment.memory_size);
    program.p_align = 4;
    put(out, table + i * sizeof(Phdr), program);
    // Empty segments are skipped so that memcpy never gets the data pointer of an empty vector.
    if (!segment.file_bytes.empty()) std::memcpy(out.data() + data, segment.file_bytes.data(), segment.file_bytes.size());
    data += segment.file_bytes.size();
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> write_elf(const ElfFile& file) {
  if (file.file_class == ElfClass::k32) return write_class<Elf32_Ehdr, Elf32_Phdr>(file, ELFCLASS32);
  return write_class<Elf64_Ehdr, Elf64_Phdr>(file, ELFCLASS64);
}

std::vector<std::uint8_t> bootloader_elf(std::span<const std::uint8_t> code) {
  ElfFile file;
  file.file_class = ElfClass::k32;
  file.segments = {
      ElfSegment{PT_NOTE, 0, {'z', 'e', 'l', 0}, 0, {}, {}},
      ElfSegment{PT_LOAD, 0x80000, {1, 2, 3, 4}, 4, {}, {}},
      ElfSegment{PT_LOAD, kBootloaderAddress, {code.begin(), code.end()}, code.size(), {}, {}},
  };
  return write_elf(file);
}

}  // namespace zel::tools
