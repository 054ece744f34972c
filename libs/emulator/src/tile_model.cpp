/*
 * Models the tiles' boot path behind the autoloader and HSP mark registers. The host streams
 * bootloader words through the data register, starts a stream command, and then starts a copy
 * command naming the last tile. When the copy finishes after the latency, a load begins. Each mark
 * 1 the host stores then hands over the transport buffer, which holds either a batch of up to 64
 * tile descriptors with framed images or an all-0xff execute sentinel. The answer to the mark
 * checks that buffer, collects each tile's image into `images_`, and on the sentinel hands the
 * images to `application_` and moves to the running state. Every rule the host breaks goes to
 * `device_.fault` and stops the command or answer.
 */
#include "tile_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include "registers.hpp"

namespace zel::emulator {
namespace {

// The autoloader's commands and the parameters that go with them.
constexpr std::uint32_t kStreamCommand = 0x0010013f;
// A stream command's parameter must equal this value ORed with the streamed length; for example,
// 2048 streamed bytes need 0x02000800.
constexpr std::uint32_t kStreamParameter = 0x02000000;
constexpr std::uint32_t kCopyCommandLowBits = 0x13f;  // the last tile index sits above bit 9
// ORed with the bootloader's block count; for example, a 2048-byte bootloader expects 0x0209c002.
constexpr std::uint32_t kCopyParameter = 0x0209c000;
// The tile field of a copy command must be below this, so a load names 1 to 2048 tiles.
constexpr std::size_t kMaxTiles = 2048;
constexpr std::size_t kBootloaderBlock = 1024;
constexpr std::size_t kMaxBootloader = 4096;

// The transport buffer as the secondary loaders read it.
constexpr std::uint32_t kTransportBufferId = 0;
// The first 4096 bytes hold 64 descriptors of 8 bytes each: a 32-bit frame offset, then a 32-bit
// frame count.
constexpr std::size_t kDescriptorArea = 4096;
constexpr std::size_t kTilesPerBatch = 64;
// Each frame is a 16-byte header, a 992-byte payload and a 16-byte 0xff trailer starting at 1008:
// 16 + 992 + 16 = 1024.
constexpr std::size_t kFrameSize = 1024;
constexpr std::size_t kFrameHeader = 16;
constexpr std::size_t kFramePayload = 992;
constexpr std::size_t kTrailerOffset = 1008;
constexpr std::uint32_t kLastFrameFlag = 0x08000000;
constexpr std::uint32_t kProgramAddress = 0x4c010;
constexpr std::uint32_t kTileMemoryEndForImages = 0xe7bb0;
constexpr std::size_t kMaxFrames = (kTileMemoryEndForImages - kProgramAddress) / kFramePayload;  // 643
// The smallest image a secondary loader takes: 16692 bytes, which fill 17 frames.
constexpr std::size_t kMinImage = 16692;
constexpr std::size_t kMinFrames = (kMinImage + kFramePayload - 1) / kFramePayload;
// The secondary loaders read a transport buffer of exactly this size.
constexpr std::size_t kTransportBufferSize = 0x2842000;
// That is 512 bytes: the descriptors fill bytes 0 to 511, and bytes 512 to 4095 must be zero.
constexpr std::size_t kDescriptorsEnd = 8 * kTilesPerBatch;
// What the loader's guard stores in the exchange buffer registers while it holds them: bank A
// is given back its restore value right away, bank B keeps the takeover value.
constexpr std::uint32_t kExchangeTakeover = 0x07fffffa;
constexpr std::uint32_t kExchangeControlTakenBits = 0x402;  // bits 1 and 10, clear while held

// Reads a little-endian word whatever the host's byte order; the memcpy allows any alignment.
std::uint32_t word_at(const std::byte* bytes) noexcept {
  std::uint8_t raw[4];
  std::memcpy(raw, bytes, sizeof raw);
  return static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8 |
         static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
}

// True for an empty span.
bool all_ff(std::span<const std::byte> bytes) {
  return std::ranges::all_of(bytes, [](std::byte b) { return b == std::byte{0xff}; });
}

// The offset of the first byte of `bytes` that is not `fill`, if any. Compared in blocks, as the
// whole 42 MB transport buffer passes here at every hand-over.
std::optional<std::size_t> first_unlike(std::span<const std::byte> bytes, std::byte fill) {
  static constexpr std::size_t kBlock = 4096;
  static const std::array<std::byte, kBlock> zeros{};
  static const auto ones = [] {
    std::array<std::byte, kBlock> block;
    block.fill(std::byte{0xff});
    return block;
  }();
  // Only fills of 0 and 0xff have a reference block. For those, a whole block that matches is
  // skipped with one memcmp, and only a block that differs is scanned byte by byte for the exact
  // offset. Other fills are always scanned byte by byte. The offset returned is relative to the
  // start of `bytes`.
  const std::byte* reference = fill == std::byte{0} ? zeros.data() : fill == std::byte{0xff} ? ones.data() : nullptr;
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    const std::size_t length = std::min(kBlock, bytes.size() - at);
    if (reference != nullptr && std::memcmp(bytes.data() + at, reference, length) == 0) continue;
    for (std::size_t i = at; i < at + length; ++i) {
      if (bytes[i] != fill) return i;
    }
  }
  return std::nullopt;
}

// A fingerprint of the bytes the host hands over with a mark: the descriptor area and the frames
// it describes, so that a host writing them while the device holds the mark is noticed.
std::uint64_t fingerprint(std::span<const std::byte> buffer) {
  // The range covers at least the descriptor area, clamped to the buffer. Unless the first 8 bytes
  // are all 0xff (the sentinel's mark), each descriptor's end of frames stretches it, computed in
  // 64 bits so a huge offset or count cannot wrap, and again clamped to the buffer.
  std::size_t end = std::min(buffer.size(), kDescriptorArea);
  if (!all_ff(buffer.first(std::min<std::size_t>(8, buffer.size())))) {
    for (std::size_t i = 0; i < kTilesPerBatch && 8 * i + 8 <= buffer.size(); ++i) {
      const std::uint64_t tile_end = std::uint64_t{word_at(buffer.data() + 8 * i)} +
                                     std::uint64_t{word_at(buffer.data() + 8 * i + 4)} * kFrameSize;
      end = std::max<std::size_t>(end, std::min<std::uint64_t>(tile_end, buffer.size()));
    }
  }
  std::uint64_t hash = 0xcbf29ce484222325;
  std::size_t at = 0;
  // Whole 8-byte words are mixed with a multiply and a right-shift xor; the last 0 to 7 bytes are
  // mixed one by one.
  for (; at + 8 <= end; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, buffer.data() + at, sizeof word);
    hash = (hash ^ word) * 0x100000001b3;
    hash ^= hash >> 29;
  }
  for (; at < end; ++at) hash = (hash ^ std::to_integer<std::uint64_t>(buffer[at])) * 0x100000001b3;
  return hash;
}

}  // namespace

