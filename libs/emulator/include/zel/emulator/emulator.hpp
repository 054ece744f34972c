#pragma once

// The emulated accelerator: an in-process model of the kernel driver and the device behind a
// device file, serving the driver through the same device port as a real device file.
//
// Create it with std::make_shared and hand it to the driver as its DevicePort; keep your own
// shared_ptr to inspect it. Like every port it serves one thread.
//
// Kernel side (what a careful kernel driver checks):
//   open         fail-open's error, else EBUSY while the device file is already open; each open
//                hands out a new descriptor number, so a stale descriptor is refused.
//   map          EBADF for a descriptor that is not the open one, EINVAL for a length other than
//                0x80000, EBUSY while the window is already mapped (one window), then fail-map's
//                error. The window is the register file's own storage.
//   unmap/close  refused (and noted in rejected_calls) unless they name the mapped window with
//                length 0x80000, or the open descriptor. Closing the device file detaches every
//                host buffer still attached, as the kernel does when the file is released.
//   ioctl        EBADF for a descriptor that is not the open one, ENOTTY for an unknown request,
//                then fail-ioctl's error for the request, then EINVAL for any request but
//                "attach ZEL" before the device is attached (EBUSY for attaching twice). Then:
//     requests that take 0 (0xc008ed0a, 0xc008ed0e, 0xed22, 0xed23, 0xed24, 0x4004ed2d,
//                0xed12): EINVAL for any other argument.
//     0xc008ed1f mailbox: EFAULT for a null or misaligned record or block address; EINVAL
//                unless request word 0 is the reset request 0x4078020e; EIO once the device
//                has faulted. Fills the response block: word 0 as the `zmx` setting, words 1 to
//                4 zero.
//     0x4008ed2f EFAULT for a null or misaligned address of the 32-bit id.
//     0xc008ed0b attachment record {u32 id, u32 length, u64 address}: EFAULT for a null or
//                misaligned record, a null address, or memory that is not mapped in the process;
//                EINVAL for an address that is not page-aligned, a zero length, or a range that
//                wraps around; EEXIST for an id already attached. The length field is 32 bits,
//                so an attachment is always under 4 GiB.
//     0xc008ed0c detach the buffer whose id is the argument: EINVAL above 0xffffffff, ENOENT
//                for an id that is not attached.
//     0xed12     detach every host buffer.
//   Every refused call is also noted in rejected_calls, with its trace text and the reason.
//   The device reaches attached host memory only by DMA, which is bounds-checked against the
//   attachment: out of bounds, or under an id not attached, it reaches nothing. Before every DMA
//   access and at every detach the kernel side also checks that the attached memory is still
//   mapped in the process: a host that unmaps a buffer before detaching it fails the audit
//   (below), and a DMA access to such memory reaches nothing and faults the device.
//   A detach (of one buffer or of all) while the device still owes the answer to an HSP store
//   made less than 10 s before is a fault: the host waits that long for an answer before it
//   gives up, and until then the device may be reading or writing the memory taken from it.
//   fail-call makes its call fail before any of this, with its error number; after an unplug
//   every request on the open descriptor fails with ENODEV.
//
// Register file: 0x80000 bytes of 32-bit registers. A load or store outside the mapped window,
// at an offset that is not a multiple of 4 or beyond 0x7fffc, is a device fault (a load then
// returns 0xffffffff and a store is dropped). Registers the host uses, with their reset values:
//   0x2000            exchange control, reset 0x402 (bits 1 and 10 set)
//   0x2068            autoloader control: a store with bit 8 (0x100) set starts a command, which
//                     reads busy (bit 8 set) until the device clears the bit after the latency
//                     (never, with `autoloader-busy`)
//   0x206c, 0x2070    autoloader parameter and data (successive stores to 0x2070 form a stream)
//   0x302c, 0x3030    HSP mark and handshake: the device answers a non-zero store by writing 0
//                     after the latency (subject to `stall`); a `stuck` register reads 1 from
//                     reset on and ignores host stores
//   0x3044            host buffer control
//   0x5404 + 0x400k   exchange buffer bank A (k = 0..7), reset 0x2
//   0x1b804 + 0x400k  exchange buffer bank B (k = 0..7), reset 0x20820a
//   anything else     configuration registers, reset 0, keep what is stored
//
// Host protocol: the device checks the order it is brought up in (src/host_protocol.hpp):
//   "set ZEL ID" right after "attach ZEL"; the six initialization requests in their order with
//   nothing in between (the mailbox's request words 1 to 4 zero, the secondary id 0); during
//   the configuration replay each store read back through 0x2000 before the next, the HSP
//   registers only cleared (0x302c, then 0x3030); tile loading only after both clears; the
//   autoloader stream opened by a control store of 0 and paced by one read of 0x2068 after
//   every 32nd word; 0x3044 receiving only 0x800, once before each host buffer attachment and
//   before each session start; a session's pages attached after "detach all host buffers".
//
// Tiles: from reset through the autoloaded bootloader to the running application.
//   Autoloader: a control store without the busy bit resets it; data stores form the stream (at
//   most 4096 bytes). Command 0x0010013f with parameter 0x02000000 | L takes the L streamed
//   bytes (1024, 2048, 3072 or 4096) as the bootloader; command ((n - 1) << 9) | 0x13f with
//   parameter 0x0209c000 | L / 1024 gives it to tiles 0 to n - 1 (n <= 2048) when it finishes.
//   Any ELF bootloader of 1 to 4096 bytes serves; its contents are not looked at.
//   Mark register, until the application runs: before the tiles hold the bootloader every
//   non-zero store is answered. Then each store of 1 hands the secondary loaders the transport
//   buffer attached under id 0: either a batch (64 descriptors {u32 offset, u32 frames} at 0,
//   the tiles' 1024-byte frames back to back from 4096) or the execute sentinel (the whole
//   buffer 0xff). The device takes what a mark hands over when it answers, after the latency:
//   a host that stores another mark, or writes the buffer, before the answer is caught. At each
//   hand-over it checks the buffer (attached with exactly 0x2842000 bytes; zero after the 64
//   descriptors and after the batch's last frame), the exchange registers as the loader's guard
//   holds them (0x2000 bits 1 and 10 clear, bank A 0x2, bank B 0x07fffffa), each descriptor
//   (frames where the previous tile's end, 17 to 643 of them: the image at least 16692 bytes
//   and ending at or before 0xe7bb0) and each frame (index from 0, one tile number per
//   descriptor, a tile below the autoloaded count that has no image yet, the last-frame flag
//   0x08000000 on the last frame only, the reserved header word 0, a trailer of sixteen 0xff
//   bytes), and, at the sentinel, that every tile has its image. It answers a batch once taken
//   and keeps each tile's image as its frames delivered it; the sentinel starts the
//   application, which owns the mark register from then on (its final mark completes the
//   initial synchronization: the program's final mark when the program names one). A store of
//   0 is ignored; any other value, a missing buffer, a batch too many or a failed check is a
//   protocol violation whose reason names the batch, descriptor and frame.
//
// Application: the running application reads its device program (device_program.hpp) from the
//   lowest-numbered tile's image and follows the host exchange's handshakes on 0x3030 call by
//   call, moving data through the attached host pages by DMA; without a program it acknowledges
//   every handshake and never writes host memory. What it cannot follow faults the device. Its
//   behaviour in full: src/application_model.hpp.
//
//   The application also checks the host's side of the exchange: no store to an HSP register
//   before the device answered the previous one, signals of 1, a session start mark of 1 after
//   0x800 to 0x3044 with the exchange registers restored as before the load, one signal for
//   the session start and exactly its program's signals for each call. It marks each command
//   word it takes with a value no call has (host memory it writes), so a call that begins
//   without a new word, or a new word before the call took all its signals, is caught.
//
// What a real device does that this model does not, so what a PASS on `emu:` does not prove:
//   - Timing: answers come after a fixed latency; there is no bus, no DMA bandwidth, no cache
//     coherence. The model reads and writes host memory only when it answers, from the host's
//     own thread, so a missing memory fence, a store the compiler reordered or merged, or a
//     race with the device cannot show here.
//   - Interrupts, signals and concurrency: none; the host's blocked signal mask is not looked
//     at, and one thread drives everything.
//   - The bootloader and the tiles' code are never run: the bootloader's bytes, the images'
//     code and the configuration values are taken as they come. Only the device program in the
//     lowest tile's image has a meaning, and it stands for what the real application computes.
//   - Configuration registers only hold their values; what a configuration does to the device
//     is not modelled, nor are registers the host does not use.
//   - Host memory: the kernel side does not pin pages or check the process's memory limits;
//     attached memory is reached directly. Detaching does not wait for DMA under way.
//   - Kernel requests other than the ones listed succeed or fail only as described above; error
//     numbers of a real driver may differ. Mailbox responses carry only word 0.
//   - Reading a register has no side effects, and the autoloader's paced reads pace nothing.
//
// Clock: real (steady clock, real sleeps) or virtual (starts at 0; a sleep advances it at once,
// and so does each register load by settings.virtual_load_time). An answer is due at the
// host's store time plus the latency and becomes visible to the first load at or after that
// time.
//
// Fault: a protocol violation or a bad register access puts the device into the fault state:
// it stops answering for good (pending answers are dropped, the mailbox fails with EIO),
// records the first reason, and emits a WARN event "emulated accelerator fault" with field
// `reason`, target "zel_emulator". Registers keep their values and stay readable.
//
// Removal (unplug=N): after the N-th register access the device is gone from the bus: loads
// return 0xffffffff (and still take their time on the virtual clock), stores are dropped, work
// scheduled by the autoloader, the tiles and the application is dropped, DMA reaches nothing,
// and every request fails with ENODEV. Unmap and close still release the window and the file.
//
// Audit: when the port is destroyed it checks that the host left nothing behind: the window
// unmapped, the file closed, every attached buffer detached (a detach the host asked for and the
// kernel side failed counts as done: closing the file releases the attachment), no attached
// memory unmapped before its detach, and every exchange register the host took over (a store of
// 0x7fffffa to a buffer register; clearing bit 1 or 10 of the control register meanwhile) given
// back with a later store of its restore value (bank A 0x2, bank B 0x20820a; the control bits
// set again). Stores count as made, also when a removed device drops them. A finding is printed
// on standard error as "emulated accelerator audit: <what>" and emitted as an ERROR event
// "emulated accelerator audit failed"; builds with assertions then abort (see
// resource_audit.hpp). settings.audit turns it off for tests of the kernel side itself.
//
// Trace, while enabled, records every port call in order, one fixed text each:
//   "open <path>"  "map"  "unmap"  "close"
//   "load 0x2000"  "store 0x302c 0x1"             (offset and value in lower-case hex)
//   "ioctl 0xc008ed0a 0"                          request in hex, then its decoded argument:
//        requests that take 0: the argument in decimal;
//        0xc008ed0c: the buffer id in decimal ("ioctl 0xc008ed0c 7");
//        0xc008ed0b: the record's id in decimal and length in hex ("ioctl 0xc008ed0b 0 0x1000");
//        0xc008ed1f: the five request words in hex ("ioctl 0xc008ed1f 0x4078020e 0x0 0x0 0x0 0x0");
//        0x4008ed2f: the id pointed to, in decimal ("ioctl 0x4008ed2f 0");
//        a pointer argument that cannot be read, or an unknown request: the argument in hex.
//   With the clock included: "now" and "sleep <nanoseconds>ns".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel/driver/device_port.hpp"
#include "zel/emulator/settings.hpp"

