// The host exchange session against the emulated accelerator: creation, attachment, start and
// the prepared path, with their failures. The device here runs no device program, so it
// acknowledges every handshake and never writes host memory.

#include "zel/driver/host_session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "session_fixture.hpp"
#include "zel/log/capture.hpp"

namespace zel::driver::testing {
namespace {

using Trace = std::vector<std::string>;

// One phase of a call as the emulator traces it: a read of 0x3030 to find the device idle, the
// store of signal 1, then the two reads made while the host waits for the device to clear it.
const Trace kPhase = {"load 0x3030", "store 0x3030 0x1", "load 0x3030", "load 0x3030"};
// The closing handshake: the same signal and wait without the leading read. In
// HandshakesFollowThePhasesAndOutputs it follows the phases only when the call has outputs and an
// odd phase count.
const Trace kClosing = {"store 0x3030 0x1", "load 0x3030", "load 0x3030"};

// Concatenates `times` copies of part and then tail; for example, repeat(kPhase, 2) is eight
// entries, and times 0 leaves only the tail.
Trace repeat(const Trace& part, int times, const Trace& tail = {}) {
  Trace trace;
  for (int i = 0; i < times; ++i) trace.insert(trace.end(), part.begin(), part.end());
  trace.insert(trace.end(), tail.begin(), tail.end());
  return trace;
}

// Each page starts at a multiple of the system page size, in the exchange's order rather than by
// page number. Page 7 (100 bytes) is at 0, page 3 at 4096, and page 9 at 12288, because 4096 +
// 5000 = 9096 rounds up to 12288. The total is 12288 + 4096 = 16384.
TEST_F(SessionTest, LaysPagesOutInOneZeroedBuffer) {
  // The expected offsets assume 4096-byte system pages, so the test stops at once on any other
  // size.
  ASSERT_EQ(::sysconf(_SC_PAGESIZE), 4096);
  open_device();
  HostExchange exchange;
  exchange.pages = {{7, 100}, {3, 5000}, {9, 4096}};
  create_session(exchange);
  EXPECT_EQ(session->page_ranges(),
            (HostPageMap{{7, {0, 100}}, {3, {4096, 5000}}, {9, {12288, 4096}}}));
  ASSERT_EQ(session->host_buffer().size(), 16384u);
  EXPECT_TRUE(
      std::ranges::all_of(session->host_buffer(), [](std::byte b) { return b == std::byte{0}; }));
  // A new session polls every 100 µs until set_poll_interval changes it.
  EXPECT_EQ(session->poll_interval(), std::chrono::microseconds(100));
  EXPECT_FALSE(session->pending_output());

  // An exchange without pages still gets a one-byte buffer, so the host buffer is never empty.
  create_session(HostExchange{});
  EXPECT_EQ(session->host_buffer().size(), 1u);
}

TEST_F(SessionTest, StartsWithTwoHandshakesAroundTheAttachment) {
  open_device();
  create_session(basic_exchange());
  EXPECT_FALSE(session->attached());
  log::ScopedCapture capture(log::Level::kInfo);
  emulator->enable_trace();
  // Start stores 0x800 to 0x3044 and mark 1 to 0x302c, then waits on both registers. Next it
  // detaches every host buffer and attaches each page, storing 0x800 before each attach request;
  // the request carries the page number and size. A signal on 0x3030 ends the start.
  ASSERT_TRUE(session->start());
  EXPECT_EQ(emulator->trace(),
            (Trace{"store 0x3044 0x800", "store 0x302c 0x1", "load 0x302c", "load 0x3030",
                   "ioctl 0xed12 0", "store 0x3044 0x800", "ioctl 0xc008ed0b 1 0x1000",
                   "store 0x3044 0x800", "ioctl 0xc008ed0b 2 0x2000", "store 0x3030 0x1",
                   "load 0x3030", "load 0x3030"}));
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"starting host exchange session",
                                                          "attaching host exchange pages",
                                                          "host exchange session started"}));
  // The first event carries the exchange's startup mark, and the second carries the count of pages
  // attached.
  EXPECT_EQ(capture.events()[0].field("startup_mark"), log::FieldValue(std::uint64_t{0x1234}));
  EXPECT_EQ(capture.events()[1].field("pages"), log::FieldValue(std::uint64_t{2}));
  EXPECT_TRUE(session->attached());
  EXPECT_EQ(emulator->attached_buffers().size(), 2u);

  // Destroying the session detaches its pages, newest first.
  emulator->clear_trace();
  // Destroying the session detaches its pages in reverse attach order, so nothing stays attached
  // on the emulator.
  session.reset();
  EXPECT_EQ(emulator->trace(), (Trace{"ioctl 0xc008ed0c 2", "ioctl 0xc008ed0c 1"}));
  EXPECT_TRUE(emulator->attached_buffers().empty());
}

