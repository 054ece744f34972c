#pragma once

// Workloads that run to their end on the emulated accelerator: one batch of tiles whose lowest
// tile carries the device program, a configuration image, the tile bootloader, and data files
// that the device program turns into the reference output.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "workload.hpp"
#include "zel/package/application.hpp"

namespace zel::bench::testing {

struct ModelOptions {
  // With "initialize": a perceptron whose weights that call hands over (three handshakes), run
  // prepared in two handshakes per inference. Without: "run" tags the input's bytes.
  bool initialize = true;
  std::uint32_t invocations = 4;
  // Handshake rounds of "run" without "initialize"; an odd count adds the closing handshake.
  std::uint32_t run_phases = 2;
};

struct Model {
  package::Application application;
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> weights;
  std::vector<std::uint8_t> reference_output;
};

Model model(const ModelOptions& options = {});

// Handshakes the device answers before inference `index` begins: one for the session's start,
// those of "initialize", and those of each earlier inference.
std::uint64_t handshakes_before_inference(const ModelOptions& options, std::uint32_t index);

// A workload of `model` on the emulated accelerator with these settings (after "emu:").
class ModelWorkload : public Workload {
 public:
  explicit ModelWorkload(const Model& model, std::string_view settings = "clock=virtual");
  explicit ModelWorkload(const ModelOptions& options = {}, std::string_view settings = "clock=virtual")
      : ModelWorkload(model(options), settings) {}
};

}  // namespace zel::bench::testing
