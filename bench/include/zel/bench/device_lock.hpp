#pragma once

#include <expected>
#include <filesystem>

#include "zel/driver/driver_error.hpp"

namespace zel::bench {

// The lock that gives one run at a time the device: an exclusive advisory lock on the whole lock
// file, placed with flock. Every run given the same lock file waits for the one before it.
// Released by closing the file, when the owner is destroyed; the file itself stays.
class DeviceLock {
 public:
  // Opens `path` for reading and writing, creating it with permissions 0666 (less the process's
  // umask) when missing but never truncating or writing it, and waits without limit until the
  // exclusive lock is granted. Failure: the error of the open or of the lock; after a failed
  // lock the file is closed.
  static std::expected<DeviceLock, driver::OsError> acquire(const std::filesystem::path& path);

  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();

 private:
  explicit DeviceLock(int fd) noexcept : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace zel::bench