// Stores to any other offset, the parameter register included, change nothing here.
void TileModel::store(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kAutoloaderControlRegister: autoloader_control(value); break;
    case kAutoloaderDataRegister: autoloader_data(value); break;
    case kHspMarkRegister: mark(value); break;
    default: break;  // the parameter register is read when a command starts
  }
}

// A store while a command runs faults. A store without the busy bit discards both the stream and
// the taken bootloader, so the host must stream again before the next copy.
void TileModel::autoloader_control(std::uint32_t value) {
  if (busy_) {
    device_.fault(fmt::format("autoloader control 0x{:x} stored while a command runs", value));
    return;
  }
  if ((value & kAutoloaderBusy) == 0) {
    stream_.clear();
    taken_bootloader_.clear();
    return;
  }
  const std::uint32_t parameter = device_.read_register(kAutoloaderParameterRegister);
  if (value == kStreamCommand) {
    const std::size_t length = stream_.size();
    // Because `autoloader_data` caps the stream at 4096 bytes, a nonzero multiple of 1024 here
    // means 1 to 4 blocks.
    if (length == 0 || length % kBootloaderBlock != 0) {
      device_.fault(fmt::format("autoloader stream command after {} streamed bytes, not 1 to 4 blocks of 1024",
                                length));
      return;
    }
    if (parameter != (kStreamParameter | length)) {
      device_.fault(fmt::format("autoloader stream command with parameter 0x{:x}, expected 0x{:x} for {} streamed bytes",
                                parameter, kStreamParameter | length, length));
      return;
    }
    // The streamed bytes become the bootloader that copy commands use, and the stream starts empty
    // for the next one.
    taken_bootloader_ = std::exchange(stream_, {});
    busy_ = true;
    finish_command(Command::kStream, 0);
    return;
  }
  // The low 9 bits must be 0x13f and the last tile index lies above them. For example, 0x73f names
  // last index 3, which is 4 tiles.
  if ((value & 0x1ff) == kCopyCommandLowBits && (value >> 9) < kMaxTiles) {
    if (taken_bootloader_.empty()) {
      device_.fault(fmt::format("autoloader copy command 0x{:x} without a streamed bootloader", value));
      return;
    }
    const std::uint32_t expected = kCopyParameter | static_cast<std::uint32_t>(taken_bootloader_.size() / kBootloaderBlock);
    if (parameter != expected) {
      device_.fault(fmt::format("autoloader copy command with parameter 0x{:x}, expected 0x{:x}", parameter, expected));
      return;
    }
    busy_ = true;
    finish_command(Command::kCopy, (value >> 9) + 1);
    return;
  }
  // Any other value with the busy bit set is refused, and busy stays false.
  device_.fault(fmt::format("unknown autoloader command 0x{:x}", value));
}

