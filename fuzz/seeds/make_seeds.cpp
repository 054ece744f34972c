// Writes the seed inputs of the fuzz targets that take binary files into fuzz/corpus/<target>/:
// the files of two small sample workloads (package, configuration image, bootloader, and the
// device program in the package's lowest tile), other valid files, and damaged ones that reach
// each way of refusing them. The text corpora (log filters, device texts) are kept by hand.
//
// Usage: zel_fuzz_seeds CORPUS_DIRECTORY

#include <capnp/any.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zel/emulator/device_program.hpp"
#include "zel/tools/configuration_image.hpp"
#include "zel/tools/elf_writer.hpp"
#include "zel/tools/package_writer.hpp"
#include "zel/tools/sample_application.hpp"
#include "zel/tools/workload.hpp"

namespace {

namespace fs = std::filesystem;
using zel::tools::PackageWriter;
using zel::tools::pointer_field;

// Root pointer indices of the package schema.
constexpr unsigned kCompilerVersion = 0, kTargetPointer = 1, kTiles = 2, kInputs = 3, kHostExchange = 6;

// Set by any write, serialization or workload failure; writing carries on after a failure so the
// other seeds still appear, and main turns the flag into exit status 1.
bool failed = false;

// Creates the parent directories on every call, so callers may name files in subdirectories that
// do not exist yet; a failed write is reported with its path and flagged, never thrown.
void write(const fs::path& file, std::span<const std::byte> bytes) {
  fs::create_directories(file.parent_path());
  if (auto written = zel::tools::write_bytes(file, bytes); !written) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), written.error().c_str());
    failed = true;
  }
}

// Lets byte vectors of std::uint8_t, such as ELF and configuration images, go through the same
// writer by viewing them as std::byte.
void write(const fs::path& file, std::span<const std::uint8_t> bytes) { write(file, std::as_bytes(bytes)); }

// Builds the sample package's message, lets `edit` change that message directly, then serializes
// it, so a seed can carry a shape that PackageWriter would not produce from an application value.
template <typename Edit>
std::vector<std::byte> edited_package(Edit edit) {
  PackageWriter writer(zel::tools::sample_application());
  edit(writer);
  return writer.bytes();
}

// Stores `value` low byte first over the four bytes at `offset`; for example 0x40000000 at offset
// 8 gives bytes 8 to 11 the values 0x00, 0x00, 0x00, 0x40.
void put_word(std::vector<std::byte>& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}

// Package seeds come in four groups: valid variants of the sample, edits of the message's pointers
// and fields, application values the writer serializes faithfully but validation should refuse,
// and damage to the serialized bytes.
void write_packages(const fs::path& dir) {
  const auto sample = zel::tools::sample_application();
  write(dir / "sample.pkg", PackageWriter(sample).bytes());
  write(dir / "packed.pkg", PackageWriter(sample).packed_bytes());
  write(dir / "other-target.pkg", PackageWriter(sample, {.target = "zel22"}).bytes());
  write(dir / "format-version-4.pkg", PackageWriter(sample, {.format_version = 4}).bytes());
  write(dir / "target-not-utf8.pkg", edited_package([](PackageWriter& w) {
          zel::tools::set_raw_text(pointer_field(w.root(), kTargetPointer), "zel\xFF");
        }));
  write(dir / "version-unterminated.pkg", edited_package([](PackageWriter& w) {
          zel::tools::set_unterminated_text(pointer_field(w.root(), kCompilerVersion), "1.4");
        }));
  write(dir / "root-one-pointer.pkg",
        edited_package([](PackageWriter& w) { zel::tools::reshape_struct(w.root_pointer(), 2, 1); }));
  write(dir / "tiles-as-struct.pkg",
        edited_package([](PackageWriter& w) { pointer_field(w.root(), kTiles).initAsAnyStruct(1, 0); }));
  // A list of zero-sized structs takes no data words, so it can claim 4194304 elements while
  // adding almost nothing to the message.
  write(dir / "tiles-claim-more.pkg", edited_package([](PackageWriter& w) {
          pointer_field(w.root(), kTiles).initAsListOfAnyStruct(0, 0, 1u << 22);
        }));
  write(dir / "inputs-void-list.pkg", edited_package([](PackageWriter& w) {
          // Void elements also take no space, so this list claims 4194304 entries at no cost in
          // bytes.
          pointer_field(w.root(), kInputs).initAsAnyList(capnp::ElementSize::VOID, 1u << 22);
        }));
  write(dir / "no-host-exchange.pkg",
        edited_package([](PackageWriter& w) { pointer_field(w.root(), kHostExchange).clear(); }));
  write(dir / "calls-short.pkg", edited_package([](PackageWriter& w) {
          zel::tools::reshape_struct_list(pointer_field(w.root().getHostExchange(), 2), 1, 5);
        }));
  write(dir / "profile-kind-4.pkg", edited_package([](PackageWriter& w) {
          w.root().getProfileTiles()[0].getSteps()[0].setKind(static_cast<zel::package::schema::ProfileStepKind>(4));
        }));

  // Each damaged application starts again from a fresh copy of the sample, so each file carries
  // exactly one departure from it.
  auto invalid = sample;
  invalid.tiles[1].segments[0].address = 0x4C000 - 0x10;  // below the tile memory window
  write(dir / "segment-below-window.pkg", PackageWriter(invalid).bytes());
  invalid = sample;
  // Repeating the tile's first segment puts two segments at the same address.
  invalid.tiles[0].segments.push_back(invalid.tiles[0].segments[0]);  // overlapping segments
  write(dir / "overlapping-segments.pkg", PackageWriter(invalid).bytes());
  invalid = sample;
  invalid.host_exchange.calls[0].input_batch_ends = {0, 1};
  write(dir / "batch-ends-from-zero.pkg", PackageWriter(invalid).bytes());

  // The damage below works on the plain serialized form, not on the packed one.
  auto whole = PackageWriter(sample).bytes();
  auto cut = whole;
  // Dropping the last 8 bytes leaves the framing intact but the message shorter than it claims.
  cut.resize(cut.size() - 8);
  write(dir / "cut-in-segment.pkg", cut);
  auto many_segments = whole;
  // In the Cap'n Proto stream framing the first word holds the segment count minus one, so 0xFFFF
  // claims 65536 segments.
  put_word(many_segments, 0, 0xFFFF);
  write(dir / "too-many-segments.pkg", many_segments);
  auto far_root = whole;
  // Overwrites the word at byte 8, which the seed's name marks as the root pointer, so that it
  // points outside the message.
  put_word(far_root, 8, 0x40000000);
  write(dir / "root-out-of-bounds.pkg", far_root);
}

