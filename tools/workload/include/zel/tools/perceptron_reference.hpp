#pragma once

// The host's own reference of the workload's model: a quantized two-layer perceptron, computed
// here from its definition so that the emulated device's result can be checked against an
// independent implementation of the same arithmetic.
//
// Shape (N inputs, H hidden units, O outputs, shift s):
//   input: N int8 values x.
//   parameters, back to back, integers little-endian:
//     W1  H rows of N int8 (row j: hidden unit j's weight of each input)
//     b1  H int32
//     W2  O rows of H int8 (row o: output o's weight of each hidden unit)
//     b2  O int32
//   hidden unit j: h_j = clamp((b1_j + sum_i W1[j][i] x_i) >> s, 0, 127), the sum taken modulo
//     2^32 as an int32 and shifted arithmetically;
//   output o: y_o = b2_o + sum_j W2[o][j] h_j, modulo 2^32 as an int32;
//   output: y_0 .. y_{O-1}, int32 little-endian.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zel::tools {

struct PerceptronSize {
  std::uint32_t inputs = 0;
  std::uint32_t hidden = 0;
  std::uint32_t outputs = 0;
  std::uint32_t shift = 0;  // at most 31
  bool operator==(const PerceptronSize&) const = default;
};

// Bytes of the parameters of a perceptron of this size: H N + 4 H + O H + 4 O (saturating at
// 2^64 - 1).
std::uint64_t perceptron_parameter_bytes(const PerceptronSize& size) noexcept;

// The output of the perceptron for `input` under `parameters`. Failure: the reason, when a size
// is 0, the shift exceeds 31, or the input or parameters do not have the size's lengths.
std::expected<std::vector<std::uint8_t>, std::string> reference_perceptron(
    const PerceptronSize& size, std::span<const std::uint8_t> input,
    std::span<const std::uint8_t> parameters);

}  // namespace zel::tools
