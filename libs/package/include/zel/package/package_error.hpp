#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zel::package {

// A failure of the Cap'n Proto message reader, in the reader's own words.
struct CapnpError {
  enum class Kind { kFailed, kOverloaded, kDisconnected, kUnimplemented };
  Kind kind = Kind::kFailed;
  std::string description;

  // An allocation the system refused while reading: not the package's fault, a machine short
  // of memory for it (kind kOverloaded).
  static CapnpError out_of_memory();

  // The description, as the reader gave it, with control bytes (a quoted NUL, a line feed)
  // escaped so that the whole text shows on one line.
  std::string message() const;
  std::string debug() const;
  bool operator==(const CapnpError&) const = default;
};

// Invalid UTF-8: `valid_up_to` bytes are valid, then comes a bad sequence of `error_len` bytes,
// or, when `error_len` is empty, a sequence cut short by the end of the text.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  std::string message() const;
  std::string debug() const;
  bool operator==(const Utf8Error&) const = default;
};

// An enumeration or union value that the schema does not define.
struct NotInSchema {
  std::uint16_t value = 0;

  std::string message() const;
  std::string debug() const;
  bool operator==(const NotInSchema&) const = default;
};

// The one error type of the package library. The payload is owned by the error.
class PackageError {
 public:
  enum class Kind { kCapnp, kUtf8, kSchemaEnum, kInvalid };

  static PackageError capnp(CapnpError error) { return PackageError(std::move(error)); }
  static PackageError utf8(Utf8Error error) { return PackageError(error); }
  static PackageError schema_enum(std::uint16_t value) { return PackageError(NotInSchema{value}); }
  static PackageError invalid(std::string message) { return PackageError(Invalid{std::move(message)}); }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }

  // The display text: "Cap'n Proto error: ...", "invalid UTF-8 text: ...",
  // "unknown schema enum value: ..." or "invalid package: ...".
  std::string message() const;
  // The variant name and its payload, for logs and test failures: `Invalid("...")`.
  std::string debug() const;
  // The texts of the error's sources, nearest first: the payload for Capnp, Utf8 and
  // SchemaEnum, nothing for Invalid.
  std::vector<std::string> source_chain() const;

  // The payload of each variant, or null when the error is of another kind.
  const CapnpError* as_capnp() const noexcept { return std::get_if<CapnpError>(&payload_); }
  const Utf8Error* as_utf8() const noexcept { return std::get_if<Utf8Error>(&payload_); }
  const NotInSchema* as_schema_enum() const noexcept { return std::get_if<NotInSchema>(&payload_); }
  // The message of an Invalid error.
  const std::string* as_invalid() const noexcept;

  bool operator==(const PackageError&) const = default;

 private:
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };
  // Alternatives in the order of Kind.
  using Payload = std::variant<CapnpError, Utf8Error, NotInSchema, Invalid>;

  explicit PackageError(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

}  // namespace zel::package