// One valid bootloader built from 200 bytes of code, then hand-made ELF files that each differ
// from a valid one in one respect.
void write_bootloaders(const fs::path& dir) {
  const std::vector<std::uint8_t> code(200, 0x5A);
  write(dir / "bootloader.elf", zel::tools::bootloader_elf(code));
  using zel::tools::ElfFile;
  using zel::tools::ElfSegment;
  // Memory size equals the file byte count, so each segment has no zero-filled tail.
  const auto segment_at = [](std::uint64_t address, std::vector<std::uint8_t> bytes) {
    ElfSegment segment;
    segment.virtual_address = address;
    segment.memory_size = bytes.size();
    segment.file_bytes = std::move(bytes);
    return segment;
  };
  const auto elf = [](std::vector<ElfSegment> segments, zel::tools::ElfClass file_class = zel::tools::ElfClass::k64) {
    ElfFile file;
    file.file_class = file_class;
    file.segments = std::move(segments);
    return zel::tools::write_elf(file);
  };
  const auto at_base = zel::tools::kBootloaderAddress;
  write(dir / "class32.elf", elf({segment_at(at_base, code)}, zel::tools::ElfClass::k32));
  write(dir / "two-segments.elf", elf({segment_at(at_base, code), segment_at(at_base, code)}));
  // The only segment sits at 0x1000, away from the bootloader address, so no segment is found
  // there.
  write(dir / "no-segment.elf", elf({segment_at(0x1000, code)}));
  // 4097 bytes is one more than kDescriptorAreaSize.
  write(dir / "too-large.elf", elf({segment_at(at_base, std::vector<std::uint8_t>(4097, 1))}));
  auto outside = segment_at(at_base, code);
  // A declared file offset near 2^32 puts the segment's file range beyond the end of any small
  // file.
  outside.declared_offset = 0xFFFFFFF0;
  write(dir / "range-outside.elf", elf({outside}));
}

// A valid three-call program, the same bytes with trailing data, and a one-call program cut down
// from it.
void write_device_programs(const fs::path& dir) {
  using namespace zel::emulator;
  DeviceProgram program;
  program.command_page = 1;
  program.final_mark = 1;
  program.pages = {ProgramPage{1, 4096}, ProgramPage{2, 8192}};
  ProgramCall keep;
  keep.command = 2;
  keep.phases = 2;
  keep.mode = TransferMode::kStreamedCollected;
  keep.operation = Operation::kKeepParameters;
  keep.inputs = {ProgramSlice{2, 0, 0, 28}};
  keep.input_batch_ends = {1};
  ProgramCall run;
  run.command = 3;
  run.phases = 2;
  run.operation = Operation::kPerceptron;
  run.shape = {4, 2, 2, 3};
  run.inputs = {ProgramSlice{2, 0x100, 0, 4}};
  run.outputs = {ProgramSlice{2, 0x200, 0, 8}};
  run.input_batch_ends = {1};
  run.output_batch_ends = {1};
  ProgramCall tag;
  tag.command = 4;
  tag.phases = 4;
  tag.mode = TransferMode::kStreamed;
  tag.operation = Operation::kTagBytes;
  tag.inputs = {ProgramSlice{2, 0x300, 0, 8}, ProgramSlice{2, 0x308, 8, 8}};
  tag.outputs = {ProgramSlice{2, 0x300, 0, 16}};
  tag.input_batch_ends = {1, 2};
  tag.output_batch_ends = {1};
  program.calls = {keep, run, tag};
  const auto bytes = write_device_program(program);
  // When the program cannot be serialized none of its seed files is written.
  if (!bytes) {
    std::fprintf(stderr, "device program: %s\n", bytes.error().c_str());
    failed = true;
    return;
  }
  write(dir / "three-calls.prg", *bytes);
  auto trailing = *bytes;
  trailing.resize(trailing.size() + 64, 0xEE);  // tile memory after the program
  write(dir / "trailing-bytes.prg", trailing);
  // Keeps only the first call, the parameter-keeping one.
  program.calls.resize(1);
  if (const auto one = write_device_program(program)) write(dir / "one-call.prg", *one);
}

