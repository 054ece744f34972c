/*
 * Checks apply_operation against results worked out by hand: a small perceptron, int32 wrap-around
 * in its sums, sample parameters that make the output depend on every input byte, kept parameters
 * reporting their length, position-dependent tagging, and refusals. call_of gives each call one
 * input slice and one output slice, so the image sizes are just the byte counts passed in.
 */
#include "zel/emulator/device_operations.hpp"

#include <gtest/gtest.h>

namespace zel::emulator {
namespace {

// Command 5 is why every expected error text names "call 0x5". Slices are {page 1, page offset 0,
// data offset 0, length}, and a size of 0 leaves that slice list empty, as for kKeepParameters
// with no output.
ProgramCall call_of(Operation operation, std::uint64_t input_size, std::uint64_t output_size,
                    PerceptronShape shape = {}) {
  ProgramCall call;
  call.command = 5;
  call.operation = operation;
  call.shape = shape;
  if (input_size != 0) call.inputs = {{1, 0, 0, input_size}};
  if (output_size != 0) call.outputs = {{1, 0, 0, output_size}};
  return call;
}

// A perceptron small enough to work out by hand: 2 inputs, 3 hidden units, 1 output, shift 1.
//   x = (3, -2)
//   h0 = (10 + 1*3 + 2*-2) >> 1 = 9 >> 1 = 4
//   h1 = (-100 + -1*3 + 4*-2) >> 1 = -111 >> 1 = -56, clamped to 0
//   h2 = (1000 + 127*3 + -128*-2) >> 1 = 1637 >> 1 = 818, clamped to 127
//   y0 = -1000 + 5*4 + 7*0 + -2*127 = -1234
const std::vector<std::uint8_t> kParameters = {
    0x01, 0x02, 0xFF, 0x04, 0x7F, 0x80,                                      // W1
    0x0A, 0x00, 0x00, 0x00, 0x9C, 0xFF, 0xFF, 0xFF, 0xE8, 0x03, 0x00, 0x00,  // b1
    0x05, 0x07, 0xFE,                                                        // W2
    0x18, 0xFC, 0xFF, 0xFF,                                                  // b2
};
// The order is inputs, hidden units, outputs, shift, so the table above holds 2*3 + 3*4 + 3*1 + 4
// = 25 bytes.
constexpr PerceptronShape kShape{2, 3, 1, 1};

TEST(DeviceOperations, PerceptronMatchesTheHandComputedResult) {
  ASSERT_EQ(perceptron_parameter_size(kShape), kParameters.size());
  DeviceModel model;
  ASSERT_TRUE(apply_operation(call_of(Operation::kKeepParameters, kParameters.size(), 0),
                              kParameters, model));
  // The input bytes are read as signed, so 0xFE is -2. The four output bytes are one little-endian
  // int32 for the single output unit.
  auto output = apply_operation(call_of(Operation::kPerceptron, 2, 4, kShape),
                                std::vector<std::uint8_t>{0x03, 0xFE}, model);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(*output, (std::vector<std::uint8_t>{0x2E, 0xFB, 0xFF, 0xFF}));  // -1234
}

TEST(DeviceOperations, PerceptronAccumulationWrapsAsInt32) {
  // The hidden unit reaches 127; the output bias INT32_MAX plus 127 * 127 wraps.
  const PerceptronShape shape{1, 1, 1, 0};
  const std::vector<std::uint8_t> parameters = {0x01, 0x00, 0x00, 0x00, 0x00,   // W1, b1
                                                0x7F, 0xFF, 0xFF, 0xFF, 0x7F};  // W2, b2
  // The model is built directly with its 1 + 4 + 1 + 4 = 10 parameter bytes instead of going
  // through kKeepParameters. Shift 0 leaves the hidden sum of 127 as it is.
  DeviceModel model{parameters};
  auto output = apply_operation(call_of(Operation::kPerceptron, 1, 4, shape),
                                std::vector<std::uint8_t>{0x7F}, model);
  ASSERT_TRUE(output) << output.error();
  // 0x7FFFFFFF + 127 * 127 = 0x80003F00 modulo 2^32.
  EXPECT_EQ(*output, (std::vector<std::uint8_t>{0x00, 0x3F, 0x00, 0x80}));
}

TEST(DeviceOperations, SampleParametersMakeEveryInputByteCount) {
  const PerceptronShape shape{64, 16, 8, 9};
  const std::vector<std::uint8_t> parameters = sample_perceptron_parameters(shape, 17);
  ASSERT_EQ(parameters.size(), perceptron_parameter_size(shape));
  // The same seed gives the same bytes, and another seed gives other bytes.
  EXPECT_EQ(sample_perceptron_parameters(shape, 17), parameters);
  EXPECT_NE(sample_perceptron_parameters(shape, 18), parameters);

  // Moving any one input byte to another value changes the output for nearly every byte.
  DeviceModel model{parameters};
  // 64 int8 inputs and 8 outputs of 4 bytes each give images of 64 and 32 bytes.
  const ProgramCall call = call_of(Operation::kPerceptron, 64, 32, shape);
  std::vector<std::uint8_t> input(64);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const auto output = apply_operation(call, input, model).value();
  int changed = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    std::vector<std::uint8_t> moved = input;
    // XOR 0x40 always yields another byte value, and at least 60 of the 64 moved inputs must
    // change the output.
    moved[i] = static_cast<std::uint8_t>(moved[i] ^ 0x40);
    changed += apply_operation(call, moved, model).value() != output;
  }
  EXPECT_GE(changed, 60);
}

TEST(DeviceOperations, KeepParametersReportsTheirLength) {
  DeviceModel model;
  const std::vector<std::uint8_t> weights(300, 9);
  auto wide = apply_operation(call_of(Operation::kKeepParameters, 300, 10), weights, model);
  ASSERT_TRUE(wide);
  // 300 is 0x012C, written little-endian and zero-filled to the 10 output bytes.
  EXPECT_EQ(*wide, (std::vector<std::uint8_t>{0x2C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(model.parameters, weights);
  // A second keep replaces the 300 bytes, and a 1-byte output holds the length 2 in its only byte.
  auto narrow = apply_operation(call_of(Operation::kKeepParameters, 2, 1),
                                std::vector<std::uint8_t>{1, 2}, model);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(*narrow, (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(model.parameters, (std::vector<std::uint8_t>{1, 2}));
}

TEST(DeviceOperations, TagBytesDependsOnPosition) {
  DeviceModel model;
  std::vector<std::uint8_t> input(600, 0xFF);
  auto output = apply_operation(call_of(Operation::kTagBytes, 600, 600), input, model);
  ASSERT_TRUE(output);
  EXPECT_EQ((*output)[0], 0x00);
  EXPECT_EQ((*output)[1], 0x01);
  EXPECT_EQ((*output)[250], 0xFA);
  EXPECT_EQ((*output)[251], 0x00);  // 251 mod 251 = 0
  // The sampled bytes follow i mod 251, which is at most 250; this loop checks that none of the
  // 600 bytes is left as the 0xFF input.
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_NE((*output)[i], input[i]) << i;
}

TEST(DeviceOperations, RefusesWhatItCannotCompute) {
  struct Case {
    const char* name;
    ProgramCall call;
    std::optional<std::vector<std::uint8_t>> parameters;
    std::size_t input_size;
    std::string error;
  };
  // The expected texts cover 24 bytes against the 25 that kShape needs, a tagging call declared
  // with 4 input bytes but given 3, and an 8-byte output where kShape's single output fills 4.
  const Case cases[] = {
      {"no parameters", call_of(Operation::kPerceptron, 2, 4, kShape), std::nullopt, 2,
       "call 0x5 needs parameters, none kept"},
      {"parameters of another shape", call_of(Operation::kPerceptron, 2, 4, kShape),
       std::vector<std::uint8_t>(24), 2,
       "call 0x5 has perceptron parameters of 24 bytes, its shape needs 25"},
      {"input of another size", call_of(Operation::kTagBytes, 4, 4), std::nullopt, 3,
       "call 0x5 got 3 input bytes"},
      {"shape misfit", call_of(Operation::kPerceptron, 2, 8, kShape), kParameters, 2,
       "perceptron shape of call 0x5 does not fit its images"},
  };
  for (const Case& c : cases) {
    // std::nullopt means no parameters are kept. The last check then asserts that a refused call
    // leaves the parameters as they were.
    DeviceModel model{c.parameters};
    auto output = apply_operation(c.call, std::vector<std::uint8_t>(c.input_size), model);
    ASSERT_FALSE(output) << c.name;
    EXPECT_EQ(output.error(), c.error) << c.name;
    EXPECT_EQ(model.parameters, c.parameters) << c.name;
  }
}

}  // namespace
}  // namespace zel::emulator
