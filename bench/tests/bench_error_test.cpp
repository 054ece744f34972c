/*
 * Checks BenchError::report. It prints an error line, and when the error has causes it adds a
 * blank line and a Caused by block. A single cause is shown indented, and several causes are
 * numbered from 0.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "zel/bench/bench_error.hpp"

namespace zel::bench {
namespace {

TEST(BenchError, ReportListsTheCausesUnderTheMessage) {
  EXPECT_EQ(BenchError::message("package has no run call").report(), "Error: package has no run call\n");
  // An OS error alone has no cause, so its report is the single line.
  EXPECT_EQ(BenchError::os(driver::OsError{ENOENT}).report(),
            "Error: No such file or directory (os error 2)\n");

  const auto one_cause = BenchError::driver(driver::DriverError::io("open device", driver::OsError{EACCES}));
  EXPECT_EQ(one_cause.report(),
            "Error: open device: Permission denied (os error 13)\n"
            "\n"
            "Caused by:\n"
            "    Permission denied (os error 13)\n");

  // A package error wrapping a Cap'n Proto error lists both inner messages, outermost first.
  const auto two_causes = BenchError::driver(driver::DriverError::package(
      package::PackageError::capnp({package::CapnpError::Kind::kFailed, "message ends early"})));
  EXPECT_EQ(two_causes.report(),
            "Error: package error: Cap'n Proto error: message ends early\n"
            "\n"
            "Caused by:\n"
            "    0: Cap'n Proto error: message ends early\n"
            "    1: message ends early\n");
}

}  // namespace
}  // namespace zel::bench
