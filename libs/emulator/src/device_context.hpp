#pragma once

// What the device core offers the models of the emulated accelerator (the tile model and the
// application model): the clock, answers and scheduled work, device-side register access, DMA
// to attached host memory, and the fault state. The models hold a reference to it; the core
// outlives them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel/emulator/emulator.hpp"
#include "zel/emulator/settings.hpp"

namespace zel::emulator {

class DeviceContext {
 public:
  virtual ~DeviceContext() = default;

  virtual const EmulatorSettings& settings() const noexcept = 0;

  // The device's clock, the same time base the host reads through the port.
  virtual std::chrono::nanoseconds now() = 0;

  // Answers the host's store to HSP register `offset` (kHspMarkRegister or
  // kHspHandshakeRegister): the register reads 0 from now() + latency on. A stuck register
  // ignores the answer; a stalled one gets no answer once it has had its count. Nothing happens
  // once the device has faulted.
  virtual void answer(std::uint32_t offset) = 0;
  // Like answer(), but the device takes what the store handed over only when it answers: at
  // now() + latency it runs `take`, and the register reads 0 from then on if `take` returned true
  // (a take that finds a protocol violation faults the device instead).
  virtual void answer_after(std::uint32_t offset, std::function<bool()> take) = 0;

  // Runs `work` when the device's clock reaches `due` (at the first register load at or after
  // it), in order of due time, then of scheduling. Dropped when the device faults.
  virtual void schedule(std::chrono::nanoseconds due, std::function<void()> work) = 0;

  // Device-side register access: no forwarding to a model, no trace, no checks beyond the
  // offset (which must be 4-aligned and at most 0x7fffc; others read 0xffffffff and are
  // not written).
  virtual std::uint32_t read_register(std::uint32_t offset) const = 0;
  virtual void write_register(std::uint32_t offset, std::uint32_t value) = 0;

  // `length` bytes at `offset` of attached host buffer `id`, or nothing when the buffer is not
  // attached or the range leaves it. The span is valid until the buffer is detached.
  virtual std::optional<std::span<std::byte>> dma(std::uint32_t id, std::uint64_t offset,
                                                  std::uint64_t length) = 0;
  // The attached host buffers, in attachment order.
  virtual std::vector<AttachedBuffer> attached_buffers() const = 0;

  // Whether the host stored 0x800 to host buffer control 0x3044 since the last host buffer
  // attachment or session start; a session start takes it.
  virtual bool take_host_buffer_control() = 0;
  // A session starts: the kernel side expects "detach all host buffers" before its pages.
  virtual void session_started() = 0;

  // The device stops answering for good and records `reason` (see Emulator::fault).
  virtual void fault(std::string reason) = 0;
  virtual bool faulted() const noexcept = 0;
};

}  // namespace zel::emulator
