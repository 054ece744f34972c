/*
 * Computes the device program's operations as the emulated device runs them, and sizes and samples
 * perceptron parameter images. check_operation matches a call's operation against the image sizes
 * derived from its slices. apply_operation runs that check first, then checks the input length,
 * and only then computes, so a failed call leaves the DeviceModel as it was. The only state
 * carried between calls is the model's parameter image, which kKeepParameters replaces and
 * kPerceptron reads. int32 sums are done in uint32 so that their wraparound is defined.
 */
#include "zel/emulator/device_operations.hpp"

#include <algorithm>
#include <limits>

#include "program_text.hpp"

namespace zel::emulator {
namespace {

using Fail = std::unexpected<std::string>;

std::string call_text(const ProgramCall& call) {
  return "call " + program_text::hex(call.command);
}

// Returns 2^64 - 1 instead of wrapping; the division test is skipped for a = 0, whose product is 0
// for any b.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// Clamps at 2^64 - 1, so an oversized shape compares above kMaxDeviceImageSize instead of wrapping
// to a small size.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Reads four bytes little-endian and reinterprets them as two's complement, e.g. FF FF FF FF gives
// -1.
std::int32_t load_i32(const std::uint8_t* bytes) noexcept {
  const std::uint32_t value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                              std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  return static_cast<std::int32_t>(value);
}

void store_u32(std::uint8_t* bytes, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Products and sums wrap modulo 2^32 as int32 arithmetic on the device does; computing them in
// unsigned arithmetic keeps the wrap well defined.
std::uint32_t product(std::uint8_t weight, std::int32_t value) noexcept {
  // The signed multiply cannot overflow: the weight is -128..127 and each caller passes an int8
  // input or a hidden value clamped to 0..127, so only the later sums wrap.
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(weight)) *
                                    value);
}

std::vector<std::uint8_t> perceptron(const PerceptronShape& shape, std::span<const std::uint8_t> x,
                                     std::span<const std::uint8_t> parameters) {
  // apply_operation has checked that x holds n bytes and parameters exactly
  // perceptron_parameter_size bytes, so the four regions stay inside the image. Example N=2, H=3,
  // O=1: W1 at 0, b1 at 6, W2 at 18, b2 at 21, 25 bytes in all.
  const std::size_t n = shape.inputs, h = shape.hidden, o = shape.outputs;
  const std::uint8_t* w1 = parameters.data();
  const std::uint8_t* b1 = w1 + h * n;
  const std::uint8_t* w2 = b1 + 4 * h;
  const std::uint8_t* b2 = w2 + o * h;

  std::vector<std::int32_t> hidden(h);
  for (std::size_t j = 0; j < h; ++j) {
    std::uint32_t sum = static_cast<std::uint32_t>(load_i32(b1 + 4 * j));
    const std::uint8_t* row = w1 + j * n;
    for (std::size_t i = 0; i < n; ++i) sum += product(row[i], static_cast<std::int8_t>(x[i]));
    // Right shift of a negative int32 is arithmetic in C++20, so negative accumulators stay
    // negative and clamp to 0; e.g. 300 with s = 2 gives 75, while 1000 gives 250 and clamps to
    // 127.
    const std::int32_t shifted = static_cast<std::int32_t>(sum) >> shape.shift;
    hidden[j] = std::clamp<std::int32_t>(shifted, 0, 127);
  }
  std::vector<std::uint8_t> output(4 * o);
  for (std::size_t k = 0; k < o; ++k) {
    std::uint32_t sum = static_cast<std::uint32_t>(load_i32(b2 + 4 * k));
    const std::uint8_t* row = w2 + k * h;
    for (std::size_t j = 0; j < h; ++j) sum += product(row[j], hidden[j]);
    store_u32(output.data() + 4 * k, sum);
  }
  return output;
}

}  // namespace

// Each step saturates, so a shape whose total would pass 2^64 - 1 reports that maximum instead of
// a wrapped small size.
std::uint64_t perceptron_parameter_size(const PerceptronShape& shape) noexcept {
  const std::uint64_t h = shape.hidden, o = shape.outputs;
  std::uint64_t size = saturating_mul(h, shape.inputs);
  size = saturating_add(size, 4 * h);
  size = saturating_add(size, saturating_mul(o, h));
  return saturating_add(size, 4 * o);
}

