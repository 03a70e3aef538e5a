// What the Bluetooth bridge needs from a radio: a BLE central that can be
// switched on, scan, connect, and talk GATT to one connected peripheral.
//
// Byte values travel as std::string (any bytes, not text). UUIDs are 36-
// character texts; the radio hands them out in lower case.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace ble {

// One device heard in a scan.
struct Advert {
  std::string ID;    // the radio's device identifier (opaque to the bridge)
  std::string Name;  // advertised local name; may be empty
  int RSSI = 0;      // dBm; 0 when the advertisement carried none
  std::vector<std::string> Services;  // advertised service UUIDs, lower case
};

// Connect's failure for an ID that no scan of this run has seen. Radios
// return this very value (the bridge recognises it with Error::Is).
extern const base::Error kErrDeviceNotFound;  // "device not found; scan again"

using FoundFn = std::function<void(const Advert&)>;
using GoneFn = std::function<void()>;
using NotifyFn = std::function<void(const std::string& value)>;

// One connected device. The bridge calls it from one task at a time.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  // Discovered service UUIDs, lower case, in discovery order.
  virtual std::vector<std::string> Services() const = 0;
  // The usable ATT MTU: 23 at least, 517 at most.
  virtual int MTU() const = 0;
  virtual base::Result<std::string> Read(const std::string& service, const std::string& ch) = 0;
  // One write with response; returns when the peer has acknowledged it.
  virtual base::Error Write(const std::string& service, const std::string& ch,
                            const std::string& value) = 0;
  // Switches notifications on; `action` gets a copy of each value, on the
  // radio's own task.
  virtual base::Error Subscribe(const std::string& service, const std::string& ch,
                                NotifyFn action) = 0;
  // Disconnects; the connect's gone action is not called for this.
  virtual base::Error Close() = 0;
};

class Radio {
 public:
  virtual ~Radio() = default;
  // Switches the radio on; cheap once it has succeeded.
  virtual base::Error Enable() = 0;
  // Scans until `token` fires, calling `found` for every advertisement (on
  // the radio's task). Returns once scanning has stopped; an error counts
  // only when the token had not fired.
  virtual base::Error Scan(const base::CancelToken& token, FoundFn found) = 0;
  // Connects and discovers services and characteristics, giving up when
  // `token` fires. `gone` runs once if the link later drops by itself.
  virtual base::Result<std::unique_ptr<Peripheral>> Connect(const base::CancelToken& token,
                                                            const std::string& id,
                                                            GoneFn gone) = 0;
};

// ASCII lower case (UUIDs are compared this way).
std::string Lower(std::string s);

}  // namespace ble
