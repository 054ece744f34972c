#include "zel/driver/host_buffer.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace zel::driver {
namespace {

// Buffers of at least this many bytes are backed by transparent huge pages where the system
// offers them: the loader's transport buffer is scanned whole by the device for every batch.
constexpr std::size_t kHugePageThreshold = std::size_t{2} << 20;

// Maps `length` bytes with every page faulted in; nullptr with errno set on failure.
void* map_resident(std::size_t length) {
  if (length < kHugePageThreshold) {
    void* start = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return start == MAP_FAILED ? nullptr : start;
  }
  // Huge pages must be asked for before the pages are faulted in, so the mapping is populated
  // only after the advice.
  void* start = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return nullptr;
  (void)::madvise(start, length, MADV_HUGEPAGE);  // advice only: without it the pages are small
  if (::madvise(start, length, MADV_POPULATE_WRITE) != 0) {
    if (errno != EINVAL) {
      const int error = errno;
      ::munmap(start, length);
      errno = error;
      return nullptr;
    }
    // A kernel without populate advice: touch every page instead.
    for (std::size_t at = 0; at < length; at += 4096) static_cast<volatile std::byte*>(start)[at] = std::byte{0};
  }
  return start;
}

}  // namespace

std::expected<HostBuffer, DriverError> HostBuffer::allocate(std::size_t length) {
  void* start = map_resident(length);
  if (start == nullptr) return std::unexpected(DriverError::io("allocate pinned host buffer", OsError::last()));
  // Fresh anonymous pages read as zero: the kernel zeroed them when it faulted them in, so they
  // are not filled again.
  return HostBuffer(static_cast<std::byte*>(start), length);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : start_(std::exchange(other.start_, nullptr)), length_(std::exchange(other.length_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    release();
    start_ = std::exchange(other.start_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::release() noexcept {
  if (start_ != nullptr) ::munmap(std::exchange(start_, nullptr), std::exchange(length_, 0));
}

}  // namespace zel::driver