std::vector<std::uint8_t> sample_perceptron_parameters(const PerceptronShape& shape,
                                                       std::uint32_t seed) {
  // A 32-bit xorshift generator: its sequence is fixed, unlike the standard distributions.
  std::uint32_t state = seed == 0 ? 0x9E3779B9u : seed;
  // Xorshift leaves a zero state at zero forever, which is why seed 0 is replaced by a fixed
  // nonzero start above.
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  // Draws from [-2^bits, 2^bits - 1]; with bits = 10, next() % 2048 minus 1024 spans -1024..1023.
  // At bits = 31, 2 * span would wrap to 0, so callers keep bits at most 30.
  auto bias = [&next](unsigned bits) {
    const std::uint32_t span = std::uint32_t{1} << bits;
    return static_cast<std::int32_t>(next() % (2 * span)) - static_cast<std::int32_t>(span);
  };
  std::vector<std::uint8_t> parameters(perceptron_parameter_size(shape));
  std::uint8_t* at = parameters.data();
  auto weights = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) *at++ = static_cast<std::uint8_t>(next() >> 24);
  };
  auto biases = [&](std::size_t count, unsigned bits) {
    for (std::size_t i = 0; i < count; ++i, at += 4)
      store_u32(at, static_cast<std::uint32_t>(bias(bits)));
  };
  weights(std::size_t{shape.hidden} * shape.inputs);
  // Regions are filled in the order perceptron reads them: W1, b1, W2, b2. Capping the hidden bias
  // bits at 30 keeps a shift of 31 out of the wrapping case in bias.
  biases(shape.hidden, std::min(shape.shift, 30u));
  weights(std::size_t{shape.outputs} * shape.hidden);
  biases(shape.outputs, 10);
  return parameters;
}

std::expected<void, std::string> check_operation(const ProgramCall& call) {
  const std::uint64_t input_size = device_image_size(call.inputs);
  const std::uint64_t output_size = device_image_size(call.outputs);
  switch (call.operation) {
    case Operation::kKeepParameters:
      // Any nonzero shape field is refused, so the encoded arguments of non-perceptron calls stay
      // all zero.
      if (call.shape != PerceptronShape{}) return Fail(call_text(call) + " takes no arguments");
      return {};
    case Operation::kTagBytes:
      if (call.shape != PerceptronShape{}) return Fail(call_text(call) + " takes no arguments");
      // Byte i maps to byte i, so the images must be equally long; e.g. 16 input bytes into a
      // 12-byte output is refused.
      if (input_size != output_size) {
        return Fail(call_text(call) + " tags " + std::to_string(input_size) + " input bytes into " +
                    std::to_string(output_size) + " output bytes");
      }
      return {};
    case Operation::kPerceptron: {
      const PerceptronShape& shape = call.shape;
      if (shape.inputs == 0 || shape.hidden == 0 || shape.outputs == 0 || shape.shift > 31) {
        return Fail("perceptron shape of " + call_text(call) + " is invalid");
      }
      // One int8 per input and one int32 per output: shape (8, 4, 3, s) needs an 8-byte input
      // image and a 12-byte output image.
      if (input_size != shape.inputs || output_size != 4 * std::uint64_t{shape.outputs}) {
        return Fail("perceptron shape of " + call_text(call) + " does not fit its images");
      }
      if (perceptron_parameter_size(shape) > kMaxDeviceImageSize) {
        return Fail("perceptron of " + call_text(call) + " is too large");
      }
      return {};
    }
  }
  // Reached only by an Operation value outside the three enumerators, which a cast from an encoded
  // byte can produce.
  return Fail("unknown operation " + std::to_string(static_cast<unsigned>(call.operation)) +
              " of " + call_text(call));
}

std::expected<std::vector<std::uint8_t>, std::string> apply_operation(
    const ProgramCall& call, std::span<const std::uint8_t> input, DeviceModel& model) {
  if (auto ok = check_operation(call); !ok) return Fail(ok.error());
  if (input.size() != device_image_size(call.inputs)) {
    return Fail(call_text(call) + " got " + std::to_string(input.size()) + " input bytes");
  }
  const std::uint64_t output_size = device_image_size(call.outputs);
  switch (call.operation) {
    case Operation::kKeepParameters: {
      std::vector<std::uint8_t> output(output_size);
      const std::uint64_t length = input.size();
      // Writes at most 8 length bytes; a shorter output cuts them and a longer one keeps its zero
      // fill. E.g. 300 bytes into a 4-byte output gives 2C 01 00 00.
      for (std::size_t i = 0; i < output.size() && i < 8; ++i) {
        output[i] = static_cast<std::uint8_t>(length >> (8 * i));
      }
      // The parameters are replaced only after the output is built, on a path with no failure
      // after this point.
      model.parameters.emplace(input.begin(), input.end());
      return output;
    }
    case Operation::kTagBytes: {
      std::vector<std::uint8_t> output(input.size());
      for (std::size_t i = 0; i < input.size(); ++i) {
        // i % 251 + 1 lies in 1..251, so every byte changes; e.g. 200 at i = 100 becomes (200 +
        // 101) mod 256 = 45, and i = 251 adds 1 like i = 0.
        output[i] = static_cast<std::uint8_t>(input[i] + i % 251 + 1);
      }
      return output;
    }
    case Operation::kPerceptron: {
      if (!model.parameters) return Fail(call_text(call) + " needs parameters, none kept");
      const std::uint64_t needed = perceptron_parameter_size(call.shape);
      // Parameters kept for a different shape are refused here, since their regions would not line
      // up with this call's W1, b1, W2 and b2.
      if (model.parameters->size() != needed) {
        return Fail(call_text(call) + " has perceptron parameters of " +
                    std::to_string(model.parameters->size()) + " bytes, its shape needs " +
                    std::to_string(needed));
      }
      return perceptron(call.shape, input, *model.parameters);
    }
  }
  return Fail("unknown operation of " + call_text(call));
}

}  // namespace zel::emulator
