#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel/driver/device.hpp"
#include "zel/driver/driver_error.hpp"

namespace zel::driver {

// The host buffers attached to a device on behalf of one owner, by buffer id in attachment
// order. Destroying the set detaches every id, newest first, ignoring failures; an empty set
// issues nothing. The device is borrowed and must outlive the set; the memory behind the ids
// must stay mapped until the set is destroyed. Move-only: a moved-from set is empty.
class BufferAttachments {
 public:
  explicit BufferAttachments(Device& device) noexcept : device_(&device) {}

  BufferAttachments(BufferAttachments&& other) noexcept;
  // Detaches this set's ids first, then takes over the other's.
  BufferAttachments& operator=(BufferAttachments&& other) noexcept;
  BufferAttachments(const BufferAttachments&) = delete;
  BufferAttachments& operator=(const BufferAttachments&) = delete;
  ~BufferAttachments() { detach_all(); }

  // Device::attach_buffer, recording `id` only when the attachment succeeded.
  std::expected<void, DriverError> attach(std::uint32_t id, std::byte* address, std::size_t length);
  // Records an id that the owner attached on its own.
  void add(std::uint32_t id) { ids_.push_back(id); }
  // Detaches every id, newest first, ignoring failures, and leaves the set empty.
  void detach_all() noexcept;

  std::span<const std::uint32_t> ids() const noexcept { return ids_; }
  std::size_t size() const noexcept { return ids_.size(); }
  bool empty() const noexcept { return ids_.empty(); }
  Device& device() const noexcept { return *device_; }

 private:
  Device* device_;
  std::vector<std::uint32_t> ids_;
};

}  // namespace zel::driver
