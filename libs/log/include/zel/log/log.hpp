#pragma once

// The structured event facade that every library emits through.
//
// An event has a level, a target (the emitting library, "zel_package", "zel_driver"), a message
// and named fields. One process-wide receiver decides what is kept and where it goes; without a
// receiver every event is dropped. Emitting sites check `enabled` first, so that an event whose
// level is off costs one load and one compare and builds none of its fields:
//
//   if (log::enabled(log::Level::kTrace, kTarget)) {
//     log::emit(log::Level::kTrace, kTarget, "waiting for mark", {{"mark", mark}});
//   }

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zel::log {

// Ordered from most to least severe: a receiver that keeps `kInfo` keeps everything before it.
enum class Level : std::uint8_t { kError = 1, kWarn, kInfo, kDebug, kTrace };

// The level's name as receivers print it: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// The value of a named field. Text is owned so that an event may carry a formatted value.
using FieldValue = std::variant<std::uint64_t, std::int64_t, std::string, bool>;

struct Field {
  Field(std::string_view field_name, bool v) : name(field_name), value(v) {}
  Field(std::string_view field_name, std::unsigned_integral auto v)
    requires(!std::same_as<decltype(v), bool>)
      : name(field_name), value(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view field_name, std::signed_integral auto v)
      : name(field_name), value(static_cast<std::int64_t>(v)) {}
  Field(std::string_view field_name, std::string_view v) : name(field_name), value(std::string(v)) {}
  Field(std::string_view field_name, const char* v) : name(field_name), value(std::string(v)) {}
  Field(std::string_view field_name, std::string v) : name(field_name), value(std::move(v)) {}

  std::string_view name;  // always a literal at the emitting site
  FieldValue value;
};

// An event as the receiver sees it; it lives only for the duration of `Receiver::receive`.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Receiver {
 public:
  virtual ~Receiver() = default;
  // The most verbose level this receiver keeps for any target; `enabled` rejects anything above
  // it without a call. Must not change while the receiver is installed.
  virtual Level max_level() const noexcept = 0;
  // Whether an event of this level and target is kept (only asked for levels <= max_level()).
  virtual bool accepts(Level level, std::string_view target) const noexcept = 0;
  virtual void receive(const Event& event) noexcept = 0;
  // Writes out the events the receiver has kept back, if it keeps any back. A receiver that
  // buffers its output must also write it out when it is destroyed.
  virtual void flush() noexcept {}
};

namespace detail {
// 0 while no receiver is installed, so that every level is off.
extern std::atomic<std::uint8_t> g_max_level;
bool receiver_accepts(Level level, std::string_view target) noexcept;
}  // namespace detail

// Whether an event of this level and target would reach the receiver.
inline bool enabled(Level level, std::string_view target) noexcept {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
         detail::receiver_accepts(level, target);
}

// Hands the event to the receiver when it is enabled.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Has the receiver write out the events it keeps back: before output that must follow them on
// another channel (the error report on standard error, the report on standard output) and
// before the process forks.
void flush() noexcept;

// Installs the process-wide receiver if the slot is empty. Returns false, and keeps the receiver
// already installed, otherwise.
bool install_receiver(std::unique_ptr<Receiver> receiver);

// Puts `receiver` (possibly null) into the slot and returns what was there. For tests, which
// install a capturing receiver for the duration of a case.
std::unique_ptr<Receiver> replace_receiver(std::unique_ptr<Receiver> receiver);

}  // namespace zel::log
