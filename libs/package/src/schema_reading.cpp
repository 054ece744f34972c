#include "zel/package/schema_reading.hpp"

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "zel/package/utf8.hpp"

// Field reading in this file throws: the Cap'n Proto reader reports structural faults as
// kj::Exception, and the helpers below report invalid text and unknown enumerants as
// `Failure`. Every public function catches both at its boundary and returns the error as a
// value, so the first failure in reading order is the one reported.

namespace zel::package {
namespace {

struct Failure {
  PackageError error;
};

CapnpError from_kj(const kj::Exception& exception) {
  CapnpError::Kind kind = CapnpError::Kind::kFailed;
  switch (exception.getType()) {
    case kj::Exception::Type::OVERLOADED: kind = CapnpError::Kind::kOverloaded; break;
    case kj::Exception::Type::DISCONNECTED: kind = CapnpError::Kind::kDisconnected; break;
    case kj::Exception::Type::UNIMPLEMENTED: kind = CapnpError::Kind::kUnimplemented; break;
    default: break;
  }
  // The whole description: a reader text may quote a NUL byte, which must not end it.
  const kj::StringPtr description = exception.getDescription();
  return CapnpError{kind, std::string(description.begin(), description.size())};
}


template <typename F>
auto at_boundary(F&& read) -> std::expected<decltype(read()), PackageError> {
  try {
    if constexpr (std::is_void_v<decltype(read())>) {
      read();
      return {};
    } else {
      return read();
    }
  } catch (Failure& failure) {
    return std::unexpected(std::move(failure.error));
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError::capnp(from_kj(exception)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(PackageError::capnp(CapnpError::out_of_memory()));
  }
}

template <typename T>
T unwrap(std::expected<T, PackageError> result) {
  if (!result) throw Failure{std::move(result.error())};
  return std::move(*result);
}

std::string text(capnp::Text::Reader reader) {
  const std::string_view bytes(reader.begin(), reader.size());
  if (auto valid = validate_utf8(bytes); !valid) throw Failure{PackageError::utf8(valid.error())};
  return std::string(bytes);
}

std::vector<std::uint8_t> bytes(capnp::Data::Reader reader) {
  return std::vector<std::uint8_t>(reader.begin(), reader.end());
}

std::vector<std::uint32_t> words(capnp::List<std::uint32_t>::Reader reader) {
  // A plain list of 32-bit words is little-endian like the host: copy it in one go. A list of
  // another encoding (structures whose first field is the word) is read element by element.
  static_assert(std::endian::native == std::endian::little);
  const capnp::AnyList::Reader any(reader);
  std::vector<std::uint32_t> out(reader.size());
  if (out.empty()) return out;
  if (any.getElementSize() == capnp::ElementSize::FOUR_BYTES) {
    std::memcpy(out.data(), any.getRawBytes().begin(), out.size() * sizeof(std::uint32_t));
  } else {
    std::copy(reader.begin(), reader.end(), out.begin());
  }
  return out;
}

bool is_within(std::span<const std::byte> mapped, capnp::Data::Reader data) {
  const auto* first = reinterpret_cast<const std::byte*>(data.begin());
  return std::less_equal<>()(mapped.data(), first) &&
         std::less_equal<>()(first + data.size(), mapped.data() + mapped.size());
}

template <typename Record, typename List, typename ReadOne>
std::vector<Record> each(List list, ReadOne read_one) {
  std::vector<Record> out;
  out.reserve(list.size());
  for (auto element : list) out.push_back(read_one(element));
  return out;
}

std::uint16_t enumerant(std::uint16_t value, std::uint16_t count) {
  if (value >= count) throw Failure{PackageError::schema_enum(value)};
  return value;
}

TileImage tile(schema::TileImage::Reader reader, const std::shared_ptr<const FileMapping>& mapping) {
  TileImage image{reader.getPhysicalTile(), reader.getOpaque1(), reader.getOpaque2(),
                  reader.getOpaque3(), {}};
  image.segments = each<Segment>(reader.getSegments(), [&](schema::Segment::Reader segment) {
    Segment out{segment.getAddress(), segment.getMemorySize(), 0, {}};
    const capnp::Data::Reader data = segment.getData();
    // The bytes of a mapped package stay in the mapping (and out of memory until the loader
    // reads them); they are checked to lie there, as the message reader already saw to.
    if (mapping && is_within(mapping->bytes(), data)) {
      out.data = SegmentBytes(mapping, {data.begin(), data.size()});
    } else {
      out.data = bytes(data);
    }
    out.opaque2 = segment.getOpaque2();
    return out;
  });
  return image;
}

Binding binding(schema::Binding::Reader reader) {
  Binding out;
  out.name = text(reader.getName());
  out.opaque_text = text(reader.getOpaqueText());
  out.opaque_words = words(reader.getOpaqueWords());
  out.slices = each<RegionSlice>(reader.getSlices(), [](schema::RegionSlice::Reader slice) {
    return RegionSlice{slice.getTile(), slice.getAddress(), slice.getFileOffset(), slice.getSize()};
  });
  return out;
}

std::vector<HostSlice> host_slices(capnp::List<schema::HostSlice>::Reader list) {
  return each<HostSlice>(list, [](schema::HostSlice::Reader slice) {
    return HostSlice{slice.getPage(), slice.getPageOffset(), slice.getDataOffset(), slice.getLength()};
  });
}

HostCall host_call(schema::HostCall::Reader reader) {
  HostCall call;
  call.name = text(reader.getName());
  call.command = reader.getCommand();
  call.phases = reader.getPhases();
  call.invocations = reader.getInvocations();
  call.inputs = host_slices(reader.getInputs());
  call.outputs = host_slices(reader.getOutputs());
  call.input_batch_ends = words(reader.getInputBatchEnds());
  call.output_batch_ends = words(reader.getOutputBatchEnds());
  return call;
}

HostExchange host_exchange(schema::HostExchange::Reader reader) {
  HostExchange exchange;
  exchange.startup_mark = reader.getStartupMark();
  exchange.command_page = reader.getCommandPage();
  exchange.command_offset = reader.getCommandOffset();
  exchange.pages = each<HostPage>(reader.getPages(), [](schema::HostPage::Reader page) {
    return HostPage{page.getId(), page.getSize()};
  });
  exchange.page_table = words(reader.getPageTable());
  exchange.calls = each<HostCall>(reader.getCalls(), host_call);
  return exchange;
}

ProfileStep profile_step(schema::ProfileStep::Reader reader) {
  ProfileStep step;
  step.index = reader.getIndex();
  step.opaque1 = reader.getOpaque1();
  step.opaque2 = reader.getOpaque2();
  step.text0 = text(reader.getText0());
  // An enumerant the schema does not define reads as its raw value.
  step.kind = enumerant(static_cast<std::uint16_t>(reader.getKind()), 4);
  step.text1 = text(reader.getText1());
  step.metadata = each<ProfileMetadata>(reader.getMetadata(), [](schema::MetadataEntry::Reader entry) {
    ProfileMetadata out;
    out.key = text(entry.getKey());
    out.value = text(entry.getValue());
    return out;
  });
  step.exchange_activities = each<ProfileExchangeActivity>(
      reader.getExchangeActivities(), [](schema::ExchangeActivity::Reader activity) {
        ProfileExchangeActivity out;
        out.kind = enumerant(static_cast<std::uint16_t>(activity.getKind()), 3);
        out.opaque1 = activity.getOpaque1();
        out.opaque2 = activity.getOpaque2();
        out.opaque3 = activity.getOpaque3();
        out.flag = activity.getFlag();
        return out;
      });
  step.opaque4 = reader.getOpaque4();
  return step;
}

std::vector<TileProfilePlan> profile_tiles(capnp::List<schema::TileProfilePlan>::Reader list) {
  return each<TileProfilePlan>(list, [](schema::TileProfilePlan::Reader plan) {
    TileProfilePlan out;
    out.tile = plan.getTile();
    out.steps = each<ProfileStep>(plan.getSteps(), profile_step);
    return out;
  });
}

// Reads into `buffer` until it is full. Failure: Capnp, as the reader reports a short stream.
std::expected<void, PackageError> read_exactly(InputStream& stream, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    auto n = stream.read(buffer);
    if (!n) return std::unexpected(PackageError::capnp({CapnpError::Kind::kFailed, n.error()}));
    if (*n == 0) return std::unexpected(PackageError::capnp({CapnpError::Kind::kFailed, "Premature EOF"}));
    buffer = buffer.subspan(*n);
  }
  return {};
}

std::uint32_t little_endian_word(const std::byte* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint32_t>(bytes[i]);
  return value;
}

// The bytes of a mapped file, read as a stream of known size.
class MappedBytesStream final : public InputStream {
 public:
  explicit MappedBytesStream(std::span<const std::byte> bytes) noexcept : bytes_(bytes) {}
  std::expected<std::size_t, std::string> read(std::span<std::byte> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_ = bytes_.subspan(n);
    return n;
  }
  std::optional<std::uint64_t> remaining() const override { return bytes_.size(); }

