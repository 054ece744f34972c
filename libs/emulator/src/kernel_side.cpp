// The kernel driver's side of the device file: the requests on the descriptor and the checks of
// their arguments.

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "device_core.hpp"
#include "kernel_requests.hpp"

namespace zel::emulator {
namespace {

// How long the host waits for the device's answer to an HSP store before it gives up: until
// then the device may still be working with the host's memory.
constexpr std::chrono::seconds kHostPatience{10};

// Host-memory record of a mailbox request: the addresses of the request block and the response
// block, each five 32-bit words.
struct MailboxRecord {
  std::uint64_t request;
  std::uint64_t response;
};
using MailboxBlock = std::array<std::uint32_t, 5>;

// Host-memory record of an attach host buffer request: buffer id, byte length and start address.
struct AttachmentRecord {
  std::uint32_t id;
  std::uint32_t length;
  std::uint64_t address;
};
// These layouts must match the 16-byte records copied byte for byte out of host memory by
// read_user.
static_assert(sizeof(MailboxRecord) == 16 && sizeof(AttachmentRecord) == 16);

// Asked of the system once, then cached for the life of the process.
std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Whether every page of [address, address + length) is mapped in this process, as the kernel
// finds out when it copies from or pins user memory.
bool mapped(std::uintptr_t address, std::uint64_t length) {
  // A zero address or length counts as unmapped. The overflow test subtracts instead of adding.
  // With a 64-bit address space, address 0xfffffffffffff000 and length 0x1001 fail, since 0x1000
  // exceeds the 0xfff left.
  if (address == 0 || length == 0) return false;
  if (length - 1 > std::numeric_limits<std::uintptr_t>::max() - address) return false;
  // Rounds both ends down to page starts. Example with 4096-byte pages: address 0x1ffe and length
  // 4 give first 0x1000, last 0x2000 and span 0x2000, which is two pages.
  const std::uintptr_t mask = ~(page_size() - 1);
  const std::uintptr_t first = address & mask;
  const std::uintptr_t last = (address + (length - 1)) & mask;
  const std::uintptr_t span = last - first + page_size();
  // mincore writes one byte per page of the range, so the vector is sized to the page count.
  std::vector<unsigned char> residency(span / page_size());
  // mincore fails when any page in the range is unmapped, so success alone means every page is
  // mapped; the residency bytes themselves are ignored.
  return ::mincore(reinterpret_cast<void*>(first), span, residency.data()) == 0;
}

// Copies a T in from user memory, as copy_from_user does: nothing for a null, misaligned or
// unmapped address.
template <typename T>
std::optional<T> read_user(std::uintptr_t address) {
  // Alignment is checked against T, so a MailboxBlock needs only 4-byte alignment while the
  // records need 8.
  if (address == 0 || address % alignof(T) != 0 || !mapped(address, sizeof(T))) {
    return std::nullopt;
  }
  // memcpy into a local object means the result is a snapshot and does not alias host memory.
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(T));
  return value;
}

}  // namespace

// Applies the same page test used for kernel-side copies to the bytes of a span.
bool DeviceCore::host_memory_mapped(std::span<const std::byte> bytes) {
  return mapped(reinterpret_cast<std::uintptr_t>(bytes.data()), bytes.size());
}

// Records an audit violation when an attached buffer's memory is gone before the kernel side lets
// go of it.
void DeviceCore::check_detached_memory(const AttachedBuffer& buffer) {
  // A buffer whose earlier detach failed is the kernel side's to keep pinned, not the host's.
  if (!audit_.detach_was_asked(buffer.id) && !host_memory_mapped({buffer.address, buffer.length})) {
    audit_.violation(fmt::format("host buffer {} unmapped before it was detached", buffer.id));
  }
}

// answers_due_ pairs HSP register offsets with the time of the host's store. A detach within
// kHostPatience of any such store faults on the first one found and stops; older stores are
// ignored. Example: a detach 3 s after a store faults, one 12 s after does not.
void DeviceCore::check_answers_awaited(const std::string& what) {
  for (const auto& [offset, stored] : answers_due_) {
    const auto waited = clock_.now() - stored;
    if (waited >= kHostPatience) continue;
    fault(fmt::format("{} {} us after the host's store to HSP register 0x{:x}, which the device had not answered "
                      "yet; the host waits {} s for an answer before it gives up and takes its memory back",
                      what, std::chrono::duration_cast<std::chrono::microseconds>(waited).count(), offset,
                      kHostPatience.count()));
    return;
  }
}