// The command finishes after the latency, when the device clears the busy bit; a busy
// autoloader never finishes.
void TileModel::finish_command(Command command, std::size_t tiles) {
  // With this setting nothing is scheduled, so `busy_` stays true and every later control or data
  // store faults.
  if (device_.settings().autoloader_busy) return;
  device_.schedule(device_.now() + device_.settings().latency, [this, command, tiles] {
    busy_ = false;
    // Only the busy bit is cleared; the host's other bits in the control register stay as they
    // were.
    device_.write_register(kAutoloaderControlRegister,
                           device_.read_register(kAutoloaderControlRegister) & ~kAutoloaderBusy);
    // A finished stream command only frees the autoloader; a finished copy starts a fresh load.
    if (command != Command::kCopy) return;
    state_ = TileState::kLoading;
    tile_count_ = tiles;
    tile_bootloader_ = taken_bootloader_;
    // The storage of the last load's images is kept for this one's: loads of the same size then
    // touch no fresh memory.
    for (auto& [tile, image] : images_) spare_images_.push_back(std::move(image));
    images_.clear();
    batches_taken_ = 0;
    // The value the loader's guard puts back into exchange control when it lets go.
    exchange_control_at_load_ = device_.read_register(kExchangeControlRegister);
  });
}

// Each word is appended as 4 bytes, low byte first. A word that would take the stream past 4096
// bytes is refused whole.
void TileModel::autoloader_data(std::uint32_t value) {
  if (busy_) {
    device_.fault(fmt::format("autoloader data 0x{:x} stored while a command runs", value));
    return;
  }
  if (stream_.size() + 4 > kMaxBootloader) {
    device_.fault(fmt::format("autoloader stream exceeds {} bytes", kMaxBootloader));
    return;
  }
  for (int shift = 0; shift < 32; shift += 8) stream_.push_back(static_cast<std::uint8_t>(value >> shift));
}

void TileModel::mark(std::uint32_t value) {
  // Only one mark may be outstanding; it is released in the answer callback.
  if (mark_outstanding_) {
    device_.fault(fmt::format("mark {} stored while the device still holds mark {}; the host stores a mark only "
                              "after the device answered the previous one",
                              value, *mark_outstanding_));
    return;
  }
  // Before any load, a nonzero mark is simply answered after the latency with no checks; a mark of
  // 0 is ignored in every state.
  if (state_ == TileState::kReset) {
    if (value == 0) return;
    mark_outstanding_ = value;
    device_.answer_after(kHspMarkRegister, [this] {
      mark_outstanding_.reset();
      return true;
    });
    return;
  }
  if (value == 0) return;
  if (value != 1) {
    device_.fault(fmt::format("mark {} while the tiles wait for their images; the secondary loaders take only 1", value));
    return;
  }
  // The secondary loaders read the buffer when they take the mark, after the latency; what the
  // host hands over is fixed at the store, so a change in between is a host that did not wait.
  const auto handed = device_.dma(kTransportBufferId, 0, kTransportBufferSize);
  const std::optional<std::uint64_t> handed_print =
      handed ? std::optional(fingerprint(*handed)) : std::nullopt;
  mark_outstanding_ = value;
  // The answer's result is `take`'s verdict on the handed-over buffer.
  device_.answer_after(kHspMarkRegister, [this, handed_print] {
    mark_outstanding_.reset();
    return take(handed_print);
  });
}

