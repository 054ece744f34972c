#pragma once

// Reading a package message into the package records. Only the package library and the package
// writer see the Cap'n Proto schema; everything else works on the records of application.hpp.

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/array.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "zel/package/application.hpp"
#include "zel/package/input_stream.hpp"
#include "zel/package/package_error.hpp"
#include "zel/package/schema/application.capnp.h"

namespace zel::package {

// A package message read whole from a stream into word-aligned memory, or read where it lies in
// the mapping of a package file (see InputStream::map_rest): unpacked stream framing,
// nesting limit 64, and a traversal limit of the message's own size in words, so that no
// package makes its readers visit (and copy) more than it holds: lists of zero-sized elements
// count one word per element, and bytes reached through several pointers count each time.
class PackageMessage {
 public:
  // Reads exactly the message that the segment table announces. Memory grows only with bytes
  // that arrived: a stream of unknown size is read into a buffer that doubles as it fills. A
  // short stream or a read error is a Capnp error; an allocation the system refuses is a Capnp
  // error of kind kOverloaded. A mapped file is refused with exactly the errors of a read one.
  static std::expected<PackageMessage, PackageError> read(InputStream& stream);

  // The file mapping the message lies in; nothing for a message read into memory.
  const std::shared_ptr<const FileMapping>& mapping() const noexcept { return mapping_; }

  // The root taken as `application`. Failure: Capnp.
  std::expected<schema::Application::Reader, PackageError> root() const;

 private:
  struct Table {
    std::vector<std::byte> bytes;  // the segment table, padded to whole words
    std::uint64_t table_words = 0;
    std::uint64_t total_words = 0;  // the table and every segment
  };
  PackageMessage(kj::Array<capnp::word> words, std::shared_ptr<const FileMapping> mapping,
                 kj::ArrayPtr<const capnp::word> view);
  static std::expected<Table, PackageError> read_table(InputStream& stream);
  static std::expected<PackageMessage, PackageError> read_words(InputStream& stream);
  static std::expected<PackageMessage, PackageError> read_mapped(InputStream::Mapped mapped);

  kj::Array<capnp::word> words_;                          // the message read into memory, or empty
  std::shared_ptr<const FileMapping> mapping_;            // the mapping it lies in, or nothing
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;  // heap-held so the message can move
};

// Reads `target` and refuses anything but "zel21", then checks the three header words.
std::expected<void, PackageError> check_target_and_header(schema::Application::Reader root);

// Each reads one list or structure of the message into records, in list order; the first bad
// element fails the whole read. Segment data are copied, or, for a message lying in `mapping`,
// left there for the records to refer to.
std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<schema::TileImage>::Reader list, const std::shared_ptr<const FileMapping>& mapping = nullptr);
std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<schema::Binding>::Reader list);
std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader exchange);
std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader list);

// Reads every field after the target and header checks, in the package's reading order, into
// an application that has not been validated yet (segment data as read_tiles takes them).
std::expected<Application, PackageError> read_application_fields(
    schema::Application::Reader root, const std::shared_ptr<const FileMapping>& mapping = nullptr);

}  // namespace zel::package
