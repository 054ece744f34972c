#pragma once

// The core of the emulated accelerator: the kernel side (descriptor, window, requests, host
// buffer table), the register file, the clock, answer scheduling, the trace and the fault state.
// It forwards host stores to the model that owns the register and offers the models the
// DeviceContext. Emulator is its public face; every call arrives here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application_model.hpp"
#include "device_clock.hpp"
#include "device_context.hpp"
#include "host_buffer_table.hpp"
#include "host_protocol.hpp"
#include "resource_audit.hpp"
#include "tile_model.hpp"

namespace zel::emulator {

class DeviceCore final : public DeviceContext {
 public:
  explicit DeviceCore(EmulatorSettings settings);
  ~DeviceCore() override;
  DeviceCore(const DeviceCore&) = delete;
  DeviceCore& operator=(const DeviceCore&) = delete;

  // The device port (see Emulator).
  std::expected<int, driver::ErrorNumber> open(const char* path);
  std::expected<std::byte*, driver::ErrorNumber> map(int fd, std::size_t length);
  void unmap(std::byte* window, std::size_t length);
  void close(int fd);
  driver::ErrorNumber ioctl(int fd, unsigned long request, std::uintptr_t argument);
  std::uint32_t load32(std::byte* window, std::uint32_t offset);
  void store32(std::byte* window, std::uint32_t offset, std::uint32_t value);
  std::chrono::nanoseconds port_now();
  void port_sleep(std::chrono::nanoseconds duration);

  // Inspection and scripting for tests (see Emulator).
  void enable_trace(bool with_clock);
  void disable_trace() noexcept { tracing_ = false; }
  const std::vector<std::string>& trace() const noexcept { return trace_; }
  void clear_trace() noexcept { trace_.clear(); }
  const std::vector<std::string>& rejected_calls() const noexcept { return rejected_; }
  bool descriptor_open() const noexcept { return open_fd_.has_value(); }
  bool window_mapped() const noexcept { return mapped_; }
  void script_loads(std::uint32_t offset, std::vector<std::uint32_t> values);
  const std::optional<std::string>& fault_reason() const noexcept { return fault_reason_; }
  std::uint64_t kernel_calls() const noexcept { return kernel_calls_; }
  std::uint64_t register_accesses() const noexcept {
    return unplug_after_ - accesses_before_removal_ + accesses_after_removal_;
  }
  const std::optional<std::string>& failed_call() const noexcept { return failed_call_; }
  // Whether the device has been removed (unplug): once the host has made unplug's count of
  // register accesses. One compare, for the register path.
  bool removed() const noexcept { return accesses_before_removal_ == 0; }
  // The models, for Emulator's inspection of their state.
  const TileModel& tiles() const noexcept { return *tiles_; }
  const ApplicationModel& application() const noexcept { return *application_; }
  // Starts the application on `images` directly, bypassing the tiles (a test shortcut).
  void start_application(TileImages images);

  // DeviceContext, for the models.
  const EmulatorSettings& settings() const noexcept override { return settings_; }
  std::chrono::nanoseconds now() override { return clock_.now(); }
  void answer(std::uint32_t offset) override;
  void answer_after(std::uint32_t offset, std::function<bool()> take) override;
  bool take_host_buffer_control() override { return protocol_.take_host_buffer_control(); }
  void session_started() override { protocol_.session_started(); }
  void schedule(std::chrono::nanoseconds due, std::function<void()> work) override;
  std::uint32_t read_register(std::uint32_t offset) const override;
  void write_register(std::uint32_t offset, std::uint32_t value) override;
  std::optional<std::span<std::byte>> dma(std::uint32_t id, std::uint64_t offset,
                                          std::uint64_t length) override;
  std::vector<AttachedBuffer> attached_buffers() const override { return buffers_.buffers(); }
  void fault(std::string reason) override;
  bool faulted() const noexcept override { return fault_reason_.has_value(); }