// A second attach first detaches the session's own pages, newest first, and then repeats the full
// detach-all-and-attach sequence that start uses.
TEST_F(SessionTest, AttachingAgainDetachesThePagesFirst) {
  start_session(basic_exchange());
  ASSERT_TRUE(session->attach());
  EXPECT_EQ(emulator->trace(), (Trace{"ioctl 0xc008ed0c 2", "ioctl 0xc008ed0c 1", "ioctl 0xed12 0",
                                      "store 0x3044 0x800", "ioctl 0xc008ed0b 1 0x1000",
                                      "store 0x3044 0x800", "ioctl 0xc008ed0b 2 0x2000"}));

  // With no pages, attach issues only the detach-all request, yet the session still counts as
  // attached.
  HostExchange no_pages;
  open_device();
  create_session(no_pages);
  emulator->enable_trace();
  ASSERT_TRUE(session->attach());
  EXPECT_EQ(emulator->trace(), (Trace{"ioctl 0xed12 0"}));
  EXPECT_TRUE(session->attached());
}

TEST_F(SessionTest, FailedAttachmentLeavesNothingAttached) {
  struct Case {
    const char* name;
    std::string settings;
    std::vector<package::HostPage> pages;
    std::vector<std::uint32_t> page_table;
    std::string error;
    Trace trace;
  };
  // The third page has size 0. The page table, not this list, chooses which pages are attached and
  // in what order.
  const std::vector<package::HostPage> pages = {{1, 4096}, {2, 8192}, {3, 0}};
  const Case cases[] = {
      {"third page empty",
       "clock=virtual",
       pages,
       {1, 2, 3},
       "invalid device data: empty host buffer",
       {"ioctl 0xed12 0", "store 0x3044 0x800", "ioctl 0xc008ed0b 1 0x1000", "store 0x3044 0x800",
        "ioctl 0xc008ed0b 2 0x2000", "store 0x3044 0x800", "ioctl 0xc008ed0c 2",
        "ioctl 0xc008ed0c 1"}},
      {"third page missing",
       "clock=virtual",
       pages,
       {1, 2, 4},
       "invalid device data: missing host page 4",
       {"ioctl 0xed12 0", "store 0x3044 0x800", "ioctl 0xc008ed0b 1 0x1000", "store 0x3044 0x800",
        "ioctl 0xc008ed0b 2 0x2000", "ioctl 0xc008ed0c 2", "ioctl 0xc008ed0c 1"}},
      {"attach request fails",
       "clock=virtual,fail-ioctl=c008ed0b:12",
       pages,
       {1, 2},
       "attach host buffer: Cannot allocate memory (os error 12)",
       {"ioctl 0xed12 0", "store 0x3044 0x800", "ioctl 0xc008ed0b 1 0x1000"}},
      {"detach all fails",
       "clock=virtual,fail-ioctl=ed12:5",
       pages,
       {1, 2},
       "detach all host buffers: Input/output error (os error 5)",
       {"ioctl 0xed12 0"}},
  };
  // The cases show when each check runs. The 0x800 store comes before the empty-size check but
  // after the missing-page lookup. Any pages already attached are detached newest first before the
  // error returns. A failed attach or detach-all request leaves nothing to undo.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_device(c.settings);
    HostExchange exchange;
    exchange.pages = c.pages;
    exchange.page_table = c.page_table;
    create_session(exchange);
    emulator->enable_trace();
    auto attached = session->attach();
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().message(), c.error);
    EXPECT_EQ(emulator->trace(), c.trace);
    EXPECT_FALSE(session->attached());
    EXPECT_TRUE(emulator->attached_buffers().empty());
  }

  // Through start, the error comes back unchanged and the second handshake is not made.
  open_device();
  HostExchange exchange = basic_exchange();
  // Page 5 is not in the exchange, so attach fails on the second table entry.
  exchange.page_table = {1, 5};
  create_session(exchange);
  auto started = session->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "invalid device data: missing host page 5");
  // 0x3030 still reads 0, which shows start returned before the second handshake.
  EXPECT_EQ(emulator->peek(0x3030), 0u);
}

