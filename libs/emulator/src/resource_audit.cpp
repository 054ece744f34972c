/*
 * Keeps a ledger of what the host leaves behind on the emulated accelerator and reports it.
 * `exchange_store` follows stores to the exchange control and buffer registers to track which ones
 * are still taken over. `closed_with` and `findings` compare the kernel side's attachments against
 * the detaches the host asked for. `findings` merges those results with the misuse recorded along
 * the way. `report_audit_failure` prints the result, logs it, and in builds without NDEBUG aborts.
 */
#include "resource_audit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "registers.hpp"
#include "zel/log/log.hpp"

namespace zel::emulator {
namespace {

constexpr std::uint32_t kTakeoverValue = 0x07fffffa;
// Bits 1 and 10 of the exchange control register: cleared while the buffers are taken over.
constexpr std::uint32_t kControlTakeoverBits = 0x402;

// The index of an exchange buffer register in bank A then bank B, or -1.
int buffer_index(std::uint32_t offset) noexcept {
  // Bank A registers map to indices 0 to 7 and bank B to 8 to 15, the same order as
  // `buffer_taken_`; both banks hold 8 registers, so one loop covers both.
  for (std::size_t k = 0; k < kExchangeBankA.size(); ++k) {
    if (offset == kExchangeBankA[k]) return static_cast<int>(k);
    if (offset == kExchangeBankB[k]) return static_cast<int>(k + kExchangeBankA.size());
  }
  return -1;
}

// The inverse of `buffer_index`; the index must lie in 0 to 15.
std::uint32_t buffer_offset(std::size_t index) noexcept {
  return index < kExchangeBankA.size() ? kExchangeBankA[index]
                                       : kExchangeBankB[index - kExchangeBankA.size()];
}

}  // namespace

void ResourceAudit::exchange_store(std::uint32_t offset, std::uint32_t value,
                                   std::uint32_t held) noexcept {
  if (offset == kExchangeControlRegister) {
    // While the control register is taken, it stays taken until a store sets every bit that was
    // cleared. For example, if only bit 1 was cleared, a store of 0x402 or 0x2 gives it back, and
    // a store of 0x400 does not.
    if (control_taken_) {
      control_taken_ = (value & control_cleared_bits_) != control_cleared_bits_;
    } else if (std::ranges::find(buffer_taken_, true) != buffer_taken_.end()) {
      // Only bits 1 and 10 that were set before the store and are clear in the new value count.
      // For example, held 0x402 and value 0x400 give cleared bits 0x2; a store while no buffer
      // register is taken is ignored.
      control_cleared_bits_ = held & kControlTakeoverBits & ~value;
      control_taken_ = control_cleared_bits_ != 0;
    }
    return;
  }
  const int index = buffer_index(offset);
  if (index < 0) return;
  // Indices 0 to 7 are bank A; any value other than the takeover or restore value leaves the flag
  // unchanged.
  const std::uint32_t restore = index < 8 ? kExchangeBankAReset : kExchangeBankBReset;
  if (value == kTakeoverValue) {
    buffer_taken_[static_cast<std::size_t>(index)] = true;
  } else if (value == restore) {
    buffer_taken_[static_cast<std::size_t>(index)] = false;
  }
}

void ResourceAudit::closed_with(const std::vector<AttachedBuffer>& attached) {
  for (const AttachedBuffer& buffer : attached) {
    if (!detach_asked_.contains(buffer.id)) {
      findings_.push_back(
          fmt::format("host buffer {} still attached when the device file was closed", buffer.id));
    }
  }
  // A detach asked before this close does not excuse an attachment made after a later open.
  detach_asked_.clear();
}

std::vector<std::string> ResourceAudit::findings(bool descriptor_open, bool window_mapped,
                                                 const std::vector<AttachedBuffer>& attached) const {
  // Findings come in this order: misuse recorded during the run, the window, the file, attachments
  // not asked to detach, and then one line listing every taken register in hex.
  std::vector<std::string> found = findings_;
  if (window_mapped) found.emplace_back("register window still mapped");
  if (descriptor_open) found.emplace_back("device file still open");
  for (const AttachedBuffer& buffer : attached) {
    if (!detach_asked_.contains(buffer.id)) {
      found.push_back(fmt::format("host buffer {} still attached", buffer.id));
    }
  }
  std::vector<std::string> taken;
  for (std::size_t k = 0; k < buffer_taken_.size(); ++k) {
    if (buffer_taken_[k]) taken.push_back(fmt::format("0x{:x}", buffer_offset(k)));
  }
  if (control_taken_) taken.push_back(fmt::format("0x{:x}", kExchangeControlRegister));
  if (!taken.empty()) {
    found.push_back(fmt::format("exchange registers taken over and not restored: {}",
                                fmt::join(taken, ", ")));
  }
  return found;
}

void report_audit_failure(const std::vector<std::string>& findings) {
  for (const std::string& finding : findings) {
    std::fprintf(stderr, "emulated accelerator audit: %s\n", finding.c_str());
  }
  std::fflush(stderr);
  log::emit(log::Level::kError, "zel_emulator", "emulated accelerator audit failed",
            {{"findings", fmt::format("{}", fmt::join(findings, "; "))}});
#ifndef NDEBUG
  // Only builds without NDEBUG stop here; standard error is flushed first so the lines are out
  // before the abort.
  std::abort();
#endif
}

}  // namespace zel::emulator
