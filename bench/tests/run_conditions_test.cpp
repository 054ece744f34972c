// Run conditions applied to the test's own thread, read back from the system, and undone.

#include "zel/bench/run_conditions.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>

namespace zel::bench {
namespace {

int timer_slack() { return ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); }

TEST(RunConditions, NoneRequestedChangesNothing) {
  const auto affinity = thread_affinity();
  const int slack = timer_slack();
  auto conditions = RunConditions::apply({});
  ASSERT_TRUE(conditions) << conditions.error().report();
  const RunConditionsInEffect effect = conditions->in_effect();
  EXPECT_EQ(effect.applied, RunConditionOptions{});
  EXPECT_EQ(effect.affinity, affinity);
  EXPECT_EQ(effect.timer_slack_ns, static_cast<std::uint64_t>(slack));
  EXPECT_EQ(effect.scheduler_policy, "SCHED_OTHER");
}

TEST(RunConditions, CpuAndTimerSlackTakeEffectAndAreUndone) {
  const auto affinity = thread_affinity();
  ASSERT_FALSE(affinity.empty());
  const int slack = timer_slack();
  const std::uint32_t cpu = affinity.back();
  {
    auto conditions = RunConditions::apply({.cpu = cpu, .timer_slack_ns = 1234});
    ASSERT_TRUE(conditions) << conditions.error().report();
    EXPECT_EQ(thread_affinity(), std::vector<std::uint32_t>{cpu});
    EXPECT_EQ(timer_slack(), 1234);
    const RunConditionsInEffect effect = conditions->in_effect();
    EXPECT_EQ(effect.applied.cpu, cpu);
    EXPECT_EQ(effect.applied.timer_slack_ns, 1234u);
    EXPECT_EQ(effect.affinity, std::vector<std::uint32_t>{cpu});
    EXPECT_EQ(effect.timer_slack_ns, 1234u);
  }
  EXPECT_EQ(thread_affinity(), affinity);
  EXPECT_EQ(timer_slack(), slack);
}

// A CPU the machine does not have is the system's refusal, named with the switch, and what was
// applied before it is undone.
TEST(RunConditions, AFailureNamesTheSwitchAndUndoesTheRest) {
  const auto affinity = thread_affinity();
  for (const std::uint32_t cpu : {4000u, 100'000u}) {
    const auto conditions = RunConditions::apply({.cpu = cpu, .timer_slack_ns = 777});
    ASSERT_FALSE(conditions);
    EXPECT_TRUE(conditions.error().text().starts_with(
        "--cpu " + std::to_string(cpu) + ": cannot run on CPU " + std::to_string(cpu) + " (this thread may run on CPUs "))
        << conditions.error().text();
    EXPECT_EQ(conditions.error().causes(), std::vector<std::string>{"Invalid argument (os error 22)"});
  }
  EXPECT_EQ(thread_affinity(), affinity);
  // The timer slack comes after the CPU: a bad CPU leaves it unset; a bad priority undoes it.
  const int slack = timer_slack();
  const auto conditions = RunConditions::apply({.realtime_priority = 100, .timer_slack_ns = 777});
  ASSERT_FALSE(conditions);
  EXPECT_TRUE(conditions.error().text().starts_with("--realtime 100: cannot use SCHED_FIFO at priority 100"));
  EXPECT_EQ(timer_slack(), slack);
}

TEST(RunConditions, RealtimePriorityIsReadBackAndUndone) {
  auto conditions = RunConditions::apply({.realtime_priority = 5});
  if (!conditions) {
    // Without the privilege the refusal says what it takes.
    EXPECT_NE(conditions.error().text().find("CAP_SYS_NICE or an RLIMIT_RTPRIO"), std::string::npos)
        << conditions.error().report();
    return;
  }
  const RunConditionsInEffect effect = conditions->in_effect();
  EXPECT_EQ(effect.scheduler_policy, "SCHED_FIFO");
  EXPECT_EQ(effect.scheduler_priority, 5);
  conditions = std::unexpected(BenchError::message("released"));
  EXPECT_EQ(RunConditions::apply({})->in_effect().scheduler_policy, "SCHED_OTHER");
}

}  // namespace
}  // namespace zel::bench