TEST_F(SessionTest, StartTimesOutWhenTheDeviceDoesNotAnswer) {
  // stall=3030@0 makes the emulator answer no signals, so start's handshake on 0x3030 never
  // clears.
  open_device("clock=virtual,stall=3030@0");
  create_session(basic_exchange());
  auto started = session->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "device timeout: HSP register 0x3030: expected 0, observed 1");
  // Attachment happens before the signal and is not undone when the signal times out.
  EXPECT_TRUE(session->attached());  // the pages went on before the signal
}

TEST_F(SessionTest, RefusesCallsUntilAttached) {
  open_device();
  create_session(basic_exchange());
  emulator->enable_trace();
  // Both a known and an unknown name give the not-attached error, so attachment is checked before
  // name lookup.
  for (const char* name : {"run", "nothing"}) {
    auto output = session->invoke(name, Bytes(16));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), "invalid device data: host session not attached");
    auto deferred = session->invoke_streaming_deferred(name, Bytes(16));
    ASSERT_FALSE(deferred);
    EXPECT_EQ(deferred.error().message(), "invalid device data: host session not attached");
  }
  // No register or ioctl was touched by any refused call.
  EXPECT_TRUE(emulator->trace().empty());
}

TEST_F(SessionTest, RunsAPreparedCall) {
  start_session(basic_exchange());
  log::ScopedCapture capture(log::Level::kInfo);
  const Bytes input = counting(16);
  auto output = session->invoke("run", input);
  ASSERT_TRUE(output) << output.error().message();
  // The device wrote nothing, so every output byte is the fill.
  EXPECT_EQ(*output, Bytes(8, 0xA5));
  EXPECT_EQ(page_bytes(2, 0, 16), input);
  // The command 7 is written as a little-endian 32-bit word at the command position, which is page
  // 1 offset 0 here.
  EXPECT_EQ(page_bytes(1, 0, 4), (Bytes{7, 0, 0, 0}));
  // Two phases and no closing handshake, because the phase count is even.
  EXPECT_EQ(emulator->trace(), repeat(kPhase, 2));
  ASSERT_EQ(capture.messages(), (std::vector<std::string>{"invoking host exchange call",
                                                          "host exchange call completed"}));
  const auto& invoking = capture.events()[0];
  EXPECT_EQ(invoking.field("call"), log::FieldValue(std::string("run")));
  EXPECT_EQ(invoking.field("command"), log::FieldValue(std::uint64_t{7}));
  EXPECT_EQ(invoking.field("phases"), log::FieldValue(std::uint64_t{2}));
  EXPECT_EQ(capture.events()[1].field("output_bytes"), log::FieldValue(std::uint64_t{8}));
  EXPECT_FALSE(session->pending_output());
}

TEST_F(SessionTest, HandshakesFollowThePhasesAndOutputs) {
  struct Case {
    const char* name;
    std::uint32_t phases;
    std::vector<HostSlice> outputs;
    Trace trace;
    Bytes output;
  };
  // In the zero-phase case the image is 6 bytes (offset 2 + size 4). Bytes 0 and 1 stay zero
  // because no slice covers them, and bytes 2 to 5 come from host memory filled with 0xA5.
  const Case cases[] = {
      // The output image has a gap of two bytes that no slice covers.
      {"zero phases", 0, {{2, 4096, 2, 4}}, {}, {0, 0, 0xA5, 0xA5, 0xA5, 0xA5}},
      {"no outputs, odd phases", 3, {}, repeat(kPhase, 3), {}},
      {"outputs, odd phases", 3, {{2, 4096, 0, 2}}, repeat(kPhase, 3, kClosing), {0xA5, 0xA5}},
      {"outputs, even phases", 2, {{2, 4096, 0, 2}}, repeat(kPhase, 2), {0xA5, 0xA5}},
      {"one phase", 1, {{2, 4096, 0, 1}}, repeat(kPhase, 1, kClosing), {0xA5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostExchange exchange = basic_exchange();
    exchange.calls = {make_call("run", 3, c.phases, {{2, 0, 0, 4}}, c.outputs)};
    start_session(exchange);
    auto output = session->invoke("run", Bytes(4, 1));
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(*output, c.output);
    EXPECT_EQ(emulator->trace(), c.trace);
  }
}

TEST_F(SessionTest, RefusesBadCallsBeforeTouchingHostMemory) {
  HostExchange exchange = basic_exchange();
  exchange.calls.push_back(make_call("ping", 9, 1, {}, {}));
  start_session(exchange);
  struct Case {
    const char* name;
    std::size_t input_size;
    std::string error;
  };
  // Name lookup is case-sensitive. The input must match the call's image size exactly, so both 15
  // and 17 bytes fail against 16. A call without input slices expects 0 bytes.
  const Case cases[] = {
      {"nothing", 16, "invalid device data: unknown host call nothing"},
      {"Run", 16, "invalid device data: unknown host call Run"},
      {"run", 15, "invalid device data: run expects 16 bytes"},
      {"run", 17, "invalid device data: run expects 16 bytes"},
      {"ping", 1, "invalid device data: ping expects 0 bytes"},
  };
  for (const Case& c : cases) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streaming ? " streaming" : " prepared"));
      const Bytes input(c.input_size, 0x11);
      std::optional<DriverError> error;
      if (streaming) {
        if (auto call = session->invoke_streaming_deferred(c.name, input); !call)
          error = call.error();
      } else if (auto output = session->invoke(c.name, input); !output) {
        error = output.error();
      }
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message(), c.error);
    }
  }
  // No call reached the device, wrote host memory or left a pending output, so validation finishes
  // before any side effect.
  EXPECT_TRUE(emulator->trace().empty());
  EXPECT_TRUE(
      std::ranges::all_of(session->host_buffer(), [](std::byte b) { return b == std::byte{0}; }));
  EXPECT_FALSE(session->pending_output());

  // With empty input, ping is accepted: one phase and no outputs means one handshake and an empty
  // result.
  auto ping = session->invoke("ping", {});
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_TRUE(ping->empty());
}

