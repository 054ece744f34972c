// Options the tool refuses: a usage error on standard error, exit status 2, nothing written.

#include <gtest/gtest.h>

#include "workload_fixture.hpp"

namespace zel::tools::testing {
namespace {

// One refused invocation: the options to pass and the error line the tool must print for them.
struct UsageCase {
  std::vector<std::string> options;  // after the directory
  std::string error;                 // the line that explains the refusal
};

TEST(WorkloadToolUsage, RefusesBadOptionsAndWritesNothing) {
  // The tile cases probe each side of the rule. 96 lies in range but is not a multiple of 64. 0
  // falls below the floor, and 2112 is one step of 64 past 2048. Negative and suffixed values fail
  // conversion instead, so they get a conversion message, not the range message. For image sizes,
  // 637857 is one past 643 × 992 = 637856.
  const UsageCase cases[] = {
      {{"--tiles", "96"}, "--tiles must be a multiple of 64 from 64 to 2048, not 96"},
      {{"--tiles", "0"}, "--tiles must be a multiple of 64 from 64 to 2048, not 0"},
      {{"--tiles", "2112"}, "--tiles must be a multiple of 64 from 64 to 2048, not 2112"},
      {{"--tiles", "-64"}, "Could not convert: --tiles = -64"},
      {{"--tiles", "64x"}, "Could not convert: --tiles = 64x"},
      {{"--invocations", "0"}, "--invocations must be at least 1"},
      {{"--inputs", "0"}, "--inputs must be at least 1"},
      {{"--hidden", "0"}, "--hidden must be at least 1"},
      {{"--outputs", "0"}, "--outputs must be at least 1"},
      {{"--storage", "shared"}, "--storage: shared not in {prepared,streaming}"},
      {{"--inputs", "4096", "--hidden", "8192"},
       "a model of 4096 inputs, 8192 hidden units and 64 outputs needs 34116096 bytes of tile memory for its input, "
       "weights and output, but 64 tiles hold 23068672: use more --tiles or a smaller model"},
      {{"--inputs", "4294967295", "--hidden", "4294967295", "--outputs", "4294967295", "--tiles", "2048"},
       "a model of 4294967295 inputs, 4294967295 hidden units and 4294967295 outputs needs more than 2^64 bytes of "
       "tile memory for its input, weights and output, but 2048 tiles hold 738197504: use more --tiles or a smaller "
       "model"},
      {{"--inputs", "600000", "--hidden", "1", "--outputs", "1", "--tiles", "2048"},
       "a model of 600000 inputs, 1 hidden units and 1 outputs needs a device program of 301520 bytes, but the image "
       "of tile 0 holds at most 278512: use a smaller model"},
      {{"--tile-image-bytes", "637857"}, "--tile-image-bytes must be at most 637856 (643 frames of 992 bytes), not 637857"},
      {{"--tile-image-bytes", "255"},
       "--tile-image-bytes 255 does not hold the tiles' code: a model of 256 inputs, 64 hidden units and 64 outputs "
       "needs at least 576"},
      {{"--last-batch-image-bytes", "637857"},
       "--last-batch-image-bytes must be at most 637856 (643 frames of 992 bytes), not 637857"},
      {{"--last-batch-image-bytes", "255", "--tiles", "128"},
       "--last-batch-image-bytes 255 does not hold the code of the last batch's tiles: they need at least 256"},
      {{"--last-batch-image-bytes", "256"},
       "--last-batch-image-bytes 256 does not hold the code of the last batch's tiles: they need at least 576"},
      {{"--startup-mark", "0"}, "--startup-mark must be from 1 to 65535, not 0"},
      {{"--startup-mark", "65536"}, "--startup-mark must be from 1 to 65535, not 65536"},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"--tiles"}, "--tiles: 1 required UINT missing"},
  };
  // Every case builds a fresh command, so no option from one case carries into the next.
  for (const UsageCase& c : cases) {
    // Each failure inside the loop is tagged with the expected message, which shows which case
    // broke.
    SCOPED_TRACE(c.error);
    // A new scratch directory per case keeps the existence check at the end independent of what
    // earlier cases did.
    ScratchDirectory scratch;
    const auto dir = scratch.path() / "w";
    // The directory comes first and the options follow it, so the parser must accept options after
    // the positional argument.
    std::vector<std::string> args{dir.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolResult result = run_tool(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // Standard error is compared in full. It must hold the program-name prefix, the case's error,
    // and then exactly the two-line usage hint, with nothing else.
    EXPECT_EQ(result.err, "zel_make_workload: " + c.error +
                              "\nUsage: zel_make_workload [OPTIONS] DIRECTORY\nRun with --help for more information.\n");
    // The refusal must come before the output directory is created, so a rejected run leaves
    // nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

TEST(WorkloadToolUsage, NeedsADirectory) {
  // No arguments at all and a single empty string are both treated as a missing directory. Only
  // the mention of DIRECTORY is checked, not the exact wording.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    const ToolResult result = run_tool(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("DIRECTORY"), std::string::npos) << result.err;
  }
}

TEST(WorkloadToolUsage, HelpExplainsEveryOption) {
  const ToolResult result = run_tool({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // Each option name and the three output file names only need to appear somewhere in the help
  // text. Their order and wording are not checked.
  for (const char* option : {"DIRECTORY", "--tiles", "--invocations", "--storage", "--inputs", "--hidden", "--outputs",
                             "--seed", "--tile-image-bytes", "--last-batch-image-bytes", "--startup-mark", "application.pkg", "device.cfg", "output.bin"}) {
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
  }
}

// The release comes from the build; the revision is whatever the source tree was, but always
// something: a commit id, or "unknown" outside a git checkout.
TEST(WorkloadToolUsage, VersionNamesTheReleaseAndTheRevision) {
  const ToolResult result = run_tool({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // ZEL_RELEASE is joined to the literal at compile time, so the build must define it as a string
  // literal.
  const std::string prefix = "zel_make_workload " ZEL_RELEASE " (revision ";
  EXPECT_TRUE(result.out.starts_with(prefix)) << result.out;
  EXPECT_TRUE(result.out.ends_with(")\n")) << result.out;
  // Being longer than the prefix plus the closing ")\n" proves at least one revision character
  // sits between them.
  EXPECT_GT(result.out.size(), prefix.size() + 2) << result.out;
}

}  // namespace
}  // namespace zel::tools::testing
