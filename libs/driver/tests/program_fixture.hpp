#pragma once

// Device programs for the session tests: the program's view of a host exchange, and the tile
// images that carry it.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "zel/emulator/device_operations.hpp"
#include "zel/emulator/device_program.hpp"
#include "zel/package/application.hpp"

namespace zel::driver::testing {

using emulator::Operation;
using emulator::PerceptronShape;
using emulator::TransferMode;

inline std::vector<emulator::ProgramSlice> program_slices(
    const std::vector<package::HostSlice>& slices) {
  std::vector<emulator::ProgramSlice> out;
  for (const package::HostSlice& s : slices)
    out.push_back({s.page, s.page_offset, s.data_offset, s.length});
  return out;
}

// What the device does for `call`.
struct CallBehaviour {
  std::string name;
  TransferMode mode;
  Operation operation;
  PerceptronShape shape{};
};

// The program of the calls of `exchange` named in `behaviours`, with the exchange's pages and
// command word.
inline emulator::DeviceProgram program_for(const package::HostExchange& exchange,
                                           const std::vector<CallBehaviour>& behaviours) {
  emulator::DeviceProgram program;
  program.command_page = exchange.command_page;
  program.final_mark = exchange.startup_mark;
  program.command_offset = exchange.command_offset;
  for (const package::HostPage& page : exchange.pages)
    program.pages.push_back({page.id, page.size});
  for (const CallBehaviour& behaviour : behaviours) {
    for (const package::HostCall& call : exchange.calls) {
      if (call.name != behaviour.name) continue;
      program.calls.push_back({call.command, call.phases, behaviour.mode, behaviour.operation,
                               behaviour.shape, program_slices(call.inputs),
                               program_slices(call.outputs), call.input_batch_ends,
                               call.output_batch_ends});
      break;
    }
  }
  return program;
}

inline std::vector<std::uint8_t> program_bytes(const emulator::DeviceProgram& program) {
  auto bytes = emulator::write_device_program(program);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// Tile images as the loader leaves them: tile 0 carries the program (padded to whole 992-byte
// payloads), tile 3 something else.
inline std::map<std::uint32_t, std::vector<std::uint8_t>> images_with(
    std::vector<std::uint8_t> program) {
  program.resize((program.size() / 992 + 1) * 992);
  return {{0, std::move(program)}, {3, std::vector<std::uint8_t>(992, 0x5A)}};
}

inline std::vector<std::uint8_t> random_bytes(std::mt19937& random, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

}  // namespace zel::driver::testing
