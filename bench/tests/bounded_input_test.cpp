// Runs on inputs that claim or hold far more than they are: packages whose lists or segment
// table promise more than they carry, and data files that are huge or never end. Each run must
// end with its usual verdict and bounded memory, measured from the child's peak resident size.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>

#include "bench_process.hpp"
#include "model_workload.hpp"
#include "zel/tools/package_writer.hpp"
#include "zel/tools/sample_application.hpp"

namespace zel::bench {
namespace {

using testing::BenchOptions;
using testing::Model;
using testing::ModelOptions;
using testing::ModelWorkload;
using testing::run_bench;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr std::uint64_t kMiB = 1 << 20;
// The peak resident memory every run below stays under. Each input claims gigabytes; a small
// run needs a few tens of MiB (more under AddressSanitizer).
constexpr long kPeakBoundKib = 256 * 1024;

// Quiet runs under a 1 GiB address-space limit, so that a run that tried to allocate what its
// input claims would see the allocation fail. AddressSanitizer's shadow memory cannot live
// under such a limit: there only the peak resident memory tells.
BenchOptions limited() {
  BenchOptions options = testing::with_env({{"ZEL_LOG", "off"}});
  if (!kAddressSanitizer) options.address_space_limit = 1024 * kMiB;
  return options;
}

// A package of a few hundred bytes whose tiles are 2^29 - 1 structures of no size.
TEST(BoundedInput, PackagesWhoseListsClaimMoreThanTheyHoldAreRefused) {
  testing::Workload workload(tools::sample_application());
  tools::PackageWriter writer(tools::sample_application());
  tools::pointer_field(writer.root(), 2).initAsListOfAnyStruct(0, 0, (1u << 29) - 1);
  const auto bytes = writer.bytes();
  ASSERT_TRUE(tools::write_bytes(workload.package, bytes).has_value());
  const auto run = run_bench(workload.args(), limited());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::string limit = "Exceeded message traversal limit.  See capnp::ReaderOptions.";
  EXPECT_EQ(run.err, "Error: Cap'n Proto error: " + limit + "\n\nCaused by:\n    " + limit + "\n");
  EXPECT_LT(run.max_rss_kib, kPeakBoundKib);
}

// A package read from a pipe announces a segment of 2^32 - 1 words (32 GiB), then sends 32 MiB
// and ends. Memory follows the bytes that arrive, not the announcement.
TEST(BoundedInput, PackagesFromAPipeGrowOnlyWithTheBytesThatArrive) {
  testing::Workload workload(tools::sample_application());
  std::filesystem::remove(workload.package);
  ASSERT_EQ(::mkfifo(workload.package.c_str(), 0600), 0);
  auto bench = testing::start_bench(workload.args(), limited());

  // The run may stop reading before the writer is done; its end must not end the test.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  const int fifo = ::open(workload.package.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  std::vector<std::byte> chunk(kMiB);
  const std::uint8_t table[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(chunk.data(), table, sizeof table);
  for (int i = 0; i < 32; ++i) {
    if (::write(fifo, chunk.data(), chunk.size()) < 0) break;
    std::ranges::fill(chunk, std::byte{0});
  }
  ::close(fifo);
  std::signal(SIGPIPE, previous);

  const auto run = bench.wait();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Cap'n Proto error: Premature EOF\n\nCaused by:\n    Premature EOF\n");
  EXPECT_LT(run.max_rss_kib, kPeakBoundKib);
}

// Data files and configuration images that are far larger than they can matter, or never end,
// give the run's usual verdict at its usual step.
TEST(BoundedInput, HugeOrEndlessFilesAreReadOnlyAsFarAsTheyMatter) {
  const ModelOptions with_weights{true, 2};
  const ModelOptions without_weights{false, 2};
  // The file a case replaces: a data file's name, or the configuration image.
  const auto path_of = [](const ModelWorkload& w, std::string_view name) {
    return name == "configuration" ? w.configuration : w.data / name;
  };
  const auto endless = [&](std::string_view name) {
    return [=](ModelWorkload& w) {
      std::filesystem::remove(path_of(w, name));
      std::filesystem::create_symlink("/dev/zero", path_of(w, name));
    };
  };
  // A sparse file of 3 GiB: it takes no disk, and costs its size only to whoever reads it.
  const auto huge = [&](std::string_view name, std::vector<std::uint8_t> start) {
    return [=](ModelWorkload& w) {
      ModelWorkload::write(path_of(w, name), start);
      std::filesystem::resize_file(path_of(w, name), 3 * 1024 * kMiB);
    };
  };
  const std::vector<std::uint8_t> header_of_no_records = {'Z', 'E', 'L', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    ModelOptions options;
    std::function<void(ModelWorkload&)> arrange;
    int status;
    std::string report;
  };
  const std::string input_size = "Error: input size does not match package\n";
  const std::string weight_size = "Error: weight size does not match package\n";
  const std::string mismatch = "Error: inference 0 output differs from saved reference run\n";
  const Case cases[] = {
      {"endless input", with_weights, endless("input.bin"), 1, input_size},
      {"huge input", with_weights, huge("input.bin", {}), 1, input_size},
      {"endless weights", with_weights, endless("weights.bin"), 1, weight_size},
      {"huge weights", with_weights, huge("weights.bin", {}), 1, weight_size},
      {"endless weights that nothing uses", without_weights, endless("weights.bin"), 0, ""},
      {"endless reference output", with_weights, endless("output.bin"), 1, mismatch},
      {"huge reference output", with_weights, huge("output.bin", {}), 1, mismatch},
      {"endless configuration image", with_weights, endless("configuration"), 1,
       "Error: invalid device data: bad configuration image\n"},
      {"huge configuration image of no records", with_weights, huge("configuration", header_of_no_records), 1,
       "Error: invalid device data: bad configuration image size\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelWorkload workload(testing::model(c.options));
    c.arrange(workload);
    const auto run = run_bench(workload.args(), limited());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.report);
    if (c.status != 0) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_LT(run.max_rss_kib, kPeakBoundKib);
  }
}

}  // namespace
}  // namespace zel::bench
