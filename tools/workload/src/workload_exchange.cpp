/*
 * Describes how the host and the emulated device exchange the workload's data. The initialize call
 * streams the weights in, and the run call moves the input and output, each with host slices,
 * batches and a phase count. workload_exchange builds this description from the settings and
 * model. workload_device_program converts it into the device's program, copying pages, slices and
 * batch ends one for one and choosing a transfer mode and operation for each call.
 * device_program_bytes sizes that program from the same slice and batch counts, so the settings
 * can be checked before anything is built.
 */
#include "workload_exchange.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace zel::tools::workload_detail {
namespace {

using package::HostCall;
using package::HostExchange;
using package::HostPage;
using package::HostSlice;

// In prepared storage, the run call uses this fixed phase count whatever its batch counts are.
constexpr std::uint32_t kPreparedPhases = 3;

constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0); }
constexpr std::uint64_t round_up(std::uint64_t a, std::uint64_t granule) noexcept { return ceil_div(a, granule) * granule; }

// Batches hold kMinSlicesPerBatch slices until the slices would need more than kMaxBatches
// batches. From then on batches grow, so the count never exceeds kMaxBatches.
std::uint64_t slices_per_batch(std::uint64_t slices) noexcept {
  return std::max(kMinSlicesPerBatch, ceil_div(slices, kMaxBatches));
}

std::uint64_t batch_count(std::uint64_t slices) noexcept {
  return slices == 0 ? 0 : ceil_div(slices, slices_per_batch(slices));
}

// Each entry is the exclusive end index of one batch, and the last is always the slice count. For
// example, 10 slices at 4 per batch give 4, 8, 10. No slices give no batches.
std::vector<std::uint32_t> batch_ends(std::uint64_t slices) {
  std::vector<std::uint32_t> ends;
  if (slices == 0) return ends;
  const std::uint64_t per_batch = slices_per_batch(slices);
  for (std::uint64_t end = per_batch; end < slices; end += per_batch) ends.push_back(static_cast<std::uint32_t>(end));
  ends.push_back(static_cast<std::uint32_t>(slices));
  return ends;
}

// An image of `bytes` in slices of `slice_bytes`, occupying [base, base + bytes) of `page`:
// in image order, or mirrored (the image's first slice at the end of the range).
std::vector<HostSlice> cut_image(std::uint64_t bytes, std::uint64_t slice_bytes, std::uint32_t page, std::uint64_t base,
                                 bool mirrored) {
  std::vector<HostSlice> slices;
  slices.reserve(ceil_div(bytes, slice_bytes));
  for (std::uint64_t offset = 0; offset < bytes; offset += slice_bytes) {
    const std::uint64_t length = std::min(slice_bytes, bytes - offset);
    // Mirrored example: 10 bytes in 4-byte slices at base 0 place slice 0 at page offset 6, slice
    // 1 at 2, and the 2-byte tail at 0.
    const std::uint64_t page_offset = mirrored ? base + (bytes - offset - length) : base + offset;
    slices.push_back(HostSlice{page, page_offset, offset, length});
  }
  return slices;
}

struct CallCounts {
  std::uint64_t inputs = 0;
  std::uint64_t outputs = 0;
};

std::uint64_t input_bytes(const PerceptronSize& model) { return model.inputs; }
std::uint64_t output_bytes(const PerceptronSize& model) { return std::uint64_t{4} * model.outputs; }

CallCounts initialize_counts(const PerceptronSize& model) {
  // The initialize call has one output slice, the result in the control page.
  return {ceil_div(perceptron_parameter_bytes(model), kWeightSliceBytes), 1};
}

CallCounts run_counts(const PerceptronSize& model) {
  return {ceil_div(input_bytes(model), kImageSliceBytes), ceil_div(output_bytes(model), kImageSliceBytes)};
}

// Streaming moves input batch k in phase 2k, computes in phase 2 nIn and moves output batch j in
// phase 2 (nIn + 1 + j); one phase more leaves no batch for the host to read after the phases.
std::uint32_t streaming_phases(std::uint64_t input_batches, std::uint64_t output_batches) {
  // For example, 2 input batches and 1 output batch give 7 phases: inputs in 0 and 2, compute in
  // 4, output in 6.
  return static_cast<std::uint32_t>(2 * (input_batches + output_batches) + 1);
}

}  // namespace

std::uint64_t device_program_bytes(const WorkloadSettings& settings, const PerceptronSize& model) {
  // Fixed byte costs for the header and for each page, call, slice and batch end, summed over both
  // calls. make_workload still checks the size of the program actually written.
  constexpr std::uint64_t kHeader = 40, kPage = 16, kCallHead = 48, kSlice = 32, kBatchEnd = 4;
  // Only prepared storage has a separate output page, matching the page list built in
  // workload_exchange.
  const std::uint64_t pages = settings.storage == WorkloadStorage::kPrepared ? 4 : 3;
  std::uint64_t total = kHeader + kPage * pages;
  for (const CallCounts counts : {initialize_counts(model), run_counts(model)}) {
    total += kCallHead + kSlice * (counts.inputs + counts.outputs) +
             kBatchEnd * (batch_count(counts.inputs) + batch_count(counts.outputs));
  }
  return total;
}

