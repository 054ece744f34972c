/*
 * Keeps the one process-wide receiver and mirrors its max_level into g_max_level, with 0 for an
 * empty slot, so enabled() can reject a level by comparison alone. Every change to the slot is
 * followed by publish_level, which keeps the mirror in step.
 */
#include "zel/log/log.hpp"

#include <utility>

namespace zel::log {
namespace {
// The one receiver slot. The process is single-threaded; the atomic level only keeps the
// enabled-check free of a pointer chase.
std::unique_ptr<Receiver>& slot() {
  static std::unique_ptr<Receiver> receiver;
  return receiver;
}

void publish_level() {
  const auto& receiver = slot();
  // For example, a receiver at kInfo stores 3, so kDebug (4) fails the compare in enabled().
  detail::g_max_level.store(receiver ? static_cast<std::uint8_t>(receiver->max_level()) : 0,
                            std::memory_order_relaxed);
}
}  // namespace

namespace detail {
std::atomic<std::uint8_t> g_max_level{0};

bool receiver_accepts(Level level, std::string_view target) noexcept {
  const auto& receiver = slot();
  return receiver && receiver->accepts(level, target);
}
}  // namespace detail

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "UNKNOWN";
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  // enabled() is false for an empty slot, which keeps the dereference below non-null.
  if (!enabled(level, target)) return;
  // The span views the initializer list, which outlives the receive call.
  slot()->receive(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

void flush() noexcept {
  if (const auto& receiver = slot()) receiver->flush();
}

bool install_receiver(std::unique_ptr<Receiver> receiver) {
  if (slot()) return false;
  slot() = std::move(receiver);
  publish_level();
  return true;
}

std::unique_ptr<Receiver> replace_receiver(std::unique_ptr<Receiver> receiver) {
  auto previous = std::exchange(slot(), std::move(receiver));
  publish_level();
  return previous;
}

}  // namespace zel::log