 private:
  std::span<const std::byte> bytes_;
};

// The reader refuses more segments than this, as the stream framing's own readers do.
constexpr std::uint64_t kMaxSegments = 512;

// The first allocation for a message from a stream of unknown size: 1 MiB past the table.
constexpr std::uint64_t kFirstGrowthWords = std::uint64_t{1} << 17;

}  // namespace

std::expected<PackageMessage, PackageError> PackageMessage::read(InputStream& stream) {
  try {
    if (auto mapped = stream.map_rest()) return read_mapped(std::move(*mapped));
    return read_words(stream);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PackageError::capnp(CapnpError::out_of_memory()));
  }
}

std::expected<PackageMessage::Table, PackageError> PackageMessage::read_table(InputStream& stream) {
  auto failed = [](std::string text) {
    return std::unexpected(PackageError::capnp({CapnpError::Kind::kFailed, std::move(text)}));
  };
  std::byte first[8];
  if (auto ok = read_exactly(stream, first); !ok) return std::unexpected(ok.error());
  const std::uint64_t segment_count = std::uint64_t{little_endian_word(first)} + 1;
  if (segment_count > kMaxSegments) return failed("Message has too many segments.");

  // The segment table: count and sizes, padded to a whole number of words.
  const std::uint64_t table_words = (4 + 4 * segment_count + 7) / 8;
  Table table{std::vector<std::byte>(table_words * 8), table_words};
  std::copy(std::begin(first), std::end(first), table.bytes.begin());
  if (auto ok = read_exactly(stream, std::span(table.bytes).subspan(8)); !ok) return std::unexpected(ok.error());
  std::uint64_t segment_words = 0;
  for (std::uint64_t i = 0; i < segment_count; ++i) {
    segment_words += little_endian_word(table.bytes.data() + 4 + 4 * i);  // at most 512 * 2^32: no overflow
  }

  const std::uint64_t message_bytes = segment_words * 8;
  const std::optional<std::uint64_t> left = stream.remaining();
  if (left && *left < message_bytes) return failed("Premature EOF");
  if (message_bytes > std::numeric_limits<std::size_t>::max() / 2) return failed("Message is too large.");
  table.total_words = table_words + segment_words;
  return table;
}

