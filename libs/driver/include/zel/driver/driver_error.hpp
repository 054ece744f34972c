#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zel/driver/device_port.hpp"
#include "zel/package/package_error.hpp"

namespace zel::driver {

// An operating-system error: shown as the system's description, then "(os error N)".
struct OsError {
  ErrorNumber code = 0;

  // The error number the last failing system call left in errno; take it before any clean-up.
  static OsError last() noexcept;

  std::string message() const;  // "No such file or directory (os error 2)"
  std::string debug() const;    // Os { code: 2, message: "No such file or directory" }
  bool operator==(const OsError&) const = default;
};

// A failure of the ELF reader, in the reader's own words.
struct ElfError {
  std::string description;

  std::string message() const { return description; }
  bool operator==(const ElfError&) const = default;
};

// The one error type of the device driver library. The payload is owned by the error.
class DriverError {
 public:
  enum class Kind { kIo, kInvalid, kTimeout, kPackage, kElf };

  // `operation` names the failed step; it is one of the driver's fixed texts.
  static DriverError io(std::string_view operation, OsError source) {
    return DriverError(Io{std::string(operation), source});
  }
  static DriverError invalid(std::string text) { return DriverError(Invalid{std::move(text)}); }
  static DriverError timeout(std::string text) { return DriverError(Timeout{std::move(text)}); }
  static DriverError package(package::PackageError error) { return DriverError(std::move(error)); }
  static DriverError elf(ElfError error) { return DriverError(std::move(error)); }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }

  // The display text: "{operation}: {os error}", "invalid device data: ...",
  // "device timeout: ...", "package error: ..." or "ELF error: ...".
  std::string message() const;
  // The variant name and its payload: `Io { operation: "...", source: ... }`, `Invalid("...")`.
  std::string debug() const;
  // The display texts of the error's sources, nearest first: the operating-system error of
  // Io, the package error and its own chain for Package, the reader's error for Elf; nothing
  // for Invalid and Timeout.
  std::vector<std::string> source_chain() const;

  // The operation name and error of an Io error, or null/empty for other kinds.
  std::string_view io_operation() const noexcept;
  const OsError* io_source() const noexcept;
  // The text of an Invalid or a Timeout error, or null for other kinds.
  const std::string* text() const noexcept;
  const package::PackageError* as_package() const noexcept {
    return std::get_if<package::PackageError>(&payload_);
  }
  const ElfError* as_elf() const noexcept { return std::get_if<ElfError>(&payload_); }

  bool operator==(const DriverError&) const = default;

 private:
  struct Io {
    std::string operation;
    OsError source;
    bool operator==(const Io&) const = default;
  };
  struct Invalid {
    std::string text;
    bool operator==(const Invalid&) const = default;
  };
  struct Timeout {
    std::string text;
    bool operator==(const Timeout&) const = default;
  };
  // Alternatives in the order of Kind.
  using Payload = std::variant<Io, Invalid, Timeout, package::PackageError, ElfError>;

  explicit DriverError(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

}  // namespace zel::driver
