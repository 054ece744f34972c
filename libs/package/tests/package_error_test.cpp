/*
 * Tests PackageError: for each of its four kinds, the display message, the debug form, the chain
 * of source messages, and the kind-specific accessors.
 */
#include <gtest/gtest.h>

#include "zel/package/package_error.hpp"

namespace zel::package {
namespace {

// One expected rendering of an error: its display text, its debug form and its source messages,
// outermost first.
struct ErrorCase {
  const char* what;
  PackageError error;
  std::string message;
  std::string debug;
  std::vector<std::string> sources;
};

TEST(PackageError, DisplayDebugAndSources) {
  // Invalid-package errors have no source chain, while the others list their inner message. The
  // last case shows quotes in a message escaped in the debug form but not in the display text.
  const ErrorCase cases[] = {
      {"reader failure", PackageError::capnp({CapnpError::Kind::kFailed, "Premature EOF"}),
       "Cap'n Proto error: Premature EOF",
       R"(Capnp(Error { kind: Failed, description: "Premature EOF" }))",
       {"Premature EOF"}},
      {"bad byte", PackageError::utf8({3, 1}),
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3",
       "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })",
       {"invalid utf-8 sequence of 1 bytes from index 3"}},
      {"cut sequence", PackageError::utf8({5, std::nullopt}),
       "invalid UTF-8 text: incomplete utf-8 byte sequence from index 5",
       "Utf8(Utf8Error { valid_up_to: 5, error_len: None })",
       {"incomplete utf-8 byte sequence from index 5"}},
      {"unknown enumerant", PackageError::schema_enum(7),
       "unknown schema enum value: Enum value or union discriminant 7 was not present in the "
       "schema.",
       "SchemaEnum(NotInSchema(7))",
       {"Enum value or union discriminant 7 was not present in the schema."}},
      {"refused package", PackageError::invalid("unsupported package target"),
       "invalid package: unsupported package target", R"(Invalid("unsupported package target"))",
       {}},
      {"quotes in debug form", PackageError::invalid("empty or duplicate binding \"a\""),
       "invalid package: empty or duplicate binding \"a\"",
       R"(Invalid("empty or duplicate binding \"a\""))", {}},
  };
  // SCOPED_TRACE names the failing case in each expectation's output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source_chain(), c.sources);
  }
}

TEST(PackageError, KindsFollowTheVariantOrder) {
  // Default-constructed payloads are enough to fix each kind.
  EXPECT_EQ(PackageError::capnp({}).kind(), PackageError::Kind::kCapnp);
  EXPECT_EQ(PackageError::utf8({}).kind(), PackageError::Kind::kUtf8);
  EXPECT_EQ(PackageError::schema_enum(4).kind(), PackageError::Kind::kSchemaEnum);
  EXPECT_EQ(PackageError::invalid("x").kind(), PackageError::Kind::kInvalid);
  // The as_ accessors return a pointer to the payload when the kind matches and nullptr otherwise.
  EXPECT_EQ(*PackageError::invalid("x").as_invalid(), "x");
  EXPECT_EQ(PackageError::invalid("x").as_capnp(), nullptr);
  EXPECT_EQ(PackageError::schema_enum(4).as_schema_enum()->value, 4);
}

}  // namespace
}  // namespace zel::package
