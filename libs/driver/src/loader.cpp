#include "zel/driver/loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "driver_log.hpp"
#include "zel/driver/buffer_attachments.hpp"
#include "zel/driver/device_interface.hpp"
#include "zel/driver/exchange_buffer_guard.hpp"
#include "zel/driver/host_buffer.hpp"
#include "zel/log/log.hpp"

namespace zel::driver {
namespace {

std::unexpected<DriverError> invalid(std::string text) {
  return std::unexpected(DriverError::invalid(std::move(text)));
}

void put_u32(std::byte* out, std::uint32_t value) noexcept {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  std::memcpy(out, bytes, sizeof bytes);
}

// Everything a load holds on the device, released bottom-up on every way out of the load: the
// guard restores the exchange registers first, then buffer id 0 is detached, and the transport
// buffer is unmapped last, once the device can no longer reach it.
struct LoadResources {
  HostBuffer transport;
  BufferAttachments attached;
  std::optional<ExchangeBufferGuard> guard;
};

// Fills the transport buffer batch by batch. Each batch writes its descriptors and frames over
// the previous batch and zeroes only what the previous batch wrote beyond its own end, so the
// device sees at every hand-over exactly the bytes of a buffer zeroed and then filled anew.
class BatchWriter {
 public:
  explicit BatchWriter(std::span<std::byte> buffer) : buffer_(buffer) {}

  // Starts a batch: the frames go from the end of the descriptor area on.
  void begin() noexcept { next_ = kDescriptorAreaSize; }

  // Writes descriptor `index` and the frames of the first `image_bytes` bytes of `image` at the
  // next offset. The buffer always has room: a batch never exceeds kTilesPerBatch tiles of
  // kMaxFramesPerTile frames.
  void add(std::size_t index, std::uint32_t physical_tile, const package::TileImageView& image,
           std::size_t image_bytes) noexcept {
    const std::size_t frames = frame_count(image_bytes);
    std::byte* descriptor = buffer_.data() + index * kTileDescriptorSize;
    put_u32(descriptor, static_cast<std::uint32_t>(next_));
    put_u32(descriptor + 4, static_cast<std::uint32_t>(frames));
    const std::span<std::byte> out = buffer_.subspan(next_, frames * kFrameSize);
    write_tile_frames({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}, physical_tile, image, image_bytes);
    next_ += out.size();
  }

  // Ends a batch: zeroes what earlier batches left past this batch's frames. Returns the bytes
  // in use, descriptor area included.
  std::size_t end() noexcept {
    if (written_end_ > next_) std::memset(buffer_.data() + next_, 0, written_end_ - next_);
    written_end_ = next_;
    return next_;
  }

 private:
  std::span<std::byte> buffer_;
  std::size_t next_ = kDescriptorAreaSize;
  std::size_t written_end_ = kDescriptorAreaSize;  // everything past it still reads as zero
};

// The debugging form of an optional number: None, or Some(n).
std::string optional_text(std::optional<std::uint32_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// A tile's image as its secondary loader receives it: the tile's contiguous image, read
// straight from its segments, and its length padded to at least kMinTileImage bytes.
struct LoaderImage {
  package::TileImageView image;
  std::size_t bytes;
};

std::expected<LoaderImage, DriverError> loader_image(const package::TileImage& tile) {
  const std::uint32_t n = tile.physical_tile;
  std::optional<std::uint32_t> start;
  if (!tile.segments.empty()) start = std::ranges::min(tile.segments, {}, &package::Segment::address).address;
  if (start != kSecondaryLoaderAddress) {
    return invalid(fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}", n, optional_text(start),
                               kSecondaryLoaderAddress));
  }
  auto image = package::TileImageView::of(tile);
  if (!image) return std::unexpected(DriverError::package(std::move(image.error())));
  const std::size_t bytes = std::max<std::size_t>(image->size(), kMinTileImage);
  if (const std::size_t frames = frame_count(bytes); frames > kMaxFramesPerTile) {
    return invalid(fmt::format(
        "tile {} application image needs {} frames, but the secondary loader accepts at most {}; image ends "
        "beyond 0x{:x}",
        n, frames, kMaxFramesPerTile, kImageEndBound));
  }
  return LoaderImage{std::move(*image), bytes};
}

// Waits until the device has taken the mark; a failure becomes a timeout naming the step.
std::expected<void, DriverError> await_mark_cleared(Device& device, std::string_view step) {
  if (auto cleared = device.wait_mark(reg::kHspMark, 0, kLoadWaitTimeout); !cleared) {
    return std::unexpected(DriverError::timeout(fmt::format("{}: {}", step, cleared.error().message())));
  }
  return {};
}

// Hands the buffer to the device: the mark is set to 1 and read back once.
void offer(Device& device) {
  device.store32(reg::kHspMark, 1);
  (void)device.load32(reg::kHspMark);
}

}  // namespace

