// The host exchange session: creation, page attachment and session start.

#include "zel/driver/host_session.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "driver_log.hpp"
#include "zel/driver/device_interface.hpp"
#include "zel/driver/host_storage_reuse.hpp"
#include "zel/log/log.hpp"

namespace zel::driver {
namespace {

// Gives the buffer offset of the 4-byte command word, which must lie wholly inside the command
// page.
std::expected<std::uint64_t, DriverError> command_position(const package::HostExchange& exchange,
                                                           const HostPageMap& pages) {
  const auto page = pages.find(exchange.command_page);
  if (page == pages.end()) return std::unexpected(DriverError::invalid("missing command page"));
  // Checking len < 4 first keeps len - 4 from wrapping; a 16-byte page, for example, accepts
  // offsets 0 through 12.
  if (page->second.len < 4 || exchange.command_offset > page->second.len - 4) {
    return std::unexpected(
        DriverError::invalid(fmt::format("command word exceeds page {}", exchange.command_page)));
  }
  return page->second.offset + exchange.command_offset;
}

}  // namespace

std::expected<HostSession, DriverError> HostSession::create(Device& device,
                                                            package::HostExchange exchange) {
  // Pages are aligned to the page size that sysconf reports.
  auto layout = layout_host_pages(exchange.pages, ::sysconf(_SC_PAGESIZE));
  if (!layout) return std::unexpected(std::move(layout.error()));
  // The length is 64-bit and must fit in size_t before the buffer can be mapped.
  if (layout->buffer_length > SIZE_MAX) {
    return std::unexpected(DriverError::invalid("host page arena is too large"));
  }
  auto buffer = HostBuffer::allocate(static_cast<std::size_t>(layout->buffer_length));
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  return HostSession(device, std::move(exchange), std::move(*layout), std::move(*buffer));
}

// The command position's error is kept rather than thrown, so a bad command page fails only when
// write_command_word runs.
HostSession::HostSession(Device& device, package::HostExchange exchange, HostPageLayout layout,
                         HostBuffer buffer)
    : command_position_(command_position(exchange, layout.ranges)),
      page_ranges_(std::move(layout.ranges)),
      buffer_(std::move(buffer)),
      device_(&device),
      attachments_(device),
      exchange_(std::move(exchange)) {
  // What stays the same for a call while the session lives; the first call of a name wins.
  calls_.reserve(exchange_.calls.size());
  for (std::size_t index = 0; index < exchange_.calls.size(); ++index) {
    const package::HostCall& call = exchange_.calls[index];
    // A repeated name fails to insert and is skipped, so each name maps to the entry of its first
    // call.
    if (!call_index_.emplace(call.name, calls_.size()).second) continue;
    // Each entry holds the call's position in exchange_.calls, whether it reuses storage, and its
    // plan.
    calls_.push_back({index, host_call_reuses_storage(call), plan_of(call)});
  }
}

// Plans resolve against this session's page ranges and buffer length.
HostCallPlan HostSession::plan_of(const package::HostCall& call) const {
  return plan_host_call(call, page_ranges_, buffer_.size());
}

const HostSession::CallEntry* HostSession::find_call(std::string_view name) const {
  const auto found = call_index_.find(name);
  // Returns nullptr for an unknown name; otherwise the pointer points into calls_.
  return found == call_index_.end() ? nullptr : &calls_[found->second];
}

std::expected<void, DriverError> HostSession::attach() {
  log::emit(log::Level::kInfo, kLogTarget, "attaching host exchange pages",
            {{"pages", exchange_.page_table.size()}});
  attachments_ = BufferAttachments(*device_);  // detaches the pages attached before, newest first
  // A non-zero return is an errno value and is wrapped as an I/O error.
  if (const ErrorNumber code = device_->ioctl(request::kDetachAllHostBuffers, 0); code != 0) {
    return std::unexpected(DriverError::io("detach all host buffers", OsError{code}));
  }
  // Destroyed on failure, which detaches what this call attached, newest first.
  BufferAttachments attached(*device_);
  // Pages attach in page-table order, each as its own range within the one host buffer.
  for (const std::uint32_t id : exchange_.page_table) {
    const auto page = page_ranges_.find(id);
    if (page == page_ranges_.end()) {
      return std::unexpected(DriverError::invalid(fmt::format("missing host page {}", id)));
    }
    // This value is written before each page is attached, and start() writes it before the
    // handshake too.
    device_->store32(reg::kHostBufferControl, 0x800);
    if (auto ok = attached.attach(id, buffer_.data() + page->second.offset,
                                  static_cast<std::size_t>(page->second.len));
        !ok) {
      return ok;
    }
  }
  // Only a fully attached set replaces the session's attachments; after an early return the
  // session keeps the empty set assigned above.
  attachments_ = std::move(attached);
  return {};
}

// The steps run in order: raise the mark, wait on the handshake register, attach the pages, then
// signal and wait on the same register again.
std::expected<void, DriverError> HostSession::start() {
  log::emit(log::Level::kInfo, kLogTarget, "starting host exchange session",
            {{"startup_mark", exchange_.startup_mark}});
  device_->store32(reg::kHostBufferControl, 0x800);
  device_->store32(reg::kHspMark, 1);
  (void)device_->load32(reg::kHspMark);  // the store reaches the device before polling starts
  // A timeout here returns before any page is detached or attached.
  if (auto ready = device_->wait_mark(reg::kHspHandshake, 0, kHandshakeTimeout); !ready)
    return ready;
  // An attach failure returns before the device is signalled.
  if (auto attached = attach(); !attached) return attached;
  signal();
  if (auto taken = device_->wait_mark(reg::kHspHandshake, 0, kHandshakeTimeout); !taken)
    return taken;
  log::emit(log::Level::kInfo, kLogTarget, "host exchange session started");
  return {};
}

// Sets the handshake register to 1; start() and the phase loop then wait on this same register.
void HostSession::signal() {
  device_->store32(reg::kHspHandshake, 1);
  (void)device_->load32(reg::kHspHandshake);  // the store reaches the device before polling starts
}

}  // namespace zel::driver
