// How the device jobs reach the system: opening and listing serial ports,
// the permission check, free disk space and the clock every wait runs on.
//
// SystemEnv is the real system. Tests and benchmarks put the card simulator
// behind the same interface, so the connector, the loader and the jobs run
// unchanged over simulated ports on a virtual clock.
//
// Thread-safety: the job's task and request tasks (port listings) may call an
// Env at the same time; SystemEnv is safe for that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "device/serial.h"
#include "esp/clock.h"
#include "esp/port.h"

namespace device {

class Env {
 public:
  virtual ~Env() = default;

  // Opens the serial port at `path` at `baud` (an open error comes back
  // unchanged: the jobs recognise a permission refusal in it).
  virtual base::Result<std::unique_ptr<esp::Port>> OpenPort(const std::string& path, int baud) = 0;
  // The USB serial ports that may be a card, sorted by path.
  virtual base::Result<std::vector<Candidate>> ListPorts() = 0;
  // Whether the current user may read and write the port at `path`.
  virtual base::Error CheckAccess(const std::string& path) = 0;
  // Bytes available to an ordinary user on the volume of `path`.
  virtual base::Result<uint64_t> FreeSpace(const std::string& path) = 0;
  // The clock of every wait of the jobs and the connection.
  virtual esp::Clock& Clock() = 0;

  // Returns once the port list may have changed, at the latest after
  // `period`. Polling sleeps the whole period; an environment told of
  // hot-plug events may return as soon as one arrives.
  virtual void WaitForPorts(esp::Duration period) { Clock().Sleep(period); }
};

// The real system: esp::OpenSerial, listCandidates, portAccess, diskFree and
// the system clock. Lives for the whole process.
Env& SystemEnv();

}  // namespace device
