/*
 * Computes on the host the expected output of a quantized two-layer perceptron, from int8 input
 * and a packed little-endian parameter block. The block holds W1 (one int8 row of inputs per
 * hidden unit), the int32 hidden biases, W2 (one int8 row of hidden units per output) and the
 * int32 output biases, in that order. Each hidden unit is its int32-wrapped sum, floor-shifted by
 * size.shift and clamped to 0..127. Each output is its int32-wrapped sum, written as four
 * little-endian bytes.
 */
#include "zel/tools/perceptron_reference.hpp"

#include <algorithm>
#include <limits>

namespace zel::tools {
namespace {

// A size that overflows becomes this maximum rather than wrapping to a small number that a short
// buffer could match.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

// Two's complement reading: 0xff gives -1 and 0x80 gives -128.
std::int64_t signed_byte(std::uint8_t byte) noexcept { return byte < 0x80 ? byte : std::int64_t{byte} - 0x100; }

std::int64_t signed_word(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  const std::uint64_t word = std::uint64_t{bytes[at]} | std::uint64_t{bytes[at + 1]} << 8 |
                             std::uint64_t{bytes[at + 2]} << 16 | std::uint64_t{bytes[at + 3]} << 24;
  // Reads four little-endian bytes as int32, so ff ff ff ff gives -1 and 00 00 00 80 gives -2^31.
  return word < 0x80000000u ? static_cast<std::int64_t>(word) : static_cast<std::int64_t>(word) - 0x100000000;
}

// The sums are taken exactly in 64 bits (N int8 products stay far below 2^63) and only then
// brought into the int32 range, which gives the same value as accumulating modulo 2^32.
std::int64_t wrap_to_int32(std::int64_t value) noexcept {
  const std::int64_t low = value & 0xffffffff;
  return low < 0x80000000 ? low : low - 0x100000000;
}

// Arithmetic shift right by `shift`: the quotient rounded towards minus infinity.
std::int64_t floor_divide_by_power_of_two(std::int64_t value, std::uint32_t shift) noexcept {
  const std::int64_t divisor = std::int64_t{1} << shift;
  std::int64_t quotient = value / divisor;
  // Integer division truncates towards zero, so an inexact negative quotient is lowered by one.
  // With shift 1, -5 / 2 gives -2, which becomes -3.
  if (value % divisor != 0 && value < 0) --quotient;
  return quotient;
}

}  // namespace

std::uint64_t perceptron_parameter_bytes(const PerceptronSize& size) noexcept {
  const std::uint64_t hidden = size.hidden;
  std::uint64_t total = saturating_mul(hidden, size.inputs);
  total = saturating_add(total, saturating_mul(4, hidden));
  total = saturating_add(total, saturating_mul(size.outputs, hidden));
  return saturating_add(total, saturating_mul(4, size.outputs));
}

std::expected<std::vector<std::uint8_t>, std::string> reference_perceptron(
    const PerceptronSize& size, std::span<const std::uint8_t> input,
    std::span<const std::uint8_t> parameters) {
  if (size.inputs == 0 || size.hidden == 0 || size.outputs == 0) {
    return std::unexpected("a perceptron needs at least one input, hidden unit and output");
  }
  if (size.shift > 31) return std::unexpected("perceptron shift " + std::to_string(size.shift) + " exceeds 31");
  if (input.size() != size.inputs) {
    return std::unexpected("perceptron input of " + std::to_string(input.size()) + " bytes, expected " +
                           std::to_string(size.inputs));
  }
  // This check against the saturated byte count keeps the unchecked subspans below within the
  // parameter block.
  if (parameters.size() != perceptron_parameter_bytes(size)) {
    return std::unexpected("perceptron parameters of " + std::to_string(parameters.size()) + " bytes, expected " +
                           std::to_string(perceptron_parameter_bytes(size)));
  }
  const std::size_t n = size.inputs;
  const std::size_t h = size.hidden;
  const std::size_t o = size.outputs;
  const auto w1 = parameters.subspan(0, h * n);
  const auto b1 = parameters.subspan(h * n, 4 * h);
  const auto w2 = parameters.subspan(h * n + 4 * h, o * h);
  const auto b2 = parameters.subspan(h * n + 4 * h + o * h, 4 * o);

  std::vector<std::int64_t> hidden(h);
  for (std::size_t j = 0; j < h; ++j) {
    std::int64_t sum = signed_word(b1, 4 * j);
    const auto row = w1.subspan(j * n, n);
    for (std::size_t i = 0; i < n; ++i) sum += signed_byte(row[i]) * signed_byte(input[i]);
    // With shift 2, a sum of 300 gives 75. Any negative sum clamps to 0, and sums of 512 and above
    // clamp to 127.
    hidden[j] = std::clamp<std::int64_t>(floor_divide_by_power_of_two(wrap_to_int32(sum), size.shift), 0, 127);
  }

  std::vector<std::uint8_t> output(4 * o);
  for (std::size_t k = 0; k < o; ++k) {
    std::int64_t sum = signed_word(b2, 4 * k);
    const auto row = w2.subspan(k * h, h);
    for (std::size_t j = 0; j < h; ++j) sum += signed_byte(row[j]) * hidden[j];
    // Masking the wrapped value keeps its 32-bit two's complement pattern, so -1 is stored as ff
    // ff ff ff.
    const std::uint64_t bits = static_cast<std::uint64_t>(wrap_to_int32(sum)) & 0xffffffff;
    for (std::size_t b = 0; b < 4; ++b) output[4 * k + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return output;
}

}  // namespace zel::tools
