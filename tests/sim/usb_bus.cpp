/*
 * UsbBus maps device names to cards and their link settings and keeps a weak reference to the Link
 * of any open port. Open makes a Link only when none is alive, so a port's lifetime decides
 * whether a device is busy. Unplug marks that live Link unplugged and forgets the name.
 */
#include "sim/usb_bus.h"

#include <cerrno>

#include "base/os_error.h"

namespace sim {

// Plugging a name again replaces its entry and forgets any link opened on it.
void UsbBus::Plug(const UsbDeviceInfo& info, Card& card, LinkConfig config) {
  devices_[info.name] = Device{info, &card, config, {}};
}

void UsbBus::Unplug(const std::string& name) {
  auto it = devices_.find(name);
  if (it == devices_.end()) return;
  if (auto link = it->second.link.lock()) link->Unplug();
  devices_.erase(it);
}

std::vector<UsbDeviceInfo> UsbBus::List() const {
  std::vector<UsbDeviceInfo> out;
  for (const auto& [name, d] : devices_) out.push_back(d.info);
  return out;
}

base::Result<std::unique_ptr<SimPort>> UsbBus::Open(const std::string& name, int baud) {
  auto it = devices_.find(name);
  if (it == devices_.end()) return base::OsError("open", name, ENOENT);
  // The Link stays alive while its SimPort exists, so the device is busy until the port is
  // destroyed; Close alone does not free it.
  if (!it->second.link.expired()) return base::OsError("open", name, EBUSY);
  auto link = std::make_shared<Link>(*it->second.card, clock_, it->second.config);
  it->second.link = link;
  return std::make_unique<SimPort>(std::move(link), name, baud);
}

}  // namespace sim
