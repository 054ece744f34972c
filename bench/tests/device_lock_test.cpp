#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "bench_process.hpp"
#include "workload.hpp"
#include "zel/tools/sample_application.hpp"

namespace zel::bench {
namespace {

using testing::BenchOptions;
using testing::BenchProcess;
using testing::run_bench;
using testing::Workload;

// Without log lines, standard error holds the error report alone.
const BenchOptions kQuiet = testing::with_env({{"ZEL_LOG", "off"}});

mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(DeviceLock, MissingLockFileIsCreatedEmptyWithPermissionsUnderTheUmask) {
  for (const auto& [umask, mode] : {std::pair<mode_t, mode_t>{0, 0666}, {027, 0640}}) {
    Workload workload(tools::sample_application());
    BenchOptions options = kQuiet;
    options.umask = umask;
    const auto run = run_bench(workload.args(), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, testing::kNoDeviceReport);
    ASSERT_TRUE(std::filesystem::exists(workload.lock));
    EXPECT_EQ(std::filesystem::file_size(workload.lock), 0u);
    EXPECT_EQ(mode_of(workload.lock), mode) << std::oct << umask;
  }
}

TEST(DeviceLock, ExistingLockFileIsLeftAsItIs) {
  Workload workload(tools::sample_application());
  const std::vector<std::uint8_t> content = {'h', 'e', 'l', 'd', '\n'};
  Workload::write(workload.lock, content);
  std::filesystem::permissions(workload.lock, std::filesystem::perms(0600));
  const auto run = run_bench(workload.args(), kQuiet);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, testing::kNoDeviceReport);
  EXPECT_EQ(Workload::read(workload.lock), content);
  EXPECT_EQ(mode_of(workload.lock), 0600u);
}

// Whether the kernel lists `pid` as waiting for a flock on the file with inode `inode`.
bool waits_for_flock(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  // Appended piece by piece: g++ 12 at -O3 misjudges the operator+ chain as overlapping copies.
  std::string who = " ";
  who += std::to_string(pid);
  who += ' ';
  std::string what = ":";
  what += std::to_string(inode);
  what += ' ';
  while (std::getline(locks, line)) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(who) != std::string::npos &&
        line.find(what) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The test holds the lock as another run would. The benchmark must block in the lock, before it
// reads the configuration image, and go on once the lock is released.
TEST(DeviceLock, SecondRunWaitsForTheLockThenProceeds) {
  Workload workload(tools::sample_application());
  std::filesystem::remove(workload.configuration);  // only written while the benchmark waits
  const int held = ::open(workload.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  struct stat status {};
  ASSERT_EQ(::fstat(held, &status), 0);

  BenchProcess bench = testing::start_bench(workload.args(), kQuiet);
  // The kernel shows the waiter in its lock table; poll for that state, not for a time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waits_for_flock(bench.pid(), status.st_ino) && !bench.finished() &&
         std::chrono::steady_clock::now() < deadline) {
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ASSERT_TRUE(waits_for_flock(bench.pid(), status.st_ino)) << "the benchmark did not wait for the lock";
  EXPECT_FALSE(bench.finished());

  Workload::write(workload.configuration, {'Z', 'E', 'L', 'C', 'F', 'G', '1', 0});
  ::close(held);
  const auto run = bench.wait();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, testing::kNoDeviceReport);
}

}  // namespace
}  // namespace zel::bench
