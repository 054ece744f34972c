/*
 * Checks that block_device_interrupt_signals blocks the listed signals, standard and real-time, on
 * the thread that calls it, that a thread started from there inherits them, and that the test
 * runner's thread keeps SIGUSR1 unblocked.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "zel/driver/device.hpp"

namespace zel::driver {
namespace {

sigset_t current_mask() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

TEST(BlockDeviceInterruptSignals, BlocksEverySignalOnTheCallingThreadOnly) {
  // On its own thread, so that the test runner's thread keeps its signals.
  sigset_t blocked;
  sigset_t inherited;
  sigemptyset(&blocked);
  sigemptyset(&inherited);
  std::thread driving([&] {
    ASSERT_TRUE(block_device_interrupt_signals());
    blocked = current_mask();
    // A new thread starts with its creator's signal mask, so this reading shows what the blocking
    // thread passes on to threads it starts.
    std::thread([&] { inherited = current_mask(); }).join();
  });
  driving.join();

  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGCHLD, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(signal);
    EXPECT_EQ(sigismember(&blocked, signal), 1);
    EXPECT_EQ(sigismember(&inherited, signal), 1);
  }
  // Read after the join, on the runner's thread, which never called the blocking function.
  const sigset_t runner = current_mask();
  EXPECT_EQ(sigismember(&runner, SIGUSR1), 0);
}

}  // namespace
}  // namespace zel::driver
