// zel_startup_measure: the start-up of one workload, phase by phase, beside the floors that the
// same machine reaches in the same run, so that every figure reads as a ratio.
//
//   zel_startup_measure WORKLOAD_DIR BENCHMARK_BINARY
//
// 1. The benchmark itself runs the workload once on `emu:` (a child process): its wall time
//    and peak resident memory, against the package, the transport buffer and the host pages.
// 2. The start-up phases, in this process, as the benchmark runs them: read and validate the
//    package, open the device, load the application, create and start the session; each with
//    its wall time and the process's peak resident memory when it ends.
// 3. The floors: the package file read into one fresh buffer with read(2), and every framed
//    byte of the load copied once into an attached transport buffer and handed to the device.
// The page cache is warmed first, so that no figure includes the disk.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "zel/driver/bootloader.hpp"
#include "zel/driver/buffer_attachments.hpp"
#include "zel/driver/device.hpp"
#include "zel/driver/device_interface.hpp"
#include "zel/driver/exchange_buffer_guard.hpp"
#include "zel/driver/host_buffer.hpp"
#include "zel/driver/loader.hpp"
#include "zel/driver/tile_frame.hpp"
#include "zel/emulator/emulator.hpp"
#include "zel/package/application.hpp"
#include "zel/package/input_stream.hpp"
#include "zel/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace driver = zel::driver;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's peak resident memory so far, in bytes.
double peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Reads the file through one small reused buffer, as `cat` would: it brings the file into the
// page cache without growing this process.
double read_through_small_buffer(const fs::path& path) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(1 << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
  return seconds_since(start);
}

// The floor of reading: the whole file into one fresh buffer (not zeroed first), measured in a
// child process so that it starts from the same memory as the package read does.
double read_into_fresh_buffer_in_child(const fs::path& path);

double read_into_fresh_buffer(const fs::path& path) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto size = static_cast<std::size_t>(fs::file_size(path));
  auto buffer = std::make_unique_for_overwrite<char[]>(size);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(fd, buffer.get() + filled, size - filled);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return seconds_since(start);
}

double read_into_fresh_buffer_in_child(const fs::path& path) {
  int channel[2];
  if (::pipe(channel) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const double seconds = read_into_fresh_buffer(path);
    (void)!::write(channel[1], &seconds, sizeof seconds);
    ::_exit(0);
  }
  ::close(channel[1]);
  double seconds = 0;
  (void)!::read(channel[0], &seconds, sizeof seconds);
  ::close(channel[0]);
  ::waitpid(pid, nullptr, 0);
  return seconds;
}

struct ChildRun {
  int status = -1;
  double seconds = 0;
  double peak_rss = 0;
};

ChildRun run_benchmark(const std::string& binary, const fs::path& dir) {
  const std::vector<std::string> args = {binary,
                                         (dir / "application.pkg").string(),
                                         (dir / "device.cfg").string(),
                                         "--data", (dir / "data").string(),
                                         "--sdk", (dir / "sdk").string(),
                                         "--device", "emu:",
                                         "--device-lock", (dir / "device.lock").string()};
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds_since(start), usage.ru_maxrss * 1024.0};
}

