/*
 * Implements the workload tests' shared helpers on top of POSIX and the standard library. Failures
 * are recorded with non-fatal gtest assertions. Each helper still returns a usable value, such as
 * an empty vector, a default Application or a static empty call, so a test carries on to its own
 * assertions.
 */
#include "workload_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "zel/driver/host_call_schedule.hpp"
#include "zel/package/input_stream.hpp"
#include "zel/test_support/child_process.hpp"

namespace zel::tools::testing {

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (std::filesystem::path(::testing::TempDir()) / "zel_workload_XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer in place, which is why pattern is copied into path_
  // only afterwards. On failure, path_ keeps the unreplaced pattern.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a scratch directory";
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ToolResult run_tool(const std::vector<std::string>& args) {
  return test_support::run_program(ZEL_MAKE_WORKLOAD_BINARY, args);
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << path;
  // If the open failed, the stream iterator is at its end at once, so the result is empty.
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

package::Application read_package(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  // A default Application is returned so the caller's own checks fail instead of crashing.
  if (fd < 0) return {};
  auto application = package::Application::read(std::make_unique<package::FileInputStream>(fd));
  EXPECT_TRUE(application.has_value()) << application.error().message();
  return application.value_or(package::Application{});
}

std::uint64_t input_size(const package::HostCall& call) { return driver::host_image_size(call.inputs); }
std::uint64_t output_size(const package::HostCall& call) { return driver::host_image_size(call.outputs); }

const package::HostCall& call_named(const package::Application& application, std::string_view name) {
  // A static default call lets the function return a valid reference even when no call has the
  // name.
  static const package::HostCall kNone;
  for (const auto& call : application.host_exchange.calls) {
    if (call.name == name) return call;
  }
  ADD_FAILURE() << "no call " << name;
  return kNone;
}

}  // namespace zel::tools::testing
