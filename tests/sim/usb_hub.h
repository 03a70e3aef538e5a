// A USB hub for the simulated cards: what the host's port lister sees while
// cards reset, re-enumerate, get stuck and get unplugged.
//
// A card whose USB comes from the chip itself (config.usb_jtag) drops off the
// bus when a reset boots it into its firmware, and - with rom_drops set, as
// for a firmware that runs its own USB stack - also when it enters download
// mode; it returns `gap` later, under `rom_name` when it came back in
// download mode and one was given (a new tty name, as a still-open ttyACM0
// makes Linux pick ttyACM1). A download request through the USB serial/JTAG
// lines alone resets only the CPU, so without rom_drops the port stays. A
// card behind a UART bridge stays listed through resets. Scheduled returns happen when
// the hub is next asked, at the clock's time then.
//
// Not thread-safe: one task (the job under test) uses the hub.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/usb_bus.h"

namespace sim {

class UsbHub {
 public:
  explicit UsbHub(esp::Clock& clock) : clock_(clock), bus_(clock) {}
  ~UsbHub();

  struct Attachment {
    UsbDeviceInfo info;                             // as listed while the card runs its firmware
    std::string rom_name;                           // name in download mode; empty: the same
    bool rom_drops = false;                         // entering download mode drops off the bus too
    Duration gap = std::chrono::milliseconds(300);  // off the bus per reset
    LinkConfig link;
  };
  // Plugs `card` (it must outlive the hub).
  void Attach(const Attachment& a, Card& card);
  // Pulls the cable for good: open ports fail, the name vanishes.
  void Detach(Card& card);
  // Devices listed now.
  std::vector<UsbDeviceInfo> List();
  // Opens a listed device; faults in `next_link_faults` go to the new link.
  base::Result<std::unique_ptr<SimPort>> Open(const std::string& name, int baud);
  // Line faults given to the links opened from now on.
  LinkFaults next_link_faults;
  // Number of times each card dropped off the bus.
  int drops(Card& card) const;
  // Counts every change of the list (plug, unplug, drop, return), as a
  // hot-plug event would announce it; a return due by now counts.
  uint64_t Changes();
  // When the next scheduled return is due, if one is.
  std::optional<TimePoint> NextReturn() const;

 private:
  struct Slot {
    Attachment a;
    Card* card = nullptr;
    std::string listed;                  // current name; empty while off the bus
    std::optional<TimePoint> return_at;  // scheduled return
    std::string return_name;
    int drops = 0;
    bool detached = false;
  };
  void apply();
  void onBoot(Slot& s, Mode mode);

  esp::Clock& clock_;
  UsbBus bus_;
  std::vector<std::unique_ptr<Slot>> slots_;
  uint64_t changes_ = 0;
};

}  // namespace sim
