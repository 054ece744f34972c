/*
 * Applies optional run conditions to the calling thread and process, in turn: pinning to one CPU,
 * a timer slack, locking all memory and a SCHED_FIFO priority. RunConditions::apply saves the
 * previous affinity, slack and scheduling before changing them, and records each applied option in
 * applied_. restore, run by the destructor, undoes those options in reverse order and then clears
 * the record. in_effect reads back the affinity, scheduler and slack actually in force.
 */
#include "zel/bench/run_conditions.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

namespace zel::bench {
namespace {

// Beyond any CPU number a Linux kernel supports; larger numbers are refused without building a
// set of that size.
constexpr std::uint32_t kCpuLimit = 1u << 16;

// A dynamically sized CPU set, large enough for any CPU this kernel has.
class CpuSet {
 public:
  // The set is sized for kCpuLimit CPUs by default and zeroed, since CPU_ALLOC does not clear its
  // bits.
  explicit CpuSet(std::uint32_t cpus = kCpuLimit) : cpus_(cpus), set_(CPU_ALLOC(cpus)) {
    CPU_ZERO_S(size(), set_);
  }
  ~CpuSet() { CPU_FREE(set_); }
  CpuSet(const CpuSet&) = delete;
  CpuSet& operator=(const CpuSet&) = delete;

  // CPU_ALLOC_SIZE rounds up to whole words; every _S macro and system call here gets this byte
  // size.
  std::size_t size() const { return CPU_ALLOC_SIZE(cpus_); }
  cpu_set_t* get() { return set_; }
  std::vector<std::uint32_t> list() const {
    std::vector<std::uint32_t> cpus;
    for (std::uint32_t cpu = 0; cpu < cpus_; ++cpu) {
      // Scans all cpus_ positions, so the list comes out in ascending order.
      if (CPU_ISSET_S(cpu, size(), set_)) cpus.push_back(cpu);
    }
    return cpus;
  }

 private:
  std::uint32_t cpus_;
  cpu_set_t* set_;
};

std::string cpu_list_text(const std::vector<std::uint32_t>& cpus) {
  // Ranges as the kernel writes them: "0-3,6".
  std::string text;
  // j extends each run of consecutive numbers; {0,1,2,3,6} gives "0-3" and "6", joined as "0-3,6".
  // The ascending order from list() is what makes runs detectable.
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += j == i ? std::to_string(cpus[i]) : fmt::format("{}-{}", cpus[i], cpus[j]);
    i = j + 1;
  }
  return text;
}

std::string policy_name(int policy) {
  switch (policy) {
    case SCHED_OTHER: return "SCHED_OTHER";
    case SCHED_FIFO: return "SCHED_FIFO";
    case SCHED_RR: return "SCHED_RR";
    case SCHED_BATCH: return "SCHED_BATCH";
    case SCHED_IDLE: return "SCHED_IDLE";
    // A policy without a name prints as its number.
    default: return std::to_string(policy);
  }
}

BenchError refused(std::string text, int error_number) {
  return BenchError::with_cause(std::move(text), driver::OsError{error_number});
}

}  // namespace

std::vector<std::uint32_t> thread_affinity() {
  CpuSet set;
  // A failed read yields an empty list, not an error.
  if (::sched_getaffinity(0, set.size(), set.get()) != 0) return {};
  return set.list();
}

std::expected<RunConditions, BenchError> RunConditions::apply(const RunConditionOptions& options) {
  RunConditions conditions;  // undoes what it has applied if a later step fails

  if (options.cpu) {
    const std::uint32_t cpu = *options.cpu;
    CpuSet previous;
    // The previous affinity is read first so that the error can list the allowed CPUs and restore
    // can put them back.
    if (::sched_getaffinity(0, previous.size(), previous.get()) != 0) {
      return std::unexpected(refused(fmt::format("--cpu {}: cannot read this thread's CPUs", cpu), errno));
    }
    int error_number = EINVAL;
    // A CPU at or above kCpuLimit is refused with EINVAL without calling the kernel.
    if (cpu < kCpuLimit) {
      CpuSet wanted;
      CPU_SET_S(cpu, wanted.size(), wanted.get());
      error_number = ::sched_setaffinity(0, wanted.size(), wanted.get()) == 0 ? 0 : errno;
    }
    if (error_number != 0) {
      return std::unexpected(refused(fmt::format("--cpu {}: cannot run on CPU {} (this thread may run on CPUs {})",
                                                 cpu, cpu, cpu_list_text(previous.list())),
                                     error_number));
    }
    // The previous mask is kept as size() raw bytes, which restore hands back with the same
    // length.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(previous.get());
    conditions.previous_affinity_.emplace(bytes, bytes + previous.size());
    conditions.applied_.cpu = cpu;
  }

  if (options.timer_slack_ns) {
    // PR_GET_TIMERSLACK returns the slack as the call's result, negative on failure.
    const int previous = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // 0 would not mean "no slack": the kernel takes it as "back to the default".
    if (*options.timer_slack_ns == 0 || previous < 0 ||
        ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(*options.timer_slack_ns), 0, 0, 0) != 0) {
      // A requested 0 reaches this line without any failing call, so EINVAL is supplied instead of
      // errno.
      const int error_number = *options.timer_slack_ns == 0 ? EINVAL : errno;
      return std::unexpected(refused(
          fmt::format("--timer-slack-ns {}: cannot set the timer slack", *options.timer_slack_ns), error_number));
    }
    conditions.previous_timer_slack_ns_ = static_cast<std::uint32_t>(previous);
    conditions.applied_.timer_slack_ns = options.timer_slack_ns;
  }

  if (options.mlock) {
#if defined(__SANITIZE_ADDRESS__)
    return std::unexpected(BenchError::message(
        "--mlock: not available in a build with AddressSanitizer (its shadow memory is too large to lock)"));
#else
    if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
      const int error_number = errno;
      // Only EPERM and ENOMEM get the hint about privileges and the lock limit.
      const bool limit = error_number == EPERM || error_number == ENOMEM;
      return std::unexpected(refused(
          limit ? "--mlock: cannot lock the process's memory (it needs CAP_IPC_LOCK or an RLIMIT_MEMLOCK, "
                  "ulimit -l, larger than the process)"
                : "--mlock: cannot lock the process's memory",
          error_number));
    }
    conditions.applied_.mlock = true;
