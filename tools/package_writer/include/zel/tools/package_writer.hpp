#pragma once

// Writes application packages: the fixture builder of the tests and the base of the workload
// tool. A writer builds the message from the package records; before serializing, the raw
// accessors let a caller damage it on purpose (short sections, null or wrong-kind pointers,
// invalid text, unknown enumerants) to produce the malformed files a reader must refuse.

#include <capnp/any.h>
#include <capnp/message.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/package/application.hpp"
#include "zel/package/schema/application.capnp.h"

namespace zel::tools {

// The words that the reader checks before any record: a package for this accelerator carries
// the defaults.
struct PackageHeader {
  std::string target{package::kTarget};
  std::uint32_t format_version = package::kFormatVersion;
  std::uint32_t tile_memory_base = package::kTileMemoryBase;
  std::uint32_t tile_memory_size = package::kTileMemorySize;
};

class PackageWriter {
 public:
  explicit PackageWriter(const package::Application& application, const PackageHeader& header = {});
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  // The message's root, to change fields before serializing.
  package::schema::Application::Builder root();
  // The pointer that holds the root, for replacing the root with a raw structure.
  capnp::AnyPointer::Builder root_pointer();

  // The package file: the message in unpacked stream framing.
  std::vector<std::byte> bytes();
  // The message in packed encoding, which a package reader must refuse.
  std::vector<std::byte> packed_bytes();
  // Writes `bytes()` to a new file that then replaces `path` (a reader of the old file keeps
  // it whole). Failure: the system's description of the error.
  std::expected<void, std::string> write_file(const std::filesystem::path& path);

 private:
  std::unique_ptr<capnp::MallocMessageBuilder> message_;
};

// Writes `bytes` to `path`, replacing the file. Failure: the system's description of the error.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                             std::span<const std::byte> bytes);

// Raw edits for malformed packages.

// Sets `pointer` to a text of exactly these bytes (no UTF-8 check), NUL-terminated.
void set_raw_text(capnp::AnyPointer::Builder pointer, std::string_view bytes);
// Sets `pointer` to a byte list of these bytes without the NUL that a text needs.
void set_unterminated_text(capnp::AnyPointer::Builder pointer, std::string_view bytes);
// Replaces the structure at `pointer` with a copy whose data section has `data_words` words and
// whose pointer section has `pointers` pointers: fields past the new ends are dropped, new room
// reads as zero. Returns the new structure.
capnp::AnyStruct::Builder reshape_struct(capnp::AnyPointer::Builder pointer, std::uint16_t data_words,
                                         std::uint16_t pointers);
// The same for every element of the list of structures at `pointer`.
void reshape_struct_list(capnp::AnyPointer::Builder pointer, std::uint16_t data_words,
                         std::uint16_t pointers);
// Pointer `index` of a structure, for nulling it or setting a value of the wrong kind.
capnp::AnyPointer::Builder pointer_field(capnp::AnyStruct::Builder structure, unsigned index);

// Pointer `index` of a typed structure builder.
template <typename Builder>
capnp::AnyPointer::Builder pointer_field(Builder builder, unsigned index) {
  return pointer_field(capnp::toAny(builder), index);
}

}  // namespace zel::tools
