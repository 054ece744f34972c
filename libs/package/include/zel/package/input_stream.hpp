#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel/package/file_mapping.hpp"

namespace zel::package {

// A readable byte stream. Destroying it closes it.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads at most `buffer.size()` bytes and returns how many; 0 means end of stream.
  // Failure: the system's description of the error.
  virtual std::expected<std::size_t, std::string> read(std::span<std::byte> buffer) = 0;
  // How many bytes are left, when the stream knows it (a regular file does). Readers use it to
  // refuse a message that claims more bytes than there are, before allocating for it.
  virtual std::optional<std::uint64_t> remaining() const { return std::nullopt; }
  // The rest of the stream as a read-only mapping of the file behind it, which then counts as
  // read to its end; nothing when the stream is not a regular file that can be mapped (readers
  // then read it). The first byte of the rest is at `offset` in the mapping.
  struct Mapped {
    std::shared_ptr<const FileMapping> mapping;
    std::size_t offset = 0;
  };
  virtual std::optional<Mapped> map_rest() { return std::nullopt; }
};

// Reads from an open file descriptor, which it owns and closes.
class FileInputStream final : public InputStream {
 public:
  explicit FileInputStream(int fd) noexcept;
  ~FileInputStream() override;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  std::expected<std::size_t, std::string> read(std::span<std::byte> buffer) override;
  std::optional<std::uint64_t> remaining() const override;
  std::optional<Mapped> map_rest() override;

 private:
  int fd_;
  std::optional<std::uint64_t> remaining_;  // known for regular files
};

// Reads from bytes it owns.
class BytesInputStream final : public InputStream {
 public:
  explicit BytesInputStream(std::vector<std::byte> bytes) noexcept : bytes_(std::move(bytes)) {}

  std::expected<std::size_t, std::string> read(std::span<std::byte> buffer) override;
  std::optional<std::uint64_t> remaining() const override { return bytes_.size() - position_; }

 private:
  std::vector<std::byte> bytes_;
  std::size_t position_ = 0;
};

}  // namespace zel::package
