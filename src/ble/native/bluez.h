// The bridge's radio on Linux: BlueZ over D-Bus (sdbus-c++).
//
// Nothing is touched when the radio is built; the first Enable opens the
// bus, finds the first adapter and powers it on. A machine without D-Bus,
// without BlueZ or without an adapter gets Enable's error (the bridge's
// "ble_unavailable"), and every later Enable tries again, so an adapter
// plugged in later or BlueZ started later is found.
//
// Device IDs are name-based UUIDs of the adapter's and the device's
// addresses (DeviceID), so a card keeps its ID across runs.
//
// Signals (discovery results, link loss, notifications, BlueZ stopping) are
// handled on the radio's own D-Bus thread; the actions handed in by the
// bridge run there. No lock is held while a D-Bus call waits.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ble/radio.h"

namespace native {

struct BlueZOptions {
  // The bus BlueZ is on; empty: the system bus. Tests pass a private bus.
  std::string bus_address;
  // The connect attempt's own limit (the bridge's token may end it sooner).
  std::chrono::milliseconds connect_timeout{15000};
  // Limit of every other call.
  std::chrono::milliseconds call_timeout{30000};
};

std::unique_ptr<ble::Radio> NewBlueZ(BlueZOptions options = {});

// The 36-character, lower-case name-based (version 5, SHA-1) UUID of a device
// seen through an adapter; addresses in any letter case.
std::string DeviceID(const std::string& adapter_address, const std::string& device_address);

}  // namespace native
