#pragma once

// A file that readers see whole or not at all: its content goes to a temporary file in the same
// directory, which is renamed over the path once it is complete.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zel/bench/bench_error.hpp"

namespace zel::bench {

class AtomicFile {
 public:
  // Creates the temporary file beside `path` now, so that a path that cannot be written fails
  // before the run does anything else: a missing or read-only directory, or a `path` that is a
  // directory. `what` names the file in messages ("result file"). Failure: "cannot write <what>
  // <path>" with the system's error as its cause. The temporary file has the permissions a new
  // file gets (0666 less the umask) and a name starting with "." and the file's own name.
  static std::expected<AtomicFile, BenchError> create(const std::filesystem::path& path, std::string_view what);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~AtomicFile();

  // Writes `content` to the temporary file, syncs it to its storage and renames it to the path,
  // replacing any file there. Failure ("cannot write <what> <path>", the system's error as cause)
  // leaves whatever was at the path untouched and removes the temporary file. Once only.
  std::expected<void, BenchError> commit(std::string_view content);

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  AtomicFile(std::filesystem::path path, std::filesystem::path temporary, std::string what, int fd) noexcept
      : path_(std::move(path)), temporary_(std::move(temporary)), what_(std::move(what)), fd_(fd) {}
  BenchError failure(int error_number) const;
  void discard() noexcept;

  std::filesystem::path path_;
  std::filesystem::path temporary_;
  std::string what_;
  int fd_ = -1;  // the open temporary file; -1 once committed or discarded
};

}  // namespace zel::bench
