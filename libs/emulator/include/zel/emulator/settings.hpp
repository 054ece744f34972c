#pragma once

// The settings of the emulated accelerator, and the device text that selects them.
//
// On the command line the emulated accelerator is chosen by a device text that begins with
// "emu:", followed by zero or more settings separated by commas:
//
//   clock=real | clock=virtual  time base of every device wait. With `virtual`, a sleep advances
//                               the clock at once, so a 10 s timeout expires without waiting
//                               (default real).
//   latency-us=N                each answer of the device (an HSP register cleared, an
//                               autoloader command finished) becomes visible N microseconds
//                               after the host's store (decimal, default 0).
//   fail-open=E                 opening the device file fails with error number E (decimal).
//   fail-map=E                  mapping the register window fails with error number E.
//   fail-ioctl=R:E              the request with number R (hexadecimal, e.g. c008ed0e) fails
//                               with error number E; may be given once for each request.
//   zmx=W                       word 0 of the mailbox response (hexadecimal); by default
//                               kDefaultZmxResponse, whose upper half is 0x4078.
//   stuck=G                     host stores to HSP register G (302c or 3030) do not take: it
//                               keeps reading 1.
//   stall=G@N                   the device answers HSP register G N times (decimal), then never
//                               again.
//   autoloader-busy             the autoloader's busy bit never clears.
//   corrupt-output=N            the device inverts one byte of the first output slice of the
//                               N-th host call it runs, counted from 0 over every call since the
//                               session started (applications that carry a device program).
//   fail-call=N[:E]             the N-th kernel-side call of the run (open, map, unmap, close and
//                               every ioctl, counted from 1 in the order the host makes them)
//                               fails with error number E (decimal, default 5, EIO); the calls
//                               after it behave normally. A failed ioctl, open or map has no
//                               effect; unmap and close, whose errors the port does not pass on,
//                               still release the window and the descriptor, as the kernel's
//                               close does.
//   unplug=N                    surprise removal after the N-th register access (load or store,
//                               counted from 1; 0: before the first): from then on every load
//                               returns 0xffffffff, stores are dropped, the autoloader, the tiles
//                               and DMA stop, and every ioctl fails with ENODEV, as a device that
//                               fell off the bus. Unmap and close still release.
//   count-calls                 when the port is destroyed, one line on standard error:
//                               "emulated accelerator: K kernel-side calls, R register accesses",
//                               the ranges of fail-call and unplug for the same run; after a
//                               call that fail-call failed, "; call N failed: " and the call's
//                               trace text follow (see Emulator's trace).
//
// N, the counts of fail-call and unplug, are decimal and fit 64 bits; fail-call's N is at least 1.
// Hexadecimal values may carry a "0x" prefix; error numbers lie in 1..4095, the kernel's range;
// R must be one of the device's requests. A setting given again replaces the earlier one (for
// fail-ioctl, the one of the same request; for stuck and stall, the one of the same register).
// Anything else, including an empty setting between commas, is an error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "zel/driver/device_port.hpp"
#include "zel/driver/driver_error.hpp"

namespace zel::emulator {

// The prefix of a device text that selects the emulated accelerator.
inline constexpr std::string_view kDeviceTextPrefix = "emu:";

// HSP registers: the mark register and the handshake register.
inline constexpr std::uint32_t kHspMarkRegister = 0x302c;
inline constexpr std::uint32_t kHspHandshakeRegister = 0x3030;

// Word 0 of the mailbox response unless `zmx` says otherwise: the reset request word echoed.
inline constexpr std::uint32_t kDefaultZmxResponse = 0x4078020e;

enum class ClockKind { kReal, kVirtual };

// The default error number of fail-call: EIO.
inline constexpr driver::ErrorNumber kDefaultFailCallError = 5;

// One kernel-side call that fails on purpose.
struct FailCall {
  std::uint64_t call = 1;  // counted from 1 over open, map, unmap, close and every ioctl
  driver::ErrorNumber error = kDefaultFailCallError;
  bool operator==(const FailCall&) const = default;
};

struct EmulatorSettings {
  ClockKind clock = ClockKind::kReal;
  // Delay between the host's store and the device's answer becoming visible.
  std::chrono::microseconds latency{0};
  std::optional<driver::ErrorNumber> fail_open;
  std::optional<driver::ErrorNumber> fail_map;
  // Request number -> error number returned for it.
  std::map<unsigned long, driver::ErrorNumber> fail_ioctl;
  std::uint32_t zmx_response = kDefaultZmxResponse;
  // HSP registers (kHspMarkRegister, kHspHandshakeRegister) whose host stores do not take.
  std::set<std::uint32_t> stuck;
  // HSP register -> number of answers the device gives it before it stops answering it.
  std::map<std::uint32_t, std::uint64_t> stall_after;
  bool autoloader_busy = false;
  // The host call (counted from 0 since the session started) whose first output slice gets
  // one inverted byte.
  std::optional<std::uint64_t> corrupt_output;
  std::optional<FailCall> fail_call;
  // The device is removed after this many register accesses.
  std::optional<std::uint64_t> unplug_after;
  bool count_calls = false;

  // Not reachable from the device text. On the virtual clock a register load takes this much
  // time, like a read across the bus; a host that polls without sleeping thus still sees time
  // pass and reaches its deadline.
  std::chrono::nanoseconds virtual_load_time{1000};

  // Not reachable from the device text. Whether the port checks, when it is destroyed, that the
  // host left nothing behind (see Emulator). Only tests that drive the kernel side call by call,
  // and leave it as they please, turn it off.
  bool audit = true;

  bool operator==(const EmulatorSettings&) const = default;
};

// Parses the settings that follow "emu:" in a device text (`text` excludes the prefix).
// An unknown or malformed setting yields DriverError::invalid("invalid emulator setting " +
// the setting's text); nothing is opened by parsing.
std::expected<EmulatorSettings, driver::DriverError> parse_emulator_settings(std::string_view text);

}  // namespace zel::emulator
