/*
 * Turns a package::Application into a Cap'n Proto message, serializes it, and offers raw edits on
 * that message for making malformed packages. The constructor fills the root through fill and its
 * helpers. For each vector they init a list of exactly its size, then copy fields element by
 * element. Callers may change the message through root, root_pointer and the raw edits.
 * Serializing comes afterwards: bytes, packed_bytes and write_file each write the message as it
 * stands at the moment of the call. The reshape functions disown the old structure and copy
 * whatever fits into a new one of the requested size.
 */
#include "zel/tools/package_writer.hpp"

#include <capnp/serialize-packed.h>
#include <fcntl.h>
#include <unistd.h>
#include <capnp/serialize.h>
#include <kj/io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace zel::tools {
namespace {
namespace schema = package::schema;

// The setters copy the bytes into the message, so the view only has to live through the call.
capnp::Text::Reader text(std::string_view value) { return capnp::Text::Reader(value.data(), value.size()); }

capnp::Data::Reader data(std::span<const std::uint8_t> bytes) {
  return capnp::Data::Reader(bytes.data(), bytes.size());
}

void fill_words(capnp::List<std::uint32_t>::Builder list, const std::vector<std::uint32_t>& words) {
  // The list must have been inited with words.size() elements; every helper here inits and fills
  // with the same count.
  for (unsigned i = 0; i < words.size(); ++i) list.set(i, words[i]);
}

void fill_bindings(capnp::List<schema::Binding>::Builder list, const std::vector<package::Binding>& bindings) {
  for (unsigned i = 0; i < bindings.size(); ++i) {
    const package::Binding& binding = bindings[i];
    auto out = list[i];
    out.setName(text(binding.name));
    out.setOpaqueText(text(binding.opaque_text));
    fill_words(out.initOpaqueWords(binding.opaque_words.size()), binding.opaque_words);
    auto slices = out.initSlices(binding.slices.size());
    for (unsigned k = 0; k < binding.slices.size(); ++k) {
      slices[k].setTile(binding.slices[k].tile);
      slices[k].setAddress(binding.slices[k].address);
      slices[k].setFileOffset(binding.slices[k].file_offset);
      slices[k].setSize(binding.slices[k].size);
    }
  }
}

void fill_host_slices(capnp::List<schema::HostSlice>::Builder list, const std::vector<package::HostSlice>& slices) {
  for (unsigned i = 0; i < slices.size(); ++i) {
    list[i].setPage(slices[i].page);
    list[i].setPageOffset(slices[i].page_offset);
    list[i].setDataOffset(slices[i].data_offset);
    list[i].setLength(slices[i].length);
  }
}

void fill_host_exchange(schema::HostExchange::Builder out, const package::HostExchange& exchange) {
  out.setStartupMark(exchange.startup_mark);
  out.setCommandPage(exchange.command_page);
  out.setCommandOffset(exchange.command_offset);
  auto pages = out.initPages(exchange.pages.size());
  for (unsigned i = 0; i < exchange.pages.size(); ++i) {
    pages[i].setId(exchange.pages[i].id);
    pages[i].setSize(exchange.pages[i].size);
  }
  fill_words(out.initPageTable(exchange.page_table.size()), exchange.page_table);
  auto calls = out.initCalls(exchange.calls.size());
  for (unsigned i = 0; i < exchange.calls.size(); ++i) {
    const package::HostCall& call = exchange.calls[i];
    calls[i].setName(text(call.name));
    calls[i].setCommand(call.command);
    calls[i].setPhases(call.phases);
    calls[i].setInvocations(call.invocations);
    fill_host_slices(calls[i].initInputs(call.inputs.size()), call.inputs);
    fill_host_slices(calls[i].initOutputs(call.outputs.size()), call.outputs);
    fill_words(calls[i].initInputBatchEnds(call.input_batch_ends.size()), call.input_batch_ends);
    fill_words(calls[i].initOutputBatchEnds(call.output_batch_ends.size()), call.output_batch_ends);
  }
}

void fill_profile_step(schema::ProfileStep::Builder out, const package::ProfileStep& step) {
  out.setIndex(step.index);
  out.setOpaque1(step.opaque1);
  out.setOpaque2(step.opaque2);
  // The integer is cast without a range check, so any value that fits the enum's type is kept,
  // even one the schema does not name.
  out.setKind(static_cast<schema::ProfileStepKind>(step.kind));
  out.setOpaque4(step.opaque4);
  out.setText0(text(step.text0));
  out.setText1(text(step.text1));
  auto metadata = out.initMetadata(step.metadata.size());
  for (unsigned i = 0; i < step.metadata.size(); ++i) {
    metadata[i].setKey(text(step.metadata[i].key));
    metadata[i].setValue(text(step.metadata[i].value));
  }
  auto activities = out.initExchangeActivities(step.exchange_activities.size());
  for (unsigned i = 0; i < step.exchange_activities.size(); ++i) {
    const package::ProfileExchangeActivity& activity = step.exchange_activities[i];
    activities[i].setKind(static_cast<schema::ExchangeActivityKind>(activity.kind));
    activities[i].setOpaque1(activity.opaque1);
    activities[i].setOpaque2(activity.opaque2);
    activities[i].setOpaque3(activity.opaque3);
    activities[i].setFlag(activity.flag);
  }
}

void fill(schema::Application::Builder root, const package::Application& application,
          const PackageHeader& header) {
  root.setFormatVersion(header.format_version);
  root.setTileMemoryBase(header.tile_memory_base);
  root.setTileMemorySize(header.tile_memory_size);
  root.setCompilerVersion(text(application.compiler_version));
  root.setTarget(text(header.target));

  auto tiles = root.initTiles(application.tiles.size());
  for (unsigned i = 0; i < application.tiles.size(); ++i) {
    const package::TileImage& tile = application.tiles[i];
    tiles[i].setPhysicalTile(tile.physical_tile);
    tiles[i].setOpaque1(tile.opaque1);
    tiles[i].setOpaque2(tile.opaque2);
    tiles[i].setOpaque3(tile.opaque3);
    auto segments = tiles[i].initSegments(tile.segments.size());
    for (unsigned k = 0; k < tile.segments.size(); ++k) {
      segments[k].setAddress(tile.segments[k].address);
      segments[k].setMemorySize(tile.segments[k].memory_size);
      segments[k].setOpaque2(tile.segments[k].opaque2);
      segments[k].setData(data(tile.segments[k].data.span()));
    }
  }
  fill_bindings(root.initInputs(application.inputs.size()), application.inputs);
  fill_bindings(root.initOutputs(application.outputs.size()), application.outputs);
  fill_bindings(root.initWeights(application.weights.size()), application.weights);
  // The host exchange structure is created even when every field of `exchange` is zero or empty.
  fill_host_exchange(root.initHostExchange(), application.host_exchange);

  auto entries = root.initEntryPoints(application.entry_points.size());
  for (unsigned i = 0; i < application.entry_points.size(); ++i) {
    entries[i].setName(text(application.entry_points[i].name));
    entries[i].setOpaque0(application.entry_points[i].opaque0);
    entries[i].setOpaque1(application.entry_points[i].opaque1);
  }
  auto writes = root.initDeviceConfigWrites(application.device_config_writes.size());
  for (unsigned i = 0; i < application.device_config_writes.size(); ++i) {
    writes[i].setOffset(application.device_config_writes[i].offset);
    writes[i].setValue(application.device_config_writes[i].value);
  }
  auto plans = root.initProfileTiles(application.profile_tiles.size());
  for (unsigned i = 0; i < application.profile_tiles.size(); ++i) {
    const package::TileProfilePlan& plan = application.profile_tiles[i];
    plans[i].setTile(plan.tile);
    auto steps = plans[i].initSteps(plan.steps.size());
    for (unsigned k = 0; k < plan.steps.size(); ++k) fill_profile_step(steps[k], plan.steps[k]);
  }
  auto symbols = root.initDebugSymbols(application.debug_symbols.size());
  for (unsigned i = 0; i < application.debug_symbols.size(); ++i) {
    symbols[i].setName(text(application.debug_symbols[i].name));
    symbols[i].setOpaque0(application.debug_symbols[i].opaque0);
  }
  auto regions = root.initDebugRegions(application.debug_regions.size());
  for (unsigned i = 0; i < application.debug_regions.size(); ++i) {
    const package::DebugRegion& region = application.debug_regions[i];
    regions[i].setName(text(region.name));
    regions[i].setTile(region.tile);
    regions[i].setAddress(region.address);
    regions[i].setSize(region.size);
  }
}

// kj::byte is unsigned char, so the bytes are copied one for one into the std::byte vector.
std::vector<std::byte> to_bytes(kj::ArrayPtr<const kj::byte> bytes) {
  std::vector<std::byte> out(bytes.size());
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<kj::byte*>(out.data()));
  return out;
}

