// The serial line under the loader.
//
// Port is the seam between the protocol code and the operating system: the
// termios implementation lives in serial_port.h, the card simulator provides
// another. Unless a method says otherwise, a Port belongs to one task at a
// time; Close is the exception and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "esp/clock.h"

namespace esp {

class Port {
 public:
  virtual ~Port() = default;

  // Reads what has arrived, waiting at most the read timeout for the first
  // byte. 0 bytes with no error means the timeout passed in silence. Fails
  // with the port's error (device gone, port closed).
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of `data`; returns the count written.
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // Timeout of the following Read calls.
  virtual base::Error SetReadTimeout(Duration timeout) = 0;
  // Discards bytes received but not yet read.
  virtual base::Error ResetInputBuffer() = 0;
  // Drive the modem control lines (true = asserted, "on").
  virtual base::Error SetDTR(bool on) = 0;
  virtual base::Error SetRTS(bool on) = 0;
  // The DTR level last set through this port (false after open).
  virtual bool DTR() const = 0;
  // The baud rate last set through this port.
  virtual int BaudRate() const = 0;
  virtual base::Error SetBaudRate(int baud) = 0;
  // Closes the port. Safe from another thread while Read or Write is blocked:
  // the blocked call then fails at once with the port's error. Later calls
  // of any method fail; a second Close is harmless.
  virtual base::Error Close() = 0;
};

}  // namespace esp
