/*
 * Tests the bench's command-line handling at three levels. parse_args is called directly through a
 * helper that adds a program path, extract_args is run against a loosened argument table, and
 * run_bench runs the whole program as a process, so its exit status, standard output and standard
 * error can be checked. Usage errors must exit with status 2, write nothing to standard output,
 * and put the parser's message and the usage text on standard error. Help exits with status 0 and
 * writes to standard output. Several cases also check that no file or directory named on the
 * command line comes into being.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "bench_process.hpp"
#include "zel/bench/args.hpp"

namespace zel::bench {
namespace {

using testing::run_bench;

// The program path goes first because parse_args treats its first element as the program name, not
// as an argument.
std::expected<Args, CommandLineExit> parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "/opt/zel/bin/zel_host_exchange_bench");
  return parse_args(argv);
}

TEST(Args, OptionalArgumentsTakeTheirDefaults) {
  // The expected value spells out the defaults: device /dev/zel0 and a poll interval of 100.
  const auto args = parse({"app.zelpkg", "device.zelcfg", "--data", "d", "--sdk", "s", "--device-lock", "l"});
  ASSERT_TRUE(args.has_value()) << args.error().err;
  EXPECT_EQ(*args, (Args{"app.zelpkg", "device.zelcfg", "d", "s", "/dev/zel0", "l", 100}));
}

TEST(Args, OptionsMayStandAnywhereAndTakeTheirValueAfterAnEqualsSign) {
  const auto args = parse({"--poll-us=0", "--device-lock", "l", "app.zelpkg", "--device", "emu:",
                           "--sdk=s", "device.zelcfg", "--data", "d"});
  ASSERT_TRUE(args.has_value()) << args.error().err;
  EXPECT_EQ(*args, (Args{"app.zelpkg", "device.zelcfg", "d", "s", "emu:", "l", 0}));
}

TEST(Args, PollIntervalCoversTheWholeUnsignedRange) {
  // The largest 64-bit value is accepted, and "007" is read as decimal 7 with its leading zeros.
  for (const auto& [text, value] : {std::pair{"18446744073709551615", UINT64_MAX}, {"007", 7}, {"1500000", 1500000}}) {
    const auto args = parse({"p", "c", "--data", "d", "--sdk", "s", "--device-lock", "l", "--poll-us", text});
    ASSERT_TRUE(args.has_value()) << text << ": " << args.error().err;
    EXPECT_EQ(args->poll_us, value) << text;
  }
}

TEST(Args, PathsKeepTheirBytes) {
  // Bytes that are not valid UTF-8 must reach the path unchanged; comparing native() shows no
  // conversion took place.
  const auto args = parse({"\xFF\xFE.zelpkg", "c", "--data", "d", "--sdk", "s", "--device-lock", "l"});
  ASSERT_TRUE(args.has_value()) << args.error().err;
  EXPECT_EQ(args->package.native(), "\xFF\xFE.zelpkg");
}

// Each argument the extraction finds absent stops it with its own message, formatted as a
// usage error. The parser never lets this happen, so the table is loosened to get there.
TEST(Args, ExtractionGuardNamesTheFirstAbsentArgument) {
  const std::vector<std::pair<std::string, std::string>> kCases = {
      {"PACKAGE", "package"},   {"CONFIGURATION", "configuration"}, {"--data", "data"},
      {"--sdk", "sdk"},         {"--device", "device"},             {"--poll-us", "poll_us"},
      {"--device-lock", "device_lock"},
  };
  const char* const kFull[] = {"bench", "--data", "d", "--sdk", "s", "--device", "x",
                               "--poll-us", "1", "--device-lock", "l"};
  for (const auto& [name, id] : kCases) {
    SCOPED_TRACE(id);
    auto table = build_argument_table("bench");
    // Every option is made optional with an empty default, so the parser accepts the omission and
    // extract_args's own check is the one that reports it.
    for (CLI::Option* option : table->get_options()) option->required(false)->default_str("");
    std::vector<const char*> argv;
    for (std::size_t i = 0; i < std::size(kFull); ++i) {
      if (kFull[i] == name) {
        // The option and its value are both skipped, for example "--sdk" and "s".
        ++i;  // drops the option with its value
        continue;
      }
      argv.push_back(kFull[i]);
    }
    if (name != "PACKAGE") argv.push_back("p");
    // When PACKAGE is left out, "c" is left out too, because a lone positional would otherwise be
    // taken as the package.
    if (name != "CONFIGURATION" && name != "PACKAGE") argv.push_back("c");
    table->parse(static_cast<int>(argv.size()), argv.data());

    const auto args = extract_args(*table);
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, 2);
    EXPECT_EQ(args.error().out, "");
    EXPECT_TRUE(args.error().err.starts_with(
        "error: the following required argument was not provided: " + id + "\n\nUsage: bench "))
        << args.error().err;
  }
}

TEST(Args, HelpGoesToStandardOutputAndReadsNoFile) {
  // This directory is expected not to exist beforehand; afterwards it must still be absent, which
  // shows help returns before any path is read or the lock is created.
  const auto dir = std::filesystem::temp_directory_path() / "zel_bench_help_absent";
  const auto lock = dir / "device.lock";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"--help"},
        {(dir / "app").string(), (dir / "cfg").string(), "--data", dir.string(), "--sdk", dir.string(),
         "--device-lock", lock.string(), "-h"}}) {
    const auto run = run_bench(argv);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with("Usage: zel_host_exchange_bench --data DATA --sdk SDK "
                                    "--device-lock DEVICE_LOCK [OPTIONS] PACKAGE CONFIGURATION\n"))
        << run.out;
    // The help text must show the defaults and mark the required arguments.
    for (const char* shown : {"--device DEVICE=/dev/zel0", "--poll-us POLL_US=100", "PACKAGE REQUIRED",
                              "--device-lock DEVICE_LOCK REQUIRED"}) {
      EXPECT_NE(run.out.find(shown), std::string::npos) << shown;
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

TEST(Args, CommandLinesThatDoNotMatchTheTableAreUsageErrors) {
  const std::vector<std::string> kBase = {"p", "c", "--data", "d", "--sdk", "s", "--device-lock"};
  // If the lock path stays absent, each usage error stopped the run before the device lock was
  // taken.
  const auto lock = std::filesystem::temp_directory_path() / "zel_bench_usage_lock_absent";
  struct UsageCase {
    std::vector<std::string> tail;  // appended to kBase
    const char* message;            // the parser's message, after "error: "
  };
  const std::string l = lock.string();
  // A sign, hex, a fraction, a leading space and one past the 64-bit maximum are each refused for
  // --poll-us, and an empty value after "=" counts as missing.
  const UsageCase kCases[] = {
      {{l, "--poll-us", "-1"}, "--poll-us: invalid value '-1'"},
      {{l, "--poll-us", "1.5"}, "--poll-us: invalid value '1.5'"},
      {{l, "--poll-us", "18446744073709551616"}, "--poll-us: invalid value '18446744073709551616'"},
      {{l, "--poll-us", "0x10"}, "--poll-us: invalid value '0x10'"},
      {{l, "--poll-us", "+5"}, "--poll-us: invalid value '+5'"},
      {{l, "--poll-us", " 5"}, "--poll-us: invalid value ' 5'"},
      {{l, "--poll-us="}, "--poll-us: 1 required POLL_US missing"},
      {{l, "--poll-us"}, "--poll-us: 1 required POLL_US missing"},
      {{l, "--device", "\xFF"}, "--device: invalid value: not valid UTF-8 text"},
      {{}, "--device-lock: 1 required DEVICE_LOCK missing"},
      {{l, "third"}, "The following argument was not expected: third"},
      {{l, "--devices", "x"}, "The following arguments were not expected: x --devices"},
      {{l, "-d", "x"}, "The following arguments were not expected: x -d"},
      {{l, "--data", "again"}, "--data: At Most 1 required but received 2"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> argv = kBase;
    argv.insert(argv.end(), c.tail.begin(), c.tail.end());
    SCOPED_TRACE(c.message);
    const auto run = run_bench(argv);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(std::string("error: ") + c.message)) << run.err;
    EXPECT_NE(run.err.find("\n\nUsage: zel_host_exchange_bench "), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(lock));
  }

  // Missing required arguments, each named by the parser.
  const std::pair<std::vector<std::string>, const char*> kMissing[] = {
      {{"p", "c", "--data", "d", "--sdk", "s"}, "error: --device-lock is required"},
      {{"p", "--data", "d", "--sdk", "s", "--device-lock", l}, "error: CONFIGURATION is required"},
      {{}, "error: PACKAGE is required"},
  };
  for (const auto& [argv, message] : kMissing) {
    const auto run = run_bench(argv);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(message)) << run.err;
  }
}

}  // namespace
}  // namespace zel::bench