// Checks run in this order: an attachment under id 0 exists, it has the exact size, the device can
// reach it, the bytes still match the print from the store, and the exchange registers are held.
// Only then do the first 8 bytes choose between the sentinel and a batch.
bool TileModel::take(std::optional<std::uint64_t> handed_print) {
  const std::string what = sentinel_due() ? "execute sentinel" : fmt::format("bootloader batch {}", batches_taken_);
  const auto attached = device_.attached_buffers();
  const auto transport =
      std::ranges::find_if(attached, [](const AttachedBuffer& b) { return b.id == kTransportBufferId; });
  if (transport == attached.end()) {
    device_.fault(fmt::format("{}: mark 1 without a transport buffer attached under id {}", what, kTransportBufferId));
    return false;
  }
  if (transport->length != kTransportBufferSize) {
    device_.fault(fmt::format("{}: transport buffer attached under id {} with {} bytes; the secondary loaders read "
                              "0x{:x}",
                              what, kTransportBufferId, transport->length, kTransportBufferSize));
    return false;
  }
  const auto reached = device_.dma(kTransportBufferId, 0, kTransportBufferSize);
  if (!reached) {
    device_.fault(fmt::format("{}: the transport buffer under id {} is out of the device's reach", what,
                              kTransportBufferId));
    return false;
  }
  const std::span<const std::byte> buffer = *reached;
  if (!handed_print || fingerprint(buffer) != *handed_print) {
    device_.fault(fmt::format("{}: the host wrote the transport buffer while the device held mark 1", what));
    return false;
  }
  if (!exchange_registers_held(what)) return false;
  const std::span<const std::byte> descriptors = buffer.first(kDescriptorArea);
  return all_ff(descriptors.first(8)) ? take_sentinel(buffer) : take_batch(buffer);
}

// While the loader holds the exchange buffer registers: control bits 1 and 10 clear, bank A back
// at its restore value, bank B at the takeover value.
bool TileModel::exchange_registers_held(const std::string& what) {
  // Both bits must be clear; if either is set, the load is refused.
  const std::uint32_t control = device_.read_register(kExchangeControlRegister);
  if ((control & kExchangeControlTakenBits) != 0) {
    device_.fault(fmt::format("{}: exchange control 0x{:x} reads 0x{:x}; bits 1 and 10 are clear while the loader "
                              "holds the exchange buffer registers",
                              what, kExchangeControlRegister, control));
    return false;
  }
  // Every bank A register must read its restore value and every bank B register the takeover
  // value; the first mismatch is reported.
  for (const auto& [bank, registers, expected] :
       {std::tuple{"A", kExchangeBankA, kExchangeBankAReset}, std::tuple{"B", kExchangeBankB, kExchangeTakeover}}) {
    for (const std::uint32_t offset : registers) {
      if (const std::uint32_t value = device_.read_register(offset); value != expected) {
        device_.fault(fmt::format("{}: exchange buffer register 0x{:x} (bank {}) reads 0x{:x}, expected 0x{:x} "
                                  "while the loader holds the exchange buffer registers",
                                  what, offset, bank, value, expected));
        return false;
      }
    }
  }
  return true;
}

