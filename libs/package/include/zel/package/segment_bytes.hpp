#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zel/package/file_mapping.hpp"

namespace zel::package {

// The data bytes of a segment, fixed once made. They live either in memory of their own or, for
// a package read from a regular file, in the package file's read-only mapping, which they keep
// alive: a package then takes memory only for the bytes being read, not for a copy of every
// tile's program. Copies share the bytes; equality compares them.
class SegmentBytes {
 public:
  SegmentBytes() = default;
  // Bytes of their own. Implicit, so that records are written as plain values.
  SegmentBytes(std::vector<std::uint8_t> bytes);  // NOLINT(google-explicit-constructor)
  // `bytes` inside `mapping`.
  SegmentBytes(std::shared_ptr<const FileMapping> mapping, std::span<const std::uint8_t> bytes) noexcept
      : keeper_(mapping), mapping_(mapping.get()), bytes_(bytes) {}

  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  const std::uint8_t* begin() const noexcept { return bytes_.data(); }
  const std::uint8_t* end() const noexcept { return bytes_.data() + bytes_.size(); }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }

  // Lets the memory holding bytes in a file mapping go until they are read again; they read the
  // same afterwards. Bytes of their own stay where they are.
  void release_memory() const noexcept {
    if (mapping_ != nullptr) mapping_->release(bytes_);
  }

  bool operator==(const SegmentBytes& other) const noexcept;

 private:
  std::shared_ptr<const void> keeper_;      // what holds the bytes
  const FileMapping* mapping_ = nullptr;    // the mapping holding them, if any
  std::span<const std::uint8_t> bytes_;
};

}  // namespace zel::package
