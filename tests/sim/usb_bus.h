// Simulated USB serial devices by name: the place where cards appear,
// vanish and come back.
//
// Today it plugs and unplugs; USB re-enumeration (a card that drops off the
// bus when it resets and returns, maybe under a new name) hooks in through
// Card::on_boot calling Unplug/Plug, and a port lister reads List().
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "sim/link.h"

namespace sim {

struct UsbDeviceInfo {
  std::string name;  // device path, e.g. "/dev/ttyACM0"
  uint16_t vid = 0x303A;
  uint16_t pid = 0x1001;  // built-in USB serial/JTAG
  std::string serial = "F4:12:FA:00:00:01";
  std::string product = "USB JTAG/serial debug unit";
};

class UsbBus {
 public:
  explicit UsbBus(esp::Clock& clock) : clock_(clock) {}

  // Makes `card` reachable under info.name; the card must outlive the bus.
  void Plug(const UsbDeviceInfo& info, Card& card, LinkConfig config = {});
  // Pulls the cable: ports open on it fail from now on; the name vanishes.
  void Unplug(const std::string& name);
  // Devices present now, sorted by name.
  std::vector<UsbDeviceInfo> List() const;
  // Opens a present device (one opener at a time, like an exclusive tty):
  // "open <name>: no such file or directory" when absent, "...: device or
  // resource busy" while another port is open on it.
  base::Result<std::unique_ptr<SimPort>> Open(const std::string& name, int baud);

 private:
  struct Device {
    UsbDeviceInfo info;
    Card* card;
    LinkConfig config;
    std::weak_ptr<Link> link;
  };
  esp::Clock& clock_;
  std::map<std::string, Device> devices_;
};

}  // namespace sim
