#include "zel/tools/workload.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <span>

#include "workload_exchange.hpp"
#include "zel/emulator/device_program.hpp"
#include "zel/tools/configuration_image.hpp"
#include "zel/tools/elf_writer.hpp"

namespace zel::tools {
namespace {

using namespace workload_detail;

// Tile memory of every tile: its program from the secondary-loader address up to the data area,
// then the data area, where the input, weight and output bindings lie.
constexpr std::uint32_t kProgramAddress = emulator::kDeviceProgramAddress;
constexpr std::uint32_t kTileDataAddress = 0x90000;
constexpr std::uint64_t kTileDataBytes = package::kTileMemoryEnd - kTileDataAddress;
constexpr std::uint64_t kProgramRoom = kTileDataAddress - kProgramAddress;
// The largest data that the tiles can hold is well within what a host page (attached with a
// 32-bit length) and the emulated device's images take, so the tile memory bounds the model.
static_assert(kWorkloadMaxTiles * kTileDataBytes < emulator::kMaxDeviceImageSize);
// The program fits in the frames a secondary loader accepts (643 frames of 992 bytes).
static_assert(kTileDataAddress <= kProgramAddress + 643 * 992);

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_sum(std::initializer_list<std::uint64_t> terms) {
  std::uint64_t total = 0;
  for (const std::uint64_t term : terms) {
    if (__builtin_add_overflow(total, term, &total)) return kUnbounded;
  }
  return total;
}

// The hidden accumulators of random int8 data spread like sqrt(N) * 74 * 74; the shift brings
// that spread to about 64, so the clamp to 0..127 keeps most hidden units informative. It is the
// smallest s with 4^s >= 85^2 N, that is 2^s >= 85 sqrt(N).
std::uint32_t hidden_shift(std::uint32_t inputs) {
  const std::uint64_t target = std::uint64_t{85 * 85} * inputs;
  std::uint32_t shift = 0;
  while (shift < 31 && (std::uint64_t{1} << (2 * shift)) < target) ++shift;
  return shift;
}

PerceptronSize workload_model(const WorkloadSettings& settings) {
  return {settings.inputs, settings.hidden, settings.outputs, hidden_shift(settings.inputs)};
}

std::string model_text(const WorkloadSettings& settings) {
  return "a model of " + std::to_string(settings.inputs) + " inputs, " + std::to_string(settings.hidden) +
         " hidden units and " + std::to_string(settings.outputs) + " outputs";
}

// Random data from a seed: the same seed gives the same bytes on every machine (the engine's
// output sequence is fixed by the standard; no distribution object is involved).
class RandomBytes {
 public:
  explicit RandomBytes(std::uint64_t seed) : engine_(seed) {}

  void fill(std::span<std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      const std::uint64_t word = engine_();
      for (std::size_t b = 0; b < 8 && i + b < bytes.size(); ++b) bytes[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  }

  // A value in [-2^bits, 2^bits), bits at most 30.
  std::int32_t signed_value(std::uint32_t bits) {
    const std::uint64_t raw = engine_() & ((std::uint64_t{2} << bits) - 1);
    return static_cast<std::int32_t>(static_cast<std::int64_t>(raw) - (std::int64_t{1} << bits));
  }

 private:
  std::mt19937_64 engine_;
};

void put_int32(std::span<std::uint8_t> bytes, std::size_t at, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (std::size_t b = 0; b < 4; ++b) bytes[at + b] = static_cast<std::uint8_t>(bits >> (8 * b));
}

// Weights W1 and W2 are uniform int8; the hidden biases move the accumulators by up to 16 steps
// of the shift, the output biases are small against the outputs' spread.
std::vector<std::uint8_t> random_parameters(const PerceptronSize& model, RandomBytes& random) {
  const std::size_t n = model.inputs, h = model.hidden, o = model.outputs;
  std::vector<std::uint8_t> parameters(perceptron_parameter_bytes(model));
  const std::span<std::uint8_t> all(parameters);
  random.fill(all.subspan(0, h * n));
  for (std::size_t j = 0; j < h; ++j) put_int32(all, h * n + 4 * j, random.signed_value(std::min(model.shift + 4, 30u)));
  random.fill(all.subspan(h * n + 4 * h, o * h));
  for (std::size_t k = 0; k < o; ++k) put_int32(all, h * n + 4 * h + o * h + 4 * k, random.signed_value(16));
  return parameters;
}

// Hands out the tiles' data areas in tile order, for the bindings' region slices. The caller
// has checked that the tiles hold everything it takes.
class TileDataCursor {
 public:
  std::vector<package::RegionSlice> take(std::uint64_t bytes) {
    std::vector<package::RegionSlice> slices;
    for (std::uint64_t file_offset = 0; file_offset < bytes;) {
      if (used_ == kTileDataBytes) {
        ++tile_;
        used_ = 0;
      }
      const std::uint64_t size = std::min(bytes - file_offset, kTileDataBytes - used_);
      slices.push_back({tile_, static_cast<std::uint32_t>(kTileDataAddress + used_), file_offset, size});
      used_ += size;
      file_offset += size;
    }
    return slices;
  }