std::expected<PackageMessage, PackageError> PackageMessage::read_words(InputStream& stream) {
  auto table = read_table(stream);
  if (!table) return std::unexpected(std::move(table.error()));

  // The table, then every segment, read in place into one word-aligned array. A stream that
  // knows its size holds the whole message, so the array is allocated once. One that does not
  // (a pipe) may announce far more than it ever sends: its array grows with the bytes that
  // actually arrive, doubling each time, so memory stays within twice what was received.
  const std::uint64_t table_words = table->table_words;
  const std::uint64_t total_words = table->total_words;
  std::uint64_t capacity =
      stream.remaining() ? total_words : std::min(total_words, table_words + kFirstGrowthWords);
  auto words = kj::heapArray<capnp::word>(capacity);
  std::memcpy(words.begin(), table->bytes.data(), table->bytes.size());
  std::uint64_t filled = table_words;
  while (filled < total_words) {
    if (filled == capacity) {
      capacity = std::min(total_words, 2 * capacity);
      auto grown = kj::heapArray<capnp::word>(capacity);
      std::memcpy(grown.begin(), words.begin(), filled * sizeof(capnp::word));
      words = std::move(grown);
    }
    auto* into = reinterpret_cast<std::byte*>(words.begin() + filled);
    if (auto ok = read_exactly(stream, std::span(into, (capacity - filled) * sizeof(capnp::word))); !ok) {
      return std::unexpected(ok.error());
    }
    filled = capacity;
  }
  return at_boundary([&] {
    const kj::ArrayPtr<const capnp::word> view = words.asPtr();
    return PackageMessage(std::move(words), nullptr, view);
  });
}

std::expected<PackageMessage, PackageError> PackageMessage::read_mapped(InputStream::Mapped mapped) {
  const std::span<const std::byte> rest = mapped.mapping->bytes().subspan(mapped.offset);
  // The table is read as from any stream, so that a mapped file is refused exactly as a read one.
  MappedBytesStream stream(rest);
  if (mapped.offset % sizeof(capnp::word) != 0) return read_words(stream);  // the message must be word-aligned
  auto table = read_table(stream);
  if (!table) return std::unexpected(std::move(table.error()));
  // The whole message lies in the mapping (the table's check against the bytes left saw to it);
  // it is read where it lies.
  const kj::ArrayPtr<const capnp::word> view(reinterpret_cast<const capnp::word*>(rest.data()),
                                              table->total_words);
  return at_boundary([&] { return PackageMessage(nullptr, std::move(mapped.mapping), view); });
}

