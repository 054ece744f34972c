#pragma once

// The kernel side's table of host buffers attached to the device, and the device's DMA into
// them. The memory belongs to the host process; the table only records where it is.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zel/emulator/emulator.hpp"

namespace zel::emulator {

class HostBufferTable {
 public:
  bool contains(std::uint32_t id) const noexcept;
  // The attachment of `id`, or null.
  const AttachedBuffer* find(std::uint32_t id) const noexcept;
  // Records an attachment whose record the kernel side has checked; its id must be new.
  void attach(const AttachedBuffer& buffer);
  // Forgets the attachment of `id`; false when there is none.
  bool detach(std::uint32_t id);
  void detach_all() noexcept { buffers_.clear(); }

  // In attachment order.
  const std::vector<AttachedBuffer>& buffers() const noexcept { return buffers_; }

  // `length` bytes at `offset` of buffer `id`, or nothing when `id` is not attached or the
  // range does not lie inside the attachment.
  std::optional<std::span<std::byte>> dma(std::uint32_t id, std::uint64_t offset,
                                          std::uint64_t length) const;

 private:
  std::vector<AttachedBuffer> buffers_;
};

}  // namespace zel::emulator
