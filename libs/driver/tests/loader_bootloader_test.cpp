/*
 * These tests check how read_bootloader takes the bootloader from an ELF file built by
 * tools::write_elf. It uses the one PT_LOAD segment at kBootloaderAddress that has memory and
 * returns its file bytes padded with zeros to whole 1024-byte blocks. Other segments are skipped
 * without being read. More than one fitting segment, none at all, or more than 4096 bytes is an
 * invalid-data error. Malformed or hostile headers are ELF errors. counting, load and boot build
 * the segments, and read passes each file as an exact-size span.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "zel/driver/bootloader.hpp"
#include "zel/tools/elf_writer.hpp"

namespace zel::driver {
namespace {

using tools::ElfClass;
using tools::ElfFile;
using tools::ElfSegment;

std::vector<std::uint8_t> counting(std::size_t count) {
  // The values 1, 2, 3 … wrap after 255, so a shifted or truncated copy compares unequal.
  std::vector<std::uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

ElfSegment load(std::uint64_t address, std::vector<std::uint8_t> bytes, std::uint64_t memory_size) {
  // The two trailing fields, left empty here, are where later cases put an explicit file offset
  // and file size.
  return ElfSegment{PT_LOAD, address, std::move(bytes), memory_size, {}, {}};
}

// Memory size equals file size, so the segment has no zero-filled tail.
ElfSegment boot(std::size_t bytes) { return load(kBootloaderAddress, counting(bytes), bytes); }

// The bootloader of a file, read from an exact-size copy so that any read past its end shows.
std::expected<std::vector<std::uint8_t>, DriverError> read(const std::vector<std::uint8_t>& file) {
  return read_bootloader(std::span(file));
}

std::vector<std::uint8_t> padded(std::vector<std::uint8_t> bytes, std::size_t size) {
  // resize adds zero bytes, which is the padding read_bootloader is expected to add.
  bytes.resize(size);
  return bytes;
}

TEST(Bootloader, FileBytesArePaddedWithZerosToWholeBlocks) {
  struct Case {
    std::size_t file_bytes;
    std::size_t expected_size;
  };
  // These cases cover rounding to 1024: 1000 and 1 both give 1024, 1024 stays 1024, 1025 gives
  // 2048, and 4096 stays 4096. Each case runs for both ELF classes.
  for (const Case& c : {Case{1000, 1024}, Case{1, 1024}, Case{1024, 1024}, Case{1025, 2048}, Case{4096, 4096}}) {
    for (ElfClass file_class : {ElfClass::k32, ElfClass::k64}) {
      SCOPED_TRACE(c.file_bytes);
      auto bootloader = read(tools::write_elf(ElfFile{file_class, 0, {boot(c.file_bytes)}}));
      ASSERT_TRUE(bootloader.has_value()) << bootloader.error().message();
      EXPECT_EQ(*bootloader, padded(counting(c.file_bytes), c.expected_size));
    }
  }
}

TEST(Bootloader, OnlyTheNonEmptyLoadableSegmentAtTheLoadAddressCounts) {
  std::vector<ElfSegment> others;
  // Twenty small loadable segments at multiples of 0x10000 give the reader something to skip on
  // either side of the real one.
  for (std::uint64_t k = 0; k < 20; ++k) others.push_back(load(0x10000 * k, counting(8), 8));
  // These would be chosen by mistake if the type, the memory size or the exact address were not
  // checked: a note at the load address, an empty load segment there, and one four bytes past it.
  others.push_back(ElfSegment{PT_NOTE, kBootloaderAddress, counting(16), 16, {}, {}});
  others.push_back(load(kBootloaderAddress, {}, 0));
  others.push_back(load(kBootloaderAddress + 4, counting(4), 4));
  // Skipped segments are not read at all, even when their ranges lie outside the file.
  others.push_back(ElfSegment{PT_LOAD, 0x90000, {}, 16, std::uint64_t{1} << 40, 16});
  // This segment sits at the load address but has zero memory size, so it is skipped before its
  // far-off offset is looked at.
  others.push_back(ElfSegment{PT_LOAD, kBootloaderAddress, {}, 0, std::uint64_t{1} << 40, 16});

  // others holds 26 segments, so the bootloader is inserted at positions 0, 11 and 22: first, in
  // the middle and near the end.
  for (std::size_t position = 0; position <= others.size(); position += 11) {
    auto segments = others;
    segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(position), boot(100));
    auto bootloader = read(tools::write_elf(ElfFile{ElfClass::k64, 0, segments}));
    ASSERT_TRUE(bootloader.has_value()) << bootloader.error().message();
    EXPECT_EQ(*bootloader, padded(counting(100), 1024));
  }
  // The helper's file gives the same result: 3000 bytes round up to 3072.
  EXPECT_EQ(read(tools::bootloader_elf(counting(3000))), padded(counting(3000), 3072));
}

TEST(Bootloader, SegmentWithoutFileBytesGivesAnEmptyBootloader) {
  // The memory size is 0x400 but there are no file bytes, and only file bytes are returned.
  auto bootloader = read(tools::write_elf(ElfFile{ElfClass::k64, 0, {load(kBootloaderAddress, {}, 0x400)}}));
  ASSERT_TRUE(bootloader.has_value());
  EXPECT_TRUE(bootloader->empty());
}

TEST(Bootloader, RefusesFilesWithoutExactlyOneFittingSegment) {
  struct Case {
    const char* name;
    std::vector<ElfSegment> segments;
    std::string error;
  };
  const Case cases[] = {
      {"none", {load(0x4D000, counting(8), 8)}, "invalid device data: missing bootloader segment"},
      {"no program headers", {}, "invalid device data: missing bootloader segment"},
      {"two", {boot(8), load(0x80000, counting(8), 8), boot(8)}, "invalid device data: multiple bootloader load segments"},
      // The second segment is refused before the size of the first is looked at.
      {"two, first too large", {boot(5000), boot(8)}, "invalid device data: multiple bootloader load segments"},
      {"4097 bytes", {boot(4097)}, "invalid device data: bootloader exceeds descriptor area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bootloader = read(tools::write_elf(ElfFile{ElfClass::k64, 0, c.segments}));
    ASSERT_FALSE(bootloader.has_value());
    EXPECT_EQ(bootloader.error().kind(), DriverError::Kind::kInvalid);
    EXPECT_EQ(bootloader.error().message(), c.error);
  }
}

// Hostile files are refused as ELF errors without a read outside the buffer.
TEST(Bootloader, HostileFilesAreElfErrors) {
  // Eight below the largest 64-bit value, so adding even a small size overflows.
  const std::uint64_t huge = ~std::uint64_t{0} - 8;
  auto with = [](ElfClass file_class, ElfSegment segment) { return tools::write_elf(ElfFile{file_class, 0, {segment}}); };
  auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  const auto good64 = with(ElfClass::k64, boot(64));
  const auto good32 = with(ElfClass::k32, boot(64));
  auto bad_class = good64;
  // The class byte is neither of the two known values.
  bad_class[EI_CLASS] = 7;
  auto table_outside = good64;
  Elf64_Ehdr header;
  // The header is copied out, edited and copied back. The same header is reused, so each later
  // variant keeps the edits made before it.
  std::memcpy(&header, table_outside.data(), sizeof header);
  header.e_phoff = huge;
  std::memcpy(table_outside.data(), &header, sizeof header);
  auto many_headers = good64;
  header.e_phoff = sizeof(Elf64_Ehdr);
  // 0xFFF0 program headers need far more bytes than the file holds.
  header.e_phnum = 0xFFF0;
  std::memcpy(many_headers.data(), &header, sizeof header);
  auto extended_count = good64;
  // This variant keeps the valid e_phoff set just above.
  header.e_phnum = PN_XNUM;  // the count would be in a first section header, and there is none
  std::memcpy(extended_count.data(), &header, sizeof header);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
  };
  // The last two cases overflow the offset plus size: in 64 bits for the 64-bit file, and in 32
  // bits for the 32-bit file (0xFFFFFFF0 + 0x20).
  const Case cases[] = {
      {"empty", {}},
      {"not ELF", counting(200)},
      {"bad class", bad_class},
      {"64-bit header cut short", cut(good64, sizeof(Elf64_Ehdr) - 1)},
      {"32-bit header cut short", cut(good32, sizeof(Elf32_Ehdr) - 1)},
      {"identification only", cut(good64, EI_NIDENT)},
      {"program headers cut short", cut(good64, sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) - 1)},
      {"segment bytes cut short", cut(good64, good64.size() - 1)},
      {"32-bit segment bytes cut short", cut(good32, good32.size() - 1)},
      {"program header table outside", table_outside},
      {"more program headers than the file holds", many_headers},
      {"extended program header count without sections", extended_count},
      {"segment offset outside", with(ElfClass::k64, ElfSegment{PT_LOAD, kBootloaderAddress, counting(8), 8, 1 << 20, {}})},
      {"segment size outside", with(ElfClass::k64, ElfSegment{PT_LOAD, kBootloaderAddress, counting(8), 8, {}, 1 << 20})},
      {"segment range wraps", with(ElfClass::k64, ElfSegment{PT_LOAD, kBootloaderAddress, counting(8), 8, huge, 64})},
      {"32-bit segment range wraps",
       with(ElfClass::k32, ElfSegment{PT_LOAD, kBootloaderAddress, counting(8), 8, 0xFFFFFFF0, 0x20})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bootloader = read(c.file);
    ASSERT_FALSE(bootloader.has_value());
    // Every case must fail as an ELF error rather than an invalid-data one, with the matching
    // message prefix.
    EXPECT_EQ(bootloader.error().kind(), DriverError::Kind::kElf) << bootloader.error().message();
    EXPECT_TRUE(bootloader.error().message().starts_with("ELF error: ")) << bootloader.error().message();
  }
}

}  // namespace
}  // namespace zel::driver
