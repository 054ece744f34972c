#pragma once

// The host side of the host exchange: the package's host pages laid out in one pinned host
// buffer and attached to the device, and the host calls run over them.
//
// The running application and the host take turns through the HSP handshake register 0x3030:
// the host writes 1 to signal the device and waits until the device has written 0 back. Each
// wait polls the register at the session's poll interval with a limit of 10 s. A call writes its
// 32-bit command word (little-endian) at the exchange's command offset of the command page,
// then runs its phases, each a wait for 0 (the device is ready), a signal, and a wait for 0 (the
// device has taken the phase). Calls whose slices share host bytes move their data batch by
// batch between the phases (the streaming path); the others copy every input before the first
// phase and every output after the last (the prepared path).
//
// Errors are DriverError values: "invalid device data: ..." (Invalid), "device timeout: ..."
// (Timeout) and "{operation}: {os error}" (Io); the texts are given with each operation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zel/driver/buffer_attachments.hpp"
#include "zel/driver/device.hpp"
#include "zel/driver/driver_error.hpp"
#include "zel/driver/host_buffer.hpp"
#include "zel/driver/host_call_plan.hpp"
#include "zel/driver/host_page_layout.hpp"
#include "zel/driver/pending_output.hpp"
#include "zel/driver/phase_recorder.hpp"
#include "zel/package/application.hpp"

namespace zel::driver {

// A session of one thread. It owns its copy of the host exchange, its host buffer, its page map
// and its attachments, and borrows the Device, which must outlive it. Destroying it releases the
// exchange copy, then the attachments (detaching every page, newest first), then the host buffer
// (unmapped only once nothing is attached), then the page map and any pending output.
// Move-constructible only.
class HostSession {
 public:
  static constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::microseconds(100);
  static constexpr std::chrono::nanoseconds kHandshakeTimeout = std::chrono::seconds(10);

  // Lays the exchange's pages out on system page boundaries in one pinned, pre-faulted, zeroed
  // host buffer (at least 1 byte), unattached, with the default poll interval. Per call it
  // also works out its lookup, its storage-reuse verdict and its slices' host ranges.
  // Failure: Invalid "invalid host page size", "host page arena is too large"; Io "allocate
  // pinned host buffer". (`new` in the design; a keyword here.)
  static std::expected<HostSession, DriverError> create(Device& device,
                                                        package::HostExchange exchange);

  HostSession(HostSession&&) noexcept = default;
  HostSession& operator=(HostSession&&) = delete;  // the release order needs a fresh object
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession() = default;

  // Starts the exchange with the running application: INFO "starting host exchange session"
  // (`startup_mark`); 0x800 to register 0x3044; 1 to the mark register 0x302C, read back;
  // a wait for 0x3030 to read 0; attach(); a signal; a wait for 0; INFO "host exchange session
  // started". The waits sleep 100 us between polls. The first failure is returned unchanged.
  std::expected<void, DriverError> start();

  // Attaches the pages of the page table, in order: INFO "attaching host exchange pages"
  // (`pages`); the previous attachments are detached (newest first); "detach all host buffers";
  // then per page 0x800 to register 0x3044 and the attach request. Failure: Io "detach all host
  // buffers"; Invalid "missing host page {id}"; the errors of Device::attach_buffer. On failure
  // the pages attached by this call are detached again, newest first, and none stays attached.
  std::expected<void, DriverError> attach();

  // Whether every page of the page table is attached (so with an empty page table, always).
  bool attached() const noexcept { return attachments_.size() == exchange_.page_table.size(); }

  // A copy of the first call of this name. Failure: Invalid "unknown host call {name}".
  std::expected<package::HostCall, DriverError> resolve_call(std::string_view name) const;

  // The prepared path's first half: resolves the call; checks the input image's length (Invalid
  // "{name} expects {size} bytes", before any host byte is touched); copies each input slice
  // into host memory and fills each output slice with 0xA5, in list order; writes the command
  // word. Errors of the slices ("missing host page {id}", "host slice exceeds page {id}") and of
  // the command word are returned with the bytes before them already copied or filled.
  std::expected<package::HostCall, DriverError> prepare(std::string_view name,
                                                        std::span<const std::uint8_t> input);

  // Stores the call's command word in the command page and fences, so that everything written to
  // the host buffer before is visible before the device is signalled. Failure: Invalid "missing
  // command page"; Invalid "command word exceeds page {id}" when the page cannot hold it.
  std::expected<void, DriverError> write_command(const package::HostCall& call);

  // The prepared path's second half: INFO "invoking host exchange call" (`call`, `command`,
  // `phases`), drive_handshake's phases, finish(), INFO "host exchange call completed" (`call`,
  // `output_bytes`). Returns the output image.
  std::expected<std::vector<std::uint8_t>, DriverError> drive(package::HostCall call);

  // The call's phases, without transfers. A failed first wait of a phase is returned unchanged
  // (Timeout "HSP register 0x3030: expected 0, observed {value}"); a failed second wait of
  // phase i becomes Timeout "host call {name} phase {i}/{phases}: {the wait's error}".
  std::expected<void, DriverError> drive_handshake(const package::HostCall& call);

  // Ends a call: one closing signal and wait when it has outputs and an odd phase count, then
  // collect().
  std::expected<std::vector<std::uint8_t>, DriverError> finish(const package::HostCall& call);

