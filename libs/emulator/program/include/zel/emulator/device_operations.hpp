#pragma once

// The operations of the device program, as the emulated device computes them. The workload
// tool computes its reference output with an implementation of its own, so that a fault in
// either shows as a mismatch instead of agreeing with itself.
//
// kKeepParameters: the call's input image becomes the model's parameters (replacing earlier
//   ones). Its output image, if the call has one, holds the parameter image's length as a u64,
//   little-endian, cut or zero-padded to the output image size.
//
// kTagBytes: the output image is as long as the input image; output byte i is input byte i plus
//   (i mod 251) + 1, modulo 256, so that no output byte equals the input byte it came from and
//   a byte moved to another position changes the result.
//
// kPerceptron, with shape (N inputs, H hidden, O outputs, shift s):
//   input image: N int8 values x.
//   parameters: W1 (H x N int8, row j holding hidden unit j's weights over x), then b1 (H int32),
//     then W2 (O x H int8, row o holding output o's weights over h), then b2 (O int32); integers
//     little-endian, H N + 4 H + O H + 4 O bytes in all.
//   hidden unit j: h_j = min(max((b1_j + sum_i W1[j][i] x_i) >> s, 0), 127), where the sum is
//     an int32 accumulation (wrapping modulo 2^32) and >> shifts arithmetically.
//   output o: y_o = b2_o + sum_j W2[o][j] h_j, an int32 accumulation wrapping modulo 2^32.
//   output image: y_0 .. y_{O-1} as int32 little-endian, 4 O bytes.
//   Requires N, H and O of at least 1, s of at most 31, an input image of N bytes and an output
//   image of 4 O bytes; the kept parameters must be exactly H N + 4 H + O H + 4 O bytes long.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel/emulator/device_program.hpp"

namespace zel::emulator {

// What the device keeps between calls.
struct DeviceModel {
  std::optional<std::vector<std::uint8_t>> parameters;  // none until a kKeepParameters call
};

// The parameter image size of a perceptron of this shape (saturating at 2^64 - 1).
std::uint64_t perceptron_parameter_size(const PerceptronShape& shape) noexcept;

// A parameter image for a perceptron of this shape, the same for the same seed everywhere: int8
// weights drawn uniformly, hidden biases within +-2^shift and output biases within +-2^10, so
// that hidden units neither all saturate nor all stay at 0 and outputs follow the inputs.
std::vector<std::uint8_t> sample_perceptron_parameters(const PerceptronShape& shape,
                                                       std::uint32_t seed);

// Checks that a call's operation fits its images (the shape rules above; the other operations
// take no arguments, and kTagBytes needs equal image sizes). Failure: the reason, as text.
std::expected<void, std::string> check_operation(const ProgramCall& call);

// Computes the call's output image from its input image (which must be as long as the call's
// input image size) and the model; kKeepParameters replaces the model's parameters. Failure:
// the reason, naming the call ("call 0x2 needs parameters, none kept", "call 0x2 has perceptron
// parameters of 10 bytes, its shape needs 24"); the model is unchanged then.
std::expected<std::vector<std::uint8_t>, std::string> apply_operation(
    const ProgramCall& call, std::span<const std::uint8_t> input, DeviceModel& model);

}  // namespace zel::emulator
