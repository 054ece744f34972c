#pragma once

// Shared pieces of the workload tool's tests: a scratch directory, running the built tool, and
// reading back what it wrote.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zel/package/application.hpp"
#include "zel/test_support/child_process.hpp"

namespace zel::tools::testing {

// A fresh directory under the test's temporary directory, removed with its contents on
// destruction.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using ToolResult = test_support::ProcessResult;

// Runs the built zel_make_workload with these arguments after the program name.
ToolResult run_tool(const std::vector<std::string>& args);

// The whole content of a file; fails the test when it cannot be read.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path);

// The package file read with Application::read (which validates it); fails the test otherwise.
package::Application read_package(const std::filesystem::path& path);

// The input image size of a call: the largest data offset + length over its input slices.
std::uint64_t input_size(const package::HostCall& call);
std::uint64_t output_size(const package::HostCall& call);

// The first call of this name; fails the test when there is none.
const package::HostCall& call_named(const package::Application& application, std::string_view name);

}  // namespace zel::tools::testing