// Copies the data and pointers of `from` that fit into `to`.
void copy_struct(capnp::AnyStruct::Reader from, capnp::AnyStruct::Builder to) {
  auto from_data = from.getDataSection();
  auto to_data = to.getDataSection();
  // Example: an old data section of 3 words (24 bytes) copied into one of 2 words keeps the first
  // 16 bytes; copied into 4 words, the last 8 bytes keep the zeros of the fresh structure.
  std::copy_n(from_data.begin(), std::min(from_data.size(), to_data.size()), to_data.begin());
  auto from_pointers = from.getPointerSection();
  auto to_pointers = to.getPointerSection();
  for (unsigned i = 0; i < std::min(from_pointers.size(), to_pointers.size()); ++i) {
    // set copies the pointed-to object into the target message.
    to_pointers[i].set(from_pointers[i]);
  }
}
}  // namespace

PackageWriter::PackageWriter(const package::Application& application, const PackageHeader& header)
    : message_(std::make_unique<capnp::MallocMessageBuilder>()) {
  fill(message_->initRoot<schema::Application>(), application, header);
}

schema::Application::Builder PackageWriter::root() { return message_->getRoot<schema::Application>(); }

capnp::AnyPointer::Builder PackageWriter::root_pointer() { return message_->getRoot<capnp::AnyPointer>(); }

