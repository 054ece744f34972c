#include "application_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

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

// What a call's signals are, for fault reasons: "3 phases and a closing handshake".
std::string signals_text(const ProgramCall& call) {
  std::string text = fmt::format("{} phase{}", call.phases, call.phases == 1 ? "" : "s");
  if (signals_of(call) > call.phases) text += " and a closing handshake";
  return text;
}

// Whether any slice of `call` covers a byte of the command word, so that the host's own copies
// in the middle of the call may rewrite it.
bool slices_cover_command_word(const ProgramCall& call, const DeviceProgram& program) {
  const auto covers = [&](const ProgramSlice& slice) {
    return slice.page == program.command_page && slice.length != 0 &&
           slice.page_offset < program.command_offset + 4 && program.command_offset < slice.page_offset + slice.length;
  };
  return std::ranges::any_of(call.inputs, covers) || std::ranges::any_of(call.outputs, covers);
}

std::uint32_t word_value(std::span<const std::byte> word) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::to_integer<std::uint32_t>(word[i]) << (8 * i);
  return value;
}

// The slices [first, end) of batch `batch` of a batch end list.
std::pair<std::size_t, std::size_t> batch_slices(const std::vector<std::uint32_t>& ends,
                                                 std::size_t batch) {
  return {batch == 0 ? 0 : ends[batch - 1], ends[batch]};
}

}  // namespace

void ApplicationModel::start(const TileImages& images, std::optional<Loaded> loaded) {
  running_ = true;
  loaded_ = loaded;
  final_mark_due_ = loaded.has_value();
  mark_outstanding_.reset();
  signal_outstanding_.reset();
  program_.reset();
  calls_by_command_.clear();
  model_ = DeviceModel{};
  session_started_ = false;
  calls_started_ = 0;
  active_.reset();
  last_call_ = nullptr;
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
  taken_command_ = 0xffffffff;
  while (calls_by_command_.contains(taken_command_)) --taken_command_;
}

void ApplicationModel::store(std::uint32_t offset, std::uint32_t value) {
  if (offset == kHspHandshakeRegister) {
    handshake(value);
  } else if (offset == kHspMarkRegister) {
    mark(value);
  }
}

void ApplicationModel::mark(std::uint32_t value) {
  if (mark_outstanding_) {
    device_.fault(fmt::format("mark {} stored while the device still holds mark {}; the host stores a mark only "
                              "after the device answered the previous one",
                              value, *mark_outstanding_));
    return;
  }
  if (value == 0) return;
  if (std::exchange(final_mark_due_, false)) {
    const std::uint32_t expected = program_ && program_->final_mark != 0 ? program_->final_mark : 0;
    if (expected != 0 && value != expected) {
      device_.fault(fmt::format("application initial sync: final mark {}, but the application waits for {}", value,
                                expected));
      return;
    }
  } else {
    // The host starts a session.
    if (value != 1) {
      device_.fault(fmt::format("session start: mark {}; a session starts with mark 1", value));
      return;
    }
    if (!device_.take_host_buffer_control()) {
      device_.fault(fmt::format("session start: mark 1 without the store of 0x800 to host buffer control 0x{:x} "
                                "before it",
                                kHostBufferControlRegister));
      return;
    }
    if (!exchange_registers_restored()) return;
    device_.session_started();
  }
  session_started_ = false;
  calls_started_ = 0;
  active_.reset();
  last_call_ = nullptr;
  mark_outstanding_ = value;
  device_.answer_after(kHspMarkRegister, [this] {
    mark_outstanding_.reset();
    return true;
  });
}

// After a load, the loader's guard has put the exchange registers back before the session starts.
bool ApplicationModel::exchange_registers_restored() {
  const auto fault = [this](std::uint32_t offset, std::uint32_t value, std::uint32_t expected) {
    device_.fault(fmt::format("session start: exchange register 0x{:x} reads 0x{:x}, not restored to 0x{:x} after "
                              "the load",
                              offset, value, expected));
    return false;
  };
  for (const auto& [registers, expected] :
       {std::pair{kExchangeBankA, kExchangeBankAReset}, std::pair{kExchangeBankB, kExchangeBankBReset}}) {
    for (const std::uint32_t offset : registers) {
      if (const std::uint32_t value = device_.read_register(offset); value != expected) {
        return fault(offset, value, expected);
      }
    }
  }
  if (loaded_) {
    const std::uint32_t control = device_.read_register(kExchangeControlRegister);
    if (control != loaded_->exchange_control) return fault(kExchangeControlRegister, control, loaded_->exchange_control);
  }
  return true;
}

