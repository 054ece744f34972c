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
//   - The first signal of a call reads the command word from the command page and finds the
//     program's call of that word. The call then takes `phases` signals, plus one closing
//     signal when it has outputs, an odd phase count and a mode other than kStreamedCollected;
//     after the last one the next signal begins another call.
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

  // The application starts on tiles holding `images` (each from tile address 0x4c010 on); the
  // mark register belongs to the application model from now on. Forgets everything of an
  // application started before. Only the program is kept, so `images` need not outlive this.
  void start(const TileImages& images);

  bool running() const noexcept { return running_; }
  bool has_program() const noexcept { return program_.has_value(); }

 private:
  // A call between its first and its last signal.
  struct ActiveCall {
    const ProgramCall* call = nullptr;
    std::uint64_t number = 0;   // among the calls since the session started
    std::uint32_t signals = 0;  // the signals it takes in all
    std::uint32_t taken = 0;    // the signals it has taken
    std::vector<std::uint8_t> input;
    std::size_t input_batches = 0;  // read so far
    std::optional<std::vector<std::uint8_t>> output;
    std::size_t output_batches = 0;  // written so far
  };

  void handshake();
  void start_session();
  bool begin_call();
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
  std::uint64_t calls_started_ = 0;
  std::optional<ActiveCall> active_;
};

}  // namespace zel::emulator
