#pragma once

// The conditions a latency measurement is taken under: the CPU the benchmark runs on, locked
// memory, a real-time scheduling priority and the thread's timer slack. Applied to the process's
// only thread before the device is opened; restored when their owner goes.

#include <sched.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zel/bench/bench_error.hpp"

namespace zel::bench {

// What the command line asks for; all off by default.
struct RunConditionOptions {
  std::optional<std::uint32_t> cpu{};             // --cpu: pin the thread to this CPU
  bool mlock = false;                             // --mlock: mlockall of current and future memory
  std::optional<int> realtime_priority{};         // --realtime: SCHED_FIFO at 1..99
  std::optional<std::uint64_t> timer_slack_ns{};  // --timer-slack-ns: at least 1
  bool operator==(const RunConditionOptions&) const = default;
};

// The conditions in effect, read back from the system after applying them.
struct RunConditionsInEffect {
  RunConditionOptions applied;          // the switches that took effect
  std::vector<std::uint32_t> affinity;  // the CPUs the thread may run on, ascending
  std::string scheduler_policy;         // "SCHED_OTHER", "SCHED_FIFO", ...
  int scheduler_priority = 0;
  std::uint64_t timer_slack_ns = 0;
};

// The CPUs this thread may run on now, ascending; empty if the system does not say.
std::vector<std::uint32_t> thread_affinity();

class RunConditions {
 public:
  // Applies the requested conditions in this order: --cpu, --timer-slack-ns, --mlock,
  // --realtime (last, so nothing before it runs at real-time priority). The first failure ends
  // it, with those already applied undone; its message names the switch and the system's reason,
  // with a hint where one helps:
  // - "--cpu <n>: cannot run on CPU <n>: <reason> (this thread may run on CPUs <list>)";
  // - "--timer-slack-ns <n>: cannot set the timer slack: <reason>";
  // - "--mlock: cannot lock the process's memory: <reason>", on EPERM or ENOMEM adding that it
  //   needs CAP_IPC_LOCK or an RLIMIT_MEMLOCK (ulimit -l) large enough; in a build with
  //   AddressSanitizer "--mlock: not available in a build with AddressSanitizer" (locking its
  //   terabytes of shadow memory would exhaust the machine);
  // - "--realtime <p>: cannot use SCHED_FIFO at priority <p>: <reason>", on EPERM adding that it
  //   needs CAP_SYS_NICE or an RLIMIT_RTPRIO (ulimit -r) of at least <p>.
  static std::expected<RunConditions, BenchError> apply(const RunConditionOptions& options);

  RunConditions(RunConditions&& other) noexcept;
  RunConditions& operator=(RunConditions&&) = delete;
  RunConditions(const RunConditions&) = delete;
  RunConditions& operator=(const RunConditions&) = delete;
  // Undoes what was applied, in reverse order: scheduling, memory lock, timer slack, affinity.
  ~RunConditions();

  // What is in effect now, read back from the system.
  RunConditionsInEffect in_effect() const;

 private:
  RunConditions() = default;
  void restore() noexcept;

  RunConditionOptions applied_;
  // What was in effect before, to restore.
  std::optional<std::vector<std::uint8_t>> previous_affinity_;
  std::uint64_t previous_timer_slack_ns_ = 0;
  int previous_policy_ = SCHED_OTHER;
  int previous_priority_ = 0;
};

}  // namespace zel::bench
