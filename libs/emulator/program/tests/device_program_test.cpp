/*
 * Tests the device program encoding: write_device_program checks a program and encodes it, and
 * read_device_program parses the bytes back, ignoring what follows the stated length. Tables of
 * damaged programs and damaged encodings fix the exact refusal texts. A truncation and
 * random-damage sweep checks that the reader either refuses or yields a program that writes and
 * reads back unchanged.
 */
#include "zel/emulator/device_program.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

namespace zel::emulator {
namespace {

// Two pages, a prepared perceptron call with two input batches and a streamed tagging call.
DeviceProgram sample_program() {
  DeviceProgram program;
  program.command_page = 1;
  program.command_offset = 8;
  program.pages = {{1, 4096}, {2, 8192}};
  ProgramCall infer;
  infer.command = 0x21;
  infer.phases = 3;
  infer.mode = TransferMode::kPrepared;
  infer.operation = Operation::kPerceptron;
  infer.shape = {16, 4, 2, 3};
  // Slices are {page, page offset, data offset, length}. These two fill data offsets 0..10 and
  // 10..16, the shape's 16 inputs, and the 8 output bytes are its 2 outputs of 4 bytes each.
  infer.inputs = {{2, 0, 0, 10}, {2, 100, 10, 6}};
  infer.outputs = {{2, 4096, 0, 8}};
  // Batch ends are cumulative slice counts, so input batch 0 is slice 0 and batch 1 is slice 1.
  infer.input_batch_ends = {1, 2};
  infer.output_batch_ends = {1};
  ProgramCall tag;
  tag.command = 0x22;
  tag.phases = 5;
  tag.mode = TransferMode::kStreamedCollected;
  tag.operation = Operation::kTagBytes;
  // Input and output are the same 32 bytes of page 1 at offset 16, clear of the command word at
  // bytes 8 to 12 and equal in size, as tagging requires.
  tag.inputs = {{1, 16, 0, 32}};
  tag.outputs = {{1, 16, 0, 32}};
  tag.input_batch_ends = {1};
  tag.output_batch_ends = {1};
  program.calls = {infer, tag};
  return program;
}

std::vector<std::uint8_t> encoded(const DeviceProgram& program) {
  auto bytes = write_device_program(program);
  EXPECT_TRUE(bytes) << bytes.error();
  // A failed write marks the test failed and yields no bytes.
  return bytes.value_or(std::vector<std::uint8_t>{});
}

TEST(DeviceProgram, RoundTripsAndIgnoresTheRestOfTheTileImage) {
  const DeviceProgram program = sample_program();
  std::vector<std::uint8_t> bytes = encoded(program);
  ASSERT_TRUE(has_device_program(bytes));
  EXPECT_EQ(std::memcmp(bytes.data(), "ZELDPRG1", 8), 0);
  // Only the low two bytes of the 32-bit length at offset 12 are compared, which is enough for an
  // encoding this short.
  EXPECT_EQ(bytes[12] | bytes[13] << 8, static_cast<int>(bytes.size()));  // total length

  // The reader goes by the stated length, so these bytes must not change what it reads.
  bytes.insert(bytes.end(), 100, 0xEE);  // tile memory after the program
  auto read = read_device_program(bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, program);
}

TEST(DeviceProgram, EmptyProgramNeedsNoCommandPage) {
  auto read = read_device_program(encoded(DeviceProgram{}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, DeviceProgram{});
}

TEST(DeviceProgram, WriterRefusesInconsistentPrograms) {
  struct Case {
    const char* name;
    std::function<void(DeviceProgram&)> damage;
    std::string error;
  };
  // Offset 4093 leaves only 3 of the command word's 4 bytes on the 4096-byte page. shape.inputs of
  // 15 no longer matches the 16 input bytes, and a non-zero shift is refused on tagging, which
  // takes no arguments.
  const Case cases[] = {
      {"duplicate page",
       [](DeviceProgram& p) {
         p.pages.push_back({1, 1});
       },
       "device program lists page 1 twice"},
      {"command word past its page", [](DeviceProgram& p) { p.command_offset = 4093; },
       "device program command word lies outside its pages"},
      {"unknown command page", [](DeviceProgram& p) { p.command_page = 9; },
       "device program command word lies outside its pages"},
      {"duplicate command", [](DeviceProgram& p) { p.calls[1].command = 0x21; },
       "device program has two calls with command 0x21"},
      {"unknown page", [](DeviceProgram& p) { p.calls[0].inputs[1].page = 3; },
       "input slice of call 0x21 names unknown page 3"},
      {"slice past its page", [](DeviceProgram& p) { p.calls[1].outputs[0].page_offset = 4065; },
       "output slice of call 0x22 runs past page 1"},
      {"slice ending at its page end",
       [](DeviceProgram& p) {
         // 32 bytes from offset 4064 end exactly at 4096, which the writer accepts, while 4065
         // runs one byte past.
         p.calls[1].inputs[0].page_offset = 4064;
         p.calls[1].outputs[0].page_offset = 4064;
       },
       ""},
      {"batch out of order",
       [](DeviceProgram& p) {
         p.calls[0].input_batch_ends = {2, 1};
       },
       "input batch end 1 of call 0x21 is out of order"},
      {"batches short", [](DeviceProgram& p) { p.calls[0].input_batch_ends = {1}; },
       "input batches of call 0x21 cover 1 of 2 slices"},
      {"image too large",
       [](DeviceProgram& p) { p.calls[1].outputs[0].data_offset = kMaxDeviceImageSize; },
       "output image of call 0x22 is too large"},
      {"tagging changes the size", [](DeviceProgram& p) { p.calls[1].outputs[0].length = 31; },
       "call 0x22 tags 32 input bytes into 31 output bytes"},
      {"perceptron shape misfit", [](DeviceProgram& p) { p.calls[0].shape.inputs = 15; },
       "perceptron shape of call 0x21 does not fit its images"},
      {"perceptron shift", [](DeviceProgram& p) { p.calls[0].shape.shift = 32; },
       "perceptron shape of call 0x21 is invalid"},
      {"arguments on another operation", [](DeviceProgram& p) { p.calls[1].shape.shift = 1; },
       "call 0x22 takes no arguments"},
      {"unknown mode", [](DeviceProgram& p) { p.calls[1].mode = static_cast<TransferMode>(3); },
       "unknown transfer mode 3 of call 0x22"},
      {"unknown operation",
       [](DeviceProgram& p) { p.calls[1].operation = static_cast<Operation>(9); },
       "unknown operation 9 of call 0x22"},
  };
  for (const Case& c : cases) {
    DeviceProgram program = sample_program();
    c.damage(program);
    auto bytes = write_device_program(program);
    // An empty expected text marks damage the writer must accept.
    if (c.error.empty()) {
      EXPECT_TRUE(bytes) << c.name << ": " << bytes.error();
    } else {
      ASSERT_FALSE(bytes) << c.name;
      EXPECT_EQ(bytes.error(), c.error) << c.name;
    }
  }
}

TEST(DeviceProgram, ReaderRefusesDamagedEncodings) {
  const std::vector<std::uint8_t> good = encoded(sample_program());
  auto set_u32 = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  // A 40-byte header and two 16-byte page records come before the first call, the perceptron call
  // 0x21.
  constexpr std::size_t kFirstCall = 40 + 2 * 16;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string error;
  };
  // The cases use these offsets: version at 8, length at 12, page count at 32, call count at 36,
  // and, in the call record, mode at 8, operation at 9, slice count at 12, and input batch ends
  // after 48 bytes and three 32-byte slices. Huge counts must be refused as truncation.
  const Case cases[] = {
      {"no magic", [](auto& b) { b[0] = 'X'; }, "not a device program"},
      {"empty", [](auto& b) { b.clear(); }, "not a device program"},
      {"other version", [&](auto& b) { set_u32(b, 8, 2); }, "unsupported device program version 2"},
      {"length past the bytes", [&](auto& b) { set_u32(b, 12, b.size() + 1); },
       "device program truncated"},
      {"length inside the header", [&](auto& b) { set_u32(b, 12, 39); },
       "device program truncated"},
      {"length past the records",
       [&](auto& b) {
         // Length and bytes grow together, so the length stays within the bytes but runs four
         // bytes past the records.
         set_u32(b, 12, b.size() + 4);
         b.resize(b.size() + 4);
       },
       "device program length does not match its records"},
      {"huge page count", [&](auto& b) { set_u32(b, 32, 0xFFFFFFFF); }, "device program truncated"},
      {"huge call count", [&](auto& b) { set_u32(b, 36, 0x10000000); }, "device program truncated"},
      {"huge slice count", [&](auto& b) { set_u32(b, kFirstCall + 12, 0x40000000); },
       "device program truncated"},
      {"unknown mode", [&](auto& b) { b[kFirstCall + 8] = 7; },
       "unknown transfer mode 7 of call 0x21"},
      {"unknown operation", [&](auto& b) { b[kFirstCall + 9] = 3; },
       "unknown operation 3 of call 0x21"},
      {"inconsistent batches", [&](auto& b) { set_u32(b, kFirstCall + 48 + 3 * 32, 2); },
       "input batch end 2 of call 0x21 is out of order"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    auto read = read_device_program(bytes);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

TEST(DeviceProgram, ReaderSurvivesEveryTruncationAndRandomDamage) {
  const std::vector<std::uint8_t> good = encoded(sample_program());
  // Every proper prefix, the empty one included, must be refused.
  for (std::size_t length = 0; length < good.size(); ++length) {
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + length);
    EXPECT_FALSE(read_device_program(cut)) << length;
  }
  // The fixed seed makes the 2000 rounds reproducible.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> bytes = good;
    for (int flips = 0; flips < 3; ++flips) {
      // The 8 magic bytes are left alone so that the damage reaches the parsing behind them.
      bytes[8 + random() % (bytes.size() - 8)] = static_cast<std::uint8_t>(random());
    }
    // Either refused or read back to something that writes to the same bytes.
    if (auto read = read_device_program(bytes)) {
      auto again = write_device_program(*read);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(read_device_program(*again), read);
    }
  }
}

}  // namespace
}  // namespace zel::emulator