// Hot path: every framed byte of a load passes here once.
bool TileModel::take_batch(std::span<const std::byte> buffer) {
  const std::size_t batch = batches_taken_;
  // Each batch covers 64 tiles. For example, with 128 tiles, batches 0 and 1 are taken and a third
  // faults here.
  if (batch * kTilesPerBatch >= tile_count_) {
    device_.fault(fmt::format("bootloader batch {}: all {} tiles already hold their images", batch, tile_count_));
    return false;
  }
  const std::span<const std::byte> descriptors = buffer.first(kDescriptorArea);
  // The fault reports the stray byte's offset from the buffer start, so `kDescriptorsEnd` is added
  // back.
  if (const auto stray = first_unlike(descriptors.subspan(kDescriptorsEnd), std::byte{0})) {
    device_.fault(fmt::format("bootloader batch {}: descriptor area byte {} is not 0; the bytes after the {} "
                              "descriptors are zero",
                              batch, kDescriptorsEnd + *stray, kTilesPerBatch));
    return false;
  }
  // The first tile's frames must start right after the descriptor area, and each later tile's
  // frames right after the previous tile's.
  std::size_t next = kDescriptorArea;
  for (std::size_t i = 0; i < kTilesPerBatch; ++i) {
    const std::string where = fmt::format("bootloader batch {} descriptor {}", batch, i);
    const std::uint32_t offset = word_at(descriptors.data() + 8 * i);
    const std::uint32_t frames = word_at(descriptors.data() + 8 * i + 4);
    if (offset != next) {
      device_.fault(fmt::format("{}: frames at offset {}, not at {} where the previous tile's frames end", where, offset, next));
      return false;
    }
    if (frames < kMinFrames || frames > kMaxFrames) {
      device_.fault(fmt::format("{}: {} frames; an image takes {} frames (the smallest image, {} bytes) to {}, "
                                "ending at or before 0x{:x}",
                                where, frames, kMinFrames, kMinImage, kMaxFrames, kTileMemoryEndForImages));
      return false;
    }
    // Computed in 64 bits so that a large offset and count cannot wrap past the size check.
    const std::uint64_t framed_end = std::uint64_t{offset} + std::uint64_t{frames} * kFrameSize;
    const auto framed = framed_end <= buffer.size()
                            ? std::optional(buffer.subspan(offset, std::size_t{frames} * kFrameSize))
                            : std::nullopt;
    if (!framed) {
      device_.fault(fmt::format("{}: {} frames at offset {} leave the transport buffer", where, frames, offset));
      return false;
    }
    // The tile is named by the second header word of the tile's first frame, and every later frame
    // must name the same tile.
    const std::uint32_t tile = word_at(framed->data() + 4);
    if (tile >= tile_count_) {
      device_.fault(fmt::format("{} frame 0: tile {} holds no bootloader; the autoloader gave {} tiles", where, tile,
                                tile_count_));
      return false;
    }
    if (images_.contains(tile)) {
      device_.fault(fmt::format("{} frame 0: tile {} is loaded twice", where, tile));
      return false;
    }
    // A spare vector from the last load is reused; `clear` keeps its capacity.
    std::vector<std::uint8_t> image;
    if (!spare_images_.empty()) {
      image = std::move(spare_images_.back());
      spare_images_.pop_back();
      image.clear();
    }
    image.reserve(std::size_t{frames} * kFramePayload);
    for (std::uint32_t e = 0; e < frames; ++e) {
      const std::byte* frame = framed->data() + std::size_t{e} * kFrameSize;
      const std::uint32_t index = word_at(frame);
      const std::uint32_t named = word_at(frame + 4);
      const std::uint32_t last = word_at(frame + 8);
      const std::uint32_t reserved = word_at(frame + 12);
      // Only the final frame carries 0x08000000 in its third word; every other frame carries 0.
      const std::uint32_t expected_last = e + 1 == frames ? kLastFrameFlag : 0;
      std::string problem;
      // The first failing check in this order is the one reported.
      if (index != e) {
        problem = fmt::format("frame index {}", index);
      } else if (named != tile) {
        problem = fmt::format("names tile {}, but the descriptor's first frame names tile {}", named, tile);
      } else if (last != expected_last) {
        problem = fmt::format("last-frame word 0x{:x}, expected 0x{:x}", last, expected_last);
      } else if (reserved != 0) {
        problem = fmt::format("reserved header word 0x{:x}, expected 0", reserved);
      } else if (!all_ff({frame + kTrailerOffset, kFrameSize - kTrailerOffset})) {
        problem = "trailer is not 16 bytes of 0xff";
      }
      if (!problem.empty()) {
        device_.fault(fmt::format("{} frame {}: {}", where, e, problem));
        return false;
      }
      const auto* payload = reinterpret_cast<const std::uint8_t*>(frame + kFrameHeader);
      // The image grows by 992 bytes per frame, so a tile of n frames ends with n × 992 bytes.
      image.insert(image.end(), payload, payload + kFramePayload);
    }
    images_.emplace(tile, std::move(image));
    next += std::size_t{frames} * kFrameSize;
  }
  // Everything after the last tile's frames must be zero up to the end of the 0x2842000-byte
  // buffer.
  if (const auto stray = first_unlike(buffer.subspan(next), std::byte{0})) {
    device_.fault(fmt::format("bootloader batch {}: transport buffer byte {} is not 0; the bytes after the last "
                              "frame at {} are zero",
                              batch, next + *stray, next));
    return false;
  }
  ++batches_taken_;
  return true;
}

bool TileModel::take_sentinel(std::span<const std::byte> buffer) {
  // Every byte of the whole buffer must be 0xff, not just the 8 bytes that chose this path.
  if (const auto first = first_unlike(buffer, std::byte{0xff})) {
    device_.fault(fmt::format("execute sentinel: transport buffer byte {} is 0x{:x}, not 0xff; the sentinel fills "
                              "the whole buffer",
                              *first, static_cast<unsigned>(buffer[*first])));
    return false;
  }
  // Every one of the tiles named by the copy command must hold an image before the tiles run.
  if (images_.size() != tile_count_) {
    device_.fault(fmt::format("execute sentinel after {} of {} tiles received their images", images_.size(),
                              tile_count_));
    return false;
  }
  // The application receives the images together with the batch count and the exchange control
  // value read when the load began.
  state_ = TileState::kRunning;
  application_.start(images_, ApplicationModel::Loaded{batches_taken_, exchange_control_at_load_});
  return true;
}

}  // namespace zel::emulator
