/*
 * Byte streams for reading a package: FileInputStream reads from a descriptor it owns and closes,
 * and counts the bytes left only when the descriptor is a regular file. map_rest hands everything
 * from the current position to a read-only mapping. BytesInputStream reads from bytes held in
 * memory.
 */
#include "zel/package/input_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zel::package {

// remaining_ stays empty unless the descriptor is a regular file positioned within its size, so a
// pipe reads as a stream of unknown size.
FileInputStream::FileInputStream(int fd) noexcept : fd_(fd) {
  struct stat status {};
  if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
    const off_t position = ::lseek(fd_, 0, SEEK_CUR);
    if (position >= 0 && position <= status.st_size) {
      remaining_ = static_cast<std::uint64_t>(status.st_size - position);
    }
  }
}

FileInputStream::~FileInputStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> FileInputStream::read(std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) {
      if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, static_cast<std::uint64_t>(n));
      return static_cast<std::size_t>(n);
    }
    // An interrupted read is retried; any other failure returns the system's error text.
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

std::optional<std::uint64_t> FileInputStream::remaining() const { return remaining_; }

// Only a stream of known size is mapped. Once mapped, the descriptor moves to its end and
// remaining_ becomes zero, so the stream reads as used up.
std::optional<InputStream::Mapped> FileInputStream::map_rest() {
  if (!remaining_) return std::nullopt;
  const off_t position = ::lseek(fd_, 0, SEEK_CUR);
  if (position < 0) return std::nullopt;
  auto mapping = FileMapping::map(fd_);
  if (!mapping || static_cast<std::uint64_t>(position) > mapping->bytes().size()) return std::nullopt;
  (void)::lseek(fd_, 0, SEEK_END);
  remaining_ = 0;
  return Mapped{std::move(mapping), static_cast<std::size_t>(position)};
}

std::expected<std::size_t, std::string> BytesInputStream::read(std::span<std::byte> buffer) {
  // At the end this copies nothing and returns 0, which callers take as end of input.
  const std::size_t n = std::min(buffer.size(), bytes_.size() - position_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
  position_ += n;
  return n;
}

}  // namespace zel::package
