// Hot-plug events of serial ports from the system (Linux: a libudev monitor
// of the tty subsystem; macOS, port_watch_darwin.cpp: none, the jobs poll).
//
// The monitor listens to udev's own broadcasts, sent once udev has applied
// its rules to a device, not to the kernel's: a node announced there already
// carries its final owner, mode and access list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/env.h"

namespace device {

#ifdef __linux__
// udev's control socket: udev runs on this system when it exists. Without
// it (most containers) a monitor can be made, yet no event ever comes.
inline constexpr char kUdevControl[] = "/run/udev/control";

// A PortWatch over udev's tty events, on the system clock. Null when `control` does not exist
// or the monitor cannot be made (no netlink, no memory); the caller polls
// then. The object owns the monitor's socket and a wake-up descriptor and
// closes both on every path.
std::unique_ptr<PortWatch> WatchUdevPorts(const char* control = kUdevControl);

// Whether udev, running here (`control` exists), may still be setting up the
// character device node at `path`: it has not finished the device yet, or
// finished it less than a moment ago (access lists are applied by udev's
// last step, after the device is marked done). False for a node that is
// not a character device or that the system does not know.
bool UdevPortSettling(const std::string& path, const char* control = kUdevControl);

// The rule behind UdevPortSettling, from the device's udev record.
bool udevSettling(bool initialized, uint64_t usecSinceInitialized);
#endif

// The system's forms, used by SystemEnv.
std::unique_ptr<PortWatch> watchSystemPorts();
bool systemPortSettling(const std::string& path);

}  // namespace device
