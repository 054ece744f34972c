#pragma once

// A receiver that records events in memory, for tests that assert what a library emitted.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zel/log/log.hpp"

namespace zel::log {

struct CapturedField {
  std::string name;
  FieldValue value;
  bool operator==(const CapturedField&) const = default;
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;

  // The value of the named field, if the event has it.
  std::optional<FieldValue> field(std::string_view name) const;
};

// Installs a capturing receiver for its lifetime and puts the previous receiver back after.
// Keeps every level up to `max_level` for every target.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level max_level = Level::kTrace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  const std::vector<CapturedEvent>& events() const;
  // The events with this message, in order.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  // The messages of all events, in order.
  std::vector<std::string> messages() const;
  void clear();

 private:
  std::shared_ptr<std::vector<CapturedEvent>> events_;
  std::unique_ptr<Receiver> previous_;
};

}  // namespace zel::log