namespace zel::emulator {

class DeviceCore;

// Where the tiles are, from reset to the running application.
enum class TileState {
  kReset,    // no tile holds the bootloader; the mark register answers every non-zero store
  kLoading,  // the autoloader gave the tiles the bootloader; they take their images in batches
  kRunning,  // the execute sentinel started the application
};

// A host buffer as the kernel side keeps it while it is attached.
struct AttachedBuffer {
  std::uint32_t id = 0;
  std::byte* address = nullptr;
  std::uint32_t length = 0;
  bool operator==(const AttachedBuffer&) const = default;
};

class Emulator final : public driver::DevicePort {
 public:
  explicit Emulator(EmulatorSettings settings = {});
  ~Emulator() override;
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // The device port.
  std::expected<int, driver::ErrorNumber> open(const char* path) override;
  std::expected<std::byte*, driver::ErrorNumber> map(int fd, std::size_t length) override;
  void unmap(std::byte* window, std::size_t length) override;
  void close(int fd) override;
  driver::ErrorNumber ioctl(int fd, unsigned long request, std::uintptr_t argument) override;
  std::uint32_t load32(std::byte* window, std::uint32_t offset) override;
  void store32(std::byte* window, std::uint32_t offset, std::uint32_t value) override;
  std::chrono::nanoseconds now() override;
  void sleep(std::chrono::nanoseconds duration) override;

