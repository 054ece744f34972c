#include "zel/bench/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

namespace zel::bench {
namespace {

// The temporary's name: hidden, naming the file it becomes, unique by the process and a counter.
std::filesystem::path temporary_beside(const std::filesystem::path& path, unsigned attempt) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Formatted in one piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "." + std::string.
  return path.parent_path() / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(),
                                          static_cast<unsigned long long>(now) + attempt);
}

}  // namespace

BenchError AtomicFile::failure(int error_number) const {
  return BenchError::with_cause("cannot write " + what_ + " " + path_.string(), driver::OsError{error_number});
}

std::expected<AtomicFile, BenchError> AtomicFile::create(const std::filesystem::path& path, std::string_view what) {
  const auto refuse = [&](int error_number) {
    return std::unexpected(
        BenchError::with_cause("cannot write " + std::string(what) + " " + path.string(), driver::OsError{error_number}));
  };
  // Renaming onto a directory would fail only at the end, after the whole run; say so now.
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return refuse(EISDIR);
  if (path.filename().empty()) return refuse(EISDIR);

  for (unsigned attempt = 0;; ++attempt) {
    std::filesystem::path temporary = temporary_beside(path, attempt);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return AtomicFile(path, std::move(temporary), std::string(what), fd);
    if (errno != EEXIST || attempt == 100) return refuse(errno);
  }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      what_(std::move(other.what_)),
      fd_(std::exchange(other.fd_, -1)) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  ::unlink(temporary_.c_str());
}

std::expected<void, BenchError> AtomicFile::commit(std::string_view content) {
  if (fd_ < 0) return std::unexpected(failure(EBADF));
  const auto fail = [&](int error_number) {
    discard();
    return std::unexpected(failure(error_number));
  };
  for (std::size_t written = 0; written < content.size();) {
    const ssize_t n = ::write(fd_, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    written += static_cast<std::size_t>(n);
  }
  // The data reaches storage before the rename does, so a crash never leaves a short file there.
  if (::fsync(fd_) != 0) return fail(errno);
  if (::close(std::exchange(fd_, -1)) != 0) {
    const int error_number = errno;
    ::unlink(temporary_.c_str());
    return std::unexpected(failure(error_number));
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temporary_.c_str());
    return std::unexpected(failure(error_number));
  }
  return {};
}

}  // namespace zel::bench
