// A connected card as the jobs see it, and how one is opened.
//
// Device is a thin layer over esp::Loader: flash preparation (stub, flash
// size, attach, baud) and a Reset that makes sure the card really left its
// download mode. Close may be called from another task (the one that fires
// the job's cancel token) while an operation is blocked on the port, and
// more than once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/env.h"
#include "device/serial.h"
#include "esp/clock.h"
#include "esp/loader.h"
#include "esp/port.h"

namespace device {

struct SecurityState {
  bool secure_boot = false;
  bool flash_encryption = false;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual base::Result<std::string> Chip() = 0;
  virtual base::Result<std::string> MAC() = 0;
  virtual base::Result<SecurityState> Security() = 0;
  // Starts the stub and attaches the flash; answers the flash size in bytes,
  // 0 when unknown (then nothing is attached and the baud rate is kept).
  virtual base::Result<uint32_t> Prepare(int baud) = 0;
  virtual base::Result<std::vector<uint8_t>> Read(uint32_t offset, uint32_t size,
                                                  const esp::Progress& progress) = 0;
  virtual base::Error Write(const std::vector<esp::Segment>& segments,
                            const esp::Progress& progress) = 0;
  virtual base::Result<std::string> MD5(uint32_t offset, uint32_t size) = 0;
  // Restarts the card into its firmware; leaves the port closed. An error
  // means the card is still in download mode.
  virtual base::Error Reset() = 0;
  virtual base::Error Close() = 0;
};

using LogFn = std::function<void(std::string_view line)>;
using Connector = std::function<base::Result<std::unique_ptr<Device>>(
    const std::string& path, const std::string& mode, int attempts, LogFn log)>;

// Opens `path` through `env` at 115200 and connects to the ROM loader.
// `mode` "no-reset" leaves DTR/RTS alone; anything else uses the default
// reset strategies for the kind of port. An open error comes back unchanged.
// The device keeps using `env` (to check its restart), which must outlive it.
base::Result<std::unique_ptr<Device>> ConnectSerial(Env& env, const std::string& path,
                                                    const std::string& mode, int attempts,
                                                    LogFn log);

// Nudges a freshly plugged card into download mode (USB serial/JTAG pulse);
// false when the port cannot be opened.
bool quickBootloaderReset(Env& env, const Candidate& candidate);

}  // namespace device
