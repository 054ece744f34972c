#pragma once

// Running built programs, or a piece of the test itself, in a child process whose standard
// output and error are captured: for tests of what a process prints and how it ends.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zel::test_support {

struct ProcessResult {
  int status = -1;  // the exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // the child's peak resident memory, from the kernel's accounting
};

struct ProcessOptions {
  // The child's whole environment; nothing of the test process's is passed on.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<mode_t> umask;
  // A limit on the child's address space (RLIMIT_AS), in bytes: allocations beyond it fail.
  // (A child built with AddressSanitizer cannot start under one: its shadow memory is huge.)
  std::optional<rlim_t> address_space_limit;
};

// Options with just this environment.
inline ProcessOptions with_env(std::vector<std::pair<std::string, std::string>> env) {
  ProcessOptions options;
  options.env = std::move(env);
  return options;
}

// Runs `body` in a forked copy of the test process with its standard output and error captured;
// the child exits with status 0 once `body` returns.
ProcessResult run_forked(const std::function<void()>& body);

// A started child process. Output goes to temporary files rather than pipes, so a child that
// writes much never waits for the test.
class ChildProcess {
 public:
  // Starts `binary` with these arguments after the program name; fails the test if it cannot.
  static ChildProcess start(const std::string& binary, const std::vector<std::string>& args,
                            const ProcessOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();  // waits for a child still running

  pid_t pid() const { return pid_; }
  // Whether the child has ended, without waiting.
  bool finished();
  // Waits for the child to end and returns its status and output.
  ProcessResult wait();

 private:
  friend ProcessResult run_forked(const std::function<void()>& body);
  ChildProcess(pid_t pid, std::FILE* out, std::FILE* err) : pid_(pid), out_(out), err_(err) {}

  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::optional<int> wait_status_;
  long max_rss_kib_ = 0;
};

inline ProcessResult run_program(const std::string& binary, const std::vector<std::string>& args,
                                 const ProcessOptions& options = {}) {
  return ChildProcess::start(binary, args, options).wait();
}

// The whole content of a file written through `file`, read from its start.
std::string read_all(std::FILE* file);

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace zel::test_support
