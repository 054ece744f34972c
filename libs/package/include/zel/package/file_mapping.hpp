#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zel::package {

// A private, read-only mapping of a whole regular file. The page cache holds its bytes: they
// become resident in this process only where they are read, and release() lets them go again
// without changing what they read as. Unmapped when the last owner lets go.
//
// The file must keep its length while it is mapped: a process that truncates it under the
// mapping makes reads past the new end fail as bus errors. Writers of packages therefore
// replace a package file (write a new file, rename it over the old one) rather than rewrite it.
class FileMapping {
 public:
  // Maps the whole file open on `fd` (the descriptor may be closed afterwards). Nothing for a
  // file that is not regular, is empty, or that the system refuses to map.
  static std::shared_ptr<const FileMapping> map(int fd);

  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  // The file's bytes; the start is page-aligned.
  std::span<const std::byte> bytes() const noexcept { return {start_, length_}; }

  // Drops the pages that lie wholly inside `range` (a part of bytes()) from this process's
  // memory. They read the same afterwards: a later read brings them back from the file.
  void release(std::span<const std::uint8_t> range) const noexcept;
  // The same for every page of the file.
  void release_all() const noexcept { release({reinterpret_cast<const std::uint8_t*>(start_), length_}); }

 private:
  FileMapping(const std::byte* start, std::size_t length) noexcept : start_(start), length_(length) {}

  const std::byte* start_;
  std::size_t length_;
};

}  // namespace zel::package
