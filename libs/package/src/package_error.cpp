/*
 * Turns package errors into text. message() gives a readable line, debug() gives a structured form
 * with its texts quoted, and source_chain() lists the message of the underlying error.
 * PackageError picks among its Capnp, UTF-8, schema-enum and invalid payloads by kind.
 */
#include "zel/package/package_error.hpp"

#include <fmt/format.h>

namespace zel::package {
namespace {
std::string_view kind_name(CapnpError::Kind kind) {
  switch (kind) {
    case CapnpError::Kind::kFailed: return "Failed";
    case CapnpError::Kind::kOverloaded: return "Overloaded";
    case CapnpError::Kind::kDisconnected: return "Disconnected";
    case CapnpError::Kind::kUnimplemented: return "Unimplemented";
  }
  // A kind value outside the listed enumerators reads as Failed.
  return "Failed";
}

// Control bytes escaped, and with `quotes` also double quotes and backslashes.
std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  for (unsigned char c : text) {
    // Without quotes, double quotes and backslashes pass through unchanged; only control bytes are
    // escaped.
    if (!quotes && (c == '"' || c == '\\')) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// A text in double quotes with quotes, backslashes and control bytes escaped.
// Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "\"" + std::string.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += escaped(text, true);
  out += '"';
  return out;
}
}  // namespace

// This is the error for an allocation the system refused; it has kind Overloaded, not Failed.
CapnpError CapnpError::out_of_memory() {
  return CapnpError{Kind::kOverloaded, "out of memory while reading the package"};
}

std::string CapnpError::message() const { return escaped(description, false); }

std::string CapnpError::debug() const {
  return fmt::format("Error {{ kind: {}, description: {} }}", kind_name(kind), quoted(description));
}

std::string Utf8Error::message() const {
  // A present error_len means a bad sequence of known length; an absent one means the input ended
  // partway through a sequence.
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string Utf8Error::debug() const {
  // An absent error_len prints as None, and a present one as Some(n).
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", valid_up_to,
                     error_len ? fmt::format("Some({})", *error_len) : std::string("None"));
}

std::string NotInSchema::message() const {
  return fmt::format("Enum value or union discriminant {} was not present in the schema.", value);
}

std::string NotInSchema::debug() const { return fmt::format("NotInSchema({})", value); }

const std::string* PackageError::as_invalid() const noexcept {
  const auto* invalid = std::get_if<Invalid>(&payload_);
  return invalid ? &invalid->message : nullptr;
}

std::string PackageError::message() const {
  switch (kind()) {
    case Kind::kCapnp: return "Cap'n Proto error: " + as_capnp()->message();
    case Kind::kUtf8: return "invalid UTF-8 text: " + as_utf8()->message();
    case Kind::kSchemaEnum: return "unknown schema enum value: " + as_schema_enum()->message();
    case Kind::kInvalid: return "invalid package: " + *as_invalid();
  }
  // This empty text is returned only for a kind outside the four enumerators.
  return {};
}

std::string PackageError::debug() const {
  switch (kind()) {
    case Kind::kCapnp: return "Capnp(" + as_capnp()->debug() + ")";
    case Kind::kUtf8: return "Utf8(" + as_utf8()->debug() + ")";
    case Kind::kSchemaEnum: return "SchemaEnum(" + as_schema_enum()->debug() + ")";
    case Kind::kInvalid: return "Invalid(" + quoted(*as_invalid()) + ")";
  }
  return {};
}

// An Invalid error has no underlying cause, so its chain is empty. Each other kind lists its inner
// error's message once.
std::vector<std::string> PackageError::source_chain() const {
  switch (kind()) {
    case Kind::kCapnp: return {as_capnp()->message()};
    case Kind::kUtf8: return {as_utf8()->message()};
    case Kind::kSchemaEnum: return {as_schema_enum()->message()};
    case Kind::kInvalid: return {};
  }
  return {};
}

}  // namespace zel::package
