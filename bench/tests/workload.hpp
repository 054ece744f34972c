#pragma once

// A temporary directory holding everything a run reads: the package, the configuration image,
// the data directory and a place for the lock file.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zel/package/application.hpp"

namespace zel::bench::testing {

// Standard error of a run that got through its preparation and found no device file where
// `device` points (without log lines).
inline const std::string kNoDeviceReport =
    "Error: open ZEL device: No such file or directory (os error 2)\n\nCaused by:\n    No such file or "
    "directory (os error 2)\n";

class Workload {
 public:
  // Writes `application` as the package and data files of the sizes its run call expects.
  explicit Workload(const package::Application& application);
  ~Workload();
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  void write_package(const package::Application& application) const;
  // Writes the tile bootloader file under `sdk`.
  void write_bootloader() const;
  static void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
  static std::vector<std::uint8_t> read(const std::filesystem::path& path);

  // The command line of a run on this workload, without the program name.
  std::vector<std::string> args() const;

  std::filesystem::path dir;
  std::filesystem::path package;
  std::filesystem::path configuration;
  std::filesystem::path data;
  std::filesystem::path sdk;
  std::filesystem::path lock;
  // The --device text; a device file that does not exist until a test chooses another.
  std::string device;
};

}  // namespace zel::bench::testing