void ApplicationModel::handshake(std::uint32_t value) {
  if (signal_outstanding_) {
    device_.fault(fmt::format("handshake signal {} stored while the device still holds signal {}; the host signals "
                              "only after the device answered",
                              value, *signal_outstanding_));
    return;
  }
  if (value == 0) return;  // the host clearing the register after a configuration replay
  if (value != 1) {
    device_.fault(fmt::format("handshake signal {}; the host signals 0x{:x} with 1", value, kHspHandshakeRegister));
    return;
  }
  signal_outstanding_ = value;
  device_.answer_after(kHspHandshakeRegister, [this] {
    signal_outstanding_.reset();
    return take_signal();
  });
}

bool ApplicationModel::take_signal() {
  if (!program_) return true;
  if (!session_started_) return start_session();
  if (active_) {
    if (!command_word_still_taken(*active_)) return false;
  } else if (!begin_call()) {
    return false;
  }
  const std::uint32_t signal = active_->taken++;
  if (!follow_signal(*active_, signal)) return false;
  // Marked once the first signal's inputs are read; left alone when the call's own slices cover
  // it, as those bytes are then the call's data.
  if (signal == 0 && !active_->command_word_covered) {
    const auto word = command_word();
    if (!word) return false;
    mark_command_word_taken(*word);
  }
  if (active_->taken == active_->signals) {
    last_call_ = active_->call;
    active_.reset();
  }
  return true;
}

std::optional<std::span<std::byte>> ApplicationModel::command_word() {
  const auto word = device_.dma(program_->command_page, program_->command_offset, 4);
  if (!word) device_.fault(fmt::format("command word out of reach on host page {}", program_->command_page));
  return word;
}

void ApplicationModel::mark_command_word_taken(std::span<std::byte> word) const {
  for (int i = 0; i < 4; ++i) word[i] = std::byte{static_cast<std::uint8_t>(taken_command_ >> (8 * i))};
}

// A call takes exactly its signals. The device marks each command word it takes, so a new word
// in the middle of a call is a host that went on to its next call before this one had all its
// signals (a phase or the closing handshake left out). The host's own copies may rewrite the
// word when a slice of the call covers it; then only the call's start is checked.
bool ApplicationModel::command_word_still_taken(const ActiveCall& active) {
  if (active.command_word_covered) return true;
  const auto word = command_word();
  if (!word) return false;
  const std::uint32_t found = word_value(*word);
  if (found == taken_command_) return true;
  device_.fault(fmt::format("{} signal {} of {}: the command page holds a new command word 0x{:x}; the host began "
                            "another call before this one took all its signals ({})",
                            call_text(*active.call), active.taken, active.signals, found,
                            signals_text(*active.call)));
  return false;
}

bool ApplicationModel::start_session() {
  const std::vector<AttachedBuffer> attached = device_.attached_buffers();
  for (const ProgramPage& page : program_->pages) {
    const auto buffer =
        std::ranges::find_if(attached, [&](const AttachedBuffer& b) { return b.id == page.id; });
    if (buffer == attached.end()) {
      device_.fault(fmt::format("session start: host page {} is not attached", page.id));
      return false;
    }
    if (buffer->length < page.size) {
      device_.fault(
          fmt::format("session start: host page {} is attached with {} bytes, the program needs {}",
                      page.id, buffer->length, page.size));
      return false;
    }
  }
  // The session start takes one signal: from here on a call begins only with a new command word.
  const auto word = command_word();
  if (!word) return false;
  mark_command_word_taken(*word);
  session_started_ = true;
  return true;
}

bool ApplicationModel::begin_call() {
  const auto word = command_word();
  if (!word) return false;
  const std::uint32_t command = word_value(*word);
  if (command == taken_command_) {
    // The word the device took last is still there: the host signalled once more than the
    // session start or the last call takes, or began a call without writing its word.
    const std::string before = last_call_ == nullptr
                                   ? std::string("the session start signal")
                                   : fmt::format("{} took all its {} signals ({})", call_text(*last_call_),
                                                 signals_of(*last_call_), signals_text(*last_call_));
    device_.fault(fmt::format("a signal without a new command word after {}; the host writes a call's command word "
                              "before the call's first signal and gives each call exactly its signals",
                              before));
    return false;
  }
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
  active.command_word_covered = slices_cover_command_word(call, *program_);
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
