// Factory restore and whole-flash backup (internal to module device; the
// job manager starts it through Runner::Restore).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "esp/loader.h"

namespace device {

// Reads and checks the factory images in `folder` against the factory set's
// table; the segments come back in table order.
base::Result<std::vector<esp::Segment>> loadFactory(const std::string& folder);

}  // namespace device
