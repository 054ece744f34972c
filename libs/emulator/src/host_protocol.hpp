#pragma once

// The order the device expects the host to bring it up in, checked call by call, as the device
// and its kernel driver see the calls arrive:
//
//   identification  "set ZEL ID" comes right after "attach ZEL": no other request and no register
//                   access in between.
//   initialization  "stop monitoring", "ZMX mailbox transaction", "start monitoring",
//                   "accumulate errors", "notify reset", "set secondary ZEL ID", in this order
//                   and with nothing else in between. Any of them out of its turn is a fault.
//   configuration   after the initialization and before the tiles are loaded, every store to a
//                   configuration register is read back through the exchange control register
//                   0x2000 before the next store; the HSP registers receive only the two clears
//                   (0 to 0x302c, then 0 to 0x3030), which end the replay.
//   tile loading    the autoloader is touched only on a device that was initialized and whose
//                   replay cleared both HSP registers. Its data stream begins with a control
//                   store of 0 and is paced: after every 32nd data word, exactly one load of the
//                   control register, and no other load of it while the stream is open.
//   host buffers    0x3044 only ever receives 0x800; each "attach host buffer" needs its own
//                   0x800 store since the last attach (or session start mark), and the pages of a
//                   session are attached only after a "detach all host buffers".
//
// A device that was opened but never initialized is one the host is driving piece by piece
// (tests of a single operation): the configuration rules start with a completed
// initialization, while tile loading demands it.

#include <cstdint>
#include <optional>
#include <string>

#include "device_context.hpp"

namespace zel::emulator {

class HostProtocol {
 public:
  explicit HostProtocol(DeviceContext& device) : device_(device) {}
  HostProtocol(const HostProtocol&) = delete;
  HostProtocol& operator=(const HostProtocol&) = delete;

  // The device file was opened: nothing of an earlier opening counts.
  void opened();
  // A request the kernel side is about to carry out. Breaking the order faults the device; the
  // kernel side still carries the request out.
  void request(unsigned long request);
  // A host register access at a valid offset, before it takes effect.
  void load(std::uint32_t offset);
  void store(std::uint32_t offset, std::uint32_t value);

  // For the application: whether 0x800 reached 0x3044 since the last attach or session start;
  // takes it.
  bool take_host_buffer_control();
  // For the application: a session starts; its page attachments must follow a detach-all.
  void session_started() { state_.detach_all_due = true; }

 private:
  // Faults naming `what` when an identification or initialization is under way; false then.
  bool between_sequences(const std::string& what);
  void configuration_store(std::uint32_t offset, std::uint32_t value);
  void autoloader_store(std::uint32_t offset, std::uint32_t value);
  void fault(const std::string& reason) { device_.fault(reason); }

  DeviceContext& device_;

  // Everything below starts anew when the device file is opened.
  struct State {
    bool identify_due = false;              // "attach ZEL" done, "set ZEL ID" comes next
    std::optional<std::size_t> init_next;   // index of the next initialization request
    bool initialized = false;

    // Configuration replay, between the initialization and the tile loading.
    std::optional<std::uint32_t> unread_store;  // a configuration store not yet read back
    int hsp_cleared = 0;                        // 0x302c, then 0x3030

    // Autoloader stream.
    bool loading_started = false;
    bool autoloader_commanded = false;  // the control register was stored since the load began
    bool stream_open = false;
    std::uint64_t stream_words = 0;
    bool stream_read = false;  // the control register was read after the last group of 32

    bool host_buffer_control = false;
    bool detach_all_due = false;
  };
  State state_;
};

}  // namespace zel::emulator
