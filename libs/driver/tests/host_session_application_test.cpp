// The host exchange session against the emulated application running a device program: the
// device follows the host's schedule, computes each call's operation, and faults on what it
// cannot follow.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "program_fixture.hpp"
#include "session_fixture.hpp"

namespace zel::driver::testing {
namespace {

// Perceptron shape shared by the device program for both run calls and by the host reference.
constexpr PerceptronShape kShape{64, 16, 8, 9};

// The inference workload: "initialize" keeps 1248 bytes of weights (three slices in two
// batches, streamed and collected), "run" is a prepared perceptron whose slices sit on page 2
// out of image order, and "run_streamed" the same perceptron on slices whose inputs and
// outputs share host bytes.
HostExchange model_exchange() {
  HostExchange exchange = basic_exchange();
  // Command 1 with 4 phases. Batch 0 is the first 500 bytes and batch 1 the other two slices,
  // moved in phases 0 and 2; the call has no outputs.
  HostCall initialize =
      make_call("initialize", 1, 4, {{2, 0, 0, 500}, {2, 500, 500, 500}, {2, 1000, 1000, 248}}, {});
  initialize.input_batch_ends = {1, 3};
  // Command 2 with 3 phases. It has four 16-byte inputs whose page offsets do not follow their
  // image offsets, and two 16-byte outputs holding image bytes 16 and 0, placed at page offsets
  // 6000 and 6100.
  HostCall run = make_call(
      "run", 2, 3, {{2, 4096, 32, 16}, {2, 4112, 0, 16}, {2, 5000, 48, 16}, {2, 4500, 16, 16}},
      {{2, 6000, 16, 16}, {2, 6100, 0, 16}});
  // Command 3 with 9 phases. The outputs cover page bytes [7000, 7032), the same bytes as the
  // first input, so the device's writes land on input bytes. With two batches each, inputs move in
  // phases 0 and 2 and outputs in phases 6 and 8.
  HostCall streamed = make_call("run_streamed", 3, 9, {{2, 7000, 0, 32}, {2, 7032, 32, 32}},
                                {{2, 7000, 16, 16}, {2, 7016, 0, 16}});
  streamed.input_batch_ends = {1, 2};
  streamed.output_batch_ends = {1, 2};
  exchange.calls = {initialize, run, streamed};
  return exchange;
}

// Tells program_for how the device handles each call: its transfer path and what it computes.
const std::vector<CallBehaviour> kModelBehaviour = {
    {"initialize", TransferMode::kStreamedCollected, Operation::kKeepParameters},
    {"run", TransferMode::kPrepared, Operation::kPerceptron, kShape},
    {"run_streamed", TransferMode::kStreamed, Operation::kPerceptron, kShape},
};

// Adds to the session fixture the steps that start an application with a built device program,
// plus a host-side reference for checking outputs.
class ApplicationTest : public SessionTest {
 protected:
  // Starts an application carrying the program of `behaviours` over `exchange`, then a session.
  void start_application(const HostExchange& exchange, const std::vector<CallBehaviour>& behaviours,
                         std::string_view settings = "clock=virtual") {
    // The settings string goes to the device; every test here runs on the virtual clock, and one
    // also adds corrupt-output.
    open_device(settings);
    emulator->start_application(images_with(program_bytes(program_for(exchange, behaviours))));
    // Stops here if the device did not take the program.
    ASSERT_TRUE(emulator->application_has_program());
    create_session(exchange);
    auto started = session->start();
    // The device's fault reason is printed next to the host error, since in the fault tests below
    // a device fault reaches the host only as a timeout.
    ASSERT_TRUE(started) << started.error().message() << " / "
                         << emulator->fault_reason().value_or("");
    // The trace restarts after the start, so signal counts cover only the calls that follow.
    emulator->clear_trace();
    emulator->enable_trace();
  }

  // The program call of `name`, for the host-side reference.
  emulator::ProgramCall reference_call(const HostExchange& exchange,
                                       const std::vector<CallBehaviour>& behaviours,
                                       std::string_view name) {
    // Matches by command word: the session resolves the name to its command, and the program call
    // with that word is the reference. A name with no such call fails the test and yields an empty
    // call.
    for (const auto& call : program_for(exchange, behaviours).calls) {
      if (call.command == session->resolve_call(name)->command) return call;
    }
    ADD_FAILURE() << name;
    return {};
  }

