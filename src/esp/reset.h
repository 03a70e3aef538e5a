// Reset strategies: DTR/RTS sequences that restart the chip, into its ROM
// download mode (ClassicReset, USBJTAGReset) or into its firmware (HardReset).
//
// "On" means the line is asserted. Every RTS change re-sends the current DTR
// level afterwards: some drivers only push modem lines to the adapter on a
// DTR change. The waits are sleeps of the calling task on the given clock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "esp/clock.h"
#include "esp/port.h"

namespace esp {

struct Reset {
  std::string name;  // for logs, e.g. "classic 50ms"
  // Drives the port's lines; stops at the first port error and returns it.
  std::function<base::Error(Port&, Clock&)> run;
};

// USB-to-UART bridge with the two-transistor auto-reset circuit. `delay` is
// how long the boot pin is held low after the chip leaves reset (the EN line's
// RC delay differs from board to board, hence two variants).
Reset ClassicReset(Duration delay);
// The chip's built-in USB serial/JTAG interface.
Reset USBJTAGReset(Duration delay);
// usb: [USBJTAGReset(100ms)]; otherwise [ClassicReset(50ms), ClassicReset(550ms)].
std::vector<Reset> DefaultResets(bool usb);

// Restarts the chip into its normal firmware: RTS on, wait 200 ms (usb) or
// 100 ms, RTS off, then wait 200 ms when usb. DTR keeps its level.
base::Error HardReset(Port& port, bool usb, Clock& clock = SystemClock());

// RTS to `on`, then DTR again at the port's current level.
base::Error setRTS(Port& port, bool on);

}  // namespace esp
