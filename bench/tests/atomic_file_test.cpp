/*
 * Tests AtomicFile, which writes a file by way of a temporary file beside the target path. create
 * makes the temporary and leaves the path as it was, commit puts the whole content at the path and
 * removes the temporary, and an object dropped without a commit leaves no file behind. A failed
 * creation reports the purpose and the path with one OS cause, and the new file's mode follows the
 * umask. The fixture gives each test its own empty directory, and entries() counts what lies in it
 * to show what a step left behind.
 */
#include "zel/bench/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace zel::bench {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test name, so separate test processes and separate
    // tests do not share a directory.
    dir = fs::temp_directory_path() / ("zel_atomic_file_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same name before the directory is made
    // afresh.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Counts only the top level of the directory, which is where the temporary file appears.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})); }

  fs::path dir;
};

TEST_F(AtomicFileTest, TheContentAppearsWholeOnlyAtCommit) {
  const fs::path path = dir / "result.json";
  { std::ofstream(path) << "old"; }
  auto file = AtomicFile::create(path, "result file");
  ASSERT_TRUE(file) << file.error().report();
  EXPECT_EQ(entries(), 2u) << "the temporary file lies beside the path";
  EXPECT_EQ(read(path), "old") << "the path keeps its old content until the commit";
  ASSERT_TRUE(file->commit("new content\n"));
  EXPECT_EQ(read(path), "new content\n");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, AFileNeverCommittedLeavesNothing) {
  { auto file = AtomicFile::create(dir / "result.json", "result file"); ASSERT_TRUE(file); }
  EXPECT_EQ(entries(), 0u);
}

TEST_F(AtomicFileTest, APathThatCannotBeWrittenFailsAtCreation) {
  { std::ofstream(dir / "plain") << "x"; }
  struct Case {
    fs::path path;
    std::string cause;
  };
  std::vector<Case> cases = {
      {dir / "missing" / "result.json", "No such file or directory (os error 2)"},
      {dir, "Is a directory (os error 21)"},
      {dir / "plain" / "result.json", "Not a directory (os error 20)"},
  };
  // sysfs refuses new files even to root: a read-only place that a root test can reach.
  if (fs::is_directory("/sys/kernel")) cases.push_back({"/sys/kernel/result.json", "Permission denied (os error 13)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto file = AtomicFile::create(c.path, "result file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), "cannot write result file " + c.path.string());
    EXPECT_EQ(file.error().causes(), std::vector<std::string>{c.cause});
  }
  // Only the plain file remains, so none of the failed creations left a temporary behind.
  EXPECT_EQ(entries(), 1u);
}

// The temporary file is created as any new file is: 0666 less the umask.
TEST_F(AtomicFileTest, TheFileGetsTheUsualPermissions) {
  // With umask 022, mode 0666 becomes 0644, the owner read-write and others read-only mode checked
  // below. The umask belongs to the whole process, so it is restored at once.
  const mode_t previous = ::umask(022);
  auto file = AtomicFile::create(dir / "result.json", "result file");
  ::umask(previous);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->commit("{}"));
  EXPECT_EQ(fs::status(dir / "result.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace
}  // namespace zel::bench
