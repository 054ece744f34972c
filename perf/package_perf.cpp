// Reading, validating and rebuilding the tile images of packages, each beside a plain copy of
// the same bytes so that results read as ratios within one run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>

#include "zel/package/application.hpp"
#include "zel/tools/package_writer.hpp"

namespace {

using zel::package::Application;

// A stream over bytes owned elsewhere, so that iterations do not copy the package first.
class ViewStream final : public zel::package::InputStream {
 public:
  explicit ViewStream(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::string> read(std::span<std::byte> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }
  std::optional<std::uint64_t> remaining() const override { return bytes_.size(); }

 private:
  std::span<const std::byte> bytes_;
};

constexpr std::uint32_t kTiles = 2048;
constexpr std::size_t kSegmentBytes = 16 * 1024;

// 2048 tiles of two segments each (code and a zero-initialized tail), plus one binding per tile.
Application large_application() {
  Application application;
  std::vector<std::uint8_t> code(kSegmentBytes);
  std::iota(code.begin(), code.end(), 0);
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    application.tiles.push_back({tile, 0, 0, 0,
                                 {{0x4C010, static_cast<std::uint32_t>(kSegmentBytes), 0, code},
                                  {0x60000, 0x8000, 0, std::vector<std::uint8_t>(64, 1)}}});
    application.inputs.push_back({"input" + std::to_string(tile), "", {}, {{tile, 0x70000, tile * 64ull, 64}}});
  }
  return application;
}

const std::vector<std::byte>& package_bytes() {
  static const std::vector<std::byte> bytes = zel::tools::PackageWriter(large_application()).bytes();
  return bytes;
}

void BM_PlainCopyOfPackageBytes(benchmark::State& state) {
  const auto& bytes = package_bytes();
  for (auto _ : state) {
    std::vector<std::byte> copy(bytes.size());
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PlainCopyOfPackageBytes)->Unit(benchmark::kMillisecond);

void BM_ReadAndValidate2048Tiles(benchmark::State& state) {
  const auto& bytes = package_bytes();
  for (auto _ : state) {
    auto application = Application::read(std::make_unique<ViewStream>(bytes));
    if (!application) state.SkipWithError(application.error().message().c_str());
    benchmark::DoNotOptimize(application);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadAndValidate2048Tiles)->Unit(benchmark::kMillisecond);

void BM_Validate2048Tiles(benchmark::State& state) {
  const Application application = large_application();
  for (auto _ : state) {
    auto valid = application.validate();
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_Validate2048Tiles)->Unit(benchmark::kMillisecond);

void BM_EveryTileImageOf2048Tiles(benchmark::State& state) {
  const Application application = large_application();
  std::size_t image_bytes = 0;
  for (auto _ : state) {
    image_bytes = 0;
    for (const auto& tile : application.tiles) {
      auto image = application.tile_image(tile.physical_tile);
      image_bytes += image->size();
      benchmark::DoNotOptimize(image);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image_bytes));
}
BENCHMARK(BM_EveryTileImageOf2048Tiles)->Unit(benchmark::kMillisecond);

// The same number of bytes as every tile image, zero-filled and copied as plainly as possible.
void BM_PlainZeroFillAndCopyOfImageBytes(benchmark::State& state) {
  const Application application = large_application();
  for (auto _ : state) {
    for (const auto& tile : application.tiles) {
      std::vector<std::uint8_t> image(0x60000 + 0x8000 - 0x4C010);
      for (const auto& segment : tile.segments) {
        std::memcpy(image.data() + (segment.address - 0x4C010), segment.data.data(), segment.data.size());
      }
      benchmark::DoNotOptimize(image.data());
    }
  }
}
BENCHMARK(BM_PlainZeroFillAndCopyOfImageBytes)->Unit(benchmark::kMillisecond);

// A 500 MiB package file (its bulk in carried words), read through the package reader and as
// plain bytes with read(2), as `cat` would. Written once to the temporary directory.
const std::filesystem::path& large_package_file() {
  static const std::filesystem::path path = [] {
    auto path = std::filesystem::temp_directory_path() / "zel_perf_500MiB.pkg";
    Application application = large_application();
    application.weights.push_back({"bulk", "", std::vector<std::uint32_t>((500u << 20) / 4), {}});
    if (auto written = zel::tools::PackageWriter(application).write_file(path); !written) std::abort();
    return path;
  }();
  return path;
}

void BM_ReadLargePackageFile(benchmark::State& state) {
  const auto& path = large_package_file();
  for (auto _ : state) {
    auto application = Application::read(std::make_unique<zel::package::FileInputStream>(::open(path.c_str(), O_RDONLY)));
    if (!application) state.SkipWithError(application.error().message().c_str());
    benchmark::DoNotOptimize(application);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_ReadLargePackageFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadLargeFileAsPlainBytes(benchmark::State& state) {
  const auto& path = large_package_file();
  std::vector<char> buffer(128 << 10);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_ReadLargeFileAsPlainBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same file read whole into one freshly allocated buffer: the least any reader that keeps
// the message in memory pays.
void BM_ReadLargeFileIntoOneBuffer(benchmark::State& state) {
  const auto& path = large_package_file();
  const auto size = std::filesystem::file_size(path);
  for (auto _ : state) {
    std::unique_ptr<char[]> buffer(new char[size]);
    const int fd = ::open(path.c_str(), O_RDONLY);
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::read(fd, buffer.get() + done, size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ReadLargeFileIntoOneBuffer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
