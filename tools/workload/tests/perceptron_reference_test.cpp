/*
 * Tests the host's reference perceptron in three ways. It checks outputs worked out by hand, sizes
 * and inputs it must refuse with exact messages, and agreement with the emulator's own
 * implementation of the operation on random data. The helpers build parameter blocks in the layout
 * the reference reads: first-layer int8 weights, first-layer int32 biases, second-layer int8
 * weights, then second-layer int32 biases. Each int32 is stored little-endian.
 */
#include "zel/tools/perceptron_reference.hpp"

#include <gtest/gtest.h>

#include <random>

#include "zel/emulator/device_operations.hpp"

namespace zel::tools {
namespace {

// Each value is narrowed to a byte, so -2 is stored as 0xFE, its two's-complement int8 form.
std::vector<std::uint8_t> int8s(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (const int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

void append(std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
}

std::vector<std::uint8_t> int32s(std::initializer_list<std::int64_t> values) {
  std::vector<std::uint8_t> bytes;
  for (const std::int64_t value : values) {
    // Bytes are written least significant first. Going through uint64_t gives a negative value its
    // two's-complement bytes, so -100 becomes 9C FF FF FF.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * b)));
  }
  return bytes;
}

// The blocks are taken by value so the first can be moved into the result and the others appended
// after it in order.
std::vector<std::uint8_t> parameters(std::vector<std::uint8_t> w1, std::vector<std::uint8_t> b1,
                                     std::vector<std::uint8_t> w2, std::vector<std::uint8_t> b2) {
  std::vector<std::uint8_t> all = std::move(w1);
  append(all, b1);
  append(all, w2);
  append(all, b2);
  return all;
}

struct ReferenceCase {
  const char* shows;
  PerceptronSize size;
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> parameters;
  std::vector<std::uint8_t> output;
};

// Outputs worked out by hand from the model's definition.
TEST(PerceptronReference, ComputesTheModel) {
  const std::size_t wide = std::size_t{1} << 17;  // 2^17 products of 2^14 reach 2^31
  const std::size_t many = 132105;                // 132105 * -16256 is below -2^31
  // In the second case h = 127 * 127 = 16129, which clamps to 127. Then y0 = -128 * 127 = -16256
  // and y1 = 7 + 2 * 127 = 261.
  const ReferenceCase cases[] = {
      {"biases, shift and the clamp at 0",
       {2, 2, 1, 1},
       int8s({3, -2}),
       parameters(int8s({1, 2, -4, 1}), int32s({10, -3}), int8s({5, -1}), int32s({-100})),
       // h0 = (10 + 3 - 4) >> 1 = 4, h1 = (-3 - 12 - 2) >> 1 < 0 -> 0; y = -100 + 5 * 4
       int32s({-80})},
      {"the clamp at 127 and several outputs",
       {1, 1, 2, 0},
       int8s({127}),
       parameters(int8s({127}), int32s({0}), int8s({-128, 2}), int32s({0, 7})),
       int32s({-16256, 261})},
      {"hidden sums wrap modulo 2^32 before the shift",
       {static_cast<std::uint32_t>(wide), 1, 1, 0},
       std::vector<std::uint8_t>(wide, 0x80),
       // 2^31 + 1 wraps to -2^31 + 1, which clamps to 0, so y is the bias alone
       parameters(std::vector<std::uint8_t>(wide, 0x80), int32s({1}), int8s({1}), int32s({5})),
       int32s({5})},
      {"outputs wrap modulo 2^32",
       {1, static_cast<std::uint32_t>(many), 1, 0},
       int8s({127}),
       parameters(std::vector<std::uint8_t>(many, 127), std::vector<std::uint8_t>(4 * many, 0),
                  std::vector<std::uint8_t>(many, 0x80), int32s({0})),
       int32s({2147468416})},
  };
  // In the last case every hidden unit is 127 * 127 clamped to 127, so y = 132105 * (127 * -128) =
  // -2147498880. Adding 2^32 gives the expected 2147468416.
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.shows);
    // The hand-built parameter block is checked first, so a mistake in a case fails here rather
    // than showing up as a refusal.
    ASSERT_EQ(c.parameters.size(), perceptron_parameter_bytes(c.size));
    const auto output = reference_perceptron(c.size, c.input, c.parameters);
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(*output, c.output);
  }
}

TEST(PerceptronReference, RefusesWhatDoesNotFitTheSize) {
  // This size differs from the shift-32 case only in its shift, so that case tests the shift limit
  // alone.
  const PerceptronSize size{2, 1, 1, 3};
  const std::vector<std::uint8_t> good_parameters(perceptron_parameter_bytes(size));
  EXPECT_EQ(good_parameters.size(), 2u + 4 + 1 + 4);
  struct Case {
    PerceptronSize size;
    std::size_t input;
    std::size_t parameters;
    const char* error;
  };
  const Case cases[] = {
      {size, 3, good_parameters.size(), "perceptron input of 3 bytes, expected 2"},
      {size, 1, good_parameters.size(), "perceptron input of 1 bytes, expected 2"},
      {size, 2, good_parameters.size() + 1, "perceptron parameters of 12 bytes, expected 11"},
      {{2, 1, 1, 32}, 2, good_parameters.size(), "perceptron shift 32 exceeds 31"},
      {{0, 1, 1, 0}, 0, 8, "a perceptron needs at least one input, hidden unit and output"},
  };
  // Only the lengths matter in these cases, so zero-filled input and parameters of the given sizes
  // are enough.
  for (const Case& c : cases) {
    const auto output = reference_perceptron(c.size, std::vector<std::uint8_t>(c.input),
                                             std::vector<std::uint8_t>(c.parameters));
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), c.error);
  }
  // With every count at its maximum the byte count overflows 64 bits. The expected result is the
  // largest uint64_t, not a wrapped value.
  EXPECT_EQ(perceptron_parameter_bytes({0xffffffff, 0xffffffff, 0xffffffff, 0}), ~std::uint64_t{0});
}

