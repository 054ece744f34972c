#pragma once

// The running application as the host exchange sees it: the handshake register 0x3030, the mark
// register once the application runs, and the host pages reached by DMA.
//
// When the application starts it reads the device program from the lowest-numbered tile's
// image (device_program.hpp). Without one it is the null application: it answers every
// non-zero store to an HSP register and never touches host memory.
//
// With a program:
//   - A non-zero store to the mark register (the loader's final mark, or the host starting a
//     session) is answered and begins a new session: the next signal on 0x3030 is the session
//     start, any call under way is forgotten, and calls are counted from 0 again.
//   - The session start signal is answered once every page that the program lists is attached
//     with at least its size.
//
// With or without a program, the host protocol around it:
//   - A store to an HSP register while the device has not answered the previous store to it is
//     a violation; the device takes a store when it answers, after the latency, and reads and
//     writes host memory only then.
//   - After a load, the first mark is the loader's final mark: the program's final mark when it
//     names one. Every later mark starts a session: it is 1, the host stored 0x800 to 0x3044
//     before it, and the exchange registers are back as before the load (bank A 0x2, bank B
//     0x20820a, exchange control as it was when the tiles received the bootloader). The pages
//     of the session are attached after a "detach all host buffers".
//   - The host signals 0x3030 with 1.
//   - The first signal of a call reads the command word from the command page and finds the
//     program's call of that word. The call then takes `phases` signals, plus one closing
//     signal when it has outputs, an odd phase count and a mode other than kStreamedCollected;
//     after the last one the next signal begins another call.
//   - Each call takes exactly its signals, and the session start exactly one. The device marks
//     the command word it took (and the word at the session start signal) with a value no call
//     of the program has. A call's first signal that finds the mark is a host that signalled
//     once too often, or began a call without writing its command word (a session start left
//     without its signal shows this way too); a later signal of the call that finds a new word
//     is a host that went on to its next call before this one had all its signals (a phase or
//     the closing handshake left out). The second check is left out for a call whose slices
//     cover the command word, as the host's own copies may rewrite it.
//   - Prepared: the first signal reads every input slice and computes the operation; every
//     output slice is written before the last signal is answered.
//   - Streamed: the signal of phase 2k reads input batch k; the operation is computed once the
//     last input batch is read (at the first signal without input batches); output batch j is
//     written before the signal of phase 2 (nIn + j) + 1 is answered, and the batches that no
//     phase wrote before the last signal is answered.
//   - Anything it cannot follow faults the device: an invalid program, a page missing or too
//     short, an unknown command word, a slice out of reach, a call whose inputs never all
//     arrived, an operation that fails, a signal for a call that takes none.
//   - corrupt-output=N: when the N-th call since the session started (from 0) writes its first
//     output slice, the slice's first byte is inverted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "device_context.hpp"
#include "tile_images.hpp"
#include "zel/emulator/device_operations.hpp"
#include "zel/emulator/device_program.hpp"

namespace zel::emulator {

class ApplicationModel {
 public:
  explicit ApplicationModel(DeviceContext& device) : device_(device) {}
  ApplicationModel(const ApplicationModel&) = delete;
  ApplicationModel& operator=(const ApplicationModel&) = delete;

  // The host stored `value` at `offset` (kHspMarkRegister once the application runs,
  // kHspHandshakeRegister, kHostBufferControlRegister); the register already holds the value.
  void store(std::uint32_t offset, std::uint32_t value);

  // How the tiles were loaded, when the execute sentinel started the application.
  struct Loaded {
    std::size_t batches = 0;               // the batches the secondary loaders took
    std::uint32_t exchange_control = 0;    // exchange control before the loader took it over
  };

  // The application starts on tiles holding `images` (each from tile address 0x4c010 on); the
  // mark register belongs to the application model from now on. Forgets everything of an
  // application started before. Only the program is kept, so `images` need not outlive this.
  // After a load (`loaded`), the first mark is the loader's final mark; without one (a test's
  // shortcut) the first mark starts a session.
  void start(const TileImages& images, std::optional<Loaded> loaded = std::nullopt);

  bool running() const noexcept { return running_; }
  bool has_program() const noexcept { return program_.has_value(); }

 private:
  // A call between its first and its last signal.
  struct ActiveCall {
    const ProgramCall* call = nullptr;
    std::uint64_t number = 0;   // among the calls since the session started
    std::uint32_t signals = 0;  // the signals it takes in all
    std::uint32_t taken = 0;    // the signals it has taken
    bool command_word_covered = false;  // a slice of the call covers the command word
    std::vector<std::uint8_t> input;
    std::size_t input_batches = 0;  // read so far
    std::optional<std::vector<std::uint8_t>> output;
    std::size_t output_batches = 0;  // written so far
  };

  void mark(std::uint32_t value);
  void handshake(std::uint32_t value);
  // Takes the signal the host stored on 0x3030, when the device answers it; false when the
  // device faulted.
  bool take_signal();
  bool exchange_registers_restored();
  bool start_session();
  bool begin_call();
  // The command word in host memory; faults the device when it is out of reach.
  std::optional<std::span<std::byte>> command_word();
  void mark_command_word_taken(std::span<std::byte> word) const;
  bool command_word_still_taken(const ActiveCall& active);
  bool follow_signal(ActiveCall& active, std::uint32_t signal);
  bool compute(ActiveCall& active);
  bool read_inputs(ActiveCall& active, std::size_t first, std::size_t end);
  bool write_outputs(ActiveCall& active, std::size_t first, std::size_t end);
  bool write_output_batches(ActiveCall& active, std::size_t end_batch);

  DeviceContext& device_;
  bool running_ = false;
  std::optional<DeviceProgram> program_;
  std::unordered_map<std::uint32_t, std::size_t> calls_by_command_;
  DeviceModel model_;
  bool session_started_ = false;
  std::optional<Loaded> loaded_;
  bool final_mark_due_ = false;  // the loader's final mark has not come yet
  // The value the host stored on an HSP register that the device has not answered yet.
  std::optional<std::uint32_t> mark_outstanding_;
  std::optional<std::uint32_t> signal_outstanding_;
  std::uint64_t calls_started_ = 0;
  std::optional<ActiveCall> active_;
  // The call that took its last signal most recently in this session; null before the first.
  const ProgramCall* last_call_ = nullptr;
  // What the device leaves in the command word once it took it: a value no call of the program
  // has, so that a call that begins without a new word is noticed.
  std::uint32_t taken_command_ = 0xffffffff;
};

}  // namespace zel::emulator