std::expected<Loader, DriverError> Loader::create(Device& device, std::span<const std::uint8_t> elf_file) {
  auto bootloader = read_bootloader(elf_file);
  if (!bootloader) return std::unexpected(std::move(bootloader.error()));
  return Loader(device, std::move(*bootloader));
}

std::expected<void, DriverError> Loader::load(const package::Application& application,
                                              std::uint32_t final_mark) const {
  Device& device = *device_;
  if (auto valid = application.validate(); !valid) return std::unexpected(DriverError::package(std::move(valid.error())));

  const std::size_t tile_count = application.tiles.size();
  log::emit(log::Level::kInfo, kLogTarget, "loading application",
            {{"tile_count", tile_count}, {"final_mark", final_mark}});
  if (tile_count < 1 || tile_count > kMaxTileCount || tile_count % kTilesPerBatch != 0) {
    return invalid("tile count is not complete loader batches");
  }
  const std::size_t batches = tile_count / kTilesPerBatch;

  if (auto initialized = device.initialize_tile_memory(tile_count, bootloader_); !initialized) return initialized;
  device.store32(reg::kHostBufferControl, 0x800);

  auto transport = HostBuffer::allocate(kTransportBufferSize);
  if (!transport) return std::unexpected(std::move(transport.error()));
  LoadResources held{std::move(*transport), BufferAttachments(device), std::nullopt};
  if (auto attached = held.attached.attach(kTransportBufferId, held.transport.data(), held.transport.size());
      !attached) {
    return attached;
  }
  held.guard.emplace(device);
  held.guard->restore_bank_a();

  BatchWriter writer(held.transport.bytes());
  std::vector<LoaderImage> images;
  images.reserve(kTilesPerBatch);
  for (std::size_t batch = 0; batch < batches; ++batch) {
    const std::size_t first_tile = batch * kTilesPerBatch;
    writer.begin();
    images.clear();
    // Each tile's image comes from the record being loaded, in the application's tile order; no
    // tile is looked up by number (validation has refused duplicate numbers).
    for (std::size_t i = 0; i < kTilesPerBatch; ++i) {
      const package::TileImage& tile = application.tiles[first_tile + i];
      auto image = loader_image(tile);
      if (!image) return std::unexpected(std::move(image.error()));
      writer.add(i, tile.physical_tile, image->image, image->bytes);
      images.push_back(std::move(*image));
    }
    const std::size_t transport_bytes = writer.end();
    // The batch must be in memory before the mark hands the buffer to the device.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    log::emit(log::Level::kDebug, kLogTarget, "submitting application tile batch",
              {{"batch", batch}, {"first_tile", first_tile}, {"transport_bytes", transport_bytes}});
    offer(device);
    if (auto taken = await_mark_cleared(device, fmt::format("bootloader batch {}", batch)); !taken) return taken;
    // The device holds the batch's images now; the memory their bytes were read from (a mapped
    // package's pages) can go. The records stay as they are.
    for (const LoaderImage& image : images) image.image.release_memory();
  }

  std::memset(held.transport.data(), kExecuteSentinelByte, held.transport.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto idle = await_mark_cleared(device, "before execute sentinel"); !idle) return idle;
  offer(device);
  if (auto taken = await_mark_cleared(device, "execute sentinel"); !taken) return taken;

  if (auto marked = device.set_mark(final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches)); !marked) {
    return marked;
  }
  if (auto synced = await_mark_cleared(device, "application initial sync"); !synced) return synced;
  (void)held.guard->restore_all();  // always succeeds

  log::emit(log::Level::kInfo, kLogTarget, "application loaded and initial synchronization completed",
            {{"tile_count", tile_count}});
  return {};
}

}  // namespace zel::driver
