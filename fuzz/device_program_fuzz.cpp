// Fuzz target: the device program a workload carries in its lowest tile's image, read as the
// emulated application reads it when the tiles start.
//
// Properties beyond "no crash, no leak, bounded memory and time" (the reader must never read
// past the bytes, which AddressSanitizer watches, nor allocate past what they can hold):
//   - a program that reads begins with the magic, and the writer takes it;
//   - the written program reads back to the same program, and writes again to the same bytes;
//   - the written program is no longer than the bytes it was read from.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_property.hpp"
#include "zel/emulator/device_program.hpp"

using zel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto program = zel::emulator::read_device_program(bytes);
  if (!program) return 0;
  require(zel::emulator::has_device_program(bytes), "a program that reads begins with the magic");

  const auto written = zel::emulator::write_device_program(*program);
  require(written.has_value(), "a program that reads is written");
  require(written->size() <= size, "a written program is no longer than the bytes it was read from");
  const auto reread = zel::emulator::read_device_program(*written);
  require(reread.has_value() && *reread == *program, "a written program reads back the same");
  const auto rewritten = zel::emulator::write_device_program(*reread);
  require(rewritten.has_value() && *rewritten == *written, "a program writes to the same bytes every time");
  return 0;
}
