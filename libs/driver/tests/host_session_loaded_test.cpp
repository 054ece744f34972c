// A whole run on the emulated accelerator: the loader puts an application whose lowest tile
// carries a device program onto the tiles, and a session runs the weights' initialize call and
// many inferences on both paths.

#include <gtest/gtest.h>

#include "loader_fixture.hpp"
#include "program_fixture.hpp"
#include "session_fixture.hpp"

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

TEST_F(LoaderTest, SessionOnALoadedApplicationComputesTheModel) {
  open();
  package::Application application = application_of(64);
  application.host_exchange = loaded_exchange();
  const std::vector<CallBehaviour> behaviours = {
      {"initialize", TransferMode::kStreamedCollected, Operation::kKeepParameters},
      {"run", TransferMode::kPrepared, Operation::kPerceptron, kShape},
      {"run_streamed", TransferMode::kStreamed, Operation::kPerceptron, kShape},
  };
  const emulator::DeviceProgram program = program_for(application.host_exchange, behaviours);
  const Bytes program_image = program_bytes(program);
  application.tiles[0].segments = {package::Segment{
      kSecondaryLoaderAddress, static_cast<std::uint32_t>(program_image.size()), 0, program_image}};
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

}  // namespace
}  // namespace zel::driver::testing
