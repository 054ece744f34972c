/*
 * Keeps the attached host buffers in a vector in attachment order, searched linearly by id for
 * each lookup. attach adds without checking, so an id stays unique only because callers test
 * contains first. dma hands back a span into the host's memory after a bounds check.
 */
#include "host_buffer_table.hpp"

#include <algorithm>

namespace zel::emulator {

bool HostBufferTable::contains(std::uint32_t id) const noexcept {
  return std::ranges::any_of(buffers_, [id](const AttachedBuffer& b) { return b.id == id; });
}

const AttachedBuffer* HostBufferTable::find(std::uint32_t id) const noexcept {
  const auto found =
      std::ranges::find_if(buffers_, [id](const AttachedBuffer& b) { return b.id == id; });
  return found == buffers_.end() ? nullptr : &*found;
}

void HostBufferTable::attach(const AttachedBuffer& buffer) { buffers_.push_back(buffer); }

bool HostBufferTable::detach(std::uint32_t id) {
  const auto found =
      std::ranges::find_if(buffers_, [id](const AttachedBuffer& b) { return b.id == id; });
  if (found == buffers_.end()) return false;
  // Erasing from the vector keeps the remaining buffers in attachment order.
  buffers_.erase(found);
  return true;
}

std::optional<std::span<std::byte>> HostBufferTable::dma(std::uint32_t id, std::uint64_t offset,
                                                         std::uint64_t length) const {
  const auto found =
      std::ranges::find_if(buffers_, [id](const AttachedBuffer& b) { return b.id == id; });
  if (found == buffers_.end()) return std::nullopt;
  // Written so that no sum can wrap: offset <= length of buffer, then length <= what is left.
  if (offset > found->length || length > found->length - offset) return std::nullopt;
  // Example: a 16-byte buffer accepts offset 16 with length 0, giving an empty span. Offset 10
  // with length 7 fails, since 7 > 16 - 10.
  return std::span<std::byte>(found->address + offset, static_cast<std::size_t>(length));
}

}  // namespace zel::emulator
