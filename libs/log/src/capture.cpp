/*
 * Records emitted events in memory for tests. ScopedCapture makes one vector, shares it with a
 * CapturingReceiver that it swaps in through replace_receiver, and keeps the receiver it displaced
 * until its destructor puts that one back. The receiver appends owned copies of each event, and
 * the accessors read the same vector.
 */
#include "zel/log/capture.hpp"

#include <algorithm>
#include <utility>

namespace zel::log {
namespace {
// Filters only through max_level; accepts() lets every target through.
class CapturingReceiver final : public Receiver {
 public:
  CapturingReceiver(Level max_level, std::shared_ptr<std::vector<CapturedEvent>> events)
      : max_level_(max_level), events_(std::move(events)) {}

  Level max_level() const noexcept override { return max_level_; }
  bool accepts(Level, std::string_view) const noexcept override { return true; }
  void receive(const Event& event) noexcept override {
    // Target, message and field names are copied into owned strings because the Event's views last
    // only for this call.
    CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}};
    for (const Field& field : event.fields) {
      captured.fields.push_back({std::string(field.name), field.value});
    }
    events_->push_back(std::move(captured));
  }

 private:
  Level max_level_;
  std::shared_ptr<std::vector<CapturedEvent>> events_;
};
}  // namespace

// Linear search; if a name repeats, the first field with it is returned.
std::optional<FieldValue> CapturedEvent::field(std::string_view name) const {
  auto it = std::ranges::find(fields, name, &CapturedField::name);
  if (it == fields.end()) return std::nullopt;
  return it->value;
}

// events_ is declared before previous_, so it is already set when the receiver takes its copy of
// the pointer.
ScopedCapture::ScopedCapture(Level max_level)
    : events_(std::make_shared<std::vector<CapturedEvent>>()),
      previous_(replace_receiver(std::make_unique<CapturingReceiver>(max_level, events_))) {}

// Destroys the capturing receiver; the vector lives on through events_ until this object's members
// go.
ScopedCapture::~ScopedCapture() { replace_receiver(std::move(previous_)); }

const std::vector<CapturedEvent>& ScopedCapture::events() const { return *events_; }

std::vector<CapturedEvent> ScopedCapture::with_message(std::string_view message) const {
  std::vector<CapturedEvent> found;
  std::ranges::copy_if(*events_, std::back_inserter(found),
                       [&](const CapturedEvent& event) { return event.message == message; });
  return found;
}

std::vector<std::string> ScopedCapture::messages() const {
  std::vector<std::string> messages;
  for (const auto& event : *events_) messages.push_back(event.message);
  return messages;
}

// Empties the record but leaves the receiver installed, so later events are still kept.
void ScopedCapture::clear() { events_->clear(); }

}  // namespace zel::log