// Marks buffers as asked to detach even when the request then fails, so check_detached_memory
// later accepts their memory being gone. An argument above 32 bits cannot name a buffer and is
// skipped.
void DeviceCore::note_detach_asked(unsigned long request, std::uintptr_t argument) {
  if (request == kDetachHostBuffer && argument <= std::numeric_limits<std::uint32_t>::max()) {
    audit_.detach_asked(static_cast<std::uint32_t>(argument));
  } else if (request == kDetachAllHostBuffers) {
    for (const AttachedBuffer& buffer : buffers_.buffers()) audit_.detach_asked(buffer.id);
  }
}

// Builds the trace line for a call, reading the host's records where it can, and falls back to the
// raw argument in hex when an address cannot be read.
std::string DeviceCore::describe_ioctl(unsigned long request, std::uintptr_t argument) {
  const std::string head = fmt::format("ioctl 0x{:x} ", request);
  const std::string raw = fmt::format("{}0x{:x}", head, argument);
  switch (request) {
    case kDetachHostBuffer:
      // A detach argument is the buffer id itself, printed in decimal.
      return fmt::format("{}{}", head, argument);
    case kAttachHostBuffer: {
      const auto record = read_user<AttachmentRecord>(argument);
      if (!record) return raw;
      return fmt::format("{}{} 0x{:x}", head, record->id, record->length);
    }
    case kZmxMailbox: {
      const auto record = read_user<MailboxRecord>(argument);
      // The mailbox line lists the five request words, e.g. ioctl 0xc008ed1f 0x4078020e 0x0 0x0
      // 0x0 0x0; the response block is not read.
      const auto words = record ? read_user<MailboxBlock>(record->request) : std::nullopt;
      if (!words) return raw;
      return fmt::format("{}0x{:x}", head, fmt::join(*words, " 0x"));
    }
    case kSetSecondaryZelId: {
      const auto id = read_user<std::uint32_t>(argument);
      if (!id) return raw;
      return fmt::format("{}{}", head, *id);
    }
    default:
      // Requests whose argument must be 0 print it in decimal, so a stray value still shows.
      if (request_takes_zero(request)) return fmt::format("{}{}", head, argument);
      return raw;
  }
}

// The checks run in a fixed order. A result from count_kernel_call wins over everything, even a
// closed descriptor. Then come the descriptor, known-request, removal and configured-failure
// checks, and then the attach requirement. Of these, only the descriptor, unknown-request and
// attach checks go through reject. The others return their error directly, after noting a detach
// request.
driver::ErrorNumber DeviceCore::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  const std::string call = describe_ioctl(request, argument);
  record(call);
  if (const auto injected = count_kernel_call(call)) {
    note_detach_asked(request, argument);
    return *injected;
  }
  // A descriptor other than the open one, or any descriptor when none is open, gives EBADF.
  if (!open_fd_ || fd != *open_fd_) {
    return reject(call, fmt::format("descriptor {} is not open", fd), EBADF);
  }
  if (!known_request(request)) return reject(call, "unknown request", ENOTTY);
  if (removed()) {
    note_removal();
    note_detach_asked(request, argument);
    return ENODEV;
  }
  // The settings can name requests that fail with a given error number before any handling.
  if (const auto fail = settings_.fail_ioctl.find(request); fail != settings_.fail_ioctl.end()) {
    note_detach_asked(request, argument);
    return fail->second;
  }
  // Every request except attach ZEL needs an attached device, set ZEL ID included.
  if (request != kAttachZel && !zel_attached_) {
    return reject(call, "device not attached", EINVAL);
  }
  const driver::ErrorNumber result = handle_request(call, request, argument);
  // A request the kernel side refused did not happen; one it carried out takes its place in the
  // order the device expects.
  if (result == 0 && !faulted()) protocol_.request(request);
  return result;
}

