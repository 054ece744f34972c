/*
 * Tests Application::read on packages written by the tools' PackageWriter, mostly built from the
 * sample application. The tests cover round trips and the error kind and message for malformed
 * packages. They also cover refusal of packages whose pointers claim more data than the file
 * holds, and buffering for streams of unknown size. Further tests cover closing the stream, file
 * read errors, and that tile data of a file stay in its mapping. read_bytes reads each input both
 * from memory and from a file and checks that the two reads agree.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>

#include "zel/log/capture.hpp"
#include "zel/package/application.hpp"
#include "zel/package/schema_reading.hpp"
#include "zel/tools/package_writer.hpp"
#include "zel/tools/sample_application.hpp"

namespace zel::package {
namespace {

using tools::PackageHeader;
using tools::PackageWriter;
using tools::pointer_field;
using tools::sample_application;

// The static counter gives each call its own file name in the test's temporary directory; callers
// remove the file.
std::filesystem::path temporary_file(std::span<const std::byte> bytes) {
  static int count = 0;
  const auto path = std::filesystem::path(::testing::TempDir()) / ("package_" + std::to_string(count++) + ".pkg");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

// EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a value.
// `offset` positions the descriptor where the package starts inside the file.
std::expected<Application, PackageError> read_file(const std::filesystem::path& path, off_t offset = 0) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::lseek(fd, offset, SEEK_SET), offset);
  return Application::read(std::make_unique<FileInputStream>(fd));
}

// Reads `bytes` twice: from memory, and from a file, where the package is read in the file's
// mapping. Both must come to the same records or to the same error. The caller's log capture
// sees the events of the read from memory.
std::expected<Application, PackageError> read_bytes(std::vector<std::byte> bytes) {
  const auto path = temporary_file(bytes);
  auto from_file = [&] {
    // The file read logs into its own capture, so the caller's capture sees only the memory read.
    log::ScopedCapture aside;
    return read_file(path);
  }();
  // The name is removed right after the file read; on POSIX a mapped file stays readable after it
  // is unlinked, so the comparison below still sees its data.
  std::filesystem::remove(path);
  auto from_memory = Application::read(std::make_unique<BytesInputStream>(std::move(bytes)));
  EXPECT_EQ(from_file.has_value(), from_memory.has_value());
  if (from_file && from_memory) {
    EXPECT_TRUE(*from_file == *from_memory);
  }
  if (!from_file && !from_memory) {
    // Matching kinds are not enough on failure: the debug forms must match too.
    EXPECT_EQ(from_file.error().kind(), from_memory.error().kind());
    EXPECT_EQ(from_file.error().debug(), from_memory.error().debug());
  }
  return from_memory;
}

// Root pointer indices of the package schema.
constexpr unsigned kCompilerVersion = 0, kTargetPointer = 1, kTiles = 2, kInputs = 3,
                   kHostExchange = 6, kDeviceConfigWrites = 8;

// Writes `value` little-endian at `offset`. In Cap'n Proto framing, word 0 holds the segment count
// minus one, word 4 the first segment's size in words, and offset 8 starts the root pointer of a
// single-segment message.
void put_word(std::vector<std::byte>& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}

TEST(PackageReading, ReadsEveryRecordBack) {
  log::ScopedCapture capture;
  const Application sample = sample_application();
  // The round trip must reproduce every record of the sample exactly.
  auto read = read_bytes(PackageWriter(sample).bytes());
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  EXPECT_EQ(*read, sample);

  // A successful read logs exactly two events, start and end.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"reading application package", "application package read"}));
  const auto& done = capture.events()[1];
  EXPECT_EQ(done.target, "zel_package");
  EXPECT_EQ(done.level, log::Level::kInfo);
  // The end event carries the tile count and compiler version of the sample.
  EXPECT_EQ(done.field("tiles"), log::FieldValue(std::uint64_t{2}));
  EXPECT_EQ(done.field("compiler"), log::FieldValue(std::string("1.4.2")));
}

TEST(PackageReading, NewApplicationIsEmpty) {
  const Application empty;
  // A default Application already carries a compiler version, while all of its lists are empty.
  EXPECT_EQ(empty.compiler_version, "0.1.0");
  EXPECT_TRUE(empty.tiles.empty());
  EXPECT_TRUE(empty.profile_tiles.empty());
  EXPECT_EQ(empty.host_exchange, HostExchange{});
}

TEST(PackageReading, HostExchangeCopyOutlivesTheApplication) {
  HostExchange copy;
  {
    auto read = read_bytes(PackageWriter(sample_application()).bytes());
    ASSERT_TRUE(read.has_value());
    // The copy is taken while the read application exists and checked after it has been destroyed.
    copy = read->host_exchange;
  }
  EXPECT_EQ(copy, sample_application().host_exchange);
}

struct MalformedCase {
  const char* what;
  std::function<std::vector<std::byte>()> package;
  PackageError::Kind kind;
  std::string message;  // the full display text; for reader faults only its prefix is checked
};

// Applies `edit` to the writer's message for the sample (with `header`) and returns the serialised
// bytes.
std::vector<std::byte> edited(std::function<void(PackageWriter&)> edit,
                              const PackageHeader& header = {}) {
  PackageWriter writer(sample_application(), header);
  edit(writer);
  return writer.bytes();
}

std::vector<std::byte> with_header(PackageHeader header) {
  return edited([](PackageWriter&) {}, header);
}

// Reader faults are matched by this prefix only.
const std::string kReaderFault = "Cap'n Proto error: ";

TEST(PackageReading, RefusesMalformedPackages) {
  using Kind = PackageError::Kind;
  // Some cases fix the order of checks. An empty target with a bad format version reports the
  // target, and a bad binding name is found before a bad profile kind.
  const MalformedCase cases[] = {
      {"root with one pointer has no target",
       [] { return edited([](PackageWriter& w) { tools::reshape_struct(w.root_pointer(), 2, 1); }); },
       Kind::kInvalid, "invalid package: unsupported package target"},
      {"another target", [] { return with_header({.target = "zel22"}); }, Kind::kInvalid,
       "invalid package: unsupported package target"},
      {"target with a trailing byte", [] { return with_header({.target = "zel21 "}); },
       Kind::kInvalid, "invalid package: unsupported package target"},
      {"target checked before the header",
       [] { return with_header({.target = "", .format_version = 4}); }, Kind::kInvalid,
       "invalid package: unsupported package target"},
      {"header in a one-word data section",
       [] { return edited([](PackageWriter& w) { tools::reshape_struct(w.root_pointer(), 1, 12); }); },
       Kind::kInvalid, "invalid package: incompatible package header"},
      {"format version 4", [] { return with_header({.format_version = 4}); }, Kind::kInvalid,
       "invalid package: incompatible package header"},
      {"tile memory base", [] { return with_header({.tile_memory_base = 0x4C010}); },
       Kind::kInvalid, "invalid package: incompatible package header"},
      {"tile memory size", [] { return with_header({.tile_memory_size = 0x9C001}); },
       Kind::kInvalid, "invalid package: incompatible package header"},
      {"target not UTF-8",
       [] {
         return edited([](PackageWriter& w) {
           tools::set_raw_text(pointer_field(w.root(), kTargetPointer), "zel\xFF");
         });
       },
       Kind::kUtf8, "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3"},
      {"compiler version not UTF-8",
       [] {
         return edited([](PackageWriter& w) {
           tools::set_raw_text(pointer_field(w.root(), kCompilerVersion), "1.\xC3");
         });
       },
       Kind::kUtf8, "invalid UTF-8 text: incomplete utf-8 byte sequence from index 2"},
      {"compiler version without its NUL",
       [] {
         return edited([](PackageWriter& w) {
           tools::set_unterminated_text(pointer_field(w.root(), kCompilerVersion), "1.4");
         });
       },
       Kind::kCapnp, kReaderFault},
      {"tiles pointer holds a structure",
       [] {
         return edited([](PackageWriter& w) { pointer_field(w.root(), kTiles).initAsAnyStruct(1, 0); });
       },
       Kind::kCapnp, kReaderFault},
      {"bad binding name is found before a bad profile kind",
       [] {
         return edited([](PackageWriter& w) {
           tools::set_raw_text(pointer_field(w.root().getWeights()[0], 0), "\x80");
           w.root().getProfileTiles()[0].getSteps()[0].setKind(
               static_cast<schema::ProfileStepKind>(9));
         });
       },
       Kind::kUtf8, "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0"},
      {"profile step kind 4",
       [] {
         return edited([](PackageWriter& w) {
           w.root().getProfileTiles()[0].getSteps()[0].setKind(static_cast<schema::ProfileStepKind>(4));
         });
       },
       Kind::kSchemaEnum,
       "unknown schema enum value: Enum value or union discriminant 4 was not present in the schema."},
      {"exchange activity kind 3",
       [] {
         return edited([](PackageWriter& w) {
           w.root().getProfileTiles()[0].getSteps()[0].getExchangeActivities()[0].setKind(
               static_cast<schema::ExchangeActivityKind>(3));
         });
       },
       Kind::kSchemaEnum,
       "unknown schema enum value: Enum value or union discriminant 3 was not present in the schema."},
      {"profile text not UTF-8",
       [] {
         return edited([](PackageWriter& w) {
           tools::set_raw_text(pointer_field(w.root().getProfileTiles()[0].getSteps()[0], 1), "\xED\xA0\x80");
         });
       },
       Kind::kUtf8, "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0"},
      {"empty file", [] { return std::vector<std::byte>{}; }, Kind::kCapnp,
       "Cap'n Proto error: Premature EOF"},
      {"file cut inside a segment",
       [] {
         auto bytes = PackageWriter(sample_application()).bytes();
         // Dropping the last word leaves the segment shorter than the table says.
         bytes.resize(bytes.size() - 8);
         return bytes;
       },
       Kind::kCapnp, "Cap'n Proto error: Premature EOF"},
      {"segment larger than the file",
       [] {
         auto bytes = PackageWriter(sample_application()).bytes();
         // The first segment claims the largest word count, far beyond the file.
         put_word(bytes, 4, 0xFFFFFFFF);
         return bytes;
       },
       Kind::kCapnp, "Cap'n Proto error: Premature EOF"},
      {"too many segments",
       [] {
         auto bytes = PackageWriter(sample_application()).bytes();
         // Word 0 holds the count minus one, so this claims 65536 segments.
         put_word(bytes, 0, 0xFFFF);
         return bytes;
       },
       Kind::kCapnp, "Cap'n Proto error: Message has too many segments."},
      {"root pointer out of bounds",
       [] {
         auto bytes = PackageWriter(sample_application()).bytes();
         put_word(bytes, 8, 0x40000000);  // struct pointer, offset 2^28 words
         return bytes;
       },
       Kind::kCapnp, kReaderFault},
      {"packed encoding", [] { return PackageWriter(sample_application()).packed_bytes(); },
       Kind::kCapnp, kReaderFault},
  };
  // Reader faults must carry a detail after the prefix; all other messages must match exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_bytes(c.package());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), c.kind) << read.error().debug();
    if (c.message == kReaderFault) {
      EXPECT_TRUE(read.error().message().starts_with(kReaderFault)) << read.error().message();
      EXPECT_GT(read.error().message().size(), kReaderFault.size());
    } else {
      EXPECT_EQ(read.error().message(), c.message);
    }
  }
}

TEST(PackageReading, ReaderTextsKeepEveryByte) {
  // The reader's text on an unterminated text quotes the offending byte, here a NUL: the text
  // after it must still reach the user, and the NUL must not.
  auto read = read_bytes(edited([](PackageWriter& w) {
    tools::set_unterminated_text(pointer_field(w.root(), kCompilerVersion), "1.4");
  }));
  ASSERT_FALSE(read.has_value());
  const std::string message = read.error().message();
  EXPECT_NE(message.find("Message contains text that is not NUL-terminated."), std::string::npos) << message;
  EXPECT_EQ(message.find('\0'), std::string::npos);
  // The reader's own description keeps the NUL; only the displayed message drops it.
  EXPECT_NE(read.error().as_capnp()->description.find('\0'), std::string::npos) << message;  // kept, not cut
}

// The traversal limit's text, which refuses a package that would read more than it holds.
const std::string kTraversalLimit = "Exceeded message traversal limit";

// Points pointer `index` of `structure` at the bytes of `blob`, which must lie in the same
// segment: two pointers then share one byte list, as a hostile writer may arrange.
void alias_data(capnp::AnyStruct::Builder structure, unsigned index, capnp::Data::Builder blob) {
  std::byte* pointer = reinterpret_cast<std::byte*>(structure.getDataSection().end()) + 8 * index;  // the pointer section follows the data section
  // A list pointer counts its offset in words from the end of the pointer itself, so the distance
  // is taken from pointer + 8.
  const auto words = (reinterpret_cast<std::intptr_t>(blob.begin()) -
                      reinterpret_cast<std::intptr_t>(pointer + 8)) / 8;
  // Bits 0–1 give the pointer kind and the signed word offset starts at bit 2.
  const std::uint32_t low = static_cast<std::uint32_t>(words) << 2 | 1;  // a list pointer
  // Bits 0–2 of the second half give the element size and the element count starts at bit 3.
  const std::uint32_t high = static_cast<std::uint32_t>(blob.size()) << 3 | 2;  // of bytes
  std::memcpy(pointer, &low, 4);
  std::memcpy(pointer + 4, &high, 4);
}

// Packages of a few hundred bytes whose lists claim millions of elements: read as they claim,
// each would build records many times its size.
TEST(PackageReading, RefusesPackagesThatClaimMoreThanTheyHold) {
  // 4 Mi elements per claimed list.
  constexpr unsigned kClaimed = 1u << 22;
  struct Case {
    const char* what;
    std::function<void(PackageWriter&)> edit;
  };
  // Each case makes one list claim kClaimed elements of zero-sized structures or void. Each is
  // expected to be refused by the traversal limit.
  const Case cases[] = {
      {"tiles of zero-sized structures",
       [](PackageWriter& w) { pointer_field(w.root(), kTiles).initAsListOfAnyStruct(0, 0, kClaimed); }},
      {"tiles as a void list",
       [](PackageWriter& w) { pointer_field(w.root(), kTiles).initAsAnyList(capnp::ElementSize::VOID, kClaimed); }},
      {"segments of zero-sized structures",
       [](PackageWriter& w) {
         pointer_field(w.root().getTiles()[0], 0).initAsListOfAnyStruct(0, 0, kClaimed);
       }},
      {"bindings of zero-sized structures",
       [](PackageWriter& w) { pointer_field(w.root(), kInputs).initAsListOfAnyStruct(0, 0, kClaimed); }},
      {"bindings as a void list",
       [](PackageWriter& w) { pointer_field(w.root(), kInputs).initAsAnyList(capnp::ElementSize::VOID, kClaimed); }},
      {"region slices as a void list",
       [](PackageWriter& w) {
         pointer_field(w.root().getInputs()[0], 3).initAsAnyList(capnp::ElementSize::VOID, kClaimed);
       }},
      {"configuration writes of zero-sized structures",
       [](PackageWriter& w) {
         pointer_field(w.root(), kDeviceConfigWrites).initAsListOfAnyStruct(0, 0, kClaimed);
       }},
      {"configuration writes as a void list",
       [](PackageWriter& w) {
         pointer_field(w.root(), kDeviceConfigWrites).initAsAnyList(capnp::ElementSize::VOID, kClaimed);
       }},
      {"host calls as a void list",
       [](PackageWriter& w) {
         pointer_field(w.root().getHostExchange(), 2).initAsAnyList(capnp::ElementSize::VOID, kClaimed);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = edited(c.edit);
    // The package stays under 128 KiB, so the refusal comes from the claim and not from the file's
    // size.
    ASSERT_LT(bytes.size(), 128u * 1024);
    auto read = read_bytes(bytes);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), PackageError::Kind::kCapnp) << read.error().debug();
    EXPECT_NE(read.error().message().find(kTraversalLimit), std::string::npos) << read.error().message();
  }
}

// A package of 100 KiB whose 512 tiles all point at one blob of 64 KiB: read as it claims, it
// would copy 32 MiB into its records.
TEST(PackageReading, RefusesDataReachedThroughManyPointers) {
  // The first segment is sized so the whole message fits in one segment, which alias_data needs.
  capnp::MallocMessageBuilder message(1u << 20);  // one segment: a pointer reaches the blob directly
  message.setRoot(PackageWriter(sample_application()).root().asReader());
  auto tiles = message.getRoot<schema::Application>().initTiles(512);
  // Only tile 0 owns data; the other 511 segments are pointed at these 64 KiB.
  auto blob = tiles[0].initSegments(1)[0].initData(64 * 1024);
  for (unsigned i = 0; i < tiles.size(); ++i) {
    tiles[i].setPhysicalTile(i);
    auto segment = i == 0 ? tiles[0].getSegments()[0] : tiles[i].initSegments(1)[0];
    segment.setAddress(0x4C010);
    segment.setMemorySize(64 * 1024);
    // Every segment after the first gets its data pointer aimed at tile 0's blob.
    if (i != 0) alias_data(capnp::toAny(segment), 0, blob);
  }
  // The aliasing is only valid if the message really is one segment.
  ASSERT_EQ(message.getSegmentsForOutput().size(), 1u);
  const auto words = capnp::messageToFlatArray(message);
  const auto raw = words.asBytes();
  std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(raw.begin()),
                               reinterpret_cast<const std::byte*>(raw.end()));
  ASSERT_LT(bytes.size(), 128u * 1024);
  auto read = read_bytes(bytes);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), PackageError::Kind::kCapnp) << read.error().debug();
  EXPECT_NE(read.error().message().find(kTraversalLimit), std::string::npos) << read.error().message();
}

// A stream that does not know its size (a pipe), recording the largest read it was asked for:
// the reader's buffer for what has not yet arrived.
class PipeStream final : public InputStream {
 public:
  // `largest_request` is the caller's variable, so it still holds the result after the stream is
  // gone.
  PipeStream(std::vector<std::byte> bytes, std::size_t& largest_request)
      : inner_(std::move(bytes)), largest_request_(largest_request) {}
  std::expected<std::size_t, std::string> read(std::span<std::byte> buffer) override {
    largest_request_ = std::max(largest_request_, buffer.size());
    // Each read delivers at most 64 KiB, as a pipe might, whatever the buffer size.
    return inner_.read(buffer.first(std::min<std::size_t>(buffer.size(), 65536)));
  }

 private:
  BytesInputStream inner_;
  std::size_t& largest_request_;
};

TEST(PackageReading, StreamsOfUnknownSizeGrowTheirBufferWithTheBytesThatArrive) {
  // A segment table that claims 2^32 - 1 words (32 GiB), followed by 8 MiB and the end.
  std::vector<std::byte> claim(8 + (8u << 20));
  // One segment (count minus one is zero), claiming 2^32 - 1 words.
  put_word(claim, 0, 0);
  put_word(claim, 4, 0xFFFFFFFF);
  std::size_t largest_request = 0;
  // Read straight through PipeStream rather than read_bytes, since a file would reveal its size.
  auto read = Application::read(std::make_unique<PipeStream>(std::move(claim), largest_request));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "Cap'n Proto error: Premature EOF");
  // Only 8 MiB ever arrive, so a buffer that grows with the data asks for at most 16 MiB, not the
  // 32 GiB claimed.
  EXPECT_LE(largest_request, 16u << 20);
}

TEST(PackageReading, ReadsWholePackagesFromStreamsOfUnknownSize) {
  Application large = sample_application();
  large.weights[0].opaque_words.assign(3u << 20, 0x5A5A5A5A);  // 12 MiB: the buffer grows 4 times
  std::size_t largest_request = 0;
  auto read = Application::read(std::make_unique<PipeStream>(PackageWriter(large).bytes(), largest_request));
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  // All 12 MiB arrive over many reads and must read back in full.
  EXPECT_EQ(*read, large);
}

TEST(PackageReading, EmptyFileFailsAfterTheFirstEvent) {
  log::ScopedCapture capture;
  auto read = read_bytes({});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), PackageError::Kind::kCapnp);
  // The read stops before its second event, which is logged only on success.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"reading application package"});
}

// Absent pointers and short sections read as the schema's defaults.
TEST(PackageReading, AbsentFieldsReadAsDefaults) {
  Application without_calls = sample_application();
  // Calls are removed first so that the cleared exchange below still passes validation.
  without_calls.host_exchange.calls.clear();
  PackageWriter writer(without_calls);
  // With the exchange pointer cleared, the whole host exchange must read as its default.
  pointer_field(writer.root(), kHostExchange).clear();
  pointer_field(writer.root().getTiles()[0].getSegments()[0], 0).clear();  // segment data
  auto read = read_bytes(writer.bytes());
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  EXPECT_EQ(read->host_exchange, HostExchange{});
  EXPECT_TRUE(read->tiles[0].segments[0].data.empty());
  // The data pointer was cleared but the data section was not, so the memory size still reads as
  // written.
  EXPECT_EQ(read->tiles[0].segments[0].memory_size, 0x100u);
}

// Reads the host exchange of a written package without the rest of the package.
HostExchange host_exchange_of(PackageWriter& writer) {
  // Reads through PackageMessage and read_host_exchange only, skipping Application::read and its
  // validation, so edited calls need not be valid.
  auto bytes = writer.bytes();
  BytesInputStream stream(std::move(bytes));
  auto message = PackageMessage::read(stream);
  EXPECT_TRUE(message.has_value());
  auto root = message->root();
  auto exchange = read_host_exchange(root->getHostExchange());
  EXPECT_TRUE(exchange.has_value());
  return *exchange;
}

TEST(PackageReading, InvocationsDefaultToOne) {
  PackageWriter short_call(sample_application());
  auto calls = pointer_field(short_call.root().getHostExchange(), 2);
  // With one data word, the field at byte 8 of the data section, which holds invocations, is gone
  // and reads as its default.
  tools::reshape_struct_list(calls, 1, 5);  // command and phases only
  HostCall call = host_exchange_of(short_call).calls[0];
  EXPECT_EQ(call.command, 7u);
  EXPECT_EQ(call.phases, 2u);
  EXPECT_EQ(call.invocations, 1u);

  PackageWriter no_words(sample_application());
  // With no data words, command and phases read as 0, while the name pointer survives.
  tools::reshape_struct_list(pointer_field(no_words.root().getHostExchange(), 2), 0, 5);
  call = host_exchange_of(no_words).calls[0];
  EXPECT_EQ(call.name, "run");
  EXPECT_EQ(call.command, 0u);
  EXPECT_EQ(call.phases, 0u);
  EXPECT_EQ(call.invocations, 1u);

  // The word is stored XOR 1, so a stored 1 is zero invocations.
  PackageWriter stored_one(sample_application());
  auto data = capnp::toAny(stored_one.root().getHostExchange().getCalls()[0]).getDataSection();
  const std::uint32_t one = 1;
  // Writes directly into the invocations word at byte 8 of the call's data section.
  std::memcpy(data.begin() + 8, &one, sizeof one);
  EXPECT_EQ(host_exchange_of(stored_one).calls[0].invocations, 0u);
}

TEST(PackageReading, ClosesTheStreamOnEveryPath) {
  struct TrackedStream final : InputStream {
    TrackedStream(std::vector<std::byte> bytes, bool& closed) : inner(std::move(bytes)), closed(closed) {}
    ~TrackedStream() override { closed = true; }
    std::expected<std::size_t, std::string> read(std::span<std::byte> buffer) override {
      return inner.read(buffer);
    }
    BytesInputStream inner;
    bool& closed;
  };
  // Runs one valid package and one invalid 5-byte input; the destructor records closing, so the
  // reader must destroy the stream on both paths.
  for (bool valid : {true, false}) {
    bool closed = false;
    auto bytes = valid ? PackageWriter(sample_application()).bytes() : std::vector<std::byte>(5);
    auto read = Application::read(std::make_unique<TrackedStream>(std::move(bytes), closed));
    EXPECT_EQ(read.has_value(), valid);
    EXPECT_TRUE(closed);
  }
}

TEST(PackageReading, ReadErrorsOfTheFileAreReaderErrors) {
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY);  // reading a directory fails with EISDIR
  ASSERT_GE(fd, 0);
  auto read = Application::read(std::make_unique<FileInputStream>(fd));
  ASSERT_FALSE(read.has_value());
  // The file's read error reaches the user as a Cap'n Proto error carrying the system's text.
  EXPECT_EQ(read.error().message(), std::string("Cap'n Proto error: ") + std::strerror(EISDIR));
}

// No traversal limit: a package above 8 Mi words (64 MiB) reads, from a file.
TEST(PackageReading, ReadsPackagesLargerThanTheDefaultTraversalLimit) {
  Application large = sample_application();
  // 17 Mi words of four bytes each.
  large.weights[0].opaque_words.assign(17u << 20, 0x5A5A5A5A);  // 68 MiB of carried words
  const auto path = std::filesystem::path(::testing::TempDir()) / "large.pkg";
  ASSERT_TRUE(PackageWriter(large).write_file(path).has_value());
  // The file must exceed 64 MiB for the test to cover the limit.
  ASSERT_GT(std::filesystem::file_size(path), 64u << 20);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto read = Application::read(std::make_unique<FileInputStream>(fd));
  std::filesystem::remove(path);
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  EXPECT_EQ(read->weights[0].opaque_words.size(), 17u << 20);
  // The last word checks that the whole list was read.
  EXPECT_EQ(read->weights[0].opaque_words.back(), 0x5A5A5A5Au);
}

// The resident bytes of the mapping of `path` in this process, from /proc/self/smaps.
std::size_t resident_bytes_of_mapping(const std::filesystem::path& path) {
  // Scans every mapping of the process for those whose header line ends with the path, and sums
  // their Rss fields.
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  std::size_t resident = 0;
  while (std::getline(smaps, line)) {
    // Mapping headers begin with an address range, so a '-' comes before the first space; field
    // lines lack that, and Rss lines are ruled out explicitly.
    if (line.find('-') < line.find(' ') && line.find(' ') != std::string::npos && !line.starts_with("Rss")) {
      inside = line.ends_with(path.string());
    } else if (inside && line.starts_with("Rss:")) {
      // Rss is given in kB.
      resident += std::stoul(line.substr(4)) * 1024;
    }
  }
  return resident;
}

// Tile data of a package file stay in the file's mapping: out of memory once the package is read,
// in memory only while they are read, and the same bytes after they were let go. The message lies in the mapping wherever it starts in
// the file; one that is not word-aligned there is read into memory instead.
TEST(PackageReading, TileDataOfAFileStayInTheFileAndReadTheSameAfterRelease) {
  Application large = sample_application();
  // 0x90000 bytes counting up from 7, wrapping every 256.
  std::vector<std::uint8_t> code(0x90000);
  std::iota(code.begin(), code.end(), std::uint8_t{7});
  large.tiles[0].segments[0].memory_size = static_cast<std::uint32_t>(code.size());
  large.tiles[0].segments[0].data = code;
  const auto package = PackageWriter(large).bytes();
  // At offsets 0 and 8 the message is word-aligned and read in the mapping; at offset 4 it is
  // copied into memory.
  for (const std::size_t offset : {0, 8, 4}) {
    SCOPED_TRACE(offset);
    // Filler bytes before the package, which read_file skips with the offset.
    std::vector<std::byte> bytes(offset, std::byte{0x55});
    bytes.insert(bytes.end(), package.begin(), package.end());
    const auto path = temporary_file(bytes);
    auto read = read_file(path, static_cast<off_t>(offset));
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    if (offset % 8 == 0) {
      // Reading the package must not page in the tile data: under 64 KiB may stay resident.
      EXPECT_LT(resident_bytes_of_mapping(path), std::size_t{64} << 10) << "after reading";
    }
    // Comparing with the source touches every byte of the tile data, so it becomes resident.
    EXPECT_EQ(*read, large);
    const SegmentBytes& data = read->tiles[0].segments[0].data;
    if (offset % 8 == 0) {
      EXPECT_GE(resident_bytes_of_mapping(path), code.size()) << "read just now";
      // Release must drop those pages from the mapping again.
      data.release_memory();
      EXPECT_LT(resident_bytes_of_mapping(path), std::size_t{64} << 10);
    } else {
      // The unaligned read leaves no mapping of the file at all.
      EXPECT_EQ(resident_bytes_of_mapping(path), 0u) << "not mapped";
    }
    // After release the data must still read the same, from the file again.
    EXPECT_TRUE(std::ranges::equal(data, code));
    std::filesystem::remove(path);
  }
}

// The writer replaces a package file rather than rewriting it, so an application read from the
// old file (its tile data in that file's mapping) reads the same after the file was written again.
TEST(PackageReading, ApplicationReadFromAFileOutlivesTheFileBeingWrittenAgain) {
  const Application first = sample_application();
  Application second = sample_application();
  // Different tile data, so a read served from the new file would not equal `first`.
  second.tiles[0].segments[0].data = std::vector<std::uint8_t>(0x80, 0x33);
  const auto path = std::filesystem::path(::testing::TempDir()) / "rewritten.pkg";
  ASSERT_TRUE(PackageWriter(first).write_file(path).has_value());
  auto read = read_file(path);
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  // The file is written again while `read` still holds data in the old file's mapping.
  ASSERT_TRUE(PackageWriter(second).write_file(path).has_value());
  // The earlier read still holds the first package's bytes.
  EXPECT_EQ(*read, first);
  auto again = read_file(path);
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  // A fresh read sees the second package.
  EXPECT_EQ(*again, second);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zel::package