TEST_F(SessionTest, SliceAndCommandFaultsKeepTheBytesWrittenBeforeThem) {
  struct Case {
    const char* name;
    std::vector<HostSlice> inputs, outputs;
    std::uint32_t command_page;
    std::uint64_t command_offset;
    std::string error;
    // Ten bytes: eight at page 2 offset 0, then two at 4096.
    Bytes page2;  // the first 8 bytes of page 2, and the 2 at 4096, afterwards
  };
  // The steps run in this order: inputs are written slice by slice, outputs are filled with 0xA5,
  // the command word is written, and only then is the device signalled. Each case fails at one
  // step, and the bytes from the earlier steps stay. 8190 + 4 passes the 8192 bytes of page 2, and
  // 4093 + 4 passes the 4096 bytes of page 1.
  const Case cases[] = {
      {"second input past its page",
       {{2, 0, 0, 4}, {2, 8190, 4, 4}},
       {{2, 4096, 0, 2}},
       1,
       0,
       "invalid device data: host slice exceeds page 2",
       {1, 2, 3, 4, 0, 0, 0, 0, 0, 0}},
      {"output on a missing page",
       {{2, 0, 0, 8}},
       {{2, 4096, 0, 2}, {6, 0, 2, 1}},
       1,
       0,
       "invalid device data: missing host page 6",
       {1, 2, 3, 4, 5, 6, 7, 8, 0xA5, 0xA5}},
      {"command page missing",
       {{2, 0, 0, 8}},
       {{2, 4096, 0, 2}},
       3,
       0,
       "invalid device data: missing command page",
       {1, 2, 3, 4, 5, 6, 7, 8, 0xA5, 0xA5}},
      {"command word past its page",
       {{2, 0, 0, 8}},
       {{2, 4096, 0, 2}},
       1,
       4093,
       "invalid device data: command word exceeds page 1",
       {1, 2, 3, 4, 5, 6, 7, 8, 0xA5, 0xA5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostExchange exchange = basic_exchange();
    exchange.command_page = c.command_page;
    exchange.command_offset = c.command_offset;
    exchange.calls = {make_call("run", 3, 2, c.inputs, c.outputs)};
    start_session(exchange);
    auto output = session->invoke("run", counting(8));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), c.error);
    Bytes page2 = page_bytes(2, 0, 8);
    const Bytes tail = page_bytes(2, 4096, 2);
    page2.insert(page2.end(), tail.begin(), tail.end());
    EXPECT_EQ(page2, c.page2);
    EXPECT_TRUE(emulator->trace().empty());  // the device was never signalled
  }
}

TEST_F(SessionTest, AnOutputImageNoMemoryHoldsIsAnError) {
  HostExchange exchange = basic_exchange();
  // Valid for the package (no offset overflows), yet an image of 2^63 bytes.
  exchange.calls = {make_call("huge", 3, 0, {}, {{2, 0, std::uint64_t{1} << 63, 0}})};
  start_session(exchange);
  auto output = session->invoke("huge", {});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(),
            "invalid device data: host output image of 9223372036854775808 bytes cannot be allocated");
}

