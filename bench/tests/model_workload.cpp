/*
 * Builds the test models: a host exchange description, a device program matching it, random input
 * and weights, and a reference output made by applying the same operations the emulator runs. The
 * program is serialized into tile 0's image, the other tiles get filler, and unless invocations
 * are zero the application is validated. handshakes_before_inference derives counts from the same
 * phase constants. ModelWorkload writes the model's data files, a configuration image and the
 * bootloader into a Workload directory.
 */
#include "model_workload.hpp"

#include <gtest/gtest.h>

#include <random>

#include "zel/driver/loader.hpp"
#include "zel/emulator/device_operations.hpp"
#include "zel/emulator/device_program.hpp"

namespace zel::bench::testing {
namespace {

using emulator::Operation;
using emulator::TransferMode;

constexpr emulator::PerceptronShape kShape{48, 16, 6, 8};
constexpr std::uint32_t kInitializePhases = 3;
constexpr std::uint32_t kRunPhases = 2;

package::HostCall call_of(std::string name, std::uint32_t command, std::uint32_t phases,
                          std::vector<package::HostSlice> inputs, std::vector<package::HostSlice> outputs) {
  package::HostCall call{std::move(name), command, phases, 1, std::move(inputs), std::move(outputs), {}, {}};
  // By default all slices form one batch ending at their count, e.g. two inputs give {2};
  // initialize overrides this with {1, 2}, one slice per batch.
  if (!call.inputs.empty()) call.input_batch_ends = {static_cast<std::uint32_t>(call.inputs.size())};
  if (!call.outputs.empty()) call.output_batch_ends = {static_cast<std::uint32_t>(call.outputs.size())};
  return call;
}

std::vector<emulator::ProgramSlice> program_slices(const std::vector<package::HostSlice>& slices) {
  std::vector<emulator::ProgramSlice> out;
  for (const auto& s : slices) out.push_back({s.page, s.page_offset, s.data_offset, s.length});
  return out;
}

emulator::ProgramCall program_call(const package::HostCall& call, TransferMode mode, Operation operation,
                                   emulator::PerceptronShape shape = {}) {
  return {call.command,        call.phases,          mode, operation, shape, program_slices(call.inputs),
          program_slices(call.outputs), call.input_batch_ends, call.output_batch_ends};
}

std::vector<std::uint8_t> random_bytes(std::mt19937& random, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

}  // namespace

Model model(const ModelOptions& options) {
  Model model;
  package::HostExchange& exchange = model.application.host_exchange;
  exchange.startup_mark = 0x21;
  exchange.command_page = 1;
  exchange.command_offset = 8;
  // Page 1 holds the command area and run's input; page 2 holds either initialize's weights or the
  // tagging run's output.
  exchange.pages = {{1, 4096}, {2, 4096}};
  exchange.page_table = {1, 2};

  emulator::DeviceProgram program;
  program.command_page = exchange.command_page;
  program.command_offset = exchange.command_offset;
  // The program mirrors the exchange's command location and pages, so host and emulator agree on
  // where commands and data sit.
  for (const auto& page : exchange.pages) program.pages.push_back({page.id, page.size});
  emulator::DeviceModel device_model;
  // A fixed seed gives the same weights, input and thus reference output every time a model is
  // built.
  std::mt19937 random(5);

  if (options.initialize) {
    const auto weights = static_cast<std::uint32_t>(emulator::perceptron_parameter_size(kShape));
    // The weights go to page 2 in two slices, the first 100 bytes and the rest right behind them.
    auto initialize = call_of("initialize", 0x10, kInitializePhases, {{2, 0, 0, 100}, {2, 100, 100, weights - 100}}, {});
    initialize.input_batch_ends = {1, 2};
    // The input is split out of order: data bytes 16 onward go to page offset 64, bytes 0 to 15 to
    // offset 1024; the output takes four bytes per output.
    auto run = call_of("run", 0x11, kRunPhases, {{1, 64, 16, kShape.inputs - 16}, {1, 1024, 0, 16}},
                       {{1, 2048, 0, 4 * kShape.outputs}});
    run.invocations = options.invocations;
    program.calls = {program_call(initialize, TransferMode::kStreamedCollected, Operation::kKeepParameters),
                     program_call(run, TransferMode::kPrepared, Operation::kPerceptron, kShape)};
    exchange.calls = {std::move(initialize), std::move(run)};
    model.weights = random_bytes(random, weights);
    model.input = random_bytes(random, kShape.inputs);
    // Running initialize's operation on the weights leaves them in device_model, where the
    // reference computation at the end uses them.
    EXPECT_TRUE(emulator::apply_operation(program.calls[0], model.weights, device_model));
  } else {
    auto run = call_of("run", 0x11, options.run_phases, {{1, 64, 0, 200}}, {{2, 0, 0, 200}});
    run.invocations = options.invocations;
    program.calls = {program_call(run, TransferMode::kPrepared, Operation::kTagBytes)};
    exchange.calls = {std::move(run)};
    model.weights = {1, 2, 3};  // read, never checked nor used
    model.input = random_bytes(random, 200);
  }
  // The reference is the program's last call, run in both cases, applied to the input with
  // whatever state initialize left in device_model.
  model.reference_output = emulator::apply_operation(program.calls.back(), model.input, device_model).value();

  const auto program_image = emulator::write_device_program(program);
  EXPECT_TRUE(program_image.has_value()) << program_image.error();
  for (std::uint32_t tile = 0; tile < driver::kTilesPerBatch; ++tile) {
    // Only tile 0 carries the device program; the others get 64 bytes of their own tile number,
    // all loaded at the secondary loader address.
    std::vector<std::uint8_t> image = tile == 0 ? program_image.value() : std::vector<std::uint8_t>(64, tile);
    const auto size = static_cast<std::uint32_t>(image.size());
    model.application.tiles.push_back(
        package::TileImage{tile, 0, 0, 0, {package::Segment{driver::kSecondaryLoaderAddress, size, 0, std::move(image)}}});
  }
  model.application.device_config_writes = {{0x104, 0x5}};
  // Zero invocations are for showing that the reader refuses them.
  if (options.invocations != 0) {
    EXPECT_TRUE(model.application.validate().has_value());
  }
  return model;
}

std::uint64_t handshakes_before_inference(const ModelOptions& options, std::uint32_t index) {
  const std::uint32_t run_handshakes =
      options.initialize ? kRunPhases : options.run_phases + options.run_phases % 2;  // the closing one
  // With initialize on, before inference 2: 1 for the start + 3 for initialize + 2 × 2 for earlier
  // runs = 8; without it, 3 run phases count as 4 per inference.
  return 1 + (options.initialize ? kInitializePhases : 0) + std::uint64_t{index} * run_handshakes;
}

ModelWorkload::ModelWorkload(const Model& model, std::string_view settings) : Workload(model.application) {
  // The data files hold the model's bytes, so the run compares against exactly the reference
  // computed above.
  write(data / "input.bin", model.input);
  write(data / "weights.bin", model.weights);
  write(data / "output.bin", model.reference_output);
  // One register, and a captured handshake write that replay leaves out.
  write(configuration, {'Z', 'E', 'L', 'C', 'F', 'G', '1', 0, 2, 0, 0, 0,
                        0x00, 0x01, 0, 0, 0x07, 0, 0, 0,
                        0x30, 0x30, 0, 0, 0x01, 0, 0, 0});
  write_bootloader();
  // The settings follow "emu:" unchanged, so the default becomes the device "emu:clock=virtual".
  device = "emu:" + std::string(settings);
}

}  // namespace zel::bench::testing
