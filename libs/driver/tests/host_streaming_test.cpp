// The streaming path against an emulated device that runs no device program: the device
// acknowledges every handshake and writes nothing, so what the host moved, and when, shows in
// host memory and in the pending output after a call stopped at a chosen phase.

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "zel/log/capture.hpp"

namespace zel::driver::testing {
namespace {

// Three 4-byte input slices in batches {0} and {1, 2}, three 4-byte output slices in batches
// {0, 1} and {2}, on the same bytes of page 2: nIn = 2, nOut = 2.
HostExchange streaming_exchange(std::uint32_t phases) {
  HostExchange exchange = basic_exchange();
  HostCall call = make_call("mix", 5, phases, {{2, 0, 0, 4}, {2, 4, 4, 4}, {2, 8, 8, 4}},
                            {{2, 0, 0, 4}, {2, 4, 4, 4}, {2, 8, 8, 4}});
  call.input_batch_ends = {1, 3};
  call.output_batch_ends = {2, 3};
  exchange.calls = {call};
  return exchange;
}

TEST_F(SessionTest, StreamingMovesOneBatchPerEvenPhase) {
  // The device answers the start signal and phases 0 .. stop - 1; the second wait of phase stop
  // fails. Nine phases: inputs in phases 0 and 2, nothing in 4, outputs in 6 and 8.
  struct Case {
    std::uint32_t stop;
    Bytes host;  // page 2 bytes [0, 12) afterwards
    std::size_t captured;
  };
  const Bytes input = counting(12);
  const Bytes first_batch = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {{0, first_batch, 0}, {1, first_batch, 0}, {2, input, 0},
                        {5, input, 0},       {6, input, 2},       {8, input, 3}};
  for (const Case& c : cases) {
    for (bool through_invoke : {false, true}) {
      SCOPED_TRACE(std::to_string(c.stop) + (through_invoke ? " invoke" : " deferred"));
      start_session(streaming_exchange(9),
                    "clock=virtual,stall=3030@" + std::to_string(c.stop + 1));
      std::string error;
      if (through_invoke) {
        auto output = session->invoke("mix", input);
        ASSERT_FALSE(output);
        error = output.error().message();
      } else {
        auto call = session->invoke_streaming_deferred("mix", input);
        ASSERT_FALSE(call);
        error = call.error().message();
      }
      EXPECT_EQ(error, "device timeout: host call mix phase " + std::to_string(c.stop) +
                           "/9: device timeout: HSP register 0x3030: expected 0, observed 1");
      EXPECT_EQ(page_bytes(2, 0, 12), c.host);
      ASSERT_TRUE(session->pending_output());
      EXPECT_EQ(session->pending_output()->captured, c.captured);
      Bytes expected_data(12);
      std::copy_n(input.begin(), c.captured * 4, expected_data.begin());
      EXPECT_EQ(session->pending_output()->data, expected_data);
    }
  }
}

TEST_F(SessionTest, StreamingInvokeEndsWithFinish) {
  start_session(streaming_exchange(9));
  log::ScopedCapture capture(log::Level::kInfo);
  const Bytes input = counting(12, 40);
  auto output = session->invoke("mix", input);
  ASSERT_TRUE(output) << output.error().message();
  // Not filled with 0xA5: what the device left in host memory comes back, here the input.
  EXPECT_EQ(*output, input);
  EXPECT_EQ(signals(), 10u);  // nine phases and the closing handshake
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"invoking host exchange call"}));
  EXPECT_FALSE(session->pending_output());
}

TEST_F(SessionTest, StreamingCallsOfOneBatchEach) {
  struct Case {
    std::uint32_t phases;
    std::size_t signals;
    std::size_t captured_by_phases;
  };
  // Four phases move the input only, and collect captures the output; a fifth phase captures
  // the output batch and makes finish add the closing handshake.
  const Case cases[] = {{4, 4, 0}, {5, 6, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phases);
    HostExchange exchange = basic_exchange();
    exchange.calls = {make_call("one", 2, c.phases, {{2, 0, 0, 8}}, {{2, 0, 0, 8}})};
    start_session(exchange);
    const Bytes input = counting(8, 9);
    auto call = session->invoke_streaming_deferred("one", input);
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_EQ(session->pending_output()->captured, c.captured_by_phases);
    auto output = session->finish(*call);
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(*output, input);
    EXPECT_EQ(signals(), c.signals);
  }
}