void row(const char* what, double seconds, double rss) {
  std::printf("  %-44s %10.1f ms", what, seconds * 1000);
  if (rss > 0) std::printf("   peak RSS %8.1f MiB", rss / kMiB);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s WORKLOAD_DIR BENCHMARK_BINARY\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const fs::path package_path = dir / "application.pkg";
  const double package_bytes = static_cast<double>(fs::file_size(package_path));
  read_through_small_buffer(package_path);
  const double cat_read = read_through_small_buffer(package_path);
  const double fresh_read = read_into_fresh_buffer_in_child(package_path);

  // 1. The benchmark's whole run.
  const ChildRun bench = run_benchmark(argv[2], dir);
  if (bench.status != 0) {
    std::fprintf(stderr, "the benchmark ended with status %d\n", bench.status);
    return 1;
  }

  // 2. The start-up phases, as the benchmark runs them.
  auto start = Clock::now();
  const int fd = ::open(package_path.c_str(), O_RDONLY | O_CLOEXEC);
  auto application = zel::package::Application::read(std::make_unique<zel::package::FileInputStream>(fd));
  const double read_seconds = seconds_since(start);
  const double read_rss = peak_rss();
  if (!application) {
    std::fprintf(stderr, "read: %s\n", application.error().message().c_str());
    return 1;
  }
  double host_page_bytes = 0;
  for (const auto& page : application->host_exchange.pages) host_page_bytes += static_cast<double>(page.size);
  // What the emulated tiles keep of the load: every tile's frame payloads. It is device memory,
  // held in this process only because the device is emulated here.
  double device_image_bytes = 0;
  for (const auto& tile : application->tiles) {
    const std::size_t image = application->tile_image(tile.physical_tile)->size();
    device_image_bytes +=
        static_cast<double>(driver::frame_count(std::max(image, driver::kMinTileImage)) * driver::kFramePayload);
  }

  const auto configuration = file_bytes(dir / "device.cfg");
  start = Clock::now();
  auto device = zel::runtime::Runtime::open("emu:", std::as_bytes(std::span(configuration)));
  const double open_seconds = seconds_since(start);
  const double open_rss = peak_rss();
  if (!device) return std::fprintf(stderr, "open: %s\n", device.error().message().c_str()), 1;

  const auto bootloader = file_bytes(dir / "sdk/bin/zel/tile_bootloader_cc_zel21.elf");
  start = Clock::now();
  auto loaded = zel::runtime::Runtime::load(*device, *application, bootloader,
                                            application->host_exchange.startup_mark);
  const double load_seconds = seconds_since(start);
  const double load_rss = peak_rss();
  if (!loaded) return std::fprintf(stderr, "load: %s\n", loaded.error().message().c_str()), 1;

  start = Clock::now();
  auto session = zel::runtime::Runtime::host_session(*device, *application);
  if (!session) return std::fprintf(stderr, "session: %s\n", session.error().message().c_str()), 1;
  if (auto started = session->start(); !started) {
    return std::fprintf(stderr, "start: %s\n", started.error().message().c_str()), 1;
  }
  const double session_seconds = seconds_since(start);
  const double session_rss = peak_rss();
  session = std::unexpected(driver::DriverError::invalid("released"));  // the session goes before its device
  device = std::unexpected(driver::DriverError::invalid("released"));

  // 3. The floors. The framed batches are built ahead of time, then the application goes.
  std::vector<std::vector<std::uint8_t>> batches;
  const std::size_t tiles = application->tiles.size();
  for (std::size_t first = 0; first < tiles; first += driver::kTilesPerBatch) {
    std::vector<std::uint8_t> batch(driver::kDescriptorAreaSize);
    for (std::size_t i = 0; i < driver::kTilesPerBatch; ++i) {
      const std::uint32_t n = application->tiles[first + i].physical_tile;
      auto image = *application->tile_image(n);
      if (image.size() < driver::kMinTileImage) image.resize(driver::kMinTileImage);
      const auto framed = *driver::frame_tile(n, image);
      const std::uint32_t descriptor[2] = {static_cast<std::uint32_t>(batch.size()),
                                           static_cast<std::uint32_t>(framed.size() / driver::kFrameSize)};
      std::memcpy(batch.data() + 8 * i, descriptor, sizeof descriptor);
      batch.insert(batch.end(), framed.begin(), framed.end());
    }
    batches.push_back(std::move(batch));
  }
  application = std::unexpected(zel::package::PackageError::invalid("released"));
  // A device opened and configured as the benchmark's, whose tiles then wait for their images.
  auto floor_device = zel::runtime::Runtime::open("emu:", std::as_bytes(std::span(configuration)));
  if (!floor_device) return std::fprintf(stderr, "floor device: %s\n", floor_device.error().message().c_str()), 1;
  const auto boot = *driver::read_bootloader(bootloader);
  if (auto ready = floor_device->initialize_tile_memory(tiles, boot); !ready) {
    return std::fprintf(stderr, "floor device: %s\n", ready.error().message().c_str()), 1;
  }
  double copy_once = 0;
  {
    // The transport buffer is set up as the loader sets it up; only the filling differs.
    floor_device->store32(driver::reg::kHostBufferControl, 0x800);
    auto transport = *driver::HostBuffer::allocate(driver::kTransportBufferSize);
    driver::BufferAttachments attached(*floor_device);
    if (!attached.attach(0, transport.data(), transport.size())) return std::fprintf(stderr, "attach failed\n"), 1;
    driver::ExchangeBufferGuard guard(*floor_device);
    guard.restore_bank_a();
    start = Clock::now();
    for (const auto& batch : batches) {
      std::memcpy(transport.data(), batch.data(), batch.size());
      floor_device->store32(0x302c, 1);
      if (floor_device->load32(0x302c) != 0) return std::fprintf(stderr, "the device refused a batch\n"), 1;
    }
    copy_once = seconds_since(start);
  }

  const double transport = driver::kTransportBufferSize;
  const double memory_goal_base = package_bytes + transport + host_page_bytes;
  std::printf("workload %s: %zu tiles, package %.1f MiB, transport buffer %.1f MiB, host pages %.3f MiB\n",
              dir.c_str(), tiles, package_bytes / kMiB, transport / kMiB, host_page_bytes / kMiB);
  std::printf("benchmark run on emu: (whole run, child process)\n");
  row("wall time, start to PASS", bench.seconds, bench.peak_rss);
  std::printf("  of the peak, the emulated tiles' images (device memory)          %8.1f MiB\n",
              device_image_bytes / kMiB);
  std::printf("  the rest: host memory at that peak                               %8.1f MiB\n",
              (bench.peak_rss - device_image_bytes) / kMiB);
  std::printf("start-up phases (this process; peak RSS so far at each phase's end)\n");
  row("read and validate the package", read_seconds, read_rss);
  row("open and configure the device", open_seconds, open_rss);
  row("load the application", load_seconds, load_rss);
  row("create and start the session", session_seconds, session_rss);
  std::printf("floors\n");
  row("package read through a reused 1 MiB buffer", cat_read, 0);
  row("package read into one fresh buffer", fresh_read, 0);
  row("framed bytes copied once to the device", copy_once, 0);
  std::printf("goals (ratios in this run)\n");
  std::printf("  read and validation / fresh-buffer read      %6.2f  (goal <= 1.30)\n", read_seconds / fresh_read);
  std::printf("  load / framed bytes copied once              %6.2f  (goal <= 1.50)\n", load_seconds / copy_once);
  std::printf("  peak RSS / (package + transport + pages)     %6.2f  (goal <= 1.30)\n", bench.peak_rss / memory_goal_base);
  std::printf("  host memory at the peak / (package + ...)    %6.2f\n",
              (bench.peak_rss - device_image_bytes) / memory_goal_base);
  return 0;
}
