#pragma once

// Writes small ELF object files: the tile bootloader of a sample workload, and, for the tests,
// files whose program headers lie about the file on purpose.
//
// The file holds the ELF header, the program header table right after it, and then each
// segment's file bytes in segment order. There are no sections. A segment may declare a file
// range other than the one its bytes were written to, which is how tests build headers that
// point outside the file.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zel::tools {

struct ElfSegment {
  std::uint32_t type = 1;  // PT_LOAD
  std::uint64_t virtual_address = 0;
  std::vector<std::uint8_t> file_bytes;
  std::uint64_t memory_size = 0;
  // Overrides of the declared file range, for hostile files; by default the range is where
  // `file_bytes` were written.
  std::optional<std::uint64_t> declared_offset;
  std::optional<std::uint64_t> declared_file_size;
};

enum class ElfClass { k32, k64 };

struct ElfFile {
  ElfClass file_class = ElfClass::k64;
  std::uint16_t machine = 0;  // EM_NONE
  std::vector<ElfSegment> segments;
};

// The file's bytes: little-endian, executable type, version 1, no sections.
std::vector<std::uint8_t> write_elf(const ElfFile& file);

// The load address of the tile bootloader.
inline constexpr std::uint64_t kBootloaderAddress = 0x4C000;

// A bootloader file: one loadable segment at kBootloaderAddress holding `code` (its memory size
// is the code size), after a non-loadable note header and a loadable segment elsewhere that a
// reader must skip.
std::vector<std::uint8_t> bootloader_elf(std::span<const std::uint8_t> code);

}  // namespace zel::tools
