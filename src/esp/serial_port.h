// Port over a real serial device (Linux termios2; macOS form in
// serial_port_darwin.cpp, not built on Linux).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "esp/port.h"

namespace esp {

// Recognise with Error::Is: an operation on a port that Close has shut.
extern const base::Error kErrPortClosed;

// Opens `path` at `baud`, 8 data bits, no parity, one stop bit, raw mode,
// with DTR and RTS both off, and takes exclusive access. A refused open wraps
// base::kErrPermission, a missing device base::kErrNotExist; the text is
// "open <path>: <reason>". Any baud rate the driver accepts may be used.
base::Result<std::unique_ptr<Port>> OpenSerial(const std::string& path, int baud);

// Operations the loader never needs but that a serial port offers; reached by
// down-casting the Port returned by OpenSerial.
class SerialExtras {
 public:
  virtual ~SerialExtras() = default;
  virtual base::Error Drain() = 0;              // waits until output is sent
  virtual base::Error ResetOutputBuffer() = 0;  // discards unsent output
  virtual base::Error SendBreak() = 0;
  // Modem status bits (TIOCM_CTS, TIOCM_DSR, ...).
  virtual base::Result<int> ModemStatus() = 0;
};

}  // namespace esp
