// macOS (not built on Linux): no hot-plug events are followed; the jobs poll
// the IOKit listing, and the system sets a node up before it is listed.
#include "device/port_watch.h"

namespace device {

std::unique_ptr<PortWatch> watchSystemPorts() { return nullptr; }

bool systemPortSettling(const std::string&) { return false; }

}  // namespace device
