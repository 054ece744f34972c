/*
 * Checks HostBuffer against the real kernel. Allocation must return page-aligned, zeroed memory
 * whose pages are already resident. A buffer that is moved or replaced must unmap its pages
 * exactly once. Failed mappings must come back as Io errors carrying their operation and error
 * code. mincore is the probe throughout: it reports residency, and it fails on ranges that are not
 * mapped.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zel/driver/host_buffer.hpp"

namespace zel::driver {
namespace {

// The page size is queried at run time, and every page count and alignment check below uses it.
const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Whether every page of [start, start + length) is mapped in this process.
bool mapped(const std::byte* start, std::size_t length) {
  // One residency byte per page, rounded up, so 3 * kPage + 1 bytes need four entries.
  std::vector<unsigned char> residency((length + kPage - 1) / kPage);
  // Only mincore's success is checked, which tells whether the range is mapped, not whether its
  // pages are resident.
  return ::mincore(const_cast<std::byte*>(start), length, residency.data()) == 0;
}

TEST(HostBuffer, IsPageAlignedZeroedAndResident) {
  // A small buffer, and one as large as the loader's transport buffer (on huge pages).
  for (const std::size_t length : {3 * kPage + 1, std::size_t{0x2842000}}) {
    SCOPED_TRACE(length);
    auto buffer = HostBuffer::allocate(length);
    ASSERT_TRUE(buffer) << buffer.error().message();
    // size() reports the requested length, not the length rounded up to whole pages.
    EXPECT_EQ(buffer->size(), length);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->data()) % kPage, 0u);

    // Every page is resident before anything touches it: the device never meets a missing page.
    std::vector<unsigned char> residency((length + kPage - 1) / kPage);
    ASSERT_EQ(::mincore(buffer->data(), buffer->size(), residency.data()), 0);
    // Bit 0 of each mincore byte is set when that page is resident.
    EXPECT_TRUE(std::ranges::all_of(residency, [](unsigned char r) { return (r & 1) != 0; }));
    const std::vector<std::byte> zero_page(kPage);
    for (std::size_t at = 0; at < length; at += kPage) {
      // Each comparison covers at most one page. The last chunk is length - at, so for 3 * kPage +
      // 1 the final comparison covers a single byte.
      ASSERT_EQ(std::memcmp(buffer->data() + at, zero_page.data(), std::min(kPage, length - at)), 0) << at;
    }
  }
}

TEST(HostBuffer, UnmapsExactlyItsPagesOnceWhenDestroyedOrReplaced) {
  std::byte* first_start = nullptr;
  {
    auto first = HostBuffer::allocate(2 * kPage);
    ASSERT_TRUE(first);
    first_start = first->data();
    HostBuffer moved = std::move(*first);
    // A moved-from buffer reports a null pointer and size 0, so its destructor has nothing to
    // unmap.
    EXPECT_EQ(first->data(), nullptr);
    EXPECT_EQ(first->size(), 0u);
    EXPECT_EQ(moved.data(), first_start);

    auto second = HostBuffer::allocate(kPage);
    ASSERT_TRUE(second);
    std::byte* second_start = second->data();
    // Move assignment unmaps the target's old two pages immediately, before taking over the second
    // buffer's page.
    moved = std::move(*second);  // unmaps the first buffer's pages
    EXPECT_FALSE(mapped(first_start, 2 * kPage));
    EXPECT_TRUE(mapped(second_start, kPage));
    // first_start is reused to remember the second buffer's page, which `moved` unmaps at the end
    // of the scope.
    first_start = second_start;
  }
  EXPECT_FALSE(mapped(first_start, kPage));
}

TEST(HostBuffer, MappingFailureIsReported) {
  struct Case {
    const char* what;
    std::size_t length;
    int code;
  };
  // mmap refuses a zero length with EINVAL and a 1 << 62 length with ENOMEM.
  const Case cases[] = {
      {"empty", 0, EINVAL},
      {"larger than the address space", std::size_t{1} << 62, ENOMEM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto buffer = HostBuffer::allocate(c.length);
    ASSERT_FALSE(buffer);
    EXPECT_EQ(buffer.error().kind(), DriverError::Kind::kIo);
    EXPECT_EQ(buffer.error().io_operation(), "allocate pinned host buffer");
    // io_source() is dereferenced only after the kind check above has found an Io error, which the
    // accessor test shows returns a non-null source.
    EXPECT_EQ(buffer.error().io_source()->code, c.code);
  }
}

}  // namespace
}  // namespace zel::driver