  // Returns the text "no fault" when the device has none, so expectations can compare strings.
  std::string fault() const { return emulator->fault_reason().value_or("no fault"); }
};

TEST_F(ApplicationTest, InferenceMatchesTheHostComputationOnBothPaths) {
  const HostExchange exchange = model_exchange();
  start_application(exchange, kModelBehaviour);
  // The session polls the device with no delay between attempts.
  session->set_poll_interval(std::chrono::nanoseconds::zero());
  std::mt19937 random(3);
  // One reference model serves the whole test, so the weights kept by applying initialize are the
  // ones the later perceptron applications use.
  emulator::DeviceModel reference;

  const Bytes weights = emulator::sample_perceptron_parameters(kShape, 17);
  // Initialize goes through the deferred streaming path and collect, matching its
  // streamed-collected mode. It has no outputs, so the collected bytes are empty.
  auto initialize = session->invoke_streaming_deferred("initialize", weights);
  ASSERT_TRUE(initialize) << initialize.error().message();
  auto kept = session->collect(*initialize);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(kept->empty());
  ASSERT_TRUE(emulator::apply_operation(reference_call(exchange, kModelBehaviour, "initialize"),
                                        weights, reference));

  // Kept in a vector and searched: the 40 outputs are few, and an ordered set of byte vectors
  // makes g++ 12 at -O3 report a false -Wstringop-overread inside the library's comparison.
  std::vector<Bytes> distinct;
  for (int inference = 0; inference < 20; ++inference) {
    for (const char* name : {"run", "run_streamed"}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(inference));
      // Each name draws its own random 64-byte input, which both run calls take as their 64 image
      // bytes.
      const Bytes input = random_bytes(random, 64);
      auto output = session->invoke(name, input);
      ASSERT_TRUE(output) << output.error().message() << " / " << fault();
      auto expected = emulator::apply_operation(reference_call(exchange, kModelBehaviour, name),
                                                input, reference);
      ASSERT_TRUE(expected) << expected.error();
      ASSERT_EQ(*output, *expected);
      if (std::ranges::find(distinct, *output) == distinct.end()) distinct.push_back(*output);
    }
  }
  EXPECT_GT(distinct.size(), 30u);  // the outputs depend on the inputs
  // None of the 40 calls may leave a device fault.
  EXPECT_FALSE(emulator->fault_reason());
}

TEST_F(ApplicationTest, TheDeviceFollowsEachSchedule) {
  // Tagging makes every output byte differ from the input byte under it, so an output batch
  // captured before the device wrote it comes back wrong.
  struct Case {
    const char* name;
    std::uint32_t phases;
    std::vector<std::uint32_t> input_ends, output_ends;
    TransferMode mode;
    bool deferred;  // invoke_streaming_deferred and collect, as for "initialize"
    // Handshakes expected per round. On the plain path an odd phase count adds a closing
    // handshake: 9 phases give 10 signals, 10 give 10, 5 give 6 and 4 give 4. The collected path
    // signals once per phase.
    std::size_t signals;
  };
  const Case cases[] = {
      {"nine phases, two batches each", 9, {1, 3}, {2, 3}, TransferMode::kStreamed, false, 10},
      {"ten phases", 10, {1, 3}, {2, 3}, TransferMode::kStreamed, false, 10},
      {"five phases", 5, {1, 3}, {2, 3}, TransferMode::kStreamed, false, 6},
      {"three phases, one batch each", 3, {3}, {3}, TransferMode::kStreamed, false, 4},
      {"four phases, one batch each", 4, {3}, {3}, TransferMode::kStreamed, false, 4},
      {"five phases, one batch each", 5, {3}, {3}, TransferMode::kStreamed, false, 6},
      {"collected, nine phases", 9, {1, 3}, {2, 3}, TransferMode::kStreamedCollected, true, 9},
      {"collected, one phase", 1, {3}, {3}, TransferMode::kStreamedCollected, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostExchange exchange = basic_exchange();
    // Command 4 with three 4-byte inputs and three 4-byte outputs on the same page bytes [0, 12),
    // each output over its input slice.
    HostCall call = make_call("tag", 4, c.phases, {{2, 0, 0, 4}, {2, 4, 4, 4}, {2, 8, 8, 4}},
                              {{2, 0, 0, 4}, {2, 4, 4, 4}, {2, 8, 8, 4}});
    call.input_batch_ends = c.input_ends;
    call.output_batch_ends = c.output_ends;
    exchange.calls = {call};
    const std::vector<CallBehaviour> behaviour = {{"tag", c.mode, Operation::kTagBytes}};
    // Each case starts a new device and session.
    start_application(exchange, behaviour);
    // Two rounds run on one session, the second with inputs built from 100 rather than 0, so bytes
    // left over from the first round cannot pass for the second round's output.
    for (int round = 0; round < 2; ++round) {
      // Cleared each round so the signal count covers one call.
      emulator->clear_trace();
      const Bytes input = counting(12, static_cast<std::uint8_t>(100 * round));
      // Starts as an error so that both branches below can assign it.
      std::expected<Bytes, DriverError> output = std::unexpected(DriverError::invalid(""));
      if (c.deferred) {
        auto deferred = session->invoke_streaming_deferred("tag", input);
        ASSERT_TRUE(deferred) << deferred.error().message() << " / " << fault();
        output = session->collect(*deferred);
      } else {
        output = session->invoke("tag", input);
      }
      ASSERT_TRUE(output) << output.error().message() << " / " << fault();
      // Each check builds a new reference model.
      emulator::DeviceModel model;
      EXPECT_EQ(*output,
                emulator::apply_operation(reference_call(exchange, behaviour, "tag"), input, model)
                    .value());
      EXPECT_EQ(signals(), c.signals);
    }
  }
}

TEST_F(ApplicationTest, PreparedCallsOfEveryPhaseCount) {
  // Phase counts 1 to 4 cover both odd and even counts on the prepared path.
  for (std::uint32_t phases : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(phases);
    HostExchange exchange = basic_exchange();
    // Tag's two inputs are swapped between page order and image order, and its 16-byte output sits
    // at page offset 100. Idle, command 5, has no phases and one 2-byte output.
    exchange.calls = {make_call("tag", 4, phases, {{2, 0, 8, 8}, {2, 8, 0, 8}}, {{2, 100, 0, 16}}),
                      make_call("idle", 5, 0, {}, {{2, 200, 0, 2}})};
    const std::vector<CallBehaviour> behaviour = {
        {"tag", TransferMode::kPrepared, Operation::kTagBytes},
        {"idle", TransferMode::kPrepared, Operation::kKeepParameters}};
    start_application(exchange, behaviour);
    // A call of zero phases never reaches the device; the next call still does.
    auto idle = session->invoke("idle", {});
    ASSERT_TRUE(idle);
    // 0xA5 is the fill the host itself writes under output slices, as the last test's page 2
    // shows, so these bytes come back without any device write.
    EXPECT_EQ(*idle, (Bytes{0xA5, 0xA5}));
    const Bytes input = counting(16, 30);
    auto output = session->invoke("tag", input);
    ASSERT_TRUE(output) << output.error().message() << " / " << fault();
    emulator::DeviceModel model;
    EXPECT_EQ(*output,
              emulator::apply_operation(reference_call(exchange, behaviour, "tag"), input, model)
                  .value());
  }
}

TEST_F(ApplicationTest, OutputBatchZeroMovesInPhaseTwoWithoutInputs) {
  HostExchange exchange = basic_exchange();
  // Command 6 with 3 phases, no inputs, and two 4-byte outputs at page offsets 0 and 16.
  exchange.calls = {make_call("count", 6, 3, {}, {{2, 0, 0, 4}, {2, 16, 4, 4}})};
  const std::vector<CallBehaviour> behaviour = {
      {"count", TransferMode::kStreamed, Operation::kKeepParameters}};
  start_application(exchange, behaviour);
  write_page(2, 0, Bytes(32, 0xEE));  // the device overwrites what lies under the slices
  auto output = session->invoke("count", {});
  ASSERT_TRUE(output) << output.error().message() << " / " << fault();
  EXPECT_EQ(*output, Bytes(8, 0));  // an empty parameter image has length 0
  // Three phases, an odd count, plus the closing handshake.
  EXPECT_EQ(signals(), 4u);
}

TEST_F(ApplicationTest, CorruptOutputChangesOneByteOfTheChosenCall) {
  const HostExchange exchange = model_exchange();
  // Run indices 0 to 3 are session calls 1 to 4. Corrupting call 2 therefore hits the second run,
  // and call 3 the first run_streamed: one prepared call and one streamed call.
  const std::vector<const char*> runs = {"run", "run", "run_streamed", "run_streamed"};
  // Calls count from 0 at the session start: "initialize" is call 0, the runs calls 1 to 4.
  for (std::uint64_t corrupted : {2u, 3u}) {
    SCOPED_TRACE(corrupted);
    // A new device and session for each corrupted index, so call numbering restarts at 0.
    start_application(exchange, kModelBehaviour,
                      "clock=virtual,corrupt-output=" + std::to_string(corrupted));
    // The same seed and weights are used for both indices.
    std::mt19937 random(5);
    emulator::DeviceModel reference;
    const Bytes weights = emulator::sample_perceptron_parameters(kShape, 17);
    auto initialize = session->invoke_streaming_deferred("initialize", weights);
    ASSERT_TRUE(initialize && session->collect(*initialize));
    ASSERT_TRUE(emulator::apply_operation(reference_call(exchange, kModelBehaviour, "initialize"),
                                          weights, reference));
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes input = random_bytes(random, 64);
      auto output = session->invoke(runs[i], input);
      ASSERT_TRUE(output) << output.error().message();
      Bytes expected = emulator::apply_operation(reference_call(exchange, kModelBehaviour, runs[i]),
                                                 input, reference)
                           .value();
      // Both runs' first output slice holds output image bytes from 16 on.
      if (i + 1 == corrupted) expected[16] = static_cast<std::uint8_t>(~expected[16]);
      EXPECT_EQ(*output, expected);
    }
  }
}

TEST_F(ApplicationTest, FaultsOnWhatItCannotFollow) {
  struct Case {
    const char* name;
    std::function<void(HostExchange&, emulator::DeviceProgram&)> change;
    std::string error;  // of starting the session, or else of invoking "tag"
    std::string fault;
  };
  // The wait that fails once the device stops answering. Some cases expect it alone, others inside
  // the host call's phase message.
  const std::string timeout = "device timeout: HSP register 0x3030: expected 0, observed 1";
  // Each case changes the host exchange, the device program, or both, so that they disagree in one
  // way. The host sees a timeout, while the device names the rule in its fault.
  const Case cases[] = {
      {"unknown command word", [](HostExchange& e, auto&) { e.calls[0].command = 99; },
       "device timeout: host call tag phase 0/2: " + timeout, "unknown command word 0x63"},
      {"page missing at the start",
       [](auto&, emulator::DeviceProgram& p) {
         // The program asks for a page 5 that the host never attaches.
         p.pages.push_back({5, 4096});
       },
       timeout, "session start: host page 5 is not attached"},
      {"page too short at the start",
       [](auto&, emulator::DeviceProgram& p) { p.pages[1].size = 16384; }, timeout,
       "session start: host page 2 is attached with 8192 bytes, the program needs 16384"},
      {"call of no handshakes signalled",
       [](auto&, emulator::DeviceProgram& p) { p.calls[0].phases = 0; },
       "device timeout: host call tag phase 0/2: " + timeout,
       "call 0x4 was signalled but takes no handshakes"},
      // Streamed with one phase: the second input batch never arrives before the closing
      // handshake, whose wait fails plainly.
      {"inputs never complete",
       [](HostExchange& e, emulator::DeviceProgram& p) {
         // One phase on both sides leaves input batch 1, due in phase 2, unmoved.
         e.calls[0].phases = p.calls[0].phases = 1;
         e.calls[0].outputs[0].page_offset = p.calls[0].outputs[0].page_offset = 0;
       },
       timeout, "call 0x4 ended before its input batch 1 arrived"},
      {"perceptron without parameters",
       [](HostExchange&, emulator::DeviceProgram& p) {
         p.calls[0].mode = TransferMode::kPrepared;  // the host's path for this call
         p.calls[0].operation = Operation::kPerceptron;
         p.calls[0].shape = {8, 1, 2, 0};
       },
       "device timeout: host call tag phase 0/2: " + timeout,
       "call 0x4 needs parameters, none kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostExchange exchange = basic_exchange();
    // Command 4 with 2 phases, two 4-byte inputs in batches {1, 2}, and one 8-byte output at page
    // offset 100.
    HostCall call = make_call("tag", 4, 2, {{2, 0, 0, 4}, {2, 4, 4, 4}}, {{2, 100, 0, 8}});
    call.input_batch_ends = {1, 2};
    exchange.calls = {call};
    emulator::DeviceProgram program =
        program_for(exchange, {{"tag", TransferMode::kStreamed, Operation::kTagBytes}});
    // The change comes after program_for, so the program is built from the unchanged exchange and
    // only the change makes the two differ.
    c.change(exchange, program);
    open_device();
    emulator->start_application(images_with(program_bytes(program)));
    create_session(exchange);
    auto started = session->start();
    // Stays empty when start and invoke both succeed, which no case here expects.
    std::string error;
    if (!started) {
      error = started.error().message();
    } else if (auto output = session->invoke("tag", Bytes(8, 1)); !output) {
      error = output.error().message();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(fault(), c.fault);
  }
}

// The device counts each call's signals against its program: a host that leaves a handshake
// out, or adds one, faults the device at the next signal, naming the rule.
TEST_F(ApplicationTest, AHandshakeLeftOutOrAddedFaultsTheDevice) {
  // The same wait as in the fault test, here reached through the host call's phase message.
  const std::string timeout = "HSP register 0x3030: expected 0, observed 1";
  struct Case {
    const char* name;
    std::uint32_t host_phases, device_phases;
    // What the host does with the session (its start included), up to the failing call.
    std::function<std::expected<Bytes, DriverError>(HostSession&, Device&)> host;
    std::string error;
    std::string fault;
  };
  // Two tag calls with different inputs; the second call's first signal is where a left-out
  // handshake shows.
  const auto invoke_twice = [](HostSession& session, Device&) -> std::expected<Bytes, DriverError> {
    if (auto started = session.start(); !started) return std::unexpected(started.error());
    if (auto first = session.invoke("tag", Bytes(8, 1)); !first) return first;
    return session.invoke("tag", Bytes(8, 2));
  };
  // With host 2 phases against device 3, the device wants 3 phases and a closing handshake, gets
  // 2, and meets the second call's command word at its signal 2 of 4. With host 3 against device
  // 2, the host's phase 2 signal is one the device no longer expects.
  const Case cases[] = {
      {"a phase left out of every call", 2, 3, invoke_twice,
       "device timeout: host call tag phase 0/2: device timeout: " + timeout,
       "call 0x4 signal 2 of 4: the command page holds a new command word 0x4; the host began another call "
       "before this one took all its signals (3 phases and a closing handshake)"},
      {"a phase too many in every call", 3, 2, invoke_twice,
       "device timeout: host call tag phase 2/3: device timeout: " + timeout,
       "a signal without a new command word after call 0x4 took all its 2 signals (2 phases); the host writes a "
       "call's command word before the call's first signal and gives each call exactly its signals"},
      {"the closing handshake left out", 3, 3,
       [](HostSession& session, Device&) -> std::expected<Bytes, DriverError> {
         if (auto started = session.start(); !started) return std::unexpected(started.error());
         // prepare, drive_handshake and collect run the call's three phases. The expected fault at
         // signal 3 of 4 shows that the closing handshake invoke adds is not among them.
         auto call = session.prepare("tag", Bytes(8, 1));
         if (!call) return std::unexpected(call.error());
         if (auto driven = session.drive_handshake(*call); !driven) return std::unexpected(driven.error());
         if (auto collected = session.collect(*call); !collected) return collected;
         return session.invoke("tag", Bytes(8, 2));
       },
       "device timeout: host call tag phase 0/3: device timeout: " + timeout,
       "call 0x4 signal 3 of 4: the command page holds a new command word 0x4; the host began another call "
       "before this one took all its signals (3 phases and a closing handshake)"},
      {"the session start without its signal", 2, 2,
       [](HostSession& session, Device& device) -> std::expected<Bytes, DriverError> {
         // Writes device registers by hand and then attaches instead of calling start. The device
         // then faults at the call's second signal, phase 1/2.
         device.store32(0x3044, 0x800);
         if (auto marked = device.set_mark(1); !marked) return std::unexpected(marked.error());
         if (auto ready = device.wait_mark(0x3030, 0, HostSession::kHandshakeTimeout); !ready)
           return std::unexpected(ready.error());
         if (auto attached = session.attach(); !attached) return std::unexpected(attached.error());
         return session.invoke("tag", Bytes(8, 1));
       },
       "device timeout: host call tag phase 1/2: device timeout: " + timeout,
       "a signal without a new command word after the session start signal; the host writes a call's command "
       "word before the call's first signal and gives each call exactly its signals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostExchange exchange = basic_exchange();
    exchange.calls = {make_call("tag", 4, c.host_phases, {{2, 0, 0, 8}}, {{2, 100, 0, 8}})};
    emulator::DeviceProgram program =
        program_for(exchange, {{"tag", TransferMode::kPrepared, Operation::kTagBytes}});
    // Only the device's phase count changes; the host keeps host_phases.
    program.calls[0].phases = c.device_phases;
    open_device();
    emulator->start_application(images_with(program_bytes(program)));
    create_session(exchange);
    const auto outcome = c.host(*session, *device);
    // A host call that succeeds shows up as the text "no error".
    EXPECT_EQ(outcome ? std::string("no error") : outcome.error().message(), c.error);
    EXPECT_EQ(fault(), c.fault);
  }
}

// The host's own copies may rewrite the command word when a slice of the call covers it; the
// device then checks only where the call begins, and the calls go on.
TEST_F(ApplicationTest, ACallWhoseSlicesCoverTheCommandWordKeepsItsSignals) {
  HostExchange exchange = basic_exchange();
  // The second input slice lies at page 1 offset 0, over the command word that the last test finds
  // at the start of page 1. The output takes 8 bytes of page 2 over the first input.
  HostCall call = make_call("tag", 4, 5, {{2, 0, 0, 4}, {1, 0, 4, 4}}, {{2, 0, 0, 8}});
  call.input_batch_ends = {1, 2};
  exchange.calls = {call};
  const std::vector<CallBehaviour> behaviour = {{"tag", TransferMode::kStreamed, Operation::kTagBytes}};
  start_application(exchange, behaviour);
  // Three rounds show the calls keep going after a copy has rewritten the command word.
  for (std::uint8_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Bytes input = counting(8, static_cast<std::uint8_t>(40 * round));
    auto output = session->invoke("tag", input);
    ASSERT_TRUE(output) << output.error().message() << " / " << fault();
    emulator::DeviceModel model;
    EXPECT_EQ(*output, emulator::apply_operation(reference_call(exchange, behaviour, "tag"), input, model).value());
  }
  EXPECT_FALSE(emulator->fault_reason());
}

TEST_F(ApplicationTest, InvalidProgramFaultsTheStart) {
  open_device();
  Bytes program = program_bytes(program_for(model_exchange(), kModelBehaviour));
  program[8] = 9;  // version
  emulator->start_application(images_with(program));
  // The bad program faults the device but does not stop the application.
  EXPECT_TRUE(emulator->application_running());
  EXPECT_EQ(fault(), "invalid device program: unsupported device program version 9");
}

TEST_F(ApplicationTest, WithoutAProgramTheDeviceOnlyAcknowledges) {
  open_device();
  // Images of plain filler bytes hold no program, so the device runs without one.
  emulator->start_application({{0, Bytes(992, 0x11)}, {1, Bytes(992, 0x22)}});
  EXPECT_TRUE(emulator->application_running());
  EXPECT_FALSE(emulator->application_has_program());
  create_session(basic_exchange());
  // With no program the device only acknowledges, so start and each run succeed, and run returns
  // the host's own 0xA5 fill.
  ASSERT_TRUE(session->start());
  const Bytes input = counting(16);
  for (int i = 0; i < 3; ++i) {
    auto output = session->invoke("run", input);
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(*output, Bytes(8, 0xA5));
  }
  // Host memory holds exactly what the host wrote: the command word, the input, the fill.
  Bytes expected(8192, 0);
  std::copy(input.begin(), input.end(), expected.begin());
  std::fill_n(expected.begin() + 4096, 8, 0xA5);
  // After three calls page 2 holds the 16 input bytes at 0 and the 8 fill bytes at 4096, and the
  // rest is zero.
  EXPECT_EQ(page_bytes(2, 0, 8192), expected);
  // Page 1 begins with the command word's bytes: 7, then zeros.
  EXPECT_EQ(page_bytes(1, 0, 8), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(emulator->fault_reason());
}

}  // namespace
}  // namespace zel::driver::testing
