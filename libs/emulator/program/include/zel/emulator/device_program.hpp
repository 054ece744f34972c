#pragma once

// The device program: what the emulated accelerator's application does for each host call.
//
// A workload carries its device program in the program image of its lowest-numbered tile, from
// tile address kDeviceProgramAddress (0x4C010, where tile programs start) on. When the tiles
// start, the emulated application reads it from there; an image that does not begin with the
// magic holds no program, and the device then runs the null application (it acknowledges every
// handshake and never writes host memory).
//
// Format, version 1. All integers are little-endian; offsets are relative to the program's
// first byte; every field named "reserved" is written as 0 and ignored when read.
//
//   Header (40 bytes)
//     0   8  magic "ZELDPRG1"
//     8   4  u32 version (kDeviceProgramVersion)
//     12  4  u32 total length of the program in bytes, header included; bytes after it are
//            not part of the program
//     16  4  u32 command page: id of the host page that holds the command word
//     20  4  u32 final mark: the loader's final mark that the application waits for at its
//            initial synchronization; 0 accepts any (programs written before it was named
//            carry 0 here)
//     24  8  u64 command offset: byte offset of the 32-bit command word in that page
//     32  4  u32 page count P
//     36  4  u32 call count C
//   P page records (16 bytes each), the host pages the device expects attached under their ids
//     0   4  u32 page id
//     4   4  reserved
//     8   8  u64 size: the page must be attached with at least this many bytes
//   C call records, each a 48-byte head followed by its slices and batch ends
//     0   4  u32 command word that starts the call
//     4   4  u32 phases: the handshake rounds of one use of the call
//     8   1  u8 transfer mode (TransferMode)
//     9   1  u8 operation (Operation)
//     10  2  reserved
//     12  4  u32 input slice count I
//     16  4  u32 output slice count O
//     20  4  u32 input batch count BI
//     24  4  u32 output batch count BO
//     28  16 operation arguments: four u32 (PerceptronShape: inputs, hidden, outputs, shift;
//            zero for the other operations)
//     44  4  reserved
//     then (I + O) slice records of 32 bytes, inputs first:
//       0 u32 page, 4 reserved, 8 u64 page offset, 16 u64 data offset, 24 u64 length
//     then BI u32 input batch ends, then BO u32 output batch ends (cumulative slice counts,
//     strictly increasing, the last equal to the slice count; both lists empty for a call
//     without slices of that kind)
//
// The slices and batches are those of the package's host call with the same command word: the
// device gathers a call's input image from the input slices' host bytes and scatters its output
// image to the output slices' host bytes, following the schedule that the transfer mode names.
// A call's input (output) image size is the largest data offset + length over its input
// (output) slices, 0 without slices.
//
// A program is refused (by the reader, and by the writer before it writes anything) when the
// magic, version or lengths are wrong, a count runs past the program, an enumerant is unknown,
// two calls share a command word, a slice names a page the program does not list or runs past
// that page's size, a batch list is malformed, an image exceeds kMaxDeviceImageSize, or an
// operation's shape does not fit the call's images (see device_operations.hpp).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel::emulator {

// Tile address of the program in the lowest-numbered tile's image.
inline constexpr std::uint32_t kDeviceProgramAddress = 0x4C010;
inline constexpr std::string_view kDeviceProgramMagic = "ZELDPRG1";
inline constexpr std::uint32_t kDeviceProgramVersion = 1;
// The largest input or output image the emulated device holds for one call.
inline constexpr std::uint64_t kMaxDeviceImageSize = std::uint64_t{1} << 30;

// How the host moves a call's data; the device follows the same schedule.
enum class TransferMode : std::uint8_t {
  // Every input is in host memory before the first signal; every output is read after the
  // call's last handshake. A call with outputs and an odd phase count ends with one closing
  // handshake after its phases.
  kPrepared = 0,
  // Batch by batch between the phases: input batch k is in host memory when phase 2k is
  // signalled; output batch j is read by the host in phase 2 (nIn + 1 + j), after the answer
  // to the phase before. Ends like kPrepared (a closing handshake for outputs and odd phases),
  // and the host reads what the phases did not capture after the last handshake. The host
  // takes this path for a call whose slices share host bytes.
  kStreamed = 1,
  // kStreamed without the closing handshake: the call ends with its last phase. The host runs
  // its "initialize" call this way.
  kStreamedCollected = 2,
};

// What the device computes for a call (device_operations.hpp gives the encodings).
enum class Operation : std::uint8_t {
  // Keeps the call's input image as the model's parameters.
  kKeepParameters = 0,
  // Output byte i = input byte i + (i mod 251) + 1, modulo 256.
  kTagBytes = 1,
  // A quantized two-layer perceptron over the kept parameters.
  kPerceptron = 2,
};

// The shape of a perceptron call: `inputs` int8 inputs, `hidden` int8 hidden units, `outputs`
// int32 outputs; hidden accumulators are shifted right by `shift` (at most 31).
struct PerceptronShape {
  std::uint32_t inputs = 0;
  std::uint32_t hidden = 0;
  std::uint32_t outputs = 0;
  std::uint32_t shift = 0;
  bool operator==(const PerceptronShape&) const = default;
};

struct ProgramSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ProgramSlice&) const = default;
};

struct ProgramPage {
  std::uint32_t id = 0;
  std::uint64_t size = 0;
  bool operator==(const ProgramPage&) const = default;
};

struct ProgramCall {
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  TransferMode mode = TransferMode::kPrepared;
  Operation operation = Operation::kKeepParameters;
  PerceptronShape shape;  // kPerceptron only; zero otherwise
  std::vector<ProgramSlice> inputs;
  std::vector<ProgramSlice> outputs;
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;
  bool operator==(const ProgramCall&) const = default;
};

struct DeviceProgram {
  std::uint32_t command_page = 0;
  std::uint32_t final_mark = 0;  // 0: any
  std::uint64_t command_offset = 0;
  std::vector<ProgramPage> pages;
  std::vector<ProgramCall> calls;
  bool operator==(const DeviceProgram&) const = default;
};

// The size of an image described by `slices`: the largest data offset + length, 0 without
// slices (saturating at 2^64 - 1).
std::uint64_t device_image_size(std::span<const ProgramSlice> slices) noexcept;

// The encoded program, after checking it as the reader would. Failure: the reason, as text.
std::expected<std::vector<std::uint8_t>, std::string> write_device_program(
    const DeviceProgram& program);

// Whether `bytes` begin with the program magic (the rest may still be invalid).
bool has_device_program(std::span<const std::uint8_t> bytes) noexcept;

// Reads a program from the start of `bytes` (trailing bytes past its length are ignored) and
// checks it. Failure: the reason, as text ("device program truncated", "unknown transfer mode
// 7 of call 0x3", ...). Never reads past `bytes`, and never allocates more than the counts
// that the bytes can hold.
std::expected<DeviceProgram, std::string> read_device_program(std::span<const std::uint8_t> bytes);

}  // namespace zel::emulator
