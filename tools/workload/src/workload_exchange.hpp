#pragma once

// The host exchange of a workload and the device program that mirrors it.
//
// Host pages: 1 control (the command word, and the initialize call's 8-byte result), 2 weights,
// 3 input (also the run call's outputs with streaming storage), 4 output (prepared storage
// only). The input and output images move in 64-byte slices, the weights in 16 KiB slices; a
// call's slices are grouped into at most 8 batches of at least 2 slices. The run call's slices
// lie on their page in reverse order of their data offsets, so that the host's and the device's
// mapping between image and page is exercised.

#include <cstdint>

#include "zel/emulator/device_program.hpp"
#include "zel/package/application.hpp"
#include "zel/tools/perceptron_reference.hpp"
#include "zel/tools/workload.hpp"

namespace zel::tools::workload_detail {

inline constexpr std::uint32_t kControlPage = 1;
inline constexpr std::uint32_t kWeightsPage = 2;
inline constexpr std::uint32_t kInputPage = 3;
inline constexpr std::uint32_t kOutputPage = 4;
inline constexpr std::uint64_t kCommandOffset = 0x40;
inline constexpr std::uint64_t kInitializeResultOffset = 0x80;
inline constexpr std::uint64_t kInitializeResultBytes = 8;
inline constexpr std::uint64_t kImageSliceBytes = 64;
inline constexpr std::uint64_t kWeightSliceBytes = 16 * 1024;
inline constexpr std::uint64_t kMaxBatches = 8;
inline constexpr std::uint64_t kMinSlicesPerBatch = 2;
inline constexpr std::uint64_t kPageGranule = 4096;

// The size of the device program of a workload of these settings, computed from the counts of
// its slices and batches without building it.
std::uint64_t device_program_bytes(const WorkloadSettings& settings, const PerceptronSize& model);

// The host exchange of a workload; `startup_mark` is the loader's final mark.
package::HostExchange workload_exchange(const WorkloadSettings& settings, const PerceptronSize& model,
                                        std::uint32_t startup_mark);

// The device program for `exchange` (a workload's): its pages, command word, and per call the
// same command, phases, slices and batches, with the transfer mode and operation the device
// needs to follow the host.
emulator::DeviceProgram workload_device_program(const package::HostExchange& exchange,
                                                const PerceptronSize& model, WorkloadStorage storage);

}  // namespace zel::tools::workload_detail
