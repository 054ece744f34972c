/*
 * Checks the bring-up order described for HostProtocol as a state machine over State. The kernel
 * side feeds request with each request it carried out, and load and store with each host register
 * access; the application calls session_started and take_host_buffer_control. A broken rule calls
 * fault on the device context with a message naming the call and what was expected, and the check
 * then returns early. Identification and initialization are checked first. While either is under
 * way, between_sequences turns any register access into a fault. opened resets the whole state.
 */
#include "host_protocol.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "kernel_requests.hpp"
#include "registers.hpp"

namespace zel::emulator {
namespace {

struct NamedRequest {
  unsigned long request;
  std::string_view name;
};

// The initialization sequence in its required order. State::init_next holds an index into this
// array, so reordering the entries changes the order the device demands.
constexpr std::array<NamedRequest, 6> kInitialization = {{
    {kStopMonitoring, "stop monitoring"},
    {kZmxMailbox, "ZMX mailbox transaction"},
    {kStartMonitoring, "start monitoring"},
    {kAccumulateErrors, "accumulate errors"},
    {kNotifyReset, "notify reset"},
    {kSetSecondaryZelId, "set secondary ZEL ID"},
}};

// Linear search giving the position of request in kInitialization, or nullopt for a request
// outside the sequence.
std::optional<std::size_t> initialization_step(unsigned long request) {
  for (std::size_t i = 0; i < kInitialization.size(); ++i) {
    if (kInitialization[i].request == request) return i;
  }
  return std::nullopt;
}

// Known sequence requests render with their name and hex value, e.g. "stop monitoring" (0xed22);
// any other request renders as a bare hex value.
std::string request_text(unsigned long request) {
  if (const auto step = initialization_step(request)) {
    return fmt::format("\"{}\" (0x{:x})", kInitialization[*step].name, request);
  }
  return fmt::format("request 0x{:x}", request);
}

// After every 32nd data word, the host must read the autoloader control register exactly once.
constexpr std::uint64_t kWordsPerPacedRead = 32;
// The only value the host may store to the host buffer control register; each attach needs one
// such store since the previous attach.
constexpr std::uint32_t kHostBufferControlValue = 0x800;

bool is_autoloader_register(std::uint32_t offset) {
  return offset == kAutoloaderControlRegister || offset == kAutoloaderParameterRegister ||
         offset == kAutoloaderDataRegister;
}

}  // namespace

// Value-initializing State restores every flag, counter and optional to the defaults in its
// definition.
void HostProtocol::opened() { state_ = {}; }

void HostProtocol::request(unsigned long request) {
  State& s = state_;
  // Right after attach ZEL, whatever request comes next is taken as the identification step. set
  // ZEL ID passes and anything else faults; either way the request gets no further checks.
  if (s.identify_due) {
    s.identify_due = false;
    if (request != kSetZelId) {
      fault(fmt::format("identification: {} where \"set ZEL ID\" (0x{:x}) follows \"attach ZEL\"",
                        request_text(request), kSetZelId));
    }
    return;
  }
  // attach ZEL only arms the identification check. A second attach is refused with EBUSY by the
  // kernel side and so never reaches here.
  if (request == kAttachZel) {
    s.identify_due = true;
    return;
  }
  // Here set ZEL ID is outside its slot after attach ZEL, so it counts as a repeat.
  if (request == kSetZelId) {
    fault(fmt::format("identification: \"set ZEL ID\" (0x{:x}) again; it follows \"attach ZEL\" once",
                      kSetZelId));
    return;
  }
  const auto step = initialization_step(request);
  // Inside the initialization, the request must sit at exactly index init_next. For example, after
  // stop monitoring init_next is 1, so only the ZMX mailbox request passes.
  if (s.init_next) {
    const NamedRequest& expected = kInitialization[*s.init_next];
    if (step != s.init_next) {
      fault(fmt::format("initialization: {} where \"{}\" (0x{:x}) comes next", request_text(request),
                        expected.name, expected.request));
      return;
    }
    // When the index reaches 6 the sequence is complete: the device counts as initialized, and the
    // configuration replay starts with no unread store and no HSP clears.
    if (++*s.init_next == kInitialization.size()) {
      s.init_next.reset();
      s.initialized = true;
      s.unread_store.reset();
      s.hsp_cleared = 0;
    }
    return;
  }
  // Outside any sequence, only the first initialization request may begin one; init_next becomes 1
  // because this request is step 0.
  if (step) {
    if (*step != 0) {
      fault(fmt::format("initialization: {} before \"{}\" (0x{:x}) began the initialization",
                        request_text(request), kInitialization[0].name, kInitialization[0].request));
      return;
    }
    s.init_next = 1;
    return;
  }
  if (request == kAttachHostBuffer) {
    // std::exchange consumes the 0x800 flag on every attach, so the next attach needs a fresh
    // store even when this one faulted. The detach-all check is reached only when the control
    // store was present.
    if (!std::exchange(s.host_buffer_control, false)) {
      fault(fmt::format("host buffer attached without its store of 0x{:x} to host buffer control 0x{:x}",
                        kHostBufferControlValue, kHostBufferControlRegister));
    } else if (s.detach_all_due) {
      fault(fmt::format("session start: a host page attached before \"detach all host buffers\" (0x{:x})",
                        kDetachAllHostBuffers));
    }
    return;
  }
  // Detaching all meets the session's pending requirement. Requests not named above have no
  // ordering rule here.
  if (request == kDetachAllHostBuffers) s.detach_all_due = false;
}

// Called before every register access; it faults and returns false while identification or
// initialization is part way through.
bool HostProtocol::between_sequences(const std::string& what) {
  if (state_.identify_due) {
    fault(fmt::format("identification: {} where \"set ZEL ID\" (0x{:x}) follows \"attach ZEL\"", what,
                      kSetZelId));
    return false;
  }
  if (state_.init_next) {
    const NamedRequest& expected = kInitialization[*state_.init_next];
    fault(fmt::format("initialization: {} where \"{}\" (0x{:x}) comes next", what, expected.name,
                      expected.request));
    return false;
  }
  return true;
}

void HostProtocol::load(std::uint32_t offset) {
  if (!between_sequences(fmt::format("register load at 0x{:x}", offset))) return;
  State& s = state_;
  // Loading exchange control is the read-back that lets the next configuration store through.
  if (offset == kExchangeControlRegister) s.unread_store.reset();
  // While a stream is open, a control read is allowed once per completed group of 32 words. At 32
  // words with no read yet it passes and sets stream_read; a second read at 32, or a read at 0 or
  // 33 words, faults.
  if (offset == kAutoloaderControlRegister && s.stream_open) {
    if (s.stream_words == 0 || s.stream_words % kWordsPerPacedRead != 0 || s.stream_read) {
      fault(fmt::format("autoloader stream: control register 0x{:x} read after {} data words; the stream is "
                        "paced by one read after every 32nd word",
                        kAutoloaderControlRegister, s.stream_words));
      return;
    }
    s.stream_read = true;
  }
}

void HostProtocol::store(std::uint32_t offset, std::uint32_t value) {
  // Autoloader registers always go to autoloader_store. Any other register is a configuration
  // store during the replay window: initialized, loading not begun, fewer than two HSP clears.
  // Host buffer control is checked only outside that window, and other registers outside it have
  // no rule.
  if (!between_sequences(fmt::format("register store of 0x{:x} at 0x{:x}", value, offset))) return;
  State& s = state_;
  if (is_autoloader_register(offset)) {
    autoloader_store(offset, value);
  } else if (s.initialized && !s.loading_started && s.hsp_cleared < 2) {
    configuration_store(offset, value);
  } else if (offset == kHostBufferControlRegister) {
    if (value != kHostBufferControlValue) {
      fault(fmt::format("host buffer control 0x{:x} receives 0x{:x}; the host writes only 0x{:x}",
                        kHostBufferControlRegister, value, kHostBufferControlValue));
      return;
    }
    s.host_buffer_control = true;
  }
}

// Configuration replay: each store is read back through the exchange control register before the
// next, and the HSP registers are only cleared, the mark register first.
void HostProtocol::configuration_store(std::uint32_t offset, std::uint32_t value) {
  // A pending unread store blocks the next configuration store to any register, HSP or not.
  State& s = state_;
  if (s.unread_store) {
    fault(fmt::format("configuration replay: store to 0x{:x} before the store to 0x{:x} was read back "
                      "through exchange control 0x{:x}",
                      offset, *s.unread_store, kExchangeControlRegister));
    return;
  }
  // Once the first HSP clear has happened, a store outside the HSP registers faults. Otherwise it
  // becomes the store awaiting read-back.
  if (!is_hsp_register(offset)) {
    if (s.hsp_cleared != 0) {
      fault(fmt::format("configuration replay: store to 0x{:x} between the clears of the HSP registers",
                        offset));
      return;
    }
    s.unread_store = offset;
    return;
  }
  // HSP registers take only 0. Clears are never recorded as unread stores, so they need no
  // read-back.
  if (value != 0) {
    fault(fmt::format("configuration replay: captured HSP write of 0x{:x} to 0x{:x} reached the device; "
                      "the replay only clears the HSP registers",
                      value, offset));
    return;
  }
  // The count picks the expected register: 0 expects the mark register, 1 the handshake register.
  // It cannot be 2 here, because store stops routing here after two clears.
  const std::uint32_t next = s.hsp_cleared == 0 ? kHspMarkRegister : kHspHandshakeRegister;
  if (offset != next) {
    fault(fmt::format("configuration replay: HSP register 0x{:x} cleared where 0x{:x} comes next; the "
                      "mark register 0x{:x} is cleared first",
                      offset, next, kHspMarkRegister));
    return;
  }
  // Reaching 2 closes the replay window tested in store.
  ++s.hsp_cleared;
}

void HostProtocol::autoloader_store(std::uint32_t offset, std::uint32_t value) {
  State& s = state_;
  // The first autoloader store of an opening starts tile loading. loading_started is set before
  // the checks, so they fault at most once and later stores skip them.
  if (!s.loading_started) {
    s.loading_started = true;
    if (!s.initialized) {
      fault("tile loading began on a device that was not initialized");
      return;
    }
    if (s.hsp_cleared < 2) {
      fault(fmt::format("tile loading began before the configuration replay cleared HSP registers 0x{:x} "
                        "and 0x{:x}",
                        kHspMarkRegister, kHspHandshakeRegister));
      return;
    }
  }
  // read_due holds when an open stream sits at a positive multiple of 32 words without its control
  // read. Example: at 64 words with stream_read false, every autoloader store faults until the
  // control register is loaded.
  const bool read_due = s.stream_open && s.stream_words % kWordsPerPacedRead == 0 && s.stream_words > 0 &&
                        !s.stream_read;
  // Each accepted data word clears stream_read, so the read taken at word 32 does not cover word
  // 64.
  if (offset == kAutoloaderDataRegister) {
    if (!s.stream_open) {
      // After a command the autoloader itself refuses data while it runs.
      if (!s.autoloader_commanded) {
        fault(fmt::format("autoloader stream: data word 0x{:x} before a control store of 0 opened the stream",
                          value));
      }
      return;
    }
    if (read_due) {
      fault(fmt::format("autoloader stream: data word {} stored before control register 0x{:x} was read "
                        "after word {}",
                        s.stream_words + 1, kAutoloaderControlRegister, s.stream_words));
      return;
    }
    ++s.stream_words;
    s.stream_read = false;
    return;
  }
  if (read_due) {
    fault(fmt::format("autoloader stream: register 0x{:x} stored before control register 0x{:x} was read "
                      "after word {}",
                      offset, kAutoloaderControlRegister, s.stream_words));
    return;
  }
  // Any control store restarts the word count and pacing. It opens the stream only when the busy
  // bit is clear in the stored value.
  if (offset == kAutoloaderControlRegister) {
    s.autoloader_commanded = true;
    s.stream_open = (value & kAutoloaderBusy) == 0;
    s.stream_words = 0;
    s.stream_read = false;
  }
}

// Returns whether 0x800 was stored since the last take or attach, and clears the flag.
bool HostProtocol::take_host_buffer_control() { return std::exchange(state_.host_buffer_control, false); }

}  // namespace zel::emulator
