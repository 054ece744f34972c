#pragma once

// Shared pieces of the emulator's tests: an opened and attached emulated device, and page-aligned
// host memory to attach.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "zel/emulator/emulator.hpp"

namespace zel::emulator::testing {

inline constexpr unsigned long kAttachZel = 0xc008ed0a;
inline constexpr unsigned long kSetZelId = 0xc008ed0e;
inline constexpr unsigned long kStopMonitoring = 0xed22;
inline constexpr unsigned long kZmxMailbox = 0xc008ed1f;
inline constexpr unsigned long kStartMonitoring = 0xed23;
inline constexpr unsigned long kAccumulateErrors = 0xed24;
inline constexpr unsigned long kNotifyReset = 0x4004ed2d;
inline constexpr unsigned long kSetSecondaryZelId = 0x4008ed2f;
inline constexpr unsigned long kAttachHostBuffer = 0xc008ed0b;
inline constexpr unsigned long kDetachHostBuffer = 0xc008ed0c;
inline constexpr unsigned long kDetachAllHostBuffers = 0xed12;

struct MailboxRecord {
  std::uint64_t request;
  std::uint64_t response;
};

struct AttachmentRecord {
  std::uint32_t id;
  std::uint32_t length;
  std::uint64_t address;
};

// Settings from the text of an "emu:" device, which the tests read more easily than a struct.
inline EmulatorSettings settings_from(std::string_view text) {
  auto parsed = parse_emulator_settings(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(EmulatorSettings{});
}

// Anonymous page-aligned memory of whole pages, unmapped on destruction.
class Pages {
 public:
  explicit Pages(std::size_t count) : length_(count * page_size()) {
    void* memory = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
    if (memory == MAP_FAILED) std::abort();  // a test machine without memory cannot go on
    start_ = static_cast<std::byte*>(memory);
  }
  ~Pages() { ::munmap(start_, length_); }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  static std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
  std::byte* start() const { return start_; }
  std::size_t length() const { return length_; }
  // Unmaps the last page, leaving a hole after the first count - 1 pages.
  void unmap_last_page() {
    length_ -= page_size();
    ::munmap(start_ + length_, page_size());
  }

 private:
  std::size_t length_;
  std::byte* start_ = nullptr;
};

// An emulated device opened, mapped, attached and identified as the driver leaves it after
// opening. These tests drive the kernel side call by call and leave it as they please, so the
// release audit is off; the audit's own tests and every test through the driver keep it.
class OpenedDevice : public ::testing::Test {
 protected:
  void open_device(EmulatorSettings settings = {}) {
    settings.audit = false;
    emulator = std::make_shared<Emulator>(std::move(settings));
    const auto opened = emulator->open("/dev/zel0");
    ASSERT_TRUE(opened.has_value());
    fd = *opened;
    const auto mapped = emulator->map(fd, 0x80000);
    ASSERT_TRUE(mapped.has_value());
    window = *mapped;
    ASSERT_EQ(emulator->ioctl(fd, kAttachZel, 0), 0);
    ASSERT_EQ(emulator->ioctl(fd, kSetZelId, 0), 0);
  }

  // Runs the initialization requests in their order, with a well-formed reset request.
  void initialize() {
    const std::uint32_t request[5] = {0x4078020e, 0, 0, 0, 0};
    std::uint32_t response[5] = {};
    MailboxRecord mailbox{reinterpret_cast<std::uintptr_t>(request),
                          reinterpret_cast<std::uintptr_t>(response)};
    const std::uint32_t secondary_id = 0;
    ASSERT_EQ(emulator->ioctl(fd, kStopMonitoring, 0), 0);
    ASSERT_EQ(emulator->ioctl(fd, kZmxMailbox, reinterpret_cast<std::uintptr_t>(&mailbox)), 0);
    ASSERT_EQ(emulator->ioctl(fd, kStartMonitoring, 0), 0);
    ASSERT_EQ(emulator->ioctl(fd, kAccumulateErrors, 0), 0);
    ASSERT_EQ(emulator->ioctl(fd, kNotifyReset, 0), 0);
    ASSERT_EQ(emulator->ioctl(fd, kSetSecondaryZelId, reinterpret_cast<std::uintptr_t>(&secondary_id)), 0);
  }

  // Initializes the device and ends an empty configuration replay by clearing both HSP
  // registers: the device is ready for its tiles to be loaded.
  void bring_up() {
    initialize();
    for (const std::uint32_t hsp : {0x302cu, 0x3030u}) {
      store(hsp, 0);
      (void)load(hsp);
    }
  }

  int attach(std::uint32_t id, const void* address, std::uint64_t length) {
    AttachmentRecord record{id, static_cast<std::uint32_t>(length),
                            reinterpret_cast<std::uintptr_t>(address)};
    return emulator->ioctl(fd, kAttachHostBuffer, reinterpret_cast<std::uintptr_t>(&record));
  }

  std::uint32_t load(std::uint32_t offset) { return emulator->load32(window, offset); }
  void store(std::uint32_t offset, std::uint32_t value) {
    emulator->store32(window, offset, value);
  }

  std::shared_ptr<Emulator> emulator;
  int fd = -1;
  std::byte* window = nullptr;
};

}  // namespace zel::emulator::testing