PackageMessage::PackageMessage(kj::Array<capnp::word> words, std::shared_ptr<const FileMapping> mapping,
                               kj::ArrayPtr<const capnp::word> view)
    : words_(std::move(words)), mapping_(std::move(mapping)) {
  capnp::ReaderOptions options;
  // Reading may visit no more words than the message holds. A package is read in one pass, so
  // every honest package fits; one whose pointers send the reader over the same bytes again
  // and again, or whose lists of empty elements claim more elements than there are words (each
  // element counts as at least one word), is refused before its records are built. Records
  // are thus at most a small multiple of the package's own size.
  options.traversalLimitInWords = view.size();
  options.nestingLimit = 64;
  reader_ = std::make_unique<capnp::FlatArrayMessageReader>(view, options);
}

std::expected<schema::Application::Reader, PackageError> PackageMessage::root() const {
  return at_boundary([&] { return reader_->getRoot<schema::Application>(); });
}

std::expected<void, PackageError> check_target_and_header(schema::Application::Reader root) {
  return at_boundary([&] {
    if (text(root.getTarget()) != kTarget) {
      throw Failure{PackageError::invalid("unsupported package target")};
    }
    // A data section too short for the header reads its words as 0, which fails below.
    if (root.getFormatVersion() != kFormatVersion || root.getTileMemoryBase() != kTileMemoryBase ||
        root.getTileMemorySize() != kTileMemorySize) {
      throw Failure{PackageError::invalid("incompatible package header")};
    }
  });
}

std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<schema::TileImage>::Reader list, const std::shared_ptr<const FileMapping>& mapping) {
  return at_boundary([&] {
    return each<TileImage>(list, [&](schema::TileImage::Reader reader) { return tile(reader, mapping); });
  });
}

std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<schema::Binding>::Reader list) {
  return at_boundary([&] { return each<Binding>(list, binding); });
}

std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader exchange) {
  return at_boundary([&] { return host_exchange(exchange); });
}

std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader list) {
  return at_boundary([&] { return profile_tiles(list); });
}

std::expected<ProfileStep, PackageError> ProfileStep::read(schema::ProfileStep::Reader step) {
  return at_boundary([&] { return profile_step(step); });
}

std::expected<Application, PackageError> read_application_fields(
    schema::Application::Reader root, const std::shared_ptr<const FileMapping>& mapping) {
  return at_boundary([&] {
    Application application;
    application.compiler_version = text(root.getCompilerVersion());
    application.tiles = unwrap(read_tiles(root.getTiles(), mapping));
    application.inputs = unwrap(read_bindings(root.getInputs()));
    application.outputs = unwrap(read_bindings(root.getOutputs()));
    application.weights = unwrap(read_bindings(root.getWeights()));
    application.host_exchange = unwrap(read_host_exchange(root.getHostExchange()));
    application.entry_points = each<EntryPoint>(root.getEntryPoints(), [](schema::EntryPoint::Reader entry) {
      EntryPoint out;
      out.name = text(entry.getName());
      out.opaque0 = entry.getOpaque0();
      out.opaque1 = entry.getOpaque1();
      return out;
    });
    application.device_config_writes = each<DeviceConfigWrite>(
        root.getDeviceConfigWrites(), [](schema::DeviceConfigWrite::Reader write) {
          return DeviceConfigWrite{write.getOffset(), write.getValue()};
        });
    application.profile_tiles = unwrap(read_profile_tiles(root.getProfileTiles()));
    application.debug_symbols = each<DebugSymbol>(root.getDebugSymbols(), [](schema::DebugSymbol::Reader symbol) {
      DebugSymbol out;
      out.name = text(symbol.getName());
      out.opaque0 = symbol.getOpaque0();
      return out;
    });
    application.debug_regions = each<DebugRegion>(root.getDebugRegions(), [](schema::DebugRegion::Reader region) {
      DebugRegion out;
      out.name = text(region.getName());
      out.tile = region.getTile();
      out.address = region.getAddress();
      out.size = region.getSize();
      return out;
    });
    return application;
  });
}

}  // namespace zel::package
