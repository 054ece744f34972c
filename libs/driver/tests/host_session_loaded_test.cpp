// A whole run on the emulated accelerator: the loader puts an application whose lowest tile
// carries a device program onto the tiles, and a session runs the weights' initialize call and
// many inferences on both paths.

#include <gtest/gtest.h>

#include <functional>

#include "loader_fixture.hpp"
#include "program_fixture.hpp"
#include "session_fixture.hpp"
#include "zel/driver/host_buffer.hpp"

namespace zel::driver::testing {
namespace {

constexpr PerceptronShape kShape{96, 24, 10, 9};

// Weights in two batches; "run" prepared with its input split over two pages; "run_streamed"
// on input and output slices that share page 2's bytes, in three input and two output batches.
package::HostExchange loaded_exchange() {
  package::HostExchange exchange;
  exchange.startup_mark = 0x4321;
  exchange.command_page = 3;
  exchange.command_offset = 12;
  exchange.pages = {{3, 64}, {1, 4096}, {2, 3000}};
  exchange.page_table = {3, 1, 2};
  const std::uint32_t weights =
      static_cast<std::uint32_t>(emulator::perceptron_parameter_size(kShape));
  HostCall initialize =
      make_call("initialize", 0x10, 3, {{1, 0, 0, 1000}, {1, 1000, 1000, weights - 1000}}, {});
  initialize.input_batch_ends = {1, 2};
  HostCall run = make_call("run", 0x11, 2, {{2, 0, 48, 48}, {1, 3000, 0, 48}}, {{2, 100, 0, 40}});
  HostCall streamed =
      make_call("run_streamed", 0x12, 7, {{2, 500, 0, 32}, {2, 532, 32, 32}, {2, 564, 64, 32}},
                {{2, 500, 20, 20}, {2, 520, 0, 20}});
  streamed.input_batch_ends = {1, 2, 3};
  streamed.output_batch_ends = {1, 2};
  exchange.calls = {initialize, run, streamed};
  return exchange;
}

const std::vector<CallBehaviour> kBehaviours = {
    {"initialize", TransferMode::kStreamedCollected, Operation::kKeepParameters},
    {"run", TransferMode::kPrepared, Operation::kPerceptron, kShape},
    {"run_streamed", TransferMode::kStreamed, Operation::kPerceptron, kShape},
};

// 64 tiles whose lowest carries the program of the loaded exchange.
package::Application loaded_application() {
  package::Application application = application_of(64);
  application.host_exchange = loaded_exchange();
  const Bytes program_image = program_bytes(program_for(application.host_exchange, kBehaviours));
  application.tiles[0].segments = {package::Segment{
      kSecondaryLoaderAddress, static_cast<std::uint32_t>(program_image.size()), 0, program_image}};
  return application;
}

TEST_F(LoaderTest, SessionOnALoadedApplicationComputesTheModel) {
  open();
  const package::Application application = loaded_application();
  const emulator::DeviceProgram program = program_for(application.host_exchange, kBehaviours);
  ASSERT_TRUE(application.validate());

  auto loaded = loader->load(application, application.host_exchange.startup_mark);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(emulator->application_has_program());

  auto created = HostSession::create(*device, application.host_exchange);
  ASSERT_TRUE(created) << created.error().message();
  HostSession session = std::move(*created);
  auto started = session.start();
  ASSERT_TRUE(started) << started.error().message() << " / "
                       << emulator->fault_reason().value_or("");

  emulator::DeviceModel reference;
  const Bytes weights = emulator::sample_perceptron_parameters(kShape, 99);
  auto initialize = session.invoke_streaming_deferred("initialize", weights);
  ASSERT_TRUE(initialize) << initialize.error().message();
  ASSERT_TRUE(session.collect(*initialize));
  ASSERT_TRUE(emulator::apply_operation(program.calls[0], weights, reference));
  session.set_poll_interval(std::chrono::nanoseconds::zero());

  std::mt19937 random(8);
  for (int inference = 0; inference < 50; ++inference) {
    for (std::size_t call = 1; call <= 2; ++call) {
      const std::string& name = application.host_exchange.calls[call].name;
      SCOPED_TRACE(name + " " + std::to_string(inference));
      const Bytes input = random_bytes(random, kShape.inputs);
      auto output = session.invoke(name, input);
      ASSERT_TRUE(output) << output.error().message() << " / "
                          << emulator->fault_reason().value_or("");
      ASSERT_EQ(*output, emulator::apply_operation(program.calls[call], input, reference).value());
    }
  }
  EXPECT_FALSE(emulator->fault_reason());
}

// The running application checks the host's side of the exchange by itself: each row makes one
// mistake by hand after a correct load (with a device latency, so that nothing is answered at
// once), and the device faults naming the rule.
TEST_F(LoaderTest, ALoadedApplicationCatchesAHostBreakingTheExchange) {
  struct Case {
    const char* name;
    std::function<void(Device&, HostBuffer&)> mistake;
    std::string reason;
  };
  const auto start_mark = [](Device& device) {
    device.store32(0x3044, 0x800);
    device.store32(0x302C, 1);
    ASSERT_TRUE(device.wait_mark(0x302C, 0, std::chrono::seconds(1)));
  };
  const Case cases[] = {
      {"session start without 0x800", [](Device& device, HostBuffer&) { device.store32(0x302C, 1); },
       "session start: mark 1 without the store of 0x800 to host buffer control 0x3044 before it"},
      {"session start mark 2",
       [](Device& device, HostBuffer&) {
         device.store32(0x3044, 0x800);
         device.store32(0x302C, 2);
       },
       "session start: mark 2; a session starts with mark 1"},
      {"bank B not restored",
       [](Device& device, HostBuffer&) {
         device.store32(0x1C004, 0x07FFFFFA);
         device.store32(0x3044, 0x800);
         device.store32(0x302C, 1);
       },
       "session start: exchange register 0x1c004 reads 0x7fffffa, not restored to 0x20820a after the load"},
      {"exchange control not restored",
       [](Device& device, HostBuffer&) {
         device.store32(0x2000, 0);
         device.store32(0x3044, 0x800);
         device.store32(0x302C, 1);
       },
       "session start: exchange register 0x2000 reads 0x0, not restored to 0x402 after the load"},
      {"a second mark before the answer",
       [](Device& device, HostBuffer&) {
         device.store32(0x3044, 0x800);
         device.store32(0x302C, 1);
         device.store32(0x3044, 0x800);
         device.store32(0x302C, 1);
       },
       "mark 1 stored while the device still holds mark 1; the host stores a mark only after the device "
       "answered the previous one"},
      {"pages attached before detaching all",
       [&](Device& device, HostBuffer& pages) {
         start_mark(device);
         device.store32(0x3044, 0x800);
         ASSERT_TRUE(device.attach_buffer(3, pages.data(), pages.size()));
       },
       "session start: a host page attached before \"detach all host buffers\" (0xed12)"},
      {"signal 2",
       [&](Device& device, HostBuffer&) {
         start_mark(device);
         device.store32(0x3030, 2);
       },
       "handshake signal 2; the host signals 0x3030 with 1"},
      {"a second signal before the answer",
       [&](Device& device, HostBuffer&) {
         start_mark(device);
         device.store32(0x3030, 1);
         device.store32(0x3030, 1);
       },
       "handshake signal 1 stored while the device still holds signal 1; the host signals only after the device "
       "answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open("clock=virtual,latency-us=20");
    const package::Application application = loaded_application();
    ASSERT_TRUE(loader->load(application, application.host_exchange.startup_mark));
    ASSERT_FALSE(emulator->fault_reason());
    HostBuffer pages = *HostBuffer::allocate(4096);
    c.mistake(*device, pages);
    EXPECT_EQ(emulator->fault_reason(), c.reason);
    // Leave nothing behind for the release audit: the pages detached, bank B given back.
    (void)device->ioctl(0xED12, 0);
    device->store32(0x1C004, 0x20820A);
  }

  // The loader's final mark is the one the program waits for.
  open("clock=virtual");
  const package::Application application = loaded_application();
  const auto loaded = loader->load(application, application.host_exchange.startup_mark + 1);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(emulator->fault_reason(), "application initial sync: final mark 17186, but the application waits for 17185");
}

}  // namespace
}  // namespace zel::driver::testing
