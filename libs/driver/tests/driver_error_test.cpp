/*
 * Checks DriverError's text forms and accessors against a table of cases. Each case compares the
 * kind, the display message, the debug form and the source chain. The display message prefixes the
 * payload by kind, and an Io error adds the system text and "(os error N)". The debug form nests
 * payloads and escapes quotes and backslashes inside its strings. The source chain lists the
 * messages of the wrapped errors, outermost first, and is empty for the Invalid and Timeout kinds.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "zel/driver/driver_error.hpp"

namespace zel::driver {
namespace {

// One row of the table: a label for SCOPED_TRACE, the error under test and the four results
// expected from it.
struct ErrorCase {
  const char* what;
  DriverError error;
  DriverError::Kind kind;
  std::string message;
  std::string debug;
  std::vector<std::string> sources;
};

TEST(DriverError, DisplayDebugAndSources) {
  // This inner message is folded into an outer timeout as plain text. So "device timeout:" appears
  // twice in the outer message, and the outer error still has no source chain.
  const DriverError inner_timeout =
      DriverError::timeout("HSP register 0x302c: expected 0, observed 1");
  // A package error whose own cause is a Cap'n Proto error yields two chain entries: the package
  // message, then the cause's description.
  const ErrorCase cases[] = {
      {"missing device file", DriverError::io("open ZEL device", OsError{ENOENT}),
       DriverError::Kind::kIo, "open ZEL device: No such file or directory (os error 2)",
       R"(Io { operation: "open ZEL device", source: Os { code: 2, message: "No such file or directory" } })",
       {"No such file or directory (os error 2)"}},
      {"refused request", DriverError::io("attach ZEL", OsError{ENOTTY}), DriverError::Kind::kIo,
       "attach ZEL: Inappropriate ioctl for device (os error 25)",
       R"(Io { operation: "attach ZEL", source: Os { code: 25, message: "Inappropriate ioctl for device" } })",
       {"Inappropriate ioctl for device (os error 25)"}},
      {"bad device data", DriverError::invalid("NUL in path"), DriverError::Kind::kInvalid,
       "invalid device data: NUL in path", R"(Invalid("NUL in path"))", {}},
      {"autoloader timeout", DriverError::timeout("hardware autoloader"),
       DriverError::Kind::kTimeout, "device timeout: hardware autoloader",
       R"(Timeout("hardware autoloader"))", {}},
      {"wrapped wait failure",
       DriverError::timeout("bootloader batch 0: " + inner_timeout.message()),
       DriverError::Kind::kTimeout,
       "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, "
       "observed 1",
       R"(Timeout("bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1"))",
       {}},
      {"package without a source", DriverError::package(package::PackageError::invalid("no tiles")),
       DriverError::Kind::kPackage, "package error: invalid package: no tiles",
       R"(Package(Invalid("no tiles")))", {"invalid package: no tiles"}},
      {"package with its own source",
       DriverError::package(package::PackageError::capnp(
           {package::CapnpError::Kind::kFailed, "Premature EOF"})),
       DriverError::Kind::kPackage, "package error: Cap'n Proto error: Premature EOF",
       R"(Package(Capnp(Error { kind: Failed, description: "Premature EOF" })))",
       {"Cap'n Proto error: Premature EOF", "Premature EOF"}},
      {"ELF reader", DriverError::elf({"not an ELF file"}), DriverError::Kind::kElf,
       "ELF error: not an ELF file", R"(Elf("not an ELF file"))", {"not an ELF file"}},
      {"quotes in debug form", DriverError::invalid(R"(a "b" \c)"), DriverError::Kind::kInvalid,
       R"(invalid device data: a "b" \c)", R"(Invalid("a \"b\" \\c"))", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source_chain(), c.sources);
  }
}

// Each accessor returns an empty string or a null pointer for an error of another kind; for
// example, text() is null for an Io error and as_elf() is null for a package error.
TEST(DriverError, PayloadAccessors) {
  const auto io = DriverError::io("attach host buffer", OsError{EINVAL});
  EXPECT_EQ(io.io_operation(), "attach host buffer");
  ASSERT_NE(io.io_source(), nullptr);
  EXPECT_EQ(io.io_source()->code, EINVAL);
  EXPECT_EQ(io.text(), nullptr);

  const auto timeout = DriverError::timeout("hardware autoloader");
  EXPECT_EQ(timeout.io_operation(), "");
  EXPECT_EQ(timeout.io_source(), nullptr);
  ASSERT_NE(timeout.text(), nullptr);
  EXPECT_EQ(*timeout.text(), "hardware autoloader");

  const auto package = DriverError::package(package::PackageError::invalid("no tiles"));
  ASSERT_NE(package.as_package(), nullptr);
  EXPECT_EQ(*package.as_package(), package::PackageError::invalid("no tiles"));
  EXPECT_EQ(package.as_elf(), nullptr);
}

}  // namespace
}  // namespace zel::driver