  // Takes the pending output (or starts a zeroed one of the output image size) and captures the
  // output slices from its `captured` on. Returns the output image; on failure the image is
  // discarded. One left by a failed streaming call is taken by the next collect, unless its
  // image size differs from this call's: then it cannot be this call's and is dropped.
  std::expected<std::vector<std::uint8_t>, DriverError> collect(const package::HostCall& call);

  // One use of a call, on the path its slices need: for a call whose slices share host bytes,
  // invoke_streaming_deferred() then finish(); otherwise prepare() then drive(). Failure first:
  // Invalid "host session not attached"; an unknown name reports "unknown host call {name}".
  // Hot path: constant per-call work comes from the plans made at creation.
  std::expected<std::vector<std::uint8_t>, DriverError> invoke(std::string_view name,
                                                               std::span<const std::uint8_t> input);

  // The streaming path: checks attachment, resolves the call, checks the input length, then
  // checks that every even phase has a batch (Invalid "host call {name} has {phases} phases, more
  // than the {n} its batches allow", or the fault of a malformed batch list); replaces the
  // pending output by a zeroed one; writes the command word; INFO "invoking host exchange call";
  // then per phase i: wait for 0; in even phases move the phase's batch (input batch k in phase
  // 2k, output batch j in phase 2 (nIn + 1 + j)) and fence; signal; wait for 0 (errors as
  // drive_handshake). Output slices are not filled with 0xA5. Returns the call, which the caller
  // must end with finish() or collect(); the pending output holds what was captured, also when
  // the call fails.
  std::expected<package::HostCall, DriverError> invoke_streaming_deferred(
      std::string_view name, std::span<const std::uint8_t> input);

  // The pause between two polls of 0x3030 during calls; zero (or less) polls without pausing.
  std::chrono::nanoseconds poll_interval() const noexcept { return poll_interval_; }
  void set_poll_interval(std::chrono::nanoseconds interval) noexcept { poll_interval_ = interval; }

  // Has invoke() and the operations it is made of record their boundaries into `recorder`
  // (borrowed; it must outlive the session or be taken away with nullptr first). Without a
  // recorder each boundary costs one well-predicted branch.
  void set_phase_recorder(PhaseRecorder* recorder) noexcept { recorder_ = recorder; }

  const package::HostExchange& exchange() const noexcept { return exchange_; }
  const HostPageMap& page_ranges() const noexcept { return page_ranges_; }
  std::span<const std::byte> host_buffer() const noexcept { return buffer_.bytes(); }
  const std::optional<PendingOutput>& pending_output() const noexcept { return pending_output_; }

 private:
  struct CallEntry {
    std::size_t index;  // in exchange_.calls
    bool reuses_storage;
    HostCallPlan plan;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };
  using CallIndex = std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>;

  HostSession(Device& device, package::HostExchange exchange, HostPageLayout layout,
              HostBuffer buffer);

  const CallEntry* find_call(std::string_view name) const;
  HostCallPlan plan_of(const package::HostCall& call) const;

  std::expected<void, DriverError> prepare_planned(const package::HostCall& call,
                                                   const HostCallPlan& plan,
                                                   std::span<const std::uint8_t> input);
  std::expected<void, DriverError> write_command_word(std::uint32_t command);
  std::expected<std::vector<std::uint8_t>, DriverError> drive_planned(const package::HostCall& call,
                                                                      const HostCallPlan& plan);
  std::expected<void, DriverError> stream_planned(const package::HostCall& call,
                                                  const HostCallPlan& plan,
                                                  std::span<const std::uint8_t> input);
  std::expected<std::vector<std::uint8_t>, DriverError> finish_planned(
      const package::HostCall& call, const HostCallPlan& plan);
  std::expected<std::vector<std::uint8_t>, DriverError> collect_planned(
      const package::HostCall& call, const HostCallPlan& plan);
  // Captures output slices [begin, end) into `output`, appending them when `append` (the
  // slices follow one another in the image and the data ends where slice `begin` starts).
  std::expected<void, DriverError> capture_planned(const package::HostCall& call,
                                                   const HostCallPlan& plan, std::size_t begin,
                                                   std::size_t end, PendingOutput& output,
                                                   bool append);
  // Completes a pending output that is being appended to (zero past what was captured), so
  // that outside invoke it always holds the whole image.
  void settle_pending_output() noexcept;
  template <typename Transfer>
  std::expected<void, DriverError> run_phases(const package::HostCall& call, Transfer&& transfer);
  // Between two polls of 0x3030: sleeps the poll interval, or nothing when it is zero.
  Device::PollCallback poll_callback();
  std::expected<void, DriverError> wait_handshake(const Device::PollCallback& poll);
  void signal();

  // Declared so that destruction runs bottom-up: the exchange copy, the attachments, the
  // buffer, the page map, the pending output. The call index and plans are derived data.
  std::vector<CallEntry> calls_;
  CallIndex call_index_;
  // The host buffer offset of the command word, or why it cannot be written.
  std::expected<std::uint64_t, DriverError> command_position_;
  std::optional<PendingOutput> pending_output_;
  bool pending_appended_ = false;   // its data is the captured prefix of the image
  std::uint64_t pending_size_ = 0;  // the image size it grows to
  HostPageMap page_ranges_;
  HostBuffer buffer_;
  Device* device_;
  std::chrono::nanoseconds poll_interval_ = kDefaultPollInterval;
  PhaseRecorder* recorder_ = nullptr;
  BufferAttachments attachments_;
  package::HostExchange exchange_;
};

}  // namespace zel::driver
