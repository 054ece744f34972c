/*
 * Encodes, decodes and validates the device program format. write_device_program runs
 * check_program first, then serializes through Encoder and patches in the total length once the
 * size is known. read_device_program walks the bytes with Decoder, whose every read is
 * bounds-checked: header, then page list, then each call through decode_call, and finally the same
 * check_program. Counts taken from the bytes are compared with the bytes remaining before any
 * vector is sized, so a corrupt count cannot force a large allocation. Each check stops at the
 * first problem and returns it as text.
 */
#include "zel/emulator/device_program.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "program_text.hpp"
#include "zel/emulator/device_operations.hpp"

namespace zel::emulator {
namespace {

// decode_list and the call-count bound divide by these, so each must equal what the matching
// encode and decode routines write and read.
constexpr std::size_t kHeaderSize = 40;
constexpr std::size_t kPageRecordSize = 16;
constexpr std::size_t kCallHeadSize = 48;
constexpr std::size_t kSliceRecordSize = 32;

using Fail = std::unexpected<std::string>;

// Little-endian encoding into a growing byte vector.
class Encoder {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16(std::uint16_t value) { put(value, 2); }
  void u32(std::uint32_t value) { put(value, 4); }
  void u64(std::uint64_t value) { put(value, 8); }
  void text(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  // Overwrites four bytes already written, so at + 4 must not exceed size(); the writer uses it
  // for the total-length field at offset 12.
  void patch_u32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void put(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
};

// Little-endian decoding that never reads past its bytes: every read reports whether the bytes
// held it.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // get and skip advance at_ only after checking remaining(), so at_ never passes the span's size
  // and this subtraction cannot underflow.
  std::size_t remaining() const noexcept { return bytes_.size() - at_; }
  bool u8(std::uint8_t& out) { return get(out, 1); }
  bool u16(std::uint16_t& out) { return get(out, 2); }
  bool u32(std::uint32_t& out) { return get(out, 4); }
  bool u64(std::uint64_t& out) { return get(out, 8); }
  bool skip(std::size_t count) {
    if (remaining() < count) return false;
    at_ += count;
    return true;
  }

 private:
  template <typename T>
  bool get(T& out, std::size_t width) {
    if (remaining() < width) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
    at_ += width;
    out = static_cast<T>(value);
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::string call_text(const ProgramCall& call) {
  return "call " + program_text::hex(call.command);
}

std::expected<void, std::string> check_batch_ends(const ProgramCall& call, std::string_view kind,
                                                  const std::vector<std::uint32_t>& ends,
                                                  std::size_t slice_count) {
  // Ends must rise strictly from above 0 and finish at slice_count. With 5 slices, {2, 5} passes,
  // {2, 2} and {6} fail as out of order, and {3} fails as covering 3 of 5; no ends at all passes
  // only when there are no slices.
  std::uint64_t previous = 0;
  for (std::uint32_t end : ends) {
    if (end <= previous || end > slice_count) {
      return Fail(std::string(kind) + " batch end " + std::to_string(end) + " of " +
                  call_text(call) + " is out of order");
    }
    previous = end;
  }
  if (previous != slice_count) {
    return Fail(std::string(kind) + " batches of " + call_text(call) + " cover " +
                std::to_string(previous) + " of " + std::to_string(slice_count) + " slices");
  }
  return {};
}

std::expected<void, std::string> check_slices(
    const ProgramCall& call, std::string_view kind, std::span<const ProgramSlice> slices,
    const std::unordered_map<std::uint32_t, std::uint64_t>& page_sizes) {
  for (const ProgramSlice& slice : slices) {
    const auto page = page_sizes.find(slice.page);
    if (page == page_sizes.end()) {
      return Fail(std::string(kind) + " slice of " + call_text(call) + " names unknown page " +
                  std::to_string(slice.page));
    }
    // Comparing the length with the page size first keeps the subtraction from underflowing; on a
    // 100-byte page a 40-byte slice may start at page offset 0 through 60.
    if (slice.length > page->second || slice.page_offset > page->second - slice.length) {
      return Fail(std::string(kind) + " slice of " + call_text(call) + " runs past page " +
                  std::to_string(slice.page));
    }
    // A slice whose data end would pass 2^64 - 1 is refused here, before the saturating image size
    // below could hide it.
    if (slice.data_offset > std::numeric_limits<std::uint64_t>::max() - slice.length) {
      return Fail(std::string(kind) + " slice of " + call_text(call) + " overflows its image");
    }
  }
  if (device_image_size(slices) > kMaxDeviceImageSize) {
    return Fail(std::string(kind) + " image of " + call_text(call) + " is too large");
  }
  return {};
}

// Everything the reader checks beyond the encoding itself; the writer checks the same.
std::expected<void, std::string> check_program(const DeviceProgram& program) {
  std::unordered_map<std::uint32_t, std::uint64_t> page_sizes;
  for (const ProgramPage& page : program.pages) {
    // Duplicate ids are refused so that each slice's page lookup has a single size.
    if (!page_sizes.emplace(page.id, page.size).second) {
      return Fail("device program lists page " + std::to_string(page.id) + " twice");
    }
  }
  // Only a program with calls needs a command word, and it must fit wholly in a listed page.
  // Testing size < 4 first keeps the subtraction from underflowing; an 8-byte page allows offsets
  // 0 through 4.
  if (!program.calls.empty()) {
    const auto command_page = page_sizes.find(program.command_page);
    if (command_page == page_sizes.end() || command_page->second < 4 ||
        program.command_offset > command_page->second - 4) {
      return Fail("device program command word lies outside its pages");
    }
  }
  std::unordered_set<std::uint32_t> commands;
  for (const ProgramCall& call : program.calls) {
    if (!commands.insert(call.command).second) {
      return Fail("device program has two calls with command " + program_text::hex(call.command));
    }
    // The reader refuses unknown modes while decoding, but a DeviceProgram built in memory can
    // hold any mode byte, so the writer depends on this check.
    if (static_cast<std::uint8_t>(call.mode) >
        static_cast<std::uint8_t>(TransferMode::kStreamedCollected)) {
      return Fail("unknown transfer mode " + std::to_string(static_cast<unsigned>(call.mode)) +
                  " of " + call_text(call));
    }
    if (auto ok = check_slices(call, "input", call.inputs, page_sizes); !ok) return ok;
    if (auto ok = check_slices(call, "output", call.outputs, page_sizes); !ok) return ok;
    if (auto ok = check_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()); !ok) {
      return ok;
    }
    if (auto ok = check_batch_ends(call, "output", call.output_batch_ends, call.outputs.size());
        !ok) {
      return ok;
    }
    // check_operation also refuses an operation byte outside the enumerators, the only place this
    // function checks it.
    if (auto ok = check_operation(call); !ok) return ok;
  }
  return {};
}

void encode_slice(Encoder& out, const ProgramSlice& slice) {
  out.u32(slice.page);
  // Reserved field, written as 0; decode_slice skips it without checking its value.
  out.u32(0);
  out.u64(slice.page_offset);
  out.u64(slice.data_offset);
  out.u64(slice.length);
}

bool decode_slice(Decoder& in, ProgramSlice& slice) {
  return in.u32(slice.page) && in.skip(4) && in.u64(slice.page_offset) &&
         in.u64(slice.data_offset) && in.u64(slice.length);
}

constexpr std::string_view kTruncated = "device program truncated";

// Reads `count` records of `record_size` bytes each with `decode`, refusing counts that the
// remaining bytes cannot hold before reserving room for them.
template <typename T, typename Decode>
std::expected<void, std::string> decode_list(Decoder& in, std::uint32_t count,
                                             std::size_t record_size, std::vector<T>& out,
                                             Decode decode) {
  // Dividing bounds the count before resize, so a huge count in corrupt bytes fails without
  // allocating; e.g. 100 bytes left with 32-byte records allows at most 3.
  if (count > in.remaining() / record_size) return Fail(std::string(kTruncated));
  out.resize(count);
  for (T& item : out) {
    if (!decode(in, item)) return Fail(std::string(kTruncated));
  }
  return {};
}

std::expected<ProgramCall, std::string> decode_call(Decoder& in) {
  ProgramCall call;
  std::uint8_t mode = 0, operation = 0;
  std::uint32_t input_count = 0, output_count = 0, input_batches = 0, output_batches = 0;
  // Reads the 48-byte head in its encoded order: 4 + 4 + 1 + 1 + 2 reserved, four counts, four
  // shape words, 4 reserved.
  if (!(in.u32(call.command) && in.u32(call.phases) && in.u8(mode) && in.u8(operation) &&
        in.skip(2) && in.u32(input_count) && in.u32(output_count) && in.u32(input_batches) &&
        in.u32(output_batches) && in.u32(call.shape.inputs) && in.u32(call.shape.hidden) &&
        in.u32(call.shape.outputs) && in.u32(call.shape.shift) && in.skip(4))) {
    return Fail(std::string(kTruncated));
  }
  // Enumerant bytes are range-checked before the casts below, so a decoded call never holds an
  // unnamed mode or operation.
  if (mode > static_cast<std::uint8_t>(TransferMode::kStreamedCollected)) {
    return Fail("unknown transfer mode " + std::to_string(mode) + " of " + call_text(call));
  }
  if (operation > static_cast<std::uint8_t>(Operation::kPerceptron)) {
    return Fail("unknown operation " + std::to_string(operation) + " of " + call_text(call));
  }
  call.mode = static_cast<TransferMode>(mode);
  call.operation = static_cast<Operation>(operation);
  auto slice = [](Decoder& d, ProgramSlice& s) { return decode_slice(d, s); };
  auto end = [](Decoder& d, std::uint32_t& e) { return d.u32(e); };
  // The four lists follow the head in a fixed order: input slices, output slices, input batch
  // ends, output batch ends.
  if (auto ok = decode_list(in, input_count, kSliceRecordSize, call.inputs, slice); !ok) {
    return Fail(ok.error());
  }
  if (auto ok = decode_list(in, output_count, kSliceRecordSize, call.outputs, slice); !ok) {
    return Fail(ok.error());
  }
  if (auto ok = decode_list(in, input_batches, 4, call.input_batch_ends, end); !ok) {
    return Fail(ok.error());
  }
  if (auto ok = decode_list(in, output_batches, 4, call.output_batch_ends, end); !ok) {
    return Fail(ok.error());
  }
  return call;
}

}  // namespace

// Each slice end saturates at 2^64 - 1, so comparing with kMaxDeviceImageSize never sees a wrapped
// value. Slices covering data 0..10 and 4..24 give 24.
std::uint64_t device_image_size(std::span<const ProgramSlice> slices) noexcept {
  std::uint64_t size = 0;
  for (const ProgramSlice& slice : slices) {
    const std::uint64_t end =
        slice.data_offset > std::numeric_limits<std::uint64_t>::max() - slice.length
            ? std::numeric_limits<std::uint64_t>::max()
            : slice.data_offset + slice.length;
    size = std::max(size, end);
  }
  return size;
}

std::expected<std::vector<std::uint8_t>, std::string> write_device_program(
    const DeviceProgram& program) {
  // Validation precedes encoding, so a refused program produces no bytes.
  if (auto ok = check_program(program); !ok) return Fail(ok.error());
  if (program.pages.size() > std::numeric_limits<std::uint32_t>::max() ||
      program.calls.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Fail("device program has too many records");
  }
  Encoder out;
  out.text(kDeviceProgramMagic);
  out.u32(kDeviceProgramVersion);
  out.u32(0);  // total length, patched below
  out.u32(program.command_page);
  out.u32(program.final_mark);
  out.u64(program.command_offset);
  out.u32(static_cast<std::uint32_t>(program.pages.size()));
  out.u32(static_cast<std::uint32_t>(program.calls.size()));
  for (const ProgramPage& page : program.pages) {
    out.u32(page.id);
    out.u32(0);
    out.u64(page.size);
  }
  for (const ProgramCall& call : program.calls) {
    out.u32(call.command);
    out.u32(call.phases);
    out.u8(static_cast<std::uint8_t>(call.mode));
    out.u8(static_cast<std::uint8_t>(call.operation));
    out.u16(0);
    // Slice and batch counts fit in u32: batch ends are u32 and must reach the slice count.
    out.u32(static_cast<std::uint32_t>(call.inputs.size()));
    out.u32(static_cast<std::uint32_t>(call.outputs.size()));
    out.u32(static_cast<std::uint32_t>(call.input_batch_ends.size()));
    out.u32(static_cast<std::uint32_t>(call.output_batch_ends.size()));
    out.u32(call.shape.inputs);
    out.u32(call.shape.hidden);
    out.u32(call.shape.outputs);
    out.u32(call.shape.shift);
    out.u32(0);
    for (const ProgramSlice& slice : call.inputs) encode_slice(out, slice);
    for (const ProgramSlice& slice : call.outputs) encode_slice(out, slice);
    for (std::uint32_t end : call.input_batch_ends) out.u32(end);
    for (std::uint32_t end : call.output_batch_ends) out.u32(end);
  }
  // The total-length field is u32, so a larger encoding is refused; only then is offset 12 filled
  // in.
  if (out.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Fail("device program is too large");
  }
  out.patch_u32(12, static_cast<std::uint32_t>(out.size()));
  return out.take();
}

bool has_device_program(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= kDeviceProgramMagic.size() &&
         std::memcmp(bytes.data(), kDeviceProgramMagic.data(), kDeviceProgramMagic.size()) == 0;
}

std::expected<DeviceProgram, std::string> read_device_program(std::span<const std::uint8_t> bytes) {
  if (!has_device_program(bytes)) return Fail("not a device program");
  Decoder header(bytes.subspan(kDeviceProgramMagic.size()));
  std::uint32_t version = 0, length = 0, page_count = 0, call_count = 0;
  DeviceProgram program;
  // The version is checked before the remaining fields are read, so another version is refused by
  // its number rather than reported as truncated.
  if (!(header.u32(version))) return Fail(std::string(kTruncated));
  if (version != kDeviceProgramVersion) {
    return Fail("unsupported device program version " + std::to_string(version));
  }
  if (!(header.u32(length) && header.u32(program.command_page) && header.u32(program.final_mark) &&
        header.u64(program.command_offset) && header.u32(page_count) && header.u32(call_count))) {
    return Fail(std::string(kTruncated));
  }
  // The length must cover the header and lie within the bytes; the body decoder sees only length -
  // 40 bytes, so a 200-byte span declaring 120 gives an 80-byte body and ignores the rest.
  if (length < kHeaderSize || length > bytes.size()) return Fail(std::string(kTruncated));

  Decoder in(bytes.subspan(kHeaderSize, length - kHeaderSize));
  auto page = [](Decoder& d, ProgramPage& p) { return d.u32(p.id) && d.skip(4) && d.u64(p.size); };
  if (auto ok = decode_list(in, page_count, kPageRecordSize, program.pages, page); !ok) {
    return Fail(ok.error());
  }
  // Each call needs at least its 48-byte head, so this bound keeps reserve from allocating for
  // more calls than the body can hold.
  if (call_count > in.remaining() / kCallHeadSize) return Fail(std::string(kTruncated));
  program.calls.reserve(call_count);
  for (std::uint32_t i = 0; i < call_count; ++i) {
    auto call = decode_call(in);
    if (!call) return Fail(call.error());
    program.calls.push_back(std::move(*call));
  }
  // The records must fill the declared length exactly; bytes left over mean the counts and the
  // length disagree.
  if (in.remaining() != 0) return Fail("device program length does not match its records");
  // Decoding proves only the encoding; page references, batch lists, duplicate commands and
  // operation shapes are checked here, as the writer checks them.
  if (auto ok = check_program(program); !ok) return Fail(ok.error());
  return program;
}

}  // namespace zel::emulator
