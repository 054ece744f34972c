// Attaching host buffers and detaching them again, against the emulator's kernel side.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>

#include "emulated_device.hpp"
#include "zel/driver/buffer_attachments.hpp"
#include "zel/driver/device_interface.hpp"
#include "zel/driver/host_buffer.hpp"

namespace zel::driver {
namespace {

using testing::open_emulated;
using Trace = std::vector<std::string>;

// The page size is fixed at 4096 here, so the lengths in the expected traces are whole multiples
// of 0x1000; for example, 2 * kPage appears as 0x2000.
constexpr std::size_t kPage = 4096;

TEST(AttachBuffer, AttachesPinnedMemoryUnderItsId) {
  auto emulated = open_emulated();
  auto buffer = HostBuffer::allocate(3 * kPage);
  ASSERT_TRUE(buffer);
  // This attaches the second and third pages of a three-page buffer under id 5. The traced request
  // shows only the id and the length in hex, not the start address.
  ASSERT_TRUE(emulated.device.attach_buffer(5, buffer->data() + kPage, 2 * kPage));
  EXPECT_EQ(emulated.trace(), Trace{"ioctl 0xc008ed0b 5 0x2000"});
  // The emulator records the id, the start address and the length, so the kPage offset given to
  // attach_buffer must reach the kernel side unchanged.
  const std::vector<emulator::AttachedBuffer> attached{{5, buffer->data() + kPage, 2 * kPage}};
  EXPECT_EQ(emulated.emulator->attached_buffers(), attached);

  // The device reaches exactly that memory.
  (*buffer->bytes().subspan(kPage, 1).data()) = std::byte{0x42};
  // Offset 0 of attachment 5 is byte kPage of the host buffer. The one-byte read therefore sees
  // the 0x42 stored there through the host mapping.
  auto reach = emulated.emulator->dma(5, 0, 1);
  ASSERT_TRUE(reach);
  EXPECT_EQ((*reach)[0], std::byte{0x42});
  // A two-byte read starting at 2 * kPage - 1 ends one byte past the 2 * kPage attachment, so the
  // emulator refuses it even though the read starts inside.
  EXPECT_FALSE(emulated.emulator->dma(5, 2 * kPage - 1, 2));
  // The detach goes straight through the raw request while `buffer` still exists. Otherwise the
  // emulator would still hold an attachment to pages that the buffer's destructor unmaps.
  EXPECT_EQ(emulated.device.ioctl(request::kDetachHostBuffer, 5), 0);  // before the unmap
}

TEST(AttachBuffer, LargestAttachableLengthIsAllOnes) {
  // 4 GiB of address space, never touched, so it costs no memory.
  const std::size_t reserved = std::size_t{1} << 32;
  void* memory = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  {
    // The emulated device lives in an inner scope, so it and its attachment are gone before the
    // munmap below releases the reservation.
    auto emulated = open_emulated();
    auto* start = static_cast<std::byte*>(memory);
    // 0xFFFFFFFF is accepted, while 1 << 32 is refused in the next test, so the length limit is
    // the 32-bit range.
    ASSERT_TRUE(emulated.device.attach_buffer(3, start, 0xFFFFFFFF));
    EXPECT_EQ(emulated.trace(), Trace{"ioctl 0xc008ed0b 3 0xffffffff"});
    EXPECT_EQ(emulated.device.ioctl(request::kDetachHostBuffer, 3), 0);
  }
  ::munmap(memory, reserved);
}

TEST(AttachBuffer, RefusesBadLengthsBeforeAnyRequest) {
  auto buffer = HostBuffer::allocate(kPage);
  ASSERT_TRUE(buffer);
  struct Case {
    std::size_t length;
    const char* error;
  };
  // Zero is refused as empty. 1 << 32 is the smallest length over 32 bits, and ~0 is the largest
  // size_t; both are refused as too large. The one-page buffer is never touched.
  const Case cases[] = {
      {0, "empty host buffer"},
      {std::size_t{1} << 32, "host buffer too large"},
      {~std::size_t{0}, "host buffer too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Each case gets a fresh emulated device, so its trace starts empty and a request from an
    // earlier case cannot show up.
    auto emulated = open_emulated();
    auto attached = emulated.device.attach_buffer(1, buffer->data(), c.length);
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error(), DriverError::invalid(c.error));
    // The empty trace shows that the length checks run before any request reaches the kernel side.
    EXPECT_TRUE(emulated.trace().empty());
  }
}

TEST(BufferAttachments, DetachesInReverseOrderWhenDestroyed) {
  auto emulated = open_emulated();
  auto buffer = HostBuffer::allocate(3 * kPage);
  ASSERT_TRUE(buffer);
  {
    BufferAttachments attachments(emulated.device);
    // size() counts the attachments made so far and serves as the page index, so ids 0, 5 and 7
    // take pages 0, 1 and 2 of the buffer.
    for (std::uint32_t id : {0u, 5u, 7u}) {
      const std::size_t page = attachments.size();
      ASSERT_TRUE(attachments.attach(id, buffer->data() + page * kPage, kPage));
    }
    EXPECT_EQ(std::vector<std::uint32_t>(attachments.ids().begin(), attachments.ids().end()),
              (std::vector<std::uint32_t>{0, 5, 7}));
    // Clearing the trace here leaves only the requests issued by the destructor at the end of the
    // scope.
    emulated.emulator->clear_trace();
  }
  // The detach request carries only the id, and the destructor issues these requests newest first:
  // 7, then 5, then 0.
  EXPECT_EQ(emulated.trace(),
            (Trace{"ioctl 0xc008ed0c 7", "ioctl 0xc008ed0c 5", "ioctl 0xc008ed0c 0"}));
  EXPECT_TRUE(emulated.emulator->attached_buffers().empty());
  EXPECT_TRUE(emulated.emulator->rejected_calls().empty());
}

TEST(BufferAttachments, EmptySetIssuesNothing) {
  auto emulated = open_emulated();
  { BufferAttachments attachments(emulated.device); }
  // Move-constructing from an empty set issues no request either. Both sets are still alive when
  // the trace is checked, so only construction, the move and the inner scope's destruction are
  // covered.
  BufferAttachments moved_from(emulated.device);
  BufferAttachments taker(std::move(moved_from));
  EXPECT_TRUE(emulated.trace().empty());
}

TEST(BufferAttachments, FailedAttachAddsNothingAndKeepsEarlierIds) {
  auto emulated = open_emulated();
  auto buffer = HostBuffer::allocate(2 * kPage);
  ASSERT_TRUE(buffer);
  BufferAttachments attachments(emulated.device);
  ASSERT_TRUE(attachments.attach(1, buffer->data(), kPage));
  // The same id again: the kernel side refuses it.
  auto again = attachments.attach(1, buffer->data() + kPage, kPage);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), DriverError::io("attach host buffer", OsError{EEXIST}));
  // A zero length is refused before any request, like the cases of
  // RefusesBadLengthsBeforeAnyRequest.
  auto empty = attachments.attach(2, buffer->data(), 0);
  ASSERT_FALSE(empty);
  // Neither failed attach is recorded, so the set still holds only id 1 and will detach nothing
  // else.
  EXPECT_EQ(attachments.size(), 1u);
  EXPECT_EQ(emulated.emulator->attached_buffers().size(), 1u);
}

