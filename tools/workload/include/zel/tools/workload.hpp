#pragma once

// A complete sample workload for the benchmark: an application package whose tiles carry the
// emulated device's program, a device configuration image, the data files of one inference and
// the tool kit's tile bootloader. The model is a quantized two-layer perceptron
// (perceptron_reference.hpp) with random weights and input; the reference output is computed on
// the host.
//
// The package's host exchange has two calls:
//   "initialize" (command 1) carries the weights into the device, which keeps them as the
//     model's parameters; the host streams it batch by batch and collects its output (the
//     length of the kept parameters, a u64) without a closing handshake;
//   "run" (command 2) takes the input and returns the outputs, `invocations` times. With
//     prepared storage its slices lie on distinct host bytes (input page, output page); with
//     streaming storage the output slices reuse the input slices' host bytes, so the host moves
//     the call batch by batch between its phases.
// The device program in the image of tile 0 (the lowest-numbered tile) names the same pages,
// command words, phases, slices and batches, so the emulated device follows the host exactly.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/package/application.hpp"
#include "zel/tools/perceptron_reference.hpp"

namespace zel::tools {

enum class WorkloadStorage { kPrepared, kStreaming };

struct WorkloadSettings {
  std::uint32_t tiles = 64;         // a multiple of 64, at most 2048
  std::uint32_t invocations = 10;   // inferences the benchmark runs; at least 1
  WorkloadStorage storage = WorkloadStorage::kPrepared;
  std::uint32_t inputs = 256;       // the model's size; each at least 1
  std::uint32_t hidden = 64;
  std::uint32_t outputs = 64;
  std::uint64_t seed = 1;           // of the random weights and input
  // Bytes of every tile's image: its code (the device program on tile 0), then filler bytes
  // that the package carries like code. 0 keeps each image as small as its code; the largest,
  // kWorkloadMaxTileImageBytes, fills all the frames a secondary loader accepts.
  std::uint32_t tile_image_bytes = 0;
  // The same for the tiles of the last loader batch, in place of tile_image_bytes (0: as
  // tile_image_bytes). Smaller images make the last batch shorter than the ones before it.
  std::uint32_t last_batch_image_bytes = 0;
  // The host exchange's startup mark, which the loader stores as its final mark and the device
  // program waits for; 1 to 65535 (what the mark register takes). Default: the number of loader
  // batches.
  std::optional<std::uint32_t> startup_mark;
};

inline constexpr std::uint32_t kWorkloadTileGroup = 64;
inline constexpr std::uint32_t kWorkloadMaxTiles = 2048;
// 643 frames of 992 bytes: the image ends at 0xe7bb0, the last address the loader accepts.
inline constexpr std::uint32_t kWorkloadMaxTileImageBytes = 643 * 992;
// The code of a tile that does not carry the device program.
inline constexpr std::uint32_t kWorkloadTileCodeBytes = 256;

// Names and command words of the package's host calls.
inline constexpr std::string_view kInitializeCallName = "initialize";
inline constexpr std::string_view kRunCallName = "run";
inline constexpr std::uint32_t kInitializeCommand = 1;
inline constexpr std::uint32_t kRunCommand = 2;

// Where the files lie in a workload directory.
inline constexpr std::string_view kPackageFileName = "application.pkg";
inline constexpr std::string_view kConfigurationFileName = "device.cfg";
inline constexpr std::string_view kDataDirectoryName = "data";
inline constexpr std::string_view kInputFileName = "input.bin";
inline constexpr std::string_view kWeightsFileName = "weights.bin";
inline constexpr std::string_view kOutputFileName = "output.bin";
inline constexpr std::string_view kSdkDirectoryName = "sdk";
inline constexpr std::string_view kBootloaderPath = "bin/zel/tile_bootloader_cc_zel21.elf";  // under the sdk
inline constexpr std::string_view kLockFileName = "device.lock";

struct Workload {
  package::Application application;  // valid: Application::validate accepts it
  PerceptronSize model;
  std::vector<std::uint8_t> configuration;  // the configuration image
  std::vector<std::uint8_t> input;          // the run call's input image
  std::vector<std::uint8_t> weights;        // the initialize call's input image
  std::vector<std::uint8_t> output;         // the reference output of one inference
  std::vector<std::uint8_t> bootloader;     // the bootloader ELF file
};

// Whether the settings make a workload. Failure: what is wrong, in the words of the tool's
// options ("--tiles must be a multiple of 64 from 64 to 2048, not 96", a model too large for
// the tiles' memory or for the device program's room in the image of tile 0).
std::expected<void, std::string> check_workload_settings(const WorkloadSettings& settings);

// The workload of these settings; the same settings always give the same bytes. Failure: the
// message of check_workload_settings.
std::expected<Workload, std::string> make_workload(const WorkloadSettings& settings);

// Writes the workload into `directory`, creating it and its subdirectories as needed and
// replacing the workload's files of an earlier run (nothing else is touched). Failure: the file
// and the system's description of the error.
std::expected<void, std::string> write_workload(const Workload& workload, const std::filesystem::path& directory);

// The shell command that runs the benchmark at `benchmark` on the workload in `directory` with
// the emulated accelerator; paths are quoted for a POSIX shell where they need it.
std::string benchmark_command(const std::filesystem::path& benchmark, const std::filesystem::path& directory);

}  // namespace zel::tools
