#pragma once

// The tiles from reset to the running application.
//
// Autoloader (control 0x2068, parameter 0x206c, data stream 0x2070). A control store without
// the busy bit resets it and empties the stream; stores to the data register append one
// little-endian word each to the stream (at most 4096 bytes). A control store with the busy bit
// starts one of two commands, which runs until the device clears the bit after the latency:
//   stream 0x0010013f, parameter 0x02000000 | L: the autoloader takes the L streamed bytes as
//        the bootloader; L must be 1024, 2048, 3072 or 4096 and equal to the stream's length.
//   copy   ((n - 1) << 9) | 0x13f with n in 1..2048, parameter 0x0209c000 | L / 1024: when it
//        finishes, tiles 0 to n - 1 hold the taken bootloader and wait for their images; images
//        of an earlier load are forgotten.
// Anything else (another command, a command while one runs, data while one runs, a mismatched
// parameter, a copy without a taken bootloader) is a protocol violation.
//
// Mark register 0x302c. Before any tile holds the bootloader it is a plain HSP register: every
// non-zero store is answered. While the tiles wait for their images, each store of 1 hands the
// secondary loaders the transport buffer attached under id 0, which holds either
//   a batch: 64 tile descriptors (u32 offset of the first frame, u32 frame count) followed by
//        the framed images back to back from offset 4096. For each descriptor the device checks
//        that the frames start where the previous tile's ended, that there are 1 to 643 of them
//        (the image ends at or before 0xe7bb0) and that they lie in the buffer; for each frame,
//        its index, that every frame names the same tile, a tile that holds the bootloader and
//        has not been loaded before, the last-frame flag (on the last frame only) and the 0xff
//        trailer. The batch is answered once every tile of it has its image; or
//   the execute sentinel: a descriptor area of 0xff bytes. Every tile must have its image; the
//        device answers, the application starts with the tiles' images, and the mark register
//        belongs to the application from then on.
// The device takes what a store of 1 hands over when it answers, after the latency: it reads the
// transport buffer then, and a buffer that changed since the store (a host that did not wait for
// the answer) is a violation, as is any store to the mark register while a mark is unanswered.
// At each hand-over the buffer must be attached with exactly 0x2842000 bytes, the exchange
// registers must be as the loader's guard holds them (control bits 1 and 10 clear, bank A 0x2,
// bank B 0x07fffffa), a batch's descriptor area must be zero after its 64 descriptors and the
// buffer zero after the batch's last frame, each tile must have 17 (its image at least 16692
// bytes) to 643 frames whose reserved header word is 0, and the sentinel must fill the whole
// buffer with 0xff.
// A store of 0 is ignored; any other value, a buffer that is not attached, or a batch after the
// last is a protocol violation. A protocol violation faults the device with a reason naming the
// batch, descriptor and frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "application_model.hpp"
#include "device_context.hpp"
#include "tile_images.hpp"
#include "zel/emulator/emulator.hpp"

namespace zel::emulator {

class TileModel {
 public:
  TileModel(DeviceContext& device, ApplicationModel& application)
      : device_(device), application_(application) {}
  TileModel(const TileModel&) = delete;
  TileModel& operator=(const TileModel&) = delete;

  // The host stored `value` at `offset` (an autoloader register, or kHspMarkRegister while
  // owns_mark()); the register already holds the value.
  void store(std::uint32_t offset, std::uint32_t value);

  // Whether host stores to the mark register go to the tile model (until the application runs)
  // rather than to the application model.
  bool owns_mark() const noexcept { return state_ != TileState::kRunning; }

  TileState state() const noexcept { return state_; }
  // The tiles the last copy command gave the bootloader (0 before one finished).
  std::size_t tile_count() const noexcept { return tile_count_; }
  // The bootloader the tiles hold (empty before a copy command finished).
  std::span<const std::uint8_t> bootloader() const noexcept { return tile_bootloader_; }
  const TileImages& images() const noexcept { return images_; }
  std::size_t batches_taken() const noexcept { return batches_taken_; }

 private:
  enum class Command { kNone, kStream, kCopy };

  void autoloader_control(std::uint32_t value);
  void autoloader_data(std::uint32_t value);
  void finish_command(Command command, std::size_t tiles);
  void mark(std::uint32_t value);
  // Takes what mark 1 handed over, when the device answers it: the transport buffer must be the
  // one fingerprinted at the store. False when the device faulted.
  bool take(std::optional<std::uint64_t> handed_print);
  bool exchange_registers_held(const std::string& what);
  // Takes the batch or the sentinel in `buffer` (the whole transport buffer); false when the
  // device faulted.
  bool take_batch(std::span<const std::byte> buffer);
  bool take_sentinel(std::span<const std::byte> buffer);
  // Whether every tile holds its image, so that the execute sentinel comes next.
  bool sentinel_due() const noexcept { return batches_taken_ * 64 >= tile_count_; }

  DeviceContext& device_;
  ApplicationModel& application_;

  // Autoloader.
  std::vector<std::uint8_t> stream_;
  std::vector<std::uint8_t> taken_bootloader_;  // by the stream command
  bool busy_ = false;

  // Tiles.
  TileState state_ = TileState::kReset;
  std::size_t tile_count_ = 0;
  std::vector<std::uint8_t> tile_bootloader_;
  TileImages images_;
  std::vector<std::vector<std::uint8_t>> spare_images_;  // storage of the last load's images
  std::size_t batches_taken_ = 0;
  // Exchange control when the tiles received the bootloader, before the loader took it over.
  std::uint32_t exchange_control_at_load_ = 0;
  // The mark the host stored and the device has not answered yet.
  std::optional<std::uint32_t> mark_outstanding_;
};

}  // namespace zel::emulator
