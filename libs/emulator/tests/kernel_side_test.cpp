/*
 * Covers the emulator's kernel side one call at a time: the open, map, unmap and close of the
 * device file, each ioctl's checks of its descriptor, number and argument, the ZMX mailbox record,
 * the secondary id, and host buffers from attach and detach through to DMA. Refused calls are kept
 * as text in rejected_calls, and the trace lists calls once enable_trace was called. Tests that
 * need a ready device use OpenedDevice, which has already attached and identified it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "emulator_fixture.hpp"
#include "zel/emulator/emulator.hpp"

namespace zel::emulator {
namespace {

using testing::AttachmentRecord;
using testing::OpenedDevice;
using testing::Pages;
using Strings = std::vector<std::string>;

TEST(EmulatorDeviceFile, OpenMapUnmapCloseInOrder) {
  Emulator emulator;
  emulator.enable_trace();
  const auto fd = emulator.open("/dev/zel0");
  ASSERT_TRUE(fd.has_value());
  EXPECT_TRUE(emulator.descriptor_open());
  const auto window = emulator.map(*fd, 0x80000);
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(emulator.window_mapped());
  emulator.unmap(*window, 0x80000);
  emulator.close(*fd);
  EXPECT_FALSE(emulator.window_mapped());
  EXPECT_FALSE(emulator.descriptor_open());
  // The trace holds each call's name in the order the calls were made.
  EXPECT_EQ(emulator.trace(), (Strings{"open /dev/zel0", "map", "unmap", "close"}));
  EXPECT_TRUE(emulator.rejected_calls().empty());
}

// The refusal texts name fd + 1 as descriptor 4. Each refusal is recorded and changes nothing, so
// the window stays mapped and the descriptor open.
TEST(EmulatorDeviceFile, RefusesMisuseOfDescriptorAndWindow) {
  Emulator emulator;
  const int fd = *emulator.open("/dev/zel0");
  EXPECT_EQ(emulator.open("/dev/zel0"), std::unexpected(EBUSY));  // the device is exclusive
  EXPECT_EQ(emulator.map(fd + 1, 0x80000), std::unexpected(EBADF));
  EXPECT_EQ(emulator.map(fd, 0x1000), std::unexpected(EINVAL));
  std::byte* window = *emulator.map(fd, 0x80000);
  EXPECT_EQ(emulator.map(fd, 0x80000), std::unexpected(EBUSY));  // one window

  // An unmap with a shifted address or a short length is refused and leaves the window mapped.
  emulator.unmap(window + 4, 0x80000);
  emulator.unmap(window, 0x1000);
  EXPECT_TRUE(emulator.window_mapped());
  emulator.close(fd + 1);
  EXPECT_TRUE(emulator.descriptor_open());
  EXPECT_EQ(emulator.rejected_calls(),
            (Strings{"open /dev/zel0: device file already open", "map: descriptor 4 is not open",
                     "map: length 0x1000 is not the register window's",
                     "map: register window already mapped", "unmap: not the mapped register window",
                     "unmap: length 0x1000 is not the register window's",
                     "close: descriptor 4 is not open"}));

  // A descriptor from an earlier open is stale once the file was closed and opened again.
  emulator.unmap(window, 0x80000);
  emulator.close(fd);
  // Reopening hands out a new descriptor, so the old one gets EBADF and the new one works.
  const int reopened = *emulator.open("/dev/zel0");
  EXPECT_NE(reopened, fd);
  EXPECT_EQ(emulator.ioctl(fd, testing::kAttachZel, 0), EBADF);
  EXPECT_EQ(emulator.ioctl(reopened, testing::kAttachZel, 0), 0);
  emulator.close(reopened);
}

TEST(EmulatorDeviceFile, FailOpenAndFailMapReturnTheirErrorNumbers) {
  // fail-open=N makes the open return N, and the attempt is still traced; fail-map=12 does the
  // same for the map.
  Emulator refuses_open(testing::settings_from("fail-open=2"));
  refuses_open.enable_trace();
  EXPECT_EQ(refuses_open.open("/dev/zel0"), std::unexpected(2));
  EXPECT_FALSE(refuses_open.descriptor_open());
  EXPECT_EQ(refuses_open.trace(), Strings{"open /dev/zel0"});

  Emulator refuses_map(testing::settings_from("fail-map=12"));
  const int fd = *refuses_map.open("/dev/zel0");
  EXPECT_EQ(refuses_map.map(fd, 0x80000), std::unexpected(12));
  EXPECT_FALSE(refuses_map.window_mapped());
  refuses_map.close(fd);
}

class EmulatorRequests : public OpenedDevice {};

// fail-ioctl=ed24:5 makes request 0xed24 return 5. Four calls are refused: bad descriptor, unknown
// number, non-zero argument, and a second "attach ZEL". The made failure is not among them.
TEST_F(EmulatorRequests, ChecksDescriptorRequestAndArgument) {
  open_device(testing::settings_from("fail-ioctl=ed24:5"));
  EXPECT_EQ(emulator->ioctl(fd + 1, 0xed22, 0), EBADF);
  EXPECT_EQ(emulator->ioctl(fd, 0xed99, 0), ENOTTY);
  EXPECT_EQ(emulator->ioctl(fd, 0xed22, 1), EINVAL);  // takes 0
  EXPECT_EQ(emulator->ioctl(fd, testing::kAttachZel, 0), EBUSY);
  EXPECT_EQ(emulator->ioctl(fd, 0xed24, 0), 5);  // fail-ioctl
  for (const unsigned long request :
       {testing::kSetZelId, 0xed22ul, 0xed23ul, 0x4004ed2dul, testing::kDetachAllHostBuffers}) {
    EXPECT_EQ(emulator->ioctl(fd, request, 0), 0) << std::hex << request;
  }
  EXPECT_EQ(emulator->rejected_calls().size(), 4u);
}

// Before "attach ZEL", "set ZEL ID" is refused with EINVAL and a recorded reason.
TEST(EmulatorRequestsBeforeAttach, EveryRequestButAttachZelIsRefused) {
  Emulator emulator;
  const int fd = *emulator.open("/dev/zel0");
  EXPECT_EQ(emulator.ioctl(fd, testing::kSetZelId, 0), EINVAL);
  EXPECT_EQ(emulator.rejected_calls(), Strings{"ioctl 0xc008ed0e 0: device not attached"});
  EXPECT_EQ(emulator.ioctl(fd, testing::kAttachZel, 0), 0);
  EXPECT_EQ(emulator.ioctl(fd, testing::kSetZelId, 0), 0);
  emulator.close(fd);
}

// A mailbox record whose addresses point at this object's own request and response words. The
// request defaults to the reset request word 0x4078020e.
struct Mailbox {
  std::array<std::uint32_t, 5> request{0x4078020e, 0, 0, 0, 0};
  std::array<std::uint32_t, 5> response{};
  struct {
    std::uint64_t request;
    std::uint64_t response;
  } record{};

  Mailbox() {
    record.request = reinterpret_cast<std::uintptr_t>(request.data());
    record.response = reinterpret_cast<std::uintptr_t>(response.data());
  }
  std::uintptr_t argument() const { return reinterpret_cast<std::uintptr_t>(&record); }
};

TEST_F(EmulatorRequests, MailboxAnswersTheResetRequest) {
  // zmx=4078beef sets the first response word. The mailbox overwrites all five response words, so
  // the preset 9s become 0x4078beef and four zeros.
  open_device(testing::settings_from("zmx=4078beef"));
  ASSERT_EQ(emulator->ioctl(fd, testing::kStopMonitoring, 0), 0);
  emulator->enable_trace();
  Mailbox mailbox;
  mailbox.response = {9, 9, 9, 9, 9};
  EXPECT_EQ(emulator->ioctl(fd, testing::kZmxMailbox, mailbox.argument()), 0);
  EXPECT_EQ(mailbox.response, (std::array<std::uint32_t, 5>{0x4078beef, 0, 0, 0, 0}));
  EXPECT_EQ(emulator->trace(), Strings{"ioctl 0xc008ed1f 0x4078020e 0x0 0x0 0x0 0x0"});
}

// An unknown first word gets EINVAL. A null record, a record one byte off, or a record with a null
// response address gets EFAULT. After a fault, the mailbox returns EIO and leaves the response
// untouched.
TEST_F(EmulatorRequests, MailboxRefusesBadRecordsAndUnknownRequests) {
  open_device();
  ASSERT_EQ(emulator->ioctl(fd, testing::kStopMonitoring, 0), 0);
  Mailbox unknown;
  unknown.request[0] = 0x4078020f;
  EXPECT_EQ(emulator->ioctl(fd, testing::kZmxMailbox, unknown.argument()), EINVAL);
  EXPECT_EQ(emulator->ioctl(fd, testing::kZmxMailbox, 0), EFAULT);
  EXPECT_EQ(emulator->ioctl(fd, testing::kZmxMailbox, unknown.argument() + 1), EFAULT);
  Mailbox no_response;
  no_response.record.response = 0;
  EXPECT_EQ(emulator->ioctl(fd, testing::kZmxMailbox, no_response.argument()), EFAULT);
  EXPECT_EQ(no_response.response, (std::array<std::uint32_t, 5>{}));

  emulator->fault("test fault");
  Mailbox after_fault;
  EXPECT_EQ(emulator->ioctl(fd, testing::kZmxMailbox, after_fault.argument()), EIO);
  EXPECT_EQ(after_fault.response, (std::array<std::uint32_t, 5>{}));
}

// The first trace entry shows the id read through the address, 0, not the address itself. The call
// with a null address fails with EFAULT.
TEST_F(EmulatorRequests, SecondaryIdIsReadThroughItsAddress) {
  open_device();
  emulator->enable_trace();
  const std::uint32_t id = 0;
  EXPECT_EQ(emulator->ioctl(fd, testing::kSetSecondaryZelId, reinterpret_cast<std::uintptr_t>(&id)),
            0);
  EXPECT_EQ(emulator->ioctl(fd, testing::kSetSecondaryZelId, 0), EFAULT);
  EXPECT_EQ(emulator->trace(), (Strings{"ioctl 0x4008ed2f 0", "ioctl 0x4008ed2f 0x0"}));
}

// The last of the three pages is unmapped, so a length of 3 pages runs into the hole and gets
// EFAULT.
TEST_F(EmulatorRequests, AttachChecksTheRecord) {
  open_device();
  Pages pages(3);
  const std::size_t page = Pages::page_size();
  pages.unmap_last_page();  // two mapped pages, then a hole
  struct Case {
    const char* what;
    const void* address;
    std::uint64_t length;
    int error;
  };
  const Case kCases[] = {
      {"null address", nullptr, page, EFAULT},
      {"zero length", pages.start(), 0, EINVAL},
      {"address not page-aligned", pages.start() + 8, 64, EINVAL},
      {"memory runs into an unmapped page", pages.start(), 3 * page, EFAULT},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(attach(1, c.address, c.length), c.error) << c.what;
  }
  EXPECT_EQ(emulator->ioctl(fd, testing::kAttachHostBuffer, 0), EFAULT);
  EXPECT_TRUE(emulator->attached_buffers().empty());

  // Ids must be unique, but memory may overlap: id 2 lies inside the second page of id 1 and is
  // accepted.
  EXPECT_EQ(attach(1, pages.start(), 2 * page), 0);
  EXPECT_EQ(attach(1, pages.start() + page, page), EEXIST);
  EXPECT_EQ(attach(2, pages.start() + page, 100), 0);  // a length need not fill its last page
  EXPECT_EQ(emulator->attached_buffers(),
            (std::vector<AttachedBuffer>{
                {1, pages.start(), static_cast<std::uint32_t>(2 * page)},
                {2, pages.start() + page, 100}}));
}

TEST_F(EmulatorRequests, DetachOneDetachAllAndClose) {
  open_device();
  emulator->enable_trace();
  Pages pages(1);
  // The same 64 bytes are attached under three ids.
  for (const std::uint32_t id : {0u, 5u, 7u}) ASSERT_EQ(attach(id, pages.start(), 64), 0);
  EXPECT_EQ(emulator->ioctl(fd, testing::kDetachHostBuffer, 5), 0);
  EXPECT_EQ(emulator->ioctl(fd, testing::kDetachHostBuffer, 5), ENOENT);
  // 0x100000000 does not fit a 32-bit id, so the detach gets EINVAL. The trace shows that id in
  // decimal.
  EXPECT_EQ(emulator->ioctl(fd, testing::kDetachHostBuffer, 0x100000000), EINVAL);
  ASSERT_EQ(emulator->attached_buffers().size(), 2u);
  EXPECT_EQ(emulator->attached_buffers()[1].id, 7u);
  EXPECT_EQ(emulator->trace(),
            (Strings{"ioctl 0xc008ed0b 0 0x40", "ioctl 0xc008ed0b 5 0x40", "ioctl 0xc008ed0b 7 0x40",
                     "ioctl 0xc008ed0c 5", "ioctl 0xc008ed0c 5", "ioctl 0xc008ed0c 4294967296"}));

  EXPECT_EQ(emulator->ioctl(fd, testing::kDetachAllHostBuffers, 0), 0);
  EXPECT_TRUE(emulator->attached_buffers().empty());

  // Releasing the device file releases what is still attached.
  ASSERT_EQ(attach(3, pages.start(), 64), 0);
  emulator->unmap(window, 0x80000);
  emulator->close(fd);
  EXPECT_TRUE(emulator->attached_buffers().empty());
}

// A DMA reaches only within the attached 100 bytes: offset + length must be at most 100. Offset
// 100 with length 0 is accepted. Offset 1 with length ~0 wraps around to 0 and must still be
// refused.
TEST_F(EmulatorRequests, DmaReachesOnlyInsideAnAttachment) {
  open_device();
  Pages pages(1);
  ASSERT_EQ(attach(4, pages.start(), 100), 0);
  struct Case {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint64_t length;
    bool reaches;
  };
  const Case kCases[] = {
      {4, 0, 100, true},   {4, 99, 1, true},     {4, 100, 0, true},
      {4, 100, 1, false},  {4, 0, 101, false},   {4, 101, 0, false},
      {4, 1, ~0ull, false}, {4, ~0ull, 2, false}, {5, 0, 1, false},
  };
  for (const auto& c : kCases) {
    const auto reached = emulator->dma(c.id, c.offset, c.length);
    EXPECT_EQ(reached.has_value(), c.reaches) << c.id << " " << c.offset << " " << c.length;
    if (reached) {
      EXPECT_EQ(reached->data(), pages.start() + c.offset);
      EXPECT_EQ(reached->size(), c.length);
    }
  }
  // What the device writes is in host memory.
  auto bytes = emulator->dma(4, 10, 2);
  ASSERT_TRUE(bytes.has_value());
  (*bytes)[1] = std::byte{0x5a};
  EXPECT_EQ(pages.start()[11], std::byte{0x5a});

  // After the detach, the id no longer reaches any memory.
  ASSERT_EQ(emulator->ioctl(fd, testing::kDetachHostBuffer, 4), 0);
  EXPECT_FALSE(emulator->dma(4, 0, 1).has_value());
}

}  // namespace
}  // namespace zel::emulator
