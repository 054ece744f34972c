// zel_make_workload: writes a complete sample workload for the benchmark into a directory and
// prints the command line that runs it on the emulated accelerator.

#include <CLI/CLI.hpp>
#include <kj/exception.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "zel/tools/workload.hpp"
#include "zel/version/version.hpp"

namespace {

// Printed without a directory when benchmark_path cannot read the tool's own path.
constexpr char kBenchmarkName[] = "zel_host_exchange_bench";

constexpr char kDescription[] =
    "Writes a sample workload for zel_host_exchange_bench into DIRECTORY: application.pkg (a package whose "
    "tiles carry the emulated device's program: an \"initialize\" call that takes the weights and a \"run\" "
    "call, a quantized two-layer perceptron), device.cfg (a device configuration image), data/input.bin, "
    "data/weights.bin, data/output.bin (the reference output, computed on the host) and "
    "sdk/bin/zel/tile_bootloader_cc_zel21.elf. Files of an earlier workload in DIRECTORY are replaced. "
    "Prints the benchmark command line that runs the workload on the emulated accelerator.";

// Command-line and settings errors exit with 2. Failures while building or writing the workload
// exit with 1.
constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;

// Installed as the parser's failure message. It prints the error and a short usage line that
// points at --help, instead of the full help text.
std::string usage_failure(const CLI::App* app, const CLI::Error& error) {
  return app->get_name() + ": " + error.what() + "\nUsage: " + app->get_name() +
         " [OPTIONS] DIRECTORY\nRun with --help for more information.\n";
}

// The benchmark's place: beside this tool in the build's bin directory.
std::filesystem::path benchmark_path() {
  std::error_code error;
  // Reads the Linux /proc link to this executable. On an error or an empty result, the bare
  // benchmark name is used.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return kBenchmarkName;
  return self.parent_path() / kBenchmarkName;
}

int run(int argc, char** argv) {
  zel::tools::WorkloadSettings settings;
  std::string directory;
  // Kept as text while parsing and mapped to WorkloadStorage afterwards. The IsMember check limits
  // it to the two names.
  std::string storage = "prepared";

  CLI::App app(kDescription, "zel_make_workload");
  app.failure_message(usage_failure);
  app.set_version_flag("--version",
                       "zel_make_workload " + std::string(zel::version::release()) + " (revision " +
                           std::string(zel::version::revision()) + ")",
                       "Print the release and the source revision, and exit");
  app.add_option("DIRECTORY", directory, "Directory to write the workload into (created if missing)")->required();
  app.add_option("--tiles", settings.tiles, "Number of tiles of the application: a multiple of 64 up to 2048")
      ->capture_default_str();
  app.add_option("--invocations", settings.invocations, "Inferences the benchmark runs (the run call's invocations)")
      ->capture_default_str();
  app.add_option("--storage", storage,
                 "prepared: the run call's inputs and outputs lie on distinct host bytes; streaming: its outputs "
                 "reuse the inputs' host bytes, so the host moves it batch by batch")
      ->check(CLI::IsMember({"prepared", "streaming"}))
      ->capture_default_str();
  app.add_option("--inputs", settings.inputs, "Model size: int8 inputs")->capture_default_str();
  app.add_option("--hidden", settings.hidden, "Model size: hidden units")->capture_default_str();
  app.add_option("--outputs", settings.outputs, "Model size: int32 outputs")->capture_default_str();
  app.add_option("--seed", settings.seed, "Seed of the random weights and input")->capture_default_str();
  app.add_option("--tile-image-bytes", settings.tile_image_bytes,
                 "Bytes of every tile's image: its code, then filler the package carries like code (0: just "
                 "the code; at most 637856, the 643 frames of 992 bytes a tile's loader accepts). With 2048 "
                 "--tiles and the largest size, the package is the largest the format allows (about 1.25 GiB)")
      ->capture_default_str();
  app.add_option("--last-batch-image-bytes", settings.last_batch_image_bytes,
                 "Bytes of the images of the last loader batch's tiles (64 tiles), in place of --tile-image-bytes "
                 "(0: as --tile-image-bytes). Smaller images make the last batch shorter than the ones before it")
      ->capture_default_str();
  // A plain value plus the option's count shows whether --startup-mark was given. Without it,
  // settings.startup_mark stays empty and make_workload uses the number of loader batches (512
  // tiles give 8).
  std::uint32_t startup_mark = 0;
  CLI::Option* startup_mark_option = app.add_option("--startup-mark", startup_mark,
                 "The host exchange's startup mark, 1 to 65535: the final mark the loader stores and the device "
                 "program waits for (default: the number of loader batches, --tiles / 64)");

  try {
    app.parse(argc, argv);
    // An argument given as an empty string still satisfies required(), so it is rejected here as a
    // usage error.
    if (directory.empty()) throw CLI::ValidationError("DIRECTORY", "must not be empty");
    if (startup_mark_option->count() != 0) settings.startup_mark = startup_mark;
    settings.storage = storage == "streaming" ? zel::tools::WorkloadStorage::kStreaming
                                              : zel::tools::WorkloadStorage::kPrepared;
    // Failures of the settings check are rethrown as validation errors. They then print through
    // usage_failure and exit with 2, like parse errors.
    if (auto checked = zel::tools::check_workload_settings(settings); !checked) {
      throw CLI::ValidationError(checked.error());
    }
  } catch (const CLI::ParseError& error) {
    // For --help and --version this returns 0 after printing. Every other parse or validation
    // error maps to kUsageStatus.
    return app.exit(error) == 0 ? 0 : kUsageStatus;
  }

  // Builds the whole workload in memory, repeating the settings check. Nothing is written before
  // the target path is resolved.
  auto workload = zel::tools::make_workload(settings);
  if (!workload) {
    std::cerr << "Error: " << workload.error() << '\n';
    return kFailureStatus;
  }
  std::error_code error;
  // Made absolute so the printed command does not depend on the working directory it is later run
  // from.
  const std::filesystem::path target = std::filesystem::absolute(directory, error);
  if (error) {
    std::cerr << "Error: " << directory << ": " << error.message() << '\n';
    return kFailureStatus;
  }
  if (auto written = zel::tools::write_workload(*workload, target); !written) {
    std::cerr << "Error: " << written.error() << '\n';
    return kFailureStatus;
  }
  // Standard output receives only this command line, and errors go to standard error, so the
  // output can be captured and run as it stands.
  std::cout << zel::tools::benchmark_command(benchmark_path(), target) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Errors are values inside the tool; what the libraries below may throw ends the run here.
  try {
    return run(argc, argv);
  } catch (const kj::Exception& exception) {
    std::cerr << "Error: " << exception.getDescription().cStr() << '\n';
  } catch (const std::exception& exception) {
    std::cerr << "Error: " << exception.what() << '\n';
  }
  return kFailureStatus;
}
