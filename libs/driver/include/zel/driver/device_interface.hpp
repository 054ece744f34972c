#pragma once

// What passes between the host and the accelerator's kernel driver: the ioctl requests, the
// records some of them point at, and the registers of the window that the host uses. Shared by
// the driver, which issues the requests, and the emulated accelerator, which answers them.

#include <cstddef>
#include <cstdint>

namespace zel::driver {

// ioctl requests on the device file's descriptor. The third argument is 0 unless noted.
namespace request {
inline constexpr unsigned long kAttachZel = 0xC008ED0A;
inline constexpr unsigned long kSetZelId = 0xC008ED0E;
inline constexpr unsigned long kStopMonitoring = 0xED22;
// Argument: the address of a MailboxRecord.
inline constexpr unsigned long kZmxMailbox = 0xC008ED1F;
inline constexpr unsigned long kStartMonitoring = 0xED23;
inline constexpr unsigned long kAccumulateErrors = 0xED24;
inline constexpr unsigned long kNotifyReset = 0x4004ED2D;
// Argument: the address of a 32-bit 0.
inline constexpr unsigned long kSetSecondaryZelId = 0x4008ED2F;
// Argument: the address of an AttachmentRecord.
inline constexpr unsigned long kAttachHostBuffer = 0xC008ED0B;
// Argument: the buffer id itself, as an integer.
inline constexpr unsigned long kDetachHostBuffer = 0xC008ED0C;
inline constexpr unsigned long kDetachAllHostBuffers = 0xED12;
}  // namespace request

// A ZMX mailbox block: five 32-bit words.
inline constexpr std::size_t kMailboxWords = 5;
// The request word 0 of the reset transaction; the device answers with the same upper half.
inline constexpr std::uint32_t kZmxResetRequest = 0x4078020E;

// The record the mailbox request points at; the kernel driver runs the transaction and fills
// the response block.
struct MailboxRecord {
  std::uint64_t request_address;   // five u32 words
  std::uint64_t response_address;  // five u32 words
};
static_assert(sizeof(MailboxRecord) == 16);

// The record the attach request points at. Until detached, the device reaches `length` bytes of
// page-aligned host memory at `address` under `id`.
struct AttachmentRecord {
  std::uint32_t id;
  std::uint32_t length;
  std::uint64_t address;
};
static_assert(sizeof(AttachmentRecord) == 16);

// Register offsets in the window.
namespace reg {
// Exchange control: read after each replayed configuration write; bits 1 and 10 are cleared
// while the exchange buffer registers are taken over.
inline constexpr std::uint32_t kExchangeControl = 0x2000;
// Autoloader control; kAutoloaderBusy reads 1 while a command runs, the device clears it.
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
inline constexpr std::uint32_t kAutoloaderParameter = 0x206C;
// Successive stores form a data stream.
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
// HSP registers: the host writes a non-zero value, the device answers by writing 0. Only the
// low 16 bits count.
inline constexpr std::uint32_t kHspMark = 0x302C;
inline constexpr std::uint32_t kHspHandshake = 0x3030;
// 0x800 is written here before host buffers are attached and at session start.
inline constexpr std::uint32_t kHostBufferControl = 0x3044;
// Exchange buffer registers: bank A at 0x5404 + 0x400 k, bank B at 0x1B804 + 0x400 k, k = 0..7.
inline constexpr std::uint32_t kExchangeBankA = 0x5404;
inline constexpr std::uint32_t kExchangeBankB = 0x1B804;
inline constexpr std::uint32_t kExchangeBankStride = 0x400;
inline constexpr std::uint32_t kExchangeBankRegisters = 8;
// The highest register offset of the window; every offset is a multiple of 4.
inline constexpr std::uint32_t kLastRegister = 0x7FFFC;
}  // namespace reg

// Whether `offset` names a register of the window: 4-aligned and at most reg::kLastRegister.
constexpr bool is_register_offset(std::uint32_t offset) noexcept {
  return offset % 4 == 0 && offset <= reg::kLastRegister;
}

}  // namespace zel::driver
