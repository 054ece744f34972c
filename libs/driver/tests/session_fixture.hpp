#pragma once

// Shared by the session tests: an emulated device opened through the driver, and a host
// exchange session over it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/driver/device.hpp"
#include "zel/driver/host_session.hpp"
#include "zel/emulator/emulator.hpp"
#include "zel/emulator/settings.hpp"
#include "zel/package/application.hpp"

namespace zel::driver::testing {

using package::HostCall;
using package::HostExchange;
using package::HostSlice;
using Bytes = std::vector<std::uint8_t>;

// A call of this name, command word and phase count, with one batch of each kind of slice.
inline HostCall make_call(std::string name, std::uint32_t command, std::uint32_t phases,
                          std::vector<HostSlice> inputs, std::vector<HostSlice> outputs) {
  HostCall call;
  call.name = std::move(name);
  call.command = command;
  call.phases = phases;
  call.inputs = std::move(inputs);
  call.outputs = std::move(outputs);
  if (!call.inputs.empty())
    call.input_batch_ends = {static_cast<std::uint32_t>(call.inputs.size())};
  if (!call.outputs.empty())
    call.output_batch_ends = {static_cast<std::uint32_t>(call.outputs.size())};
  return call;
}

// Pages 1 (4096 bytes, holding the command word at 0) and 2 (8192 bytes), both attached, and a
// prepared call "run" of two phases: 16 input bytes at page 2 offset 0, 8 output bytes at page
// 2 offset 4096.
inline HostExchange basic_exchange() {
  HostExchange exchange;
  exchange.startup_mark = 0x1234;
  exchange.command_page = 1;
  exchange.command_offset = 0;
  exchange.pages = {{1, 4096}, {2, 8192}};
  exchange.page_table = {1, 2};
  exchange.calls = {make_call("run", 7, 2, {{2, 0, 0, 16}}, {{2, 4096, 0, 8}})};
  return exchange;
}

inline Bytes counting(std::size_t count, std::uint8_t first = 1) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

class SessionTest : public ::testing::Test {
 protected:
  // Opens an emulated device with these settings (the text after "emu:"); the virtual clock lets
  // a 10 s timeout pass at once.
  void open_device(std::string_view settings = "clock=virtual") {
    // A case before this one left its session and device: the session goes first, detaching
    // its pages from the device it borrowed, not from the one about to take that device's place.
    session.reset();
    device.reset();
    auto parsed = emulator::parse_emulator_settings(settings);
    ASSERT_TRUE(parsed) << settings;
    emulator = std::make_shared<emulator::Emulator>(*parsed);
    auto opened = Device::open(emulator, "/dev/zel0");
    ASSERT_TRUE(opened) << opened.error().message();
    device.emplace(std::move(*opened));
  }

  void create_session(HostExchange exchange) {
    auto created = HostSession::create(*device, std::move(exchange));
    ASSERT_TRUE(created) << created.error().message();
    session.emplace(std::move(*created));
  }

  // Opens the device, creates the session and starts it, then clears the trace and turns it on.
  void start_session(HostExchange exchange, std::string_view settings = "clock=virtual") {
    open_device(settings);
    create_session(std::move(exchange));
    auto started = session->start();
    ASSERT_TRUE(started) << started.error().message();
    emulator->clear_trace();
    emulator->enable_trace();
  }

  // Host memory of page `id` as the device reaches it.
  Bytes page_bytes(std::uint32_t id, std::uint64_t offset, std::uint64_t length) {
    auto span = emulator->dma(id, offset, length);
    EXPECT_TRUE(span) << "page " << id;
    if (!span) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(span->data());
    return Bytes(bytes, bytes + span->size());
  }
  void write_page(std::uint32_t id, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    auto span = emulator->dma(id, offset, bytes.size());
    ASSERT_TRUE(span) << "page " << id;
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::uint8_t*>(span->data()));
  }

  std::size_t signals() const {
    return static_cast<std::size_t>(
        std::ranges::count(emulator->trace(), std::string("store 0x3030 0x1")));
  }

  std::shared_ptr<emulator::Emulator> emulator;
  std::optional<Device> device;
  std::optional<HostSession> session;  // released before the device it borrows
};

}  // namespace zel::driver::testing