TEST(BufferAttachments, AttachRequestFailureNamesTheStep) {
  // This setting makes the emulator fail the attach request with error code 12, which is ENOMEM as
  // the expected error below shows.
  auto emulated = open_emulated("clock=virtual,fail-ioctl=c008ed0b:12");
  auto buffer = HostBuffer::allocate(kPage);
  ASSERT_TRUE(buffer);
  BufferAttachments attachments(emulated.device);
  auto attached = attachments.attach(0, buffer->data(), kPage);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), DriverError::io("attach host buffer", OsError{ENOMEM}));
  // The message is the operation, then the system's text for the code, then "(os error N)".
  EXPECT_EQ(attached.error().message(), "attach host buffer: Cannot allocate memory (os error 12)");
  EXPECT_TRUE(attachments.empty());
}

TEST(BufferAttachments, DetachFailuresAreIgnoredAndTheRestStillDetached) {
  auto emulated = open_emulated();
  auto buffer = HostBuffer::allocate(2 * kPage);
  ASSERT_TRUE(buffer);
  BufferAttachments attachments(emulated.device);
  ASSERT_TRUE(attachments.attach(1, buffer->data(), kPage));
  // add() records id 9 without issuing an attach request, so the kernel side has nothing to detach
  // under that id.
  attachments.add(9);  // never attached: the kernel side refuses to detach it
  ASSERT_TRUE(attachments.attach(2, buffer->data() + kPage, kPage));
  emulated.emulator->clear_trace();
  attachments.detach_all();
  EXPECT_TRUE(attachments.empty());
  // Detaches run newest first, including the recorded id 9. Its refusal does not stop the loop, so
  // id 1 is still detached afterwards.
  EXPECT_EQ(emulated.trace(),
            (Trace{"ioctl 0xc008ed0c 2", "ioctl 0xc008ed0c 9", "ioctl 0xc008ed0c 1"}));
  EXPECT_TRUE(emulated.emulator->attached_buffers().empty());
  // Only the detach of id 9 is logged as rejected by the emulator.
  EXPECT_EQ(emulated.emulator->rejected_calls().size(), 1u);
}

TEST(BufferAttachments, ReplacingASetDetachesTheOldOneFirst) {
  auto emulated = open_emulated();
  auto buffer = HostBuffer::allocate(3 * kPage);
  ASSERT_TRUE(buffer);
  BufferAttachments current(emulated.device);
  ASSERT_TRUE(current.attach(1, buffer->data(), kPage));
  {
    BufferAttachments fresh(emulated.device);
    ASSERT_TRUE(fresh.attach(2, buffer->data() + kPage, kPage));
    ASSERT_TRUE(fresh.attach(3, buffer->data() + 2 * kPage, kPage));
    emulated.emulator->clear_trace();
    // Move assignment first detaches what `current` owned (id 1) and then takes over ids 2 and 3
    // without issuing any request.
    current = std::move(fresh);
    EXPECT_EQ(emulated.trace(), Trace{"ioctl 0xc008ed0c 1"});
  }
  EXPECT_EQ(emulated.trace(), Trace{"ioctl 0xc008ed0c 1"});  // the moved-from set owns nothing
  current.detach_all();
  // After the move, ids 2 and 3 belong to `current` in their attach order, so detach_all releases
  // 3 before 2.
  EXPECT_EQ(emulated.trace(),
            (Trace{"ioctl 0xc008ed0c 1", "ioctl 0xc008ed0c 3", "ioctl 0xc008ed0c 2"}));
}

}  // namespace
}  // namespace zel::driver
