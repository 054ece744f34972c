// Faults made on purpose (fail-call, unplug), the call counts, and the audit of what the host
// leaves behind when the port is destroyed.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "emulator_fixture.hpp"
#include "zel/emulator/emulator.hpp"
#include "zel/test_support/child_process.hpp"

namespace zel::emulator {
namespace {

using namespace std::chrono_literals;
using testing::AttachmentRecord;
using testing::Pages;
using testing::settings_from;

// The host's side of a port, one call at a time, with the audit on.
struct Host {
  // Parses the settings text with settings_from, which flags text that does not parse and then
  // falls back to default settings. The port therefore keeps whatever audit setting the text gives
  // it.
  explicit Host(std::string_view settings) : emulator(settings_from(settings)) {}

  // Dereferences the results of open and map without checking them, so it suits only settings that
  // let both succeed. Unlike OpenedDevice, it stops after "attach ZEL" and never issues "set ZEL
  // ID".
  void open() {
    fd = *emulator.open("/dev/zel0");
    window = *emulator.map(fd, 0x80000);
    ASSERT_EQ(emulator.ioctl(fd, testing::kAttachZel, 0), 0);
  }
  // Attaches the whole page range. The record carries the length as 32 bits, so this relies on the
  // pages fitting in that.
  int attach(std::uint32_t id, const Pages& pages) {
    AttachmentRecord record{id, static_cast<std::uint32_t>(pages.length()),
                            reinterpret_cast<std::uintptr_t>(pages.start())};
    return emulator.ioctl(fd, testing::kAttachHostBuffer, reinterpret_cast<std::uintptr_t>(&record));
  }
  int detach(std::uint32_t id) { return emulator.ioctl(fd, testing::kDetachHostBuffer, id); }
  // Unmaps before closing, which is the order the audit expects. Every audited case that must
  // leave nothing behind ends here.
  void release() {
    emulator.unmap(window, 0x80000);
    emulator.close(fd);
  }

