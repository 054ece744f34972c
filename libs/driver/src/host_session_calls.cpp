// The host exchange session's calls: the prepared path, the streaming path, and their ends.
//
// The public operations work on any HostCall record; invoke() runs the same steps from the
// plans made when the session was created, so that an inference neither copies its call
// record nor resolves its slices again.

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "driver_log.hpp"
#include "zel/driver/device_interface.hpp"
#include "zel/driver/host_call_schedule.hpp"
#include "zel/driver/host_session.hpp"
#include "zel/driver/host_slice_transfer.hpp"
#include "zel/log/log.hpp"

namespace zel::driver {
namespace {

constexpr std::uint8_t kOutputFill = 0xA5;

DriverError unknown_call(std::string_view name) {
  return DriverError::invalid(fmt::format("unknown host call {}", name));
}

DriverError not_attached() {
  return DriverError::invalid("host session not attached");
}

std::expected<void, DriverError> check_input(const package::HostCall& call,
                                             const HostCallPlan& plan,
                                             std::span<const std::uint8_t> input) {
  if (input.size() != plan.input_size) {
    return std::unexpected(
        DriverError::invalid(fmt::format("{} expects {} bytes", call.name, plan.input_size)));
  }
  return {};
}

// An output image of `size` zero bytes, or reserved room for one; a package may describe an
// image that no memory holds, which is an error, not a crash.
std::expected<std::vector<std::uint8_t>, DriverError> new_image(std::uint64_t size, bool zeroed) {
  try {
    if (size > std::vector<std::uint8_t>().max_size()) throw std::length_error("image");
    std::vector<std::uint8_t> image;
    if (zeroed) {
      image.resize(static_cast<std::size_t>(size));
    } else {
      image.reserve(static_cast<std::size_t>(size));
    }
    return image;
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  }
  return std::unexpected(
      DriverError::invalid(fmt::format("host output image of {} bytes cannot be allocated", size)));
}

void emit_invoking(const package::HostCall& call) {
  if (log::enabled(log::Level::kInfo, kLogTarget)) {
    log::emit(log::Level::kInfo, kLogTarget, "invoking host exchange call",
              {{"call", call.name}, {"command", call.command}, {"phases", call.phases}});
  }
}

}  // namespace

std::expected<package::HostCall, DriverError> HostSession::resolve_call(
    std::string_view name) const {
  const CallEntry* entry = find_call(name);
  if (entry == nullptr) return std::unexpected(unknown_call(name));
  return exchange_.calls[entry->index];
}

std::expected<package::HostCall, DriverError> HostSession::prepare(
    std::string_view name, std::span<const std::uint8_t> input) {
  const CallEntry* entry = find_call(name);
  if (entry == nullptr) return std::unexpected(unknown_call(name));
  package::HostCall call = exchange_.calls[entry->index];
  if (auto prepared = prepare_planned(call, entry->plan, input); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  return call;
}

std::expected<void, DriverError> HostSession::write_command(const package::HostCall& call) {
  return write_command_word(call.command);
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::drive(package::HostCall call) {
  return drive_planned(call, plan_of(call));
}

std::expected<void, DriverError> HostSession::drive_handshake(const package::HostCall& call) {
  emit_invoking(call);
  return run_phases(call, nullptr);
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::finish(
    const package::HostCall& call) {
  auto output = finish_planned(call, plan_of(call));
  if (!output) settle_pending_output();
  return output;
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::collect(
    const package::HostCall& call) {
  return collect_planned(call, plan_of(call));
}

// Hot path: one inference.
std::expected<std::vector<std::uint8_t>, DriverError> HostSession::invoke(
    std::string_view name, std::span<const std::uint8_t> input) {
  if (!attached()) return std::unexpected(not_attached());
  const CallEntry* entry = find_call(name);
  if (entry == nullptr) return std::unexpected(unknown_call(name));
  const package::HostCall& call = exchange_.calls[entry->index];
  if (entry->reuses_storage) {
    if (auto streamed = stream_planned(call, entry->plan, input); !streamed) {
      settle_pending_output();
      return std::unexpected(std::move(streamed.error()));
    }
    auto output = finish_planned(call, entry->plan);
    if (!output) settle_pending_output();
    if (recorder_ != nullptr) [[unlikely]] recorder_->output_captured();
    return output;
  }
  if (auto prepared = prepare_planned(call, entry->plan, input); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  auto output = drive_planned(call, entry->plan);
  if (recorder_ != nullptr) [[unlikely]] recorder_->output_captured();
  return output;
}

std::expected<package::HostCall, DriverError> HostSession::invoke_streaming_deferred(
    std::string_view name, std::span<const std::uint8_t> input) {
  if (!attached()) return std::unexpected(not_attached());
  const CallEntry* entry = find_call(name);
  if (entry == nullptr) return std::unexpected(unknown_call(name));
  package::HostCall call = exchange_.calls[entry->index];
  auto streamed = stream_planned(call, entry->plan, input);
  settle_pending_output();  // the caller sees the pending output as a whole image
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  return call;
}

std::expected<void, DriverError> HostSession::prepare_planned(const package::HostCall& call,
                                                              const HostCallPlan& plan,
                                                              std::span<const std::uint8_t> input) {
  if (auto ok = check_input(call, plan, input); !ok) return ok;
  std::byte* host = buffer_.data();
  for (const SliceCopy& copy : plan.inputs) {
    if (copy.length != 0) std::memcpy(host + copy.host, input.data() + copy.image, copy.length);
  }
  // A slice past the plan's copies fails; resolving it again gives its error.
  for (std::size_t i = plan.inputs.size(); i < call.inputs.size(); ++i) {
    if (auto ok = copy_input_slice(buffer_.bytes(), page_ranges_, call.inputs[i], input); !ok)
      return ok;
  }
  for (const SliceCopy& copy : plan.outputs) {
    if (copy.length != 0) std::memset(host + copy.host, kOutputFill, copy.length);
  }
  for (std::size_t i = plan.outputs.size(); i < call.outputs.size(); ++i) {
    auto range = host_slice_range(page_ranges_, call.outputs[i]);
    if (!range) return std::unexpected(std::move(range.error()));
    std::memset(host + range->start, kOutputFill, range->end - range->start);
  }
  if (recorder_ != nullptr) [[unlikely]] recorder_->input_copied();
  return write_command_word(call.command);
}

std::expected<void, DriverError> HostSession::write_command_word(std::uint32_t command) {
  if (!command_position_) return std::unexpected(command_position_.error());
  std::byte* word = buffer_.data() + *command_position_;
  for (int i = 0; i < 4; ++i) word[i] = static_cast<std::byte>(command >> (8 * i));
  // Inputs, output fill and command word are all in host memory before the device is signalled.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::drive_planned(
    const package::HostCall& call, const HostCallPlan& plan) {
  emit_invoking(call);
  if (recorder_ != nullptr) [[unlikely]] recorder_->command_written();
  if (auto phases = run_phases(call, nullptr); !phases)
    return std::unexpected(std::move(phases.error()));
  auto output = finish_planned(call, plan);
  if (output && log::enabled(log::Level::kInfo, kLogTarget)) {
    log::emit(log::Level::kInfo, kLogTarget, "host exchange call completed",
              {{"call", call.name}, {"output_bytes", output->size()}});
  }
  return output;
}

std::expected<void, DriverError> HostSession::stream_planned(const package::HostCall& call,
                                                             const HostCallPlan& plan,
                                                             std::span<const std::uint8_t> input) {
  if (auto ok = check_input(call, plan, input); !ok) return ok;
  // Refused before anything moves: past 2 (nIn + nOut) + 2 phases an even phase has no batch.
  if (plan.streaming_error) return std::unexpected(*plan.streaming_error);
  // When the output slices make up the image in order, the image grows by appending each
  // captured slice instead of being zeroed first; settle_pending_output() completes it when the
  // call stops before collect.
  auto data = new_image(plan.output_size, !plan.outputs_fill_image_in_order);
  if (!data) return std::unexpected(std::move(data.error()));
  pending_output_.emplace(PendingOutput{std::move(*data), 0});
  pending_appended_ = plan.outputs_fill_image_in_order;
  pending_size_ = plan.output_size;
  // The inputs move between the phases: the input copy ends with the call's set-up.
  if (recorder_ != nullptr) [[unlikely]] recorder_->input_copied();
  if (auto ok = write_command_word(call.command); !ok) return ok;
  emit_invoking(call);
  if (recorder_ != nullptr) [[unlikely]] recorder_->command_written();

  std::byte* host = buffer_.data();
  return run_phases(call, [&](std::uint32_t phase) -> std::expected<void, DriverError> {
    const PhaseTransfer transfer = streaming_phase_transfer(call, phase);
    switch (transfer.kind) {
      case PhaseTransfer::Kind::kNone:
        return {};
      case PhaseTransfer::Kind::kInputBatch:
        for (std::size_t i = transfer.first_slice; i < transfer.end_slice; ++i) {
          if (i < plan.inputs.size()) {
            const SliceCopy& copy = plan.inputs[i];
            if (copy.length != 0)
              std::memcpy(host + copy.host, input.data() + copy.image, copy.length);
          } else if (auto ok =
                         copy_input_slice(buffer_.bytes(), page_ranges_, call.inputs[i], input);
                     !ok) {
            return ok;
          }
        }
        return {};
      case PhaseTransfer::Kind::kOutputBatch:
        return capture_planned(call, plan, transfer.first_slice, transfer.end_slice,
                               *pending_output_, pending_appended_);
    }
    return {};
  });
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::finish_planned(
    const package::HostCall& call, const HostCallPlan& plan) {
  if (!call.outputs.empty() && call.phases % 2 == 1) {
    // The closing handshake: no ready-wait, the last phase's answer was that.
    signal();
    if (recorder_ != nullptr) [[unlikely]] recorder_->closing_signalled();
    if (auto taken = wait_handshake(poll_callback()); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    if (recorder_ != nullptr) [[unlikely]] recorder_->closing_taken();
  }
  return collect_planned(call, plan);
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::collect_planned(
    const package::HostCall& call, const HostCallPlan& plan) {
  std::optional<PendingOutput> taken = std::exchange(pending_output_, std::nullopt);
  bool appended = std::exchange(pending_appended_, false);
  // An output image of another size was left by another call's failed streaming; this call's
  // slices do not belong in it. (An image still being appended to is this call's own.)
  if (taken && !appended && taken->data.size() != plan.output_size) taken.reset();
  if (!taken) {
    // The slices make up the image in order: append them instead of zeroing it first.
    appended = plan.outputs_fill_image_in_order;
    auto data = new_image(plan.output_size, !appended);
    if (!data) return std::unexpected(std::move(data.error()));
    taken.emplace(PendingOutput{std::move(*data), 0});
  }
  const std::size_t begin = std::min(taken->captured, call.outputs.size());
  if (auto captured = capture_planned(call, plan, begin, call.outputs.size(), *taken, appended);
      !captured) {
    return std::unexpected(std::move(captured.error()));
  }
  return std::move(taken->data);
}

std::expected<void, DriverError> HostSession::capture_planned(const package::HostCall& call,
                                                              const HostCallPlan& plan,
                                                              std::size_t begin, std::size_t end,
                                                              PendingOutput& output, bool append) {
  if (append) {
    // Only for plans whose slices all resolve and follow one another in the image: slice
    // `captured` begins where the data ends.
    std::atomic_thread_fence(std::memory_order_seq_cst);  // read what the device wrote
    const std::byte* host = buffer_.data();
    for (std::size_t i = begin; i < end; ++i) {
      const SliceCopy& copy = plan.outputs[i];
      const auto* from = reinterpret_cast<const std::uint8_t*>(host + copy.host);
      output.data.insert(output.data.end(), from, from + copy.length);
    }
    output.captured += end - begin;
    return {};
  }
  if (end > plan.outputs.size() || output.data.size() < plan.output_size) {
    // A slice that fails, or an output image of another call: the checked capture.
    return capture_output(buffer_.bytes(), page_ranges_,
                          std::span(call.outputs).subspan(begin, end - begin), output);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);  // read what the device wrote
  const std::byte* host = buffer_.data();
  for (std::size_t i = begin; i < end; ++i) {
    const SliceCopy& copy = plan.outputs[i];
    if (copy.length != 0)
      std::memcpy(output.data.data() + copy.image, host + copy.host, copy.length);
  }
  output.captured += end - begin;
  return {};
}

void HostSession::settle_pending_output() noexcept {
  if (pending_appended_ && pending_output_) {
    pending_output_->data.resize(pending_size_);  // within the room reserved for the image
  }
  pending_appended_ = false;
}

Device::PollCallback HostSession::poll_callback() {
  return [this] {
    if (poll_interval_ > std::chrono::nanoseconds::zero()) device_->sleep(poll_interval_);
  };
}

std::expected<void, DriverError> HostSession::wait_handshake(const Device::PollCallback& poll) {
  return device_->wait_mark_poll(reg::kHspHandshake, 0, kHandshakeTimeout, poll);
}

// Transfer is null (no transfers and no fences: the prepared path) or a callable that moves the
// batch of an even phase.
template <typename Transfer>
std::expected<void, DriverError> HostSession::run_phases(const package::HostCall& call,
                                                         Transfer&& transfer) {
  const Device::PollCallback poll = poll_callback();
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    if (auto ready = wait_handshake(poll); !ready) return ready;
    if (recorder_ != nullptr) [[unlikely]] recorder_->ready(phase);
    if constexpr (!std::is_null_pointer_v<std::remove_cvref_t<Transfer>>) {
      if (phase % 2 == 0) {
        if (auto moved = transfer(phase); !moved) return moved;
        // The batch is in host memory (or out of it) before the device takes the phase.
        std::atomic_thread_fence(std::memory_order_seq_cst);
      }
    }
    signal();
    if (recorder_ != nullptr) [[unlikely]] recorder_->signalled(phase);
    if (auto taken = wait_handshake(poll); !taken) {
      return std::unexpected(DriverError::timeout(fmt::format(
          "host call {} phase {}/{}: {}", call.name, phase, call.phases, taken.error().message())));
    }
    if (recorder_ != nullptr) [[unlikely]] recorder_->taken(phase);
  }
  return {};
}

}  // namespace zel::driver
