#include "esp/reset.h"

#include "esp/format.h"

namespace esp {

using std::chrono::milliseconds;

base::Error setRTS(Port& port, bool on) {
  if (auto err = port.SetRTS(on)) return err;
  return port.SetDTR(port.DTR());
}

Reset ClassicReset(Duration delay) {
  Reset r;
  r.name = Format("classic %lldms",
                  static_cast<long long>(std::chrono::duration_cast<milliseconds>(delay).count()));
  r.run = [delay](Port& port, Clock& clock) -> base::Error {
    if (auto err = port.SetDTR(false)) return err;  // boot pin high
    if (auto err = setRTS(port, true)) return err;  // EN low: chip held in reset
    clock.Sleep(milliseconds(100));
    if (auto err = port.SetDTR(true)) return err;    // boot pin low ...
    if (auto err = setRTS(port, false)) return err;  // ... as EN rises
    clock.Sleep(delay);
    return port.SetDTR(false);  // boot pin released once the ROM has sampled it
  };
  return r;
}

Reset USBJTAGReset(Duration delay) {
  Reset r;
  r.name = Format("usb-jtag %lldms",
                  static_cast<long long>(std::chrono::duration_cast<milliseconds>(delay).count()));
  r.run = [delay](Port& port, Clock& clock) -> base::Error {
    if (auto err = setRTS(port, false)) return err;  // idle
    if (auto err = port.SetDTR(false)) return err;
    clock.Sleep(delay);
    if (auto err = port.SetDTR(true)) return err;  // request download boot
    if (auto err = setRTS(port, false)) return err;
    clock.Sleep(delay);
    if (auto err = setRTS(port, true)) return err;  // reset; RTS twice so the change
    if (auto err = port.SetDTR(false)) return err;  // reaches drivers that latch lines
    if (auto err = setRTS(port, true)) return err;  // on DTR writes only
    clock.Sleep(delay);
    if (auto err = port.SetDTR(false)) return err;  // out of reset
    return setRTS(port, false);
  };
  return r;
}

std::vector<Reset> DefaultResets(bool usb) {
  if (usb) return {USBJTAGReset(milliseconds(100))};
  return {ClassicReset(milliseconds(50)), ClassicReset(milliseconds(550))};
}

base::Error HardReset(Port& port, bool usb, Clock& clock) {
  if (auto err = setRTS(port, true)) return err;
  clock.Sleep(milliseconds(usb ? 200 : 100));
  if (auto err = setRTS(port, false)) return err;
  if (usb) clock.Sleep(milliseconds(200));
  return {};
}

}  // namespace esp
