/*
 * Implements the emulated accelerator's core: kernel-side calls that check their arguments, count
 * toward an injected failure and note refusals; host register loads and stores that check the
 * window and offset, feed the protocol checker and forward stores to the tile or application
 * model; and the services the models use through DeviceContext. A countdown of register accesses
 * turns the device into a removed one that reads 0xffffffff and drops its work. Scheduled work
 * waits in a time-ordered multimap and runs only during host loads, so answers appear as the host
 * polls. A fault clears pending work and stops protocol checks and forwarding, while the register
 * file still reads and writes.
 */
#include "device_core.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>

#include "registers.hpp"
#include "zel/log/log.hpp"

namespace zel::emulator {
namespace {

constexpr std::string_view kTarget = "zel_emulator";
// Returned by loads from a removed device, by loads that fail the access checks and by
// read_register at an invalid offset.
constexpr std::uint32_t kBadAccessValue = 0xffffffff;

}  // namespace

// The initializers read settings_ and unplug_after_, which works because those members are
// declared before clock_ and accesses_before_removal_. Without unplug, the countdown starts at the
// largest uint64.
DeviceCore::DeviceCore(EmulatorSettings settings)
    : settings_(std::move(settings)),
      clock_(settings_.clock),
      registers_(static_cast<std::uint32_t*>(std::calloc(kRegisterCount, sizeof(std::uint32_t)))),
      unplug_after_(settings_.unplug_after.value_or(std::numeric_limits<std::uint64_t>::max())),
      accesses_before_removal_(unplug_after_) {
  if (!registers_) throw std::bad_alloc();
  write_register(kExchangeControlRegister, kExchangeControlReset);
  for (const auto offset : kExchangeBankA) write_register(offset, kExchangeBankAReset);
  for (const auto offset : kExchangeBankB) write_register(offset, kExchangeBankBReset);
  // Runs after the bank resets, so a stuck register inside a bank reads 1.
  for (const auto offset : settings_.stuck) write_register(offset, 1);
  // The application model is built first because the tile model takes a reference to it.
  application_ = std::make_unique<ApplicationModel>(*this);
  tiles_ = std::make_unique<TileModel>(*this, *application_);
}

DeviceCore::~DeviceCore() { release_checks(); }

void DeviceCore::release_checks() {
  if (settings_.count_calls) {
    std::string line = fmt::format("emulated accelerator: {} kernel-side calls, {} register accesses",
                                   kernel_calls_, register_accesses());
    // failed_call_ is set only when fail_call matched, so dereferencing fail_call here is sound.
    if (failed_call_) line += fmt::format("; call {} failed: {}", settings_.fail_call->call, *failed_call_);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  if (!settings_.audit) return;
  const auto findings = audit_.findings(descriptor_open(), window_mapped(), buffers_.buffers());
  if (!findings.empty()) report_audit_failure(findings);
}

// The count is 1-based: with fail_call->call == 3, the first two calls pass and the third returns
// the configured error.
std::optional<driver::ErrorNumber> DeviceCore::count_kernel_call(const std::string& call) {
  ++kernel_calls_;
  if (!settings_.fail_call || settings_.fail_call->call != kernel_calls_) return std::nullopt;
  failed_call_ = call;
  return settings_.fail_call->error;
}

std::expected<int, driver::ErrorNumber> DeviceCore::open(const char* path) {
  const std::string call = fmt::format("open {}", path == nullptr ? "" : path);
  record(call);
  // The injected failure is checked before the null-path check, so it wins even for a null path.
  if (const auto injected = count_kernel_call(call)) return std::unexpected(*injected);
  if (path == nullptr) return std::unexpected(reject(call, "null path", EFAULT));
  if (settings_.fail_open) return std::unexpected(*settings_.fail_open);
  if (open_fd_) return std::unexpected(reject(call, "device file already open", EBUSY));
  // Descriptors start at 3 and are never reused: open, close, open yields 3, then 4.
  open_fd_ = next_fd_++;
  zel_attached_ = false;
  protocol_.opened();
  return *open_fd_;
}

std::expected<std::byte*, driver::ErrorNumber> DeviceCore::map(int fd, std::size_t length) {
  const std::string call = "map";
  record(call);
  if (const auto injected = count_kernel_call(call)) return std::unexpected(*injected);
  if (!open_fd_ || fd != *open_fd_) {
    return std::unexpected(reject(call, fmt::format("descriptor {} is not open", fd), EBADF));
  }
  if (length != driver::kRegisterWindowSize) {
    return std::unexpected(
        reject(call, fmt::format("length 0x{:x} is not the register window's", length), EINVAL));
  }
  if (mapped_) return std::unexpected(reject(call, "register window already mapped", EBUSY));
  if (settings_.fail_map) return std::unexpected(*settings_.fail_map);
  mapped_ = true;
  // The window handed to the host is the register array itself; check_access compares against this
  // address.
  return window();
}

void DeviceCore::unmap(std::byte* window_address, std::size_t length) {
  const std::string call = "unmap";
  record(call);
  // The port passes no error of unmap on; a failure made here still releases the window, as
  // the kernel's close releases the descriptor whatever it reports.
  (void)count_kernel_call(call);
  // A rejected unmap leaves the window mapped; the refusal only shows in rejected_calls().
  if (!mapped_ || window_address != window()) {
    reject(call, "not the mapped register window", EINVAL);
  } else if (length != driver::kRegisterWindowSize) {
    reject(call, fmt::format("length 0x{:x} is not the register window's", length), EINVAL);
  } else {
    mapped_ = false;
  }
}

void DeviceCore::close(int fd) {
  const std::string call = "close";
  record(call);
  (void)count_kernel_call(call);  // releases all the same, as unmap does
  if (!open_fd_ || fd != *open_fd_) {
    reject(call, fmt::format("descriptor {} is not open", fd), EBADF);
    return;
  }
  // Releasing the device file releases what was attached through it.
  open_fd_.reset();
  zel_attached_ = false;
  audit_.closed_with(buffers_.buffers());
  buffers_.detach_all();
}

std::uint32_t DeviceCore::load32(std::byte* window_address, std::uint32_t offset) {
  if (tracing_) record(fmt::format("load 0x{:x}", offset));
  if (removed()) {
    access_removed_device();
    // A load that nothing answers still takes its time, so that a host polling without sleeping
    // reaches its deadline on the virtual clock.
    clock_.pass(settings_.virtual_load_time);
    return kBadAccessValue;  // what a load from a device gone from the bus returns
  }
  // Decremented before the checks, so even a faulting access counts. With unplug 2, the third
  // access finds removed(), and register_accesses() reports 2 - 0 + 1 = 3.
  --accesses_before_removal_;
  if (!check_access("load", window_address, offset)) return kBadAccessValue;
  if (!faulted()) protocol_.load(offset);
  // The host's waits poll with loads: keep the path without pending work or scripts short.
  clock_.pass(settings_.virtual_load_time);
  // Due work runs after the clock has moved and before the value is read, so the load that crosses
  // an answer's due time already sees its 0.
  if (!pending_.empty()) run_due_work();
  // Scripted values override the register without changing it; once a queue empties it is erased
  // and later loads read the register again.
  if (!scripted_loads_.empty()) {
    if (const auto scripted = scripted_loads_.find(offset); scripted != scripted_loads_.end()) {
      const std::uint32_t value = scripted->second.front();
      scripted->second.pop_front();
      if (scripted->second.empty()) scripted_loads_.erase(scripted);
      return value;
    }
  }
  return registers_[offset / 4];
}

void DeviceCore::store32(std::byte* window_address, std::uint32_t offset, std::uint32_t value) {
  if (tracing_) record(fmt::format("store 0x{:x} 0x{:x}", offset, value));
  // The audit counts the stores the host made, also those a removed device drops.
  if (ResourceAudit::watches(offset)) audit_.exchange_store(offset, value, read_register(offset));
  if (removed()) {
    access_removed_device();
    return;
  }
  --accesses_before_removal_;
  if (!check_access("store", window_address, offset)) return;
  // The protocol checker sees stores to stuck registers too; only the write and the forwarding are
  // skipped.
  if (!faulted()) protocol_.store(offset, value);
  // A stuck register does not take the store: it keeps reading 1 and nobody sees the value.
  if (settings_.stuck.contains(offset)) return;
  write_register(offset, value);
  if (!faulted()) forward_store(offset, value);
}

std::chrono::nanoseconds DeviceCore::port_now() {
  // Clock entries need both trace_clock_ and tracing_, since record() drops entries while tracing
  // is off.
  if (trace_clock_) record("now");
  return clock_.now();
}

void DeviceCore::port_sleep(std::chrono::nanoseconds duration) {
  if (trace_clock_) record(fmt::format("sleep {}ns", duration.count()));
  clock_.sleep(duration);
}

void DeviceCore::access_removed_device() {
  ++accesses_after_removal_;
  note_removal();
}

// Removal sets no fault reason: faulted() stays false, but answer_after and schedule refuse work
// through removed().
void DeviceCore::note_removal() {
  if (removal_noted_) return;
  removal_noted_ = true;
  // The autoloader, the tiles and the application stop with whatever work they had.
  pending_.clear();
  answers_due_.clear();
  log::emit(log::Level::kWarn, kTarget, "emulated accelerator removed",
            {{"register_accesses", unplug_after_}});
}

std::optional<std::span<std::byte>> DeviceCore::dma(std::uint32_t id, std::uint64_t offset,
                                                    std::uint64_t length) {
  if (removed()) return std::nullopt;
  const auto bytes = buffers_.dma(id, offset, length);
  // Empty ranges skip the mapped check. A DMA into unmapped memory counts as a violation only if
  // the host had not asked to detach that buffer.
  if (bytes && !bytes->empty() && !host_memory_mapped(*bytes)) {
    // The host unmapped memory it had attached: a real device would write into whatever the
    // process maps there next. The emulated one reaches nothing and stops.
    if (!audit_.detach_was_asked(id)) {
      audit_.violation(fmt::format("host buffer {} unmapped while attached, found by DMA", id));
    }
    fault(fmt::format("DMA to host buffer {}: its memory is no longer mapped", id));
    return std::nullopt;
  }
  return bytes;
}

void DeviceCore::forward_store(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kAutoloaderControlRegister:
    case kAutoloaderParameterRegister:
    case kAutoloaderDataRegister:
      tiles_->store(offset, value);
      break;
    case kHspMarkRegister:
      // Mark stores go to the tiles only while they own the mark and the application was not
      // started directly.
      if (tiles_->owns_mark() && !started_directly_) {
        tiles_->store(offset, value);
      } else {
        application_->store(offset, value);
      }
      break;
    case kHspHandshakeRegister:
    case kHostBufferControlRegister:
      application_->store(offset, value);
      break;
    default:
      break;
  }
}

void DeviceCore::start_application(TileImages images) {
  direct_images_ = std::move(images);
  // Set before start, so mark stores reaching the application during or after its start are routed
  // to it.
  started_directly_ = true;
  application_->start(direct_images_);
}

// Checks run in order window, alignment, range; the first that fails faults the device and returns
// false.
bool DeviceCore::check_access(const char* access, std::byte* window_address,
                              std::uint32_t offset) {
  if (!mapped_ || window_address != window()) {
    fault(fmt::format("register {} at 0x{:x} outside the mapped register window", access, offset));
    return false;
  }
  if (offset % 4 != 0) {
    fault(fmt::format("unaligned register {} at 0x{:x}", access, offset));
    return false;
  }
  if (offset > kLastRegisterOffset) {
    fault(fmt::format("register {} at 0x{:x} beyond the register window", access, offset));
    return false;
  }
  return true;
}

void DeviceCore::answer(std::uint32_t offset) {
  answer_after(offset, [] { return true; });
}

void DeviceCore::answer_after(std::uint32_t offset, std::function<bool()> take) {
  // Answers per offset are counted over the device's whole life: with stall_after 2, the third and
  // later stores to that offset get no answer.
  if (faulted() || removed() || settings_.stuck.contains(offset)) return;
  if (const auto stall = settings_.stall_after.find(offset); stall != settings_.stall_after.end()) {
    auto& given = answers_given_[offset];
    if (given >= stall->second) return;
    ++given;
  }
  // Records the store time; a repeated store before the answer overwrites it.
  answers_due_[offset] = clock_.now();
  schedule(clock_.now() + settings_.latency, [this, offset, take = std::move(take)] {
    answers_due_.erase(offset);
    // take() may itself fault the device, hence the second faulted() check before the register is
    // cleared.
    if (take() && !faulted()) write_register(offset, 0);
  });
}

void DeviceCore::schedule(std::chrono::nanoseconds due, std::function<void()> work) {
  if (faulted() || removed()) return;
  pending_.emplace(due, std::move(work));
}

void DeviceCore::run_due_work() {
  const auto now = clock_.now();
  // Work may schedule more work or fault the device; take one item at a time.
  while (!pending_.empty() && pending_.begin()->first <= now) {
    auto work = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    work();
  }
}

std::uint32_t DeviceCore::read_register(std::uint32_t offset) const {
  if (!valid_register_offset(offset)) return kBadAccessValue;
  return registers_[offset / 4];
}

void DeviceCore::write_register(std::uint32_t offset, std::uint32_t value) {
  if (valid_register_offset(offset)) registers_[offset / 4] = value;
}

// Appends to any queue already scripted; an empty vector for an offset without a queue leaves no
// entry.
void DeviceCore::script_loads(std::uint32_t offset, std::vector<std::uint32_t> values) {
  auto& queue = scripted_loads_[offset];
  queue.insert(queue.end(), values.begin(), values.end());
  if (queue.empty()) scripted_loads_.erase(offset);
}

// Only the first reason is kept; later faults are ignored.
void DeviceCore::fault(std::string reason) {
  if (faulted()) return;
  pending_.clear();
  answers_due_.clear();
  log::emit(log::Level::kWarn, kTarget, "emulated accelerator fault", {{"reason", reason}});
  fault_reason_ = std::move(reason);
}

void DeviceCore::enable_trace(bool with_clock) {
  tracing_ = true;
  trace_clock_ = with_clock;
}

void DeviceCore::record(std::string entry) {
  if (tracing_) trace_.push_back(std::move(entry));
}

// Records "call: reason"; each caller decides whether to hand the error back.
driver::ErrorNumber DeviceCore::reject(const std::string& call, std::string_view reason,
                                       driver::ErrorNumber error) {
  rejected_.push_back(fmt::format("{}: {}", call, reason));
  return error;
}

}  // namespace zel::emulator
