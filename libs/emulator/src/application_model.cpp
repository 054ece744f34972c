#include "application_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "registers.hpp"

namespace zel::emulator {
namespace {

std::string call_text(const ProgramCall& call) {
  return fmt::format("call 0x{:x}", call.command);
}

// The signals a call takes: its phases, and the closing handshake that the host adds when the
// call has outputs and an odd phase count, unless it collects the output without one.
std::uint32_t signals_of(const ProgramCall& call) {
  const bool closing = call.mode != TransferMode::kStreamedCollected && !call.outputs.empty() &&
                       call.phases % 2 == 1;
  return call.phases + (closing ? 1 : 0);
}

// The slices [first, end) of batch `batch` of a batch end list.
std::pair<std::size_t, std::size_t> batch_slices(const std::vector<std::uint32_t>& ends,
                                                 std::size_t batch) {
  return {batch == 0 ? 0 : ends[batch - 1], ends[batch]};
}

}  // namespace

void ApplicationModel::start(const TileImages& images) {
  running_ = true;
  program_.reset();
  calls_by_command_.clear();
  model_ = DeviceModel{};
  session_started_ = false;
  calls_started_ = 0;
  active_.reset();
  if (images.empty()) return;
  const std::vector<std::uint8_t>& image = images.begin()->second;  // the lowest-numbered tile
  if (!has_device_program(image)) return;
  auto program = read_device_program(image);
  if (!program) {
    device_.fault("invalid device program: " + program.error());
    return;
  }
  program_ = std::move(*program);
  for (std::size_t index = 0; index < program_->calls.size(); ++index) {
    calls_by_command_.emplace(program_->calls[index].command, index);
  }
}

void ApplicationModel::store(std::uint32_t offset, std::uint32_t value) {
  if (!is_hsp_register(offset) || value == 0) return;
  if (offset == kHspHandshakeRegister) {
    handshake();
    return;
  }
  // A mark: the loader's final mark or the host starting a session.
  session_started_ = false;
  calls_started_ = 0;
  active_.reset();
  device_.answer(kHspMarkRegister);
}

void ApplicationModel::handshake() {
  if (!program_) {
    device_.answer(kHspHandshakeRegister);
    return;
  }
  if (!session_started_) {
    start_session();
    return;
  }
  if (!active_ && !begin_call()) return;
  const std::uint32_t signal = active_->taken++;
  if (!follow_signal(*active_, signal)) return;
  if (active_->taken == active_->signals) active_.reset();
  device_.answer(kHspHandshakeRegister);
}

void ApplicationModel::start_session() {
  const std::vector<AttachedBuffer> attached = device_.attached_buffers();
  for (const ProgramPage& page : program_->pages) {
    const auto buffer =
        std::ranges::find_if(attached, [&](const AttachedBuffer& b) { return b.id == page.id; });
    if (buffer == attached.end()) {
      device_.fault(fmt::format("session start: host page {} is not attached", page.id));
      return;
    }
    if (buffer->length < page.size) {
      device_.fault(
          fmt::format("session start: host page {} is attached with {} bytes, the program needs {}",
                      page.id, buffer->length, page.size));
      return;
    }
  }
  session_started_ = true;
  device_.answer(kHspHandshakeRegister);
}

bool ApplicationModel::begin_call() {
  const auto word = device_.dma(program_->command_page, program_->command_offset, 4);
  if (!word) {
    device_.fault(fmt::format("command word out of reach on host page {}", program_->command_page));
    return false;
  }
  std::uint32_t command = 0;
  for (int i = 0; i < 4; ++i) command |= std::to_integer<std::uint32_t>((*word)[i]) << (8 * i);
  const auto found = calls_by_command_.find(command);
  if (found == calls_by_command_.end()) {
    device_.fault(fmt::format("unknown command word 0x{:x}", command));
    return false;
  }
  const ProgramCall& call = program_->calls[found->second];
  if (signals_of(call) == 0) {
    device_.fault(fmt::format("{} was signalled but takes no handshakes", call_text(call)));
    return false;
  }
  ActiveCall active;
  active.call = &call;
  active.number = calls_started_++;
  active.signals = signals_of(call);
  active.input.resize(device_image_size(call.inputs));  // at most kMaxDeviceImageSize
  active_ = std::move(active);
  return true;
}

// Does what signal number `signal` (from 0) of the call asks before it is answered.
bool ApplicationModel::follow_signal(ActiveCall& active, std::uint32_t signal) {
  const ProgramCall& call = *active.call;
  const bool last = signal + 1 == active.signals;
  if (call.mode == TransferMode::kPrepared) {
    if (signal == 0 && !(read_inputs(active, 0, call.inputs.size()) && compute(active)))
      return false;
    return !last || write_outputs(active, 0, call.outputs.size());
  }

  const std::size_t input_batches = call.input_batch_ends.size();
  const std::size_t output_batches = call.output_batch_ends.size();
  const bool phase = signal < call.phases;  // not the closing handshake
  if (phase && signal % 2 == 0 && signal / 2 < input_batches) {
    const auto [first, end] = batch_slices(call.input_batch_ends, signal / 2);
    if (!read_inputs(active, first, end)) return false;
    active.input_batches = signal / 2 + 1;
    if (active.input_batches == input_batches && !compute(active)) return false;
  }
  if (signal == 0 && input_batches == 0 && !compute(active)) return false;
  // The host captures output batch j in phase 2 (nIn + 1 + j), after this answer.
  if (phase && signal % 2 == 1 && signal >= 2 * input_batches + 1) {
    const std::size_t batch = (signal - 2 * input_batches - 1) / 2;
    if (batch < output_batches && !write_output_batches(active, batch + 1)) return false;
  }
  if (last) {
    if (!active.output) {
      device_.fault(fmt::format("{} ended before its input batch {} arrived", call_text(call),
                                active.input_batches));
      return false;
    }
    return write_output_batches(active, output_batches);
  }
  return true;
}

bool ApplicationModel::compute(ActiveCall& active) {
  auto output = apply_operation(*active.call, active.input, model_);
  if (!output) {
    device_.fault(output.error());  // the text names the call
    return false;
  }
  active.output = std::move(*output);
  return true;
}

bool ApplicationModel::read_inputs(ActiveCall& active, std::size_t first, std::size_t end) {
  for (std::size_t i = first; i < end; ++i) {
    const ProgramSlice& slice = active.call->inputs[i];
    if (slice.length == 0) continue;
    const auto bytes = device_.dma(slice.page, slice.page_offset, slice.length);
    if (!bytes) {
      device_.fault(fmt::format("{} input slice {} is out of reach on host page {}",
                                call_text(*active.call), i, slice.page));
      return false;
    }
    std::memcpy(active.input.data() + slice.data_offset, bytes->data(), bytes->size());
  }
  return true;
}

bool ApplicationModel::write_outputs(ActiveCall& active, std::size_t first, std::size_t end) {
  for (std::size_t i = first; i < end; ++i) {
    const ProgramSlice& slice = active.call->outputs[i];
    if (slice.length == 0) continue;
    const auto bytes = device_.dma(slice.page, slice.page_offset, slice.length);
    if (!bytes) {
      device_.fault(fmt::format("{} output slice {} is out of reach on host page {}",
                                call_text(*active.call), i, slice.page));
      return false;
    }
    std::memcpy(bytes->data(), active.output->data() + slice.data_offset, bytes->size());
    if (i == 0 && device_.settings().corrupt_output == active.number) (*bytes)[0] = ~(*bytes)[0];
  }
  return true;
}

bool ApplicationModel::write_output_batches(ActiveCall& active, std::size_t end_batch) {
  const std::vector<std::uint32_t>& ends = active.call->output_batch_ends;
  for (; active.output_batches < end_batch; ++active.output_batches) {
    const auto [first, end] = batch_slices(ends, active.output_batches);
    if (!write_outputs(active, first, end)) return false;
  }
  return true;
}

}  // namespace zel::emulator
