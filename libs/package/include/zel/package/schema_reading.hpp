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

// A package message read whole from a stream into word-aligned memory: unpacked stream framing,
// nesting limit 64, and a traversal limit of the message's own size in words, so that no
// package makes its readers visit (and copy) more than it holds: lists of zero-sized elements
// count one word per element, and bytes reached through several pointers count each time.
class PackageMessage {
 public:
  // Reads exactly the message that the segment table announces. Memory grows only with bytes
  // that arrived: a stream of unknown size is read into a buffer that doubles as it fills. A
  // short stream or a read error is a Capnp error; an allocation the system refuses is a Capnp
  // error of kind kOverloaded.
  static std::expected<PackageMessage, PackageError> read(InputStream& stream);

  // The root taken as `application`. Failure: Capnp.
  std::expected<schema::Application::Reader, PackageError> root() const;

 private:
  explicit PackageMessage(kj::Array<capnp::word> words);
  static std::expected<PackageMessage, PackageError> read_words(InputStream& stream);

  kj::Array<capnp::word> words_;                          // the reader points into it
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;  // heap-held so the message can move
};

// Reads `target` and refuses anything but "zel21", then checks the three header words.
std::expected<void, PackageError> check_target_and_header(schema::Application::Reader root);

// Each reads one list or structure of the message into records, in list order; the first bad
// element fails the whole read.
std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<schema::TileImage>::Reader list);
std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<schema::Binding>::Reader list);
std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader exchange);
std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader list);

// Reads every field after the target and header checks, in the package's reading order, into
// an application that has not been validated yet.
std::expected<Application, PackageError> read_application_fields(schema::Application::Reader root);

}  // namespace zel::package