  const EmulatorSettings& settings() const noexcept;

  // Trace: starts empty and off. Enabling keeps what was recorded; `with_clock` adds the clock
  // reads and sleeps.
  void enable_trace(bool with_clock = false);
  void disable_trace();
  const std::vector<std::string>& trace() const noexcept;
  void clear_trace();

  // The port calls the kernel side refused, in order: "<trace text>: <reason>". Kept whether
  // or not the trace is on.
  const std::vector<std::string>& rejected_calls() const noexcept;

  // State of the kernel side.
  bool descriptor_open() const noexcept;
  bool window_mapped() const noexcept;
  // The attached host buffers, in attachment order.
  std::vector<AttachedBuffer> attached_buffers() const;
  // What the device reaches by DMA: `length` bytes at `offset` of buffer `id`, or nothing when
  // the buffer is not attached or the range leaves it.
  std::optional<std::span<std::byte>> dma(std::uint32_t id, std::uint64_t offset,
                                          std::uint64_t length);

  // Register values as the device holds them, without side effects and untraced. The offset
  // must be a valid register offset (4-aligned, at most 0x7fffc); peek returns 0xffffffff and
  // poke does nothing otherwise.
  std::uint32_t peek(std::uint32_t offset) const;
  // Writes a register from the device side, as if the device had written it.
  void poke(std::uint32_t offset, std::uint32_t value);
  // The next host loads of `offset` return `values`, one per load, before the register's own
  // value shows again. The register itself is not changed.
  void script_loads(std::uint32_t offset, std::vector<std::uint32_t> values);