#endif
  }

  if (options.realtime_priority) {
    const int priority = *options.realtime_priority;
    sched_param previous{};
    int policy = SCHED_OTHER;
    // The pthread scheduling calls return the error number rather than setting errno, so
    // error_number takes it directly.
    int error_number = ::pthread_getschedparam(::pthread_self(), &policy, &previous);
    if (error_number == 0) {
      // The priority is not range-checked here; pthread_setschedparam refuses one outside
      // SCHED_FIFO's range.
      const sched_param wanted{.sched_priority = priority};
      error_number = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &wanted);
    }
    if (error_number != 0) {
      const std::string hint =
          error_number == EPERM
              ? fmt::format(" (it needs CAP_SYS_NICE or an RLIMIT_RTPRIO, ulimit -r, of at least {})", priority)
              : "";
      return std::unexpected(
          refused(fmt::format("--realtime {}: cannot use SCHED_FIFO at priority {}{}", priority, priority, hint),
                  error_number));
    }
    // The previous policy and priority are stored only after the change succeeded, and restore
    // sets them back.
    conditions.previous_policy_ = policy;
    conditions.previous_priority_ = previous.sched_priority;
    conditions.applied_.realtime_priority = priority;
  }
  return conditions;
}

// The source's applied_ and previous_affinity_ are emptied, so its destructor restores nothing and
// only this object undoes the conditions.
RunConditions::RunConditions(RunConditions&& other) noexcept
    : applied_(std::exchange(other.applied_, {})),
      previous_affinity_(std::exchange(other.previous_affinity_, std::nullopt)),
      previous_timer_slack_ns_(other.previous_timer_slack_ns_),
      previous_policy_(other.previous_policy_),
      previous_priority_(other.previous_priority_) {}

RunConditions::~RunConditions() { restore(); }

void RunConditions::restore() noexcept {
  // Undoes apply in reverse: scheduling first, then the memory lock, the timer slack and the
  // affinity. Results are ignored, since restore is noexcept and runs from the destructor.
  if (applied_.realtime_priority) {
    const sched_param previous{.sched_priority = previous_priority_};
    ::pthread_setschedparam(::pthread_self(), previous_policy_, &previous);
  }
#if !defined(__SANITIZE_ADDRESS__)
  // munlockall is guarded by the same build condition as mlockall, which is never applied under
  // AddressSanitizer.
  if (applied_.mlock) ::munlockall();
#endif
  if (applied_.timer_slack_ns) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_timer_slack_ns_), 0, 0, 0);
  if (previous_affinity_) {
    ::sched_setaffinity(0, previous_affinity_->size(), reinterpret_cast<const cpu_set_t*>(previous_affinity_->data()));
  }
  // Clearing makes a second restore, such as the destructor after an explicit call, do nothing.
  applied_ = {};
  previous_affinity_.reset();
}

RunConditionsInEffect RunConditions::in_effect() const {
  RunConditionsInEffect effect;
  effect.applied = applied_;
  // Read from the thread itself, so it shows the affinity in force even where no --cpu was
  // applied.
  effect.affinity = thread_affinity();
  int policy = SCHED_OTHER;
  sched_param parameters{};
  if (::pthread_getschedparam(::pthread_self(), &policy, &parameters) == 0) {
    effect.scheduler_policy = policy_name(policy);
    effect.scheduler_priority = parameters.sched_priority;
  }
  const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  // A failed slack read shows as 0.
  effect.timer_slack_ns = slack < 0 ? 0 : static_cast<std::uint64_t>(slack);
  return effect;
}

}  // namespace zel::bench
