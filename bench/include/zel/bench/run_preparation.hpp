#pragma once

// The first half of a run: everything from the command line until the device is to be opened.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "zel/bench/args.hpp"
#include "zel/bench/bench_error.hpp"
#include "zel/bench/device_lock.hpp"
#include "zel/package/application.hpp"

namespace zel::bench {

// Where the tile bootloader lives under the tool kit's root.
inline constexpr std::string_view kBootloaderRelativePath = "bin/zel/tile_bootloader_cc_zel21.elf";

// The application's optional call that hands the weights to the device.
inline constexpr std::string_view kInitializeCallName = "initialize";

// What a prepared run holds. Members are released bottom-up, the reverse of the order in which
// they were taken: the configuration bytes, the device lock (its file closed), the reference
// output, weight and input bytes, then the application.
struct PreparedRun {
  package::Application application;
  std::size_t run_call_index = 0;            // the first call named "run"
  std::vector<std::uint8_t> input;           // "input.bin", exactly the run call's input size
  std::vector<std::uint8_t> weights;         // "weights.bin" up to one byte past what "initialize"
                                             // takes; checked only against that call
  std::vector<std::uint8_t> reference_output;  // "output.bin" up to one byte past the run call's
                                               // output size: what every inference must give
  DeviceLock device_lock;                    // held until the very end of the run
  std::vector<std::uint8_t> configuration;   // the configuration image; free it once applied
  std::filesystem::path bootloader;          // `sdk` joined with kBootloaderRelativePath; not read

  const package::HostCall& run_call() const {
    return application.host_exchange.calls[run_call_index];
  }
};

// The number of bytes a call's input data must have: the largest `data_offset + length` over
// its inputs, 0 without inputs.
std::uint64_t input_size(const package::HostCall& call);

// Reads and checks the package, refuses profiling outputs, finds the run call, reads
// "input.bin" (checking its size before anything else is read), "weights.bin" and "output.bin",
// takes the device lock, then reads the configuration image. Each file is read only as far as
// it can matter, so that a huge or endless file ends the run as a matching one would: the data
// files up to one byte past the size they must have ("input.bin" the run call's input size,
// "weights.bin" the "initialize" call's input size, or 0 without that call, "output.bin" the run
// call's output size), the configuration image up to one byte past the size its header gives
// (read_configuration_image). The first failure ends it, with
// everything taken so far released in reverse order:
// - the package file's open error, or the package's read or validation error with its causes;
// - "use --no-profile so readback contains only model outputs" for an output named "profile.*";
// - "package has no run call";
// - "input size does not match package";
// - the open or read error of a data file, of the lock file or its lock, or of the image.
std::expected<PreparedRun, BenchError> prepare_run(const Args& args);

}  // namespace zel::bench