 private:
  std::byte* window() noexcept { return reinterpret_cast<std::byte*>(registers_.get()); }
  // Whether a host access names the mapped window at a valid offset; faults the device if not.
  bool check_access(const char* access, std::byte* window, std::uint32_t offset);
  // Runs the scheduled work that is due at the clock's current time.
  void run_due_work();
  void forward_store(std::uint32_t offset, std::uint32_t value);

  // Counts a kernel-side call; the error number it fails with when it is fail-call's.
  std::optional<driver::ErrorNumber> count_kernel_call(const std::string& call);
  // A register access that reaches a removed device: counted, and the first one stops the
  // device's work.
  void access_removed_device();
  // The first sign of the removal, from a register access or a request, stops the device's work.
  void note_removal();
  // The host asked for a detach that failed (injected, or the device is gone).
  void note_detach_asked(unsigned long request, std::uintptr_t argument);
  // Whether the host memory behind an attachment is still mapped in the process; kernel_side.cpp.
  static bool host_memory_mapped(std::span<const std::byte> bytes);
  // A detach of `buffer`: the host must not have unmapped its memory first.
  void check_detached_memory(const AttachedBuffer& buffer);
  // Host memory taken away (`what`) while the device still owes the answer to an HSP store that
  // is younger than the host's patience: a host that gave up waiting too early.
  void check_answers_awaited(const std::string& what);
  // The count-calls line and the audit, when the port is destroyed.
  void release_checks();

  // The kernel side's handling of a known request on the open descriptor (kernel_side.cpp).
  driver::ErrorNumber handle_request(const std::string& call, unsigned long request,
                                     std::uintptr_t argument);
  driver::ErrorNumber zmx_mailbox(const std::string& call, std::uintptr_t argument);
  driver::ErrorNumber attach_host_buffer(const std::string& call, std::uintptr_t argument);
  // The decoded trace text of an ioctl call.
  static std::string describe_ioctl(unsigned long request, std::uintptr_t argument);

  void record(std::string entry);
  // Notes a refused call and returns its error number.
  driver::ErrorNumber reject(const std::string& call, std::string_view reason,
                             driver::ErrorNumber error);

  const EmulatorSettings settings_;
  DeviceClock clock_;

  // The register file, from calloc: its pages come zeroed from the system and are touched only
  // where the host uses a register, so creating a device costs a few pages, not the whole window.
  struct FreeRegisters {
    void operator()(std::uint32_t* registers) const noexcept { std::free(registers); }
  };
  std::unique_ptr<std::uint32_t[], FreeRegisters> registers_;
  std::map<std::uint32_t, std::deque<std::uint32_t>> scripted_loads_;
  // Work waiting for its due time; equal times keep the order of scheduling.
  std::multimap<std::chrono::nanoseconds, std::function<void()>> pending_;
  std::map<std::uint32_t, std::uint64_t> answers_given_;
  // The HSP registers whose store the device will answer, with the time of the store.
  std::map<std::uint32_t, std::chrono::nanoseconds> answers_due_;

  std::optional<int> open_fd_;
  int next_fd_ = 3;
  bool mapped_ = false;
  bool zel_attached_ = false;
  HostBufferTable buffers_;
  HostProtocol protocol_{*this};

  bool tracing_ = false;
  bool trace_clock_ = false;
  std::vector<std::string> trace_;
  std::vector<std::string> rejected_;
  std::optional<std::string> fault_reason_;

  // Counted from the first call (fail-call, unplug, count-calls).
  std::uint64_t kernel_calls_ = 0;
  // Register accesses are counted down to the removal (never reached without unplug), which
  // keeps the register path to one test and one decrement.
  const std::uint64_t unplug_after_;
  std::uint64_t accesses_before_removal_;
  std::uint64_t accesses_after_removal_ = 0;
  bool removal_noted_ = false;
  std::optional<std::string> failed_call_;
  ResourceAudit audit_;

  // The images of an application started without loading the tiles; the mark register is then
  // the application's whatever the tiles' state.
  TileImages direct_images_;
  bool started_directly_ = false;
  // Last, so that the models go first: they hold a reference to this core.
  std::unique_ptr<ApplicationModel> application_;
  std::unique_ptr<TileModel> tiles_;
};

}  // namespace zel::emulator