std::vector<std::byte> PackageWriter::bytes() {
  // The flat array starts with the stream framing's segment table, followed by the segments.
  auto words = capnp::messageToFlatArray(*message_);
  return to_bytes(words.asBytes());
}

std::vector<std::byte> PackageWriter::packed_bytes() {
  kj::VectorOutputStream stream;
  capnp::writePackedMessage(stream, *message_);
  return to_bytes(stream.getArray());
}

// Written straight from the message's segments: a large package is not copied on the way.
std::expected<void, std::string> PackageWriter::write_file(const std::filesystem::path& path) {
  // A new file beside the old one, renamed over it when complete: a reader that has the old
  // package mapped keeps reading the old file, never a truncated or half-written one.
  const std::string written = path.string() + ".new." + std::to_string(::getpid());
  // Mode 0666 is reduced by the umask. O_TRUNC empties a leftover file of the same name from an
  // earlier failed write by this process id.
  const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  std::string failure;
  try {
    // Write errors arrive as kj::Exception, so they are caught and turned into the failure text
    // rather than thrown to the caller.
    capnp::writeMessageToFd(fd, *message_);
  } catch (const kj::Exception& exception) {
    failure = exception.getDescription().cStr();
  }
  // A close error is reported only if the write succeeded, so the first failure is the one
  // returned.
  if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
  // Rename happens only after a complete write and close. On any failure `path` keeps its old
  // content.
  if (failure.empty() && ::rename(written.c_str(), path.c_str()) != 0) failure = std::strerror(errno);
  if (!failure.empty()) {
    ::unlink(written.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + failure);
  }
  return {};
}

std::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                             std::span<const std::byte> bytes) {
  // Unlike write_file, this truncates and rewrites `path` in place, with no temporary file.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (file) file.close();
  if (!file) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  return {};
}

void set_raw_text(capnp::AnyPointer::Builder pointer, std::string_view bytes) {
  // The bytes plus a trailing NUL are stored as given, so invalid UTF-8 passes through.
  pointer.setAs<capnp::Text>(text(bytes));
}

void set_unterminated_text(capnp::AnyPointer::Builder pointer, std::string_view bytes) {
  // Stored as Data, the list has no trailing NUL, which a reader expecting Text finds missing.
  pointer.setAs<capnp::Data>(capnp::Data::Reader(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()));
}

capnp::AnyStruct::Builder reshape_struct(capnp::AnyPointer::Builder pointer, std::uint16_t data_words,
                                         std::uint16_t pointers) {
  // The old structure becomes an orphan that lives until `old` is destroyed at the return. The
  // copy must therefore happen before then, while the pointer is already free for the new
  // structure.
  auto old = pointer.disownAs<capnp::AnyStruct>();
  auto reshaped = pointer.initAsAnyStruct(data_words, pointers);
  copy_struct(old.getReader(), reshaped);
  return reshaped;
}

void reshape_struct_list(capnp::AnyPointer::Builder pointer, std::uint16_t data_words,
                         std::uint16_t pointers) {
  auto old = pointer.disownAs<capnp::List<capnp::AnyStruct>>();
  auto old_list = old.getReader();
  // The new list keeps the old element count; only each element's sections change size.
  auto reshaped = pointer.initAsListOfAnyStruct(data_words, pointers, old_list.size());
  for (unsigned i = 0; i < old_list.size(); ++i) copy_struct(old_list[i], reshaped[i]);
}

capnp::AnyPointer::Builder pointer_field(capnp::AnyStruct::Builder structure, unsigned index) {
  // `index` must be below the structure's pointer count.
  return structure.getPointerSection()[index];
}

}  // namespace zel::tools
