#include "zel/driver/bootloader.hpp"

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>

#include <cstring>
#include <memory>
#include <optional>

namespace zel::driver {
namespace {

std::unexpected<DriverError> elf_error(std::string text) {
  return std::unexpected(DriverError::elf(ElfError{std::move(text)}));
}

// The reader's own description of its last failure.
std::unexpected<DriverError> reader_error() { return elf_error(::elf_errmsg(-1)); }

struct ElfCloser {
  void operator()(Elf* elf) const noexcept { ::elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

// The reader trusts the header's sizes only in part, so the identification and the header are
// checked against the buffer before the reader sees it.
std::expected<void, DriverError> check_header(std::span<const std::uint8_t> file) {
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    return elf_error("file is not an ELF object");
  }
  std::size_t header_size = 0;
  switch (file[EI_CLASS]) {
    case ELFCLASS32: header_size = sizeof(Elf32_Ehdr); break;
    case ELFCLASS64: header_size = sizeof(Elf64_Ehdr); break;
    default: return elf_error(fmt::format("unsupported ELF class {}", file[EI_CLASS]));
  }
  if (file.size() < header_size) {
    return elf_error(fmt::format("truncated ELF header: {} of {} bytes", file.size(), header_size));
  }
  return {};
}

// Whether `size` bytes at `offset` lie within a file of `file_size` bytes.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// The number of program headers the file declares. A file with more than fit in the header's
// field keeps the number in the first section header.
std::expected<std::size_t, DriverError> program_header_count(Elf* elf, const GElf_Ehdr& header) {
  if (header.e_phnum != PN_XNUM) return header.e_phnum;
  GElf_Shdr first;
  Elf_Scn* section = ::elf_getscn(elf, 0);
  if (section == nullptr || ::gelf_getshdr(section, &first) == nullptr) return reader_error();
  return first.sh_info;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DriverError> read_bootloader(std::span<const std::uint8_t> file) {
  if (auto ok = check_header(file); !ok) return std::unexpected(ok.error());
  if (::elf_version(EV_CURRENT) == EV_NONE) return reader_error();

  // The reader takes a writable image; it gets its own copy so that `file` stays untouched.
  std::vector<char> image(file.begin(), file.end());
  ElfHandle elf(::elf_memory(image.data(), image.size()));
  if (!elf) return reader_error();
  if (::elf_kind(elf.get()) != ELF_K_ELF) return elf_error("file is not an ELF object");

  GElf_Ehdr header;
  if (::gelf_getehdr(elf.get(), &header) == nullptr) return reader_error();
  // The count comes from the header itself: the reader quietly shortens a table that does not
  // fit in the file, and such a file is refused here instead.
  auto count = program_header_count(elf.get(), header);
  if (!count) return std::unexpected(count.error());
  const std::size_t entry = ::gelf_fsize(elf.get(), ELF_T_PHDR, 1, EV_CURRENT);
  if (*count != 0 &&
      (entry == 0 || *count > file.size() / entry || !within(header.e_phoff, *count * entry, file.size()))) {
    return elf_error(fmt::format("program header table of {} entries at offset {} lies outside the file of {} bytes",
                                 *count, header.e_phoff, file.size()));
  }

  // The file range of the one segment taken, copied once the walk has found no second one.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  for (std::size_t i = 0; i < *count; ++i) {
    GElf_Phdr program;
    if (::gelf_getphdr(elf.get(), static_cast<int>(i), &program) == nullptr) return reader_error();
    if (program.p_type != PT_LOAD || program.p_vaddr != kBootloaderAddress || program.p_memsz == 0) continue;
    if (range) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    if (!within(program.p_offset, program.p_filesz, file.size())) {
      return elf_error(fmt::format("segment {} file range of {} bytes at offset {} lies outside the file of {} bytes",
                                   i, program.p_filesz, program.p_offset, file.size()));
    }
    range.emplace(program.p_offset, program.p_filesz);
  }

  if (!range) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  const auto [offset, size] = *range;
  if (size > kDescriptorAreaSize) return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  std::vector<std::uint8_t> bootloader((size + kBootloaderBlock - 1) / kBootloaderBlock * kBootloaderBlock);
  if (size != 0) std::memcpy(bootloader.data(), file.data() + offset, size);
  return bootloader;
}

}  // namespace zel::driver
