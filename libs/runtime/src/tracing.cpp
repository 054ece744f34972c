#include "zel/runtime/tracing.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "zel/runtime/line_receiver.hpp"

namespace zel::runtime {

void init_tracing() {
  LineSettings settings;
  if (const char* directives = std::getenv("ZEL_LOG")) {
    // A rejected value keeps the "info" filter; malformed or non-text values are not reported.
    if (auto filter = LogFilter::parse(directives)) settings.filter = std::move(*filter);
  }
  const char* format = std::getenv("ZEL_LOG_FORMAT");
  settings.format = format && std::string_view(format) == "json" ? LineFormat::kJson : LineFormat::kText;
  const char* no_colour = std::getenv("NO_COLOR");
  settings.colour = no_colour == nullptr || *no_colour == '\0';
  // A receiver installed earlier stays; the refused one is dropped.
  log::install_receiver(make_line_receiver(std::move(settings), STDERR_FILENO));
}

}  // namespace zel::runtime
