/*
 * Turns driver errors into text in two forms: message() gives readable text, and debug() gives a
 * structured form with quoted strings. Both visit the error's variant payload, with one branch for
 * each alternative. OS errors carry an errno value, which the C library describes and which is
 * printed with its number. source_chain() lists the messages of the errors underneath, following a
 * package error's own chain. The accessors return views or pointers into the payload, which are
 * empty or null when the payload holds another alternative.
 */
#include "zel/driver/driver_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace zel::driver {
namespace {
// The description the C library gives for an error number, without the number.
std::string describe(ErrorNumber code) {
  // The GNU form may return a static string instead of this buffer; either way the text is copied
  // into the std::string before the buffer goes out of scope.
  char buffer[256];
  return ::strerror_r(code, buffer, sizeof buffer);  // the GNU form returns the text
}

// A text in double quotes with quotes and backslashes escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Each quote or backslash gets a backslash in front, so a"b becomes "a\"b"; other characters,
    // newlines included, pass through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

// Reads errno at once, so it must be called before any other call can overwrite it.
OsError OsError::last() noexcept { return OsError{errno}; }

std::string OsError::message() const { return fmt::format("{} (os error {})", describe(code), code); }

std::string OsError::debug() const {
  // In fmt, doubled braces are literal braces, so the result reads Os { code: N, message: "..." }.
  return fmt::format("Os {{ code: {}, message: {} }}", code, quoted(describe(code)));
}

std::string DriverError::message() const {
  return std::visit(
      [](const auto& payload) -> std::string {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, Io>) {
          return fmt::format("{}: {}", payload.operation, payload.source.message());
        } else if constexpr (std::is_same_v<T, Invalid>) {
          return "invalid device data: " + payload.text;
        } else if constexpr (std::is_same_v<T, Timeout>) {
          return "device timeout: " + payload.text;
        } else if constexpr (std::is_same_v<T, package::PackageError>) {
          return "package error: " + payload.message();
        } else {
          // Any alternative not matched above lands here; it must offer message(), or the visit
          // does not compile.
          return "ELF error: " + payload.message();
        }
      },
      payload_);
}

std::string DriverError::debug() const {
  return std::visit(
      [](const auto& payload) -> std::string {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, Io>) {
          return fmt::format("Io {{ operation: {}, source: {} }}", quoted(payload.operation),
                             payload.source.debug());
        } else if constexpr (std::is_same_v<T, Invalid>) {
          return "Invalid(" + quoted(payload.text) + ")";
        } else if constexpr (std::is_same_v<T, Timeout>) {
          return "Timeout(" + quoted(payload.text) + ")";
        } else if constexpr (std::is_same_v<T, package::PackageError>) {
          return "Package(" + payload.debug() + ")";
        } else {
          // This form quotes the description field rather than calling message().
          return "Elf(" + quoted(payload.description) + ")";
        }
      },
      payload_);
}

std::vector<std::string> DriverError::source_chain() const {
  switch (kind()) {
    // An I/O error's chain holds only its OS error's message; invalid and timeout errors have no
    // source.
    case Kind::kIo: return {io_source()->message()};
    case Kind::kInvalid:
    case Kind::kTimeout: return {};
    case Kind::kPackage: {
      std::vector<std::string> chain{as_package()->message()};
      // The package error's own message comes first, then each entry of its chain in order.
      for (auto& source : as_package()->source_chain()) chain.push_back(std::move(source));
      return chain;
    }
    case Kind::kElf: return {as_elf()->message()};
  }
  // Reached only if kind() returns a value outside the enumerators.
  return {};
}

std::string_view DriverError::io_operation() const noexcept {
  const auto* io = std::get_if<Io>(&payload_);
  // The view points into the payload and lives only as long as this error.
  return io ? std::string_view(io->operation) : std::string_view();
}

const OsError* DriverError::io_source() const noexcept {
  const auto* io = std::get_if<Io>(&payload_);
  return io ? &io->source : nullptr;
}

// Both text-carrying alternatives share this accessor; any other kind gives nullptr.
const std::string* DriverError::text() const noexcept {
  if (const auto* invalid = std::get_if<Invalid>(&payload_)) return &invalid->text;
  if (const auto* timeout = std::get_if<Timeout>(&payload_)) return &timeout->text;
  return nullptr;
}

}  // namespace zel::driver
