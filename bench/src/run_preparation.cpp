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

std::expected<std::vector<std::uint8_t>, BenchError> read_bytes(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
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

  auto input = read_bytes(args.data / "input.bin");
  if (!input) return std::unexpected(std::move(input.error()));
  if (input->size() != input_size(*run_call)) {
    return std::unexpected(BenchError::message("input size does not match package"));
  }
  auto weights = read_bytes(args.data / "weights.bin");
  if (!weights) return std::unexpected(std::move(weights.error()));
  auto reference_output = read_bytes(args.data / "output.bin");
  if (!reference_output) return std::unexpected(std::move(reference_output.error()));

  auto device_lock = DeviceLock::acquire(args.device_lock);
  if (!device_lock) return std::unexpected(BenchError::os(device_lock.error()));
  // Read only once the lock is held: the run before this one may still be using the image.
  auto configuration = read_bytes(args.configuration);
  if (!configuration) return std::unexpected(std::move(configuration.error()));

  const auto run_call_index = static_cast<std::size_t>(run_call - calls.begin());
  return PreparedRun{std::move(*application), run_call_index, std::move(*input), std::move(*weights),
                     std::move(*reference_output), std::move(*device_lock), std::move(*configuration),
                     args.sdk / kBootloaderRelativePath};
}

}  // namespace zel::bench