TEST_F(SessionTest, StreamingEdgeSchedules) {
  // Without input batches, output batch 0 moves in phase 2; a stop in phase 2 shows it captured.
  HostExchange exchange = basic_exchange();
  HostCall outputs_only = make_call("out", 2, 3, {}, {{2, 0, 0, 4}, {2, 0, 4, 4}});
  exchange.calls = {outputs_only};
  start_session(exchange, "clock=virtual,stall=3030@3");
  write_page(2, 0, counting(4, 20));
  auto call = session->invoke_streaming_deferred("out", {});
  ASSERT_FALSE(call);
  EXPECT_EQ(session->pending_output()->captured, 2u);
  EXPECT_EQ(session->pending_output()->data, (Bytes{20, 21, 22, 23, 20, 21, 22, 23}));

  // With zero phases nothing moves and there is no handshake: collect reads host memory as it
  // is.
  exchange.calls = {make_call("none", 2, 0, {{2, 0, 0, 4}}, {{2, 0, 0, 4}})};
  start_session(exchange);
  write_page(2, 0, counting(4, 60));
  auto none = session->invoke("none", Bytes(4, 1));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, counting(4, 60));
  EXPECT_EQ(signals(), 0u);
}

TEST_F(SessionTest, DeferredCallCollectedWithoutClosingHandshake) {
  start_session(streaming_exchange(9));
  auto call = session->invoke_streaming_deferred("mix", counting(12));
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->name, "mix");
  auto output = session->collect(*call);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(*output, counting(12));
  EXPECT_EQ(signals(), 9u);
  EXPECT_FALSE(session->pending_output());
}

TEST_F(SessionTest, StreamingRefusesPhasesWithoutABatch) {
  start_session(streaming_exchange(11));
  auto output = session->invoke("mix", counting(12));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().kind(), DriverError::Kind::kInvalid);
  EXPECT_EQ(output.error().message(),
            "invalid device data: host call mix has 11 phases, more than the 10 its batches allow");
  EXPECT_TRUE(emulator->trace().empty());
  EXPECT_FALSE(session->pending_output());

  // Ten phases is the most: the last even phase captures output batch 1.
  start_session(streaming_exchange(10));
  auto ten = session->invoke("mix", counting(12));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(signals(), 10u);
}

TEST_F(SessionTest, PendingOutputOfAFailedCallIsTakenByTheNextCollect) {
  start_session(streaming_exchange(9), "clock=virtual,stall=3030@7");
  const Bytes input = counting(12);
  auto failed = session->invoke_streaming_deferred("mix", input);
  ASSERT_FALSE(failed);
  ASSERT_EQ(session->pending_output()->captured, 2u);
  // The host bytes of the last slice change; only that slice is captured now.
  write_page(2, 8, Bytes{9, 9, 9, 9});
  auto call = session->resolve_call("mix");
  ASSERT_TRUE(call);
  auto output = session->collect(*call);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(*output, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9}));
  EXPECT_FALSE(session->pending_output());

  // A pending output of another image size cannot be the next call's: it is dropped, and the
  // call collects its own output.
  HostExchange exchange = streaming_exchange(9);
  exchange.calls[0].inputs[2].page = 6;  // input batch 1 fails in phase 2
  exchange.calls.push_back(make_call("wide", 3, 2, {{2, 100, 0, 4}}, {{2, 200, 0, 64}}));
  start_session(exchange);
  auto broken = session->invoke_streaming_deferred("mix", input);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "invalid device data: missing host page 6");
  ASSERT_TRUE(session->pending_output());
  auto wide = session->invoke("wide", Bytes(4));
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_EQ(*wide, Bytes(64, 0xA5));
  EXPECT_FALSE(session->pending_output());
}

}  // namespace
}  // namespace zel::driver::testing