HostExchange workload_exchange(const WorkloadSettings& settings, const PerceptronSize& model,
                               std::uint32_t startup_mark) {
  const bool streaming = settings.storage == WorkloadStorage::kStreaming;
  const std::uint64_t parameters = perceptron_parameter_bytes(model);

  HostExchange exchange;
  exchange.startup_mark = startup_mark;
  exchange.command_page = kControlPage;
  exchange.command_offset = kCommandOffset;
  exchange.pages = {
      HostPage{kControlPage, kPageGranule},
      HostPage{kWeightsPage, round_up(parameters, kPageGranule)},
      HostPage{kInputPage, round_up(std::max(input_bytes(model), streaming ? output_bytes(model) : 0), kPageGranule)},
  };
  if (!streaming) exchange.pages.push_back(HostPage{kOutputPage, round_up(output_bytes(model), kPageGranule)});
  for (const HostPage& page : exchange.pages) exchange.page_table.push_back(page.id);

  HostCall initialize;
  initialize.name = std::string(kInitializeCallName);
  initialize.command = kInitializeCommand;
  // Weights lie in image order from offset 0 of their page. The run call's images are mirrored.
  initialize.inputs = cut_image(parameters, kWeightSliceBytes, kWeightsPage, 0, false);
  initialize.outputs = {HostSlice{kControlPage, kInitializeResultOffset, 0, kInitializeResultBytes}};
  initialize.input_batch_ends = batch_ends(initialize.inputs.size());
  initialize.output_batch_ends = batch_ends(initialize.outputs.size());
  // The output is left for the host to collect after the phases.
  initialize.phases = static_cast<std::uint32_t>(2 * initialize.input_batch_ends.size() + 1);
  initialize.invocations = 1;

  HostCall run;
  run.name = std::string(kRunCallName);
  run.command = kRunCommand;
  run.invocations = settings.invocations;
  run.inputs = cut_image(input_bytes(model), kImageSliceBytes, kInputPage, 0, true);
  // With streaming storage, the input and output images both start at offset 0 of the input page,
  // so output bytes reuse input bytes.
  run.outputs = cut_image(output_bytes(model), kImageSliceBytes, streaming ? kInputPage : kOutputPage, 0, true);
  run.input_batch_ends = batch_ends(run.inputs.size());
  run.output_batch_ends = batch_ends(run.outputs.size());
  // Prepared storage keeps three phases. Streaming storage needs two phases per batch plus one.
  run.phases = streaming ? streaming_phases(run.input_batch_ends.size(), run.output_batch_ends.size())
                         : kPreparedPhases;

  exchange.calls = {std::move(initialize), std::move(run)};
  return exchange;
}

emulator::DeviceProgram workload_device_program(const HostExchange& exchange, const PerceptronSize& model,
                                                WorkloadStorage storage) {
  emulator::DeviceProgram program;
  program.command_page = exchange.command_page;
  program.final_mark = exchange.startup_mark;  // the loader's final mark
  program.command_offset = exchange.command_offset;
  for (const HostPage& page : exchange.pages) program.pages.push_back({page.id, page.size});
  const auto program_slices = [](const std::vector<HostSlice>& slices) {
    std::vector<emulator::ProgramSlice> converted;
    converted.reserve(slices.size());
    for (const HostSlice& slice : slices) {
      converted.push_back({slice.page, slice.page_offset, slice.data_offset, slice.length});
    }
    return converted;
  };
  for (const HostCall& call : exchange.calls) {
    emulator::ProgramCall device_call;
    device_call.command = call.command;
    device_call.phases = call.phases;
    device_call.inputs = program_slices(call.inputs);
    device_call.outputs = program_slices(call.outputs);
    device_call.input_batch_ends = call.input_batch_ends;
    device_call.output_batch_ends = call.output_batch_ends;
    // Calls are told apart only by their command value, so every call other than initialize gets
    // the perceptron operation and shape.
    if (call.command == kInitializeCommand) {
      // The host streams this call and collects its output without a closing handshake.
      device_call.mode = emulator::TransferMode::kStreamedCollected;
      device_call.operation = emulator::Operation::kKeepParameters;
    } else {
      // With streaming storage the run call's slices share host bytes, so the host streams it.
      device_call.mode = storage == WorkloadStorage::kStreaming ? emulator::TransferMode::kStreamed
                                                                : emulator::TransferMode::kPrepared;
      device_call.operation = emulator::Operation::kPerceptron;
      // The shape carries the model's shift, the same one the host reference uses for the hidden
      // units.
      device_call.shape = {model.inputs, model.hidden, model.outputs, model.shift};
    }
    program.calls.push_back(std::move(device_call));
  }
  return program;
}

}  // namespace zel::tools::workload_detail
