// Attaching host memory to the device and detaching it again.

#include <utility>

#include "zel/driver/buffer_attachments.hpp"
#include "zel/driver/device.hpp"
#include "zel/driver/device_interface.hpp"

namespace zel::driver {

// Rejects lengths of 0 or above 0xFFFFFFFF before any request, because the attachment record
// carries the length as a 32-bit field. The kernel receives the record's address as an integer.
// Any nonzero return from the request becomes Io "attach host buffer".
std::expected<void, DriverError> Device::attach_buffer(std::uint32_t id, std::byte* address,
                                                       std::size_t length) {
  if (length > 0xFFFFFFFF) return std::unexpected(DriverError::invalid("host buffer too large"));
  if (length == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  AttachmentRecord record{id, static_cast<std::uint32_t>(length),
                          reinterpret_cast<std::uintptr_t>(address)};
  if (const ErrorNumber code =
          ioctl(request::kAttachHostBuffer, reinterpret_cast<std::uintptr_t>(&record));
      code != 0) {
    return std::unexpected(DriverError::io("attach host buffer", OsError{code}));
  }
  return {};
}

// Takes over the other object's ids and leaves it with an empty list, so only this object will
// detach those buffers.
BufferAttachments::BufferAttachments(BufferAttachments&& other) noexcept
    : device_(other.device_), ids_(std::exchange(other.ids_, {})) {}

BufferAttachments& BufferAttachments::operator=(BufferAttachments&& other) noexcept {
  if (this != &other) {
    // This object's own attachments are detached before it takes over the other's, so none of them
    // is left attached without a record.
    detach_all();
    device_ = other.device_;
    ids_ = std::exchange(other.ids_, {});
  }
  return *this;
}

std::expected<void, DriverError> BufferAttachments::attach(std::uint32_t id, std::byte* address,
                                                           std::size_t length) {
  // The id is recorded only after the attach succeeds, so a failed attach is never detached later.
  if (auto attached = device_->attach_buffer(id, address, length); !attached) return attached;
  ids_.push_back(id);
  return {};
}

void BufferAttachments::detach_all() noexcept {
  // Take the ids out first, so that the set is empty whatever the detach requests do.
  const std::vector<std::uint32_t> ids = std::exchange(ids_, {});
  // Buffers are detached in the reverse of the order they were attached.
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
    (void)device_->ioctl(request::kDetachHostBuffer, *id);  // nothing to do about a failure
  }
}

}  // namespace zel::driver
