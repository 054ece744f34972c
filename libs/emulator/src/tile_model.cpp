#include "tile_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "registers.hpp"

namespace zel::emulator {
namespace {

// The autoloader's commands and the parameters that go with them.
constexpr std::uint32_t kStreamCommand = 0x0010013f;
constexpr std::uint32_t kStreamParameter = 0x02000000;
constexpr std::uint32_t kCopyCommandLowBits = 0x13f;  // the last tile index sits above bit 9
constexpr std::uint32_t kCopyParameter = 0x0209c000;
constexpr std::size_t kMaxTiles = 2048;
constexpr std::size_t kBootloaderBlock = 1024;
constexpr std::size_t kMaxBootloader = 4096;

// The transport buffer as the secondary loaders read it.
constexpr std::uint32_t kTransportBufferId = 0;
constexpr std::size_t kDescriptorArea = 4096;
constexpr std::size_t kTilesPerBatch = 64;
constexpr std::size_t kFrameSize = 1024;
constexpr std::size_t kFrameHeader = 16;
constexpr std::size_t kFramePayload = 992;
constexpr std::size_t kTrailerOffset = 1008;
constexpr std::uint32_t kLastFrameFlag = 0x08000000;
constexpr std::uint32_t kProgramAddress = 0x4c010;
constexpr std::uint32_t kTileMemoryEndForImages = 0xe7bb0;
constexpr std::size_t kMaxFrames = (kTileMemoryEndForImages - kProgramAddress) / kFramePayload;  // 643

std::uint32_t word_at(const std::byte* bytes) noexcept {
  std::uint8_t raw[4];
  std::memcpy(raw, bytes, sizeof raw);
  return static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8 |
         static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
}

bool all_ff(std::span<const std::byte> bytes) {
  return std::ranges::all_of(bytes, [](std::byte b) { return b == std::byte{0xff}; });
}

}  // namespace

void TileModel::store(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kAutoloaderControlRegister: autoloader_control(value); break;
    case kAutoloaderDataRegister: autoloader_data(value); break;
    case kHspMarkRegister: mark(value); break;
    default: break;  // the parameter register is read when a command starts
  }
}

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
    taken_bootloader_ = std::exchange(stream_, {});
    busy_ = true;
    finish_command(Command::kStream, 0);
    return;
  }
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
  device_.fault(fmt::format("unknown autoloader command 0x{:x}", value));
}

// The command finishes after the latency, when the device clears the busy bit; a busy
// autoloader never finishes.
void TileModel::finish_command(Command command, std::size_t tiles) {
  if (device_.settings().autoloader_busy) return;
  device_.schedule(device_.now() + device_.settings().latency, [this, command, tiles] {
    busy_ = false;
    device_.write_register(kAutoloaderControlRegister,
                           device_.read_register(kAutoloaderControlRegister) & ~kAutoloaderBusy);
    if (command != Command::kCopy) return;
    state_ = TileState::kLoading;
    tile_count_ = tiles;
    tile_bootloader_ = taken_bootloader_;
    // The storage of the last load's images is kept for this one's: loads of the same size then
    // touch no fresh memory.
    for (auto& [tile, image] : images_) spare_images_.push_back(std::move(image));
    images_.clear();
    batches_taken_ = 0;
  });
}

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
  if (state_ == TileState::kReset) {
    if (value != 0) device_.answer(kHspMarkRegister);
    return;
  }
  if (value == 0) return;
  if (value != 1) {
    device_.fault(fmt::format("mark {} while the tiles wait for their images; the secondary loaders take only 1", value));
    return;
  }
  const auto descriptors = device_.dma(kTransportBufferId, 0, kDescriptorArea);
  if (!descriptors) {
    device_.fault(fmt::format("mark 1 without a transport buffer of at least {} bytes attached under id {}",
                              kDescriptorArea, kTransportBufferId));
    return;
  }
  const bool sentinel = all_ff(descriptors->first(8));
  if (sentinel ? take_sentinel(*descriptors) : take_batch(*descriptors)) device_.answer(kHspMarkRegister);
}

// Hot path: every framed byte of a load passes here once.
bool TileModel::take_batch(std::span<const std::byte> descriptors) {
  const std::size_t batch = batches_taken_;
  if (batch * kTilesPerBatch >= tile_count_) {
    device_.fault(fmt::format("bootloader batch {}: all {} tiles already hold their images", batch, tile_count_));
    return false;
  }
  std::size_t next = kDescriptorArea;
  for (std::size_t i = 0; i < kTilesPerBatch; ++i) {
    const std::string where = fmt::format("bootloader batch {} descriptor {}", batch, i);
    const std::uint32_t offset = word_at(descriptors.data() + 8 * i);
    const std::uint32_t frames = word_at(descriptors.data() + 8 * i + 4);
    if (offset != next) {
      device_.fault(fmt::format("{}: frames at offset {}, not at {} where the previous tile's frames end", where, offset, next));
      return false;
    }
    if (frames == 0 || frames > kMaxFrames) {
      device_.fault(fmt::format("{}: {} frames; an image takes 1 to {} frames, ending at or before 0x{:x}", where,
                                frames, kMaxFrames, kTileMemoryEndForImages));
      return false;
    }
    const auto framed = device_.dma(kTransportBufferId, offset, std::uint64_t{frames} * kFrameSize);
    if (!framed) {
      device_.fault(fmt::format("{}: {} frames at offset {} leave the transport buffer", where, frames, offset));
      return false;
    }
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
      const std::uint32_t expected_last = e + 1 == frames ? kLastFrameFlag : 0;
      std::string problem;
      if (index != e) {
        problem = fmt::format("frame index {}", index);
      } else if (named != tile) {
        problem = fmt::format("names tile {}, but the descriptor's first frame names tile {}", named, tile);
      } else if (last != expected_last) {
        problem = fmt::format("last-frame word 0x{:x}, expected 0x{:x}", last, expected_last);
      } else if (!all_ff({frame + kTrailerOffset, kFrameSize - kTrailerOffset})) {
        problem = "trailer is not 16 bytes of 0xff";
      }
      if (!problem.empty()) {
        device_.fault(fmt::format("{} frame {}: {}", where, e, problem));
        return false;
      }
      const auto* payload = reinterpret_cast<const std::uint8_t*>(frame + kFrameHeader);
      image.insert(image.end(), payload, payload + kFramePayload);
    }
    images_.emplace(tile, std::move(image));
    next += std::size_t{frames} * kFrameSize;
  }
  ++batches_taken_;
  return true;
}

bool TileModel::take_sentinel(std::span<const std::byte> descriptors) {
  if (const auto first = std::ranges::find_if(descriptors, [](std::byte b) { return b != std::byte{0xff}; });
      first != descriptors.end()) {
    device_.fault(fmt::format("execute sentinel: descriptor area byte {} is 0x{:x}, not 0xff",
                              first - descriptors.begin(), static_cast<unsigned>(*first)));
    return false;
  }
  if (images_.size() != tile_count_) {
    device_.fault(fmt::format("execute sentinel after {} of {} tiles received their images", images_.size(),
                              tile_count_));
    return false;
  }
  state_ = TileState::kRunning;
  application_.start(images_);
  return true;
}

}  // namespace zel::emulator
