#include "zel/bench/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "zel/driver/configuration_image.hpp"

namespace zel::bench {
namespace {

class OpenFile {
 public:
  static std::expected<OpenFile, driver::OsError> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(driver::OsError::last());
    return OpenFile(fd);
  }
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Appends to `bytes` until it holds `limit` bytes or the file ends. The buffer is sized from
  // a regular file's size, one byte over so that its end is seen without growing it; other
  // files (pipes, devices) grow it as bytes arrive. The file is read until its end or the limit
  // either way, in case it changes meanwhile.
  std::expected<void, driver::OsError> read_up_to(std::vector<std::uint8_t>& bytes, std::uint64_t limit) const {
    struct stat status {};
    const bool regular = ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
    std::size_t length = bytes.size();
    if (length >= limit) return {};
    const std::uint64_t first = regular ? static_cast<std::uint64_t>(status.st_size) + 1 : 65536;
    bytes.resize(static_cast<std::size_t>(std::min(limit, std::max<std::uint64_t>(first, length + 1))));
    while (length < limit) {
      if (length == bytes.size()) bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 2 * bytes.size())));
      const ssize_t got = ::read(fd_, bytes.data() + length, bytes.size() - length);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(driver::OsError::last());
      }
      if (got == 0) break;
      length += static_cast<std::size_t>(got);
    }
    bytes.resize(length);
    return {};
  }

 private:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  int fd_;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, driver::OsError> read_file_bytes(
    const std::filesystem::path& path, std::uint64_t limit) {
  auto file = OpenFile::open(path);
  if (!file) return std::unexpected(file.error());
  std::vector<std::uint8_t> bytes;
  if (auto read = file->read_up_to(bytes, limit); !read) return std::unexpected(read.error());
  return bytes;
}

std::expected<std::vector<std::uint8_t>, driver::OsError> read_configuration_image(
    const std::filesystem::path& path) {
  auto file = OpenFile::open(path);
  if (!file) return std::unexpected(file.error());
  std::vector<std::uint8_t> bytes;
  if (auto read = file->read_up_to(bytes, driver::kConfigurationHeaderSize); !read) {
    return std::unexpected(read.error());
  }
  const std::uint64_t extent = driver::configuration_image_extent(std::as_bytes(std::span(bytes)));
  if (auto read = file->read_up_to(bytes, extent); !read) return std::unexpected(read.error());
  return bytes;
}

}  // namespace zel::bench
