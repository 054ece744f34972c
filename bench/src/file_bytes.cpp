#include "zel/bench/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zel::bench {
namespace {
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};
}  // namespace

std::expected<std::vector<std::uint8_t>, driver::OsError> read_file_bytes(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(driver::OsError::last());
  const FileDescriptor file(fd);

  // A regular file's size sizes the buffer, one byte over so that its end is seen without
  // growing it; the file is read until its end either way, in case it changes meanwhile.
  struct stat status {};
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  std::vector<std::uint8_t> bytes(regular ? static_cast<std::size_t>(status.st_size) + 1 : 65536);
  std::size_t length = 0;
  while (true) {
    if (length == bytes.size()) bytes.resize(2 * bytes.size());
    const ssize_t got = ::read(fd, bytes.data() + length, bytes.size() - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(driver::OsError::last());
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace zel::bench
