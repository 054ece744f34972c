#pragma once

// Runs the built benchmark binary as a child process and captures how it ended.

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zel::bench::testing {

struct BenchResult {
  int status = -1;  // the exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
};

struct BenchOptions {
  // The child's whole environment; nothing of the test process's is passed on.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<mode_t> umask;
};

// Options with just this environment.
inline BenchOptions with_env(std::vector<std::pair<std::string, std::string>> env) {
  BenchOptions options;
  options.env = std::move(env);
  return options;
}

class BenchProcess {
 public:
  // Starts the benchmark with these arguments after the program name; fails the test if it
  // cannot.
  static BenchProcess start(const std::vector<std::string>& args, const BenchOptions& options = {});
  // The same for another built program.
  static BenchProcess start_program(const std::string& binary, const std::vector<std::string>& args,
                                    const BenchOptions& options = {});

  BenchProcess(BenchProcess&& other) noexcept;
  BenchProcess& operator=(BenchProcess&&) = delete;
  ~BenchProcess();  // waits for a child still running

  pid_t pid() const { return pid_; }
  // Whether the child has ended, without waiting.
  bool finished();
  // Waits for the child to end and returns its status and output.
  BenchResult wait();

 private:
  BenchProcess(pid_t pid, std::FILE* out, std::FILE* err) : pid_(pid), out_(out), err_(err) {}

  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::optional<int> wait_status_;
};

inline BenchResult run_bench(const std::vector<std::string>& args, const BenchOptions& options = {}) {
  return BenchProcess::start(args, options).wait();
}

}  // namespace zel::bench::testing
