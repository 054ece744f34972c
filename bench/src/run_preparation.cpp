#include "zel/bench/run_preparation.hpp"

#include <fcntl.h>

#include <algorithm>
#include <memory>

#include "zel/bench/file_bytes.hpp"
#include "zel/driver/host_call_schedule.hpp"
#include "zel/package/input_stream.hpp"

namespace zel::bench {
namespace {
// Outputs of this kind read back the device's profiling counters, not the model's results.
constexpr std::string_view kProfileOutputPrefix = "profile.";

std::expected<package::Application, BenchError> read_application(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(BenchError::os(driver::OsError::last()));
  auto application = package::Application::read(std::make_unique<package::FileInputStream>(fd));
  if (!application) return std::unexpected(BenchError::package(application.error()));
  return std::move(*application);
}

// A data file is read only as far as it can matter: the size it must have, plus one byte that
// tells a longer file from a matching one. Its size is still checked where it always was.
std::expected<std::vector<std::uint8_t>, BenchError> read_bytes(const std::filesystem::path& path,
                                                                 std::uint64_t must_have) {
  const std::uint64_t limit = must_have == kWholeFile ? kWholeFile : must_have + 1;
  auto bytes = read_file_bytes(path, limit);
  if (!bytes) return std::unexpected(BenchError::os(bytes.error()));
  return std::move(*bytes);
}
}  // namespace

std::uint64_t input_size(const package::HostCall& call) {
  return driver::host_image_size(call.inputs);
}

std::expected<PreparedRun, BenchError> prepare_run(const Args& args) {
  auto application = read_application(args.package);
  if (!application) return std::unexpected(std::move(application.error()));

  for (const package::Binding& output : application->outputs) {
    if (output.name.starts_with(kProfileOutputPrefix)) {
      return std::unexpected(
          BenchError::message("use --no-profile so readback contains only model outputs"));
    }
  }

  const auto& calls = application->host_exchange.calls;
  const auto run_call = std::ranges::find(calls, "run", &package::HostCall::name);
  if (run_call == calls.end()) return std::unexpected(BenchError::message("package has no run call"));

  auto input = read_bytes(args.data / "input.bin", input_size(*run_call));
  if (!input) return std::unexpected(std::move(input.error()));
  if (input->size() != input_size(*run_call)) {
    return std::unexpected(BenchError::message("input size does not match package"));
  }
  // The weights matter only as the input of "initialize", if there is one; without it a read
  // of one byte still shows that the file can be read.
  const auto initialize = std::ranges::find(calls, kInitializeCallName, &package::HostCall::name);
  auto weights = read_bytes(args.data / "weights.bin", initialize == calls.end() ? 0 : input_size(*initialize));
  if (!weights) return std::unexpected(std::move(weights.error()));
  // Every inference's output must equal the reference, so a reference longer than the run
  // call's output fails the first inference whatever follows its first extra byte.
  auto reference_output = read_bytes(args.data / "output.bin", driver::host_image_size(run_call->outputs));
  if (!reference_output) return std::unexpected(std::move(reference_output.error()));

  auto device_lock = DeviceLock::acquire(args.device_lock);
  if (!device_lock) return std::unexpected(BenchError::os(device_lock.error()));
  // Read only once the lock is held: the run before this one may still be using the image.
  auto configuration = read_configuration_image(args.configuration);
  if (!configuration) return std::unexpected(BenchError::os(configuration.error()));

  const auto run_call_index = static_cast<std::size_t>(run_call - calls.begin());
  return PreparedRun{std::move(*application), run_call_index, std::move(*input), std::move(*weights),
                     std::move(*reference_output), std::move(*device_lock), std::move(*configuration),
                     args.sdk / kBootloaderRelativePath};
}

}  // namespace zel::bench
