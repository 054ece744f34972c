#include "zel/package/application.hpp"

#include <new>

#include "zel/log/log.hpp"
#include "zel/package/schema_reading.hpp"

namespace zel::package {
namespace {
constexpr std::string_view kLogTarget = "zel_package";

std::expected<Application, PackageError> read_package(InputStream& stream) {
  auto message = PackageMessage::read(stream);
  if (!message) return std::unexpected(std::move(message.error()));
  auto root = message->root();
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto checked = check_target_and_header(*root); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto application = read_application_fields(*root, message->mapping());
  if (!application) return application;
  if (auto valid = application->validate(); !valid) return std::unexpected(std::move(valid.error()));
  // Reading brought pages of a mapped package into memory, tile data among them (the system maps
  // the page cache around every page read); they are let go until the loader reads them.
  if (message->mapping()) message->mapping()->release_all();
  return application;
}

// Records and validation's working sets grow with the package (within a small multiple of its
// size); an allocation the system refuses on the way is an error, not the end of the process.
std::expected<Application, PackageError> read_package_within_memory(InputStream& stream) {
  try {
    return read_package(stream);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PackageError::capnp(CapnpError::out_of_memory()));
  }
}
}  // namespace

std::expected<Application, PackageError> Application::read(std::unique_ptr<InputStream> stream) {
  log::emit(log::Level::kInfo, kLogTarget, "reading application package");
  auto application = read_package_within_memory(*stream);
  stream.reset();  // closed before returning, whatever the outcome
  if (!application) return application;
  log::emit(log::Level::kInfo, kLogTarget, "application package read",
            {{"tiles", application->tiles.size()}, {"compiler", application->compiler_version}});
  return application;
}

}  // namespace zel::package