TEST_F(SessionTest, TimeoutsNameThePhaseOfTheSecondWait) {
  HostExchange exchange = basic_exchange();
  exchange.calls[0].phases = 3;
  // The device answers the start signal and phase 0, then no more.
  start_session(exchange, "clock=virtual,stall=3030@2");
  auto output = session->invoke("run", Bytes(16));
  ASSERT_FALSE(output);
  // A timeout in a phase keeps kind kTimeout, and its message is prefixed with the call name and
  // phase/total.
  EXPECT_EQ(output.error().kind(), DriverError::Kind::kTimeout);
  EXPECT_EQ(
      output.error().message(),
      "device timeout: host call run phase 1/3: device timeout: HSP register 0x3030: expected 0, "
      "observed 1");

  // A device that is not ready when the call begins fails the first wait: the plain timeout.
  start_session(basic_exchange());
  // 0x3030 already reads 1, so the wait before the first signal fails. That timeout returns
  // without a phase prefix, and nothing is signalled.
  emulator->poke(0x3030, 1);
  output = session->invoke("run", Bytes(16));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(),
            "device timeout: HSP register 0x3030: expected 0, observed 1");
  EXPECT_EQ(signals(), 0u);
}

TEST_F(SessionTest, ClosingHandshakeFailureIsReturnedUnchanged) {
  HostExchange exchange = basic_exchange();
  // One phase with outputs adds the closing handshake. Phase 0 is answered and the closing signal
  // is not, so its timeout is not prefixed with a phase.
  exchange.calls[0].phases = 1;
  start_session(exchange, "clock=virtual,stall=3030@2");
  auto output = session->invoke("run", Bytes(16));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(),
            "device timeout: HSP register 0x3030: expected 0, observed 1");
  // signals() counts the phase and the closing signal, not the start signal.
  EXPECT_EQ(signals(), 2u);
}

TEST_F(SessionTest, PollsAtTheSessionInterval) {
  // With a 250 µs device latency on the virtual clock, the host must poll several times.
  // enable_trace(true) also records each sleep.
  start_session(basic_exchange(), "clock=virtual,latency-us=250");
  emulator->enable_trace(true);
  session->set_poll_interval(std::chrono::microseconds(40));
  ASSERT_TRUE(session->invoke("run", Bytes(16)));
  EXPECT_GE(std::ranges::count(emulator->trace(), std::string("sleep 40000ns")), 2);
  EXPECT_EQ(std::ranges::count(emulator->trace(), std::string("sleep 100000ns")), 0);

  // A zero interval polls without sleeping.
  emulator->clear_trace();
  session->set_poll_interval(std::chrono::nanoseconds::zero());
  ASSERT_TRUE(session->invoke("run", Bytes(16)));
  EXPECT_EQ(std::ranges::count_if(emulator->trace(),
                                  [](const std::string& e) { return e.starts_with("sleep"); }),
            0);
}

// A second call named run with command 99 is ignored. Lookup takes the first entry in exchange
// order, so the command word stays 7.
TEST_F(SessionTest, FirstCallOfANameWins) {
  HostExchange exchange = basic_exchange();
  exchange.calls.push_back(make_call("run", 99, 2, {{2, 0, 0, 4}}, {}));
  start_session(exchange);
  ASSERT_TRUE(session->invoke("run", Bytes(16)));
  EXPECT_EQ(page_bytes(1, 0, 4), (Bytes{7, 0, 0, 0}));
  auto resolved = session->resolve_call("run");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, exchange.calls[0]);
}

TEST_F(SessionTest, PublicStepsComposeToInvoke) {
  start_session(basic_exchange());
  // prepare writes the input, the 0xA5 output fill and the command word, and signals nothing.
  auto call = session->prepare("run", counting(16));
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(page_bytes(2, 4096, 8), Bytes(8, 0xA5));
  // The device writes its output before the last phase is answered; write it on its behalf.
  write_page(2, 4096, counting(8, 50));
  // drive runs the handshakes and reads the output region back, so prepare followed by drive gives
  // the same trace and result as invoke.
  auto output = session->drive(*call);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(*output, counting(8, 50));
  EXPECT_EQ(emulator->trace(), repeat(kPhase, 2));
}

}  // namespace
}  // namespace zel::driver::testing
