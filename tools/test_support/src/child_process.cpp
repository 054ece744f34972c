/*
 * Starts and reaps child processes for tests, capturing their standard output and error in unnamed
 * temporary files. start and run_forked fork and redirect descriptors 1 and 2 onto those files in
 * the child, then give the parent a ChildProcess that owns the pid and both files. finished polls
 * and wait blocks; whichever first reaps the child caches its status and peak memory, so later
 * calls never wait again. wait reads both files from their start; the destructor reaps a child not
 * yet reaped and closes the files.
 */
#include "zel/test_support/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zel/log/log.hpp"

namespace zel::test_support {

// The child wrote through a duplicate of this file's descriptor, which shares its offset. The
// rewind moves that offset back to 0 so the parent reads everything the child wrote.
std::string read_all(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A final line without a line feed is still returned, while a trailing line feed adds no empty
    // line: "a\n\nb" gives "a", "", "b".
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

ChildProcess ChildProcess::start(const std::string& binary, const std::vector<std::string>& args,
                                 const ProcessOptions& options) {
  // Everything the child needs is built before the fork: after it, only exec-safe calls.
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_TRUE(out != nullptr && err != nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (options.umask) ::umask(*options.umask);
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      // Exit codes 126 (limit not set) and 127 (execve failed) let a test tell these failures
      // apart from the program's own status.
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
    ::dup2(::fileno(out), STDOUT_FILENO);
    ::dup2(::fileno(err), STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  return ChildProcess(pid, out, err);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, nullptr)),
      err_(std::exchange(other.err_, nullptr)),
      wait_status_(other.wait_status_),
      max_rss_kib_(other.max_rss_kib_) {}

ChildProcess::~ChildProcess() {
  // Reaping here keeps a child that was never waited for from staying a zombie; its status is
  // discarded.
  if (pid_ > 0 && !wait_status_) ::waitpid(pid_, nullptr, 0);
  if (out_) std::fclose(out_);
  if (err_) std::fclose(err_);
}

bool ChildProcess::finished() {
  if (wait_status_) return true;
  int status = 0;
  rusage usage{};
  if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
    wait_status_ = status;
    // ru_maxrss is given in kilobytes on Linux, hence the field's unit.
    max_rss_kib_ = usage.ru_maxrss;
  }
  return wait_status_.has_value();
}

ProcessResult ChildProcess::wait() {
  if (!wait_status_) {
    int status = 0;
    rusage usage{};
    EXPECT_EQ(::wait4(pid_, &status, 0, &usage), pid_);
    wait_status_ = status;
    max_rss_kib_ = usage.ru_maxrss;
  }
  ProcessResult result;
  result.max_rss_kib = max_rss_kib_;
  // A child ended by a signal reports -1.
  result.status = WIFEXITED(*wait_status_) ? WEXITSTATUS(*wait_status_) : -1;
  result.out = read_all(out_);
  result.err = read_all(err_);
  return result;
}

ProcessResult run_forked(const std::function<void()>& body) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_TRUE(out != nullptr && err != nullptr);
  // Nothing buffered before the fork is written twice.
  zel::log::flush();
  // Flushes every stdio stream of the test process, so the child does not inherit buffered text
  // and write it out again.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::fileno(out), STDOUT_FILENO);
    ::dup2(::fileno(err), STDERR_FILENO);
    body();
    zel::log::flush();  // _exit skips the destructors that would write it out
    std::fflush(nullptr);
    ::_exit(0);
  }
  EXPECT_GT(pid, 0);
  // The temporary ChildProcess is waited for, then destroyed, which closes both files.
  return ChildProcess(pid, out, err).wait();
}

}  // namespace zel::test_support