driver::ErrorNumber DeviceCore::handle_request(const std::string& call, unsigned long request,
                                               std::uintptr_t argument) {
  // Requests that take no argument are refused with EINVAL when given one, so that call never
  // reaches the protocol check.
  if (request_takes_zero(request) && argument != 0) {
    return reject(call, "argument must be 0", EINVAL);
  }
  switch (request) {
    case kAttachZel:
      // A second attach is refused with EBUSY and changes nothing.
      if (zel_attached_) return reject(call, "device already attached", EBUSY);
      zel_attached_ = true;
      return 0;
    case kZmxMailbox:
      return zmx_mailbox(call, argument);
    case kSetSecondaryZelId: {
      const auto id = read_user<std::uint32_t>(argument);
      if (!id) return reject(call, "bad id address", EFAULT);
      // A nonzero secondary id still succeeds for the host, but faults the device.
      if (*id != 0) fault(fmt::format("set secondary ZEL ID: id {}; the device takes only 0", *id));
      return 0;
    }
    case kAttachHostBuffer:
      return attach_host_buffer(call, argument);
    case kDetachHostBuffer:
      if (argument > std::numeric_limits<std::uint32_t>::max()) {
        return reject(call, "buffer id out of range", EINVAL);
      }
      // The memory and pending-answer checks run before the detach, while the buffer is still in
      // the table. An unknown id skips them and gives ENOENT.
      if (const AttachedBuffer* buffer = buffers_.find(static_cast<std::uint32_t>(argument))) {
        check_detached_memory(*buffer);
        check_answers_awaited(fmt::format("host buffer {} detached", buffer->id));
      }
      if (!buffers_.detach(static_cast<std::uint32_t>(argument))) {
        return reject(call, "buffer not attached", ENOENT);
      }
      return 0;
    case kDetachAllHostBuffers:
      // Every attached buffer is checked before all are dropped. With none attached, the
      // pending-answer check is skipped and the request still succeeds.
      for (const AttachedBuffer& buffer : buffers_.buffers()) check_detached_memory(buffer);
      if (!buffers_.buffers().empty()) check_answers_awaited("host buffers detached");
      buffers_.detach_all();
      return 0;
    default:  // set ZEL ID, monitoring, error accumulation, reset notice: nothing to model
      return 0;
  }
}

// Reads the record, then its request block, then checks that the response block is non-null,
// aligned and mapped before writing to it; each bad address gives EFAULT.
driver::ErrorNumber DeviceCore::zmx_mailbox(const std::string& call, std::uintptr_t argument) {
  const auto record = read_user<MailboxRecord>(argument);
  if (!record) return reject(call, "bad mailbox record address", EFAULT);
  const auto request = read_user<MailboxBlock>(record->request);
  if (!request) return reject(call, "bad mailbox request block address", EFAULT);
  if (record->response == 0 || record->response % alignof(MailboxBlock) != 0 ||
      !mapped(record->response, sizeof(MailboxBlock))) {
    return reject(call, "bad mailbox response block address", EFAULT);
  }
  // Only the reset word is known. Any other word gives EINVAL and leaves the response block
  // untouched.
  if ((*request)[0] != kZmxResetRequest) {
    return reject(call, fmt::format("unknown mailbox request word 0x{:x}", (*request)[0]), EINVAL);
  }
  // The reset request carries no parameters; the device refuses one that claims some.
  for (std::size_t word = 1; word < request->size(); ++word) {
    if ((*request)[word] != 0) {
      fault(fmt::format("ZMX mailbox: reset request word {} is 0x{:x}, not 0", word, (*request)[word]));
      break;
    }
  }
  // A faulted device gets EIO with its response block unwritten, whether the fault came from a
  // nonzero parameter word or from earlier.
  if (faulted()) return reject(call, "device does not answer", EIO);
  // The answer's first word comes from the settings; the other four are zero.
  const MailboxBlock response = {settings_.zmx_response, 0, 0, 0, 0};
  std::memcpy(reinterpret_cast<void*>(record->response), response.data(), sizeof(response));
  return 0;
}

driver::ErrorNumber DeviceCore::attach_host_buffer(const std::string& call,
                                                   std::uintptr_t argument) {
  // Each check has its own error: EFAULT for bad addresses or unmapped memory, EINVAL for empty,
  // unaligned or wrapping buffers, and EEXIST for a duplicate id. The EEXIST check keeps ids
  // unique in the table.
  const auto record = read_user<AttachmentRecord>(argument);
  if (!record) return reject(call, "bad attachment record address", EFAULT);
  if (record->address == 0) return reject(call, "null buffer address", EFAULT);
  if (record->length == 0) return reject(call, "empty buffer", EINVAL);
  if (record->address % page_size() != 0) {
    return reject(call, fmt::format("address 0x{:x} not page-aligned", record->address), EINVAL);
  }
  // The same subtraction test as in mapped, done here so a wrapping buffer gets EINVAL rather than
  // EFAULT.
  if (record->length - 1 > std::numeric_limits<std::uintptr_t>::max() - record->address) {
    return reject(call, "buffer wraps around the address space", EINVAL);
  }
  if (!mapped(static_cast<std::uintptr_t>(record->address), record->length)) {
    return reject(call, "buffer memory not mapped", EFAULT);
  }
  if (buffers_.contains(record->id)) {
    return reject(call, fmt::format("buffer id {} already attached", record->id), EEXIST);
  }
  // The audit learns of the attachment just before the table records it; nothing in between can
  // fail.
  audit_.attached(record->id);
  buffers_.attach({.id = record->id,
                   .address = reinterpret_cast<std::byte*>(record->address),
                   .length = record->length});
  return 0;
}

}  // namespace zel::emulator
