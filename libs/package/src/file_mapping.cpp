#include "zel/package/file_mapping.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace zel::package {

std::shared_ptr<const FileMapping> FileMapping::map(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return nullptr;
  const auto length = static_cast<std::size_t>(status.st_size);
  void* start = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (start == MAP_FAILED) return nullptr;
  return std::shared_ptr<const FileMapping>(new FileMapping(static_cast<const std::byte*>(start), length));
}

FileMapping::~FileMapping() { ::munmap(const_cast<std::byte*>(start_), length_); }

void FileMapping::release(std::span<const std::uint8_t> range) const noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(range.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + range.size()) / page * page;
  // The mapping is private and never written, so dropping its pages loses nothing: they are
  // read back from the file when next touched.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace zel::package
