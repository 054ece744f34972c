/*
 * Drives the bench binary against workloads that are each broken in one way, and checks that
 * preparation stops with status 1, an empty standard output and exactly the expected error text.
 * Each case starts from a fresh Workload built from the sample application and changes one file or
 * package field. It then runs the bench quietly and compares standard error and whether the device
 * lock file exists. Together the cases pin down the order of the checks: package reading and
 * validation, profiling outputs, the run call, the input size, the other data files, the lock, and
 * then the configuration image. When every check passes, the run still fails for lack of a device,
 * and testing::kNoDeviceReport stands for that successful preparation.
 */
#include <gtest/gtest.h>

#include <functional>

#include "bench_process.hpp"
#include "workload.hpp"
#include "zel/tools/sample_application.hpp"

namespace zel::bench {
namespace {

using testing::BenchOptions;
using testing::run_bench;
using testing::Workload;

// Without log lines, standard error holds the error report alone.
const BenchOptions kQuiet = testing::with_env({{"ZEL_LOG", "off"}});
const std::string kNoSuchFile = "Error: No such file or directory (os error 2)\n";
const std::string kIsADirectory = "Error: Is a directory (os error 21)\n";

package::Application with_output_named(std::string name) {
  auto application = tools::sample_application();
  // The first output is duplicated and only the copy is renamed, so the package keeps its original
  // outputs and gains one more with the given name.
  application.outputs.push_back(application.outputs[0]);
  application.outputs.back().name = std::move(name);
  return application;
}

struct FailureCase {
  const char* what;
  std::function<void(Workload&)> arrange;
  std::string report;  // all of standard error
  bool lock_created;
};

TEST(RunPreparation, EveryFailureIsReportedWithItsOwnTextAndStatus1) {
  const std::vector<FailureCase> kCases = {
      {"package missing", [](Workload& w) { std::filesystem::remove(w.package); }, kNoSuchFile, false},
      {"package path through a file", [](Workload& w) { w.package /= "inner"; },
       "Error: Not a directory (os error 20)\n", false},
      {"package is a directory: opened, but its read fails",
       [](Workload& w) {
         // A directory at the package's path opens but fails to read, so the report is the Cap'n
         // Proto one rather than kIsADirectory.
         std::filesystem::remove(w.package);
         std::filesystem::create_directory(w.package);
       },
       "Error: Cap'n Proto error: Is a directory\n\nCaused by:\n    Is a directory\n", false},
      {"package not a message", [](Workload& w) { Workload::write(w.package, {}); },
       "Error: Cap'n Proto error: Premature EOF\n\nCaused by:\n    Premature EOF\n", false},
      {"package with a broken segment table",
       [](Workload& w) { Workload::write(w.package, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}); },
       "Error: Cap'n Proto error: Message has too many segments.\n\nCaused by:\n"
       "    Message has too many segments.\n",
       false},
      {"package fails validation",
       [](Workload& w) {
         auto application = tools::sample_application();
         // Batch ends {0, 1} put a boundary at 0, which validation refuses, naming that boundary
         // value in the report.
         application.host_exchange.calls[0].input_batch_ends = {0, 1};
         w.write_package(application);
       },
       "Error: invalid package: host call run has invalid input batch boundary 0\n", false},
      {"profiling output, refused before the data directory is looked at",
       [](Workload& w) {
         w.write_package(with_output_named("profile.tile0"));
         // Deleting the whole data directory shows that the profile check comes first: had the
         // data been opened earlier, the report would have been kNoSuchFile.
         std::filesystem::remove_all(w.data);
       },
       "Error: use --no-profile so readback contains only model outputs\n", false},
      {"no call named run",
       [](Workload& w) {
         auto application = tools::sample_application();
         // Name matching is case-sensitive, so a call named "Run" does not count as the run call.
         application.host_exchange.calls[0].name = "Run";
         w.write_package(application);
       },
       "Error: package has no run call\n", false},
      {"input missing", [](Workload& w) { std::filesystem::remove(w.data / "input.bin"); }, kNoSuchFile,
       false},
      {"input one byte long, checked before the other files are read",
       [](Workload& w) {
         // Going by the case names, 0x101 and 0xFF bracket an expected input size of 0x100 bytes;
         // removing the weights and the reference output shows the size is checked before either
         // of them is opened.
         Workload::write(w.data / "input.bin", std::vector<std::uint8_t>(0x101));
         std::filesystem::remove(w.data / "weights.bin");
         std::filesystem::remove(w.data / "output.bin");
       },
       "Error: input size does not match package\n", false},
      {"input one byte short",
       [](Workload& w) { Workload::write(w.data / "input.bin", std::vector<std::uint8_t>(0xFF)); },
       "Error: input size does not match package\n", false},
      {"input is a directory",
       [](Workload& w) {
         std::filesystem::remove(w.data / "input.bin");
         std::filesystem::create_directory(w.data / "input.bin");
       },
       kIsADirectory, false},
      {"weights missing, though the package has no initialize call",
       [](Workload& w) { std::filesystem::remove(w.data / "weights.bin"); }, kNoSuchFile, false},
      {"reference output missing, before the lock is taken",
       [](Workload& w) { std::filesystem::remove(w.data / "output.bin"); }, kNoSuchFile, false},
      {"lock file in a missing directory", [](Workload& w) { w.lock = w.dir / "absent" / "device.lock"; },
       kNoSuchFile, false},
      {"lock file is a directory", [](Workload& w) { std::filesystem::create_directory(w.lock); },
       kIsADirectory, false},
      {"configuration image missing", [](Workload& w) { std::filesystem::remove(w.configuration); },
       kNoSuchFile, true},
      {"configuration image is a directory",
       [](Workload& w) {
         std::filesystem::remove(w.configuration);
         std::filesystem::create_directory(w.configuration);
       },
       kIsADirectory, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh workload per case keeps one case's damage from leaking into the next.
    Workload workload(tools::sample_application());
    c.arrange(workload);
    const auto run = run_bench(workload.args(), kQuiet);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.report);
    // Only the two configuration-image cases leave a lock file, so the lock is taken after every
    // data file is read and before the image is opened.
    EXPECT_EQ(std::filesystem::is_regular_file(workload.lock), c.lock_created);
  }
}

TEST(RunPreparation, OnlyOutputsStartingWithTheExactProfilePrefixAreRefused) {
  const std::pair<const char*, bool> kNames[] = {
      {"profile.", true}, {"profile.counters", true}, {"profile", false},
      {"Profile.counters", false}, {"profiles", false}, {"model.profile.x", false},
  };
  // Only names that begin with the exact, case-sensitive "profile." are refused; "profile",
  // "profiles", "Profile.counters" and a prefix in the middle get through to the no-device
  // failure.
  for (const auto& [name, refused] : kNames) {
    SCOPED_TRACE(name);
    Workload workload(with_output_named(name));
    const auto run = run_bench(workload.args(), kQuiet);
    EXPECT_EQ(run.status, 1);
    // A package that passes preparation ends in kNoDeviceReport, because no device is present.
    EXPECT_EQ(run.err, refused ? "Error: use --no-profile so readback contains only model outputs\n"
                               : testing::kNoDeviceReport);
  }
}

TEST(RunPreparation, RunCallWithoutInputsTakesOnlyAnEmptyInput) {
  auto application = tools::sample_application();
  // Inputs and batch ends are cleared together so the package stays valid; the run call then
  // expects a zero-byte input.
  application.host_exchange.calls[0].inputs.clear();
  application.host_exchange.calls[0].input_batch_ends.clear();
  // Size 0 gets past preparation to the no-device failure, while size 1 is refused as a mismatch.
  for (const auto& [size, report] : {std::pair<std::size_t, std::string>{0, testing::kNoDeviceReport},
                                     {1, "Error: input size does not match package\n"}}) {
    Workload workload(application);
    Workload::write(workload.data / "input.bin", std::vector<std::uint8_t>(size));
    const auto run = run_bench(workload.args(), kQuiet);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, report) << size;
  }
}

