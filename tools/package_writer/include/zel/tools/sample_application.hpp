#pragma once

#include "zel/package/application.hpp"

namespace zel::tools {

// A small valid application that fills every record of a package at least once: two tiles, one
// binding of each kind, a host exchange with two pages and one "run" call, configuration
// writes, an entry point, a profile plan and a debug map. Tests start from it and change what
// their case needs.
package::Application sample_application();

}  // namespace zel::tools