 private:
  std::uint32_t tile_ = 0;
  std::uint64_t used_ = 0;
};

// Bytes that stand for a tile's code, from `from` to the end of `bytes`: the program of a tile
// that does not carry the device program, and the filler after any tile's code.
void fill_tile_code(std::uint32_t tile, std::span<std::uint8_t> bytes, std::size_t from) {
  for (std::size_t i = from; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(tile * 131 + i * 7 + 3);
}

// A tile's image: its code, then filler up to `image_bytes` when that is larger.
std::vector<std::uint8_t> tile_image(std::uint32_t tile, std::span<const std::uint8_t> program,
                                     std::uint32_t image_bytes) {
  const std::size_t code_bytes = tile == 0 ? program.size() : kWorkloadTileCodeBytes;
  std::vector<std::uint8_t> image(std::max<std::size_t>(code_bytes, image_bytes));
  if (tile == 0) std::ranges::copy(program, image.begin());
  fill_tile_code(tile, image, tile == 0 ? program.size() : 0);
  return image;
}

std::vector<std::uint8_t> bootloader_file() {
  std::vector<std::uint8_t> code(1536);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return bootloader_elf(code);
}

// Configuration writes as a capture of a configured device records them, HSP protocol writes
// included; the replay discards those.
std::vector<std::uint8_t> device_configuration(const WorkloadSettings& settings) {
  const std::array<ConfigurationWrite, 8> writes{{
      {0x1000, 0x00000001},
      {0x302c, 0x00000001},
      {0x1004, 0x00000040},
      {0x1008, settings.tiles},
      {0x3030, 0x00000001},
      {0x100c, 0x80000000},
      {0x302c, 0x00000000},
      {0x1000, 0x00000003},
  }};
  return configuration_image(writes);
}

std::uint32_t loader_batches(const WorkloadSettings& settings) { return settings.tiles / kWorkloadTileGroup; }

}  // namespace

std::expected<void, std::string> check_workload_settings(const WorkloadSettings& settings) {
  if (settings.tiles == 0 || settings.tiles % kWorkloadTileGroup != 0 || settings.tiles > kWorkloadMaxTiles) {
    return std::unexpected("--tiles must be a multiple of 64 from 64 to 2048, not " + std::to_string(settings.tiles));
  }
  if (settings.invocations == 0) return std::unexpected("--invocations must be at least 1");
  for (const auto& [name, value] : {std::pair{"--inputs", settings.inputs}, std::pair{"--hidden", settings.hidden},
                                    std::pair{"--outputs", settings.outputs}}) {
    if (value == 0) return std::unexpected(std::string(name) + " must be at least 1");
  }
  const PerceptronSize model = workload_model(settings);
  const std::uint64_t data_bytes =
      saturating_sum({settings.inputs, perceptron_parameter_bytes(model), std::uint64_t{4} * settings.outputs});
  const std::uint64_t tile_memory = std::uint64_t{settings.tiles} * kTileDataBytes;
  if (data_bytes > tile_memory) {
    return std::unexpected(model_text(settings) + " needs " +
                           (data_bytes == kUnbounded ? std::string("more than 2^64") : std::to_string(data_bytes)) +
                           " bytes of tile memory for its input, weights and output, but " +
                           std::to_string(settings.tiles) + " tiles hold " + std::to_string(tile_memory) +
                           ": use more --tiles or a smaller model");
  }
  const std::uint64_t program = device_program_bytes(settings, model);
  if (program > kProgramRoom) {
    return std::unexpected(model_text(settings) + " needs a device program of " + std::to_string(program) +
                           " bytes, but the image of tile 0 holds at most " + std::to_string(kProgramRoom) +
                           ": use a smaller model");
  }
  if (settings.tile_image_bytes > kWorkloadMaxTileImageBytes) {
    return std::unexpected("--tile-image-bytes must be at most " + std::to_string(kWorkloadMaxTileImageBytes) +
                           " (643 frames of 992 bytes), not " + std::to_string(settings.tile_image_bytes));
  }
  if (settings.tile_image_bytes != 0 && settings.tile_image_bytes < std::max<std::uint64_t>(program, kWorkloadTileCodeBytes)) {
    return std::unexpected("--tile-image-bytes " + std::to_string(settings.tile_image_bytes) +
                           " does not hold the tiles' code: " + model_text(settings) + " needs at least " +
                           std::to_string(std::max<std::uint64_t>(program, kWorkloadTileCodeBytes)));
  }
  if (settings.last_batch_image_bytes > kWorkloadMaxTileImageBytes) {
    return std::unexpected("--last-batch-image-bytes must be at most " + std::to_string(kWorkloadMaxTileImageBytes) +
                           " (643 frames of 992 bytes), not " + std::to_string(settings.last_batch_image_bytes));
  }
  // With one batch, the last batch holds tile 0 and its device program.
  const std::uint64_t last_batch_code = loader_batches(settings) == 1
                                            ? std::max<std::uint64_t>(program, kWorkloadTileCodeBytes)
                                            : kWorkloadTileCodeBytes;
  if (settings.last_batch_image_bytes != 0 && settings.last_batch_image_bytes < last_batch_code) {
    return std::unexpected("--last-batch-image-bytes " + std::to_string(settings.last_batch_image_bytes) +
                           " does not hold the code of the last batch's tiles: they need at least " +
                           std::to_string(last_batch_code));
  }
  if (settings.startup_mark && (*settings.startup_mark == 0 || *settings.startup_mark > 0xffff)) {
    return std::unexpected("--startup-mark must be from 1 to 65535, not " + std::to_string(*settings.startup_mark));
  }
  return {};
}

std::expected<Workload, std::string> make_workload(const WorkloadSettings& settings) {
  if (auto checked = check_workload_settings(settings); !checked) return std::unexpected(checked.error());
  Workload workload;
  workload.model = workload_model(settings);
  RandomBytes random(settings.seed);
  workload.weights = random_parameters(workload.model, random);
  workload.input.resize(settings.inputs);
  random.fill(workload.input);
  auto output = reference_perceptron(workload.model, workload.input, workload.weights);
  if (!output) return std::unexpected("reference output: " + output.error());
  workload.output = std::move(*output);

  package::Application& application = workload.application;
  application.compiler_version = "zel_make_workload 1";
  application.host_exchange =
      workload_exchange(settings, workload.model, settings.startup_mark.value_or(loader_batches(settings)));
  const auto program = emulator::write_device_program(
      workload_device_program(application.host_exchange, workload.model, settings.storage));
  if (!program) return std::unexpected("device program: " + program.error());
  if (program->size() > kProgramRoom) {
    return std::unexpected(model_text(settings) + " needs a device program of " + std::to_string(program->size()) +
                           " bytes, but the image of tile 0 holds at most " + std::to_string(kProgramRoom));
  }

  application.tiles.reserve(settings.tiles);
  const std::uint32_t last_batch_first_tile = settings.tiles - kWorkloadTileGroup;
  for (std::uint32_t tile = 0; tile < settings.tiles; ++tile) {
    const std::uint32_t image_bytes = tile >= last_batch_first_tile && settings.last_batch_image_bytes != 0
                                          ? settings.last_batch_image_bytes
                                          : settings.tile_image_bytes;
    std::vector<std::uint8_t> code = tile_image(tile, *program, image_bytes);
    // A chosen image size is the segment's size exactly; otherwise the code rounded up to 16.
    const auto memory_size =
        image_bytes != 0 ? image_bytes : static_cast<std::uint32_t>((code.size() + 15) / 16 * 16);
    application.tiles.push_back(package::TileImage{tile, 0, 0, 0, {package::Segment{kProgramAddress, memory_size, 0, std::move(code)}}});
  }
  TileDataCursor cursor;
  application.inputs = {package::Binding{"input", "int8", {settings.inputs}, cursor.take(workload.input.size())}};
  application.weights = {package::Binding{"weights", "perceptron", {settings.inputs, settings.hidden, settings.outputs},
                                          cursor.take(workload.weights.size())}};
  application.outputs = {package::Binding{"output", "int32", {settings.outputs}, cursor.take(workload.output.size())}};
  application.entry_points = {package::EntryPoint{"main", kProgramAddress, 0}};
  application.device_config_writes = {package::DeviceConfigWrite{0x1100, 0x1},
                                      package::DeviceConfigWrite{0x1104, loader_batches(settings)}};

  workload.configuration = device_configuration(settings);
  workload.bootloader = bootloader_file();
  return workload;
}

}  // namespace zel::tools