TEST(RunPreparation, FirstCallNamedRunDecidesTheInputSize) {
  auto application = tools::sample_application();
  auto second = application.host_exchange.calls[0];
  second.inputs[0].length = 0x10;
  // The appended copy is a second call named run whose first input is 0x10 long; because 0x10 is
  // refused below, only the first run call sets the size.
  application.host_exchange.calls.push_back(second);
  // The input size is the furthest slice end, wherever the slices lie.
  application.host_exchange.calls[0].inputs = {package::HostSlice{2, 0x200, 0x80, 0x100},
                                               package::HostSlice{2, 0, 0, 0x80}};
  // A single batch ending at 2 covers both slices of the first call.
  application.host_exchange.calls[0].input_batch_ends = {2};
  // The accepted 0x180 is the first slice's 0x80 plus 0x100, the furthest end, even though that
  // slice comes first in the list and the other slice starts at 0.
  for (const auto& [size, report] : {std::pair<std::size_t, std::string>{0x180, testing::kNoDeviceReport},
                                     {0x10, "Error: input size does not match package\n"}}) {
    Workload workload(application);
    Workload::write(workload.data / "input.bin", std::vector<std::uint8_t>(size));
    const auto run = run_bench(workload.args(), kQuiet);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, report) << size;
  }
}

}  // namespace
}  // namespace zel::bench
