// The exchange buffer guard's exact register sequences, from the emulator's trace.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "emulated_device.hpp"
#include "zel/driver/exchange_buffer_guard.hpp"

namespace zel::driver {
namespace {

using testing::concat;
using testing::open_emulated;
using Trace = std::vector<std::string>;

// Stores of `value` to the eight registers of a bank, ascending.
Trace bank_stores(std::uint32_t first, std::uint32_t value) {
  // The eight registers of a bank are 0x400 apart, so the bank starting at 0x5404 ends at 0x5404 +
  // 7 * 0x400 = 0x7004.
  Trace stores;
  for (std::uint32_t k = 0; k < 8; ++k) {
    stores.push_back(fmt::format("store 0x{:x} 0x{:x}", first + k * 0x400, value));
  }
  return stores;
}

Trace restore_sequence(std::uint32_t control) {
  // Restoring stores 0x2 to the bank at 0x5404 and 0x20820A to the bank at 0x1B804. It then writes
  // the saved control word back to 0x2000 and reads it again.
  return concat({bank_stores(0x5404, 0x2), bank_stores(0x1B804, 0x20820A),
                 {fmt::format("store 0x2000 0x{:x}", control), "load 0x2000"}});
}

TEST(ExchangeBufferGuard, TakesOverBothBanksAndClearsTwoControlBits) {
  struct Case {
    std::uint32_t control;
    std::uint32_t while_held;
  };
  // While held, the control word loses bits 0x402. 0xFFFFFFFF becomes 0xFFFFFBFD, 0x402 becomes 0,
  // and 0x12345678 drops its 0x400 bit to give 0x12345278.
  const Case cases[] = {
      {0xFFFFFFFF, 0xFFFFFBFD},
      {0x402, 0x0},
      {0x0, 0x0},
      {0x12345678, 0x12345278},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    auto emulated = open_emulated();
    emulated.emulator->poke(0x2000, c.control);
    {
      ExchangeBufferGuard guard(emulated.device);
      EXPECT_EQ(guard.saved_control(), c.control);
      // The constructor first loads the control word, then writes 0x07FFFFFA to both banks, and
      // only then stores the masked control word and reads it back.
      EXPECT_EQ(emulated.trace(),
                concat({{"load 0x2000"}, bank_stores(0x5404, 0x07FFFFFA),
                        bank_stores(0x1B804, 0x07FFFFFA),
                        {fmt::format("store 0x2000 0x{:x}", c.while_held), "load 0x2000"}}));
      // Clearing the trace here leaves only what the destructor issues.
      emulated.emulator->clear_trace();
    }
    // Destroyed without restore_all: everything is restored anyway.
    EXPECT_EQ(emulated.trace(), restore_sequence(c.control));
    // Afterwards the control register holds the value saved at construction, so the two bits are
    // set again wherever they were set before.
    EXPECT_EQ(emulated.emulator->peek(0x2000), c.control);
  }
}

TEST(ExchangeBufferGuard, RestoredExplicitlyRestoresAgainWhenDestroyed) {
  auto emulated = open_emulated();
  {
    ExchangeBufferGuard guard(emulated.device);
    emulated.emulator->clear_trace();
    // With nothing poked, the saved control is 0x402, and restore_all issues the same sequence as
    // the destructor.
    EXPECT_TRUE(guard.restore_all());
    EXPECT_EQ(emulated.trace(), restore_sequence(0x402));
  }
  // restore_all leaves the guard armed, so the destructor issues the full sequence a second time.
  EXPECT_EQ(emulated.trace(), concat({restore_sequence(0x402), restore_sequence(0x402)}));
  for (std::uint32_t k = 0; k < 8; ++k) {
    EXPECT_EQ(emulated.emulator->peek(0x5404 + k * 0x400), 0x2u);
    EXPECT_EQ(emulated.emulator->peek(0x1B804 + k * 0x400), 0x20820Au);
  }
  EXPECT_EQ(emulated.emulator->peek(0x2000), 0x402u);
}

TEST(ExchangeBufferGuard, BankACanBeHandedBackAlone) {
  auto emulated = open_emulated();
  ExchangeBufferGuard guard(emulated.device);
  emulated.emulator->clear_trace();
  // restore_bank_a writes only the 0x5404 bank. The 0x1B804 bank keeps its takeover value until
  // the guard is destroyed at the end of the test.
  guard.restore_bank_a();
  EXPECT_EQ(emulated.trace(), bank_stores(0x5404, 0x2));
  EXPECT_EQ(emulated.emulator->peek(0x1B804), 0x07FFFFFAu);
}

}  // namespace
}  // namespace zel::driver