  Emulator emulator;
  int fd = -1;
  std::byte* window = nullptr;
};

// The number in fail-call=N picks the Nth kernel-side call to fail: 1 is the open, 2 the map, 3
// "attach ZEL", 4 "stop monitoring". An optional ":E" gives the error. For example,
// "fail-call=2:12" makes the map return 12, and the map is then made again.
TEST(EmulatorFailCall, TheNthKernelSideCallFailsAndTheRestBehave) {
  struct Case {
    std::string settings;
    std::string failed;  // the trace text of the call that fails
  };
  const Case kCases[] = {
      {"fail-call=1", "open /dev/zel0"},
      {"fail-call=2:12", "map"},
      {"fail-call=3:19", "ioctl 0xc008ed0a 0"},
      {"fail-call=4", "ioctl 0xed22 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.settings);
    Host host(c.settings);
    // The error the settings parsed for the failing call. Each case expects exactly this value in
    // its results.
    const auto error = host.emulator.settings().fail_call->error;
    std::vector<int> results;
    // Each call is made once more after its failure, so that the device ends attached.
    auto opened = host.emulator.open("/dev/zel0");
    if (!opened) {
      results.push_back(opened.error());
      opened = host.emulator.open("/dev/zel0");
    }
    host.fd = *opened;
    auto mapped = host.emulator.map(host.fd, 0x80000);
    if (!mapped) {
      results.push_back(mapped.error());
      mapped = host.emulator.map(host.fd, 0x80000);
    }
    host.window = *mapped;
    // 0xed22 is "stop monitoring". A failed request is repeated at once and must then succeed.
    for (const unsigned long request : {testing::kAttachZel, 0xed22ul}) {
      if (const int code = host.emulator.ioctl(host.fd, request, 0); code != 0) {
        results.push_back(code);
        EXPECT_EQ(host.emulator.ioctl(host.fd, request, 0), 0);
      }
    }
    // Exactly one call failed across the whole sequence. The count is five kernel calls because
    // the four calls succeed once each and the failed one was made twice; the unmap and close in
    // release come after this check.
    EXPECT_EQ(results, std::vector<int>{error});
    EXPECT_EQ(host.emulator.failed_call(), c.failed);
    EXPECT_EQ(host.emulator.kernel_calls(), 5u);
    EXPECT_TRUE(host.emulator.rejected_calls().empty());  // the failure is made, not a refusal
    host.release();
  }
}

// After open, map and "attach ZEL" (three calls), call 4 is the unmap and call 5 the close. Even
// when one of them fails, the window and the descriptor are released.
TEST(EmulatorFailCall, AFailedUnmapOrCloseStillReleases) {
  for (const char* settings : {"fail-call=4", "fail-call=5"}) {
    SCOPED_TRACE(settings);
    Host host(settings);
    host.open();
    host.release();
    EXPECT_TRUE(host.emulator.failed_call().has_value());
    EXPECT_FALSE(host.emulator.window_mapped());
    EXPECT_FALSE(host.emulator.descriptor_open());
  }
}

// With unplug=3 the device sees three register accesses and is removed after the third. The store
// of 1 to 0x3030 would be answered after 5 us, but that answer falls after the removal.
TEST(EmulatorUnplug, TheDeviceIsGoneAfterTheNthRegisterAccess) {
  Host host("clock=virtual,latency-us=5,unplug=3");
  host.open();
  host.emulator.store32(host.window, 0x100, 7);       // 1
  host.emulator.store32(host.window, 0x3030, 1);      // 2: answered after 5 us
  EXPECT_EQ(host.emulator.load32(host.window, 0x100), 7u);  // 3: the last one the device sees
  EXPECT_TRUE(host.emulator.removed());
  host.emulator.store32(host.window, 0x100, 9);  // dropped
  const auto before = host.emulator.now();
  host.emulator.sleep(1ms);
  // A removed device answers every load with all ones. The 5 us answer to 0x3030 never arrives, so
  // its register keeps the 1 the host stored.
  EXPECT_EQ(host.emulator.load32(host.window, 0x3030), 0xffffffffu);  // the answer never comes
  EXPECT_EQ(host.emulator.load32(host.window, 0x100), 0xffffffffu);
  // Sleeping 1 ms and then making two loads moves the virtual clock past 1 ms. The loads are still
  // charged time although the device is gone.
  EXPECT_GT(host.emulator.now(), before + 1ms);  // loads still take time
  EXPECT_EQ(host.emulator.peek(0x100), 7u);
  EXPECT_EQ(host.emulator.peek(0x3030), 1u);
  // Six accesses are counted: three seen by the device, plus the dropped store and the two loads
  // after the removal.
  EXPECT_EQ(host.emulator.register_accesses(), 6u);
  EXPECT_EQ(host.emulator.ioctl(host.fd, 0xed22, 0), ENODEV);
  EXPECT_EQ(host.emulator.ioctl(host.fd, testing::kZmxMailbox, 0), ENODEV);
  host.release();
  EXPECT_FALSE(host.emulator.window_mapped());
  EXPECT_FALSE(host.emulator.descriptor_open());
}

// With unplug=0 the device is gone from the start. Opening and mapping the file still succeed, but
// every request returns ENODEV, loads read all ones, and no DMA reaches host memory.
TEST(EmulatorUnplug, DmaStopsAndRequestsFailFromTheStart) {
  Pages pages(1);
  Host host("unplug=0");
  host.fd = *host.emulator.open("/dev/zel0");
  host.window = *host.emulator.map(host.fd, 0x80000);
  EXPECT_EQ(host.emulator.ioctl(host.fd, testing::kAttachZel, 0), ENODEV);
  EXPECT_EQ(host.attach(3, pages), ENODEV);
  EXPECT_EQ(host.emulator.load32(host.window, 0x2000), 0xffffffffu);
  EXPECT_FALSE(host.emulator.dma(3, 0, 1).has_value());
  host.release();
}

// The count line is written to stderr when the port is destroyed, so it runs in a forked child
// whose output is captured. The six kernel-side calls are the open, the map, the failed "attach
// ZEL" (call 3), its repeat, the unmap and the close.
TEST(EmulatorCountCalls, OneLineAtReleaseWithBothCounts) {
  const auto child = test_support::run_forked([] {
    Host host("count-calls,fail-call=3");
    host.open();
    host.emulator.ioctl(host.fd, testing::kAttachZel, 0);
    host.emulator.store32(host.window, 0x100, 1);
    host.emulator.load32(host.window, 0x100);
    host.release();
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.err,
            "emulated accelerator: 6 kernel-side calls, 2 register accesses; call 3 failed: ioctl "
            "0xc008ed0a 0\n");
}

// Runs `host` against a port that is then destroyed, in a child process; returns how it ended.
test_support::ProcessResult audited(std::string settings, const std::function<void(Host&)>& host) {
  // The port is destroyed, and its audit runs, when the child's Host goes out of scope at the end
  // of this lambda.
  return test_support::run_forked([&] {
    Host h(settings);
    h.open();
    host(h);
  });
}

// Each row leaves one thing behind, or nothing. A finding appears on stderr as "emulated
// accelerator audit: <finding>". A debug build then aborts the child, while a release build exits
// normally.
TEST(EmulatorAudit, WhatTheHostLeavesBehindFailsLoudly) {
  struct Case {
    const char* what;
    std::function<void(Host&)> host;
    std::string finding;  // empty: nothing left behind
    std::string settings = "";
  };
  const std::vector<Case> kCases = {
      {"everything released", [](Host& h) { h.release(); }, ""},
      {"window left mapped", [](Host& h) { h.emulator.close(h.fd); }, "register window still mapped"},
      {"file left open", [](Host& h) { h.emulator.unmap(h.window, 0x80000); }, "device file still open"},
      {"buffer left to the close",
       [](Host& h) {
         // The pages outlive the release, so buffer 4 is still attached and mapped when the file
         // is closed.
         Pages pages(1);
         h.attach(4, pages);
         h.release();
       },
       "host buffer 4 still attached when the device file was closed"},
      {"buffer unmapped before its detach",
       [](Host& h) {
         // Resetting the pointer unmaps the memory while buffer 4 is still attached. The later
         // detach is what finds the hole.
         auto pages = std::make_unique<Pages>(2);
         h.attach(4, *pages);
         pages.reset();
         h.detach(4);
         h.release();
       },
       "host buffer 4 unmapped before it was detached"},
      {"buffer unmapped, then reached by DMA",
       [](Host& h) {
         // Here the unmapped memory is found by a DMA instead. The DMA fails and faults the
         // device, and the finding says DMA found it, even though detach-all follows.
         auto pages = std::make_unique<Pages>(1);
         h.attach(4, *pages);
         pages.reset();
         EXPECT_FALSE(h.emulator.dma(4, 0, 8).has_value());
         EXPECT_TRUE(h.emulator.fault_reason().has_value());
         h.emulator.ioctl(h.fd, testing::kDetachAllHostBuffers, 0);
         h.release();
       },
       "host buffer 4 unmapped while attached, found by DMA"},
      {"failed detach, then the close",
       [](Host& h) {
         // Call 5 is the detach, and it returns 5. This row expects no finding, so a detach that
         // failed on purpose does not count as the host leaving buffer 4 attached at the close.
         Pages pages(1);
         h.attach(4, pages);
         EXPECT_EQ(h.detach(4), 5);
         h.release();
       },
       "", "fail-call=5"},  // open, map, attach ZEL, attach the buffer, then its detach
      {"failed detach, buffer unmapped, then detach-all",
       [](Host& h) {
         // Unmapping the pages after the failed detach, then detaching everything, is not reported
         // either.
         auto pages = std::make_unique<Pages>(1);
         h.attach(4, *pages);
         EXPECT_EQ(h.detach(4), 5);
         pages.reset();
         EXPECT_EQ(h.emulator.ioctl(h.fd, testing::kDetachAllHostBuffers, 0), 0);
         h.release();
       },
       "", "fail-call=5"},
      {"exchange registers taken and not restored",
       [](Host& h) {
         // Register 0x2000 is exchange control. The value 0x402 & 0xfffffbfd clears bits 10 and 1,
         // leaving 0. Register 0x5404 ends at 0x2 and is not named in the finding; 0x1b804 and
         // 0x2000 are named because they keep the values stored here.
         h.emulator.store32(h.window, 0x5404, 0x7fffffa);
         h.emulator.store32(h.window, 0x1b804, 0x7fffffa);
         h.emulator.store32(h.window, 0x2000, 0x402 & 0xfffffbfd);
         h.emulator.store32(h.window, 0x5404, 0x2);
         h.release();
       },
       "exchange registers taken over and not restored: 0x1b804, 0x2000"},
      {"exchange registers restored",
       [](Host& h) {
         // Storing 0x20820a back to 0x1b804 and 0x402 back to 0x2000 counts as restoring them, so
         // the audit finds nothing.
         h.emulator.store32(h.window, 0x1b804, 0x7fffffa);
         h.emulator.store32(h.window, 0x2000, 0);
         h.emulator.store32(h.window, 0x1b804, 0x20820a);
         h.emulator.store32(h.window, 0x2000, 0x402);
         h.release();
       },
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto child = audited(c.settings, c.host);
    if (c.finding.empty()) {
      EXPECT_EQ(child.status, 0) << child.err;
      EXPECT_EQ(child.err.find("audit"), std::string::npos) << child.err;
    } else {
#ifndef NDEBUG
      EXPECT_EQ(child.status, -1);  // aborted
#else
      EXPECT_EQ(child.status, 0);  // a release build reports the finding and carries on
#endif
      EXPECT_NE(child.err.find("emulated accelerator audit: " + c.finding + "\n"), std::string::npos)
          << child.err;
    }
  }
}

// Only the first store reaches the device, so peek still shows 0x7fffffa in 0x5404. The audit
// still finds nothing, because the host did make its restoring stores, even though the removed
// device dropped them.
TEST(EmulatorAudit, RestoringStoresCountWhenARemovedDeviceDropsThem) {
  const auto child = audited("unplug=1", [](Host& h) {
    h.emulator.store32(h.window, 0x5404, 0x7fffffa);  // the one access the device sees
    h.emulator.store32(h.window, 0x2000, 0xfffffbfd);
    h.emulator.store32(h.window, 0x5404, 0x2);
    h.emulator.store32(h.window, 0x2000, 0xffffffff);
    EXPECT_EQ(h.emulator.peek(0x5404), 0x7fffffau);
    h.release();
  });
  EXPECT_EQ(child.status, 0) << child.err;
}

}  // namespace
}  // namespace zel::emulator
