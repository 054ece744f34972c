// The order in which the device expects to be brought up, driven by hand with exactly one thing
// wrong per row: the device must fault by itself, naming the rule.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emulator_fixture.hpp"

namespace zel::emulator::testing {
namespace {

// The autoloader's control, parameter and data-stream registers.
constexpr std::uint32_t kControl = 0x2068;
constexpr std::uint32_t kParameter = 0x206c;
constexpr std::uint32_t kData = 0x2070;

// Makes the protected OpenedDevice helpers public, so the row lambdas, which receive the fixture
// by reference, can call them.
class HostProtocolRules : public OpenedDevice {
 public:
  using OpenedDevice::attach;
  using OpenedDevice::bring_up;
  using OpenedDevice::initialize;
  using OpenedDevice::load;
  using OpenedDevice::store;

  // Returns the request's error number, or 0 when it succeeds.
  int request(unsigned long number, std::uintptr_t argument = 0) {
    return emulator->ioctl(fd, number, argument);
  }
  // A mailbox transaction whose request block is `words`.
  int mailbox(std::array<std::uint32_t, 5> words) {
    // The record holds the addresses of the caller's request words and of this response block.
    // Both must stay alive through the ioctl.
    std::uint32_t response[5] = {};
    MailboxRecord record{reinterpret_cast<std::uintptr_t>(words.data()),
                         reinterpret_cast<std::uintptr_t>(response)};
    return request(kZmxMailbox, reinterpret_cast<std::uintptr_t>(&record));
  }
  // Streams `words` data words; a paced read follows every 32nd unless `skip_read` names it.
  void stream(std::uint32_t words, std::uint32_t skip_read = 0) {
    // The control store of 0 opens the stream. A data word stored before it faults the device.
    store(kControl, 0);
    // The data words are 1 to `words`. For example, stream(64, 32) stores words 1 to 64 and loads
    // the control register after word 64 only, so word 33 arrives unpaced.
    for (std::uint32_t w = 1; w <= words; ++w) {
      store(kData, w);
      if (w % 32 == 0 && w != skip_read) (void)load(kControl);
    }
  }
};

// Each row gets a new port on a virtual clock, attached and usually identified, runs its one
// mistake, and must leave exactly `reason` as the fault.
TEST_F(HostProtocolRules, EachBrokenRuleFaultsTheDeviceNamingIt) {
  struct Case {
    const char* name;
    std::function<void(HostProtocolRules&)> drive;
    std::string reason;
    bool identified = true;  // "set ZEL ID" issued by the fixture
  };
  const Case cases[] = {
      {"a register access between attach and set ZEL ID", [](auto& t) { (void)t.load(0x2000); },
       "identification: register load at 0x2000 where \"set ZEL ID\" (0xc008ed0e) follows \"attach ZEL\"",
       false},
      {"set ZEL ID twice", [](auto& t) { t.request(kSetZelId); },
       "identification: \"set ZEL ID\" (0xc008ed0e) again; it follows \"attach ZEL\" once"},
      {"mailbox before stop monitoring",
       [](auto& t) { t.mailbox({0x4078020e, 0, 0, 0, 0}); },
       "initialization: \"ZMX mailbox transaction\" (0xc008ed1f) before \"stop monitoring\" (0xed22) began the "
       "initialization"},
      {"requests swapped",
       [](auto& t) {
         // Skips "start monitoring", which initialize() issues between the mailbox and "accumulate
         // errors".
         t.request(kStopMonitoring);
         t.mailbox({0x4078020e, 0, 0, 0, 0});
         t.request(kAccumulateErrors);
       },
       "initialization: \"accumulate errors\" (0xed24) where \"start monitoring\" (0xed23) comes next"},
      {"a request left out",
       [](auto& t) {
         // Skips "notify reset", which comes just before "set secondary ZEL ID".
         t.request(kStopMonitoring);
         t.mailbox({0x4078020e, 0, 0, 0, 0});
         t.request(kStartMonitoring);
         t.request(kAccumulateErrors);
         const std::uint32_t id = 0;
         t.request(kSetSecondaryZelId, reinterpret_cast<std::uintptr_t>(&id));
       },
       "initialization: \"set secondary ZEL ID\" (0x4008ed2f) where \"notify reset\" (0x4004ed2d) comes next"},
      {"a register store before the last request",
       [](auto& t) {
         t.request(kStopMonitoring);
         t.mailbox({0x4078020e, 0, 0, 0, 0});
         t.request(kStartMonitoring);
         t.request(kAccumulateErrors);
         t.request(kNotifyReset);
         t.store(0x100, 1);
       },
       "initialization: register store of 0x1 at 0x100 where \"set secondary ZEL ID\" (0x4008ed2f) comes next"},
      {"mailbox request word 3",
       [](auto& t) {
         t.request(kStopMonitoring);
         // The failed mailbox request returns EIO as well as faulting the device.
         EXPECT_EQ(t.mailbox({0x4078020e, 0, 0, 9, 0}), EIO);
       },
       "ZMX mailbox: reset request word 3 is 0x9, not 0"},
      {"secondary id 1",
       [](auto& t) {
         t.request(kStopMonitoring);
         t.mailbox({0x4078020e, 0, 0, 0, 0});
         t.request(kStartMonitoring);
         t.request(kAccumulateErrors);
         t.request(kNotifyReset);
         const std::uint32_t id = 1;
         t.request(kSetSecondaryZelId, reinterpret_cast<std::uintptr_t>(&id));
       },
       "set secondary ZEL ID: id 1; the device takes only 0"},
      {"replay store not read back",
       [](auto& t) {
         // In the configuration replay, each store must be read back through exchange control
         // 0x2000 before the next store.
         t.initialize();
         t.store(0x100, 1);
         t.store(0x104, 2);
       },
       "configuration replay: store to 0x104 before the store to 0x100 was read back through exchange control "
       "0x2000"},
      {"captured HSP write replayed",
       [](auto& t) {
         t.initialize();
         // The replay may store only 0 to the HSP registers. The value 5 faults the device.
         t.store(0x3030, 5);
       },
       "configuration replay: captured HSP write of 0x5 to 0x3030 reached the device; the replay only clears the "
       "HSP registers"},
      {"HSP registers cleared in the wrong order",
       [](auto& t) {
         t.initialize();
         // Mark register 0x302c must be cleared before 0x3030.
         t.store(0x3030, 0);
       },
       "configuration replay: HSP register 0x3030 cleared where 0x302c comes next; the mark register 0x302c is "
       "cleared first"},
      {"tiles loaded on a device never initialized", [](auto& t) { t.store(kControl, 0); },
       "tile loading began on a device that was not initialized"},
      {"tiles loaded before the HSP clears",
       [](auto& t) {
         t.initialize();
         t.store(0x302c, 0);
         (void)t.load(0x302c);
         // Any autoloader control store begins tile loading, and by now only 0x302c has been
         // cleared.
         t.store(kControl, 0);
       },
       "tile loading began before the configuration replay cleared HSP registers 0x302c and 0x3030"},
      {"stream without a control reset",
       [](auto& t) {
         t.bring_up();
         t.store(kData, 0x11);
       },
       "autoloader stream: data word 0x11 before a control store of 0 opened the stream"},
      {"stream read missing",
       [](auto& t) {
         t.bring_up();
         // The read after word 32 is skipped, so storing word 33 faults the device.
         t.stream(64, 32);
       },
       "autoloader stream: data word 33 stored before control register 0x2068 was read after word 32"},
      {"stream read missing at its end",
       [](auto& t) {
         t.bring_up();
         // 256 words are 1024 bytes, so the parameter is 0x02000000 | 1024. The missing read after
         // the last word is caught by this parameter store.
         t.stream(256, 256);
         t.store(kParameter, 0x02000400);
       },
       "autoloader stream: register 0x206c stored before control register 0x2068 was read after word 256"},
      {"stream read early",
       [](auto& t) {
         t.bring_up();
         // A control read is due only after each 32nd word, so reading after 31 is early.
         t.stream(31);
         (void)t.load(kControl);
       },
       "autoloader stream: control register 0x2068 read after 31 data words; the stream is paced by one read "
       "after every 32nd word"},
      {"host buffer control value", [](auto& t) { t.store(0x3044, 0x801); },
       "host buffer control 0x3044 receives 0x801; the host writes only 0x800"},
      {"attach without 0x800",
       [](auto& t) {
         // Each attachment must follow its own store of 0x800 to host buffer control 0x3044.
         Pages pages(1);
         t.attach(3, pages.start(), pages.length());
       },
       "host buffer attached without its store of 0x800 to host buffer control 0x3044"},
      {"one 0x800 for two attachments",
       [](auto& t) {
         Pages pages(2);
         // One store of 0x800 lets only the first of the two attachments through.
         t.store(0x3044, 0x800);
         t.attach(3, pages.start(), Pages::page_size());
         t.attach(4, pages.start() + Pages::page_size(), Pages::page_size());
       },
       "host buffer attached without its store of 0x800 to host buffer control 0x3044"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatorSettings settings = settings_from("clock=virtual");
    settings.audit = false;  // the rows leave the device as their mistake left it
    emulator = std::make_shared<Emulator>(settings);
    fd = *emulator->open("/dev/zel0");
    window = *emulator->map(fd, 0x80000);
    ASSERT_EQ(request(kAttachZel), 0);
    // The first row's mistake needs a device that was attached but never identified.
    if (c.identified) {
      ASSERT_EQ(request(kSetZelId), 0);
    }
    c.drive(*this);
    // The whole fault reason must match, not just part of it.
    EXPECT_EQ(emulator->fault_reason(), c.reason);
  }
}

// Clears the HSP registers in order with read-backs, streams 256 paced words, and stores 0x800
// before the attachment. No command with the busy bit follows, and the device must not fault.
TEST_F(HostProtocolRules, TheWholeBringUpInOrderPasses) {
  open_device(settings_from("clock=virtual"));
  bring_up();
  stream(256);
  Pages pages(1);
  store(0x3044, 0x800);
  EXPECT_EQ(attach(0, pages.start(), pages.length()), 0);
  EXPECT_EQ(emulator->fault_reason(), std::nullopt);
}

}  // namespace
}  // namespace zel::emulator::testing
