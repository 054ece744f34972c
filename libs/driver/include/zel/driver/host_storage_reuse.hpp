#pragma once

#include "zel/package/application.hpp"

namespace zel::driver {

// Whether two of the call's slices (inputs and outputs together) lie on the same host page with
// intersecting byte intervals. Intervals are half-open, so slices that only touch do not
// overlap, and a zero-length slice overlaps another only when its position lies strictly inside
// it. Such a call cannot have all its inputs in place before the device runs, so it is run
// batch by batch. O(n log n) in the slice count.
bool host_call_reuses_storage(const package::HostCall& call);

}  // namespace zel::driver
