/*
 * Runs a program as a child process for tests. start_program forks, applies an optional umask,
 * points the child's standard output and error at two anonymous temporary files, and execs the
 * binary with only the given environment. finished polls without blocking and wait blocks if
 * needed; both store the wait status, so the child is reaped once. wait then reads both files back
 * from their start, and the destructor reaps a child nobody waited for and closes the files.
 */
#include "bench_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace zel::bench::testing {
namespace {
// The child wrote through a shared file offset, which now sits at the end, so reading starts by
// rewinding.
std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}
}  // namespace

BenchProcess BenchProcess::start(const std::vector<std::string>& args, const BenchOptions& options) {
  return start_program(ZEL_BENCH_BINARY, args, options);
}

BenchProcess BenchProcess::start_program(const std::string& binary, const std::vector<std::string>& args,
                                         const BenchOptions& options) {
  // Everything the child needs is built before the fork: after it, only exec-safe calls.
  std::vector<std::string> env_strings;
  // execve receives only these entries, so the child inherits none of the test's own environment.
  for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Output goes to files rather than pipes, so a child that writes much never waits for us.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_TRUE(out != nullptr && err != nullptr);
  const pid_t pid = ::fork();
  // If execve returns, the child leaves with status 127 through _exit, which skips the parent's
  // atexit handlers and stdio flushes.
  if (pid == 0) {
    if (options.umask) ::umask(*options.umask);
    ::dup2(::fileno(out), STDOUT_FILENO);
    ::dup2(::fileno(err), STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  return BenchProcess(pid, out, err);
}

// The source is left with pid -1 and null files, so its destructor neither waits nor closes
// anything.
BenchProcess::BenchProcess(BenchProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, nullptr)),
      err_(std::exchange(other.err_, nullptr)),
      wait_status_(other.wait_status_) {}

BenchProcess::~BenchProcess() {
  if (pid_ > 0 && !wait_status_) ::waitpid(pid_, nullptr, 0);
  if (out_) std::fclose(out_);
  if (err_) std::fclose(err_);
}

bool BenchProcess::finished() {
  if (wait_status_) return true;
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child still runs; only a return of the pid means a
  // status was collected.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) wait_status_ = status;
  return wait_status_.has_value();
}

BenchResult BenchProcess::wait() {
  if (!wait_status_) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    wait_status_ = status;
  }
  BenchResult result;
  // A child ended by a signal reports -1.
  result.status = WIFEXITED(*wait_status_) ? WEXITSTATUS(*wait_status_) : -1;
  result.out = read_all(out_);
  result.err = read_all(err_);
  return result;
}

}  // namespace zel::bench::testing
