#include "zel/driver/host_buffer.hpp"

#include <sys/mman.h>

#include <cstring>
#include <utility>

namespace zel::driver {

std::expected<HostBuffer, DriverError> HostBuffer::allocate(std::size_t length) {
  void* start = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (start == MAP_FAILED) {
    return std::unexpected(DriverError::io("allocate pinned host buffer", OsError::last()));
  }
  // Fresh anonymous pages read as zero already; the fill states the contract rather than
  // relying on it, and touches every page once more before the device is given the memory.
  std::memset(start, 0, length);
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
