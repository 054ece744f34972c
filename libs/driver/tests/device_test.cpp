// Opening, attaching, initializing and releasing the device, on the emulated accelerator.

#include <gtest/gtest.h>

#include <cerrno>

#include "emulated_device.hpp"
#include "zel/driver/device.hpp"
#include "zel/log/capture.hpp"

namespace zel::driver {
namespace {

using testing::make_emulator;
using testing::open_emulated;
using Trace = std::vector<std::string>;

// Opening traces the device path, the mapping, then two requests, each with argument 0.
const Trace kOpenTrace{"open /dev/zel0", "map", "ioctl 0xc008ed0a 0", "ioctl 0xc008ed0e 0"};
// Initialization issues six requests in this order. The second one carries the argument 0x4078020e
// followed by four zeros.
const Trace kInitializeTrace{
    "ioctl 0xed22 0",      "ioctl 0xc008ed1f 0x4078020e 0x0 0x0 0x0 0x0",
    "ioctl 0xed23 0",      "ioctl 0xed24 0",
    "ioctl 0x4004ed2d 0",  "ioctl 0x4008ed2f 0"};

TEST(DeviceOpen, AttachesThenUnmapsBeforeClosingWhenDestroyed) {
  log::ScopedCapture capture;
  // The emulator is built directly rather than through open_emulated, and its trace is switched on
  // first, so the trace also covers opening.
  auto emulator = make_emulator("");
  emulator->enable_trace();
  {
    auto device = Device::open(emulator, "/dev/zel0");
    ASSERT_TRUE(device) << device.error().message();
    EXPECT_EQ(emulator->trace(), kOpenTrace);
    EXPECT_TRUE(emulator->descriptor_open());
    EXPECT_TRUE(emulator->window_mapped());
  }
  Trace expected = kOpenTrace;
  // Destruction appends the unmap before the close, so the mapping is released while its
  // descriptor is still open.
  expected.insert(expected.end(), {"unmap", "close"});
  EXPECT_EQ(emulator->trace(), expected);
  EXPECT_FALSE(emulator->window_mapped());
  EXPECT_FALSE(emulator->descriptor_open());
  EXPECT_TRUE(emulator->rejected_calls().empty());

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [event, message] :
       {std::pair{events[0], "opening ZEL device"}, std::pair{events[1], "ZEL device attached"}}) {
    EXPECT_EQ(event.level, log::Level::kInfo);
    EXPECT_EQ(event.target, "zel_driver");
    EXPECT_EQ(event.message, message);
    EXPECT_EQ(event.field("path"), log::FieldValue{std::string("/dev/zel0")});
  }
}

TEST(DeviceOpen, ShowsAPathOfInvalidUtf8WithReplacementCharacters) {
  log::ScopedCapture capture;
  // The literal is split so that "0" is not read as part of the \xfe escape. The path contains two
  // invalid bytes and an incomplete three-byte sequence.
  auto device = Device::open(make_emulator(""), "/dev/zel\xff\xfe" "0\xe2\x82");
  ASSERT_TRUE(device) << device.error().message();
  const auto attached = capture.with_message("ZEL device attached");
  ASSERT_EQ(attached.size(), 1u);
  // Each invalid byte becomes one U+FFFD, and the incomplete \xe2\x82 prefix at the end becomes a
  // single U+FFFD.
  EXPECT_EQ(attached[0].field("path"),
            log::FieldValue{std::string("/dev/zel\uFFFD\uFFFD0\uFFFD")});
}

TEST(DeviceOpen, FailedStepReleasesWhatWasAcquiredInOrder) {
  struct Case {
    const char* settings;
    const char* operation;
    int code;
    Trace trace;
  };
  // The codes are errno values, which the code column confirms: 13 is EACCES, 12 ENOMEM, 5 EIO and
  // 16 EBUSY. Whatever was acquired before the failing step is released newest first: the unmap,
  // then the close.
  const Case cases[] = {
      {"fail-open=13", "open ZEL device", EACCES, {"open /dev/zel0"}},
      {"fail-map=12", "map configuration BAR", ENOMEM, {"open /dev/zel0", "map", "close"}},
      {"fail-ioctl=c008ed0a:5", "attach ZEL", EIO,
       {"open /dev/zel0", "map", "ioctl 0xc008ed0a 0", "unmap", "close"}},
      {"fail-ioctl=c008ed0e:16", "set ZEL ID", EBUSY,
       {"open /dev/zel0", "map", "ioctl 0xc008ed0a 0", "ioctl 0xc008ed0e 0", "unmap", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    log::ScopedCapture capture;
    auto emulator = make_emulator(c.settings);
    emulator->enable_trace();
    auto device = Device::open(emulator, "/dev/zel0");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), DriverError::io(c.operation, OsError{c.code}));
    EXPECT_EQ(emulator->trace(), c.trace);
    EXPECT_FALSE(emulator->window_mapped());
    EXPECT_FALSE(emulator->descriptor_open());
    EXPECT_TRUE(emulator->rejected_calls().empty());
    // A failed open logs only the opening message, never the attached one.
    EXPECT_EQ(capture.messages(), Trace{"opening ZEL device"});
  }
}

TEST(DeviceOpen, MovedDeviceIsReleasedOnceByItsLastOwner) {
  auto first = make_emulator("");
  auto second = make_emulator("");
  auto a = Device::open(first, "/dev/zel0");
  auto b = Device::open(second, "/dev/zel1");
  ASSERT_TRUE(a && b);
  first->enable_trace();
  second->enable_trace();
  {
    // Move construction issues nothing; the first emulator's trace stays empty.
    Device moved(std::move(*a));
    *b = std::move(moved);  // releases the second device, takes over the first
    EXPECT_EQ(second->trace(), (Trace{"unmap", "close"}));
    EXPECT_TRUE(first->trace().empty());
  }
  // The moved-from local was destroyed at the end of the scope without issuing anything.
  EXPECT_TRUE(first->trace().empty());
  // Replacing the expected value with an error destroys the Device inside it, which releases the
  // first device once.
  b = std::unexpected(DriverError::invalid("gone"));  // the last owner goes
  EXPECT_EQ(first->trace(), (Trace{"unmap", "close"}));
  EXPECT_EQ(second->trace(), (Trace{"unmap", "close"}));
  EXPECT_TRUE(first->rejected_calls().empty());
  EXPECT_TRUE(second->rejected_calls().empty());
}

TEST(DeviceInitialize, IssuesTheResetSequence) {
  auto emulated = open_emulated("");
  log::ScopedCapture capture;
  ASSERT_TRUE(emulated.device.initialize());
  EXPECT_EQ(emulated.trace(), kInitializeTrace);
  EXPECT_EQ(capture.messages(), (Trace{"initializing ZEL device", "ZEL device initialized"}));
}

TEST(DeviceInitialize, StopsAtTheFirstFailedRequest) {
  struct Case {
    const char* settings;
    const char* operation;
    // This count includes the failing request itself, so the trace holds every request up to and
    // including the one that failed.
    std::size_t requests_issued;
  };
  const Case cases[] = {
      {"fail-ioctl=ed22:5", "stop monitoring", 1},
      {"fail-ioctl=c008ed1f:5", "ZMX mailbox transaction", 2},
      {"fail-ioctl=ed23:5", "start monitoring", 3},
      {"fail-ioctl=ed24:5", "accumulate errors", 4},
      {"fail-ioctl=4004ed2d:5", "notify reset", 5},
      {"fail-ioctl=4008ed2f:5", "set secondary ZEL ID", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto emulated = open_emulated(c.settings);
    log::ScopedCapture capture;
    auto initialized = emulated.device.initialize();
    ASSERT_FALSE(initialized);
    EXPECT_EQ(initialized.error(), DriverError::io(c.operation, OsError{EIO}));
    EXPECT_EQ(emulated.trace(),
              Trace(kInitializeTrace.begin(), kInitializeTrace.begin() + c.requests_issued));
    // The completion message is missing whenever any request fails.
    EXPECT_EQ(capture.messages(), Trace{"initializing ZEL device"});
  }
}

TEST(DeviceInitialize, ChecksOnlyTheUpperHalfOfTheMailboxAnswer) {
  struct Case {
    const char* settings;
    bool accepted;
  };
  // The zmx setting supplies the mailbox answer, and only its upper 16 bits must equal 0x4078.
  // 0x4079, 0x0000 and 0x7840 (the two bytes of 0x4078 reversed) are refused, whatever the low
  // half.
  const Case cases[] = {
      {"zmx=40780000", true},
      {"zmx=4078ffff", true},
      {"zmx=4079020e", false},
      {"zmx=0000020e", false},
      {"zmx=78400000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto emulated = open_emulated(c.settings);
    auto initialized = emulated.device.initialize();
    if (c.accepted) {
      EXPECT_TRUE(initialized);
      EXPECT_EQ(emulated.trace(), kInitializeTrace);
    } else {
      ASSERT_FALSE(initialized);
      EXPECT_EQ(initialized.error(), DriverError::invalid("unexpected ZMX reset response"));
      // A refused answer stops initialization right after the mailbox request, the second entry of
      // the sequence.
      EXPECT_EQ(emulated.trace(), Trace(kInitializeTrace.begin(), kInitializeTrace.begin() + 2));
    }
  }
}

}  // namespace
}  // namespace zel::driver