// Under the driver's image layout these five records make 12 + 8 × 5 = 52 bytes; the empty image
// is the 12-byte header alone.
void write_configurations(const fs::path& dir) {
  using zel::tools::ConfigurationWrite;
  const std::vector<ConfigurationWrite> writes = {{0x100, 1}, {0x302c, 5}, {0x104, 2}, {0x3030, 1}, {0x5404, 0x2}};
  write(dir / "writes.cfg", zel::tools::configuration_image(writes));
  write(dir / "empty.cfg", zel::tools::configuration_image({}));
  // 0x102 is not a multiple of 4.
  const std::vector<ConfigurationWrite> unaligned = {{0x102, 1}};
  write(dir / "unaligned.cfg", zel::tools::configuration_image(unaligned));
  auto longer = zel::tools::configuration_image(writes);
  // One byte past the 52 that the record count fixes, so the size no longer matches.
  longer.push_back(0);
  write(dir / "one-byte-more.cfg", longer);
}

// Small workloads, as zel_make_workload writes them: 64 tiles, a perceptron of 4 inputs, 2
// hidden units and 2 outputs.
void write_workloads(const fs::path& corpus) {
  // One workload per storage kind; a failed workload returns at once, so after a prepared failure
  // the streaming one is not tried.
  for (const auto storage : {zel::tools::WorkloadStorage::kPrepared, zel::tools::WorkloadStorage::kStreaming}) {
    zel::tools::WorkloadSettings settings;
    settings.invocations = 2;
    settings.inputs = 4;
    settings.hidden = 2;
    settings.outputs = 2;
    settings.storage = storage;
    const std::string name = storage == zel::tools::WorkloadStorage::kPrepared ? "workload-prepared" : "workload-streaming";
    const auto workload = zel::tools::make_workload(settings);
    if (!workload) {
      std::fprintf(stderr, "workload: %s\n", workload.error().c_str());
      failed = true;
      return;
    }
    write(corpus / "package" / (name + ".pkg"), PackageWriter(workload->application).bytes());
    // Both storage kinds yield the same configuration and bootloader, so they are written once.
    if (storage == zel::tools::WorkloadStorage::kPrepared) {  // the same for both
      write(corpus / "configuration" / "workload.cfg", workload->configuration);
      write(corpus / "bootloader" / "workload.elf", workload->bootloader);
    }
    // The lowest tile's image holds the device program from tile address 0x4c010 on.
    const auto& lowest = std::ranges::min(workload->application.tiles, {}, &zel::package::TileImage::physical_tile);
    const auto image = workload->application.tile_image(lowest.physical_tile);
    // The tile image starts at the lowest segment address, so the program's offset in the image is
    // its address minus that base; a base of 0x4C000 puts 0x4C010 at offset 0x10.
    const auto base = std::ranges::min(lowest.segments, {}, &zel::package::Segment::address).address;
    // The check keeps the subtraction from wrapping when the program address lies below the tile's
    // first segment.
    if (image && zel::emulator::kDeviceProgramAddress >= base) {
      write(corpus / "device_program" / (name + ".prg"),
            std::span(*image).subspan(zel::emulator::kDeviceProgramAddress - base));
    }
  }
}

}  // namespace

// Exit status is 2 for a wrong argument count, 1 when any seed failed and 0 otherwise;
// write_workloads adds files to the package, configuration, bootloader and device_program
// directories filled before it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zel_fuzz_seeds CORPUS_DIRECTORY\n");
    return 2;
  }
  const fs::path corpus = argv[1];
  write_packages(corpus / "package");
  write_bootloaders(corpus / "bootloader");
  write_device_programs(corpus / "device_program");
  write_configurations(corpus / "configuration");
  write_workloads(corpus);
  return failed ? 1 : 0;
}