// The host's reference and the emulated device compute the same model independently; on random
// parameters of several shapes they must agree byte for byte.
TEST(PerceptronReference, AgreesWithTheEmulatedDevice) {
  // The shapes range from one of each up to a 1000-input layer, a 300-unit hidden layer and shift
  // 31, the largest shift the reference accepts.
  const PerceptronSize sizes[] = {{1, 1, 1, 0}, {3, 5, 2, 4}, {256, 64, 64, 11}, {1000, 7, 33, 13}, {17, 300, 1, 31}};
  // A fixed seed keeps the random data, and so any failure, the same on every run.
  std::mt19937_64 random(7);
  for (const PerceptronSize& size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.inputs << "x" << size.hidden << "x" << size.outputs << ">>" << size.shift);
    std::vector<std::uint8_t> input(size.inputs);
    std::vector<std::uint8_t> weights(perceptron_parameter_bytes(size));
    for (auto& byte : input) byte = static_cast<std::uint8_t>(random());
    for (auto& byte : weights) byte = static_cast<std::uint8_t>(random());

    // The keep call stores the weights in the DeviceModel and the run call reads them from it. The
    // keep call must therefore be applied first, to the same model.
    emulator::ProgramCall keep;
    keep.operation = emulator::Operation::kKeepParameters;
    // Each image is one slice on page 1 at page and data offset 0. The run's output slice holds 4
    // bytes for each int32 output.
    keep.inputs = {{1, 0, 0, weights.size()}};
    emulator::ProgramCall run;
    run.operation = emulator::Operation::kPerceptron;
    run.shape = {size.inputs, size.hidden, size.outputs, size.shift};
    run.inputs = {{1, 0, 0, input.size()}};
    run.outputs = {{1, 0, 0, 4 * std::uint64_t{size.outputs}}};
    emulator::DeviceModel model;
    ASSERT_TRUE(emulator::apply_operation(keep, weights, model).has_value());
    const auto device = emulator::apply_operation(run, input, model);
    ASSERT_TRUE(device.has_value()) << device.error();

    const auto reference = reference_perceptron(size, input, weights);
    ASSERT_TRUE(reference.has_value()) << reference.error();
    EXPECT_EQ(*reference, *device);
  }
}

}  // namespace
}  // namespace zel::tools
