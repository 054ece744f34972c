/*
 * Builds and removes a throwaway directory for benchmark tests. The constructor makes a unique
 * temp directory and derives every path from it, then writes the package, a configuration image
 * and three data files filled with a byte pattern, sizing input.bin from the application's "run"
 * call. args() turns those paths into a run command line, and the destructor deletes the whole
 * directory.
 */
#include "workload.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "zel/bench/run_preparation.hpp"
#include "zel/tools/elf_writer.hpp"
#include "zel/tools/package_writer.hpp"

namespace zel::bench::testing {
namespace {
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // Byte i is seed + 7 i, wrapping modulo 256; seed 1 gives 1, 8, 15, so files with different
  // seeds differ from their first byte.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

std::filesystem::path make_temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "zel_bench_test.XXXXXX").string();
  // mkdtemp rewrites the XXXXXX suffix in place and creates the directory, so templ must be a
  // writable buffer; on failure the workload gets an empty path.
  const char* made = ::mkdtemp(templ.data());
  EXPECT_NE(made, nullptr);
  return made ? std::filesystem::path(made) : std::filesystem::path();
}
}  // namespace

Workload::Workload(const package::Application& application)
    : dir(make_temp_dir()),
      package(dir / "app.zelpkg"),
      configuration(dir / "device.zelcfg"),
      data(dir / "data"),
      sdk(dir / "sdk"),
      lock(dir / "device.lock"),
      device((dir / "zel0").string()) {
  // data must exist before the files below are opened inside it.
  std::filesystem::create_directories(data);
  write_package(application);
  write(configuration, {'Z', 'E', 'L', 'C', 'F', 'G', '1', 0});
  // Stays 0 when no call is named "run", leaving input.bin empty.
  std::uint64_t input = 0;
  for (const auto& call : application.host_exchange.calls) {
    if (call.name == "run") {
      input = input_size(call);
      break;
    }
  }
  write(data / "input.bin", pattern(input, 1));
  write(data / "weights.bin", pattern(0x200, 2));
  write(data / "output.bin", pattern(0x80, 3));
}

Workload::~Workload() {
  std::error_code ignored;
  // The error_code overload keeps removal from throwing out of a destructor.
  std::filesystem::remove_all(dir, ignored);
}

void Workload::write_package(const package::Application& application) const {
  const auto written = tools::PackageWriter(application).write_file(package);
  EXPECT_TRUE(written.has_value()) << written.error();
}

void Workload::write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(file.good()) << path;
}

std::vector<std::uint8_t> Workload::read(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void Workload::write_bootloader() const {
  const auto path = sdk / kBootloaderRelativePath;
  std::filesystem::create_directories(path.parent_path());
  write(path, tools::bootloader_elf(std::vector<std::uint8_t>(1024, 0x42)));
}

std::vector<std::string> Workload::args() const {
  // The package and configuration come first as positional arguments, then flag and value pairs.
  return {package.string(), configuration.string(), "--data",        data.string(), "--sdk",
          sdk.string(),     "--device-lock",        lock.string(),   "--device",    device};
}

}  // namespace zel::bench::testing
