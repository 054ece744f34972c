#pragma once

// The requests the accelerator's kernel driver answers on the device file's descriptor.

#include <cstdint>

namespace zel::emulator {

inline constexpr unsigned long kAttachZel = 0xc008ed0a;
inline constexpr unsigned long kSetZelId = 0xc008ed0e;
inline constexpr unsigned long kStopMonitoring = 0xed22;
inline constexpr unsigned long kZmxMailbox = 0xc008ed1f;
inline constexpr unsigned long kStartMonitoring = 0xed23;
inline constexpr unsigned long kAccumulateErrors = 0xed24;
inline constexpr unsigned long kNotifyReset = 0x4004ed2d;
inline constexpr unsigned long kSetSecondaryZelId = 0x4008ed2f;
inline constexpr unsigned long kAttachHostBuffer = 0xc008ed0b;
inline constexpr unsigned long kDetachHostBuffer = 0xc008ed0c;
inline constexpr unsigned long kDetachAllHostBuffers = 0xed12;

// Word 0 of the one mailbox request the device knows: reset.
inline constexpr std::uint32_t kZmxResetRequest = 0x4078020e;

// Whether the kernel driver knows the request.
constexpr bool known_request(unsigned long request) noexcept {
  switch (request) {
    case kAttachZel:
    case kSetZelId:
    case kStopMonitoring:
    case kZmxMailbox:
    case kStartMonitoring:
    case kAccumulateErrors:
    case kNotifyReset:
    case kSetSecondaryZelId:
    case kAttachHostBuffer:
    case kDetachHostBuffer:
    case kDetachAllHostBuffers:
      return true;
    default:
      return false;
  }
}

// Whether the request's argument must be 0.
constexpr bool request_takes_zero(unsigned long request) noexcept {
  switch (request) {
    case kAttachZel:
    case kSetZelId:
    case kStopMonitoring:
    case kStartMonitoring:
    case kAccumulateErrors:
    case kNotifyReset:
    case kDetachAllHostBuffers:
      return true;
    default:
      return false;
  }
}

}  // namespace zel::emulator