  // The tiles (see the tile model's behaviour under "Tiles" above).
  TileState tile_state() const noexcept;
  // How many tiles the autoloader gave the bootloader (0 before it did), and that bootloader.
  std::size_t bootloaded_tiles() const noexcept;
  std::span<const std::uint8_t> tile_bootloader() const noexcept;
  // The batches the secondary loaders took since the autoloader last gave the tiles the
  // bootloader.
  std::size_t loaded_batches() const noexcept;
  // The program image tile `physical_tile` received: the payloads of its frames back to back,
  // from tile memory address 0x4c010 on. Nothing for a tile without one. Valid until the next
  // load starts.
  std::optional<std::span<const std::uint8_t>> tile_image(std::uint32_t physical_tile) const;
  // The physical tiles holding an image, ascending.
  std::vector<std::uint32_t> loaded_tiles() const;

  // For tests: starts the application on tiles holding `images` (by physical tile, each from
  // tile address 0x4c010 on) as the execute sentinel would, without loading the tiles; the
  // application owns the mark register from then on. The tile model is not changed.
  void start_application(std::map<std::uint32_t, std::vector<std::uint8_t>> images);
  // Whether an application runs (started by the execute sentinel or start_application), and
  // whether it carries a device program.
  bool application_running() const noexcept;
  bool application_has_program() const noexcept;

  // Counts since the port was created: kernel-side calls (open, map, unmap, close, ioctl) and
  // register accesses (loads and stores), as fail-call and unplug count them.
  std::uint64_t kernel_calls() const noexcept;
  std::uint64_t register_accesses() const noexcept;
  // The trace text of the call that fail-call failed, once it has.
  const std::optional<std::string>& failed_call() const noexcept;
  // Whether the device has been removed (unplug).
  bool removed() const noexcept;

  // Puts the device into the fault state (see above); a later fault keeps the first reason.
  void fault(std::string reason);
  const std::optional<std::string>& fault_reason() const noexcept;

 private:
  std::unique_ptr<DeviceCore> core_;
};

}  // namespace zel::emulator
