// The benchmark on workloads written by zel_make_workload, whose reference output the host
// computes on its own, on the emulated accelerator.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "bench_process.hpp"
#include "workload.hpp"
#include "zel/package/application.hpp"
#include "zel/package/input_stream.hpp"

namespace zel::bench {
namespace {

using testing::BenchProcess;
using testing::BenchResult;

// With ZEL_LOG off, standard error holds no log lines, so a passing run's err can be compared with
// the empty string.
const testing::BenchOptions kQuiet = testing::with_env({{"ZEL_LOG", "off"}});

// A scratch directory that zel_make_workload fills.
class SampleWorkload {
 public:
  explicit SampleWorkload(const std::vector<std::string>& options) {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer, which
    // std::string::data() provides.
    std::string templ = (std::filesystem::temp_directory_path() / "zel_sample_workload.XXXXXX").string();
    // A failed mkdtemp is recorded as a test failure, but construction still goes on.
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    std::vector<std::string> args = options;
    args.push_back(dir.string());
    // The directory is the tool's last argument; the tool's status and output are kept in tool,
    // which each test checks before running the bench.
    tool = BenchProcess::start(ZEL_MAKE_WORKLOAD_BINARY, args, kQuiet).wait();
  }
  ~SampleWorkload() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(dir, ignored);
  }

  std::vector<std::string> bench_args(const std::string& device, std::vector<std::string> more = {}) const {
    // Every path sits in the tool's layout inside dir, including the device lock, so no two
    // workloads share a lock.
    std::vector<std::string> args{(dir / "application.pkg").string(), (dir / "device.cfg").string(),
                                  "--data", (dir / "data").string(), "--sdk", (dir / "sdk").string(),
                                  "--device", device, "--device-lock", (dir / "device.lock").string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  package::Application application() const {
    const int fd = ::open((dir / "application.pkg").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // The count below comes from the package the tool actually wrote, so it follows that package's
    // phase counts.
    auto read = package::Application::read(std::make_unique<package::FileInputStream>(fd));
    EXPECT_TRUE(read.has_value());
    // If the open or the read fails, the test has already failed, and an empty Application reduces
    // the count below to 1.
    return read.value_or(package::Application{});
  }

  // Handshakes the device answers before inference `index`: the session's start, the
  // initialize call's phases (it ends without a closing handshake), then each inference's
  // phases and, for outputs and an odd phase count, its closing handshake.
  std::uint64_t handshakes_before_inference(std::uint32_t index) const {
    const auto app = application();
    // The initial 1 is the session's opening handshake.
    std::uint64_t count = 1;
    for (const auto& call : app.host_exchange.calls) {
      if (call.name == "initialize") count += call.phases;
      if (call.name == "run") {
        // Each run inference adds its phases, plus one closing handshake when it has outputs and
        // an odd phase count; for example, an initialize call of 2 phases and a run call of 3
        // phases with outputs give 1 + 2 + 2 * 4 = 11 before inference 2.
        count += std::uint64_t{index} * (call.phases + (!call.outputs.empty() && call.phases % 2 == 1 ? 1 : 0));
      }
    }
    return count;
  }

  std::filesystem::path dir;
  BenchResult tool;
};

// Counts newline characters, so a final line without one is not counted.
std::size_t lines_in(const std::string& text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); }

TEST(SampleWorkload, RunsToItsEndOnBothStoragesAndPollingIntervals) {
  struct Case {
    std::vector<std::string> tool_options;
    std::vector<std::string> bench_options;
    std::size_t inferences;
  };
  const Case cases[] = {
      {{}, {}, 10},
      {{"--invocations", "3", "--storage", "streaming"}, {"--poll-us", "0"}, 3},
      {{"--invocations", "2", "--tiles", "128", "--inputs", "40", "--hidden", "9", "--outputs", "3"},
       {"--poll-us", "1500000"}, 2},
  };
  for (const Case& c : cases) {
    SampleWorkload workload(c.tool_options);
    ASSERT_EQ(workload.tool.status, 0) << workload.tool.err;
    EXPECT_NE(workload.tool.out.find("--device emu:"), std::string::npos) << workload.tool.out;
    const BenchResult run = testing::run_bench(workload.bench_args("emu:clock=virtual", c.bench_options), kQuiet);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // One line per inference, plus two more: the summary and the closing hostExchangeReplay line.
    EXPECT_EQ(lines_in(run.out), c.inferences + 2) << run.out;
    EXPECT_TRUE(run.out.ends_with("\nhostExchangeReplay=PASS\n")) << run.out;
    // The summary may start the output or follow a newline, and it must name exactly the expected
    // inference count.
    const std::regex summary("(^|\n)inferences=" + std::to_string(c.inferences) + " inputBytes=\\d+ outputBytes=\\d+ ");
    EXPECT_TRUE(std::regex_search(run.out, summary)) << run.out;
  }
}

TEST(SampleWorkload, DeviceFaultsInTheThirdInferenceEndTheRun) {
  for (const std::string storage : {"prepared", "streaming"}) {
    SCOPED_TRACE(storage);
    SampleWorkload workload({"--invocations", "5", "--storage", storage});
    ASSERT_EQ(workload.tool.status, 0) << workload.tool.err;
    // The initialize call is the session's call 0, so inference 2 is call 3.
    BenchResult run = testing::run_bench(workload.bench_args("emu:clock=virtual,corrupt-output=3"), kQuiet);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: inference 2 output differs from saved reference run\n");

    // The stall goes on the answer one past those counted before inference 2, and the expected
    // error names phase 1 of the run call.
    const auto answers = workload.handshakes_before_inference(2) + 1;
    run = testing::run_bench(workload.bench_args("emu:clock=virtual,stall=3030@" + std::to_string(answers)), kQuiet);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(std::regex_match(run.err, std::regex("Error: device timeout: host call run phase 1/\\d+: device timeout: "
                                                     "HSP register 0x3030: expected 0, observed 1\n")))
        << run.err;
  }
}

}  // namespace
}  // namespace zel::bench
