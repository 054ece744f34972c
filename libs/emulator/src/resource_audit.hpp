#pragma once

// What the emulated accelerator checks when its port is destroyed: that the host left nothing
// behind. The kernel side keeps the file, the window and the attachments; this ledger adds what
// only the host's own calls show: the detaches it asked for that failed, the exchange registers
// it took over and gave back, and the misuse found on the way (memory unmapped while attached).

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "registers.hpp"
#include "zel/emulator/emulator.hpp"

namespace zel::emulator {

class ResourceAudit {
 public:
  // Whether a host store to `offset` concerns the ledger: the exchange control register or an
  // exchange buffer register. Cheap, for the store path.
  static bool watches(std::uint32_t offset) noexcept {
    return offset == kExchangeControlRegister ||
           (offset >= kExchangeBankA.front() && offset <= kExchangeBankA.back()) ||
           (offset >= kExchangeBankB.front() && offset <= kExchangeBankB.back());
  }

  // A host store to an exchange register, made, whether or not the device took it (an unplugged
  // device drops it); `held` is the register's value before the store.
  //
  // A buffer register is taken over by a store of the take-over value 0x7fffffa and given back
  // by a store of its bank's restore value (bank A 0x2, bank B 0x20820a). While a buffer
  // register is taken, a control store that clears bit 1 or 10 takes the control register over;
  // a later store that sets the bits it cleared gives it back.
  void exchange_store(std::uint32_t offset, std::uint32_t value, std::uint32_t held) noexcept;

  // The host asked to detach `id` (alone or with every buffer) and the kernel side failed the
  // request: the host has done its part, and closing the file releases the attachment.
  void detach_asked(std::uint32_t id) { detach_asked_.insert(id); }
  bool detach_was_asked(std::uint32_t id) const { return detach_asked_.contains(id); }
  // A buffer is attached again: a detach asked before counts no more.
  void attached(std::uint32_t id) { detach_asked_.erase(id); }
  // The file is closed with these buffers still attached: each one the host did not ask to
  // detach is left behind.
  void closed_with(const std::vector<AttachedBuffer>& attached);

  // A host misuse found while it happened.
  void violation(std::string what) { findings_.push_back(std::move(what)); }

  // Everything left behind, given the kernel side's state when the port is destroyed; empty
  // when the host released everything.
  std::vector<std::string> findings(bool descriptor_open, bool window_mapped,
                                    const std::vector<AttachedBuffer>& attached) const;

 private:
  std::set<std::uint32_t> detach_asked_;
  std::array<bool, 16> buffer_taken_{};  // bank A then bank B, ascending
  bool control_taken_ = false;
  std::uint32_t control_cleared_bits_ = 0;
  std::vector<std::string> findings_;
};

// Reports a failed audit where nobody can miss it: one line per finding on standard error
// (written directly, so that no log filter or buffer holds it back) and an ERROR event
// "emulated accelerator audit failed" with field `findings`. In builds with assertions (debug,
// sanitizers: the builds tests run in) the process then aborts; a release build goes on, so a
// user of the emulated accelerator sees the finding beside the run's own outcome.
void report_audit_failure(const std::vector<std::string>& findings);

}  // namespace zel::emulator
