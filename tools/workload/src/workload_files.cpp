/*
 * Writes a generated workload's package, configuration image, data files and bootloader under one
 * directory, and builds the shell line that runs the benchmark on them. write_workload creates the
 * needed directories first, then writes the package through PackageWriter and the other files
 * through write_file. It returns the first error it meets as a message, so files written before a
 * failure stay on disk. benchmark_command passes each path through shell_word, so the printed line
 * still works in a shell when a path holds spaces or quotes.
 */
#include <algorithm>
#include <cstddef>
#include <span>
#include <system_error>

#include "zel/tools/package_writer.hpp"
#include "zel/tools/workload.hpp"

namespace zel::tools {
namespace {

// Failure: "cannot write {path}: {the system's description}".
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return write_bytes(path, std::as_bytes(bytes));
}

std::expected<void, std::string> make_directory(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload reports failure instead of throwing, and a directory that already
  // exists is not an error.
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected("cannot create directory " + path.string() + ": " + error.message());
  return {};
}

// A word for a POSIX shell: as it is when it holds only characters no shell treats specially,
// otherwise in single quotes (a quote inside written as '\'').
std::string shell_word(std::string_view word) {
  // An empty word is never plain, so it comes out as two quotes and still counts as one shell
  // argument.
  const bool plain = !word.empty() && std::ranges::all_of(word, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  // Example: it's becomes 'it'\''s'. The quote closes, an escaped quote follows, and a new quote
  // reopens.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::expected<void, std::string> write_workload(const Workload& workload, const std::filesystem::path& directory) {
  const std::filesystem::path data = directory / kDataDirectoryName;
  const std::filesystem::path bootloader = directory / kSdkDirectoryName / kBootloaderPath;
  // create_directories makes every missing level, so this also creates the workload directory
  // itself, which the package file needs.
  for (const auto& path : {data, bootloader.parent_path()}) {
    if (auto made = make_directory(path); !made) return made;
  }
  PackageWriter package(workload.application);
  if (auto written = package.write_file(directory / kPackageFileName); !written) return written;
  const std::pair<std::filesystem::path, std::span<const std::uint8_t>> files[] = {
      {directory / kConfigurationFileName, workload.configuration},
      {data / kInputFileName, workload.input},
      {data / kWeightsFileName, workload.weights},
      {data / kOutputFileName, workload.output},
      {bootloader, workload.bootloader},
  };
  // Files are written in array order, and the loop stops at the first failure.
  for (const auto& [path, bytes] : files) {
    if (auto written = write_file(path, bytes); !written) return written;
  }
  return {};
}

std::string benchmark_command(const std::filesystem::path& benchmark, const std::filesystem::path& directory) {
  const std::string words[] = {
      benchmark.string(),
      (directory / kPackageFileName).string(),
      (directory / kConfigurationFileName).string(),
      "--data",
      (directory / kDataDirectoryName).string(),
      "--sdk",
      (directory / kSdkDirectoryName).string(),
      "--device",
      "emu:",
      "--device-lock",
      (directory / kLockFileName).string(),
  };
  std::string command;
  for (const std::string& word : words) {
    // Words are separated by single spaces, with none before the first word or after the last.
    if (!command.empty()) command += ' ';
    command += shell_word(word);
  }
  return command;
}

}  // namespace zel::tools
