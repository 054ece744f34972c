#include "zel/driver/phase_recorder.hpp"

#include <fmt/format.h>

#include <new>
#include <stdexcept>

namespace zel::driver {

std::expected<PhaseRecorder, DriverError> PhaseRecorder::create(std::size_t calls,
                                                                std::uint32_t phases) {
  const Layout layout{phases};
  try {
    if (calls > std::vector<TimePoint>().max_size() / layout.size())
      throw std::length_error("phase record");
    // Zero-filled now, so that every page is in place before timing starts.
    std::vector<TimePoint> marks(calls * layout.size());
    return PhaseRecorder(std::move(marks), calls, layout);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(
      DriverError::invalid(fmt::format("phase record of {} calls cannot be allocated", calls)));
}

}  // namespace zel::driver
