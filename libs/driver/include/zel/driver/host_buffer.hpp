#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "zel/driver/driver_error.hpp"

namespace zel::driver {

// Pinned, pre-faulted, zero-filled host memory that the device may reach once attached: a private
// anonymous mapping whose pages are all faulted in (zeroed by the system) when it is created, so
// that the device never meets a missing page; buffers of 2 MiB and more ask for transparent huge
// pages first. The start is page-aligned. Unmapped on destruction, exactly the start and
// length it was created with; detach every attachment of it first. Move-only; a moved-from buffer
// is empty and unmaps nothing.
class HostBuffer {
 public:
  // Maps `length` zero bytes. Failure (including a length of 0, which the system refuses, and
  // memory the system cannot fault in): Io "allocate pinned host buffer".
  static std::expected<HostBuffer, DriverError> allocate(std::size_t length);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::byte* data() const noexcept { return start_; }
  std::size_t size() const noexcept { return length_; }
  std::span<std::byte> bytes() const noexcept { return {start_, length_}; }

 private:
  HostBuffer(std::byte* start, std::size_t length) noexcept : start_(start), length_(length) {}
  void release() noexcept;

  std::byte* start_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace zel::driver
