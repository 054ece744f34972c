#include "zel/bench/device_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zel::bench {

std::expected<DeviceLock, driver::OsError> DeviceLock::acquire(const std::filesystem::path& path) {
  // Read-write so that the lock can be placed on any file system; never O_TRUNC: the file may be
  // shared with other tools and its content is not ours.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(driver::OsError::last());
  DeviceLock lock(fd);
  int result;
  do {
    result = ::flock(fd, LOCK_EX);  // blocks until the run holding the lock closes its file
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::unexpected(driver::OsError::last());  // errno taken before closing
  return lock;
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DeviceLock::~DeviceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zel::bench
